// Every system call of a save made to fail in turn, or the saver killed
// as it makes it (strace's fault injection, on a separate saver program):
// the save then reports failure and leaves the old file whole, or reports
// success and the new file is whole. A failed save leaves no temporary
// file behind, and after every outcome a reader sees what the file holds,
// through the index or by parsing the file: the old pairs or the new ones,
// never a mix. The journal agrees with the file: the new generation is on
// disk only with its record, and a record whose file never landed is
// marked as not applied by the next save. From a journal at its bound, the
// save moves it into an archive: journal, archives and store agree however
// that ends, and no record is lost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/preference_journal.hpp"
#include "platform/prefs/preference_store.hpp"
#include "platform/prefs/saved_domain_cache.hpp"
#include "tests/prefs/prefs_test_support.hpp"

extern char **environ;

namespace tolvan::prefs {
namespace {

using test::Exists;
using test::ListFolder;
using test::ParseDictionaryFile;
using test::ScratchRoot;

constexpr size_t kPayloadSize = 1000;
// The saver's status for a save that reported failure.
constexpr int kSaveFailed = 3;
const std::string kSaver = std::string(TOLVAN_BUILD_DIR) + "/tests/prefs_saver_helper";

// The environment for a program: under strace, LeakSanitizer (which cannot
// work under ptrace) is turned off in sanitizer builds.
std::vector<std::string> EnvironmentFor(const std::string &program) {
  std::vector<std::string> variables;
  std::string asan_options = "ASAN_OPTIONS=";
  for (char **variable = environ; *variable != nullptr; ++variable) {
    std::string text(*variable);
    if (text.rfind(asan_options, 0) == 0) {
      asan_options = text + ":";
    } else {
      variables.push_back(text);
    }
  }
  if (program == "strace") asan_options += "detect_leaks=0";
  variables.push_back(asan_options);
  return variables;
}

std::vector<char *> Pointers(const std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (const std::string &text : texts) pointers.push_back(const_cast<char *>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The exit status of a program, or -1 when it did not exit normally.
int RunProgram(const std::vector<std::string> &arguments) {
  std::vector<char *> argv = Pointers(arguments);
  std::vector<std::string> environment = EnvironmentFor(arguments[0]);
  std::vector<char *> envp = Pointers(environment);
  // The loader's complaints about the calls made to fail are expected.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool StraceWorks() { return RunProgram({"strace", "-qq", "-o", "/dev/null", "true"}) == 0; }

std::vector<std::string> SaverArguments(const ScratchRoot &root, int64_t generation) {
  return {kSaver, root.path(), std::to_string(generation), std::to_string(kPayloadSize)};
}

// How many times a clean save makes the call (the loader's calls included:
// failing those just keeps the saver from starting, which is also a case).
int CountCalls(const ScratchRoot &root, int64_t generation, const std::string &call) {
  std::string log = root.path() + "/strace.log";
  std::vector<std::string> command = {"strace", "-f", "-qq", "-e", "trace=" + call, "-o", log};
  for (const std::string &argument : SaverArguments(root, generation)) command.push_back(argument);
  if (RunProgram(command) != 0) return -1;
  std::ifstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(call + "(") != std::string::npos) ++count;
  }
  ::unlink(log.c_str());
  return count;
}

int64_t GenerationOnDisk(const ScratchRoot &root) {
  if (!Exists(root.FilePath())) return 0;
  return test::GenerationIn(ParseDictionaryFile(root.FilePath()).get(), kPayloadSize);
}

bool HasTemporaryFiles(const ScratchRoot &root) {
  for (const std::string &name : ListFolder(root.Folder())) {
    if (name.find(".tmp~") != std::string::npos) return true;
  }
  return false;
}

// The contents of the files moved aside.
std::vector<std::string> AsideContents(const ScratchRoot &root) {
  std::vector<std::string> contents;
  for (const std::string &name : ListFolder(root.Folder())) {
    if (name.find(".corrupt~") != std::string::npos) {
      contents.push_back(test::ReadFile(root.Folder() + "/" + name));
    }
  }
  return contents;
}

struct Injection {
  const char *call;
  const char *fault;  // strace's words: "error=EIO", "signal=KILL"
  // Only the save makes this call, and nothing can stand in for it, so
  // every failure of it must fail the save (an ignored fsync error would
  // otherwise pass unseen: the injected failure loses no data).
  bool must_fail;
};

// What a save calls, and the failures that matter most: no space or an I/O
// error on write, flush and close; a failed rename, open, lock or check.
// The loader also opens, reads, checks and closes files, and the clean-up of
// stale temporary files and the random names may fail without harm.
// A kill leaves the save unfinished at that call; the kills go where a
// save writes, flushes, renames and removes.
const Injection kInjections[] = {
    {"write", "error=EIO", true},          {"write", "error=ENOSPC", true},
    {"fsync", "error=EIO", true},          {"close", "error=EIO", false},
    {"close", "error=ENOSPC", false},      {"renameat", "error=EIO", true},
    {"renameat2", "error=EIO", true},      {"openat", "error=EACCES", false},
    {"flock", "error=ENOLCK", true},       {"fchmod", "error=EPERM", true},
    {"fchown", "error=EPERM", true},       {"read", "error=EIO", false},
    {"newfstatat", "error=EIO", false},    {"fstat", "error=EIO", false},
    {"mkdirat", "error=EIO", true},        {"getdents64", "error=EIO", false},
    {"getrandom", "error=EAGAIN", false},  {"write", "signal=KILL", true},
    {"fsync", "signal=KILL", true},        {"renameat", "signal=KILL", true},
    {"unlinkat", "signal=KILL", true},     {"openat", "signal=KILL", true},
    {"pwrite64", "error=EIO", true},       {"pwrite64", "error=ENOSPC", true},
    {"fdatasync", "error=EIO", true},      {"pwrite64", "signal=KILL", true},
    {"fdatasync", "signal=KILL", true},    {"pread64", "error=EIO", true},
};

bool IsKill(const Injection &injection) {
  return std::string(injection.fault).rfind("signal=", 0) == 0;
}

// What a reader of the domain sees equals what the file holds (empty when
// there is no file or it does not parse).
void ExpectReaderSeesTheFile(const ScratchRoot &root) {
  SavedDomainCache cache;
  CFRef<CFDictionaryRef> seen;
  ASSERT_EQ(cache.Read(root.path(), test::kTestAppID,
                       [&seen](const IndexView &view) {
                         return CopyIndexedPairs(view, seen.out());
                       }),
            noErr);
  const auto on_disk = Exists(root.FilePath()) ? ParseDictionaryFile(root.FilePath())
                                               : CFRef<CFDictionaryRef>();
  if (on_disk) {
    EXPECT_TRUE(CFEqual(seen.get(), on_disk.get())) << "the reader sees a mix";
  } else {
    EXPECT_EQ(CFDictionaryGetCount(seen.get()), 0);
  }
}

int64_t GenerationAfter(CFTypeRef record) {
  CFArrayRef changes = static_cast<CFArrayRef>(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(record), CFSTR("changes")));
  for (CFIndex i = 0; i < CFArrayGetCount(changes); ++i) {
    auto change = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(changes, i));
    if (CFEqual(CFDictionaryGetValue(change, CFSTR("key")),
                test::GenerationKey("generation").get())) {
      return test::IntegerValue(CFDictionaryGetValue(change, CFSTR("after")));
    }
  }
  return -1;
}

// After the saver's end and one more save (generation 3): generation 2's
// record is there if generation 2 reached the file, and is marked applied
// exactly when it did; every other record is applied.
void ExpectJournalAgrees(const ScratchRoot &root, int64_t found, size_t records_before) {
  ASSERT_EQ(RunProgram(SaverArguments(root, 3)), 0);
  CFRef<CFArrayRef> records;
  ASSERT_EQ(CopyJournal(root.path(), test::kTestAppID, records.out()), noErr);
  bool recorded = false;
  for (CFIndex i = 0; i < CFArrayGetCount(records.get()); ++i) {
    auto record = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(records.get(), i));
    const bool applied = CFDictionaryGetValue(record, CFSTR("applied")) == kCFBooleanTrue;
    if (GenerationAfter(record) == 2) {
      recorded = true;
      EXPECT_EQ(applied, found == 2) << "record " << i;
    } else {
      EXPECT_TRUE(applied) << "record " << i;
    }
  }
  if (found == 2) {
    EXPECT_TRUE(recorded) << "generation 2 saved without its record";
  }
  const CFIndex count = CFArrayGetCount(records.get());
  ASSERT_GT(count, 0);
  // Every record before the save is still there, ids in a row.
  EXPECT_EQ(size_t(count), records_before + recorded + 1);
  for (CFIndex i = 0; i < count; ++i) {
    EXPECT_EQ(test::IntegerValue(CFDictionaryGetValue(
                  static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(records.get(), i)),
                  CFSTR("id"))),
              i + 1);
  }
  EXPECT_EQ(GenerationAfter(CFArrayGetValueAtIndex(records.get(), count - 1)), 3);
}

