// What the journal adds to a save: one key saved into a store of 1,000
// keys, and a request's worth of 20,000 new keys (1 MiB) saved at once, in
// process, the median of many saves. Run alone, it prints its own figures
// and what a rotation of the journal into an archive costs (the saves that
// rotated against the others). Given `--against PROGRAM` (this bench built
// from another tree), it runs rounds in turns with that program, each side
// timing its own saves in its own scratch root, and prints both medians and
// their ratio: the two builds side by side in one run, under the same load.
//
// Runs in a scratch system root made in the current folder (which, like
// every folder above it, must be root's or the user's and not writable by
// others), removed at the end.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_store.hpp"

namespace {

using tolvan::CFRef;
using tolvan::prefs::StagedChanges;

constexpr char kAppID[] = "org.tolvan.bench.journal";
constexpr char kHostID[] = "0123456789abcdef0123456789abcdef";
constexpr int kStoreKeys = 1000;
constexpr int kSavesPerRound = 40;
constexpr int kRounds = 15;
constexpr int kLargeKeys = 20000;
constexpr int kLargeSavesPerRound = 2;

class ScratchRoot {
 public:
  ScratchRoot() {
    std::string pattern = std::filesystem::current_path().string() + "/journal-bench-root-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    ::chmod(path_.c_str(), 0755);
    std::filesystem::create_directories(path_ + "/etc");
    int fd = ::open((path_ + "/etc/machine-id").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::string id = std::string(kHostID) + "\n";
    if (fd < 0 || ::write(fd, id.data(), id.size()) < 0) path_.clear();
    if (fd >= 0) ::close(fd);
  }
  ~ScratchRoot() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

CFRef<CFStringRef> String(const std::string &text) {
  return CFRef<CFStringRef>::Adopt(
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
}

CFRef<CFNumberRef> Number(long value) {
  return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongType, &value));
}

double Now() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool FillStore(const ScratchRoot &root) {
  StagedChanges changes;
  for (int i = 0; i < kStoreKeys; ++i) {
    if (changes.Stage(String("bench.key" + std::to_string(i)).get(), Number(i).get()) != noErr) {
      return false;
    }
  }
  return tolvan::prefs::SaveDomain(root.path(), kAppID, changes) == noErr;
}

// One round of saves of one key, each changing its value; the time of
// each, in microseconds, appended.
bool TimeRound(const ScratchRoot &root, long *next_value, std::vector<double> *times) {
  for (int i = 0; i < kSavesPerRound; ++i) {
    StagedChanges changes;
    if (changes.Stage(String("bench.write").get(), Number((*next_value)++).get()) != noErr) {
      return false;
    }
    const double start = Now();
    if (tolvan::prefs::SaveDomain(root.path(), kAppID, changes) != noErr) return false;
    times->push_back(Now() - start);
  }
  return true;
}

// Saves of 20,000 keys of about 50 bytes each, every one new (removed
// again after, untimed, so the store stays the same size): a 1 MiB
// request, each save leaving a record of every pair.
bool TimeLargeRound(const ScratchRoot &root, long *next_value, std::vector<double> *times) {
  for (int n = 0; n < kLargeSavesPerRound; ++n) {
    const long value = (*next_value)++;
    StagedChanges changes, removal;
    for (int i = 0; i < kLargeKeys; ++i) {
      const auto key = String("bench.large." + std::to_string(value) + "." + std::to_string(i));
      const auto text = String("a value of some forty bytes, give or take " + std::to_string(i));
      if (changes.Stage(key.get(), text.get()) != noErr || removal.Stage(key.get(), nullptr) != noErr) {
        return false;
      }
    }
    const double start = Now();
    if (tolvan::prefs::SaveDomain(root.path(), kAppID, changes) != noErr) return false;
    times->push_back(Now() - start);
    if (tolvan::prefs::SaveDomain(root.path(), kAppID, removal) != noErr) return false;
  }
  return true;
}

size_t ArchiveCount(const ScratchRoot &root) {
  size_t count = 0;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path(), ignored)) {
    count += entry.path().filename().string().find(".journal.archive~") != std::string::npos;
  }
  return count;
}

