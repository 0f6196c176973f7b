// The installed tool saving into the machine-wide store at its edges: a
// store of several megabytes, a file past the store's size bound, a lock
// another save keeps. The application runs as root, which is granted the
// right without a password; the tool still works under its own limits.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/prefs/preference_location.hpp"
#include "tests/tool/tool_test_support.hpp"

namespace tolvan::test {
namespace {

std::string StoreFolder() { return SystemRootPath("var/lib/tolvan/preferences/ByHost"); }

std::set<std::string> FolderNames(const std::string &path) {
  std::set<std::string> names;
  if (DIR *dir = opendir(path.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.insert(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

bool IsFile(const std::string &path, const struct stat &file) {
  struct stat found = {};
  return stat(path.c_str(), &found) == 0 && found.st_dev == file.st_dev &&
         found.st_ino == file.st_ino;
}

bool HoldsOpen(pid_t pid, const struct stat &file) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string &name : FolderNames(folder)) {
    if (IsFile(folder + "/" + name, file)) return true;
  }
  return false;
}

CFRef<CFDictionaryRef> SavedDomain() {
  return CFRef<CFDictionaryRef>::Adopt(CFPreferencesCopyMultiple(
      nullptr, kProductPreferencesID, kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
}

// The tests replace the shared store's file; each puts it back as it was
// and removes what it added beside it.
class HelperToolStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNotInSystemRoot("installs a set-user-ID tool");
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(setup_lock_.held());
    ASSERT_TRUE(EnsureSystemRootMachineID());
    ASSERT_TRUE(MakeRootOwnedFolders(StoreFolder()));
    std::string host;
    ASSERT_EQ(prefs::ReadHostID(SystemRootPrefix(), &host), noErr);
    file_ = StoreFolder() + "/" + prefs::DomainFileName(kProductPreferencesIDString, host);
    had_file_ = access(file_.c_str(), F_OK) == 0;
    saved_content_ = ReadWholeFile(file_);
    names_before_ = FolderNames(StoreFolder());
    tool_ = scratch_.Track(InstallHelperTool("tolvan-helper-store-test"));
    ASSERT_FALSE(tool_.empty());
  }
  void TearDown() override {
    if (file_.empty()) return;
    if (had_file_) {
      EXPECT_TRUE(WriteRootOwnedFile(file_, saved_content_, 0644));
    } else {
      unlink(file_.c_str());
    }
    for (const std::string &name : FolderNames(StoreFolder())) {
      if (names_before_.count(name) == 0 && name != file_.substr(file_.rfind('/') + 1) + ".lock") {
        unlink((StoreFolder() + "/" + name).c_str());
      }
    }
  }

  Exchange Save(CFDictionaryRef request, std::string *report,
                std::function<std::string(pid_t)> after_form = {}) {
    ToolLaunch launch;
    launch.tool = tool_;
    launch.frame = FrameOf(request);
    launch.after_form = std::move(after_form);
    return RunExchange(launch, report);
  }

  std::string Tag(const char *name) const {
    return std::string("store.") + name + "." + std::to_string(getpid());
  }

  AuthorizationSetupLock setup_lock_;
  StoreLock store_lock_;
  ScratchFiles scratch_;
  std::string tool_;
  std::string file_;
  bool had_file_ = false;
  std::string saved_content_;
  std::set<std::string> names_before_;
};

// The store is root's own file and may grow to 16 MiB; only the request is
// bounded by the tool's 6 MiB data limit.
TEST_F(HelperToolStore, AStoreOfFiveMegabytesTakesOneMoreKey) {
  auto filler = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const std::string value(40, 'v');
  for (int i = 0; i < 70000; ++i) {
    CFDictionarySetValue(filler.get(), String("filler." + std::to_string(i)).get(), String(value).get());
  }
  auto xml = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, filler.get()));
  const std::string content(reinterpret_cast<const char *>(CFDataGetBytePtr(xml.get())),
                            size_t(CFDataGetLength(xml.get())));
  ASSERT_GE(content.size(), 5000000u);
  ASSERT_TRUE(WriteRootOwnedFile(file_, content, 0644));

  auto request = DictionaryOf({{String(Tag("one.more")).get(), CFSTR("value")}});
  std::string report;
  const OSStatus saved = noErr;
  report += CheckExchange(Save(request.get(), &report), 0, &saved);
  EXPECT_EQ(report, "");
  EXPECT_EQ(StoreMismatches(request.get()), "");
  EXPECT_EQ(CFDictionaryGetCount(SavedDomain().get()), 70001);
}

// Raising the data limit for the save does not raise the store's own bound:
// a file over 16 MiB was not written by the store and is kept aside.
TEST_F(HelperToolStore, AFileOverTheSizeBoundIsStillMovedAside) {
  const std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                              "<dict>\n\t<key>big</key>\n\t<string>" +
                              std::string(17 << 20, 'b') + "</string>\n</dict>\n</plist>\n";
  ASSERT_TRUE(WriteRootOwnedFile(file_, content, 0644));

  auto request = DictionaryOf({{String(Tag("after.corrupt")).get(), CFSTR("value")}});
  std::string report;
  const OSStatus saved = noErr;
  report += CheckExchange(Save(request.get(), &report), 0, &saved);
  EXPECT_EQ(report, "");
  EXPECT_EQ(CFDictionaryGetCount(SavedDomain().get()), 1);
  EXPECT_EQ(StoreMismatches(request.get()), "");
  size_t aside = 0;
  for (const std::string &name : FolderNames(StoreFolder())) {
    if (name.find(".corrupt~") == std::string::npos || names_before_.count(name) != 0) continue;
    ++aside;
    EXPECT_TRUE(ReadWholeFile(StoreFolder() + "/" + name) == content) << name;
  }
  EXPECT_EQ(aside, 1u);
}

// A save that another holds the lock against (a stopped or stuck saver)
// ends after the store's bound with its own status and writes nothing; the
// terminal's stop signals do not stop the tool while it waits as root.
TEST_F(HelperToolStore, ALockKeptByAnotherEndsTheSaveAfterTheBoundAndNoStopSignalHaltsIt) {
  ASSERT_EQ(CFPreferencesSynchronize(kProductPreferencesID, kCFPreferencesAnyUser,
                                     kCFPreferencesCurrentHost),
            true);
  const std::string lock_path = file_ + ".lock";
  int lock = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

  std::atomic<bool> done{false};
  std::string watcher_report;
  std::thread watcher;
  // Once the tool has the lock file open it is waiting for it: it gets the
  // stop signals then, and the lock is given up after 30 s at the latest
  // so that a tool that waits without bound still ends. Until its exec the
  // forked child still holds this test's own descriptor of the lock file,
  // with the default stop signals: only the tool's program counts.
  struct stat tool_file = {}, lock_file = {};
  ASSERT_EQ(stat(tool_.c_str(), &tool_file), 0);
  ASSERT_EQ(fstat(lock, &lock_file), 0);
  auto watch = [&](pid_t tool) {
    const auto start = std::chrono::steady_clock::now();
    const std::string program = "/proc/" + std::to_string(tool) + "/exe";
    bool signalled = false;
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      if (!signalled && IsFile(program, tool_file) && HoldsOpen(tool, lock_file)) {
        for (int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) kill(tool, signal_number);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string state = StatusField(ProcFile(tool, "status"), "State");
        if (state.rfind("T", 0) == 0) {
          watcher_report += "the tool stopped while waiting for the lock: " + state + "\n";
          kill(tool, SIGCONT);
        }
        signalled = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!signalled) watcher_report += "the tool never waited for the lock\n";
    close(lock);
  };

  auto request = DictionaryOf({{String(Tag("while.locked")).get(), CFSTR("value")}});
  std::string report;
  const auto start = std::chrono::steady_clock::now();
  Exchange exchange = Save(request.get(), &report, [&](pid_t tool) {
    watcher = std::thread(watch, tool);
    return std::string();
  });
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  if (watcher.joinable()) watcher.join();
  const OSStatus timed_out = kPreferencesLockTimeoutErr;
  report += CheckExchange(exchange, 0, &timed_out);
  EXPECT_EQ(report + watcher_report, "");
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_EQ(StoreMismatches(request.get(), false), "");
}

}  // namespace
}  // namespace tolvan::test
