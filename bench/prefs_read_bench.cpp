// Reading one key of the machine-wide store of 1,000, 10,000 and 100,000
// keys, against dconf reading a compiled database of as many keys, and the
// cost of saving one key into a store of each size.
//
//   BM_WholeProcessRead/N   `tolvan-prefs read KEY` and `dconf read KEY`, in
//                           turns: medians, their ratio, and the peak
//                           resident memory of each (`/usr/bin/time -f %M`:
//                           a child of the bench itself would count the
//                           bench's own memory, which vfork or fork lends it
//                           until exec)
//   BM_RepeatedRead/N       CFPreferencesCopyValue of one key, again and
//                           again, the file unchanged
//   BM_RepeatedReadBesideDconf/N
//                           the same, in turns with dconf's client library
//                           reading the key from its compiled database in
//                           process (dconf_client_read), a batch of reads a
//                           turn: medians per read of the thread's CPU
//                           time and their ratio (built when libdconf-dev
//                           is installed)
//   BM_FirstRead/N          what the first read of a process does: the
//                           domain loaded (folders walked, file and index
//                           opened, the index mapped) and the key looked up
//   BM_SaveOneKey/N         one key saved into the store of N keys, in turns
//                           with a durable replace of a file the store's
//                           size (write, fsync, rename, fsync of the
//                           folder): medians and their ratio
//
// Runs as root in the build's system root, on the product's domain (the one
// tolvan-prefs reads). A domain file already there is set aside for the run
// and put back after. dconf reads databases compiled with `dconf compile`
// into a folder of the bench's own, named by a profile file ("file-db:")
// that DCONF_PROFILE points to; the machine's dconf settings are never
// touched. The keys: "bench.g<G>.key<I>" here, /bench/g<G>/key<I> there,
// a thousand to a group (one group of 100,000 keys takes `dconf compile`
// minutes), integer values.
//
// The same file builds against the code before the index (it uses no
// function that only exists since), so that the two can be run in turns.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/request_floor.hpp"
#include "platform/base/system_root.hpp"
#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_location.hpp"
#include "platform/prefs/preference_store.hpp"
#include "platform/prefs/preferences.h"
#ifdef TOLVAN_HAVE_DCONF
#include <dconf.h>
#endif
#if __has_include("platform/prefs/saved_domain_snapshot.hpp")
#define TOLVAN_HAVE_INDEX 1
#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/saved_domain_snapshot.hpp"
#endif

namespace {

using tolvan::CFRef;
using tolvan::bench::Median;

constexpr int kKeysPerGroup = 1000;

std::string TolvanKey(int i) {
  return "bench.g" + std::to_string(i / kKeysPerGroup) + ".key" + std::to_string(i);
}
std::string DconfKey(int i) {
  return "/bench/g" + std::to_string(i / kKeysPerGroup) + "/key" + std::to_string(i);
}
// A key from the middle of the store, neither first nor last written.
int ProbedKey(int keys) { return keys / 2 + 17; }

CFRef<CFStringRef> String(const std::string &text) {
  return CFRef<CFStringRef>::Adopt(
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
}

CFRef<CFNumberRef> Number(long value) {
  return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongType, &value));
}

// The product's domain in the build's system root, set aside for the run.
class ProductDomain {
 public:
  ProductDomain() {
    error_ = tolvan::test::WhyNotInSystemRoot("writes the build's machine-wide store");
    if (!error_.empty()) return;
    if (!tolvan::test::EnsureSystemRootMachineID()) {
      error_ = "cannot write the system root's machine id";
      return;
    }
    std::string host;
    if (tolvan::prefs::ReadHostID(tolvan::SystemRoot(), &host) != noErr) {
      error_ = "cannot read the system root's machine id";
      return;
    }
    file_ = tolvan::prefs::ByHostFolderPath(tolvan::SystemRoot()) + "/" +
            tolvan::prefs::DomainFileName(kProductPreferencesIDString, host);
    lock_existed_ = access((file_ + ".lock").c_str(), F_OK) == 0;
    set_aside_ = rename(file_.c_str(), (file_ + ".bench-aside").c_str()) == 0;
    journal_set_aside_ =
        rename((file_ + ".journal").c_str(), (file_ + ".journal.bench-aside").c_str()) == 0;
    archives_before_ = JournalArchives();
    unlink((file_ + ".index").c_str());
  }
  ~ProductDomain() {
    if (file_.empty()) return;
    unlink(file_.c_str());
    unlink((file_ + ".index").c_str());
    unlink((file_ + ".journal").c_str());
    // The saves' records: the archives the run made go with its journal.
    for (const std::string &archive : JournalArchives()) {
      if (archives_before_.count(archive) == 0) unlink(archive.c_str());
    }
    if (set_aside_) rename((file_ + ".bench-aside").c_str(), file_.c_str());
    if (journal_set_aside_) {
      rename((file_ + ".journal.bench-aside").c_str(), (file_ + ".journal").c_str());
    }
    if (!lock_existed_) unlink((file_ + ".lock").c_str());
  }

