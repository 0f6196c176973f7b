// Whom a change the tool saves is for, as the journal records it.
#ifndef TOLVAN_TOOL_CHANGE_AUTHOR_HPP
#define TOLVAN_TOOL_CHANGE_AUTHOR_HPP

#include "platform/auth/authorization.h"
#include "platform/prefs/preference_history.hpp"

// The reference's requester, the real user and the authority that granted
// the right (auth::DescribeChangeOrigin). Call it before taking root: the
// real user is the one recorded.
tolvan::prefs::ChangeAuthor ChangeAuthorOf(AuthorizationRef authorization);

// As root, before the save: whether the author is an administrator (root,
// or a member of the policy's admin group; a user granted a change by a
// keys-without-password rule alone is not), the history's space bound and
// the rate at which someone who is not an administrator may add to it, as
// the policy sets them. A policy that cannot be read makes no one but root
// an administrator and leaves the default bounds.
void JudgeHistoryRightsAsRoot(tolvan::prefs::ChangeAuthor *author);

#endif
