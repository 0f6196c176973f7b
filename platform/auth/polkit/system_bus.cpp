/*
 * Loads libsystemd once at run time into a shared table of sd-bus entry points, and opens client
 * connections to the system bus socket under the system root. OpenSystemBus takes the table
 * LoadBusLibrary returned; UnixBusAddress builds the D-Bus address, percent-escaping every byte
 * outside a plain set.
 */
#include "platform/auth/polkit/system_bus.hpp"

#include <dlfcn.h>

#include <cerrno>

#include "platform/base/system_root.hpp"

namespace tolvan::auth {
namespace {

// Casts the dlsym result to the pointer type; a missing symbol leaves out null and returns false,
// which stops the chain in LoadInto.
template <typename Function>
bool Resolve(void *handle, const char *name, Function *out) {
  *out = reinterpret_cast<Function>(::dlsym(handle, name));
  return *out != nullptr;
}

// The library stays loaded for the process's life: it is small next to the
// cost of loading it again, and unloading it under a live connection would
// leave the connection's code unmapped.
bool LoadInto(BusLibrary *library) {
  // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the library's symbols out of
  // the global namespace.
  void *handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  return Resolve(handle, "sd_bus_new", &library->busNew) &&
         Resolve(handle, "sd_bus_set_address", &library->setAddress) &&
         Resolve(handle, "sd_bus_set_bus_client", &library->setBusClient) &&
         Resolve(handle, "sd_bus_set_method_call_timeout", &library->setMethodCallTimeout) &&
         Resolve(handle, "sd_bus_start", &library->start) &&
         Resolve(handle, "sd_bus_flush_close_unref", &library->flushCloseUnref) &&
         Resolve(handle, "sd_bus_message_new_method_call", &library->newMethodCall) &&
         Resolve(handle, "sd_bus_message_append", &library->append) &&
         Resolve(handle, "sd_bus_message_open_container", &library->openContainer) &&
         Resolve(handle, "sd_bus_message_close_container", &library->closeContainer) &&
         Resolve(handle, "sd_bus_message_enter_container", &library->enterContainer) &&
         Resolve(handle, "sd_bus_message_exit_container", &library->exitContainer) &&
         Resolve(handle, "sd_bus_message_read", &library->read) &&
         Resolve(handle, "sd_bus_message_unref", &library->messageUnref) &&
         Resolve(handle, "sd_bus_call", &library->call) &&
         Resolve(handle, "sd_bus_error_free", &library->errorFree) &&
         Resolve(handle, "sd_pid_get_session", &library->pidGetSession);
}

bool IsPlainAddressByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

}  // namespace

const BusLibrary *LoadBusLibrary() noexcept {
  // The lambda runs once, even with concurrent callers, so every later call returns the same table
  // or the same null.
  static const BusLibrary *const loaded = [] {
    static BusLibrary library;
    return LoadInto(&library) ? &library : nullptr;
  }();
  return loaded;
}

std::string UnixBusAddress(const std::string &socketPath) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string address = "unix:path=";
  for (unsigned char c : socketPath) {
    if (IsPlainAddressByte(c)) {
      address += static_cast<char>(c);
    } else {
      address += '%';
      // Each escaped byte becomes two lowercase hex digits: a space (0x20) becomes %20.
      address += kHex[c >> 4];
      address += kHex[c & 0xf];
    }
  }
  return address;
}

UniqueBus OpenSystemBus(const BusLibrary &library, uint64_t callTimeoutMicroseconds,
                        int *error) noexcept {
  *error = -ENOMEM;
  // With error preset to -ENOMEM, an exception while building the address is reported as out of
  // memory.
  try {
    const std::string address = UnixBusAddress(SystemPath("run/dbus/system_bus_socket"));
    sd_bus *raw = nullptr;
    *error = library.busNew(&raw);
    if (*error < 0) return UniqueBus(nullptr, BusCloser{&library});
    UniqueBus bus(raw, BusCloser{&library});
    // Each step stores its negative errno in error before the chain stops; the reset closes the
    // half-made connection, so the caller gets null along with the cause.
    if ((*error = library.setAddress(bus.get(), address.c_str())) < 0 ||
        (*error = library.setBusClient(bus.get(), 1)) < 0 ||
        (*error = library.setMethodCallTimeout(bus.get(), callTimeoutMicroseconds)) < 0 ||
        (*error = library.start(bus.get())) < 0) {
      bus.reset();
    }
    return bus;
  } catch (...) {
    return UniqueBus(nullptr, BusCloser{&library});
  }
}

}  // namespace tolvan::auth
