// What the journal adds to a save: one key saved into a store of 1,000
// keys, in process, the median of many saves. Run alone, it prints its own
// figures. Given `--against PROGRAM` (this bench built from a tree without
// the journal), it runs rounds in turns with that program, each side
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

// The other build, serving rounds: one line in ("round"), one line out
// (its times of the round, space-separated).
int Serve() {
  ScratchRoot root;
  if (root.path().empty() || !FillStore(root)) return 1;
  long value = 0;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::vector<double> times;
    if (!TimeRound(root, &value, &times)) return 1;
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

bool PeerRound(const Peer &peer, std::vector<double> *times) {
  if (std::fputs("round\n", peer.to) < 0 || std::fflush(peer.to) != 0) return false;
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
  std::vector<double> own, other;
  for (int round = 0; round < kRounds; ++round) {
    if (!TimeRound(root, &value, &own) || (against != nullptr && !PeerRound(peer, &other))) {
      std::fprintf(stderr, "a save failed\n");
      return 1;
    }
  }
  std::printf("one key into %d keys, %d saves each: this build %.0f us", kStoreKeys,
              kRounds * kSavesPerRound, Median(own));
  if (against != nullptr) {
    std::printf(", the other %.0f us, ratio %.3f", Median(other), Median(own) / Median(other));
    std::fclose(peer.to);
    int status = 0;
    ::waitpid(peer.pid, &status, 0);
  }
  std::printf("\n");
  return 0;
}
