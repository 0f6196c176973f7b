// A process of a throwaway user that asks for the admin right the way the
// tool does, in a login session of its own and optionally with a
// pseudo-terminal as its controlling terminal, so that a test can read what
// the terminal shows and type the answers.
#ifndef TOLVAN_TESTS_SUPPORT_USER_SESSION_HPP
#define TOLVAN_TESTS_SUPPORT_USER_SESSION_HPP

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/auth/authorization.h"
#include "tests/support/authorization_accounts.hpp"
#include "tests/support/remembered_grant.hpp"
#include "tests/support/terminal_echo.hpp"
#include "unix/child_spawn.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::test {

constexpr AuthorizationFlags kAsk =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
constexpr AuthorizationFlags kNoOneAsked = kAuthorizationFlagExtendRights;
// What a status read from a child that did not answer in time looks like.
constexpr OSStatus kNoAnswer = 999999;
constexpr int kLeakedDescriptor = 57;

// What the tool does with a request: rebuild the reference from the
// external form of the application's, then ask for the right on it.
// With askAgain, the session's timestamp is then forgotten and the right
// asked for once more on the same reference, without interaction, as the
// tool's command does after its driver. A change (the summary's wire form,
// platform/auth/change_summary.hpp) is named in the environment as the
// tool's driver names it.
inline OSStatus RequestAdminRight(AuthorizationFlags flags, bool askAgain = false,
                                  const std::string *change = nullptr) {
  AuthorizationRef application = nullptr;
  OSStatus status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &application);
  if (status != 0) return status;
  AuthorizationExternalForm form;
  AuthorizationRef tool = nullptr;
  status = AuthorizationMakeExternalForm(application, &form);
  if (status == 0) status = AuthorizationCreateFromExternalForm(&form, &tool);
  if (status == 0) {
    AuthorizationItem item = {kAuthorizationRightExecute, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    AuthorizationItem changeItem = {kTolvanAuthorizationEnvironmentChange,
                                    change != nullptr ? change->size() : 0,
                                    change != nullptr ? const_cast<char *>(change->data()) : nullptr,
                                    0};
    AuthorizationEnvironment environment = {1, &changeItem};
    status = AuthorizationCopyRights(tool, &rights, change != nullptr ? &environment : nullptr,
                                     flags, nullptr);
    if (status == 0 && askAgain) {
      status = ForgetRememberedGrant();
      if (status == 0) status = AuthorizationCopyRights(tool, &rights, nullptr, kNoOneAsked, nullptr);
    }
    AuthorizationFree(tool, kAuthorizationFlagDefaults);
  }
  AuthorizationFree(application, kAuthorizationFlagDefaults);
  return status;
}

inline bool WriteStatus(int fd, OSStatus status) {
  return write(fd, &status, sizeof status) == static_cast<ssize_t>(sizeof status);
}

constexpr char kPolkitTextAgent[] = "/usr/bin/pkttyagent";
// A desktop's password dialog whose person presses Cancel.
constexpr char kDismissingAgent[] = TOLVAN_BUILD_DIR "/tests/auth_dismissing_agent";

