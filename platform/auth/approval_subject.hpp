// What a person is asked to approve: which process asks, and which program
// will run as root if they do. The judgement shows it in its prompt; an
// authority that asks through its own agent hands the same facts on.
#ifndef TOLVAN_PLATFORM_AUTH_APPROVAL_SUBJECT_HPP
#define TOLVAN_PLATFORM_AUTH_APPROVAL_SUBJECT_HPP

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/auth/external_form.hpp"

namespace tolvan::auth {

struct ApprovalSubject {
  // The process that asked, as its validated external form names it.
  pid_t requestingPid = 0;
  uint64_t requestingStartTime = 0;
  uid_t requestingUid = 0;
  // Its executable as the kernel shows it; empty when that could not be
  // read for this very process.
  std::string requestingProgram;
  // What runs as root once the right is granted.
  std::string programToRun;
};

// The subject for the process requester names. Its executable is read
// through the /proc/<pid> folder that is checked to hold that process (pid,
// start time, real user), so a pid reused meanwhile leaves it empty rather
// than naming another program. Call with the effective user id lowered.
[[nodiscard]] ApprovalSubject DescribeApprovalSubject(const FormContents &requester,
                                                      std::string programToRun);

// The subject of a right asked for on a reference of requester's: what
// runs as root is this process's own program (the helper tool serving the
// application that sent the form).
[[nodiscard]] ApprovalSubject DescribeRightsRequest(const FormContents &requester);

// The question put to the person, e.g.
//   "/usr/bin/tolvan-prefs" wants to run "/x/tolvan-helper" as root. Password for u:
// Control characters in either path are shown as '?', so a path cannot
// redraw the terminal or forge a line of the prompt.
[[nodiscard]] std::string ApprovalPrompt(const ApprovalSubject &subject,
                                         const std::string &userName);

}  // namespace tolvan::auth

#endif
