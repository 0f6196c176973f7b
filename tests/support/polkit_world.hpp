// A polkit authority of the test's own: a private system bus and polkitd,
// in a mount namespace of the test process, so that neither the machine's
// bus nor any other test ever sees them.
//
// The bus runs with the machine's own system bus configuration
// (/usr/share/dbus-1/system.conf: its policy, its user and its limits, such
// as 256 connections per user), and polkitd as its own user, as on a
// machine. The namespace puts private folders over the places they read and
// talk through: the bus socket's folder (both <root>/run/dbus, where the
// library looks, and /run/dbus, where the configuration listens and
// polkit's own set-user-ID helper answers), the bus's service folder (empty,
// so nothing is started on demand and a stopped polkitd stays absent),
// polkit's rules folders and its actions folder (holding only
// data/org.tolvan.policy), and <root>/dev, where the log receiver listens as
// <root>/dev/log. Every process the test starts inherits the namespace;
// the destructor stops the daemons, undoes the mounts and removes the
// folder.
#ifndef TOLVAN_TESTS_SUPPORT_POLKIT_WORLD_HPP
#define TOLVAN_TESTS_SUPPORT_POLKIT_WORLD_HPP

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/authorization_accounts.hpp"

namespace tolvan::test {

class PolkitWorld {
 public:
  PolkitWorld() : folder_(std::string(TOLVAN_BUILD_DIR) + "/polkit-world-" + std::to_string(getpid())) {}
  ~PolkitWorld() {
    StopAuthority();
    Stop(&bus_);
    if (log_ >= 0) close(log_);
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
      umount2(mount->c_str(), MNT_DETACH);
    }
    RunProgram({"rm", "-rf", folder_});
  }
  PolkitWorld(const PolkitWorld &) = delete;
  PolkitWorld &operator=(const PolkitWorld &) = delete;

  // The namespace, the folders, the log receiver and the bus; "" when all
  // went well, else what failed.
  std::string Start() {
    if (unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
    RunProgram({"rm", "-rf", folder_});
    for (const char *name : {"", "/bus", "/dev", "/rules", "/empty", "/actions", "/services"}) {
      if (!MakeRootOwnedFolders(folder_ + name)) return std::string("folder ") + name;
    }
    // polkitd reads its rules as its own user.
    const struct passwd *polkitd = getpwnam("polkitd");
    if (polkitd == nullptr) return "no polkitd user";
    for (const char *name : {"/rules", "/empty"}) {
      if (chown((folder_ + name).c_str(), polkitd->pw_uid, polkitd->pw_gid) != 0) {
        return "chown rules";
      }
    }
    if (!MakeRootOwnedFolders(SystemRootPath("run/dbus")) ||
        !MakeRootOwnedFolders(SystemRootPath("dev"))) {
      return "system root folders";
    }
    const std::string policy = ReadText(std::string(TOLVAN_SOURCE_DIR) + "/data/org.tolvan.policy");
    if (policy.empty() || !WriteRootOwnedFile(folder_ + "/actions/org.tolvan.policy", policy)) {
      return "files";
    }
    const std::pair<std::string, std::string> binds[] = {
        {"/bus", SystemRootPath("run/dbus")},        {"/bus", "/run/dbus"},
        {"/dev", SystemRootPath("dev")},             {"/rules", "/etc/polkit-1/rules.d"},
        {"/empty", "/usr/share/polkit-1/rules.d"}, {"/actions", "/usr/share/polkit-1/actions"},
        {"/services", "/usr/share/dbus-1/system-services"},
    };
    for (const auto &[from, onto] : binds) {
      if (mount((folder_ + from).c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "bind " + onto + ": " + strerror(errno);
      }
      mounts_.push_back(onto);
    }
    if (!ListenForLog()) return "log receiver";
    bus_ = Spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/system.conf", "--nofork",
                  "--nopidfile"});
    for (int tries = 0; tries < 500 && access("/run/dbus/system_bus_socket", F_OK) != 0; ++tries) {
      usleep(10'000);
    }
    return bus_ > 0 && access("/run/dbus/system_bus_socket", F_OK) == 0 ? "" : "bus did not start";
  }

  // A rules file polkitd reads when it starts (JavaScript, polkit's syntax).
  bool WriteRules(const std::string &rules) {
    return WriteRootOwnedFile(folder_ + "/rules/10-tolvan-test.rules", rules);
  }

  // Starts polkitd and waits until it answers on the bus.
  bool StartAuthority() {
    polkitd_ = Spawn({"/usr/lib/polkit-1/polkitd", "--no-debug"});
    for (int tries = 0; tries < 500; ++tries) {
      if (RunProgram({"dbus-send", "--system", "--print-reply",
                      "--dest=org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                      "org.freedesktop.DBus.Peer.Ping"}) == 0) {
        return true;
      }
      usleep(10'000);
    }
    return false;
  }

  void StopAuthority() { Stop(&polkitd_); }

  // Every record the log receiver got so far, one per line.
  std::string LogRecords() {
    char datagram[4096];
    for (;;) {
      ssize_t got = recv(log_, datagram, sizeof datagram, MSG_DONTWAIT);
      if (got <= 0) break;
      records_.append(datagram, static_cast<size_t>(got));
      records_ += '\n';
    }
    return records_;
  }

 private:
  static std::string ReadText(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  bool ListenForLog() {
    const std::string path = folder_ + "/dev/log";
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return log_ >= 0 &&
           bind(log_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
           chmod(path.c_str(), 0666) == 0;
  }

  // Runs argv with the bus address polkit's tools read, output thrown away.
  // polkitd starts as root and becomes its own user.
  static pid_t Spawn(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);
    execvp(args[0], args.data());
    _exit(127);
  }

  static void Stop(pid_t *pid) {
    if (*pid <= 0) return;
    kill(*pid, SIGTERM);
    for (int waited = 0; waitpid(*pid, nullptr, WNOHANG) == 0; ++waited) {
      if (waited == 200) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
        break;
      }
      usleep(10'000);
    }
    *pid = -1;
  }

  std::string folder_;
  std::vector<std::string> mounts_;
  pid_t bus_ = -1;
  pid_t polkitd_ = -1;
  int log_ = -1;
  std::string records_;
};

// Rules for PolkitWorld::WriteRules. Polkit's administrators: user alone.
inline std::string PolkitAdminRuleFor(const ThrowawayUser &user) {
  return "polkit.addAdminRule(function(action, subject) {\n"
         "  return [\"unix-user:" + user.name + "\"];\n});\n";
}

// Tolvan's actions (changes and history reads) for user: result is a
// polkit.Result name (YES, NO, AUTH_ADMIN, ...).
inline std::string PolkitRuleFor(const ThrowawayUser &user, const std::string &result) {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (action.id.indexOf(\"org.tolvan.system.privilege.admin\") == 0 && subject.user == \"" +
         user.name + "\") return polkit.Result." + result + ";\n});\n";
}

}  // namespace tolvan::test

#endif