// Registers an agent (polkit's text agent, or one that takes its arguments)
// for the calling process, the way a user does who starts one by hand: it
// talks on the caller's controlling terminal and ends with the caller. True
// once polkit has it.
inline bool RegisterAgentForSelf(const char *program) {
  int notify[2];
  if (pipe2(notify, O_CLOEXEC) != 0) return false;
  UniqueFd registered_end(notify[0]);
  UniqueFd agent_end(notify[1]);
  std::string process = std::to_string(getpid());
  char notify_option[] = "--notify-fd";
  char notify_number[] = "3";
  char process_option[] = "--process";
  char *const argv[] = {const_cast<char *>(program), notify_option, notify_number, process_option,
                        process.data(), nullptr};
  const ChildDescriptor kept[] = {{agent_end.get(), 3}};
  ChildPlan plan;
  plan.standard = {kParentsOwn, kParentsOwn, kParentsOwn};
  plan.kept = kept;
  plan.no_new_privileges = false;
  plan.death_signal = SIGTERM;
  plan.directory = nullptr;
  plan.program = {.path = program, .arguments = argv, .environment = environ};
  Child agent;
  if (SpawnChild(plan, &agent) != 0) return false;
  agent_end.reset();
  // The agent closes its end once registered, or by ending.
  struct pollfd registered = {registered_end.get(), POLLIN, 0};
  int ignored;
  if (poll(&registered, 1, 10'000) != 1 ||
      agent.WaitAtMost(std::chrono::milliseconds(0), &ignored) != ETIMEDOUT) {
    return false;
  }
  // It ends with this process.
  (void)agent.Release();
  return true;
}

// A process of one user in a login session of its own, optionally with a
// pseudo-terminal as its controlling terminal, that makes requests when told.
class UserSession {
 public:
  enum class Terminal { kNone, kPty };

  UserSession(const ThrowawayUser &user, Terminal terminal, bool keepSavedRoot = true) {
    int control[2], report[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return;
    int slave = -1;
    if (terminal == Terminal::kPty) {
      if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
      fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(control[1]);
      close(report[0]);
      if (master_ >= 0) close(master_);
      _exit(Serve(user, keepSavedRoot, slave, control[0], report[1]));
    }
    close(control[0]);
    close(report[1]);
    if (slave >= 0) close(slave);
    control_ = control[1];
    report_ = report[0];
  }

  ~UserSession() {
    if (control_ >= 0) close(control_);
    if (pid_ > 0) {
      for (int waited = 0; waitpid(pid_, nullptr, WNOHANG) == 0; ++waited) {
        if (waited == 200) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        usleep(10'000);
      }
    }
    if (report_ >= 0) close(report_);
    if (master_ >= 0) close(master_);
  }

  UserSession(const UserSession &) = delete;
  UserSession &operator=(const UserSession &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Starts a request in the session's process ('r'), one that asks twice on
  // its reference ('t', RequestAdminRight's askAgain), in a new child of it
  // ('g'), frees a reference with kAuthorizationFlagDestroyRights ('d'), or
  // registers an agent for the process: polkit's text agent ('a') or a
  // dialog that is dismissed ('x'); 0 once registered.
  void Send(char command, AuthorizationFlags flags = kAsk) {
    char message[1 + sizeof flags];
    message[0] = command;
    std::memcpy(message + 1, &flags, sizeof flags);
    ASSERT_EQ(write(control_, message, sizeof message), static_cast<ssize_t>(sizeof message));
  }

  OSStatus Result(int timeoutSeconds = 30) {
    struct pollfd wait = {report_, POLLIN, 0};
    OSStatus status = kNoAnswer;
    if (poll(&wait, 1, timeoutSeconds * 1000) != 1) return kNoAnswer;
    if (read(report_, &status, sizeof status) != static_cast<ssize_t>(sizeof status)) {
      return kNoAnswer;
    }
    return status;
  }

  OSStatus Request(AuthorizationFlags flags, char command = 'r') {
    Send(command, flags);
    return Result();
  }

  // Reads the terminal until text has appeared count times in all that was
  // shown; false on time-out.
  bool WaitForShown(const std::string &text, size_t count, int timeoutMs = 20'000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Count(text) < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadTerminal(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Whatever the terminal shows within timeoutMs.
  void Drain(int timeoutMs = 300) {
    while (ReadTerminal(timeoutMs)) {
    }
  }

  size_t Count(const std::string &text) const {
    size_t count = 0;
    for (size_t at = shown_.find(text); at != std::string::npos; at = shown_.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  void Type(const std::string &keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  bool EchoIsOn() const { return TerminalEchoIsOn(master_); }

  bool WaitUntilEchoIsOff(int timeoutMs = 20'000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (EchoIsOn()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      usleep(10'000);
    }
    return true;
  }

  const std::string &shown() const { return shown_; }

 private:
  bool ReadTerminal(int timeoutMs) {
    struct pollfd wait = {master_, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) != 1) return false;
    char buffer[1024];
    ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    shown_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  static int Serve(const ThrowawayUser &user, bool keepSavedRoot, int slave, int control,
                   int report) {
    // ^C keeps its default action, as in the tool: the judgement itself
    // must outlive a ^C at its prompt and return it as a status.
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    if (setsid() < 0) return 10;
    if (slave >= 0 && ioctl(slave, TIOCSCTTY, 0) != 0) return 11;
    if (!BecomeUser(user, keepSavedRoot)) return 12;
    // Things of ours that must not reach the agent.
    setenv("TOLVAN_LEAK", "1", 1);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, kLeakedDescriptor) < 0) return 13;
    for (;;) {
      char message[1 + sizeof(AuthorizationFlags)];
      if (read(control, message, sizeof message) != static_cast<ssize_t>(sizeof message)) return 0;
      AuthorizationFlags flags;
      std::memcpy(&flags, message + 1, sizeof flags);
      switch (message[0]) {
        case 'r':
        case 't':
          if (!WriteStatus(report, RequestAdminRight(flags, message[0] == 't'))) return 14;
          break;
        case 'g': {
          pid_t child = fork();
          if (child == 0) _exit(WriteStatus(report, RequestAdminRight(flags)) ? 0 : 1);
          if (child < 0 || waitpid(child, nullptr, 0) != child) return 15;
          break;
        }
        case 'a':
        case 'x': {
          const char *agent = message[0] == 'a' ? kPolkitTextAgent : kDismissingAgent;
          if (!WriteStatus(report, RegisterAgentForSelf(agent) ? 0 : -1)) return 14;
          break;
        }
        case 'd':
          if (!WriteStatus(report, ForgetRememberedGrant())) return 14;
          break;
        default:
          return 16;
      }
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  int master_ = -1;
  std::string shown_;
};

}  // namespace tolvan::test

#endif
