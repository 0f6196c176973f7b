// Dictionaries: canonical enumeration order, copies, replacement and
// removal, callbacks, and many keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/dictionary_merge.hpp"

namespace tolvan {
namespace {

// Adopt takes over the +1 reference from the create call, and the CFRef releases it when it goes
// away.
CFRef<CFStringRef> String(const std::string &text) {
  return CFRef<CFStringRef>::Adopt(
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
}

CFRef<CFNumberRef> Integer(int64_t value) {
  // The number is always stored as a 64-bit integer.
  return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

// Capacity 0 lets the dictionary grow. A nonzero capacity is a fixed bound, as
// FixedCapacityRefusesToGrow shows. The type callbacks retain both keys and values.
CFRef<CFMutableDictionaryRef> MutableDictionary(CFIndex capacity = 0) {
  return CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, capacity, &kCFTypeDictionaryKeyCallBacks,
      &kCFTypeDictionaryValueCallBacks));
}

std::vector<const void *> KeysOf(CFDictionaryRef dict) {
  // Returns the keys in enumeration order, without taking references. They stay valid only while
  // the dictionary still holds them.
  std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(dict)));
  CFDictionaryGetKeysAndValues(dict, keys.data(), nullptr);
  return keys;
}

std::string UTF8Of(CFTypeRef string) {
  // Keys longer than the 256-byte buffer make the conversion fail, which fails the test.
  char buffer[256];
  EXPECT_TRUE(CFStringGetCString(static_cast<CFStringRef>(string), buffer, sizeof buffer,
                                 kCFStringEncodingUTF8));
  return buffer;
}

std::vector<std::string> KeyTexts(CFDictionaryRef dict) {
  std::vector<std::string> texts;
  for (const void *key : KeysOf(dict)) texts.push_back(UTF8Of(key));
  return texts;
}

TEST(Dictionary, EnumerationOrderDoesNotDependOnInsertion) {
  // By code points: upper case before lower case, U+00E9 before U+20AC,
  // U+FFFD before a character beyond the BMP (U+1F600), whose surrogate
  // units (D83D DE00) would sort before it.
  // Keys past eight characters differ in the second word, or only in
  // length, or in the first word at a byte past ASCII.
  const std::vector<std::string> sorted = {"",
                                           "A",
                                           "B",
                                           "a",
                                           "ab",
                                           "abcdefgh1",
                                           "abcdefgh2",
                                           "abcdefgh2x",
                                           "abcdefg\xC3\xA9h",
                                           "b",
                                           "z\xC3\xA9",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xEF\xBF\xBD",
                                           "\xF0\x9F\x98\x80"};
  std::vector<std::string> shuffled = sorted;
  // A fixed seed makes the five shuffles the same on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    auto dict = MutableDictionary();
    for (const std::string &key : shuffled) {
      CFDictionarySetValue(dict.get(), String(key).get(), kCFBooleanTrue);
    }
    EXPECT_EQ(KeyTexts(dict.get()), sorted);

    std::vector<CFRef<CFStringRef>> keys;
    std::vector<const void *> raw, values;
    for (const std::string &key : shuffled) keys.push_back(String(key));
    for (auto &key : keys) raw.push_back(key.get());
    values.assign(raw.size(), kCFBooleanFalse);
    // These are the same keys in the same shuffled order, but with false as every value. The order
    // must still match, while equality fails on the values.
    auto immutable = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
        kCFAllocatorDefault, raw.data(), values.data(), static_cast<CFIndex>(raw.size()),
        &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    EXPECT_EQ(KeyTexts(immutable.get()), sorted);
    EXPECT_FALSE(CFEqual(immutable.get(), dict.get())) << "same keys, other values";
  }
}

