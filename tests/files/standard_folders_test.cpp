// Standard folders: where each domain's folders are, which missing ones are
// made, and the checks on the user's temporary folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/files/files_test_support.hpp"
#include "tests/support/system_root.hpp"

namespace {

using files_test::ModeOf;
using files_test::ScopedUmask;
using files_test::ScopedUnset;
using volume_test::Exists;
using volume_test::IsRoot;
using volume_test::ScopedEnvironment;
using volume_test::ScratchFolder;

// Find fills path only when FSFindFolder returns noErr, so tests check status before comparing
// paths.
struct Found {
  OSStatus status;
  std::string path;
};

Found Find(SInt16 domain, OSType type, Boolean create) {
  FSRef ref{};
  OSStatus status = FSFindFolder(domain, type, create, &ref);
  // ref.path is read only on success; on any other status the path is empty rather than whatever a
  // failed call left in ref.
  return {status, status == noErr ? ref.path : ""};
}

// path, absolute, under the system root.
std::string Root(const std::string &path) { return tolvan::test::SystemRootPath(path.substr(1)); }

// HOME points at a fresh scratch folder, so the user domain resolves there. Every case's folder is
// made beforehand and looked up with kDontCreateFolder, so this checks only where each domain and
// type leads. The found path must equal the canonical form, with links and dot parts resolved.
TEST(StandardFolders, EachDomainAndTypeHasItsFolder) {
  const std::string why = tolvan::test::WhyNotOurSystemRoot();
  if (!why.empty()) GTEST_SKIP() << why;
  ScratchFolder scratch;
  std::string home = scratch.Make("home");
  ScopedEnvironment homeVariable("HOME", home);
  struct Case {
    SInt16 domain;
    OSType type;
    std::string path;
  } cases[] = {
      {kUserDomain, kApplicationSupportFolderType, home + "/.local/share"},
      {kLocalDomain, kApplicationSupportFolderType, Root("/usr/local/lib")},
      {kNetworkDomain, kApplicationSupportFolderType, Root("/net/share")},
      {kSystemDomain, kApplicationSupportFolderType, Root("/usr/libexec")},
      {kOnAppropriateDisk, kApplicationSupportFolderType, Root("/usr/libexec")},
      {kUserDomain, kFrameworksFolderType, home + "/.local/lib/frameworks"},
      {kLocalDomain, kFrameworksFolderType, Root("/usr/local/lib/frameworks")},
      {kSystemDomain, kFrameworksFolderType, Root("/usr/lib/frameworks")},
      {kOnAppropriateDisk, kFrameworksFolderType, Root("/usr/lib/frameworks")},
  };
  for (const Case &c : cases) {
    std::filesystem::create_directories(c.path);
    Found found = Find(c.domain, c.type, kDontCreateFolder);
    EXPECT_EQ(found.status, noErr) << c.path;
    EXPECT_EQ(found.path, std::filesystem::canonical(c.path).string());
  }
}

TEST(StandardFolders, UnknownDomainsAndTypesAreMissing) {
  struct Case {
    SInt16 domain;
    OSType type;
  } cases[] = {
      {kNetworkDomain, kFrameworksFolderType},
      {kLocalDomain, kTemporaryFolderType},
      {kSystemDomain, kTemporaryFolderType},
      {kOnAppropriateDisk, kTemporaryFolderType},
      {kUserDomain, 0x64657363},  // 'desc'
      {-1, kApplicationSupportFolderType},
  };
  for (const Case &c : cases) {
    // kCreateFolder is passed on purpose: an unknown domain or type still gives fnfErr instead of
    // a new folder.
    EXPECT_EQ(Find(c.domain, c.type, kCreateFolder).status, fnfErr) << c.domain << " " << c.type;
  }
  // A null out-parameter is refused with paramErr before any lookup.
  EXPECT_EQ(FSFindFolder(kUserDomain, kApplicationSupportFolderType, kDontCreateFolder, nullptr),
            paramErr);
}

TEST(StandardFolders, OnlyTheUsersMissingFoldersAreMadeAndOnlyWhenAsked) {
  const std::string why = tolvan::test::WhyNotOurSystemRoot();
  if (!why.empty()) GTEST_SKIP() << why;
  ScratchFolder scratch;
  // Both new and home are missing, so making the frameworks folder must make every parent as well.
  std::string home = scratch.path() + "/new/home";  // missing parents too
  ScopedEnvironment homeVariable("HOME", home);
  // A fixed umask makes the expected modes exact: 0777 with 022 cleared is 0755.
  ScopedUmask mask(022);
  // Without kCreateFolder the lookup fails and makes nothing, not even the top missing parent.
  EXPECT_EQ(Find(kUserDomain, kFrameworksFolderType, kDontCreateFolder).status, fnfErr);
  EXPECT_FALSE(Exists(scratch.path() + "/new"));
  Found made = Find(kUserDomain, kFrameworksFolderType, kCreateFolder);
  ASSERT_EQ(made.status, noErr);
  EXPECT_EQ(made.path, home + "/.local/lib/frameworks");
  // Every level made on the way gets 0755, not only the last one.
  for (const std::string &folder : {scratch.path() + "/new", home, home + "/.local", made.path}) {
    EXPECT_EQ(ModeOf(folder), "0755") << folder;
  }

  // std::filesystem::remove deletes only an empty folder or a file, so the assert stops the test
  // if anything else is still there.
  std::string network = Root("/net/share");
  std::filesystem::remove(network);
  ASSERT_FALSE(Exists(network)) << "left over from something else";
  // Only the user's folders are made: the network domain stays missing even when creation is asked
  // for.
  EXPECT_EQ(Find(kNetworkDomain, kApplicationSupportFolderType, kCreateFolder).status, fnfErr);
  EXPECT_FALSE(Exists(network));
}

TEST(StandardFolders, MakingFoldersDoesNotFollowALinkIntoAnotherPlace) {
  ScratchFolder scratch;
  std::string home = scratch.Make("home");
  // .local is a link to a folder that does not exist. Making the folders must fail rather than
  // follow the link and create scratch/elsewhere.
  ASSERT_EQ(::symlink("../elsewhere", (home + "/.local").c_str()), 0);
  ScopedEnvironment homeVariable("HOME", home);
  EXPECT_NE(Find(kUserDomain, kApplicationSupportFolderType, kCreateFolder).status, noErr);
  EXPECT_FALSE(Exists(scratch.path() + "/elsewhere"));
}

TEST(StandardFolders, HomeFallsBackToThePasswordDatabase) {
  const passwd *entry = ::getpwuid(::geteuid());
  if (entry == nullptr) GTEST_SKIP() << "no password entry for this user";
  std::string expected = std::string(entry->pw_dir) + "/.local/share";
  // An empty or relative HOME is ignored, and the home comes from the password entry of the
  // effective user. The expected result depends on whether that real folder already exists,
  // because nothing is created here.
  for (const char *value : {"", "relative/home"}) {
    ScopedEnvironment homeVariable("HOME", value);
    Found found = Find(kUserDomain, kApplicationSupportFolderType, kDontCreateFolder);
    if (Exists(expected)) {
      EXPECT_EQ(found.status, noErr) << "HOME=" << value;
      EXPECT_EQ(found.path, std::filesystem::canonical(expected).string());
    } else {
      EXPECT_EQ(found.status, fnfErr) << "HOME=" << value;
    }
  }
  // An unset HOME takes the same fallback.
  ScopedUnset unset("HOME");
  EXPECT_EQ(Find(kUserDomain, kApplicationSupportFolderType, kDontCreateFolder).status,
            Exists(expected) ? noErr : fnfErr);
}

// Only a real folder owned by the user with mode 0700 and no other bits passes. A 0755 folder, a
// sticky 01700 folder, a link to the good folder (with or without a trailing slash) and a plain
// file are all refused with EPERM. Extra trailing slashes on the good path still yield the plain
// good path.
TEST(TemporaryFolder, MustBeTheUsersOwnPrivateFolder) {
  ScratchFolder scratch;
  std::string good = scratch.Make("good", 0700);
  std::string open = scratch.Make("open", 0755);
  std::string sticky = scratch.Make("sticky", 01700);
  ASSERT_EQ(::symlink("good", (scratch.path() + "/link").c_str()), 0);
  // The file gets 0700 so that only its type can be the reason it is refused.
  std::ofstream(scratch.path() + "/file") << "x";
  ::chmod((scratch.path() + "/file").c_str(), 0700);
  struct Case {
    std::string path;
    OSStatus status;
  } cases[] = {
      {good, noErr},
      {open, EPERM},
      {sticky, EPERM},
      {scratch.path() + "/link", EPERM},
      {scratch.path() + "/link/", EPERM},
      {good + "//", noErr},
      {scratch.path() + "/file", EPERM},
      {scratch.path() + "/missing", fnfErr},
  };
  for (const Case &c : cases) {
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.path);
    Found found = Find(kUserDomain, kTemporaryFolderType, kDontCreateFolder);
    EXPECT_EQ(found.status, c.status) << c.path;
    if (c.status == noErr) {
      EXPECT_EQ(found.path, good);
    }
  }
  // A missing runtime folder is not made when creation was not asked for.
  EXPECT_FALSE(Exists(scratch.path() + "/missing"));
}

