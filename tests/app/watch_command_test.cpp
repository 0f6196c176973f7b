// `tolvan-prefs watch` as a program: it prints a line for each change of
// the keys it follows as the change is saved, XML documents with --xml, and
// ends with status 0 on SIGINT. The test saves straight into the build's
// machine-wide store under a key of its own, and removes it after.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/prefs/preference_store.hpp"
#include "tests/tool/tool_test_support.hpp"

extern char **environ;

namespace tolvan::test {
namespace {

constexpr std::chrono::milliseconds kBound{5000};
constexpr std::chrono::milliseconds kQuiet{300};

// A running `tolvan-prefs watch`, its standard output on a pipe.
class Watcher {
 public:
  explicit Watcher(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    arguments.insert(arguments.begin(), {TOLVAN_PREFS_PATH, "watch"});
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Watcher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;

  bool running() const { return pid_ > 0; }

  // What it printed within wait of the call, until it paused for kQuiet.
  std::string Output(std::chrono::milliseconds wait) {
    std::string text;
    for (auto limit = wait;; limit = kQuiet) {
      struct pollfd ready = {out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return text;
      char buffer[4096];
      const ssize_t length = ::read(out_, buffer, sizeof buffer);
      if (length <= 0) return text;
      text.append(buffer, static_cast<size_t>(length));
    }
  }

  // Interrupts it: its exit status, -1 when it did not exit by itself.
  int Interrupt() {
    ::kill(pid_, SIGINT);
    int status = 0;
    const pid_t waited = ::waitpid(std::exchange(pid_, -1), &status, 0);
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// What `tolvan-prefs read` with operands prints on standard output.
std::string ReadPrinted(std::vector<std::string> operands) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "(no pipe)";
  operands.insert(operands.begin(), {TOLVAN_PREFS_PATH, "read"});
  std::vector<char *> argv;
  for (std::string &operand : operands) argv.push_back(operand.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t length; (length = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(length));
  }
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return text;
}

class WatchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNotOurSystemRoot();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(EnsureSystemRootMachineID());
    key_ = "watch-test." + std::to_string(::getpid());
  }
  void TearDown() override {
    if (!key_.empty()) {
      EXPECT_EQ(Save(nullptr), noErr);
    }
    for (const std::string &key : other_keys_) EXPECT_EQ(SaveUnder(key, nullptr), noErr);
  }

  OSStatus Save(CFTypeRef value) { return SaveUnder(key_, value); }

  // Under a key of the test's own besides key_, removed at the end.
  OSStatus SaveUnder(const std::string &key, CFTypeRef value) {
    if (key != key_ && value != nullptr) other_keys_.push_back(key);
    prefs::StagedChanges changes;
    OSStatus error = changes.Stage(String(key).get(), value);
    if (error != noErr) return error;
    return prefs::SaveDomain(SystemRootPrefix(), kProductPreferencesIDString, changes);
  }

  // The watcher misses saves made before its first look, which it does not
  // announce: saves until one shows, then lets the rest of them show.
  void WaitUntilWatching(Watcher &watcher) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t n = 1; std::chrono::steady_clock::now() - start < kBound; ++n) {
      ASSERT_EQ(Save(Integer(n).get()), noErr);
      if (!watcher.Output(std::chrono::milliseconds(100)).empty()) {
        ASSERT_EQ(Save(String("ready").get()), noErr);
        watcher.Output(kBound);
        return;
      }
    }
    FAIL() << "the watcher showed nothing";
  }