TEST(Dictionary, KeysOfDifferentTypesOrderByTypeThenValue) {
  auto dict = MutableDictionary();
  auto b = String("b"), a = String("a");
  auto ten = Integer(10), minus = Integer(-3);
  double half = 0.5;
  auto real = CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &half));
  const void *inserted[] = {kCFBooleanTrue, ten.get(), b.get(), real.get(), kCFBooleanFalse,
                            a.get(), minus.get()};
  for (const void *key : inserted) CFDictionarySetValue(dict.get(), key, kCFBooleanTrue);
  // Expected order: strings first, then numbers by value (-3, 0.5, 10) whatever their number type,
  // then false before true.
  EXPECT_EQ(KeysOf(dict.get()),
            (std::vector<const void *>{a.get(), b.get(), minus.get(), real.get(), ten.get(),
                                       kCFBooleanFalse, kCFBooleanTrue}));
  // 1 and 1.0 are one key.
  double one = 1.0;
  auto real_one = CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &one));
  // 1 and 1.0 compare equal, so the second set replaces the first value. The count rises from
  // seven keys only to eight.
  CFDictionarySetValue(dict.get(), Integer(1).get(), CFSTR("integer"));
  CFDictionarySetValue(dict.get(), real_one.get(), CFSTR("real"));
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 8);
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), Integer(1).get()), CFSTR("real"));
}

TEST(Dictionary, CreateKeepsTheLastOfDuplicateKeys) {
  auto key = String("same");
  // CFSTR("same") and the created key are separate objects but equal. The last pair wins, leaving
  // two keys.
  const void *keys[] = {CFSTR("same"), CFSTR("other"), key.get()};
  const void *values[] = {CFSTR("first"), CFSTR("x"), CFSTR("last")};
  auto dict = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
      kCFAllocatorDefault, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
      &kCFTypeDictionaryValueCallBacks));
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 2);
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("same")), CFSTR("last"));

  // Many keys out of order with duplicates, with only value-type keys
  // (found by binary search) and with an array among them (hash index).
  const void *array_values[] = {CFSTR("element")};
  auto array_key = CFRef<CFArrayRef>::Adopt(
      CFArrayCreate(kCFAllocatorDefault, array_values, 1, &kCFTypeArrayCallBacks));
  for (bool with_array : {false, true}) {
    SCOPED_TRACE(with_array ? "with an array key" : "value-type keys");
    std::vector<CFRef<CFTypeRef>> owned;
    std::vector<const void *> many_keys, many_values;
    for (int i = 0; i < 300; ++i) {
      // 37 shares no factor with 100, so i, i + 100 and i + 200 give the same key. Each of the 100
      // keys appears three times, and the last value set for it is the i in 200 to 299.
      int repeated = (i * 37) % 100;  // every key three times
      // release hands the +1 reference to a CFTypeRef holder. owned keeps every key and value
      // alive until the dictionary has been created.
      owned.push_back(CFRef<CFTypeRef>::Adopt(Integer(repeated).release()));
      many_keys.push_back(owned.back().get());
      owned.push_back(CFRef<CFTypeRef>::Adopt(Integer(i).release()));
      many_values.push_back(owned.back().get());
    }
    if (with_array) {
      many_keys.push_back(array_key.get());
      many_values.push_back(kCFBooleanTrue);
    }
    auto many = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
        kCFAllocatorDefault, many_keys.data(), many_values.data(),
        static_cast<CFIndex>(many_keys.size()), &kCFTypeDictionaryKeyCallBacks,
        &kCFTypeDictionaryValueCallBacks));
    // 100 distinct number keys, plus the array when it is given.
    ASSERT_EQ(CFDictionaryGetCount(many.get()), with_array ? 101 : 100);
    for (int i = 200; i < 300; ++i) {
      int64_t value = -1;
      const void *found = CFDictionaryGetValue(many.get(), Integer((i * 37) % 100).get());
      ASSERT_NE(found, nullptr);
      CFNumberGetValue(static_cast<CFNumberRef>(found), kCFNumberSInt64Type, &value);
      EXPECT_EQ(value, i) << "the last of three";
    }
    // Neither 100 nor the string "0" was ever a key. The string differs from the number 0 by type.
    EXPECT_FALSE(CFDictionaryContainsKey(many.get(), Integer(100).get()));
    EXPECT_FALSE(CFDictionaryContainsKey(many.get(), CFSTR("0")));
    EXPECT_EQ(static_cast<bool>(CFDictionaryContainsKey(many.get(), array_key.get())), with_array);
    std::vector<const void *> listed = KeysOf(many.get());
    EXPECT_EQ(listed.front(), Integer(0).get());
    // With the array present it lists last, after all number keys. Otherwise the largest number,
    // 99, is last.
    EXPECT_EQ(listed.back(), with_array ? static_cast<CFTypeRef>(array_key.get())
                                        : static_cast<CFTypeRef>(Integer(99).get()));
  }
}

