/*
 * Tests OpenTrustedPath and CheckTrusted on a fresh tree made for each case under the build
 * folder. Each case breaks one rule (owner, group or other write bits, links, a second hard name,
 * wrong kind, '..') and expects both the fault and the length of the path prefix that ends at the
 * entry at fault. Further tests cover a file replaced by rename after it was opened, root-owned
 * sticky folders under each RootStickyFolders setting, the kRootOnly policy, and absolute walks
 * from AT_FDCWD that create missing folders. Cases that need root are skipped when the test is not
 * root.
 */
#include "unix/trusted_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tolvan {
namespace {

// The owner given to entries that must belong to someone other than the test's user; chown to it
// needs root.
constexpr uid_t kNobody = 65534;

// A tree of its own under the build folder: a/b/c/file, folders 0755 and
// the file 0644, all of whoever runs the test.
class Tree {
 public:
  // mkdtemp makes a unique, empty base. A chmod follows each creation so the modes are 0755 and
  // 0644 whatever the umask. The base is then opened as a folder descriptor so walks can start
  // from it.
  Tree() {
    std::string pattern = std::string(TOLVAN_BUILD_DIR) + "/trusted-path-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) base_ = pattern;
    ::chmod(base_.c_str(), 0755);
    std::filesystem::create_directories(base_ + "/a/b/c");
    std::ofstream(base_ + "/a/b/c/file") << "content";
    for (const char *folder : {"/a", "/a/b", "/a/b/c"}) ::chmod((base_ + folder).c_str(), 0755);
    ::chmod((base_ + "/a/b/c/file").c_str(), 0644);
    base_fd_.reset(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // Errors are dropped so that removing a tree, links and FIFOs included, never throws from the
  // destructor.
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  std::string Path(const std::string &relative) const { return base_ + "/" + relative; }

  // Walks relative from the tree's base; the owner besides root is the
  // test's own user.
  TrustResult Walk(const std::string &relative, TrustedKind kind,
                   RootStickyFolders sticky = RootStickyFolders::kRefused) const {
    // Trusted owners are root and the test's effective user; group and other write bits are the
    // ones that count.
    const TrustPolicy policy{::geteuid(), S_IWGRP | S_IWOTH, sticky};
    TrustResult result;
    const UniqueFd fd =
        OpenTrustedPath(base_fd_.get(), relative, kind, policy, MissingFolders::kFail, &result);
    // In every case a valid descriptor must come back exactly when the result is kTrusted, so a
    // fault never comes with an open descriptor.
    EXPECT_EQ(fd.valid(), result.fault == TrustFault::kTrusted);
    return result;
  }

  int base_fd() const { return base_fd_.get(); }

 private:
  std::string base_;
  UniqueFd base_fd_;
};

TEST(TrustedPath, EachRuleIsNamedWithTheEntryThatBreaksIt) {
  struct Case {
    const char *name;
    std::function<void(Tree &)> change;
    const char *walked;
    TrustedKind kind;
    TrustFault fault;
    const char *at;  // the entry at fault
    bool needs_root;
  };
  const Case cases[] = {
      {"trusted file", {}, "a/b/c/file", TrustedKind::kFile, TrustFault::kTrusted, "", false},
      {"trusted folder", {}, "a/b/c", TrustedKind::kFolder, TrustFault::kTrusted, "", false},
      {"missing", {}, "a/x/c", TrustedKind::kFolder, TrustFault::kMissing, "a/x", false},
      {"folder writable by its group", [](Tree &t) { ::chmod(t.Path("a/b").c_str(), 0775); },
       "a/b/c/file", TrustedKind::kFile, TrustFault::kWritableByGroup, "a/b", false},
      {"file writable by others", [](Tree &t) { ::chmod(t.Path("a/b/c/file").c_str(), 0646); },
       "a/b/c/file", TrustedKind::kFile, TrustFault::kWritableByOthers, "a/b/c/file", false},
      {"folder of another user",
       [](Tree &t) { EXPECT_EQ(::chown(t.Path("a").c_str(), kNobody, kNobody), 0); },
       "a/b/c", TrustedKind::kFolder, TrustFault::kOwner, "a", true},
      {"link on the way",
       [](Tree &t) {
         ::rename(t.Path("a/b").c_str(), t.Path("a/real").c_str());
         // The folder is renamed to real and a relative link named b is put in its place. The walk
         // then meets a symlink at a/b even though it leads to a genuine folder.
         EXPECT_EQ(::symlink("real", t.Path("a/b").c_str()), 0);
       },
       "a/b/c/file", TrustedKind::kFile, TrustFault::kLink, "a/b", false},
      {"link at the end",
       [](Tree &t) { EXPECT_EQ(::symlink("c/file", t.Path("a/b/link").c_str()), 0); },
       "a/b/link", TrustedKind::kFile, TrustFault::kLink, "a/b/link", false},
      {"file on the way",
       {},
       "a/b/c/file/d",
       TrustedKind::kFolder,
       TrustFault::kWrongKind,
       "a/b/c/file",
       false},
      {"second name",
       [](Tree &t) {
         // A hard link at a/two raises the file's link count to 2, so the walk refuses the file
         // itself.
         EXPECT_EQ(::link(t.Path("a/b/c/file").c_str(), t.Path("a/two").c_str()), 0);
       },
       "a/b/c/file",
       TrustedKind::kFile, TrustFault::kSecondName, "a/b/c/file", false},
      // A planted FIFO must not hang the open.
      {"FIFO at the end", [](Tree &t) { ::mkfifo(t.Path("a/fifo").c_str(), 0644); }, "a/fifo",
       TrustedKind::kFile, TrustFault::kWrongKind, "a/fifo", false},
      {"parent component",
       {},
       "a/../a/b",
       TrustedKind::kFolder,
       TrustFault::kBadPath,
       "a/..",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // A fresh tree for each case, so one case's change never reaches the next.
    Tree tree;
    if (c.change) c.change(tree);
    const TrustResult result = tree.Walk(c.walked, c.kind);
    EXPECT_EQ(result.fault, c.fault);
    // fault_length cuts the walked path at the entry at fault. For "a/x/c", missing at a/x, it is
    // 3.
    EXPECT_EQ(std::string(c.walked).substr(0, result.fault_length), c.at);
    if (c.fault == TrustFault::kOwner) {
      EXPECT_EQ(result.owner, kNobody);
    }
  }
}

// After the open, a rename puts a new file over the name. The descriptor still refers to the first
// file, and a stat of it is checked again.
TEST(TrustedPath, AFileReplacedAfterItWasOpenedIsStillTheOneThePathLedTo) {
  Tree tree;
  const TrustPolicy policy{::geteuid(), S_IWGRP | S_IWOTH, RootStickyFolders::kRefused};
  TrustResult result;
  const UniqueFd file = OpenTrustedPath(tree.base_fd(), "a/b/c/file", TrustedKind::kFile, policy,
                                        MissingFolders::kFail, &result);
  ASSERT_TRUE(file.valid());
  std::ofstream(tree.Path("a/b/c/new")) << "newer";
  ::chmod(tree.Path("a/b/c/new").c_str(), 0644);
  ASSERT_EQ(::rename(tree.Path("a/b/c/new").c_str(), tree.Path("a/b/c/file").c_str()), 0);
  struct stat replaced;
  ASSERT_EQ(::fstat(file.get(), &replaced), 0);
  // The rename dropped the opened file's only name, so its link count is 0. With CheckTrusted's
  // last argument false, such an entry is still trusted.
  ASSERT_EQ(replaced.st_nlink, 0u);
  EXPECT_EQ(CheckTrusted(replaced, TrustedKind::kFile, policy, false), TrustFault::kTrusted);
}

TEST(TrustedPath, RootsStickyFoldersAreAllowedOnlyWhereThePolicySays) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root-owned sticky folder needs root";
  Tree tree;
  ::chmod(tree.Path("a/b").c_str(), 01777);
  // With kRefused, a root-owned 01777 folder on the way counts as writable by others.
  EXPECT_EQ(tree.Walk("a/b/c", TrustedKind::kFolder).fault, TrustFault::kWritableByOthers);
  EXPECT_EQ(tree.Walk("a/b/c", TrustedKind::kFolder, RootStickyFolders::kOnTheWay).fault,
            TrustFault::kTrusted);
  // The last folder of a folder walk is where the caller makes entries.
  EXPECT_EQ(tree.Walk("a/b", TrustedKind::kFolder, RootStickyFolders::kOnTheWay).fault,
            TrustFault::kWritableByOthers);
  // Only kAllowed also accepts the sticky folder as the last folder of the walk.
  EXPECT_EQ(tree.Walk("a/b", TrustedKind::kFolder, RootStickyFolders::kAllowed).fault,
            TrustFault::kTrusted);
  // Sticky but not root's is no exception.
  EXPECT_EQ(::chown(tree.Path("a/b").c_str(), kNobody, kNobody), 0);
  // Once the folder is owned by another user, the fault named is kOwner, not the write bits.
  EXPECT_EQ(tree.Walk("a/b/c", TrustedKind::kFolder, RootStickyFolders::kAllowed).fault,
            TrustFault::kOwner);
}

TEST(TrustedPath, RootAloneRefusesTheUsersOwnEntries) {
  if (::geteuid() == 0) GTEST_SKIP() << "every entry of the tree is root's";
  Tree tree;
  TrustResult result;
  // kRootOnly trusts no owner but root, so the test user's own folder a is refused.
  const UniqueFd fd = OpenTrustedPath(tree.base_fd(), "a", TrustedKind::kFolder, kRootOnly,
                                      MissingFolders::kFail, &result);
  EXPECT_EQ(result.fault, TrustFault::kOwner);
}

TEST(TrustedPath, AbsoluteWalksStartAtTheRootAndCreateMissingFolders) {
  Tree tree;
  const TrustPolicy policy{::geteuid(), S_IWGRP | S_IWOTH, RootStickyFolders::kOnTheWay};
  TrustResult base;
  // tree.Path("") ends in a slash, so this walks the base itself. It stops the test early when an
  // ancestor of the build folder fails the policy.
  if (!OpenTrustedPath(AT_FDCWD, tree.Path(""), TrustedKind::kFolder, policy, MissingFolders::kFail,
                       &base)) {
    GTEST_SKIP() << "the build folder lies below a folder that is neither root's nor this user's";
  }
  // A umask of 077 would give folders made with it mode 0700. The check below expects 0755, so the
  // walk must set the mode itself.
  const mode_t old_mask = ::umask(077);
  TrustResult result;
  const UniqueFd made = OpenTrustedPath(AT_FDCWD, tree.Path("a/new/er"), TrustedKind::kFolder,
                                        policy, MissingFolders::kCreate, &result);
  ::umask(old_mask);
  ASSERT_TRUE(made.valid()) << static_cast<int>(result.fault) << " at "
                            << tree.Path("a/new/er").substr(0, result.fault_length);
  struct stat info;
  ASSERT_EQ(::fstat(made.get(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "whatever the umask";

  ::chmod(tree.Path("a").c_str(), 0757);
  // Mode 0757 makes a writable by others on the way to the file. The walk stops there with EPERM
  // in error, and fault_length covers the absolute path up to a.
  const UniqueFd refused = OpenTrustedPath(AT_FDCWD, tree.Path("a/b/c/file"), TrustedKind::kFile,
                                           policy, MissingFolders::kFail, &result);
  EXPECT_FALSE(refused.valid());
  EXPECT_EQ(result.fault, TrustFault::kWritableByOthers);
  EXPECT_EQ(tree.Path("a/b/c/file").substr(0, result.fault_length), tree.Path("a"));
  EXPECT_EQ(result.error, EPERM);
}

}  // namespace
}  // namespace tolvan
