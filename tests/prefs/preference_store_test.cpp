// The save and the read of one domain under a scratch system root: what
// lands on disk, and what the store refuses to touch.
#include "platform/prefs/preference_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/prefs/preference_file_reader.hpp"
#include "platform/prefs/preference_file_writer.hpp"
#include "tests/prefs/prefs_test_support.hpp"

namespace tolvan::prefs {
namespace {

using test::Exists;
using test::IntegerValue;
using test::ListFolder;
using test::ParseDictionaryFile;
using test::ReadFile;
using test::ScratchRoot;
using test::String;
using test::ValueOf;
using test::WriteFile;

// Builds a StagedChanges holding one integer under key. The status is checked with EXPECT_EQ
// rather than ASSERT_EQ because gtest's ASSERT macros only compile in functions returning void,
// and this one returns the changes. A failed Stage is recorded, and the changes are still handed
// back.
StagedChanges ChangesSetting(const char *key, int64_t value) {
  StagedChanges changes;
  EXPECT_EQ(changes.Stage(String(key).get(), test::Integer(value).get()), noErr);
  return changes;
}

// Saves one integer pair for the test application under the scratch root. It returns SaveDomain's
// status as a plain int, so that tests can compare it with 0 or with errno values such as EPERM or
// EINVAL.
int Save(const ScratchRoot &root, const char *key, int64_t value) {
  return SaveDomain(root.path(), test::kTestAppID, ChangesSetting(key, value));
}

// The tests that chown, mount, or set up sticky root-owned folders check this first and skip or
// leave out those cases otherwise.
bool IsRoot() { return ::geteuid() == 0; }

// A user id nobody on this machine has.
uid_t UnusedUserID() {
  // Counts upward from 61000 until getpwuid finds no passwd entry. Tests use the result as an
  // owner that belongs to no listed account.
  uid_t uid = 61000;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask keeps
// the permission, setuid, setgid and sticky bits and drops the file-type bits. If lstat cannot
// stat the path, the zero-initialised struct gives 0.
mode_t ModeOf(const std::string &path) {
  struct stat status{};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// A umask of 077 would turn a 0755 mkdir into 0700 and a 0644 create into 0600. Seeing 0755 and
// 0644 here shows the store sets modes explicitly rather than relying on the process umask.
TEST(PreferenceStore, SaveCreatesRootOwnedFoldersAndFileWhateverTheUmask) {
  ScratchRoot root;
  // The old mask is restored straight after the save and before ASSERT_EQ. A failing ASSERT
  // returns from the test, and would otherwise leave 077 in force for every later test in the
  // process.
  mode_t old_umask = ::umask(077);
  int error = Save(root, "answer", 42);
  ::umask(old_umask);
  ASSERT_EQ(error, 0);

  // Every level from /var down to ByHost is checked, because the store creates the whole chain
  // under the root and not only the last folder.
  for (const char *folder : {"/var", "/var/lib", "/var/lib/tolvan", "/var/lib/tolvan/preferences",
                             "/var/lib/tolvan/preferences/ByHost"}) {
    EXPECT_EQ(ModeOf(root.path() + folder), 0755u) << folder;
  }
  struct stat status{};
  // lstat, not stat: a link at the file path would fail the S_ISREG check instead of reporting its
  // target.
  ASSERT_EQ(::lstat(root.FilePath().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  // The group is only checked when the test runs as root.
  if (IsRoot()) {
    EXPECT_EQ(status.st_gid, 0u);
  }
  // Only the store's writers may take the lock; everyone reads the index.
  EXPECT_EQ(ModeOf(root.FilePath() + ".lock"), 0600u);
  // The index is a separate file next to the domain file, with the same mode and owner rules as
  // the file itself.
  ASSERT_EQ(::lstat(root.IndexPath().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  // The value is parsed straight from disk, bypassing the store's own reader, so a reader fault
  // cannot hide a writing fault.
  EXPECT_EQ(IntegerValue(ValueOf(ParseDictionaryFile(root.FilePath()), "answer")), 42);
  // Nothing else is left next to the file.
  EXPECT_EQ(ListFolder(root.Folder()), root.SavedFiles());
}

// Three separate saves. Pairs from different saves accumulate, and a removal deletes only its own
// key, which leaves exactly one pair.
TEST(PreferenceStore, SaveMergesWithWhatIsAlreadySaved) {
  ScratchRoot root;
  ASSERT_EQ(Save(root, "first", 1), 0);
  ASSERT_EQ(Save(root, "second", 2), 0);
  StagedChanges removal;
  // Staging nullptr as the value stages the removal of the key.
  ASSERT_EQ(removal.Stage(String("first").get(), nullptr), noErr);
  ASSERT_EQ(SaveDomain(root.path(), test::kTestAppID, removal), 0);

  CFRef<CFDictionaryRef> saved;
  ASSERT_EQ(CopySavedDomain(root.path(), test::kTestAppID, &saved), 0);
  EXPECT_EQ(CFDictionaryGetCount(saved.get()), 1);
  EXPECT_EQ(IntegerValue(ValueOf(saved, "second")), 2);
}

// Reading never creates the folder chain. /var under a fresh root is still absent after the read.
TEST(PreferenceStore, ReadingAMissingStoreGivesAnEmptyDictionaryAndCreatesNothing) {
  ScratchRoot root;
  CFRef<CFDictionaryRef> saved;
  ASSERT_EQ(CopySavedDomain(root.path(), test::kTestAppID, &saved), 0);
  EXPECT_EQ(CFDictionaryGetCount(saved.get()), 0);
  EXPECT_FALSE(Exists(root.path() + "/var"));
}

// One row per machine-id file content. A null content removes the file instead of writing one, and
// expected is the status Save must return.
struct MachineIDCase {
  const char *name;
  const char *content;  // null: no file
  int expected;
};

// Only exactly 32 lower-case hex digits pass, followed by at most one newline. For example, 31
// digits ("one digit short") and 33 digits ("one digit long") both give EINVAL. A second line, or
// even a second newline, is refused as well.
TEST(PreferenceStore, MachineIDMustBeThirtyTwoLowerCaseHexDigits) {
  const MachineIDCase cases[] = {
      {"missing", nullptr, ENOENT},
      {"empty", "", EINVAL},
      {"uninitialized", "uninitialized\n", EINVAL},
      {"one digit short", "0123456789abcdef0123456789abcde\n", EINVAL},
      {"one digit long", "0123456789abcdef0123456789abcdef0\n", EINVAL},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF\n", EINVAL},
      {"a path in it", "../../../../etc/passwd/0123456789a\n", EINVAL},
      {"second line", "0123456789abcdef0123456789abcdef\nx", EINVAL},
      {"two newlines", "0123456789abcdef0123456789abcdef\n\n", EINVAL},
      {"no newline", "0123456789abcdef0123456789abcdef", 0},
      {"newline", "0123456789abcdef0123456789abcdef\n", 0},
  };
  for (const MachineIDCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    // The file is unlinked so that it is absent, even if the scratch root wrote one.
    if (c.content == nullptr) {
      ::unlink((root.path() + "/etc/machine-id").c_str());
    } else {
      root.WriteMachineID(c.content);
    }
    EXPECT_EQ(Save(root, "key", 1), c.expected);
    // A save that cannot name its file makes no folders either.
    if (c.expected != 0) {
      EXPECT_FALSE(Exists(root.path() + "/var"));
    }
  }
}

// Each bad id is refused with EINVAL by both the save and the read. The length limit is tested at
// its edge: kMaxApplicationIDLength + 1 characters fail, and exactly kMaxApplicationIDLength pass.
TEST(PreferenceStore, InvalidApplicationIDsAreRefusedBeforeAnythingIsTouched) {
  ScratchRoot root;
  for (const char *app_id : {"", ".", "..", ".hidden", "a/b", "../x", "a b", "a~b", "a\\b"}) {
    SCOPED_TRACE(app_id);
    EXPECT_EQ(SaveDomain(root.path(), app_id, ChangesSetting("k", 1)), EINVAL);
    CFRef<CFDictionaryRef> saved;
    EXPECT_EQ(CopySavedDomain(root.path(), app_id, &saved), EINVAL);
  }
  EXPECT_EQ(SaveDomain(root.path(), std::string(kMaxApplicationIDLength + 1, 'a'),
                       ChangesSetting("k", 1)),
            EINVAL);
  // Checked before the accepted save just below, because that one creates /var.
  EXPECT_FALSE(Exists(root.path() + "/var"));
  EXPECT_EQ(SaveDomain(root.path(), std::string(kMaxApplicationIDLength, 'a'),
                       ChangesSetting("k", 1)),
            0);
}

// ---- links and untrusted files ------------------------------------------

struct PlantedLink {
  // Shown by SCOPED_TRACE, so a failure names the case.
  const char *name;
  std::string at;      // where the link is planted, relative to the root
  bool target_folder;  // the link leads to a folder (else to a file)
};

// The probe root exists only to learn the domain file name; each case gets a fresh root of its
// own. A link is planted at the file, at the lock file, or at one of three folder levels. The save
// must fail and leave the link's target untouched. After the target is removed, the dangling link
// must not let anything be created either.
TEST(PreferenceStore, NothingIsWrittenThroughAPlantedSymbolicLink) {
  ScratchRoot probe;
  const std::string file = "/var/lib/tolvan/preferences/ByHost/" + probe.FileName();
  const PlantedLink cases[] = {
      {"at the file", file, false},
      {"at the lock file", file + ".lock", false},
      {"at the folder", "/var/lib/tolvan/preferences/ByHost", true},
      {"at a parent folder", "/var/lib/tolvan", true},
      {"at the top folder", "/var", true},
  };
  for (const PlantedLink &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    // The folders are made first, so that remove_all can delete whatever already sits at the link
    // position: a whole folder subtree or a single file. The symlink then takes its place.
    root.MakeFolders();
    // The target is what an attacker wants overwritten: a file or a folder
    // elsewhere, with content that must survive.
    std::string target = root.path() + "/target";
    // A folder target holds one file, so that the check can see both new entries and changed
    // content.
    if (c.target_folder) {
      ::mkdir(target.c_str(), 0755);
      WriteFile(target + "/precious", "precious");
    } else {
      WriteFile(target, "precious");
    }
    std::filesystem::remove_all(root.path() + c.at);
    ASSERT_EQ(::symlink(target.c_str(), (root.path() + c.at).c_str()), 0);

    // Only a non-zero status is required, since the link's position may decide which error the
    // store reports.
    EXPECT_NE(Save(root, "key", 1), 0);
    if (c.target_folder) {
      // The target folder must still hold exactly its one original file.
      EXPECT_EQ(ListFolder(target), std::set<std::string>{"precious"});
      EXPECT_EQ(ReadFile(target + "/precious"), "precious");
    } else {
      EXPECT_EQ(ReadFile(target), "precious");
    }
    // A dangling link is no better: nothing may be created through it.
    std::filesystem::remove_all(target);
    EXPECT_NE(Save(root, "key", 1), 0);
    EXPECT_FALSE(Exists(target));
  }
}

// A valid saved file is renamed away, and a symbolic link to it is put in its place. The read must
// fail even though the target parses fine.
TEST(PreferenceStore, ReaderRefusesLinksToo) {
  ScratchRoot root;
  root.MakeFolders();
  std::string target = root.path() + "/target.plist";
  ASSERT_EQ(Save(root, "key", 1), 0);
  // rename keeps the file's content and inode, so only the link makes the difference.
  ASSERT_EQ(::rename(root.FilePath().c_str(), target.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), root.FilePath().c_str()), 0);
  CFRef<CFDictionaryRef> saved;
  EXPECT_NE(CopySavedDomain(root.path(), test::kTestAppID, &saved), 0);
}

TEST(PreferenceStore, AHardLinkedOrNonRegularFileIsRefusedAndLeftAlone) {
  {
    SCOPED_TRACE("hard link");
    ScratchRoot root;
    ASSERT_EQ(Save(root, "key", 1), 0);
    std::string other = root.path() + "/other-name";
    // The hard link raises the file's link count to 2. The save is refused with EPERM, and the
    // content seen through the other name is unchanged.
    ASSERT_EQ(::link(root.FilePath().c_str(), other.c_str()), 0);
    std::string before = ReadFile(other);
    EXPECT_EQ(Save(root, "key", 2), EPERM);
    EXPECT_EQ(ReadFile(other), before);
  }
  {
    SCOPED_TRACE("FIFO: refused without waiting for a writer");
    ScratchRoot root;
    root.MakeFolders();
    // Opening a FIFO for reading blocks until a writer appears unless it is opened non-blocking.
    // This save returning at all, with EPERM, shows the store never waits on one.
    ASSERT_EQ(::mkfifo(root.FilePath().c_str(), 0644), 0);
    EXPECT_EQ(Save(root, "key", 1), EPERM);
  }
  {
    SCOPED_TRACE("folder");
    ScratchRoot root;
    root.MakeFolders();
    // A folder sitting at the file path only needs to make the save fail with some status.
    ASSERT_EQ(::mkdir(root.FilePath().c_str(), 0755), 0);
    EXPECT_NE(Save(root, "key", 1), 0);
  }
  {
    SCOPED_TRACE("file writable by others");
    ScratchRoot root;
    ASSERT_EQ(Save(root, "key", 1), 0);
    // At 0666 the file is writable by others. The store refuses it with EPERM and keeps the value
    // 1 already on disk.
    ASSERT_EQ(::chmod(root.FilePath().c_str(), 0666), 0);
    EXPECT_EQ(Save(root, "key", 2), EPERM);
    EXPECT_EQ(IntegerValue(ValueOf(ParseDictionaryFile(root.FilePath()), "key")), 1);
  }
}

// One row per folder setup. folder is the path under the root, and mode is applied with chmod.
// foreign_owner hands the folder to a user with no passwd entry, and accepted says whether both
// the save and the read must succeed.
struct FolderCase {
  const char *name;
  const char *folder;  // relative to the root
  mode_t mode;
  bool foreign_owner;
  bool accepted;
};

// A folder group- or other-writable is refused, except a root-owned sticky parent. For example,
// /var/lib at 01777 is accepted like a shared temporary folder. ByHost itself at 01777 is still
// refused, and a sticky parent owned by another user is refused too.
TEST(PreferenceStore, FoldersMustBelongToRootAndBeWritableByNobodyElse) {
  const char *by_host = "/var/lib/tolvan/preferences/ByHost";
  const FolderCase cases[] = {
      {"group-writable folder", by_host, 0775, false, false},
      {"folder writable by others", by_host, 0757, false, false},
      {"sticky folder writable by all", by_host, 01777, false, false},
      {"parent writable by others", "/var/lib", 0757, false, false},
      {"sticky parent writable by all", "/var/lib", 01777, false, true},
      {"folder of another user", by_host, 0755, true, false},
      {"parent of another user", "/var/lib/tolvan", 0755, true, false},
      {"sticky parent of another user", "/var", 01777, true, false},
  };
  for (const FolderCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Root-owned sticky folders and foreign owners can only be set up by root.
    bool needs_root = c.foreign_owner || (c.mode & S_ISVTX) != 0;
    // Root-only cases are skipped one by one with continue, so the rest still run for an
    // unprivileged user.
    if (needs_root && !IsRoot()) continue;
    ScratchRoot root;
    // The first save creates the folder chain that chmod and chown then alter; only the second
    // save is judged.
    ASSERT_EQ(Save(root, "key", 1), 0);
    std::string folder = root.path() + c.folder;
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(folder.c_str(), UnusedUserID(), 0), 0);
    }

    int error = Save(root, "key", 2);
    CFRef<CFDictionaryRef> saved;
    // The reader applies the same folder rules, so its status is checked alongside the save's.
    int read_error = CopySavedDomain(root.path(), test::kTestAppID, &saved);
    if (c.accepted) {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(read_error, 0);
    } else {
      EXPECT_EQ(error, EPERM);
      EXPECT_EQ(read_error, EPERM);
      // Parsed directly, to show that the refused save left the earlier value 1 in place.
      EXPECT_EQ(IntegerValue(ValueOf(ParseDictionaryFile(root.FilePath()), "key")), 1);
    }
    // Ownership is handed back to uid 0 before the case's root goes out of scope.
    if (c.foreign_owner) {
      EXPECT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
  }
  // Runs after the loop, so that a non-root run still executes the cases it can and then reports
  // the test as skipped.
  if (!IsRoot()) GTEST_SKIP() << "foreign owners and root-owned sticky folders need root";
}

TEST(PreferenceStore, AFileOfAnotherUserIsRefused) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give the file away";
  ScratchRoot root;
  ASSERT_EQ(Save(root, "key", 1), 0);
  // The file is handed to a user with no passwd entry. The save and the read are then both refused
  // with EPERM, and the file keeps the value 1.
  ASSERT_EQ(::chown(root.FilePath().c_str(), UnusedUserID(), 0), 0);
  EXPECT_EQ(Save(root, "key", 2), EPERM);
  CFRef<CFDictionaryRef> saved;
  EXPECT_EQ(CopySavedDomain(root.path(), test::kTestAppID, &saved), EPERM);
  EXPECT_EQ(IntegerValue(ValueOf(ParseDictionaryFile(root.FilePath()), "key")), 1);
}

TEST(PreferenceStore, ALockFileOfAnotherUserIsRefused) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give the file away";
  ScratchRoot root;
  ASSERT_EQ(Save(root, "key", 1), 0);
  // A lock file owned by another user refuses the save just as the domain file would.
  ASSERT_EQ(::chown((root.FilePath() + ".lock").c_str(), UnusedUserID(), 0), 0);
  EXPECT_EQ(Save(root, "key", 2), EPERM);
}

// ---- a lock held by another ------------------------------------------------

// Another holder of the domain's lock, as a stopped or stuck saver would be.
class LockHolder {
 public:
  // Opens the lock file read-only; flock takes an exclusive lock through any open descriptor,
  // whatever its access mode. LOCK_NB keeps the constructor from blocking. held_ ends up false if
  // the open failed or someone else already holds the lock.
  explicit LockHolder(const ScratchRoot &root)
      : fd_(::open((root.FilePath() + ".lock").c_str(), O_RDONLY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  // Closing the descriptor drops the flock, so the lock never outlives the holder.
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;

  bool held() const { return held_; }
  // Closing the only descriptor releases the lock. Setting fd_ to -1 makes the destructor's second
  // call a no-op after an explicit Release. held_ is left as it was.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// While another holder keeps the lock, a save with a 300 ms wait must give
// kPreferencesLockTimeoutErr. It must take at least that long by the steady clock, leave the file
// byte-identical, and leave no extra files behind.
TEST(PreferenceStore, ALockHeldPastTheWaitFailsTheSaveWithItsOwnStatusAndWritesNothing) {
  ScratchRoot root;
  ASSERT_EQ(Save(root, "key", 1), 0);
  const std::string before = ReadFile(root.FilePath());
  LockHolder holder(root);
  ASSERT_TRUE(holder.held());
  constexpr std::chrono::milliseconds kWait{300};
  // steady_clock is used because it cannot jump if the wall clock is changed during the wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SaveDomain(root.path(), test::kTestAppID, ChangesSetting("key", 2), kWait),
            kPreferencesLockTimeoutErr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kWait);
  EXPECT_EQ(ReadFile(root.FilePath()), before);
  EXPECT_EQ(ListFolder(root.Folder()), root.SavedFiles());
}

// The holder lets go after 200 ms, well inside the 30 s wait. The save must then go through and
// write the value 2.
TEST(PreferenceStore, ALockReleasedDuringTheWaitLetsTheSaveThrough) {
  ScratchRoot root;
  ASSERT_EQ(Save(root, "key", 1), 0);
  LockHolder holder(root);
  ASSERT_TRUE(holder.held());
  // The thread captures the holder by reference, so the holder must outlive it.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.Release();
  });
  EXPECT_EQ(SaveDomain(root.path(), test::kTestAppID, ChangesSetting("key", 2),
                       std::chrono::seconds(30)),
            noErr);
  // Joined before the holder goes out of scope, so the holder's destructor never runs while the
  // thread might still call Release.
  release.join();
  EXPECT_EQ(IntegerValue(ValueOf(ParseDictionaryFile(root.FilePath()), "key")), 2);
}

// ---- corrupt files ---------------------------------------------------------

struct CorruptCase {
  const char *name;
  std::string content;
};

std::vector<std::string> AsideFiles(const ScratchRoot &root) {
  std::vector<std::string> names;
  for (const std::string &name : ListFolder(root.Folder())) {
    if (name.rfind(root.FileName() + ".corrupt~", 0) == 0) names.push_back(name);
  }
  return names;
}

// A well-formed XML property list holding one dictionary pair, whose value is the integer 7, under
// the given key.
std::string SavedDocumentOf(const char *key) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>") +
         key + "</key>\n\t<integer>7</integer>\n</dict>\n</plist>\n";
}

// For each broken content, the reader gives an empty dictionary and moves nothing aside. The next
// save moves the file aside exactly once, byte for byte, and writes a fresh file holding only the
// new pair. No content from the broken file is merged.
TEST(PreferenceStore, ACorruptFileIsMovedAsideAndKeptAndTheSaveGoesOn) {
  const std::string valid = SavedDocumentOf("old");
  const CorruptCase cases[] = {
      {"garbage", "\x01\x02 not a property list \xff"},
      {"empty file", ""},
      {"cut short", valid.substr(0, valid.size() / 2)},
      {"an array, not a dictionary",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
       "\t<integer>1</integer>\n</array>\n</plist>\n"},
      {"a string, not a dictionary", "<plist version=\"1.0\"><string>x</string></plist>"},
      {"trailing garbage", valid + "<dict/>"},
  };
  for (const CorruptCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    root.MakeFolders();
    // Written directly, bypassing the store, so the content is exactly the case's bytes.
    WriteFile(root.FilePath(), c.content);

    // The reader, perhaps unprivileged, sees nothing and moves nothing.
    CFRef<CFDictionaryRef> saved;
    // Reading may happen without the right to move files, so the reader only reports emptiness.
    ASSERT_EQ(CopySavedDomain(root.path(), test::kTestAppID, &saved), 0);
    EXPECT_EQ(CFDictionaryGetCount(saved.get()), 0);
    EXPECT_TRUE(AsideFiles(root).empty());

    ASSERT_EQ(Save(root, "new", 1), 0);
    std::vector<std::string> aside = AsideFiles(root);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(root.Folder() + "/" + aside[0]), c.content);
    auto now = ParseDictionaryFile(root.FilePath());
    ASSERT_TRUE(now);
    EXPECT_EQ(CFDictionaryGetCount(now.get()), 1);
    EXPECT_EQ(IntegerValue(ValueOf(now, "new")), 1);
  }
}

// A valid file is merged, not moved aside: the old value 7 and the new value 1 both end up in it.
TEST(PreferenceStore, AValidFileIsNeverMovedAside) {
  ScratchRoot root;
  root.MakeFolders();
  WriteFile(root.FilePath(), SavedDocumentOf("old"));
  ASSERT_EQ(Save(root, "new", 1), 0);
  EXPECT_TRUE(AsideFiles(root).empty());
  auto now = ParseDictionaryFile(root.FilePath());
  EXPECT_EQ(IntegerValue(ValueOf(now, "old")), 7);
  EXPECT_EQ(IntegerValue(ValueOf(now, "new")), 1);
}

TEST(PreferenceStore, AFileOverTheSizeLimitIsCorruptAndNeverWritten) {
  ScratchRoot root;
  root.MakeFolders();
  {
    // Sparse: costs no disk space.
    WriteFile(root.FilePath(), "");
    // truncate extends the empty file to one byte past the limit. The store must treat that size
    // as corrupt: it moves the file aside and the save succeeds.
    ASSERT_EQ(::truncate(root.FilePath().c_str(), kMaxPreferenceFileSize + 1), 0);
    ASSERT_EQ(Save(root, "key", 1), 0);
    ASSERT_EQ(AsideFiles(root).size(), 1u);
  }
  // A save whose result would pass the limit fails and leaves the file.
  std::string big(kMaxPreferenceFileSize, 'x');
  // Data written into an XML property list takes more bytes than the raw data. So a value of
  // exactly kMaxPreferenceFileSize bytes surely makes the saved file pass the limit.
  auto value = CFRef<CFDataRef>::Adopt(CFDataCreate(
      kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(big.data()),
      static_cast<CFIndex>(big.size())));
  StagedChanges changes;
  ASSERT_EQ(changes.Stage(String("big").get(), value.get()), noErr);
  std::string before = ReadFile(root.FilePath());
  // EFBIG is returned before anything replaces the file, which stays byte-identical.
  EXPECT_EQ(SaveDomain(root.path(), test::kTestAppID, changes), EFBIG);
  EXPECT_EQ(ReadFile(root.FilePath()), before);
}

// ---- memory ---------------------------------------------------------------

// The default allocator while a test runs: it fails every allocation once
// its budget is spent.
long allocation_budget = 0;

void *BudgetAllocate(CFIndex size, CFOptionFlags, void *) {
  // The test happens before the decrement. For example, a budget of 2 lets two allocations through
  // (2→1, 1→0), and the third sees 0 and gets nullptr.
  if (allocation_budget-- <= 0) return nullptr;
  return std::malloc(static_cast<size_t>(size));
}
void *BudgetReallocate(void *pointer, CFIndex size, CFOptionFlags, void *) {
  if (allocation_budget-- <= 0) return nullptr;
  return std::realloc(pointer, static_cast<size_t>(size));
}
// Freeing never costs budget, so cleanup after a failed allocation always works.
void BudgetDeallocate(void *pointer, void *) { std::free(pointer); }

// The budget is raised one allocation at a time, from 0 until a save succeeds, so that every
// allocation point in a save is made to fail once. Each failure must return memFullErr, leave the
// file unchanged, and never move the valid file aside as if it were corrupt.
TEST(PreferenceStore, RunningOutOfMemoryFailsTheSaveAndNeverMovesGoodPreferencesAside) {
  ScratchRoot root;
  StagedChanges many;
  for (int i = 0; i < 20; ++i) {
    std::string key = "saved" + std::to_string(i);
    ASSERT_EQ(many.Stage(String(key.c_str()).get(), String("some value").get()), noErr);
  }
  ASSERT_EQ(SaveDomain(root.path(), test::kTestAppID, many), 0);
  const std::string before = ReadFile(root.FilePath());
  StagedChanges change = ChangesSetting("new", 1);

  CFAllocatorContext context{};
  context.allocate = BudgetAllocate;
  context.reallocate = BudgetReallocate;
  context.deallocate = BudgetDeallocate;
  // The budgeted allocator is built on the system default allocator, but with the test's own
  // callbacks.
  auto budgeted = CFRef<CFAllocatorRef>::Adopt(CFAllocatorCreate(kCFAllocatorSystemDefault, &context));
  ASSERT_TRUE(budgeted);
  OSStatus error = memFullErr;
  long budget = 0;
  // The 100000 cap bounds the loop in case no budget ever lets the save through.
  for (; budget < 100000 && error != 0; ++budget) {
    allocation_budget = budget;
    // The budgeted allocator is the default only around SaveDomain, and is reset before the
    // checks, so the test's own reads are not starved.
    CFAllocatorSetDefault(budgeted.get());
    error = SaveDomain(root.path(), test::kTestAppID, change);
    CFAllocatorSetDefault(nullptr);
    if (error != 0) {
      ASSERT_EQ(error, memFullErr) << "budget " << budget;
      ASSERT_EQ(ReadFile(root.FilePath()), before) << "budget " << budget;
      ASSERT_TRUE(AsideFiles(root).empty()) << "budget " << budget;
    }
  }
  ASSERT_EQ(error, 0);
  RecordProperty("allocations_of_a_save", budget);
  auto now = ParseDictionaryFile(root.FilePath());
  // 21 pairs: the 20 saved earlier plus the new one.
  EXPECT_EQ(CFDictionaryGetCount(now.get()), 21);
  EXPECT_EQ(IntegerValue(ValueOf(now, "new")), 1);
}

// A small tmpfs mounted over a folder for one test, unmounted at the end.
class SmallFileSystem {
 public:
  // Creates the mount point, then mounts a tmpfs of the given size. mode=0755 is passed because a
  // tmpfs root is 1777 by default, which the folder rules tested above would refuse. mounted_
  // stays false if mount fails.
  SmallFileSystem(const std::string &at, const char *size) : at_(at) {
    std::filesystem::create_directories(at_);
    std::string options = std::string("size=") + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    // MNT_DETACH unmounts lazily, so the unmount succeeds even if something still has a file open
    // there.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Fills the file system holding folder until a write fails for want of
// space.
void FillUp(const std::string &folder) {
  // Writes 4096-byte blocks until write returns 0 or -1. A short write still counts as progress
  // and the loop goes on. The final errno must then be ENOSPC.
  int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

// A 256 KiB tmpfs over the root's /var holds the whole folder chain. After a first save, the rest
// of the space is filled. The next save must fail with ENOSPC, keep the earlier contents, and
// leave no partial files. Once space is freed, the same staged changes save.
TEST(PreferenceStore, AFullFileSystemFailsTheSaveAndKeepsTheOldFile) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
  ScratchRoot root;
  SmallFileSystem small(root.path() + "/var", "256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  constexpr size_t kPayload = 16 * 1024;
  StagedChanges first;
  ASSERT_TRUE(test::StageGeneration(1, kPayload, &first));
  ASSERT_EQ(SaveDomain(root.path(), test::kTestAppID, first), 0);
  FillUp(root.Folder());

  StagedChanges second;
  ASSERT_TRUE(test::StageGeneration(2, kPayload, &second));
  EXPECT_EQ(SaveDomain(root.path(), test::kTestAppID, second), ENOSPC);
  // The file still holds generation 1, so the failed write did not replace it.
  EXPECT_EQ(test::GenerationIn(ParseDictionaryFile(root.FilePath()).get(), kPayload), 1);
  // Besides the saved files, only the filler may be in the folder; no temporary file is left
  // behind.
  EXPECT_EQ(ListFolder(root.Folder()),
            [&root] {
              std::set<std::string> names = root.SavedFiles();
              names.insert("filler");
              return names;
            }());

  // With room again, the same changes save.
  ::unlink((root.Folder() + "/filler").c_str());
  // The same StagedChanges object is reused, so the failed save did not use it up.
  EXPECT_EQ(SaveDomain(root.path(), test::kTestAppID, second), 0);
  EXPECT_EQ(test::GenerationIn(ParseDictionaryFile(root.FilePath()).get(), kPayload), 2);
}

// ---- temporary files -------------------------------------------------------

TEST(PreferenceStore, TemporaryFilesOfKilledSaversAreRemovedByTheNextSave) {
  ScratchRoot root;
  ASSERT_EQ(Save(root, "key", 1), 0);
  // The stale name has the exact shape the store's cleanup removes: the domain's own file name and
  // a 16-digit lower-case hex suffix.
  const std::string stale = TemporaryFileName(root.FileName(), "0123456789abcdef");
  // Names that only look alike belong to someone else and stay.
  const std::vector<std::string> kept = {
      TemporaryFileName(root.FileName(), "0123456789ABCDEF"),
      TemporaryFileName(root.FileName(), "0123456789abcde"),
      TemporaryFileName(root.FileName(), "0123456789abcdef0"),
      TemporaryFileName(root.FileName("org.tolvan.other"), "0123456789abcdef"),
      AsideFileName(root.FileName(), "0123456789abcdef"),
  };
  WriteFile(root.Folder() + "/" + stale, "half a save");
  for (const std::string &name : kept) WriteFile(root.Folder() + "/" + name, "x");

  // The save that follows, not the planting of the files, is what clears the stale name.
  ASSERT_EQ(Save(root, "key", 2), 0);
  EXPECT_FALSE(Exists(root.Folder() + "/" + stale));
  for (const std::string &name : kept) EXPECT_TRUE(Exists(root.Folder() + "/" + name)) << name;
}

}  // namespace
}  // namespace tolvan::prefs