TEST(Dictionary, SetAddReplaceRemove) {
  auto dict = MutableDictionary();
  // AddValue on a key already present reports true but keeps the old value. ReplaceValue on an
  // absent key adds nothing.
  EXPECT_TRUE(CFDictionaryAddValue(dict.get(), CFSTR("k"), CFSTR("added")));
  EXPECT_TRUE(CFDictionaryAddValue(dict.get(), CFSTR("k"), CFSTR("ignored")));
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("k")), CFSTR("added"));
  CFDictionaryReplaceValue(dict.get(), CFSTR("k"), CFSTR("replaced"));
  CFDictionaryReplaceValue(dict.get(), CFSTR("absent"), CFSTR("nothing"));
  EXPECT_FALSE(CFDictionaryContainsKey(dict.get(), CFSTR("absent")));
  // A separately created, equal string finds and replaces the same entry.
  EXPECT_TRUE(CFDictionarySetValue(dict.get(), String("k").get(), CFSTR("set")));
  const void *value = nullptr;
  ASSERT_TRUE(CFDictionaryGetValueIfPresent(dict.get(), CFSTR("k"), &value));
  EXPECT_EQ(value, CFSTR("set"));
  EXPECT_TRUE(CFDictionaryContainsValue(dict.get(), String("set").get()));
  EXPECT_EQ(CFDictionaryGetCountOfKey(dict.get(), CFSTR("k")), 1);
  CFDictionaryRemoveValue(dict.get(), CFSTR("k"));
  // Removing an absent key is harmless.
  CFDictionaryRemoveValue(dict.get(), CFSTR("k"));
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 0);
  EXPECT_FALSE(CFDictionaryGetValueIfPresent(dict.get(), CFSTR("k"), &value));
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("k")), nullptr);
}

TEST(Dictionary, MutableCopyIsOneLevelDeep) {
  auto inner = MutableDictionary();
  CFDictionarySetValue(inner.get(), CFSTR("c"), Integer(1).get());
  auto outer = MutableDictionary();
  CFDictionarySetValue(outer.get(), CFSTR("a"), inner.get());
  auto copy = CFRef<CFMutableDictionaryRef>::Adopt(
      CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, outer.get()));
  // The copy holds the very same inner dictionary, not a copy of it.
  EXPECT_EQ(CFDictionaryGetValue(copy.get(), CFSTR("a")), inner.get()) << "values are shared";
  CFDictionarySetValue(copy.get(), CFSTR("b"), Integer(2).get());
  EXPECT_FALSE(CFDictionaryContainsKey(outer.get(), CFSTR("b")));
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(copy.get(), CFSTR("a")), inner.get()));
  // CreateCopy takes a snapshot. Removing a from copy afterwards leaves frozen with both a and b.
  auto frozen = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreateCopy(kCFAllocatorDefault, copy.get()));
  EXPECT_TRUE(CFEqual(frozen.get(), copy.get()));
  CFDictionaryRemoveValue(copy.get(), CFSTR("a"));
  EXPECT_EQ(CFDictionaryGetCount(frozen.get()), 2);
}

