/*
 * Decides whether polkit would find a login session for this process. The answer is yes if the
 * unified cgroup path reaches a session-N.scope unit through slices only, or if logind's record
 * for the real user names a DISPLAY. Each file is read whole within kMostRead bytes, and an
 * unreadable or longer file counts as no answer.
 */
#include "platform/auth/polkit/login_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/auth/bounded_read.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

// A cgroup listing holds a line per hierarchy; a user record a few dozen
// short lines. Anything longer is not what logind writes.
constexpr size_t kMostRead = 4096;

// Returns what follows start on the first line that begins with it. It returns empty when no line
// does, and also when the match has nothing after it.
std::string_view LineStartingWith(std::string_view text, std::string_view start) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(start)) return line.substr(start.size());
    at = end + 1;
  }
  return {};
}

bool ReadBounded(const char *path, std::string *out) {
  UniqueFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return false;
  char buffer[kMostRead];
  size_t length = 0;
  if (!ReadToEndBounded(file.get(), buffer, sizeof buffer, &length)) return false;
  out->assign(buffer, length);
  return true;
}

}  // namespace

bool CgroupIsSessionScope(std::string_view cgroupListing) noexcept {
  // "0::" starts the cgroup v2 unified hierarchy line.
  std::string_view path = LineStartingWith(cgroupListing, "0::");
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const size_t end = path.find('/');
    const std::string_view unit = path.substr(0, end);
    if (!unit.ends_with(".slice")) {
      return unit.starts_with("session-") && unit.ends_with(".scope") &&
             unit.size() > std::string_view("session-.scope").size();
    }
    // A path made of slices alone reaches no session.
    if (end == std::string_view::npos) break;
    path.remove_prefix(end);
  }
  return false;
}

bool UserRecordNamesDisplay(std::string_view userRecord) noexcept {
  return !LineStartingWith(userRecord, "DISPLAY=").empty();
}

bool PolkitFindsLoginSessionOfThisProcess() noexcept {
  // Building the strings can throw, and this function is noexcept.
  try {
    std::string text;
    if (ReadBounded("/proc/self/cgroup", &text) && CgroupIsSessionScope(text)) return true;
    // logind's record is keyed by the real user id.
    const std::string record = "/run/systemd/users/" + std::to_string(::getuid());
    return ReadBounded(record.c_str(), &text) && UserRecordNamesDisplay(text);
  } catch (...) {
    return false;
  }
}

}  // namespace tolvan::auth
