// A benchmark program's own flags, taken out of argv before the benchmark
// library reads the rest (it refuses what it does not know).
#ifndef TOLVAN_BENCH_OWN_FLAGS_HPP
#define TOLVAN_BENCH_OWN_FLAGS_HPP

#include <functional>
#include <string_view>

namespace tolvan::bench {

// take is shown each argument after the program's name and returns true
// for one of its own; those are removed and argv stays null-terminated.
inline void TakeOwnFlags(int *argc, char **argv,
                         const std::function<bool(std::string_view)> &take) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (!take(argv[i])) argv[kept++] = argv[i];
  }
  *argc = kept;
  argv[kept] = nullptr;
}

// The value of a "--name=value" argument, or false.
inline bool FlagValue(std::string_view argument, std::string_view prefix,
                      std::string_view *value) {
  if (argument.substr(0, prefix.size()) != prefix) return false;
  *value = argument.substr(prefix.size());
  return true;
}

}  // namespace tolvan::bench

#endif
