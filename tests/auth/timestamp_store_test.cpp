// The timestamp files on disk, in a private system root: what is written
// where with which owner and mode, and that planted links, foreign owners,
// loose modes and damaged files never grant and are never followed.
#include "platform/auth/own/timestamp_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "tests/support/authorization_accounts.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

// Times in this file are nanoseconds, the unit kTimestampLifeNanoseconds is given in, so 10 *
// kSecond means ten seconds.
constexpr uint64_t kSecond = 1'000'000'000;

// Reads the whole file as raw bytes. It is used to compare a file's bytes before and after a write
// that must not reach it.
std::string Content(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Each test gets a private folder that stands in for the system root. Every store call gets
// rootFd_, and the store's files are expected under it at run/tolvan/timestamps. The tests are
// skipped unless run as root, because they check root ownership and chown the files.
class TimestampStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the timestamp store belongs to root";
    // The process id keeps runs apart. The rm -rf first clears whatever an earlier run with the
    // same id left behind.
    root_ = std::string(TOLVAN_BUILD_DIR) + "/timestamp-store-test-" + std::to_string(getpid());
    test::RunProgram({"rm", "-rf", root_});
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    rootFd_ = UniqueFd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd_);
    scope_.uid = 4000000000u;
    scope_.terminal = 34816;
    scope_.session = 777;
    scope_.leaderStartTime = 5555;
    scope_.bootId.bytes[0] = 1;
  }
  void TearDown() override {
    if (!root_.empty()) test::RunProgram({"rm", "-rf", root_});
  }

  // The folder the store is expected to create, relative to the private root.
  std::string Folder() const { return root_ + "/run/tolvan/timestamps"; }
  // All of one user's records share one file, named by the uid in decimal.
  std::string File() const { return Folder() + "/" + std::to_string(scope_.uid); }
  // By default this asks for the one item filled with 0x11, which is what Remember approves by
  // default. A bare Remember followed by a bare Grants therefore matches.
  bool Grants(uint64_t now, const ApprovedItems &asked = Items({0x11})) const {
    return TimestampGrants(rootFd_.get(), scope_, now, &asked);
  }
  void Remember(uint64_t now, const ApprovedItems &approved = Items({0x11})) const {
    RememberGrant(rootFd_.get(), scope_, now, approved);
  }

  // One item for each byte, filled with it.
  static ApprovedItems Items(std::initializer_list<unsigned char> fills) {
    // Each fill byte appends one item, filled entirely with that byte. More fills than
    // kMostApprovedItems would overrun the item array.
    ApprovedItems items;
    for (unsigned char fill : fills) items.items[items.count++].fill(fill);
    return items;
  }

  std::string root_;
  UniqueFd rootFd_;
  SessionScope scope_;
};

TEST_F(TimestampStore, RemembersPrivatelyForTheScopeAndForgets) {
  EXPECT_FALSE(Grants(10 * kSecond)) << "nothing remembered yet";
  Remember(10 * kSecond);
  EXPECT_TRUE(Grants(11 * kSecond));

  struct stat folder, file;
  ASSERT_EQ(lstat(Folder().c_str(), &folder), 0);
  // The folder must be exactly mode 0700 and owned by root:root. The file only needs no group or
  // other bits and root as owner. lstat is used so that a link in either place would show as a
  // link.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_gid, 0u);
  ASSERT_EQ(lstat(File().c_str(), &file), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 077, 0u);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(file.st_size, static_cast<off_t>(kTimestampRecordSize));

  SessionScope otherTerminal = scope_;
  otherTerminal.terminal += 1;
  // Passing nullptr asks for no item in particular. Only the scope and the time decide, and here
  // the terminal differs.
  EXPECT_FALSE(TimestampGrants(rootFd_.get(), otherTerminal, 11 * kSecond, nullptr));
  Remember(12 * kSecond);
  EXPECT_EQ(lstat(File().c_str(), &file), 0);
  // Renewing the same scope rewrites its one record rather than appending a second one.
  EXPECT_EQ(file.st_size, static_cast<off_t>(kTimestampRecordSize))
      << "a scope keeps one record, renewed in place";

  // ForgetGrant reports whether it removed a record, so the second call, with nothing left,
  // returns false.
  EXPECT_TRUE(ForgetGrant(rootFd_.get(), scope_, 13 * kSecond));
  EXPECT_FALSE(Grants(13 * kSecond));
  EXPECT_FALSE(ForgetGrant(rootFd_.get(), scope_, 13 * kSecond)) << "nothing left to forget";
}

