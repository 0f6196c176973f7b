// The PAM library, loaded only when a password is checked: most runs of the
// tool and of tolvan-prefs never check one, and linking it would map libpam
// (with libaudit and libcap-ng) into every start. Loaded by its soname, so
// the loader's trusted directories are searched (a set-user-ID process
// ignores LD_LIBRARY_PATH), once per process, and never unloaded.
#ifndef TOLVAN_PLATFORM_AUTH_OWN_PAM_LIBRARY_HPP
#define TOLVAN_PLATFORM_AUTH_OWN_PAM_LIBRARY_HPP

#include <security/pam_appl.h>

namespace tolvan::auth {

struct PamLibrary {
  decltype(&::pam_start_confdir) start_confdir;
  decltype(&::pam_set_item) set_item;
  decltype(&::pam_authenticate) authenticate;
  decltype(&::pam_acct_mgmt) acct_mgmt;
  decltype(&::pam_end) end;
};

// The library's functions, or null when it cannot be loaded or lacks one.
// Call as root (RootOperation::kCheckPassword): loading runs the library's
// initialisers.
[[nodiscard]] const PamLibrary *LoadPamLibrary() noexcept;

}  // namespace tolvan::auth

#endif
