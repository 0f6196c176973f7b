/*
 * Checks how a copy of a helper tool is found, checked and installed, against a template file with
 * fixed content and fixed times. The fixture points HOME and XDG_RUNTIME_DIR at folders inside a
 * scratch folder. It derives four places for the tool under a subfolder unique to the process and
 * test: the user's, a local and a system one under the test's system root, and a temporary one.
 * MakeCopy writes copies that differ from a valid one in one attribute, LocatedPath runs the
 * search-and-install call and gives a path or a status, and VerdictFor runs the check on a single
 * copy.
 */
#include "sec/helper_tool_location.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "platform/cf/cf_string.h"
#include "tests/sec/scratch_volumes.hpp"
#include "tests/support/system_root.hpp"

namespace {

using tolvan::CFRef;
using volume_test::Entries;
using volume_test::Exists;
using volume_test::FileURL;
using volume_test::IsRoot;
using volume_test::PathOf;
using volume_test::ScopedEnvironment;
using volume_test::ScratchFolder;
using volume_test::ScratchMount;

// The if-initializer keeps why scoped to the check. GTEST_SKIP returns from the test body, so the
// rest runs only in the system root, where root-owned set-user-ID copies can be made.
#define SKIP_UNLESS_ROOT()                                                                       \
  if (const std::string why =                                                                    \
          tolvan::test::WhyNotInSystemRoot("valid copies are root-owned set-user-ID files");     \
      !why.empty())                                                                              \
  GTEST_SKIP() << why

constexpr char kToolName[] = "tool";
// A valid copy must match this content's size; extra_bytes makes a copy longer than it.
constexpr char kTemplateContent[] = "#!/bin/sh\necho stand-in for the helper tool\n";
// Fixed times with nonzero nanoseconds. The check compares modification seconds, and the access
// time shows whether a copy took the template's times.
constexpr timespec kTemplateAccess = {1600000000, 111};
constexpr timespec kTemplateModification = {1700000000, 250000000};
// The user ID used wherever a file or folder must belong to someone other than root.
constexpr uid_t kNobody = 65534;

// Takes exactly the given bytes, so an embedded NUL stays in the name; the result is null if they
// are not UTF-8.
CFRef<CFStringRef> String(const std::string &utf8) {
  return CFRef<CFStringRef>::Adopt(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(utf8.data()),
                              static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
}

// A missing file reads as an empty string, which the link test relies on for a dangling target.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Does not follow links, so a link is described itself. A failure is recorded with the path, and a
// zeroed stat is returned.
struct stat Lstat(const std::string &path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// How a copy at a place differs from a valid one.
struct CopyShape {
  uid_t owner = 0;
  // The defaults describe a valid copy: owned by root, 04555 (set-user-ID, readable and executable
  // by all, writable by none), the template's size, and its modification time to the nanosecond.
  // Each field moves one of these.
  mode_t mode = 04555;
  size_t extra_bytes = 0;
  // Added to the template's modification seconds; a negative value makes the copy older.
  time_t later_seconds = 0;
  long nanoseconds = kTemplateModification.tv_nsec;
};

// Writes the content plus extra_bytes of filler, then sets the owner (group 0), mode and times
// from shape. A failed ASSERT returns from MakeCopy only, and the calling test goes on.
void MakeCopy(const std::string &path, const CopyShape &shape = {}) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << kTemplateContent << std::string(shape.extra_bytes, 'x');
  // chown drops the set-user-ID bit, so the mode comes after it.
  ASSERT_EQ(::chown(path.c_str(), shape.owner, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), shape.mode), 0);
  // The access time is always the template's. The modification time is the template's seconds plus
  // later_seconds with shape.nanoseconds; later_seconds 1 puts it one second past the template.
  const timespec times[2] = {
      kTemplateAccess, {kTemplateModification.tv_sec + shape.later_seconds, shape.nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class HelperToolLocationTest : public ::testing::Test {
 protected:
  // Members are built in declaration order with scratch_ first, so home_ and runtime_ are made
  // inside it before HOME and XDG_RUNTIME_DIR point at them. The subfolder joins the pid and test
  // name, so different tests and runs never share a system-root place.
  HelperToolLocationTest()
      : home_(scratch_.Make("home")),
        runtime_(scratch_.Make("run", 0700)),
        home_variable_("HOME", home_),
        runtime_variable_("XDG_RUNTIME_DIR", runtime_),
        subfolder_("LocateTest-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    // Every valid copy is compared with this template's fixed content, its mode 0755 and its fixed
    // times.
    const std::string template_path = scratch_.path() + "/template";
    std::ofstream(template_path, std::ios::binary) << kTemplateContent;
    ::chmod(template_path.c_str(), 0755);
    const timespec times[2] = {kTemplateAccess, kTemplateModification};
    ::utimensat(AT_FDCWD, template_path.c_str(), times, 0);
    template_ = FileURL(template_path);
  }
  // Only the system-root places lie outside the scratch folder, so only they are removed here.
  // Errors are ignored because most tests never create them.
  ~HelperToolLocationTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(SystemRoot("usr/local/lib/" + subfolder_), ignored);
    std::filesystem::remove_all(SystemRoot("usr/libexec/" + subfolder_), ignored);
  }

  static std::string SystemRoot(const std::string &relative) {
    return tolvan::test::SystemRootPath(relative);
  }
  // The four places, in search order: user under .local/share in the home, local under
  // usr/local/lib and system under usr/libexec in the system root, and temporary under the runtime
  // folder.
  std::string UserFolder() const { return home_ + "/.local/share"; }
  std::string UserSubfolder() const { return UserFolder() + "/" + subfolder_; }
  std::string UserPlace() const { return UserSubfolder() + "/" + kToolName; }
  std::string LocalPlace() const {
    return SystemRoot("usr/local/lib/" + subfolder_ + "/" + kToolName);
  }
  std::string SystemPlace() const {
    return SystemRoot("usr/libexec/" + subfolder_ + "/" + kToolName);
  }
  std::string TemporaryPlace() const { return runtime_ + "/" + subfolder_ + "/" + kToolName; }

  // Searches and installs if needed, using the fixture's template, folder type, subfolder and tool
  // name.
  OSStatus Locate(CFURLRef *tool_url) {
    return TolvanSecCopyHelperToolURLAndCheck(template_.get(), kApplicationSupportFolderType,
                                              String(subfolder_).get(), String(kToolName).get(),
                                              tool_url);
  }
  // Gives the path on success or "status N" otherwise, so one comparison shows what went wrong.
  std::string LocatedPath() {
    CFRef<CFURLRef> tool;
    const OSStatus status = Locate(tool.out());
    return status == 0 ? PathOf(tool.get()) : "status " + std::to_string(status);
  }
  TolvanHelperToolCopyVerdict VerdictFor(const std::string &path) {
    // Starts as valid; the check itself must return 0 and write its verdict.
    TolvanHelperToolCopyVerdict verdict = kTolvanHelperToolCopyValid;
    EXPECT_EQ(TolvanSecCheckHelperToolCopy(template_.get(), FileURL(path).get(), &verdict), 0);
    return verdict;
  }
  // A fresh copy of the template: its content and times, not set-user-ID.
  void ExpectFreshCopyAt(const std::string &path) {
    // Only modification seconds are compared, matching the check, which accepts a sub-second
    // difference.
    const struct stat info = Lstat(path);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & S_ISUID, 0u);
    EXPECT_EQ(info.st_mtim.tv_sec, kTemplateModification.tv_sec);
    EXPECT_EQ(ReadFile(path), kTemplateContent);
  }

  ScratchFolder scratch_;
  const std::string home_;
  const std::string runtime_;
  ScopedEnvironment home_variable_;
  ScopedEnvironment runtime_variable_;
  const std::string subfolder_;
  CFRef<CFURLRef> template_;
};

TEST_F(HelperToolLocationTest, SearchTakesTheFirstValidCopyInDomainOrder) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char *name;
    bool in_user, in_local, in_system, in_temporary, local_folder_open;
    enum { kUser, kLocal, kSystem, kTemporary } expected;
  };
  const Case cases[] = {
      {"user and local", true, true, false, false, false, Case::kUser},
      {"local only", false, true, false, false, false, Case::kLocal},
      {"local and system", false, true, true, false, false, Case::kLocal},
      // Where a package puts the machine-wide copy.
      {"system only", false, false, true, false, false, Case::kSystem},
      {"temporary folder only", false, false, false, true, false, Case::kTemporary},
      {"local and temporary", false, true, false, true, false, Case::kLocal},
      // Others could swap the local copy: it does not count, and the user
      // gets a fresh one.
      {"local in a folder others may write", false, true, false, false, true, Case::kUser},
  };
  // Every case starts from empty places: the parent folders of all four are removed, then the
  // listed copies are made.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    for (const std::string &place : {UserPlace(), LocalPlace(), SystemPlace(), TemporaryPlace()}) {
      std::filesystem::remove_all(std::filesystem::path(place).parent_path(), ignored);
    }
    if (c.in_user) MakeCopy(UserPlace());
    if (c.in_local) MakeCopy(LocalPlace());
    if (c.in_system) MakeCopy(SystemPlace());
    if (c.in_temporary) MakeCopy(TemporaryPlace());
    // Opening the local subfolder to everyone disqualifies its copy. With no other copy, the
    // search installs a fresh one at the user place.
    if (c.local_folder_open) {
      ::chmod(std::filesystem::path(LocalPlace()).parent_path().c_str(), 0777);
    }
    // The enum's order indexes this array: user, local, system, temporary.
    const std::string expected[] = {UserPlace(), LocalPlace(), SystemPlace(), TemporaryPlace()};
    EXPECT_EQ(LocatedPath(), expected[c.expected]);
  }
}