// Forgetting a scope that has no record, or after another session's grant,
// leaves every other scope's record granting.
TEST_F(TimestampStore, ForgettingTouchesOnlyTheScopesOwnRecord) {
  // The first grant is stored under session + 1. The original scope, saved as mine, has no record
  // when it first asks to be forgotten.
  const SessionScope mine = scope_;
  scope_.session += 1;
  Remember(10 * kSecond);
  const SessionScope other = scope_;
  EXPECT_FALSE(ForgetGrant(rootFd_.get(), mine, 11 * kSecond));
  EXPECT_TRUE(TimestampGrants(rootFd_.get(), other, 11 * kSecond, nullptr));
  scope_ = mine;
  Remember(12 * kSecond);
  EXPECT_TRUE(ForgetGrant(rootFd_.get(), mine, 13 * kSecond));
  EXPECT_FALSE(Grants(13 * kSecond));
  EXPECT_TRUE(TimestampGrants(rootFd_.get(), other, 13 * kSecond, nullptr));
}

// Approving again in the scope adds to what its live record approved,
// while it all fits; what does not fit, and what an expired record held,
// is replaced. Asked for nothing in particular, any live record grants.
TEST_F(TimestampStore, ApprovalsAddUpWhileTheyFit) {
  Remember(10 * kSecond, Items({0x11}));
  // The record from 10 s is still live at 11 s, so 0x22 is added to 0x11 and both are granted
  // together. The item 0x33 was never approved.
  Remember(11 * kSecond, Items({0x22}));
  EXPECT_TRUE(Grants(12 * kSecond, Items({0x11, 0x22})));
  EXPECT_FALSE(Grants(12 * kSecond, Items({0x33})));
  EXPECT_TRUE(TimestampGrants(rootFd_.get(), scope_, 12 * kSecond, nullptr));

  ApprovedItems full;
  // This fills the whole room. Added to the two items already held it would not fit, so the record
  // is replaced by these items alone.
  for (unsigned char fill = 0x40; full.count < kMostApprovedItems; ++fill) {
    full.items[full.count++].fill(fill);
  }
  Remember(13 * kSecond, full);
  EXPECT_TRUE(Grants(14 * kSecond, full));
  EXPECT_FALSE(Grants(14 * kSecond, Items({0x11}))) << "replaced: the two did not fit";

  // At 14 s plus the life, the record written at 13 s is L + 1 s old, which is at least the life.
  // It is expired, so its items are dropped rather than merged with 0x22.
  Remember(14 * kSecond + kTimestampLifeNanoseconds, Items({0x22}));
  EXPECT_FALSE(Grants(15 * kSecond + kTimestampLifeNanoseconds, Items({0x40})))
      << "what an expired record held";
}

TEST_F(TimestampStore, KeepsABoundedNumberOfRecordsPerUser) {
  // All sessions belong to one uid and so share one file. Three times the limit of distinct
  // sessions must still leave exactly kTimestampRecordsPerUser records, while the newest always
  // grants.
  for (unsigned i = 0; i < 3 * kTimestampRecordsPerUser; ++i) {
    scope_.session = static_cast<pid_t>(1000 + i);
    Remember((100 + i) * kSecond);
    EXPECT_TRUE(Grants((100 + i) * kSecond)) << i;
  }
  struct stat file;
  ASSERT_EQ(lstat(File().c_str(), &file), 0);
  EXPECT_EQ(file.st_size, static_cast<off_t>(kTimestampRecordsPerUser * kTimestampRecordSize));
}

