// Asking for rights on a reference, and the sets of granted rights handed
// back.
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/auth/approval_subject.hpp"
#include "platform/auth/authorization.h"
#include "platform/auth/judgement/rights_judgement.hpp"
#include "platform/auth/reference_contents.hpp"

namespace {

// The change named in the environment, if any; false when one is named and
// does not read.
bool ReadChange(const AuthorizationEnvironment *environment,
                std::optional<tolvan::auth::ChangeSummary> *change) {
  if (environment == nullptr) return true;
  if (environment->count > 0 && environment->items == nullptr) return false;
  for (uint32_t i = 0; i < environment->count; ++i) {
    const AuthorizationItem &item = environment->items[i];
    if (item.name == nullptr || std::strcmp(item.name, kTolvanAuthorizationEnvironmentChange) != 0) {
      continue;
    }
    if (item.value == nullptr && item.valueLength > 0) return false;
    tolvan::auth::ChangeSummary summary;
    const std::string_view bytes(static_cast<const char *>(item.value), item.valueLength);
    if (!tolvan::auth::DecodeChangeSummary(bytes, &summary)) return false;
    *change = std::move(summary);
  }
  return true;
}

bool IsWellFormed(const AuthorizationRights &rights) {
  if (rights.count > 0 && rights.items == nullptr) return false;
  for (uint32_t i = 0; i < rights.count; ++i) {
    if (rights.items[i].name == nullptr) return false;
  }
  return true;
}

// The admin right is judged at most once per call, however often it is
// listed, and not at all when the reference already holds it; every other
// right is unknown and denied. Granted with kAuthorizationFlagExtendRights,
// it stays with the reference.
class RightsJudge {
 public:
  RightsJudge(AuthorizationRef reference, AuthorizationFlags flags,
              std::optional<tolvan::auth::ChangeSummary> change)
      : reference_(reference), flags_(flags), change_(std::move(change)) {}

  OSStatus Judge(const AuthorizationItem &item) {
    if (std::strcmp(item.name, kAuthorizationRightExecute) != 0) return errAuthorizationDenied;
    if (reference_->adminRightGranted) return errAuthorizationSuccess;
    if (!adminJudged_) {
      adminStatus_ = JudgeAdmin();
      adminJudged_ = true;
      if (adminStatus_ == errAuthorizationSuccess &&
          (flags_ & kAuthorizationFlagExtendRights) != 0) {
        reference_->adminRightGranted = true;
        reference_->adminRightGrantedBy = judgedBy_;
      }
    }
    return adminStatus_;
  }

 private:
  // The reference's process asks; this process's own program is what the
  // right lets run as root.
  OSStatus JudgeAdmin() noexcept {
    try {
      tolvan::auth::ApprovalSubject subject =
          tolvan::auth::DescribeRightsRequest(reference_->requester);
      subject.change = change_;
      return tolvan::auth::JudgeAdminRight(flags_, subject, &judgedBy_);
    } catch (const std::bad_alloc &) {
      return memFullErr;
    }
  }

  AuthorizationRef reference_;
  AuthorizationFlags flags_;
  std::optional<tolvan::auth::ChangeSummary> change_;
  bool adminJudged_ = false;
  const char *judgedBy_ = nullptr;
  OSStatus adminStatus_ = errAuthorizationDenied;
};

// One block: the set, its items, then the names; a single free() releases
// it all, so a caller that frees it by hand does no harm either.
AuthorizationItemSet *NewGrantedSet(const AuthorizationRights &rights, const bool *granted) {
  size_t count = 0;
  size_t namesSize = 0;
  for (uint32_t i = 0; i < rights.count; ++i) {
    if (!granted[i]) continue;
    ++count;
    namesSize += std::strlen(rights.items[i].name) + 1;
  }
  size_t itemsOffset = sizeof(AuthorizationItemSet);
  size_t namesOffset = itemsOffset + count * sizeof(AuthorizationItem);
  auto *block = static_cast<unsigned char *>(std::calloc(1, namesOffset + namesSize));
  if (block == nullptr) return nullptr;
  auto *set = reinterpret_cast<AuthorizationItemSet *>(block);
  auto *items = reinterpret_cast<AuthorizationItem *>(block + itemsOffset);
  char *names = reinterpret_cast<char *>(block + namesOffset);
  set->count = static_cast<uint32_t>(count);
  set->items = count > 0 ? items : nullptr;
  for (uint32_t i = 0; i < rights.count; ++i) {
    if (!granted[i]) continue;
    size_t length = std::strlen(rights.items[i].name) + 1;
    std::memcpy(names, rights.items[i].name, length);
    items->name = names;
    ++items;
    names += length;
  }
  return set;
}

// A status that ends the call even when partial rights are accepted.
bool EndsRequest(OSStatus status) {
  return status != errAuthorizationSuccess && status != errAuthorizationDenied;
}

}  // namespace

extern "C" OSStatus AuthorizationCopyRights(AuthorizationRef authorization,
                                            const AuthorizationRights *rights,
                                            const AuthorizationEnvironment *environment,
                                            AuthorizationFlags flags,
                                            AuthorizationRights **authorizedRights) {
  if (authorizedRights != nullptr) *authorizedRights = nullptr;
  if (!tolvan::auth::IsReference(authorization)) return errAuthorizationInvalidRef;
  if (rights == nullptr || !IsWellFormed(*rights)) return errAuthorizationInvalidSet;
  if ((flags & ~tolvan::auth::kKnownFlags) != 0) return errAuthorizationInvalidFlags;
  const bool partial = (flags & kAuthorizationFlagPartialRights) != 0;
  std::optional<tolvan::auth::ChangeSummary> change;
  try {
    if (!ReadChange(environment, &change)) return errAuthorizationInvalidSet;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }

  bool *granted = static_cast<bool *>(std::calloc(rights->count + 1, sizeof(bool)));
  if (granted == nullptr) return memFullErr;
  RightsJudge judge(authorization, flags, std::move(change));
  OSStatus status = errAuthorizationSuccess;
  for (uint32_t i = 0; i < rights->count; ++i) {
    OSStatus itemStatus = judge.Judge(rights->items[i]);
    granted[i] = itemStatus == errAuthorizationSuccess;
    if (itemStatus != errAuthorizationSuccess && (!partial || EndsRequest(itemStatus))) {
      status = itemStatus;
      break;
    }
  }
  if (status == errAuthorizationSuccess && authorizedRights != nullptr) {
    *authorizedRights = NewGrantedSet(*rights, granted);
    if (*authorizedRights == nullptr) status = memFullErr;
  }
  std::free(granted);
  return status;
}

extern "C" OSStatus AuthorizationFreeItemSet(AuthorizationItemSet *set) {
  if (set == nullptr) return errAuthorizationInvalidSet;
  std::free(set);
  return errAuthorizationSuccess;
}
