// Stands in for a desktop's password dialog whose person presses Cancel:
// registered with polkit for one process, it shows each request's message
// on its controlling terminal and answers polkit "cancelled", as a dialog
// does. Takes polkit's text agent's arguments:
//   auth_dismissing_agent --notify-fd FD --process PID
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/auth/process_identity.hpp"

namespace {

// Served by the vtable below and also sent to polkit on registration; the two must be the same
// path or polkit's calls reach no object.
constexpr char kAgentPath[] = "/org/tolvan/TestAgent";
constexpr char kAgentInterface[] = "org.freedesktop.PolicyKit1.AuthenticationAgent";

// Reads only the first three strings of the call (action, message, icon) and leaves the rest
// unread; the terminal line is skipped when /dev/tty cannot be opened, and the reply is always the
// Cancelled error.
int BeginAuthentication(sd_bus_message *call, void *, sd_bus_error *) {
  const char *action = nullptr, *message = nullptr, *icon = nullptr;
  if (sd_bus_message_read(call, "sss", &action, &message, &icon) < 0) return -EINVAL;
  if (FILE *terminal = std::fopen("/dev/tty", "w")) {
    std::fprintf(terminal, "Dialog for %s: %s\n", action, message);
    std::fclose(terminal);
  }
  return sd_bus_reply_method_errorf(call, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                    "The person dismissed the dialog");
}

// Nothing is in progress to stop, so an empty success reply is enough.
int CancelAuthentication(sd_bus_message *call, void *, sd_bus_error *) {
  return sd_bus_reply_method_return(call, "");
}

// The in-signatures must match what polkit sends, or sd-bus rejects the call before the handlers
// run.
const sd_bus_vtable kAgentVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("BeginAuthentication", "sssa{ss}sa(sa{sv})", "", BeginAuthentication,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CancelAuthentication", "s", "", CancelAuthentication,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Polkit's unix-process subject is given by pid, start time and uid (the 3 is the number of
// dictionary entries), so the start time is read from the process's stat first; false if the
// process cannot be read or the call fails.
bool Register(sd_bus *bus, pid_t pid) {
  tolvan::auth::ProcStat process;
  const tolvan::UniqueFd folder = tolvan::auth::OpenProcessFolder(pid);
  if (!folder || !tolvan::auth::ReadProcStat(folder.get(), &process)) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  const int called = sd_bus_call_method(
      bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
      "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent", &error, &reply,
      "(sa{sv})ss", "unix-process", 3, "pid", "u", static_cast<uint32_t>(pid), "start-time", "t",
      static_cast<uint64_t>(process.startTime), "uid", "i", static_cast<int32_t>(getuid()), "C",
      kAgentPath);
  if (called < 0) std::fprintf(stderr, "cannot register: %s\n", error.message);
  // Both the reply and the error are released whether the call succeeded or not.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return called >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Exactly four arguments in this order; any other layout exits with 2.
  if (argc != 5 || std::strcmp(argv[1], "--notify-fd") != 0 ||
      std::strcmp(argv[3], "--process") != 0) {
    std::fprintf(stderr, "usage: %s --notify-fd FD --process PID\n", argv[0]);
    return 2;
  }
  const int notify = std::atoi(argv[2]);
  const pid_t pid = static_cast<pid_t>(std::atoi(argv[4]));
  sd_bus *bus = nullptr;
  sd_bus_slot *slot = nullptr;
  // The object is served before registering so that polkit can call it as soon as registration
  // succeeds.
  if (sd_bus_open_system(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, &slot, kAgentPath, kAgentInterface, kAgentVtable, nullptr) <
          0 ||
      !Register(bus, pid)) {
    return 1;
  }
  // Closed only after registration succeeds, so whoever holds the other end sees it close once the
  // agent is in place, or when the process exits on failure.
  close(notify);
  for (;;) {
    // Processes pending messages and waits without a timeout only when none were handled; the loop
    // ends only on a bus error, with exit code 1.
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return 1;
    if (processed == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
