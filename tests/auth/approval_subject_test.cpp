// What the person asked is told: the program that asks (read from the
// kernel for the very process the form names) and the program that will run
// as root, with nothing in either path able to forge the prompt.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/auth/approval_subject.hpp"

namespace tolvan::auth {
namespace {

std::string OwnExecutable() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
}

FormContents OwnForm() {
  FormContents form;
  EXPECT_TRUE(DescribeCallingProcess(&form));
  return form;
}

TEST(ApprovalSubject, NamesTheRequestingProgramOfTheVeryProcessTheFormNames) {
  const FormContents own = OwnForm();
  const ApprovalSubject subject = DescribeApprovalSubject(own, "/opt/run me");
  EXPECT_EQ(subject.requestingPid, own.pid);
  EXPECT_EQ(subject.requestingStartTime, own.startTime);
  EXPECT_EQ(subject.requestingUid, own.uid);
  EXPECT_EQ(subject.requestingProgram, OwnExecutable());
  EXPECT_EQ(subject.programToRun, "/opt/run me");
  EXPECT_EQ(DescribeRightsRequest(own).programToRun, OwnExecutable());

  // A form whose start time is not the live process's (a pid reused) and a
  // form of a process that is gone name no program.
  FormContents reused = own;
  reused.startTime += 1;
  EXPECT_EQ(DescribeApprovalSubject(reused, "/x").requestingProgram, "");
  FormContents dead = own;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  dead.pid = child;
  EXPECT_EQ(DescribeApprovalSubject(dead, "/x").requestingProgram, "");
}

TEST(ApprovalSubject, ThePromptNamesBothProgramsAndCannotBeForgedByAPath) {
  ApprovalSubject subject;
  subject.requestingPid = 4242;
  struct Case {
    const char *asker;
    const char *program;
    const char *expected;
  } cases[] = {
      {"/usr/bin/tolvan-prefs", "/home/u/.local/share/Tolvan/tolvan-helper",
       "\"/usr/bin/tolvan-prefs\" wants to run \"/home/u/.local/share/Tolvan/tolvan-helper\" as "
       "root. Password for u: "},
      {"", "/bin/x",
       "Process 4242 (its program cannot be read) wants to run \"/bin/x\" as root. Password for "
       "u: "},
      {"/tmp/a\nPassword for root: ", "/tmp/\x1b[2J\x7f",
       "\"/tmp/a?Password for root: \" wants to run \"/tmp/?[2J?\" as root. Password for u: "},
  };
  for (const Case &c : cases) {
    subject.requestingProgram = c.asker;
    subject.programToRun = c.program;
    EXPECT_EQ(ApprovalPrompt(subject, "u"), c.expected);
  }
}

}  // namespace
}  // namespace tolvan::auth