TEST_F(HelperToolLocationTest, InvalidCopyInTheUserFolderIsReplaced) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char *name;
    CopyShape shape;
  };
  const Case cases[] = {
      {"owned by a user", {.owner = kNobody}},
      {"mode 0755", {.mode = 0755}},
      {"set-user-ID but writable by its owner", {.mode = 04755}},
      {"one byte longer", {.extra_bytes = 1}},
      {"one second later", {.later_seconds = 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeCopy(UserPlace(), c.shape);
    // The local copy has the same fault, so the search passes it over. Its size below is the
    // template's length (sizeof less the NUL) plus extra_bytes, which shows it was left as made.
    MakeCopy(LocalPlace(), c.shape);
    EXPECT_EQ(LocatedPath(), UserPlace());
    ExpectFreshCopyAt(UserPlace());
    // Only the user's own place is ever rewritten.
    EXPECT_EQ(Lstat(LocalPlace()).st_size,
              static_cast<off_t>(sizeof kTemplateContent - 1 + c.shape.extra_bytes));
  }
}

TEST_F(HelperToolLocationTest, SubSecondDifferenceIsAcceptedAsIs) {
  SKIP_UNLESS_ROOT();
  // 999999999 nanoseconds against the template's 250000000, with the same seconds. The copy counts
  // as valid: its inode is unchanged, so it was not rewritten, and its mode is 0104555, a regular
  // file with 04555.
  MakeCopy(UserPlace(), {.nanoseconds = 999999999});
  const ino_t inode = Lstat(UserPlace()).st_ino;
  EXPECT_EQ(LocatedPath(), UserPlace());
  EXPECT_EQ(Lstat(UserPlace()).st_ino, inode);
  EXPECT_EQ(Lstat(UserPlace()).st_mode, static_cast<mode_t>(0104555));
}

TEST_F(HelperToolLocationTest, FolderInTheWayIsRemovedOnlyWhenEmpty) {
  // Needs no root: an empty folder at the tool's place is removed and a fresh copy written there.
  std::filesystem::create_directories(UserPlace());
  EXPECT_EQ(LocatedPath(), UserPlace());
  ExpectFreshCopyAt(UserPlace());

  ASSERT_EQ(::unlink(UserPlace().c_str()), 0);
  std::filesystem::create_directories(UserPlace() + "/content");
  // untouched starts non-null and equal to the template URL, so a write to it during a failure
  // would show.
  CFURLRef untouched = template_.get();
  // A folder with content is kept; the call returns ENOTEMPTY and its content stays.
  EXPECT_EQ(Locate(&untouched), ENOTEMPTY);
  EXPECT_EQ(untouched, template_.get());
  EXPECT_TRUE(Exists(UserPlace() + "/content"));
}

TEST_F(HelperToolLocationTest, LinkInTheWayIsRemovedNotFollowed) {
  const std::string target = scratch_.path() + "/elsewhere";
  std::filesystem::create_directories(UserSubfolder());
  // A link at the place, whether live or dangling, is replaced by a regular file
  // (ExpectFreshCopyAt uses lstat). Its target is neither written nor created.
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    if (!dangling) std::ofstream(target) << "not to be overwritten";
    ASSERT_EQ(::symlink(target.c_str(), UserPlace().c_str()), 0);
    EXPECT_EQ(LocatedPath(), UserPlace());
    ExpectFreshCopyAt(UserPlace());
    EXPECT_EQ(ReadFile(target), dangling ? "" : "not to be overwritten");
    ::unlink(UserPlace().c_str());
    ::unlink(target.c_str());
  }
}