enum class Start { kSaved, kNothing, kCorrupt, kJournalAtItsBound };
constexpr char kCorruptContent[] = "not a property list";

const char *Describe(Start start) {
  switch (start) {
    case Start::kSaved:
      return "generation 1 saved";
    case Start::kNothing:
      return "store not made yet";
    case Start::kCorrupt:
      return "a corrupt file";
    case Start::kJournalAtItsBound:
      return "generation 1 saved, the journal at its bound";
  }
  return "";
}

// The records the journal holds when the save begins.
size_t RecordsBefore(Start start) {
  switch (start) {
    case Start::kSaved:
      return 1;
    case Start::kJournalAtItsBound:
      return kJournalMaxRecords;
    case Start::kNothing:
    case Start::kCorrupt:
      break;
  }
  return 0;
}

// A domain whose journal holds as many records as it may, the last one
// generation 1's, made once (a thousand saves) and copied for each run.
const ScratchRoot &JournalAtItsBound() {
  // Removed at the program's exit, with the other roots.
  static const ScratchRoot root;
  static const bool filled = [] {
    for (size_t i = 1; i <= kJournalMaxRecords; ++i) {
      StagedChanges changes;
      const int64_t generation = i == kJournalMaxRecords ? 1 : int64_t(1000 + i);
      EXPECT_TRUE(test::StageGeneration(generation, kPayloadSize, &changes));
      EXPECT_EQ(SaveDomain(root.path(), test::kTestAppID, changes), noErr);
    }
    return true;
  }();
  (void)filled;
  return root;
}

