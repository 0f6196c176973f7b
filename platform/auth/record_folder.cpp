/*
 * Opens <root>/run/tolvan/<kind> in two trusted steps: run/tolvan must be root-only, then the
 * kind's folder root-private. A failure at either step gives an invalid descriptor; with create,
 * missing folders are made instead.
 */
#include "platform/auth/record_folder.hpp"

#include "unix/trusted_path.hpp"

namespace tolvan::auth {

constexpr mode_t kRecordFolderMode = 0700;

UniqueFd OpenRecordFolder(int root, const char *kind, bool create) noexcept {
  TrustResult result;
  UniqueFd records =
      OpenTrustedPath(root, "run/tolvan", TrustedKind::kFolder, kRootOnly,
                      create ? MissingFolders::kCreate : MissingFolders::kFail, &result);
  if (!records) return records;
  // The kind's folder is named relative to the run/tolvan descriptor just checked, so a path
  // swapped after the first step cannot redirect it.
  return create ? OpenOrMakeTrustedFolder(records.get(), kind, kRecordFolderMode, kRootPrivate,
                                          &result)
                : OpenTrustedEntry(records.get(), kind, TrustedKind::kFolder, 0, kRootPrivate,
                                   &result);
}

}  // namespace tolvan::auth
