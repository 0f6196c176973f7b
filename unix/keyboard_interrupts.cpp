/*
 * Ignores SIGINT and SIGQUIT for the object's lifetime, and on destruction restores only the
 * actions whose replacement succeeded.
 */
#include "unix/keyboard_interrupts.hpp"

#include <cstring>

namespace tolvan {

KeyboardInterruptsLeftToOthers::KeyboardInterruptsLeftToOthers() noexcept {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  for (int i = 0; i < kCount; ++i) {
    // A false saved_ entry means previous_ holds nothing to put back.
    saved_[i] = ::sigaction(kSignals[i], &ignore, &previous_[i]) == 0;
  }
}

KeyboardInterruptsLeftToOthers::~KeyboardInterruptsLeftToOthers() {
  for (int i = 0; i < kCount; ++i) {
    if (saved_[i]) (void)::sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

}  // namespace tolvan
