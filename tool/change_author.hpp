// Whom a change the tool saves is for, as the journal records it.
#ifndef TOLVAN_TOOL_CHANGE_AUTHOR_HPP
#define TOLVAN_TOOL_CHANGE_AUTHOR_HPP

#include "platform/auth/authorization.h"
#include "platform/prefs/preference_history.hpp"

// The reference's requester, the real user and the authority that granted
// the right (auth::DescribeChangeOrigin). Call it before taking root: the
// real user is the one recorded.
tolvan::prefs::ChangeAuthor ChangeAuthorOf(AuthorizationRef authorization);

#endif
