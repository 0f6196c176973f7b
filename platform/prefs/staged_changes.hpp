// The pairs staged for one domain and not yet saved: values to set and keys
// to remove, kept apart so that a removal needs no marker value.
#ifndef TOLVAN_PLATFORM_PREFS_STAGED_CHANGES_HPP
#define TOLVAN_PLATFORM_PREFS_STAGED_CHANGES_HPP

#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"

namespace tolvan::prefs {

class StagedChanges {
 public:
  // A null value stages the removal of key; the later of two changes to a
  // key wins. noErr, or memFullErr when memory runs out (the change is not
  // staged).
  [[nodiscard]] OSStatus Stage(CFStringRef key, CFTypeRef value);

  // Stages every pair of pairs whose key is a string, as Stage one by one
  // would. noErr, or memFullErr when memory runs out (some are staged).
  [[nodiscard]] OSStatus StageAll(CFDictionaryRef pairs);

  // Whether key has a staged change; *value is then the staged value
  // (borrowed), or null for a staged removal.
  bool Lookup(CFStringRef key, CFTypeRef *value) const;

  // Applies every change to dictionary. noErr, or memFullErr when memory runs
  // out, and the dictionary then holds only some of them.
  [[nodiscard]] OSStatus ApplyTo(CFMutableDictionaryRef dictionary) const;

  // The keys with a staged change, set or removed, in ascending order, and
  // entry for entry the value each is set to (null for a removal): all
  // borrowed, valid while the changes are. False when memory runs out.
  [[nodiscard]] bool CopyChanges(std::vector<CFStringRef> *keys,
                                 std::vector<CFTypeRef> *values) const;

  bool empty() const;
  void Clear();

 private:
  CFRef<CFMutableDictionaryRef> values_;
  CFRef<CFMutableDictionaryRef> removals_;
};

}  // namespace tolvan::prefs

#endif
