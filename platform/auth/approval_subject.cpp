/*
 * Gathers what a person is asked to approve from the kernel-identified requester and turns it into
 * the question they see. DescribeRightsRequest names this process's own executable as the program
 * to run, and ApprovalPrompt reads only the subject, naming either its change or that program.
 */
#include "platform/auth/approval_subject.hpp"

#include <fcntl.h>

#include <utility>

#include "platform/auth/process_identity.hpp"
#include "platform/base/readable_text.hpp"

namespace tolvan::auth {

ApprovalSubject DescribeApprovalSubject(const Requester &requester, std::string programToRun) {
  ApprovalSubject subject;
  subject.requestingPid = requester.pid;
  subject.requestingStartTime = requester.startTime;
  subject.requestingUid = requester.uid;
  subject.requestingPidfd = requester.pidfd.get();
  subject.requestingProgram = requester.program;
  subject.programToRun = std::move(programToRun);
  return subject;
}

ApprovalSubject DescribeRightsRequest(const Requester &requester) {
  std::string self;
  UniqueFd folder(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // If /proc/self cannot be opened or its executable cannot be read, programToRun is left empty
  // and the subject is still built.
  if (!folder || !ReadProcessExecutable(folder.get(), &self)) self.clear();
  return DescribeApprovalSubject(requester, std::move(self));
}

std::string ApprovalPrompt(const ApprovalSubject &subject, const std::string &userName) {
  // A subject that carries a change is described by its action and preferences, so programToRun
  // does not appear in that prompt.
  const std::string wants =
      subject.change ? std::string(SummaryActionVerb(subject.change->action)) + " " +
                           DescribeChangeSummary(*subject.change, kQuestionPairs)
                     : "run " + QuotedReadableText(subject.programToRun) + " as root";
  return QuotedReadableText(subject.requestingProgram) + " wants to " + wants +
         ". Password for " + ReadableText(userName) + ": ";
}

}  // namespace tolvan::auth
