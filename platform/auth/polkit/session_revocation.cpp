/*
 * Looks up the calling process's logind session through the loaded bus library, reaches polkit,
 * and asks it to revoke that session's temporary grants; each stage that stops early maps to its
 * own SessionRevocation.
 */
#include "platform/auth/polkit/session_revocation.hpp"

#include <cstdlib>
#include <memory>

#include "platform/auth/polkit/polkit_authority.hpp"
#include "platform/auth/polkit/system_bus.hpp"

namespace tolvan::auth {
namespace {

struct FreeText {
  void operator()(char *text) const noexcept { std::free(text); }
};

}  // namespace

SessionRevocation RevokeOwnSessionAuthorizations(std::string *session) noexcept {
  try {
    const BusLibrary *library = LoadBusLibrary();
    if (library == nullptr) return SessionRevocation::kNoSession;
    char *raw = nullptr;
    // Pid 0 names the calling process; an error or a null id means there is no session whose
    // grants polkit could keep.
    if (library->pidGetSession(0, &raw) < 0 || raw == nullptr) return SessionRevocation::kNoSession;
    const std::unique_ptr<char, FreeText> id(raw);
    *session = id.get();
    PolkitReach reach = PolkitAuthority::Reach();
    if (reach.presence == PolkitPresence::kAbsent) return SessionRevocation::kNoPolkit;
    if (!reach.authority) return SessionRevocation::kFailed;
    return reach.authority->RevokeSession(id.get()) ? SessionRevocation::kRevoked
                                                    : SessionRevocation::kFailed;
  } catch (...) {
    return SessionRevocation::kFailed;
  }
}

}  // namespace tolvan::auth
