// Following a domain from a poll loop: a save is seen within a bound, once,
// with the right values before and after; a save that changed nothing
// shows no keys; and sixteen watchers following sixteen writers each end
// with every pair, having seen a consistent story on the way.
#include "platform/prefs/domain_watch.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/prefs/preference_store.hpp"
#include "tests/prefs/prefs_test_support.hpp"

namespace tolvan::prefs {
namespace {

using test::Integer;
using test::IntegerValue;
using test::ScratchRoot;
using test::String;

// How long a published save may take to show: far more than it needs.
constexpr std::chrono::milliseconds kBound{5000};
// How long a watch must stay quiet to count as having nothing more.
constexpr std::chrono::milliseconds kQuiet{300};

OSStatus Save(const ScratchRoot &root, std::vector<std::pair<const char *, CFTypeRef>> pairs,
              std::string_view app_id = test::kTestAppID) {
  StagedChanges changes;
  for (const auto &[key, value] : pairs) {
    OSStatus error = changes.Stage(String(key).get(), value);
    if (error != noErr) return error;
  }
  return SaveDomain(root.path(), app_id, changes);
}

bool Readable(int descriptor, std::chrono::milliseconds wait) {
  struct pollfd ready = {descriptor, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(wait.count())) == 1;
}

std::vector<std::string> KeysOf(const DomainChanges &changes) {
  std::vector<std::string> keys;
  for (CFIndex i = 0; i < CFArrayGetCount(changes.keys.get()); ++i) {
    auto key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(changes.keys.get(), i));
    char text[256];
    CFStringGetCString(key, text, sizeof text, kCFStringEncodingUTF8);
    keys.push_back(text);
  }
  return keys;
}

CFTypeRef ValueIn(const CFRef<CFDictionaryRef> &values, const char *key) {
  return CFDictionaryGetValue(values.get(), String(key).get());
}

// Waits for the watch to signal and takes the changes; fails the test when
// nothing came within the bound.
DomainChanges NextChanges(DomainWatch &watch) {
  DomainChanges changes;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kBound) {
    if (!Readable(watch.descriptor(), kBound)) break;
    EXPECT_EQ(watch.CopyChanges(&changes), noErr);
    if (CFArrayGetCount(changes.keys.get()) > 0) return changes;
  }
  ADD_FAILURE() << "no change within " << kBound.count() << " ms";
  return changes;
}

// Every change the watch reports from now until it stays quiet.
std::vector<std::string> KeysUntilQuiet(DomainWatch &watch) {
  std::vector<std::string> keys;
  while (Readable(watch.descriptor(), kQuiet)) {
    DomainChanges changes;
    EXPECT_EQ(watch.CopyChanges(&changes), noErr);
    for (const std::string &key : KeysOf(changes)) keys.push_back(key);
  }
  return keys;
}

TEST(DomainWatch, ASaveIsSeenOnceWithItsValuesBeforeAndAfter) {
  ScratchRoot root;
  ASSERT_EQ(Save(root, {{"changed", Integer(1).get()},
                        {"removed", String("gone soon").get()},
                        {"kept", kCFBooleanTrue}}),
            noErr);
  DomainWatch watch;
  ASSERT_EQ(DomainWatch::Start(root.path(), test::kTestAppID, &watch), noErr);
  EXPECT_TRUE(KeysUntilQuiet(watch).empty()) << "nothing was saved yet";

  const auto saved_at = std::chrono::steady_clock::now();
  ASSERT_EQ(Save(root, {{"changed", Integer(2).get()},
                        {"removed", nullptr},
                        {"added", String("new").get()},
                        {"kept", kCFBooleanTrue}}),
            noErr);
  DomainChanges changes = NextChanges(watch);
  EXPECT_LT(std::chrono::steady_clock::now() - saved_at, kBound);
  EXPECT_EQ(KeysOf(changes), (std::vector<std::string>{"added", "changed", "removed"}));
  EXPECT_EQ(IntegerValue(ValueIn(changes.old_values, "changed")), 1);
  EXPECT_EQ(IntegerValue(ValueIn(changes.new_values, "changed")), 2);
  EXPECT_TRUE(CFEqual(ValueIn(changes.old_values, "removed"), String("gone soon").get()));
  EXPECT_FALSE(ValueIn(changes.new_values, "removed"));
  EXPECT_FALSE(ValueIn(changes.old_values, "added"));
  EXPECT_TRUE(CFEqual(ValueIn(changes.new_values, "added"), String("new").get()));
  EXPECT_TRUE(KeysUntilQuiet(watch).empty()) << "a save is reported once";

  // A save that changes nothing rewrites the file and shows no keys.
  ASSERT_EQ(Save(root, {{"kept", kCFBooleanTrue}}), noErr);
  EXPECT_TRUE(Readable(watch.descriptor(), kBound));
  EXPECT_TRUE(KeysUntilQuiet(watch).empty());

  // Nor does a save of another domain in the same folder.
  ASSERT_EQ(Save(root, {{"changed", Integer(9).get()}}, "org.tolvan.test.other"), noErr);
  EXPECT_TRUE(KeysUntilQuiet(watch).empty());
}