// One-key saves through three rotations: the median of those that moved
// the journal into an archive, and of the rest.
bool TimeRotations(const ScratchRoot &root, long *next_value, double *rotating, double *other) {
  std::vector<double> rotated, plain;
  size_t archives = ArchiveCount(root);
  while (rotated.size() < 3 && plain.size() < 10000) {
    StagedChanges changes;
    if (changes.Stage(String("bench.write").get(), Number((*next_value)++).get()) != noErr) {
      return false;
    }
    const double start = Now();
    if (tolvan::prefs::SaveDomain(root.path(), kAppID, changes) != noErr) return false;
    const double took = Now() - start;
    const size_t now = ArchiveCount(root);
    (now != archives ? rotated : plain).push_back(took);
    archives = now;
  }
  *rotating = Median(rotated);
  *other = Median(plain);
  return true;
}

// The other build, serving rounds: one line in ("round" or "large"), one
// line out (its times of the round, space-separated).
int Serve() {
  ScratchRoot root;
  if (root.path().empty() || !FillStore(root)) return 1;
  long value = 0;
  long large_value = 0;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::vector<double> times;
    const bool large = std::strncmp(line, "large", 5) == 0;
    if (large ? !TimeLargeRound(root, &large_value, &times) : !TimeRound(root, &value, &times)) {
      return 1;
    }
    for (double t : times) std::printf("%.1f ", t);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

struct Peer {
  pid_t pid = -1;
  FILE *to = nullptr;
  FILE *from = nullptr;
};

bool StartPeer(const char *program, Peer *peer) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return false;
  peer->pid = ::fork();
  if (peer->pid == 0) {
    ::dup2(down[0], 0);
    ::dup2(up[1], 1);
    ::execl(program, program, "--serve", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  peer->to = ::fdopen(down[1], "w");
  peer->from = ::fdopen(up[0], "r");
  return peer->pid > 0 && peer->to != nullptr && peer->from != nullptr;
}

bool PeerRound(const Peer &peer, const char *kind, std::vector<double> *times) {
  if (std::fprintf(peer.to, "%s\n", kind) < 0 || std::fflush(peer.to) != 0) return false;
  std::vector<char> line(1 << 16);
  if (std::fgets(line.data(), static_cast<int>(line.size()), peer.from) == nullptr) return false;
  char *at = line.data();
  char *end = nullptr;
  for (double t = std::strtod(at, &end); end != at; t = std::strtod(at = end, &end)) {
    times->push_back(t);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return Serve();
  const char *against = argc == 3 && std::strcmp(argv[1], "--against") == 0 ? argv[2] : nullptr;
  if (argc != 1 && against == nullptr) {
    std::fprintf(stderr, "usage: %s [--against PROGRAM]\n", argv[0]);
    return 2;
  }
  ScratchRoot root;
  if (root.path().empty() || !FillStore(root)) {
    std::fprintf(stderr, "cannot make the scratch store\n");
    return 1;
  }
  Peer peer;
  if (against != nullptr && !StartPeer(against, &peer)) {
    std::fprintf(stderr, "cannot start %s\n", against);
    return 1;
  }
  long value = 0;
  long large_value = 0;
  std::vector<double> own, other, own_large, other_large;
  for (int round = 0; round < kRounds; ++round) {
    if (!TimeRound(root, &value, &own) ||
        (against != nullptr && !PeerRound(peer, "round", &other)) ||
        !TimeLargeRound(root, &large_value, &own_large) ||
        (against != nullptr && !PeerRound(peer, "large", &other_large))) {
      std::fprintf(stderr, "a save failed\n");
      return 1;
    }
  }
  std::printf("one key into %d keys, %d saves each: this build %.0f us", kStoreKeys,
              kRounds * kSavesPerRound, Median(own));
  if (against != nullptr) {
    std::printf(", the other %.0f us, ratio %.3f", Median(other), Median(own) / Median(other));
  }
  std::printf("\n%d new keys (1 MiB) at once, %d saves each: this build %.0f us", kLargeKeys,
              kRounds * kLargeSavesPerRound, Median(own_large));
  if (against != nullptr) {
    std::printf(", the other %.0f us, ratio %.3f", Median(other_large),
                Median(own_large) / Median(other_large));
    std::fclose(peer.to);
    int status = 0;
    ::waitpid(peer.pid, &status, 0);
  }
  std::printf("\n1 MiB save against a one-key save, this build: %.2f\n",
              Median(own_large) / Median(own));
  if (against == nullptr) {
    double rotating = 0, plain = 0;
    if (!TimeRotations(root, &value, &rotating, &plain)) {
      std::fprintf(stderr, "a save failed\n");
      return 1;
    }
    std::printf("a one-key save that rotates the journal %.0f us, one that does not %.0f us\n",
                rotating, plain);
  }
  return 0;
}
