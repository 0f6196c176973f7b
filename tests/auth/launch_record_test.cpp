// Launch records: their layout, and the privileged reference a process gets
// from one. The store is the test system root's, written here as root for
// the test process itself, so every field of a record can be made wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/auth/authorization.h"
#include "platform/auth/launch/launch_record.hpp"
#include "platform/auth/launch/launch_record_store.hpp"
#include "platform/auth/process_identity.hpp"
#include "platform/auth/record_folder.hpp"
#include "unix/trusted_path.hpp"
#include "tests/support/authorization_accounts.hpp"
#include "tests/support/child_process.hpp"

namespace tolvan::auth {
namespace {

// Every field gets distinct byte values, so a field encoded at the wrong offset or width would not
// decode back to the same record.
LaunchRecord SampleRecord() {
  LaunchRecord record;
  record.pid = 4242;
  record.uid = 1001;
  record.startTime = 0x0102030405060708;
  record.device = 0x1122334455667788;
  record.inode = 0x99aabbccddeeff00;
  return record;
}

TEST(LaunchRecordLayout, DecodesWhatWasEncodedAndNothingElse) {
  unsigned char good[kLaunchRecordSize];
  EncodeLaunchRecord(SampleRecord(), good);
  LaunchRecord decoded;
  ASSERT_TRUE(DecodeLaunchRecord(good, sizeof good, &decoded));
  EXPECT_TRUE(SameLaunch(decoded, SampleRecord()));

  struct Case {
    const char *name;
    size_t offset;
    unsigned char value;
    size_t length;
  };
  // Setting 0x80 in byte 11 is meant to push the pid past INT32_MAX.
  const Case cases[] = {
      {"short by one", 0, 'T', kLaunchRecordSize - 1},
      {"long by one", 0, 'T', kLaunchRecordSize + 1},
      {"magic", 2, 'X', kLaunchRecordSize},
      {"version", 4, 2, kLaunchRecordSize},
      {"reserved", 7, 1, kLaunchRecordSize},
      {"pid above INT32_MAX", 11, 0x80, kLaunchRecordSize},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is one byte longer than a record, so the "long by one" case can pass that length
    // without reading past it. The extra byte is zero.
    unsigned char bytes[kLaunchRecordSize + 1] = {};
    std::memcpy(bytes, good, sizeof good);
    bytes[c.offset] = c.value;
    EXPECT_FALSE(DecodeLaunchRecord(bytes, c.length, &decoded));
  }
  // A pid of zero, encoded the normal way, must still be refused when decoded.
  LaunchRecord noPid = SampleRecord();
  noPid.pid = 0;
  unsigned char bytes[kLaunchRecordSize];
  EncodeLaunchRecord(noPid, bytes);
  EXPECT_FALSE(DecodeLaunchRecord(bytes, sizeof bytes, &decoded));
}

TEST(LaunchRecordLayout, EveryFieldTellsLaunchesApart) {
  const LaunchRecord base = SampleRecord();
  // Each change touches exactly one field, so SameLaunch must compare all five fields to fail
  // every case.
  const std::function<void(LaunchRecord *)> changes[] = {
      [](LaunchRecord *r) { r->pid += 1; },    [](LaunchRecord *r) { r->uid += 1; },
      [](LaunchRecord *r) { r->startTime += 1; }, [](LaunchRecord *r) { r->device ^= 1; },
      [](LaunchRecord *r) { r->inode ^= 1; },
  };
  for (const auto &change : changes) {
    LaunchRecord other = base;
    change(&other);
    EXPECT_FALSE(SameLaunch(other, base));
  }
}

// The record a trampoline would have left for the calling process.
LaunchRecord RecordForThisProcess() {
  LaunchRecord record;
  ProcStat self;
  struct stat executable;
  EXPECT_TRUE(ReadSelfStat(&self));
  // The device and inode of /proc/self/exe name the program file this process runs. They come with
  // the pid, user and start time that ReadSelfStat and getuid give.
  EXPECT_EQ(stat("/proc/self/exe", &executable), 0);
  record.pid = self.pid;
  record.uid = getuid();
  record.startTime = self.startTime;
  record.device = executable.st_dev;
  record.inode = executable.st_ino;
  return record;
}

// Store fails when the system root cannot be opened. The trust result is not looked at.
bool Store(const LaunchRecord &record) {
  TrustResult trust;
  UniqueFd root = OpenSystemRoot(&trust);
  return root && StoreLaunchRecord(root.get(), record);
}

std::string RecordPath(pid_t pid) {
  return test::SystemRootPath("run/tolvan/launches/" + std::to_string(pid));
}

OSStatus AskForReference() {
  AuthorizationRef reference = nullptr;
  OSStatus status = AuthorizationCopyPrivilegedReference(&reference, kAuthorizationFlagDefaults);
  // A status that disagrees with the out-pointer turns into a value that no test expects, so such
  // a mismatch always fails.
  if ((status == 0) != (reference != nullptr)) return 12345;
  if (reference != nullptr) AuthorizationFree(reference, kAuthorizationFlagDefaults);
  return status;
}

class PrivilegedReferenceFromRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::WhyNotInSystemRoot("writes the root-only launch records");
    if (!why.empty()) GTEST_SKIP() << why;
    // Made the way the store makes them, before a planted file's folders
    // could be made any other way.
    ASSERT_TRUE(test::MakeRootOwnedFolders(test::SystemRootPath("")));
    TrustResult trust;
    UniqueFd root = OpenSystemRoot(&trust);
    ASSERT_TRUE(root);
    ASSERT_TRUE(OpenRecordFolder(root.get(), "launches", true));
  }
  // This removes this process's own record in case a test left it behind.
  void TearDown() override { unlink(RecordPath(getpid()).c_str()); }

