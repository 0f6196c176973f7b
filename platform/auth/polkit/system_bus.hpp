// A client of the system message bus for a set-user-ID program: the bus
// library (libsystemd's sd-bus) is loaded only when a judgement needs it,
// the address is the system bus socket under the compile-time system root
// and nothing else (no environment is read), and every call has a time
// limit. The process's credentials are taken by the bus when it connects,
// so whoever connects as root stays root to the bus for the connection's
// life.
#ifndef TOLVAN_PLATFORM_AUTH_POLKIT_SYSTEM_BUS_HPP
#define TOLVAN_PLATFORM_AUTH_POLKIT_SYSTEM_BUS_HPP

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tolvan::auth {

// The functions of the bus library this client uses, resolved once.
struct BusLibrary {
  decltype(&sd_bus_new) busNew;
  decltype(&sd_bus_set_address) setAddress;
  decltype(&sd_bus_set_bus_client) setBusClient;
  decltype(&sd_bus_set_method_call_timeout) setMethodCallTimeout;
  decltype(&sd_bus_start) start;
  decltype(&sd_bus_flush_close_unref) flushCloseUnref;
  decltype(&sd_bus_message_new_method_call) newMethodCall;
  decltype(&sd_bus_message_append) append;
  decltype(&sd_bus_message_open_container) openContainer;
  decltype(&sd_bus_message_close_container) closeContainer;
  decltype(&sd_bus_message_enter_container) enterContainer;
  decltype(&sd_bus_message_exit_container) exitContainer;
  decltype(&sd_bus_message_read) read;
  decltype(&sd_bus_message_unref) messageUnref;
  decltype(&sd_bus_call) call;
  decltype(&sd_bus_error_free) errorFree;
  decltype(&sd_pid_get_session) pidGetSession;
};

// Null when libsystemd.so.0 cannot be loaded or lacks a function.
[[nodiscard]] const BusLibrary *LoadBusLibrary() noexcept;

struct BusCloser {
  const BusLibrary *library;
  void operator()(sd_bus *bus) const noexcept { library->flushCloseUnref(bus); }
};
using UniqueBus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageReleaser {
  const BusLibrary *library;
  void operator()(sd_bus_message *message) const noexcept { library->messageUnref(message); }
};
using UniqueMessage = std::unique_ptr<sd_bus_message, MessageReleaser>;

// An error reply's name and message, freed with its holder.
class BusError {
 public:
  explicit BusError(const BusLibrary &library) noexcept : library_(library) {}
  ~BusError() { library_.errorFree(&error_); }
  BusError(const BusError &) = delete;
  BusError &operator=(const BusError &) = delete;

  sd_bus_error *get() noexcept { return &error_; }
  // The error's name ("org.freedesktop.DBus.Error.ServiceUnknown"), or "".
  [[nodiscard]] const char *name() const noexcept {
    return error_.name != nullptr ? error_.name : "";
  }

 private:
  const BusLibrary &library_;
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The bus address of a socket path: "unix:path=" and the path with every
// byte outside the address's plain set escaped as %xx.
[[nodiscard]] std::string UnixBusAddress(const std::string &socketPath);

// Connects to the system bus socket (<root>/run/dbus/system_bus_socket) and
// says hello; calls without their own limit get callTimeoutMicroseconds.
// Null when the library, the socket or the bus does not answer, with the
// failure's negative errno in *error (-ENOENT: no socket; -ECONNREFUSED: no
// bus listens on it).
[[nodiscard]] UniqueBus OpenSystemBus(const BusLibrary &library, uint64_t callTimeoutMicroseconds,
                                      int *error) noexcept;

}  // namespace tolvan::auth

#endif