// Until the copy has repaired itself it is the user's and not set-user-ID;
// each call puts a fresh one in place.
TEST_F(HelperToolLocationTest, FreshlyInstalledCopyIsInstalledAgain) {
  ASSERT_EQ(LocatedPath(), UserPlace());
  // A freshly installed copy fails the check.
  EXPECT_NE(VerdictFor(UserPlace()), kTolvanHelperToolCopyValid);
  // Moves only the access time back to 1000 s; UTIME_OMIT leaves the modification time. Only a
  // rewrite with the template's times restores it.
  const timespec stale[2] = {{1000, 0}, {UTIME_OMIT, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, UserPlace().c_str(), stale, 0), 0);

  // The copy is still not valid, so this call installs again.
  EXPECT_EQ(LocatedPath(), UserPlace());
  // The copy's times are the template's, whose access time the first copy
  // may have moved.
  EXPECT_EQ(Lstat(UserPlace()).st_atim.tv_sec, Lstat(PathOf(template_.get())).st_atim.tv_sec);
}

TEST_F(HelperToolLocationTest, MissingTemplateIsAnErrorAtTheInstall) {
  ASSERT_EQ(::unlink(PathOf(template_.get()).c_str()), 0);
  // ENOENT comes back as the status, and nothing is made at the user place.
  EXPECT_EQ(LocatedPath(), "status " + std::to_string(ENOENT));
  EXPECT_FALSE(Exists(UserPlace()));
}

