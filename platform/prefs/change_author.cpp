#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/prefs/preference_history.hpp"
#include "unix/privilege.hpp"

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
  // A save looks its user up once per user id, not once per save: reading
  // the account database was a tenth of the cost of a small save.
  static std::mutex mutex;
  static uid_t named_uid = static_cast<uid_t>(-1);
  static std::string name;
  static const std::string program = OwnProgram();
  ChangeAuthor author;
  author.uid = ActingUser();
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (named_uid != author.uid) {
      name = UserName(author.uid);
      named_uid = author.uid;
    }
    author.user = name;
  }
  author.program = program;
  author.pid = ::getpid();
  author.authority = "none";
  author.administrator = true;
  author.history_space = kDefaultHistorySpace;
  return author;
}

}  // namespace tolvan::prefs