  const std::string &error() const { return error_; }
  const std::string &file() const { return file_; }

 private:
  std::set<std::string> JournalArchives() const {
    std::set<std::string> archives;
    const std::string prefix = file_ + ".journal.archive~";
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::path(file_).parent_path();
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored)) {
      if (entry.path().string().rfind(prefix, 0) == 0) archives.insert(entry.path().string());
    }
    return archives;
  }

 public:

  // Makes the store hold exactly `keys` keys (once per size in a row).
  bool Fill(int keys) {
    if (keys == keys_) return true;
    unlink(file_.c_str());
    tolvan::prefs::StagedChanges changes;
    for (int i = 0; i < keys; ++i) {
      if (changes.Stage(String(TolvanKey(i)).get(), Number(i).get()) != noErr) return false;
    }
    keys_ = keys;
    return tolvan::prefs::SaveDomain(tolvan::SystemRoot(), kProductPreferencesIDString, changes) ==
           noErr;
  }

 private:
  std::string error_;
  std::string file_;
  bool set_aside_ = false;
  bool lock_existed_ = false;
  bool journal_set_aside_ = false;
  std::set<std::string> archives_before_;
  int keys_ = -1;
};

// dconf databases of each size in a folder of the bench's own.
class DconfDatabases {
 public:
  DconfDatabases() {
    std::string pattern = TOLVAN_BUILD_DIR "/prefs-read-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~DconfDatabases() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  const std::string &folder() const { return folder_; }

  // The profile file of a database of `keys` keys, compiled on first use;
  // empty on failure.
  std::string ProfileFor(int keys) {
    auto known = profiles_.find(keys);
    if (known != profiles_.end()) return known->second;
    const std::string base = folder_ + "/" + std::to_string(keys);
    const std::string keyfiles = base + ".d";
    std::filesystem::create_directories(keyfiles);
    {
      std::ofstream out(keyfiles + "/00-bench");
      for (int i = 0; i < keys; ++i) {
        if (i % kKeysPerGroup == 0) out << "[bench/g" << i / kKeysPerGroup << "]\n";
        out << "key" << i << "=" << i << "\n";
      }
    }
    const std::string command =
        "dconf compile '" + base + ".db' '" + keyfiles + "' >/dev/null 2>&1";
    std::string profile;
    if (system(command.c_str()) == 0) {
      profile = base + ".profile";
      std::ofstream(profile) << "file-db:" << base << ".db\n";
    }
    profiles_[keys] = profile;
    return profile;
  }

 private:
  std::string folder_;
  std::map<int, std::string> profiles_;
};

struct Setup {
  ProductDomain domain;
  DconfDatabases dconf;
};

Setup &TheSetup() {
  static Setup *setup = new Setup;
  return *setup;
}

// Runs a program with its output to /dev/null; false unless it exits 0.
bool Run(std::vector<std::string> arguments, const std::vector<std::string> &environment) {
  std::vector<char *> argv, envp;
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  for (std::string &variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  static const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = vfork();
  if (pid == 0) {
    dup2(null_device, 1);
    dup2(null_device, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peak resident memory of one run of a program, in KiB; 0 on failure.
long PeakKilobytes(const std::vector<std::string> &arguments,
                   const std::vector<std::string> &environment, const std::string &scratch) {
  const std::string report = scratch + "/peak";
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
  timed.insert(timed.end(), arguments.begin(), arguments.end());
  if (!Run(timed, environment)) return 0;
  long kilobytes = 0;
  std::ifstream(report) >> kilobytes;
  return kilobytes;
}

bool Prepare(benchmark::State &state, int keys) {
  Setup &setup = TheSetup();
  if (!setup.domain.error().empty()) {
    state.SkipWithError(setup.domain.error().c_str());
    return false;
  }
  if (!setup.domain.Fill(keys)) {
    state.SkipWithError("cannot save the store");
    return false;
  }
  return true;
}

void BM_WholeProcessRead(benchmark::State &state) {
  const int keys = static_cast<int>(state.range(0));
  if (!Prepare(state, keys)) return;
  const std::string profile = TheSetup().dconf.ProfileFor(keys);
  if (profile.empty()) {
    state.SkipWithError("dconf compile failed (is dconf-cli installed?)");
    return;
  }
  const std::vector<std::string> tolvan = {TOLVAN_PREFS_PATH, "read", TolvanKey(ProbedKey(keys))};
  const std::vector<std::string> tolvan_environment = {"PATH=/usr/bin:/bin"};
  const std::vector<std::string> dconf = {"/usr/bin/dconf", "read", DconfKey(ProbedKey(keys))};
  const std::vector<std::string> dconf_environment = {"PATH=/usr/bin:/bin",
                                                      "DCONF_PROFILE=" + profile};
  const std::function<bool()> steps[] = {[&] { return Run(tolvan, tolvan_environment); },
                                         [&] { return Run(dconf, dconf_environment); }};
  std::vector<double> times[std::size(steps)];
  if (!tolvan::bench::TimeInTurns(state, steps, times)) return;
  const std::string scratch = TheSetup().dconf.folder();
  state.counters["tolvan_us"] = Median(times[0]);
  state.counters["dconf_us"] = Median(times[1]);
  state.counters["tolvan_per_dconf"] = Median(times[0]) / Median(times[1]);
  state.counters["tolvan_peak_kb"] =
      static_cast<double>(PeakKilobytes(tolvan, tolvan_environment, scratch));
  state.counters["dconf_peak_kb"] =
      static_cast<double>(PeakKilobytes(dconf, dconf_environment, scratch));
}
BENCHMARK(BM_WholeProcessRead)
    ->Arg(1000)->Arg(10000)->Arg(100000)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_RepeatedRead(benchmark::State &state) {
  const int keys = static_cast<int>(state.range(0));
  if (!Prepare(state, keys)) return;
  auto key = String(TolvanKey(ProbedKey(keys)));
  for (auto _ : state) {
    CFTypeRef value = CFPreferencesCopyValue(key.get(), CFSTR(kProductPreferencesIDString),
                                             kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    if (value == nullptr) {
      state.SkipWithError("no value");
      return;
    }
    CFRelease(value);
  }
}
BENCHMARK(BM_RepeatedRead)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

#ifdef TOLVAN_HAVE_DCONF
void BM_RepeatedReadBesideDconf(benchmark::State &state) {
  const int keys = static_cast<int>(state.range(0));
  if (!Prepare(state, keys)) return;
  const std::string profile = TheSetup().dconf.ProfileFor(keys);
  if (profile.empty()) {
    state.SkipWithError("dconf compile failed (is dconf-cli installed?)");
    return;
  }
  // The client reads its profile when it is made; nothing of it outlives
  // this function but the variable, which names the bench's own file.
  setenv("DCONF_PROFILE", profile.c_str(), 1);
  DConfClient *client = dconf_client_new();
  auto key = String(TolvanKey(ProbedKey(keys)));
  // Made once, as the client is: CFSTR looks its text up in a table each
  // time it is evaluated (BM_RepeatedRead shows that cost too).
  CFStringRef domain = CFSTR(kProductPreferencesIDString);
  CFStringRef any_user = kCFPreferencesAnyUser;
  CFStringRef current_host = kCFPreferencesCurrentHost;
  const std::string dconf_key = DconfKey(ProbedKey(keys));
  // Enough reads a turn that the clock's own cost does not count.
  constexpr int kBatch = 2000;
  const std::function<bool()> steps[] = {
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          CFTypeRef value = CFPreferencesCopyValue(key.get(), domain, any_user, current_host);
          if (value == nullptr) return false;
          CFRelease(value);
        }
        return true;
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          GVariant *value = dconf_client_read(client, dconf_key.c_str());
          if (value == nullptr) return false;
          g_variant_unref(value);
        }
        return true;
      }};
  std::vector<double> times[std::size(steps)];
  // The thread's CPU time: neither side blocks, and on a busy machine the
  // wall clock would count the other jobs.
  const bool timed = tolvan::bench::TimeInTurns(state, steps, times, CLOCK_THREAD_CPUTIME_ID);
  g_object_unref(client);
  unsetenv("DCONF_PROFILE");
  if (!timed) return;
  state.counters["tolvan_us"] = Median(times[0]) / kBatch;
  state.counters["dconf_us"] = Median(times[1]) / kBatch;
  state.counters["tolvan_per_dconf"] = Median(times[0]) / Median(times[1]);
}
BENCHMARK(BM_RepeatedReadBesideDconf)
    ->Arg(1000)->Arg(10000)->Arg(100000)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
#endif

void BM_FirstRead(benchmark::State &state) {
  const int keys = static_cast<int>(state.range(0));
  if (!Prepare(state, keys)) return;
  auto key = String(TolvanKey(ProbedKey(keys)));
  for (auto _ : state) {
    CFRef<CFTypeRef> value;
#ifdef TOLVAN_HAVE_INDEX
    tolvan::prefs::SavedDomainSnapshot snapshot;
    if (tolvan::prefs::SavedDomainSnapshot::Load(tolvan::SystemRoot(), kProductPreferencesIDString,
                                                 tolvan::prefs::IndexUse::kUse,
                                                 &snapshot) != noErr ||
        tolvan::prefs::CopyIndexedValue(snapshot.view(), key.get(), value.out()) != noErr) {
      value.reset();
    }
#else
    CFRef<CFDictionaryRef> saved;
    if (tolvan::prefs::CopySavedDomain(tolvan::SystemRoot(), kProductPreferencesIDString,
                                       &saved) == noErr) {
      value = CFRef<CFTypeRef>::Retain(CFDictionaryGetValue(saved.get(), key.get()));
    }
#endif
    if (!value) {
      state.SkipWithError("no value");
      return;
    }
  }
}
BENCHMARK(BM_FirstRead)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_SaveOneKey(benchmark::State &state) {
  const int keys = static_cast<int>(state.range(0));
  if (!Prepare(state, keys)) return;
  auto key = String(TolvanKey(ProbedKey(keys)));
  long counter = 0;
  struct stat store;
  if (stat(TheSetup().domain.file().c_str(), &store) != 0) {
    state.SkipWithError("no store file");
    return;
  }
  const std::string floor_folder = tolvan::test::SystemRootPath("var/lib/tolvan/bench-floor");
  tolvan::test::MakeRootOwnedFolders(floor_folder);
  const std::string floor_content(static_cast<size_t>(store.st_size), 'x');
  const std::function<bool()> steps[] = {
      [&] {
        tolvan::prefs::StagedChanges change;
        return change.Stage(key.get(), Number(++counter).get()) == noErr &&
               tolvan::prefs::SaveDomain(tolvan::SystemRoot(), kProductPreferencesIDString,
                                         change) == noErr;
      },
      [&] { return tolvan::bench::DurableRename(floor_folder, floor_content); }};
  std::vector<double> times[std::size(steps)];
  if (!tolvan::bench::TimeInTurns(state, steps, times)) return;
  state.counters["save_ms"] = Median(times[0]) / 1000;
  state.counters["replace_ms"] = Median(times[1]) / 1000;
  state.counters["save_per_replace"] = Median(times[0]) / Median(times[1]);
  (void)unlink((floor_folder + "/floor.plist").c_str());
  (void)rmdir(floor_folder.c_str());
}
BENCHMARK(BM_SaveOneKey)
    ->Arg(1000)->Arg(10000)->Arg(100000)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Puts the domain back and removes the databases.
  delete &TheSetup();
  return 0;
}
