// `tolvan-prefs apply` as a program, as root in the build's system root:
// one request stores typed pairs and removes keys, and the id it prints is
// the journal record of exactly that change; a document that changes
// nothing makes no record; a bad document reaches no one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/prefs/preference_history.hpp"
#include "platform/prefs/preference_store.hpp"
#include "tests/support/installed_helper_tool.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/system_root.hpp"
#include "tests/tool/tool_test_support.hpp"

// ProgramRun's status stays -1 when the spawn fails or the program ends by a signal. Its out and
// err hold whatever the redirected files contain after the run.
extern char **environ;

namespace tolvan::test {
namespace {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file into a string. A file that cannot be opened yields an empty string, because
// nothing is inserted from the failed stream.
std::string ReadWhole(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ApplyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // WhyNotInSystemRoot returns an empty string when the test may run. Any other text is the
    // reason the test is skipped.
    const std::string why = WhyNotInSystemRoot("runs the helper tool as root");
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(EnsureSystemRootMachineID());
    // The tag is built from the process id, so every key this run writes is distinct from keys
    // written by another test process.
    tag_ = "apply-test." + std::to_string(::getpid());
    // Root's run installs a tool copy into HOME: one of the test's own.
    folder_ = scratch_.Track(TOLVAN_BUILD_DIR "/" + tag_);
    // HOME has to name an existing folder before the program runs as root.
    std::filesystem::create_directories(folder_ + "/home");
  }
  void TearDown() override {
    // Cleanup stages all six keys the tests may leave behind with a null value. It saves them in
    // one call, so the next run starts without them.
    prefs::StagedChanges changes;
    for (const char *name : {".n", ".r", ".list", ".dict", ".date", ".old"}) {
      ASSERT_EQ(changes.Stage(String(tag_ + name).get(), nullptr), noErr);
    }
    EXPECT_EQ(prefs::SaveDomain(SystemRootPrefix(), kProductPreferencesIDString, changes), noErr);
  }

