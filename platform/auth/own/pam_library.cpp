/*
 * Loads the PAM library at run time and resolves the five entry points the password check calls.
 */
#include "platform/auth/own/pam_library.hpp"

#include <dlfcn.h>

namespace tolvan::auth {
namespace {

constexpr char kPamSoname[] = "libpam.so.0";

template <typename Function>
bool Resolve(void *library, const char *name, Function *out) {
  *out = reinterpret_cast<Function>(::dlsym(library, name));
  return *out != nullptr;
}

bool Load(PamLibrary *pam) {
  void *library = ::dlopen(kPamSoname, RTLD_NOW | RTLD_LOCAL);
  return library != nullptr && Resolve(library, "pam_start_confdir", &pam->start_confdir) &&
         Resolve(library, "pam_set_item", &pam->set_item) &&
         Resolve(library, "pam_authenticate", &pam->authenticate) &&
         Resolve(library, "pam_acct_mgmt", &pam->acct_mgmt) &&
         Resolve(library, "pam_end", &pam->end);
}

}  // namespace

const PamLibrary *LoadPamLibrary() noexcept {
  static PamLibrary pam;
  // Loaded once, on first use, through a function-local static. A failed load is not tried again:
  // every later call returns null.
  static const bool loaded = Load(&pam);
  return loaded ? &pam : nullptr;
}

}  // namespace tolvan::auth
