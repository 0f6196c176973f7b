// What the helper-tool framework knows of its command's requests beyond
// their being dictionaries: which dictionaries the command takes, and what
// the person who approves one is told it does. The tool names its grammar
// once, before its driver runs; without one, every dictionary is taken and
// the question names the programs only.
//
// Both run on a request that nothing of the caller's can change any more:
// Check in the process that holds nothing (the request reading child), and
// again, with Describe, in the privileged process on the request it decoded
// from the child's canonical form (sec/tool_side/request_encoding.hpp). Neither trusts
// the other's verdict.
#ifndef TOLVAN_SEC_REQUEST_GRAMMAR_HPP
#define TOLVAN_SEC_REQUEST_GRAMMAR_HPP

#include "platform/auth/change_summary.hpp"
#include "platform/base/sha256.hpp"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"

namespace tolvan {

struct RequestGrammar {
  // noErr for a request the command takes; -50 for any other, which is
  // then malformed: no one is asked, no reply is written and the tool ends
  // with exit status 4, as for a frame that is not a dictionary.
  OSStatus (*check)(CFDictionaryRef request) noexcept;
  // What the question says of a checked request whose bytes had digest. May
  // take root to read what the request would undo. A status other than
  // noErr is the request's answer: no one is asked.
  OSStatus (*describe)(CFDictionaryRef request, const Sha256Digest &digest,
                       auth::ChangeSummary *summary) noexcept;
};

// The grammar of this process's command; the tool's main names it before
// anything is read. grammar outlives the process (a constant).
void UseRequestGrammar(const RequestGrammar *grammar) noexcept;

// The grammar named, or null when none was.
[[nodiscard]] const RequestGrammar *CurrentRequestGrammar() noexcept;

// The grammar's check, or noErr without a grammar.
[[nodiscard]] OSStatus CheckRequest(CFDictionaryRef request) noexcept;

}  // namespace tolvan

#endif