  // Launches through the trampoline in other test programs clear the
  // records folder when they end.
  test::AuthorizationSetupLock setup_lock_;
};

TEST_F(PrivilegedReferenceFromRecord, TheRecordOfThisLaunchGrantsOnce) {
  ASSERT_TRUE(Store(RecordForThisProcess()));
  EXPECT_EQ(AskForReference(), errAuthorizationSuccess);
  // The first ask uses up the record, so a second ask finds nothing and the file is gone.
  EXPECT_EQ(AskForReference(), errAuthorizationInvalidRef);
  EXPECT_NE(access(RecordPath(getpid()).c_str(), F_OK), 0);
}

TEST_F(PrivilegedReferenceFromRecord, ARecordOfAnotherLaunchIsUsedUpWithoutGranting) {
  struct Case {
    const char *name;
    std::function<void(LaunchRecord *)> change;
  };
  const Case cases[] = {
      {"a dead process that had this pid", [](LaunchRecord *r) { r->startTime -= 1; }},
      {"another user", [](LaunchRecord *r) { r->uid = 65534; }},
      {"another program on the same device", [](LaunchRecord *r) { r->inode += 1; }},
      {"the same inode on another device", [](LaunchRecord *r) { r->device += 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRecord record = RecordForThisProcess();
    c.change(&record);
    ASSERT_TRUE(Store(record));
    EXPECT_EQ(AskForReference(), errAuthorizationInvalidRef);
    // A record that does not match is still removed, so it cannot be used later.
    EXPECT_NE(access(RecordPath(getpid()).c_str(), F_OK), 0) << "the record was not used up";
  }
}

TEST_F(PrivilegedReferenceFromRecord, ARecordFileThatRootMayNotHaveWrittenIsNotBelieved) {
  const std::string path = RecordPath(getpid());
  unsigned char bytes[kLaunchRecordSize];
  EncodeLaunchRecord(RecordForThisProcess(), bytes);
  const std::string content(reinterpret_cast<char *>(bytes), sizeof bytes);
  struct Case {
    const char *name;
    std::function<bool()> plant;
  };
  const Case cases[] = {
      {"readable by others", [&] { return test::WriteRootOwnedFile(path, content, 0644); }},
      {"owned by another user",
       [&] { return test::WriteRootOwnedFile(path, content, 0600) && chown(path.c_str(), 65534, 0) == 0; }},
      {"a second hard link",
       [&] {
         return test::WriteRootOwnedFile(path, content, 0600) &&
                link(path.c_str(), (path + ".second").c_str()) == 0;
       }},
      {"a symbolic link to a good record",
       [&] {
         const std::string target = path + ".target";
         unlink(path.c_str());
         return test::WriteRootOwnedFile(target, content, 0600) && symlink(target.c_str(), path.c_str()) == 0;
       }},
      {"one byte too many", [&] { return test::WriteRootOwnedFile(path, content + "x", 0600); }},
  };
  // After each case, all three names are removed, so the next case starts with no record, no
  // second link and no link target.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.plant());
    EXPECT_EQ(AskForReference(), errAuthorizationInvalidRef);
    unlink(path.c_str());
    unlink((path + ".second").c_str());
    unlink((path + ".target").c_str());
  }
}

// Reading the record needs root at hand; a process that gave up root for
// good gets nothing, even from a record that names it exactly.
TEST_F(PrivilegedReferenceFromRecord, OnlyAProcessWithRootAtHandCanTakeItsRecord) {
  struct Case {
    const char *name;
    uid_t saved;
    OSStatus expected;
  };
  const Case cases[] = {
      {"saved set-user-ID root", 0, errAuthorizationSuccess},
      {"root given up for good", 65534, errAuthorizationInvalidRef},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The child reports its pid, so that a record it could not take is
    // removed here.
    test::ChildOutcome outcome = test::RunInChild(
        [&] {
          // With the real user 65534 and effective root, the child can write the store as root,
          // and its record carries uid 65534. It then drops its effective id, keeping root as the
          // saved id only in the first case.
          if (setresuid(65534, 0, 0) != 0 || !Store(RecordForThisProcess()) ||
              setresuid(65534, 65534, c.saved) != 0) {
            return std::string("no record for a child of user 65534");
          }
          // The report is "pid status", and the parent splits it at the space. A failed setup
          // sends a message with no number in front, so the cleanup below gets no pid from it.
          return std::to_string(getpid()) + " " + std::to_string(AskForReference());
        },
        30, [] {});
    ASSERT_TRUE(outcome.finished) << outcome.failure;
    const size_t space = outcome.report.find(' ');
    ASSERT_NE(space, std::string::npos) << outcome.report;
    // The record of the pid the child reported is removed, since a child that was refused may have
    // left it.
    unlink(RecordPath(std::stoi(outcome.report.substr(0, space))).c_str());
    EXPECT_EQ(outcome.report.substr(space + 1), std::to_string(c.expected));
  }
}

// A child that lives until the object goes; its record as the trampoline
// would have written it.
struct LiveChild {
  pid_t pid = -1;
  int release[2] = {-1, -1};

  LiveChild() {
    // If pipe2 fails, pid stays -1 and the test's check on pid fails.
    if (pipe2(release, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The child keeps only the read end, so it sees end of file as soon as the destructor closes
      // the parent's write end.
      close(release[1]);
      char byte;
      (void)!read(release[0], &byte, 1);
      _exit(0);
    }
  }
  ~LiveChild() {
    close(release[1]);
    close(release[0]);
    // The child is reaped only if it was forked. The closes above just fail on -1.
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  LaunchRecord Record() const {
    // Only the pid and the start time are made real. The user, device and inode stay the sample's
    // values.
    LaunchRecord record = SampleRecord();
    record.pid = pid;
    UniqueFd folder = OpenProcessFolder(pid);
    ProcStat stat;
    if (folder && ReadProcStat(folder.get(), &stat)) record.startTime = stat.startTime;
    return record;
  }
};

pid_t DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  // This returns the pid of a reaped child, or -1 if fork failed.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return pid;
}

// Programs that never take their record leave it behind; the next launch
// removes every record of a process that is gone, and nothing else.
TEST_F(PrivilegedReferenceFromRecord, ALaunchRemovesTheRecordsOfProcessesThatAreGone) {
  LiveChild live, reused;
  ASSERT_GT(live.pid, 0);
  ASSERT_GT(reused.pid, 0);
  LaunchRecord dead = SampleRecord();
  dead.pid = DeadPid();
  // This record names a live pid but a different start time, as an earlier process with that pid
  // would have.
  LaunchRecord otherStart = reused.Record();
  otherStart.startTime += 1;
  ASSERT_TRUE(Store(dead));
  ASSERT_TRUE(Store(otherStart));
  ASSERT_TRUE(Store(live.Record()));
  // Files the store did not write, named for processes that are gone.
  unsigned char bytes[kLaunchRecordSize];
  LaunchRecord foreign = SampleRecord();
  foreign.pid = DeadPid();
  EncodeLaunchRecord(foreign, bytes);
  const std::string foreignPath = RecordPath(foreign.pid);
  ASSERT_TRUE(test::WriteRootOwnedFile(
      foreignPath, std::string(reinterpret_cast<char *>(bytes), sizeof bytes), 0600));
  // This file is named for a dead pid but owned by another user, and the sweep must leave it
  // alone.
  ASSERT_EQ(chown(foreignPath.c_str(), 65534, 0), 0);
  const pid_t linkedPid = DeadPid();
  const std::string target = test::SystemRootPath("run/launch-record-target-" +
                                                  std::to_string(getpid()));
  ASSERT_TRUE(test::WriteRootOwnedFile(target, "kept", 0600));
  // A symbolic link named for a dead pid points outside the folder. The sweep must neither remove
  // the link nor follow it to the target.
  ASSERT_EQ(symlink(target.c_str(), RecordPath(linkedPid).c_str()), 0);

  // Storing a new record is the launch step that sweeps the folder.
  ASSERT_TRUE(Store(RecordForThisProcess()));
  EXPECT_NE(access(RecordPath(dead.pid).c_str(), F_OK), 0) << "a dead process's record stayed";
  EXPECT_NE(access(RecordPath(reused.pid).c_str(), F_OK), 0)
      << "the record of an earlier process with a live pid stayed";
  EXPECT_EQ(access(RecordPath(live.pid).c_str(), F_OK), 0) << "a live process's record went";
  EXPECT_EQ(access(RecordPath(getpid()).c_str(), F_OK), 0) << "the new record went";
  EXPECT_EQ(access(foreignPath.c_str(), F_OK), 0) << "a file root did not own was removed";
  struct stat linked;
  EXPECT_EQ(lstat(RecordPath(linkedPid).c_str(), &linked), 0) << "a link was removed";
  EXPECT_EQ(access(target.c_str(), F_OK), 0) << "a link was followed";
  // The records the test made, and anything the sweep left behind, are removed here.
  for (pid_t pid : {dead.pid, reused.pid, live.pid, foreign.pid, linkedPid}) {
    unlink(RecordPath(pid).c_str());
  }
  unlink(target.c_str());
}

}  // namespace
}  // namespace tolvan::auth
