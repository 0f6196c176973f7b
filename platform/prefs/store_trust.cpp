/*
 * Opens store folders and checks store files against one trust policy, built from the effective
 * user id, the group and other write bits, and RootStickyFolders::kOnTheWay.
 */
#include "platform/prefs/store_trust.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvan::prefs {
namespace {

TrustPolicy StoreTrust() {
  return TrustPolicy{::geteuid(), S_IWGRP | S_IWOTH, RootStickyFolders::kOnTheWay};
}

}  // namespace

int OpenStoreFolder(std::string_view path, MissingFolders missing, UniqueFd *folder) {
  // The path is opened relative to AT_FDCWD, so only an absolute path is accepted; anything else
  // gives EINVAL.
  if (path.empty() || path.front() != '/') return EINVAL;
  TrustResult result;
  UniqueFd opened =
      OpenTrustedPath(AT_FDCWD, path, TrustedKind::kFolder, StoreTrust(), missing, &result);
  if (!opened) return result.error;
  *folder = std::move(opened);
  // Answers 0, the value callers compare with noErr.
  return 0;
}

bool IsTrustedStoreFile(const struct stat &status) {
  return CheckTrusted(status, TrustedKind::kFile, StoreTrust(), false) == TrustFault::kTrusted;
}

}  // namespace tolvan::prefs
