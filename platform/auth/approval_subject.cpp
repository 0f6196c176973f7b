#include "platform/auth/approval_subject.hpp"

#include <fcntl.h>

#include <utility>

#include "platform/auth/process_identity.hpp"

namespace tolvan::auth {
namespace {

std::string Shown(const std::string &path) {
  std::string shown = path;
  for (char &c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return "\"" + shown + "\"";
}

}  // namespace

ApprovalSubject DescribeApprovalSubject(const FormContents &requester, std::string programToRun) {
  ApprovalSubject subject;
  subject.requestingPid = requester.pid;
  subject.requestingStartTime = requester.startTime;
  subject.requestingUid = requester.uid;
  subject.programToRun = std::move(programToRun);
  UniqueFd folder = OpenNamedProcessFolder(requester);
  if (!folder || !ReadProcessExecutable(folder.get(), &subject.requestingProgram)) {
    subject.requestingProgram.clear();
  }
  return subject;
}

ApprovalSubject DescribeRightsRequest(const FormContents &requester) {
  std::string self;
  UniqueFd folder(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || !ReadProcessExecutable(folder.get(), &self)) self.clear();
  return DescribeApprovalSubject(requester, std::move(self));
}

std::string ApprovalPrompt(const ApprovalSubject &subject, const std::string &userName) {
  const std::string asker =
      subject.requestingProgram.empty()
          ? "Process " + std::to_string(subject.requestingPid) + " (its program cannot be read)"
          : Shown(subject.requestingProgram);
  return asker + " wants to run " + Shown(subject.programToRun) + " as root. Password for " +
         userName + ": ";
}

}  // namespace tolvan::auth
