// The terminal's interrupt and quit keys (^C, ^\) reach every process of
// the foreground process group at once. A process that waits while another
// of the group asks the person something (the helper tool, the trampoline,
// a password prompt's agent) leaves the keys to that one for a scope: it
// ignores them and outlives them, so that it can report what the other made
// of them, a cancel at a password prompt above all.
#ifndef TOLVAN_UNIX_KEYBOARD_INTERRUPTS_HPP
#define TOLVAN_UNIX_KEYBOARD_INTERRUPTS_HPP

#include <signal.h>

namespace tolvan {

class KeyboardInterruptsLeftToOthers {
 public:
  // SIGINT and SIGQUIT set to SIG_IGN. A child forked meanwhile inherits
  // that across exec: a program that must answer the keys sets them back
  // (the tool's and the trampoline's preparation does).
  KeyboardInterruptsLeftToOthers() noexcept;
  // The previous actions back.
  ~KeyboardInterruptsLeftToOthers();
  KeyboardInterruptsLeftToOthers(const KeyboardInterruptsLeftToOthers &) = delete;
  KeyboardInterruptsLeftToOthers &operator=(const KeyboardInterruptsLeftToOthers &) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT};
  static constexpr int kCount = sizeof kSignals / sizeof kSignals[0];

  struct sigaction previous_[kCount];
  bool saved_[kCount];
};

}  // namespace tolvan

#endif