TEST(Dictionary, CallBacksRetainAndCopyStringKeysCopy) {
  auto key = CFRef<CFMutableStringRef>::Adopt(CFStringCreateMutable(kCFAllocatorDefault, 0));
  CFStringAppend(key.get(), CFSTR("mutable"));
  auto value = Integer(5000);
  {
    auto dict = MutableDictionary();
    CFDictionarySetValue(dict.get(), key.get(), value.get());
    // The key and the value each hold their creator's reference plus the dictionary's.
    EXPECT_EQ(CFGetRetainCount(key.get()), 2);
    EXPECT_EQ(CFGetRetainCount(value.get()), 2);
    // Setting the same value again retains the new one and releases the old one, so the count
    // stays at 2.
    CFDictionarySetValue(dict.get(), key.get(), value.get());
    EXPECT_EQ(CFGetRetainCount(value.get()), 2) << "replacing releases the old value";
  }
  // Destroying the dictionary released its references, leaving only the creator's.
  EXPECT_EQ(CFGetRetainCount(key.get()), 1);
  EXPECT_EQ(CFGetRetainCount(value.get()), 1);

  // The copy-string key callbacks store a copy of the mutable key. A later append to the original
  // does not change the stored key, and the original gains no reference.
  auto copying = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(copying.get(), key.get(), value.get());
  CFStringAppend(key.get(), CFSTR("-changed"));
  EXPECT_EQ(KeyTexts(copying.get()), std::vector<std::string>{"mutable"});
  EXPECT_EQ(CFGetRetainCount(key.get()), 1) << "the key was copied, not retained";

  static const int markers[2] = {};
  // With null callbacks, pointers are stored as given and compared by identity. markers[0] is only
  // a value, never a key.
  auto raw = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr));
  CFDictionarySetValue(raw.get(), &markers[1], &markers[0]);
  EXPECT_EQ(CFDictionaryGetValue(raw.get(), &markers[1]), &markers[0]);
  EXPECT_FALSE(CFDictionaryContainsKey(raw.get(), &markers[0]));
}

TEST(Dictionary, FixedCapacityRefusesToGrow) {
  auto dict = MutableDictionary(1);
  EXPECT_TRUE(CFDictionarySetValue(dict.get(), CFSTR("a"), kCFBooleanTrue));
  EXPECT_FALSE(CFDictionarySetValue(dict.get(), CFSTR("b"), kCFBooleanTrue));
  // Replacing the value of a present key takes no extra room, so it succeeds at full capacity.
  EXPECT_TRUE(CFDictionarySetValue(dict.get(), CFSTR("a"), kCFBooleanFalse)) << "replacing needs no room";
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 1);
}

std::vector<int> ManyKeys() {
  std::vector<int> keys;
  // 7 shares no factor with 3001, so the 3000 keys are distinct and come out of numeric order.
  for (int i = 0; i < 3000; ++i) keys.push_back(i * 7 % 3001);
  return keys;
}