  static CFRef<CFNumberRef> Integer(int64_t value) {
    return CFRef<CFNumberRef>::Adopt(
        CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  }

  StoreLock store_lock_;
  std::string key_;
  std::vector<std::string> other_keys_;
};

TEST_F(WatchCommand, PrintsALineForEachChangeOfItsKeysAndEndsCleanlyOnInterrupt) {
  Watcher watcher({key_});
  ASSERT_TRUE(watcher.running());
  WaitUntilWatching(watcher);

  ASSERT_EQ(Save(String("two words").get()), noErr);
  EXPECT_EQ(watcher.Output(kBound), key_ + ": ready -> \"two words\"\n");
  ASSERT_EQ(Save(nullptr), noErr);
  EXPECT_EQ(watcher.Output(kBound), key_ + ": \"two words\" -> (none)\n");
  // Another key is not followed; a save that changes nothing prints nothing.
  prefs::StagedChanges other;
  ASSERT_EQ(other.Stage(String(key_ + ".other").get(), kCFBooleanTrue), noErr);
  ASSERT_EQ(prefs::SaveDomain(SystemRootPrefix(), kProductPreferencesIDString, other), noErr);
  ASSERT_EQ(Save(nullptr), noErr);
  EXPECT_EQ(watcher.Output(kQuiet), "");
  ASSERT_EQ(other.Stage(String(key_ + ".other").get(), nullptr), noErr);
  ASSERT_EQ(prefs::SaveDomain(SystemRootPrefix(), kProductPreferencesIDString, other), noErr);

  EXPECT_EQ(watcher.Interrupt(), 0);
}

// A change of type alone is a change a reader must see: a string that
// prints as another type's value is quoted.
TEST_F(WatchCommand, TellsAStringFromTheValueOfAnotherTypeThatPrintsAlike) {
  Watcher watcher({key_});
  ASSERT_TRUE(watcher.running());
  WaitUntilWatching(watcher);
  const struct {
    CFRef<CFTypeRef> value;
    const char *printed;
  } steps[] = {
      {CFRef<CFTypeRef>::Retain(Integer(43).get()), "43"},
      {CFRef<CFTypeRef>::Retain(String("43").get()), "\"43\""},
      {CFRef<CFTypeRef>::Retain(kCFBooleanTrue), "true"},
      {CFRef<CFTypeRef>::Retain(String("true").get()), "\"true\""},
      {CFRef<CFTypeRef>::Retain(String("(none)").get()), "\"(none)\""},
      {CFRef<CFTypeRef>::Retain(String("2026-01-02T03:04:05Z").get()),
       "\"2026-01-02T03:04:05Z\""},
      {CFRef<CFTypeRef>::Retain(String("-1.5e3").get()), "\"-1.5e3\""},
      {CFRef<CFTypeRef>::Retain(String("plain").get()), "plain"},
  };
  std::string before = "ready";
  for (const auto &step : steps) {
    ASSERT_EQ(Save(step.value.get()), noErr);
    EXPECT_EQ(watcher.Output(kBound), key_ + ": " + before + " -> " + step.printed + "\n");
    before = step.printed;
  }
  EXPECT_EQ(watcher.Interrupt(), 0);
}

// Text one user stores reaches another's terminal only through the
// readable rule, as a value and in a key, in watch and in read. The XML
// store keeps no C0 control but tab and line breaks, and no unpaired
// surrogate: every output with those is tests/app/output_test.cpp.
TEST_F(WatchCommand, ShowsHostileTextOnlyThroughTheReadableRule) {
  Watcher watcher({key_});
  ASSERT_TRUE(watcher.running());
  WaitUntilWatching(watcher);
  const struct {
    const char *what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"DEL", "del\x7f", "del\\x7f"},
      {"C1 control", "csi\xc2\x9b" "2J", "csi\\u009b2J"},
      {"bidi override", "\xe2\x80\xae" "gpj.exe", "\\u202egpj.exe"},
      {"newline", "one\ntwo", "one\\x0atwo"},
  };
  std::string before = "ready";
  for (const auto &c : cases) {
    ASSERT_EQ(Save(String(c.text).get()), noErr) << c.what;
    const std::string quoted = "\"" + c.shown + "\"";
    EXPECT_EQ(watcher.Output(kBound), key_ + ": " + before + " -> " + quoted + "\n") << c.what;
    before = quoted;
    EXPECT_EQ(ReadPrinted({key_}), c.shown + "\n") << c.what;

    const std::string key = key_ + "." + c.text;
    ASSERT_EQ(SaveUnder(key, String(c.text).get()), noErr) << c.what;
    const std::string pair = "\n    \"" + key_ + "." + c.shown + "\" = " + quoted + ";\n";
    const std::string all = ReadPrinted({});
    EXPECT_NE(all.find(pair), std::string::npos) << c.what << ": " << all;
  }
  EXPECT_EQ(watcher.Interrupt(), 0);
}

TEST_F(WatchCommand, WithXMLPrintsOnePropertyListAChange) {
  Watcher watcher({"--xml", key_});
  ASSERT_TRUE(watcher.running());
  WaitUntilWatching(watcher);

  ASSERT_EQ(Save(Integer(7).get()), noErr);
  const std::string document = watcher.Output(kBound);
  auto data = CFRef<CFDataRef>::Adopt(
      CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(document.data()),
                   static_cast<CFIndex>(document.size())));
  auto change = CFRef<CFPropertyListRef>::Adopt(CFPropertyListCreateFromXMLData(
      kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr));
  ASSERT_TRUE(change) << document;
  ASSERT_EQ(CFGetTypeID(change.get()), CFDictionaryGetTypeID());
  auto dictionary = static_cast<CFDictionaryRef>(change.get());
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(dictionary, CFSTR("key")), String(key_).get()));
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(dictionary, CFSTR("old")), CFSTR("ready")));
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(dictionary, CFSTR("new")), Integer(7).get()));

  EXPECT_EQ(watcher.Interrupt(), 0);
}

}  // namespace
}  // namespace tolvan::test