TEST_F(HelperToolLocationTest, VolumeThatCannotHoldTheToolIsRefusedBeforeAnythingIsCopied) {
  // Each case mounts a volume over the user folder; a mount that could not be made skips its case.
  // Status 5370 and an empty folder show the refusal came before any subfolder, copy or
  // ownership-test file was written.
  if (!IsRoot()) GTEST_SKIP() << "mounting volumes needs root";
  struct Case {
    const char *name;
    std::function<ScratchMount(const std::string &image, const std::string &folder)> mount;
  };
  const Case cases[] = {
      {"tmpfs mounted nosuid",
       [](const std::string &, const std::string &folder) {
         return ScratchMount::Tmpfs(folder, MS_NOSUID);
       }},
      {"kernel vfat",
       [](const std::string &image, const std::string &folder) {
         return ScratchMount::Fat(image, folder, false);
       }},
      {"fusefat", [](const std::string &image,
                     const std::string &folder) { return ScratchMount::Fat(image, folder, true); }},
  };
  std::filesystem::create_directories(UserFolder());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchMount mount = c.mount(scratch_.path() + "/volume.img", UserFolder());
    if (!mount.mounted()) continue;
    EXPECT_EQ(LocatedPath(), "status 5370");
    // No subfolder, no copy, and no temporary file of the ownership test.
    EXPECT_TRUE(Entries(UserFolder()).empty());
  }
}

