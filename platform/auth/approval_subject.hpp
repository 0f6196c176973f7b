// What a person is asked to approve: which process asks, and which program
// will run as root if they do. The judgement shows it in its prompt; an
// authority that asks through its own agent hands the same facts on.
#ifndef TOLVAN_PLATFORM_AUTH_APPROVAL_SUBJECT_HPP
#define TOLVAN_PLATFORM_AUTH_APPROVAL_SUBJECT_HPP

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/auth/change_summary.hpp"
#include "platform/auth/requester.hpp"

namespace tolvan::auth {

struct ApprovalSubject {
  // The process that asked, as the kernel named it (requester.hpp), and its
  // pidfd, borrowed from the requester for as long as the subject is used.
  pid_t requestingPid = 0;
  uint64_t requestingStartTime = 0;
  uid_t requestingUid = 0;
  int requestingPidfd = -1;
  std::string requestingProgram;
  // What runs as root once the right is granted.
  std::string programToRun;
  // What the program will change, where it said so (the helper tool's
  // request, summarized before anyone is asked).
  std::optional<ChangeSummary> change;
};

// How many of a change's preferences the question names before "and N
// more".
constexpr size_t kQuestionPairs = 8;

[[nodiscard]] ApprovalSubject DescribeApprovalSubject(const Requester &requester,
                                                      std::string programToRun);

// The subject of a right asked for on a reference of requester's: what
// runs as root is this process's own program (the helper tool serving the
// application that sent the form).
[[nodiscard]] ApprovalSubject DescribeRightsRequest(const Requester &requester);

// The question put to the person, e.g.
//   "/usr/bin/tolvan-prefs" wants to run "/x/tolvan-helper" as root. Password for u:
// or, for a subject with a change, what it does to which preferences:
//   "/usr/bin/tolvan-prefs" wants to change 2 machine-wide preferences of
//   org.tolvan.prefs: Greeting = "Hello", Volume = 7. Password for u:
//   "/usr/bin/tolvan-prefs" wants to revert record 3 of org.tolvan.prefs,
//   writing back 1 machine-wide preference: Mode = "insecure" (changed
//   since). Password for u:
//   "/usr/bin/tolvan-prefs" wants to read the history of changes of
//   org.tolvan.prefs, values included. Password for u:
// Both paths and the user's name pass through the one escaping rule for
// text a person reads (platform/base/readable_text.hpp), so none of them
// can redraw the terminal, reorder the line or forge a part of the prompt;
// the change's keys and values are described as change_summary.hpp says.
[[nodiscard]] std::string ApprovalPrompt(const ApprovalSubject &subject,
                                         const std::string &userName);

}  // namespace tolvan::auth

#endif