TEST(TemporaryFolder, OneOwnedByAnotherUserIsRefused) {
  if (!IsRoot()) GTEST_SKIP() << "giving a folder away needs root";
  ScratchFolder scratch;
  std::string theirs = scratch.Make("theirs", 0700);
  // uid and gid 54321 stand for some other user; giving the folder away needs root, hence the
  // skip.
  ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
  ScopedEnvironment runtime("XDG_RUNTIME_DIR", theirs);
  EXPECT_EQ(Find(kUserDomain, kTemporaryFolderType, kCreateFolder).status, EPERM);
  // Even with kCreateFolder, a refused folder's mode is not changed.
  EXPECT_EQ(ModeOf(theirs), "0700") << "a refused folder is left as it was";
}

TEST(TemporaryFolder, IsMadePrivateWhenAskedWhateverTheUmask) {
  ScratchFolder scratch;
  // Each umask must be overridden. With 0277, mkdir alone would give 0700 with 0277 cleared, which
  // is 0500, so an exact 0700 shows the mode is set explicitly.
  for (mode_t umask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    ScopedUmask mask(umask);
    std::string path = scratch.Make("run" + std::to_string(umask)) + "/user";
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", path);
    Found found = Find(kUserDomain, kTemporaryFolderType, kCreateFolder);
    ASSERT_EQ(found.status, noErr) << umask;
    EXPECT_EQ(found.path, path);
    EXPECT_EQ(ModeOf(path), "0700");
    // Once made, the same folder is accepted without creation.
    EXPECT_EQ(Find(kUserDomain, kTemporaryFolderType, kDontCreateFolder).status, noErr);
  }
}

TEST(TemporaryFolder, WithoutARuntimeFolderItIsPerUserUnderTmp) {
  ScopedUnset unset("XDG_RUNTIME_DIR");
  std::string expected = "/tmp/tolvan-" + std::to_string(::geteuid());
  // The per-user folder under /tmp may belong to a real session, so the test runs only when it is
  // absent and removes it afterwards.
  if (Exists(expected)) GTEST_SKIP() << expected << " exists already; not touching it";
  Found found = Find(kUserDomain, kTemporaryFolderType, kCreateFolder);
  EXPECT_EQ(found.status, noErr);
  EXPECT_EQ(found.path, expected);
  EXPECT_EQ(ModeOf(expected), "0700");
  ::rmdir(expected.c_str());
}

}  // namespace