TEST(DomainWatch, FollowsTheFileThroughFoldersMadeLaterAndOtherWriters) {
  ScratchRoot root;
  DomainWatch watch;
  // Not even the store's folders exist yet.
  ASSERT_EQ(DomainWatch::Start(root.path(), test::kTestAppID, &watch), noErr);
  ASSERT_EQ(Save(root, {{"first", Integer(1).get()}}), noErr);
  EXPECT_EQ(KeysOf(NextChanges(watch)), std::vector<std::string>{"first"});

  // Another program replaces the file by a rename of its own.
  const std::string other = root.Folder() + "/written elsewhere";
  test::WriteFile(other,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>first</key><integer>1</integer><key>second</key><integer>2</integer>"
                  "</dict></plist>\n");
  ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
  ASSERT_EQ(::rename(other.c_str(), root.FilePath().c_str()), 0);
  EXPECT_EQ(KeysOf(NextChanges(watch)), std::vector<std::string>{"second"});

  // The file removed: every key goes.
  ASSERT_EQ(::unlink(root.FilePath().c_str()), 0);
  EXPECT_EQ(KeysOf(NextChanges(watch)), (std::vector<std::string>{"first", "second"}));

  // The whole folder removed and made again by the next save.
  std::filesystem::remove_all(root.Folder());
  EXPECT_TRUE(KeysUntilQuiet(watch).empty());
  ASSERT_EQ(Save(root, {{"third", Integer(3).get()}}), noErr);
  EXPECT_EQ(KeysOf(NextChanges(watch)), std::vector<std::string>{"third"});
}

TEST(DomainWatch, AFileThatIsNoLongerTrustedIsAnError) {
  ScratchRoot root;
  ASSERT_EQ(Save(root, {{"key", Integer(1).get()}}), noErr);
  DomainWatch watch;
  ASSERT_EQ(DomainWatch::Start(root.path(), test::kTestAppID, &watch), noErr);
  ASSERT_EQ(::chmod(root.FilePath().c_str(), 0666), 0);
  ASSERT_TRUE(Readable(watch.descriptor(), kBound));
  DomainChanges changes;
  EXPECT_EQ(watch.CopyChanges(&changes), EPERM);
  // Set right, the watch goes on from where it was.
  ASSERT_EQ(::chmod(root.FilePath().c_str(), 0644), 0);
  ASSERT_EQ(Save(root, {{"key", Integer(2).get()}}), noErr);
  changes = NextChanges(watch);
  EXPECT_EQ(IntegerValue(ValueIn(changes.old_values, "key")), 1);
  EXPECT_EQ(IntegerValue(ValueIn(changes.new_values, "key")), 2);
}

// ---- sixteen writers, sixteen watchers -------------------------------------

constexpr int kWriters = 16;
constexpr int kWatchers = 16;
constexpr int kKeysEach = 20;
// The whole run, from the first save to the last watcher done.
constexpr std::chrono::seconds kRunBound{120};

std::string WriterKey(int writer, int key) {
  return "writer" + std::to_string(writer) + ".key" + std::to_string(key);
}

// One save per key, so that writers and watchers interleave all they can.
int RunWriter(const ScratchRoot &root, int writer) {
  for (int key = 0; key < kKeysEach; ++key) {
    StagedChanges changes;
    if (changes.Stage(String(WriterKey(writer, key).c_str()).get(),
                      Integer(writer * 1000 + key).get()) != noErr ||
        SaveDomain(root.path(), test::kTestAppID, changes) != noErr) {
      return 1;
    }
  }
  return 0;
}

// Follows the domain from empty, checking each change against what it has
// seen so far, until it has seen every writer's every key. 0 when all went
// right; 1 for a change that does not follow from the last (a wrong old
// value, a key removed); 2 when the bound passed first; 3 for a look that
// failed.
int RunWatcher(DomainWatch &watch) {
  std::map<std::string, int64_t> seen;
  const auto deadline = std::chrono::steady_clock::now() + kRunBound;
  while (seen.size() < static_cast<size_t>(kWriters * kKeysEach)) {
    if (std::chrono::steady_clock::now() > deadline) return 2;
    if (!Readable(watch.descriptor(), std::chrono::milliseconds(1000))) continue;
    DomainChanges changes;
    if (watch.CopyChanges(&changes) != noErr) return 3;
    for (const std::string &key : KeysOf(changes)) {
      const auto known = seen.find(key);
      CFTypeRef before = ValueIn(changes.old_values, key.c_str());
      CFTypeRef after = ValueIn(changes.new_values, key.c_str());
      if ((known == seen.end()) != (before == nullptr) || after == nullptr) return 1;
      if (known != seen.end() && known->second != IntegerValue(before)) return 1;
      seen[key] = IntegerValue(after);
    }
  }
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int key = 0; key < kKeysEach; ++key) {
      if (seen[WriterKey(writer, key)] != writer * 1000 + key) return 1;
    }
  }
  return 0;
}

TEST(DomainWatch, SixteenWatchersFollowSixteenWritersToTheEnd) {
  ScratchRoot root;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DomainWatch watch;
      if (DomainWatch::Start(root.path(), test::kTestAppID, &watch) != noErr) _exit(3);
      const char started = 1;
      if (::write(ready[1], &started, 1) != 1) _exit(3);
      _exit(RunWatcher(watch));
    }
    watchers.push_back(pid);
  }
  ::close(ready[1]);
  for (int i = 0; i < kWatchers; ++i) {
    char started;
    ASSERT_EQ(::read(ready[0], &started, 1), 1) << "a watcher did not start";
  }
  ::close(ready[0]);

  std::vector<pid_t> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(RunWriter(root, writer));
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
  }
  for (pid_t pid : watchers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: a change that does not follow from the last; 2: not done within the bound; "
           "3: a look failed";
  }
}

}  // namespace
}  // namespace tolvan::prefs
