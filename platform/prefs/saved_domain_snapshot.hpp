// One reading of a domain's saved pairs, as an index view: the index file
// beside the domain's file when it records that very file, else an index
// built in memory from the parsed file. Either way the XML file is the
// truth; the index file only spares parsing it.
#ifndef TOLVAN_PLATFORM_PREFS_SAVED_DOMAIN_SNAPSHOT_HPP
#define TOLVAN_PLATFORM_PREFS_SAVED_DOMAIN_SNAPSHOT_HPP

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/prefs/preference_index_view.hpp"
#include "unix/mapped_file.hpp"

namespace tolvan::prefs {

enum class IndexUse {
  kUse,
  // Parse the file even when the index matches it: after a lookup found the
  // index damaged past its header.
  kIgnore,
};

class SavedDomainSnapshot {
 public:
  enum class Source { kNoFile, kIndexFile, kParsedFile };

  // Reads app_id's domain under root, folders walked and the file checked
  // as for a save. The index file serves (with kUse) when it is a file the
  // store trusts, whole, of this version, and records the device, inode,
  // size and modification time of the file just opened, which stays open
  // until then so that no other file can have taken its inode. A corrupt
  // file reads as empty, a missing one too. noErr, or EINVAL for an invalid
  // application id or machine id, EPERM or ELOOP for an untrusted path, EIO,
  // memFullErr, or another errno of the failed call.
  [[nodiscard]] static OSStatus Load(std::string_view root, std::string_view app_id, IndexUse use,
                                     SavedDomainSnapshot *snapshot);

  Source source() const { return source_; }
  const IndexView &view() const { return view_; }

  // Whether the domain's file is still the one this snapshot read, by one
  // lstat of its path: the same device, inode, size, modification and
  // change times, mode, owner and link count. The store never changes its
  // file in place, and anything else that does changes the change time.
  // False when there was no file.
  bool IsCurrent() const;

  // Whether a save has replaced the index file this snapshot maps, seen in
  // the mapping itself: no system call. False when it maps no index file.
  bool IsMarkedReplaced() const {
    return source_ == Source::kIndexFile && view_.Replaced();
  }

 private:
  [[nodiscard]] OSStatus ReadFile(int folder, const std::string &name, IndexUse use);
  [[nodiscard]] bool UseIndexFile(int folder, const std::string &name);
  [[nodiscard]] OSStatus UseParsedFile(int file);
  [[nodiscard]] OSStatus UseEmptyDomain();
  [[nodiscard]] OSStatus UseBuiltIndex(CFDictionaryRef pairs);

  Source source_ = Source::kNoFile;
  std::string path_;
  struct stat status_ {};
  MappedFile mapping_;
  std::vector<unsigned char> built_;
  IndexView view_;
};

}  // namespace tolvan::prefs

#endif
