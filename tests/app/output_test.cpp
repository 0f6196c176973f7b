// One table of hostile text, as a key and as a value, through every output
// of tolvan-prefs that shows stored text: `read` (a value alone and every
// pair), `watch` and `history` lines. What one user stored reaches another
// user's terminal only through the readable rule
// (platform/base/readable_text.hpp). The strings are made of UTF-16 units,
// so that the one string without a UTF-8 form, an unpaired surrogate, is
// among them.
#include "app/output.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/history_command.hpp"
#include "app/watch_command.hpp"
#include "platform/cf/cf.h"
#include "platform/prefs/preference_history.hpp"

namespace tolvan::app {
namespace {

struct Hostile {
  const char *what;
  std::u16string units;
  std::string alone;   // a value `read KEY` prints
  std::string member;  // a key or value among others
};

const Hostile kHostile[] = {
    {"plain", u"plain.key", "plain.key", "plain.key"},
    {"ESC sequence", u"red\x1b[31m", "red\\x1b[31m", "\"red\\x1b[31m\""},
    {"C1 control", u"csi\x9b" u"2J", "csi\\u009b2J", "\"csi\\u009b2J\""},
    {"bidi override", u"\x202e" u"gpj.exe", "\\u202egpj.exe", "\"\\u202egpj.exe\""},
    {"invalid UTF-8", u"bad\xd800" u"x", "bad\\xed\\xa0\\x80x", "\"bad\\xed\\xa0\\x80x\""},
    {"newline", u"one\ntwo", "one\\x0atwo", "\"one\\x0atwo\""},
};

CFRef<CFStringRef> StringOf(const std::u16string &units) {
  std::vector<UniChar> characters(units.begin(), units.end());
  return CFRef<CFStringRef>::Adopt(CFStringCreateWithCharacters(
      kCFAllocatorDefault, characters.data(), static_cast<CFIndex>(characters.size())));
}

CFRef<CFDictionaryRef> DictionaryOf(const char *const *keys, const void **values,
                                    CFIndex count) {
  std::vector<CFStringRef> names;
  for (CFIndex i = 0; i < count; ++i) {
    names.push_back(TolvanCFStringMakeConstant(keys[i]));
  }
  return CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
      kCFAllocatorDefault, reinterpret_cast<const void **>(names.data()), values, count,
      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// What `read` writes for value.
std::string Printed(CFTypeRef value) {
  char *buffer = nullptr;
  size_t size = 0;
  std::FILE *out = ::open_memstream(&buffer, &size);
  if (out == nullptr) return "(no stream)";
  const bool printed = PrintReadable(value, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return printed ? text : "(not printed)";
}

// A record of the journal as the tool's reply holds it: text a caller
// chose as its user, program, key and new value.
CFRef<CFDictionaryRef> RecordOf(CFStringRef text) {
  const int64_t numbers[] = {7, 1000, 42};
  CFRef<CFNumberRef> boxed[3];
  for (size_t i = 0; i < 3; ++i) {
    boxed[i] = CFRef<CFNumberRef>::Adopt(
        CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &numbers[i]));
  }
  auto time = CFRef<CFDateRef>::Adopt(CFDateCreate(kCFAllocatorDefault, 0));
  const char *change_keys[] = {prefs::kChangeKeyKey, prefs::kChangeAfterKey};
  const void *change_values[] = {text, text};
  auto change = DictionaryOf(change_keys, change_values, 2);
  const void *members[] = {change.get()};
  auto changes = CFRef<CFArrayRef>::Adopt(
      CFArrayCreate(kCFAllocatorDefault, members, 1, &kCFTypeArrayCallBacks));
  const char *keys[] = {prefs::kRecordIdKey,   prefs::kRecordTimeKey,      prefs::kRecordUserKey,
                        prefs::kRecordUidKey,  prefs::kRecordAuthorityKey, prefs::kRecordProgramKey,
                        prefs::kRecordPidKey,  prefs::kRecordAppliedKey,   prefs::kRecordChangesKey};
  const void *values[] = {boxed[0].get(), time.get(),     text,
                              boxed[1].get(), CFSTR("own"),   text,
                              boxed[2].get(), kCFBooleanTrue, changes.get()};
  return DictionaryOf(keys, values, 9);
}

TEST(Output, ShowsHostileTextOnlyThroughTheReadableRule) {
  for (const Hostile &h : kHostile) {
    const auto text = StringOf(h.units);
    ASSERT_TRUE(text) << h.what;
    EXPECT_EQ(Printed(text.get()), h.alone + "\n") << h.what;

    const void *key = text.get();
    const void *value = text.get();
    auto pairs = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
        kCFAllocatorDefault, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks,
        &kCFTypeDictionaryValueCallBacks));
    EXPECT_EQ(Printed(pairs.get()), "{\n    " + h.member + " = " + h.member + ";\n}\n") << h.what;

    EXPECT_EQ(ChangeLine(text.get(), text.get(), nullptr), h.member + ": " + h.member + " -> (none)")
        << h.what;

    std::string lines;
    ASSERT_TRUE(RecordLines(RecordOf(text.get()).get(), nullptr, &lines)) << h.what;
    EXPECT_EQ(lines, "7 2001-01-01T00:00:00Z " + h.member + "(1000) own " + h.member + "[42] " +
                         h.member + ": (none) -> " + h.member + "\n")
        << h.what;
  }
}

}  // namespace
}  // namespace tolvan::app
