#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/prefs/preference_history.hpp"

namespace tolvan::prefs {
namespace {

std::string UserName(uid_t uid) {
  std::vector<char> buffer(4096);
  struct passwd entry;
  struct passwd *found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return entry.pw_name;
}

std::string OwnProgram() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

}  // namespace

ChangeAuthor ThisProcessAsAuthor() {
  ChangeAuthor author;
  author.uid = ::getuid();
  author.user = UserName(author.uid);
  author.program = OwnProgram();
  author.pid = ::getpid();
  author.authority = "none";
  return author;
}

}  // namespace tolvan::prefs
