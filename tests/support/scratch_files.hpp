// Files and folders one test made under the system root (installed copies,
// agents, folders of its own), removed when the holder goes, on every path
// out of the test; and, where the test's process dies before that, by its
// supervising parent from the ledger (tests/support/scratch_ledger.hpp).
#ifndef TOLVAN_TESTS_SUPPORT_SCRATCH_FILES_HPP
#define TOLVAN_TESTS_SUPPORT_SCRATCH_FILES_HPP

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/scratch_ledger.hpp"

namespace tolvan::test {

class ScratchFiles {
 public:
  ScratchFiles() = default;
  ~ScratchFiles() {
    // Latest first, so that what was made inside a tracked folder goes
    // before the folder.
    for (auto path = paths_.rbegin(); path != paths_.rend(); ++path) {
      std::error_code ignored;
      std::filesystem::remove_all(*path, ignored);
    }
  }
  ScratchFiles(const ScratchFiles &) = delete;
  ScratchFiles &operator=(const ScratchFiles &) = delete;

  // Takes path (a file or a whole folder) for removal and hands it back;
  // an empty path (a failed install) is not taken.
  std::string Track(const std::string &path) {
    if (!path.empty()) {
      paths_.push_back(path);
      WriteInScratchLedger(path);
    }
    return path;
  }

 private:
  std::vector<std::string> paths_;
};

}  // namespace tolvan::test

#endif