void Prepare(const ScratchRoot &root, Start start) {
  if (start == Start::kJournalAtItsBound) {
    root.MakeFolders();
    const ScratchRoot &made = JournalAtItsBound();
    for (const std::string &name : ListFolder(made.Folder())) {
      std::filesystem::copy_file(made.Folder() + "/" + name, root.Folder() + "/" + name);
    }
  } else if (start == Start::kSaved) {
    ASSERT_EQ(RunProgram(SaverArguments(root, 1)), 0);
  } else if (start == Start::kCorrupt) {
    root.MakeFolders();
    test::WriteFile(root.FilePath(), kCorruptContent);
  }
}

// Runs the saver with call number `when` failing and checks the outcome.
// after_rename: the call comes after the new file was renamed into place
// (the folder's flush), so its failure can no longer leave the old file but
// must still be reported.
void InjectOnce(const ScratchRoot &root, Start start, const Injection &injection, int when,
                bool after_rename) {
  const int64_t old = start == Start::kSaved || start == Start::kJournalAtItsBound ? 1 : 0;
  std::vector<std::string> command = {
      "strace", "-f",         "-qq", "-o", "/dev/null", "-e", std::string("trace=") + injection.call,
      "-e",     std::string("inject=") + injection.call + ":" + injection.fault +
                    ":when=" + std::to_string(when)};
  for (const std::string &argument : SaverArguments(root, 2)) command.push_back(argument);
  int status = RunProgram(command);
  if (injection.must_fail) {
    EXPECT_NE(status, 0) << "the failure went unreported";
  }
  const int64_t found = GenerationOnDisk(root);
  if (status == 0 || (status == kSaveFailed && after_rename)) {
    EXPECT_EQ(found, 2) << "status " << status << " without the new file";
  } else if (start == Start::kCorrupt) {
    // The corrupt file is still at its name, or moved aside (checked below)
    // with nothing new in its place, or the program died after the save.
    bool old_state =
        !Exists(root.FilePath()) || test::ReadFile(root.FilePath()) == kCorruptContent;
    EXPECT_TRUE(old_state || (status != kSaveFailed && found == 2)) << "status " << status;
  } else if (status == kSaveFailed) {
    EXPECT_EQ(found, old) << "a failed save changed the file";
  } else {
    // The program died (before, during or after the save): as after a kill.
    EXPECT_TRUE(found == old || found == 2) << "status " << status << ", generation " << found;
  }
  if (start == Start::kCorrupt && !(Exists(root.FilePath()) &&
                                    test::ReadFile(root.FilePath()) == kCorruptContent)) {
    EXPECT_EQ(AsideContents(root), std::vector<std::string>{kCorruptContent})
        << "the corrupt file was not kept";
  }
  // A killed saver leaves its temporary files to the next save.
  if (!IsKill(injection)) {
    EXPECT_FALSE(HasTemporaryFiles(root)) << "a temporary file was left behind";
  }
  ExpectReaderSeesTheFile(root);
  ExpectJournalAgrees(root, found, RecordsBefore(start));
}

TEST(FaultInjection, EveryFailingCallLeavesTheOldOrTheNewFileWhole) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is missing or cannot trace here";
  ASSERT_TRUE(Exists(kSaver)) << kSaver;
  int runs = 0;
  for (const Injection &injection : kInjections) {
    for (Start start :
         {Start::kSaved, Start::kNothing, Start::kCorrupt, Start::kJournalAtItsBound}) {
      SCOPED_TRACE(std::string(injection.call) + " meets " + injection.fault + ", " +
                   Describe(start));
      int calls;
      {
        ScratchRoot probe;
        Prepare(probe, start);
        calls = CountCalls(probe, 2, injection.call);
      }
      ASSERT_GE(calls, 0);
      for (int when = 1; when <= calls; ++when) {
        SCOPED_TRACE("call " + std::to_string(when));
        ScratchRoot root;
        Prepare(root, start);
        // The folder's flush is a save's last fsync. After it, the last
        // pwrite64 notes in the journal's header that the save landed: a
        // hint whose failure is not the save's.
        const std::string call = injection.call;
        const bool last = when == calls;
        Injection made = injection;
        if (call == "pwrite64" && last) made.must_fail = false;
        InjectOnce(root, start, made, when, (call == "fsync" || call == "pwrite64") && last);
        ++runs;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  RecordProperty("runs", runs);
}

}  // namespace
}  // namespace tolvan::prefs
