// A save that rebuilds only what it changes: the new domain file and the
// entries of its index are put together from the unchanged pairs of the
// old ones, copied byte for byte, and the changed pairs, written by the
// XML writer and encoded as the builder does. The result is the very text
// and index a save that wrote the whole dictionary would make.
//
// The old index says which pairs the old file holds and in which order;
// the old file's text is cut into one span per pair where each pair's key
// line begins (a tab, <key>, the key, </key>: the writer puts every pair of
// the root dictionary on lines of its own, indented once, and nothing
// nested or escaped can look like such a line). Every span must begin with
// the line of the key the index has in that place, and the spans must fill
// the dictionary exactly; anything else, or a check of the index that
// fails, makes the save write the whole dictionary instead, so that what
// is written never depends on this path.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_FILE_SPLICE_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_FILE_SPLICE_HPP

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/prefs/preference_index_builder.hpp"
#include "platform/prefs/preference_index_view.hpp"
#include "platform/prefs/staged_changes.hpp"
#include "unix/mapped_file.hpp"

namespace tolvan::prefs {

// The new domain file's text and its index, all but the header that names
// the file once it is written.
struct SplicedFiles {
  std::vector<unsigned char> xml;
  IndexAssembler index;
};

// The splice of old_text, a domain file's text, and view, the index that
// matches it: what SpliceSource::Splice does with the mapped files.
[[nodiscard]] OSStatus SpliceText(const IndexView &view, std::string_view old_text,
                                  const StagedChanges &changes, SplicedFiles *spliced);

// The domain's file and its index as a save found them under the lock,
// both mapped.
class SpliceSource {
 public:
  // file is the domain's file, open, and status its fstat. False when its
  // index does not match it (none, stale, replaced, another version, not
  // trusted) or a mapping fails: the save then reads the file whole.
  [[nodiscard]] bool Open(int folder, const std::string &name, int file,
                          const struct stat &status);

  explicit operator bool() const { return static_cast<bool>(xml_); }
  void Close();

  const IndexView &view() const { return view_; }

  // The files with changes applied, into *spliced. noErr; any other answer
  // (the old files do not agree, a check fails, a value the writer or the
  // encoding refuses, no memory) means the caller writes the whole
  // dictionary, which reports what is wrong with a value on its own.
  [[nodiscard]] OSStatus Splice(const StagedChanges &changes, SplicedFiles *spliced) const;

 private:
  MappedFile xml_;
  MappedFile index_;
  IndexView view_;
};

}  // namespace tolvan::prefs

#endif