  // The program with document on standard input.
  ProgramRun Apply(const std::vector<std::string> &options, const std::string &document) {
    // The same three paths serve every Apply call in a test.
    const std::string in = folder_ + "/in", out = folder_ + "/out", err = folder_ + "/err";
    std::ofstream(in) << document;
    std::vector<std::string> words = {TOLVAN_PREFS_PATH, "apply"};
    words.insert(words.end(), options.begin(), options.end());
    // The trailing "-" makes the program read the document from standard input, which the file
    // actions below connect to the in file.
    words.push_back("-");
    std::vector<char *> argv;
    // The argv entries point into the strings in words. Those strings stay in scope until the
    // spawn has returned.
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Only HOME and PATH reach the program. HOME sends its tool copy into the test's own folder.
    std::string home = "HOME=" + folder_ + "/home", path = "PATH=/usr/bin:/bin";
    char *envp[] = {home.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // O_TRUNC matters because out and err are reused. Without it, a later, shorter run would still
    // show text left by an earlier one.
    constexpr int kWritten = O_WRONLY | O_CREAT | O_TRUNC;
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), kWritten, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), kWritten, 0600);
    ProgramRun run;
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A program killed by a signal reports -1, which is the same as a spawn that failed.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    run.out = ReadWhole(out);
    run.err = ReadWhole(err);
    return run;
  }

  // Builds an apply document with both top-level entries. set is spliced in as the inner text of a
  // dict and remove as the inner text of an array. For example, Change("", "") yields an empty set
  // and an empty removal.
  std::string Change(const std::string &set, const std::string &remove) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>set</key><dict>" + set + "</dict><key>remove</key><array>" + remove +
           "</array></dict></plist>\n";
  }

  // Reads the stored value back for any user and the current host. Adopt takes over the reference
  // returned by the Copy call. The result is null when the key is absent.
  CFRef<CFPropertyListRef> Stored(const std::string &name) {
    return CFRef<CFPropertyListRef>::Adopt(
        CFPreferencesCopyValue(String(tag_ + name).get(), kProductPreferencesID,
                               kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
  }

  StoreLock store_lock_;
  ScratchFiles scratch_;
  std::string tag_;
  std::string folder_;
};

TEST_F(ApplyCommand, StoresAndRemovesInOneRecordAndPrintsItsId) {
  // Stores .old first, so that the document's removal has a value to take away and counts as a
  // change in the record.
  prefs::StagedChanges seed;
  ASSERT_EQ(seed.Stage(String(tag_ + ".old").get(), CFSTR("to remove")), noErr);
  ASSERT_EQ(prefs::SaveDomain(SystemRootPrefix(), kProductPreferencesIDString, seed), noErr);

  // The document has five set keys and one removal, six changes in all, which is the count checked
  // against the record below.
  const std::string change = Change(
      "<key>" + tag_ + ".n</key><integer>1</integer><key>" + tag_ + ".r</key><real>1.0</real>"
      "<key>" + tag_ + ".list</key><array><true/><string>1</string></array>"
      "<key>" + tag_ + ".dict</key><dict><key>bytes</key><data>AP8=</data></dict>"
      "<key>" + tag_ + ".date</key><date>2026-12-13T10:00:00Z</date>",
      "<string>" + tag_ + ".old</string>");
  // With --xml, standard output is an XML property list whose "record" entry holds the journal id.
  const ProgramRun first = Apply({"--xml"}, change);
  ASSERT_EQ(first.status, 0) << first.err;
  auto data = CFRef<CFDataRef>::Adopt(CFDataCreate(
      kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(first.out.data()),
      static_cast<CFIndex>(first.out.size())));
  auto printed = CFRef<CFPropertyListRef>::Adopt(CFPropertyListCreateFromXMLData(
      kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr));
  ASSERT_TRUE(printed) << first.out;
  ASSERT_EQ(CFGetTypeID(printed.get()), CFDictionaryGetTypeID());
  const CFTypeRef record =
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(printed.get()), CFSTR("record"));
  ASSERT_NE(record, nullptr) << first.out;
  int64_t id = 0;
  ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(record), kCFNumberSInt64Type, &id));

  // Typed as sent: an integer 1 and a real 1.0 stay apart.
  EXPECT_EQ(CFGetTypeID(Stored(".n").get()), CFNumberGetTypeID());
  EXPECT_FALSE(CFNumberIsFloatType(static_cast<CFNumberRef>(Stored(".n").get())));
  EXPECT_TRUE(CFNumberIsFloatType(static_cast<CFNumberRef>(Stored(".r").get())));
  EXPECT_EQ(CFGetTypeID(Stored(".date").get()), CFDateGetTypeID());
  EXPECT_EQ(CFGetTypeID(Stored(".dict").get()), CFDictionaryGetTypeID());
  EXPECT_FALSE(Stored(".old"));

  // The record the id names is this change, every key of it.
  CFRef<CFArrayRef> records;
  ASSERT_EQ(prefs::CopyHistory(kProductPreferencesID, records.out()), noErr);
  CFDictionaryRef mine = nullptr;
  // Scans every record and keeps the one whose "id" equals the printed id.
  for (CFIndex i = 0; i < CFArrayGetCount(records.get()); ++i) {
    auto candidate = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(records.get(), i));
    int64_t candidate_id = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(candidate, CFSTR("id"))),
                     kCFNumberSInt64Type, &candidate_id);
    if (candidate_id == id) mine = candidate;
  }
  ASSERT_NE(mine, nullptr) << "no record " << id;
  // The count is 6: .n, .r, .list, .dict and .date are set, and .old is removed.
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(CFDictionaryGetValue(mine, CFSTR("changes")))),
            6);

  // The same change again saves nothing and prints no id.
  const ProgramRun again = Apply({}, change);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
  const ProgramRun again_xml = Apply({"--xml"}, change);
  EXPECT_EQ(again_xml.status, 0) << again_xml.err;
  EXPECT_EQ(again_xml.out.find("record"), std::string::npos) << again_xml.out;
}

TEST_F(ApplyCommand, ABadDocumentIsAUsageErrorAndChangesNothing) {
  // The document sets .n and also removes it, which is refused as a usage error.
  const ProgramRun run = Apply({}, Change("<key>" + tag_ + ".n</key><integer>2</integer>",
                                   "<string>" + tag_ + ".n</string>"));
  // Exit code 1 means the document was rejected before any change was requested, so standard
  // output stays empty and .n is never stored.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("both set and removed"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(Stored(".n"));
}

}  // namespace
}  // namespace tolvan::test
