#include "tool/change_author.hpp"

#include "platform/auth/change_record.hpp"

tolvan::prefs::ChangeAuthor ChangeAuthorOf(AuthorizationRef authorization) {
  const tolvan::auth::ChangeOrigin origin = tolvan::auth::DescribeChangeOrigin(authorization);
  tolvan::prefs::ChangeAuthor author;
  author.uid = origin.uid;
  author.user = origin.user;
  author.program = origin.program;
  author.pid = origin.pid;
  author.authority = origin.authority;
  return author;
}
