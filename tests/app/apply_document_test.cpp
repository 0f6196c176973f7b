// What `tolvan-prefs apply` accepts as a change: a dictionary of "set" and
// "remove", checked before anyone is asked, and the one request it makes.
#include <string>

#include <gtest/gtest.h>

#include "app/apply_document.hpp"
#include "platform/cf/cf.h"
#include "sec/reserved_keys.h"

namespace tolvan::app {
namespace {

// Wraps body in the XML header and a plist element, so body must be exactly one top-level value.
std::string Document(const std::string &body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
         "\n</plist>\n";
}

TEST(ApplyDocument, OnlyASetAndARemovalThatFitOneRequestAreAccepted) {
  // The string is 1 << 20 = 1,048,576 bytes, which puts the last case above one request's bound.
  const std::string big_value(1 << 20, 'v');
  struct Case {
    const char *name;
    std::string body;
    const char *error;  // null: accepted
  } cases[] = {
      {"both", "<dict><key>set</key><dict><key>a</key><integer>1</integer></dict>"
               "<key>remove</key><array><string>b</string></array></dict>", nullptr},
      {"set alone", "<dict><key>set</key><dict><key>a</key><true/></dict></dict>", nullptr},
      {"remove alone", "<dict><key>remove</key><array><string>b</string></array></dict>",
       nullptr},
      {"nothing", "<dict/>", nullptr},
      {"an empty key removed", "<dict><key>remove</key><array><string></string></array></dict>",
       nullptr},
      {"not a dictionary", "<array/>", "not a dictionary"},
      {"not XML", "set=a", "not an XML property list"},
      {"another top-level key", "<dict><key>sets</key><dict/></dict>", "other than"},
      {"set not a dictionary", "<dict><key>set</key><array/></dict>", "\"set\" is not"},
      {"remove not an array", "<dict><key>remove</key><string>b</string></dict>",
       "\"remove\" is not"},
      {"remove of a number", "<dict><key>remove</key><array><integer>1</integer></array></dict>",
       "other than a key"},
      {"set and removed", "<dict><key>set</key><dict><key>a</key><true/></dict><key>remove</key>"
                          "<array><string>a</string></array></dict>", "both set and removed"},
      {"an empty key set", "<dict><key>set</key><dict><key></key><true/></dict></dict>",
       "the key is empty"},
      {"a reserved key set",
       "<dict><key>set</key><dict><key>org.tolvan.sec.RevertRecord</key><integer>1</integer>"
       "</dict></dict>", "is reserved"},
      {"over one request", "<dict><key>set</key><dict><key>a</key><string>" + big_value +
                               "</string></dict></dict>", "larger than one request"},
  };
  // Each case with a null error must yield a request. Every other case must yield null, with an
  // error containing the case's fragment.
  for (const Case &c : cases) {
    std::string error;
    CFRef<CFDictionaryRef> request = ParseApplyDocument(Document(c.body), &error);
    if (c.error == nullptr) {
      EXPECT_TRUE(request) << c.name << ": " << error;
    } else {
      EXPECT_FALSE(request) << c.name;
      // Only a fragment is matched, so a message may add context such as the key it names.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

// The pairs and the removals travel in one request, as the tool reads it:
// the pairs at the top level, the removals under the reserved key.
TEST(ApplyDocument, MakesOneRequestOfPairsAndRemovals) {
  std::string error;
  CFRef<CFDictionaryRef> request = ParseApplyDocument(
      Document("<dict><key>set</key><dict><key>n</key><integer>42</integer>"
               "<key>d</key><date>2026-12-13T10:00:00Z</date></dict>"
               "<key>remove</key><array><string>gone</string></array></dict>"),
      &error);
  ASSERT_TRUE(request) << error;
  // The count is 3: the pairs n and d, plus the reserved removal key that holds the array of
  // removals.
  EXPECT_EQ(CFDictionaryGetCount(request.get()), 3);
  EXPECT_EQ(CFGetTypeID(CFDictionaryGetValue(request.get(), CFSTR("n"))), CFNumberGetTypeID());
  EXPECT_EQ(CFGetTypeID(CFDictionaryGetValue(request.get(), CFSTR("d"))), CFDateGetTypeID());
  const CFTypeRef removed = CFDictionaryGetValue(request.get(), kKeysToRemoveKey);
  ASSERT_NE(removed, nullptr);
  ASSERT_EQ(CFGetTypeID(removed), CFArrayGetTypeID());
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(removed), 0), CFSTR("gone")));
  // When pairs are present, the first key of the request is one of them, never the removal key.
  EXPECT_FALSE(CFEqual(FirstKeyOfRequest(request.get()), kKeysToRemoveKey));

  CFRef<CFDictionaryRef> removal_only = ParseApplyDocument(
      Document("<dict><key>remove</key><array><string>gone</string></array></dict>"), &error);
  ASSERT_TRUE(removal_only) << error;
  // With removals only, the first key is the first key being removed, here "gone".
  EXPECT_TRUE(CFEqual(FirstKeyOfRequest(removal_only.get()), CFSTR("gone")));
  // An empty removal is no removal: nothing to send.
  CFRef<CFDictionaryRef> empty = ParseApplyDocument(
      Document("<dict><key>set</key><dict/><key>remove</key><array/></dict>"), &error);
  ASSERT_TRUE(empty) << error;
  // An empty set together with an empty remove gives an empty dictionary and no first key.
  EXPECT_EQ(CFDictionaryGetCount(empty.get()), 0);
  EXPECT_EQ(FirstKeyOfRequest(empty.get()), nullptr);
}

}  // namespace
}  // namespace tolvan::app