TEST_F(HelperToolLocationTest, UserFolderOthersMayWriteToIsRefused) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char *name;
    std::function<void()> open_up;
  };
  // Each case rebuilds the user folder, then lets others write into it or turns the subfolder into
  // a link. In the open subfolder case mkdir is followed by chmod because the umask masks mkdir's
  // mode. The search must refuse, change nothing and install no copy.
  const Case cases[] = {
      {"folder writable by its group", [this] { ::chmod(UserFolder().c_str(), 0775); }},
      {"folder writable by others", [this] { ::chmod(UserFolder().c_str(), 0757); }},
      {"folder of another user",
       [this] { EXPECT_EQ(::chown(UserFolder().c_str(), kNobody, 0), 0); }},
      {"subfolder writable by others",
       [this] {
         ::mkdir(UserSubfolder().c_str(), 0777);
         ::chmod(UserSubfolder().c_str(), 0777);
       }},
      {"subfolder a link to a folder",
       [this] {
         // The link's target is a real folder, and the link is still refused.
         EXPECT_EQ(::symlink(scratch_.Make("linked").c_str(), UserSubfolder().c_str()), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove_all(UserFolder(), ignored);
    std::filesystem::create_directories(UserFolder());
    c.open_up();
    const auto before = Entries(UserFolder());
    EXPECT_EQ(LocatedPath(), "status 5370");
    EXPECT_EQ(Entries(UserFolder()), before);
    EXPECT_FALSE(Exists(UserPlace()));
  }
}

TEST_F(HelperToolLocationTest, VerdictNamesTheFirstRuleThatFails) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char *name;
    CopyShape shape;
    mode_t folder_mode;
    TolvanHelperToolCopyVerdict expected;
  };
  // Cases with two faults show the order of the rules: owner before mode, mode before size, size
  // before time. An earlier modification time fails like a later one. A 01777 sticky folder
  // passes, and 0777 does not.
  const Case cases[] = {
      {"valid", {}, 0755, kTolvanHelperToolCopyValid},
      {"owned by a user, mode 0755",
       {.owner = kNobody, .mode = 0755},
       0755,
       kTolvanHelperToolCopyNotOwnedByRoot},
      {"mode 0755, longer", {.mode = 0755, .extra_bytes = 3}, 0755, kTolvanHelperToolCopyWrongMode},
      {"longer, later",
       {.extra_bytes = 3, .later_seconds = 5},
       0755,
       kTolvanHelperToolCopyWrongSize},
      {"earlier", {.later_seconds = -1}, 0755, kTolvanHelperToolCopyWrongTime},
      {"folder others may write", {}, 0777, kTolvanHelperToolCopyUnsafeFolder},
      {"root's sticky folder", {}, 01777, kTolvanHelperToolCopyValid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder with the case's mode, named after the case.
    const std::string folder = scratch_.Make(std::string("verdict-") + c.name, c.folder_mode);
    MakeCopy(folder + "/tool", c.shape);
    EXPECT_EQ(VerdictFor(folder + "/tool"), c.expected);
  }
  // A path with nothing at it gives the missing verdict while the check still returns 0.
  EXPECT_EQ(VerdictFor(scratch_.path() + "/missing"), kTolvanHelperToolCopyMissing);

  const std::string valid = scratch_.Make("verdict-linked") + "/tool";
  MakeCopy(valid);
  ASSERT_EQ(::symlink(valid.c_str(), (scratch_.path() + "/link").c_str()), 0);
  // The check looks at the link itself, whose mode is not 04555, so a link to a valid copy fails
  // on mode.
  EXPECT_EQ(VerdictFor(scratch_.path() + "/link"), kTolvanHelperToolCopyWrongMode);

  const std::string nosuid = scratch_.Make("verdict-nosuid");
  // On a nosuid mount the set-user-ID bit has no effect, so an otherwise valid copy gets its own
  // verdict.
  const ScratchMount mount = ScratchMount::Tmpfs(nosuid, MS_NOSUID);
  ASSERT_TRUE(mount.mounted());
  MakeCopy(nosuid + "/tool");
  EXPECT_EQ(VerdictFor(nosuid + "/tool"), kTolvanHelperToolCopyNoSetUID);
}

// Whoever else can write to a folder anywhere from "/" to a copy can swap it
// between the search and its start: the search refuses what the install
// refuses, and names the folder and the rule it breaks.
TEST_F(HelperToolLocationTest, EveryFolderUpToTheCopyKeepsTheInstallsRule) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char *name;
    bool at_parent;  // else at the copy's own folder
    std::function<void(const std::string &)> open_up;
    TolvanHelperToolFolderRule rule;
  };
  const auto group_writable = [](const std::string &folder) { ::chmod(folder.c_str(), 0775); };
  const auto another_users = [](const std::string &folder) {
    EXPECT_EQ(::chown(folder.c_str(), kNobody, 0), 0);
  };
  const Case cases[] = {
      {"parent writable by its group", true, group_writable,
       kTolvanHelperToolFolderWritableByGroup},
      {"parent of another user", true, another_users, kTolvanHelperToolFolderOwner},
      {"folder writable by its group", false, group_writable,
       kTolvanHelperToolFolderWritableByGroup},
      {"folder of another user", false, another_users, kTolvanHelperToolFolderOwner},
      {"parent a link",
       true,
       [](const std::string &folder) {
         ::rename(folder.c_str(), (folder + "-real").c_str());
         // The parent is moved aside and a link takes its name, so the path to the copy passes
         // through a link, reported as not a folder.
         EXPECT_EQ(::symlink((folder + "-real").c_str(), folder.c_str()), 0);
       },
       kTolvanHelperToolFolderNotAFolder},
  };
  // number gives each case fresh folders: rule-1, rule-2 and so on.
  int number = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = scratch_.Make("rule-" + std::to_string(++number));
    const std::string folder = scratch_.Make("rule-" + std::to_string(number) + "/folder");
    MakeCopy(folder + "/tool");
    // The copy is valid before the change, so the unsafe-folder verdict after it comes from that
    // one change.
    ASSERT_EQ(VerdictFor(folder + "/tool"), kTolvanHelperToolCopyValid);
    const std::string at = c.at_parent ? parent : folder;
    c.open_up(at);
    EXPECT_EQ(VerdictFor(folder + "/tool"), kTolvanHelperToolCopyUnsafeFolder);
    TolvanHelperToolFolderFault fault;
    // Returns 0 and describes the fault: the rule, the folder's path, and for the owner rule the
    // owner's user ID.
    ASSERT_EQ(TolvanSecCheckHelperToolFolders(FileURL(folder + "/tool").get(), &fault), 0);
    EXPECT_EQ(fault.rule, c.rule);
    EXPECT_EQ(std::string(fault.folder), at);
    if (c.rule == kTolvanHelperToolFolderOwner) {
      EXPECT_EQ(fault.owner, kNobody);
    }
  }

  // The search passes over such a copy in the local domain.
  for (const auto &open_up : {std::function<void(const std::string &)>(group_writable),
                              std::function<void(const std::string &)>(another_users)}) {
    // The user folder is removed, so a found local copy would be the result. Instead the loosened
    // local copy is passed over and a fresh user copy installed.
    std::error_code ignored;
    std::filesystem::remove_all(UserFolder(), ignored);
    MakeCopy(LocalPlace());
    open_up(std::filesystem::path(LocalPlace()).parent_path());
    EXPECT_EQ(LocatedPath(), UserPlace());
    std::filesystem::remove_all(std::filesystem::path(LocalPlace()).parent_path(), ignored);
  }

  // A missing folder on the path still returns 0, with the missing rule and that folder named.
  TolvanHelperToolFolderFault fault;
  ASSERT_EQ(TolvanSecCheckHelperToolFolders(FileURL(scratch_.path() + "/none/tool").get(), &fault),
            0);
  EXPECT_EQ(fault.rule, kTolvanHelperToolFolderMissing);
  EXPECT_EQ(std::string(fault.folder), scratch_.path() + "/none");
}