TEST_F(TimestampStore, ADamagedFileGrantsNothingAndIsRewritten) {
  Remember(10 * kSecond);
  {
    // One appended byte makes the size no longer a whole number of records. The next Remember must
    // bring the file back to a single record.
    std::ofstream grow(File(), std::ios::app | std::ios::binary);
    grow << 'x';
  }
  EXPECT_FALSE(Grants(11 * kSecond)) << "a file that is not whole records";
  Remember(12 * kSecond);
  EXPECT_TRUE(Grants(13 * kSecond));
  struct stat file;
  ASSERT_EQ(lstat(File().c_str(), &file), 0);
  EXPECT_EQ(file.st_size, static_cast<off_t>(kTimestampRecordSize));
}

TEST_F(TimestampStore, UntrustedFilesAndFoldersAreNeitherBelievedNorWritten) {
  struct Case {
    const char *what;
    void (*spoil)(const std::string &folder, const std::string &file);
  };
  // Each case spoils the folder or the file of a fresh grant. It must then neither grant, nor be
  // rewritten by Remember, nor grant after that attempted write. 65534 is only a non-root owner
  // here.
  const Case cases[] = {
      {"file owned by a user", [](const std::string &, const std::string &file) {
         ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
       }},
      {"file readable by others", [](const std::string &, const std::string &file) {
         ASSERT_EQ(chmod(file.c_str(), 0644), 0);
       }},
      {"file with a second link", [](const std::string &folder, const std::string &file) {
         // A hard link to the file raises its link count above one.
         ASSERT_EQ(link(file.c_str(), (folder + "/second").c_str()), 0);
       }},
      {"folder open to others", [](const std::string &folder, const std::string &) {
         ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
       }},
      {"folder owned by a user", [](const std::string &folder, const std::string &) {
         ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case &c : cases) {
    // The run tree is rebuilt for each case, so one case's spoiling does not carry into the next.
    test::RunProgram({"rm", "-rf", root_ + "/run"});
    Remember(10 * kSecond);
    ASSERT_TRUE(Grants(11 * kSecond)) << c.what;
    c.spoil(Folder(), File());
    EXPECT_FALSE(Grants(11 * kSecond)) << c.what;
    // This snapshot is taken after the spoiling, so the comparison catches only what Remember
    // itself would write.
    const std::string before = Content(File());
    Remember(20 * kSecond);
    EXPECT_EQ(Content(File()), before) << c.what << ": written to";
    EXPECT_FALSE(Grants(21 * kSecond)) << c.what;
  }
}

TEST_F(TimestampStore, APlantedLinkIsNotFollowed) {
  Remember(10 * kSecond);
  const std::string target = root_ + "/target";
  {
    std::ofstream file(target);
    file << "untouched";
  }
  ASSERT_EQ(unlink(File().c_str()), 0);
  // A symlink replaces the record file. It must not be read through, written through, or replaced
  // by a regular file.
  ASSERT_EQ(symlink(target.c_str(), File().c_str()), 0);
  EXPECT_FALSE(Grants(11 * kSecond));
  Remember(12 * kSecond);
  EXPECT_EQ(Content(target), "untouched");
  struct stat link;
  ASSERT_EQ(lstat(File().c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));

  // A link in place of a folder of the chain.
  test::RunProgram({"rm", "-rf", root_ + "/run"});
  ASSERT_EQ(mkdir((root_ + "/elsewhere").c_str(), 0700), 0);
  // Here run itself is a link to another folder. A store that followed it would create tolvan
  // inside elsewhere, which the lstat checks did not happen.
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (root_ + "/run").c_str()), 0);
  Remember(13 * kSecond);
  EXPECT_FALSE(Grants(14 * kSecond));
  struct stat inside;
  EXPECT_NE(lstat((root_ + "/elsewhere/tolvan").c_str(), &inside), 0)
      << "the store followed a link";
}

}  // namespace
}  // namespace tolvan::auth
