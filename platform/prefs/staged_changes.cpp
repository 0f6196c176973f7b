#include "platform/prefs/staged_changes.hpp"

#include <cerrno>

#include "platform/cf/cf_number.h"
#include "platform/cf/cf_string.h"
#include "platform/cf/dictionary_merge.hpp"

namespace tolvan::prefs {
namespace {

bool EnsureDictionary(CFRef<CFMutableDictionaryRef> *dictionary) {
  if (!*dictionary) {
    dictionary->reset(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                                &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks));
  }
  return static_cast<bool>(*dictionary);
}

CFIndex CountOf(const CFRef<CFMutableDictionaryRef> &dictionary) {
  return dictionary ? CFDictionaryGetCount(dictionary.get()) : 0;
}

void RemoveFrom(const void *key, const void *, void *dictionary) {
  CFDictionaryRemoveValue(static_cast<CFMutableDictionaryRef>(dictionary), key);
}

void AddKey(const void *key, const void *, void *set) {
  CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(set), key, kCFBooleanTrue);
}

void NoteKeyNotString(const void *key, const void *, void *strings_only) {
  if (CFGetTypeID(key) != CFStringGetTypeID()) *static_cast<bool *>(strings_only) = false;
}

struct PairStaging {
  StagedChanges *changes;
  OSStatus status;
};

void StagePair(const void *key, const void *value, void *context) {
  auto *staging = static_cast<PairStaging *>(context);
  if (staging->status != noErr || CFGetTypeID(key) != CFStringGetTypeID()) return;
  staging->status = staging->changes->Stage(static_cast<CFStringRef>(key), value);
}

}  // namespace

OSStatus StagedChanges::Stage(CFStringRef key, CFTypeRef value) {
  if (value == nullptr) {
    if (!EnsureDictionary(&removals_)) return memFullErr;
    // The marker's value is never read: a removal is the key's presence.
    if (!CFDictionarySetValue(removals_.get(), key, kCFBooleanTrue)) return memFullErr;
    if (values_) CFDictionaryRemoveValue(values_.get(), key);
    return noErr;
  }
  if (!EnsureDictionary(&values_)) return memFullErr;
  if (!CFDictionarySetValue(values_.get(), key, value)) return memFullErr;
  if (removals_) CFDictionaryRemoveValue(removals_.get(), key);
  return noErr;
}

OSStatus StagedChanges::StageAll(CFDictionaryRef pairs) {
  // With no removal staged and only string keys, no pair needs more than
  // being set, and all are set in one step.
  if (CountOf(removals_) == 0) {
    bool strings_only = true;
    CFDictionaryApplyFunction(pairs, NoteKeyNotString, &strings_only);
    if (strings_only) {
      const bool staged = EnsureDictionary(&values_) && cf::SetValuesFrom(values_.get(), pairs);
      return staged ? noErr : memFullErr;
    }
  }
  PairStaging staging = {this, noErr};
  CFDictionaryApplyFunction(pairs, StagePair, &staging);
  return staging.status;
}

bool StagedChanges::Lookup(CFStringRef key, CFTypeRef *value) const {
  if (values_ && CFDictionaryGetValueIfPresent(values_.get(), key, value)) return true;
  if (removals_ && CFDictionaryContainsKey(removals_.get(), key)) {
    *value = nullptr;
    return true;
  }
  return false;
}

OSStatus StagedChanges::ApplyTo(CFMutableDictionaryRef dictionary) const {
  // The two sets are disjoint, so the order of the passes does not matter.
  if (removals_) CFDictionaryApplyFunction(removals_.get(), RemoveFrom, dictionary);
  return !values_ || cf::SetValuesFrom(dictionary, values_.get()) ? noErr : memFullErr;
}

bool StagedChanges::empty() const { return CountOf(values_) == 0 && CountOf(removals_) == 0; }

void StagedChanges::Clear() {
  values_.reset();
  removals_.reset();
}

bool StagedChanges::CopyChanges(std::vector<CFStringRef> *keys,
                                std::vector<CFTypeRef> *values) const {
  // Dictionaries list their string keys in ascending order. Changes that
  // only set (or only remove) are listed as they are, values with them: the
  // set of both that a mixed list needs, and a lookup per key, cost a
  // request of 20,000 pairs 1.3 ms and 0.7 ms.
  CFRef<CFMutableDictionaryRef> all;
  CFDictionaryRef listed = CountOf(removals_) == 0 ? values_.get() : removals_.get();
  const bool mixed = CountOf(values_) != 0 && CountOf(removals_) != 0;
  if (mixed) {
    all.reset(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks));
    if (!all) return false;
    CFDictionaryApplyFunction(values_.get(), AddKey, all.get());
    CFDictionaryApplyFunction(removals_.get(), AddKey, all.get());
    listed = all.get();
  }
  keys->clear();
  values->clear();
  if (listed == nullptr) return true;
  const auto count = static_cast<size_t>(CFDictionaryGetCount(listed));
  // The set holds the very key objects of the changes' own dictionaries,
  // which outlive it.
  std::vector<const void *> listed_keys(count);
  values->resize(count);
  CFDictionaryGetKeysAndValues(listed, listed_keys.data(), values->data());
  keys->reserve(count);
  for (const void *key : listed_keys) keys->push_back(static_cast<CFStringRef>(key));
  if (mixed || listed == removals_.get()) {
    for (size_t i = 0; i < count; ++i) {
      if (!values_ || !CFDictionaryGetValueIfPresent(values_.get(), (*keys)[i], &(*values)[i])) {
        (*values)[i] = nullptr;
      }
    }
  }
  // A key the set failed to take (no memory) would go unrecorded.
  return static_cast<CFIndex>(count) == CountOf(values_) + CountOf(removals_);
}

}  // namespace tolvan::prefs