TEST_F(HelperToolLocationTest, StatusOperationsSearchAndNameThePlaceWithoutCreating) {
  // With no copy anywhere, the valid-copy lookup returns fnfErr and the install-place lookup names
  // the user place. Neither creates anything in the user folder.
  std::filesystem::create_directories(UserFolder());
  const CFRef<CFStringRef> subfolder = String(subfolder_);
  const CFRef<CFStringRef> tool = String(kToolName);
  CFRef<CFURLRef> url;
  EXPECT_EQ(TolvanSecCopyValidHelperToolURL(template_.get(), kApplicationSupportFolderType,
                                            subfolder.get(), tool.get(), url.out()),
            fnfErr);
  EXPECT_EQ(TolvanSecCopyHelperToolInstallURL(kApplicationSupportFolderType, subfolder.get(),
                                              tool.get(), url.out()),
            0);
  EXPECT_EQ(PathOf(url.get()), UserPlace());
  EXPECT_TRUE(Entries(UserFolder()).empty());

  // The rest needs a valid copy in the local domain, root's and under the
  // test's own system root.
  if (!tolvan::test::WhyNotInSystemRoot("").empty()) return;
  MakeCopy(LocalPlace());
  EXPECT_EQ(TolvanSecCopyValidHelperToolURL(template_.get(), kApplicationSupportFolderType,
                                            subfolder.get(), tool.get(), url.out()),
            0);
  EXPECT_EQ(PathOf(url.get()), LocalPlace());
}