// Setting one dictionary's pairs in another at once must end as setting
// them one by one does: the source's value wins, the destination's other
// keys stay, the order holds, and a fixed capacity still bounds it.
TEST(Dictionary, SetValuesFromEndsAsSettingEachPair) {
  struct Case {
    const char *name;
    std::vector<int> destination;  // keys, each with the value -key
    std::vector<int> source;       // keys, each with the value key
    CFIndex capacity;
    bool fits;
    bool immutable_source = false;  // found by its order, without an index
  };
  // The capacity 2999 is one short of the 3000 keys, so that case must fail. For {1, 2} merged
  // with {2, 3}, the shared key 2 leaves three keys, which fit in 3.
  const Case cases[] = {
      {"into an empty dictionary", {}, {5, 1, 3}, 0, true},
      {"overlapping keys", {1, 2, 3}, {3, 4, 1}, 0, true},
      {"a source of many pairs", {7, 100}, ManyKeys(), 0, true},
      {"many pairs into an empty dictionary", {}, ManyKeys(), 0, true},
      {"many pairs past a capacity", {}, ManyKeys(), 2999, false},
      {"many pairs of an immutable dictionary into an empty one", {}, ManyKeys(), 0, true, true},
      {"many pairs of an immutable dictionary over others", {1, 5000}, ManyKeys(), 0, true, true},
      {"capacity enough only with the overlap", {1, 2}, {2, 3}, 3, true},
      {"capacity too small", {1, 2}, {3, 4}, 3, false},
      {"an empty source", {1}, {}, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // merged goes through SetValuesFrom under the case's capacity. model is unbounded and gets the
    // source's pairs one by one, as the reference result.
    auto merged = MutableDictionary(c.capacity), model = MutableDictionary();
    const auto name = [](int key) { return String("k" + std::to_string(key)); };
    for (int key : c.destination) {
      CFDictionarySetValue(merged.get(), name(key).get(), Integer(-key).get());
      CFDictionarySetValue(model.get(), name(key).get(), Integer(-key).get());
    }
    auto source = MutableDictionary();
    for (int key : c.source) {
      CFDictionarySetValue(source.get(), name(key).get(), Integer(key).get());
    }
    for (const void *key : KeysOf(source.get())) {
      CFDictionarySetValue(model.get(), key, CFDictionaryGetValue(source.get(), key));
    }
    // Retain gives given its own reference. For the immutable cases, it is replaced by an
    // immutable copy of the source.
    auto given = CFRef<CFDictionaryRef>::Retain(source.get());
    if (c.immutable_source) {
      given = CFRef<CFDictionaryRef>::Adopt(
          CFDictionaryCreateCopy(kCFAllocatorDefault, source.get()));
    }
    EXPECT_EQ(tolvan::cf::SetValuesFrom(merged.get(), given.get()), c.fits);
    // When the merge does not fit, only the returned result is checked.
    if (!c.fits) continue;
    // Changed afterwards (where its capacity leaves room), the merged
    // dictionary still finds every key, and the source is left as it was.
    for (auto dict : {merged.get(), model.get()}) {
      // Fixed-capacity dictionaries may have no room to add, so the changes are made only to
      // unbounded ones.
      if (c.capacity != 0) break;
      CFDictionarySetValue(dict, String("added").get(), kCFBooleanTrue);
      CFDictionaryRemoveValue(dict, String("k1").get());
    }
    EXPECT_EQ(CFDictionaryGetCount(source.get()), static_cast<CFIndex>(c.source.size()));
    EXPECT_TRUE(CFEqual(merged.get(), model.get()));
    EXPECT_EQ(KeyTexts(merged.get()), KeyTexts(model.get()));
    for (const void *key : KeysOf(model.get())) {
      // Each key is looked up through a freshly made string, so finding it cannot depend on
      // pointer identity with the model's key.
      EXPECT_TRUE(CFEqual(CFDictionaryGetValue(merged.get(), String(UTF8Of(key)).get()),
                          CFDictionaryGetValue(model.get(), key)));
    }
  }
}

// Many keys, added in a random order and then removed in another, checked
// against a sorted model at every stage; also bounds the time, since a
// quadratic insertion would take seconds here.
TEST(Dictionary, TwentyThousandKeysStayFindableAndOrdered) {
  constexpr int kCount = 20000;
  std::vector<std::string> texts;
  // The count check below requires these 20000 texts to be distinct.
  for (int i = 0; i < kCount; ++i) texts.push_back("key-" + std::to_string(i * 7919 % 100003));
  std::mt19937 random(11);
  std::shuffle(texts.begin(), texts.end(), random);
  auto start = std::chrono::steady_clock::now();
  auto dict = MutableDictionary();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(CFDictionarySetValue(dict.get(), String(texts[i]).get(), Integer(i).get()));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The insertions must finish within 2000 ms.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 2000);
  ASSERT_EQ(CFDictionaryGetCount(dict.get()), kCount);
  for (int i = 0; i < kCount; i += 97) {
    int64_t value = -1;
    const void *found = CFDictionaryGetValue(dict.get(), String(texts[i]).get());
    ASSERT_NE(found, nullptr) << texts[i];
    CFNumberGetValue(static_cast<CFNumberRef>(found), kCFNumberSInt64Type, &value);
    EXPECT_EQ(value, i);
  }
  std::vector<std::string> model = texts;
  std::sort(model.begin(), model.end());
  EXPECT_EQ(KeyTexts(dict.get()), model);

  // Remove every third key (in shuffled order), interleaved with lookups
  // and enumerations that reorder the entries.
  for (int i = 0; i < kCount; i += 3) {
    CFDictionaryRemoveValue(dict.get(), String(texts[i]).get());
    if (i % 3000 == 0) KeysOf(dict.get());
  }
  std::vector<std::string> left;
  for (int i = 0; i < kCount; ++i) {
    // A key survives exactly when its shuffled index is not a multiple of 3, matching the removal
    // loop.
    bool kept = i % 3 != 0;
    if (kept) left.push_back(texts[i]);
    EXPECT_EQ(static_cast<bool>(CFDictionaryContainsKey(dict.get(), String(texts[i]).get())), kept);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(KeyTexts(dict.get()), left);

  // The immutable copy, rebuilt from its own key listing, is equal.
  auto frozen = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreateCopy(kCFAllocatorDefault, dict.get()));
  // Equality is checked in both directions, from mutable to immutable and back.
  EXPECT_TRUE(CFEqual(frozen.get(), dict.get()));
  EXPECT_TRUE(CFEqual(dict.get(), frozen.get()));
  EXPECT_EQ(KeyTexts(frozen.get()), left);
  for (int i = 0; i < kCount; i += 41) {
    EXPECT_EQ(static_cast<bool>(CFDictionaryContainsKey(frozen.get(), String(texts[i]).get())), i % 3 != 0);
  }
}

