// A save's splice on arbitrary old files: the input is an index (its
// length first, four bytes little-endian; its checks made right, so that
// mutations reach what lies behind them) and then the domain file's text.
// Whatever the bytes, nothing reads out of bounds; and a splice that
// succeeds on old files that agree (the text parses as a dictionary of
// the index's keys) gives a text that parses as a dictionary of those keys
// as the changes leave them, and an index that reads whole with as many
// pairs.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/index_checks.hpp"
#include "platform/cf/cf.h"
#include "platform/cf/cf_property_list.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_file_splice.hpp"
#include "platform/prefs/preference_index_view.hpp"

namespace {

using namespace tolvan::prefs;
using tolvan::CFRef;

// One key added, one removed, one set that may or may not be there.
constexpr const char *kSetKeys[] = {"m", "k&<1>"};
constexpr const char *kRemovedKey = "b";

CFRef<CFStringRef> String(const char *text) {
  return CFRef<CFStringRef>::Adopt(
      CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
}

StagedChanges Changes() {
  StagedChanges changes;
  for (const char *key : kSetKeys) {
    if (changes.Stage(String(key).get(), kCFBooleanTrue) != noErr) std::abort();
  }
  if (changes.Stage(String(kRemovedKey).get(), nullptr) != noErr) std::abort();
  return changes;
}

std::set<std::string> KeysAfter(std::set<std::string> keys) {
  for (const char *key : kSetKeys) keys.emplace(key);
  keys.erase(kRemovedKey);
  return keys;
}

// The keys of a text that parses as a dictionary; false when it does not.
bool KeysOfText(std::string_view text, std::set<std::string> *names) {
  auto data = CFRef<CFDataRef>::Adopt(
      CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(text.data()),
                   static_cast<CFIndex>(text.size())));
  auto list = CFRef<CFPropertyListRef>::Adopt(CFPropertyListCreateFromXMLData(
      kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr));
  if (!list || CFGetTypeID(list.get()) != CFDictionaryGetTypeID()) return false;
  const auto dictionary = static_cast<CFDictionaryRef>(list.get());
  std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(dictionary)));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
  for (const void *key : keys) {
    const auto string = static_cast<CFStringRef>(key);
    std::string name(
        static_cast<size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(string),
                                                              kCFStringEncodingUTF8)) + 1,
        '\0');
    if (!CFStringGetCString(string, name.data(), static_cast<CFIndex>(name.size()),
                            kCFStringEncodingUTF8)) {
      return false;
    }
    name.resize(std::char_traits<char>::length(name.c_str()));
    names->insert(name);
  }
  return true;
}

std::set<std::string> KeysOf(const IndexView &view) {
  std::set<std::string> keys;
  (void)view.VisitPairs([&keys](const IndexPair &pair) {
    keys.emplace(pair.key);
    return true;
  });
  return keys;
}

void CheckSplice(const std::vector<unsigned char> &index, std::string_view text) {
  IndexView view;
  if (!view.Open(index.data(), index.size())) return;
  SplicedFiles spliced;
  if (SpliceText(view, text, Changes(), &spliced) != noErr) return;
  // Old files that agree give new ones that agree.
  std::set<std::string> old_keys;
  if (!KeysOfText(text, &old_keys) || old_keys != KeysOf(view)) return;
  const std::set<std::string> expected = KeysAfter(old_keys);
  std::set<std::string> new_keys;
  if (!KeysOfText(std::string_view(reinterpret_cast<const char *>(spliced.xml.data()),
                                   spliced.xml.size()),
                  &new_keys) ||
      new_keys != expected) {
    std::abort();
  }
  std::vector<unsigned char> new_index;
  if (spliced.index.Finish(index::StoreIdentity{}, &new_index) != noErr) std::abort();
  IndexView written;
  if (!written.Open(new_index.data(), new_index.size()) ||
      written.pair_count() != expected.size() ||
      written.VisitPairs([](const IndexPair &) { return true; }) != IndexRead::kFound) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const size_t index_size = index::LoadU32(data);
  if (index_size > size - 4) return 0;
  std::vector<unsigned char> index(data + 4, data + 4 + index_size);
  const std::string_view text(reinterpret_cast<const char *>(data + 4 + index_size),
                              size - 4 - index_size);
  CheckSplice(index, text);
  index::MakeChecksRight(index);
  CheckSplice(index, text);
  return 0;
}
