// Whether the program on a pty's other end still echoes what is typed. A
// password is typed only once it does not: a prompt may show before its
// program turns echo off, and turning it off may flush what was typed
// already (polkit's text agent does).
#ifndef TOLVAN_TESTS_SUPPORT_TERMINAL_ECHO_HPP
#define TOLVAN_TESTS_SUPPORT_TERMINAL_ECHO_HPP

#include <termios.h>

namespace tolvan::test {

inline bool TerminalEchoIsOn(int master) {
  struct termios settings;
  return tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

}  // namespace tolvan::test

#endif