TEST(Dictionary, EqualityIgnoresInsertionOrderAndMutability) {
  auto first = MutableDictionary(), second = MutableDictionary();
  for (int i = 0; i < 50; ++i) {
    CFDictionarySetValue(first.get(), Integer(i).get(), String(std::to_string(i)).get());
    CFDictionarySetValue(second.get(), Integer(49 - i).get(), String(std::to_string(49 - i)).get());
  }
  EXPECT_TRUE(CFEqual(first.get(), second.get()));
  // Equal dictionaries must hash equally, whatever order they were built in.
  EXPECT_EQ(CFHash(first.get()), CFHash(second.get()));
  CFDictionarySetValue(second.get(), Integer(3).get(), CFSTR("changed"));
  EXPECT_FALSE(CFEqual(first.get(), second.get()));
}

TEST(Dictionary, ApplyFunctionVisitsInEnumerationOrder) {
  auto dict = MutableDictionary();
  for (const char *key : {"delta", "alpha", "charlie", "bravo"}) {
    CFDictionarySetValue(dict.get(), String(key).get(), kCFBooleanTrue);
  }
  std::vector<std::string> seen;
  CFDictionaryApplyFunction(dict.get(),
                            [](const void *key, const void *, void *context) {
                              // Collects each key's text through the context pointer, in the order
                              // the function visits them.
                              static_cast<std::vector<std::string> *>(context)->push_back(UTF8Of(key));
                            },
                            &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
  EXPECT_EQ(KeyTexts(dict.get()), seen);
}

TEST(DictionaryDeathTest, MisuseAborts) {
  auto dict = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
      kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
      &kCFTypeDictionaryValueCallBacks));
  // Each misuse must abort with a message containing the given text: setting into an immutable
  // dictionary, a wrong-typed object and a null key.
  EXPECT_DEATH(CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(dict.get()), CFSTR("k"), CFSTR("v")),
               "immutable");
  EXPECT_DEATH(CFDictionaryGetCount(reinterpret_cast<CFDictionaryRef>(CFSTR("not a dictionary"))),
               "expected a CFDictionary, got CFString");
  auto growing = MutableDictionary();
  EXPECT_DEATH(CFDictionarySetValue(growing.get(), nullptr, CFSTR("v")), "null reference");
}

}  // namespace
}  // namespace tolvan