TEST_F(HelperToolLocationTest, BadNamesAreRefusedBeforeAnythingIsCreated) {
  // Empty, 256 bytes, a slash, an embedded NUL, "." and "..". Each is tried as the subfolder and
  // as the tool name, with the other name good.
  const std::string names[] = {"", std::string(256, 'a'), "a/b", std::string("a\0b", 3), ".", ".."};
  const CFRef<CFStringRef> good = String("good");
  for (const std::string &name : names) {
    SCOPED_TRACE("name of " + std::to_string(name.size()) + " bytes: " + name);
    const CFRef<CFStringRef> bad = String(name);
    ASSERT_TRUE(bad);
    for (const bool bad_subfolder : {true, false}) {
      CFStringRef subfolder = bad_subfolder ? bad.get() : good.get();
      CFStringRef tool = bad_subfolder ? good.get() : bad.get();
      CFURLRef url = nullptr;
      EXPECT_EQ(TolvanSecCopyHelperToolURLAndCheck(template_.get(), kApplicationSupportFolderType,
                                                   subfolder, tool, &url),
                paramErr);
      EXPECT_EQ(TolvanSecCopyValidHelperToolURL(template_.get(), kApplicationSupportFolderType,
                                                subfolder, tool, &url),
                paramErr);
      EXPECT_EQ(
          TolvanSecCopyHelperToolInstallURL(kApplicationSupportFolderType, subfolder, tool, &url),
          paramErr);
      // url starts null and must stay null after all three refusals.
      EXPECT_EQ(url, nullptr);
    }
  }
  // None of the refusals created anything under the home.
  EXPECT_FALSE(Exists(home_ + "/.local"));
  // 255 units is still a name.
  CFRef<CFURLRef> url;
  EXPECT_EQ(TolvanSecCopyHelperToolURLAndCheck(template_.get(), kApplicationSupportFolderType,
                                               String(std::string(255, 'a')).get(), good.get(),
                                               url.out()),
            0);
}

TEST_F(HelperToolLocationTest, BundledTemplateIsTheBundlesAuxiliaryExecutable) {
  // A folder made as a bundle, with the template copied into it as shipped-tool.
  const std::string bundle_path = scratch_.Make("App.bundle");
  std::filesystem::copy_file(PathOf(template_.get()), bundle_path + "/shipped-tool");
  const CFRef<CFURLRef> bundle_url = CFRef<CFURLRef>::Adopt(CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8 *>(bundle_path.data()),
      static_cast<CFIndex>(bundle_path.size()), true));
  const CFRef<CFBundleRef> bundle =
      CFRef<CFBundleRef>::Adopt(CFBundleCreate(nullptr, bundle_url.get()));
  ASSERT_TRUE(bundle);
  CFRef<CFURLRef> url;
  // An executable name the bundle lacks gives -4960 and installs nothing. The shipped name
  // installs a copy of it at the user place.
  EXPECT_EQ(TolvanSecCopyHelperToolURLAndCheckBundled(
                bundle.get(), String("absent").get(), kApplicationSupportFolderType,
                String(subfolder_).get(), String(kToolName).get(), url.out()),
            -4960);
  EXPECT_EQ(TolvanSecCopyHelperToolURLAndCheckBundled(
                bundle.get(), String("shipped-tool").get(), kApplicationSupportFolderType,
                String(subfolder_).get(), String(kToolName).get(), url.out()),
            0);
  EXPECT_EQ(PathOf(url.get()), UserPlace());
  EXPECT_EQ(ReadFile(UserPlace()), kTemplateContent);
}

}  // namespace
