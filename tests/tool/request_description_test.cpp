// What the question is told a request does: what it names, in which
// order, cut where; and the requests the one reading refuses.
#include "tool/request_description.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/auth/change_summary.hpp"
#include "platform/base/sha256.hpp"
#include "platform/cf/cf_ref.hpp"
#include "sec/channel/dictionary_frame.hpp"
#include "tool/preference_request.hpp"

namespace tolvan::tool {
namespace {

HeapBuffer BufferOf(const std::string &text) {
  HeapBuffer payload = HeapBuffer::Allocate(text.size());
  // If allocation fails, the returned buffer is empty and nothing is copied.
  if (payload) std::memcpy(payload.data(), text.data(), payload.size());
  return payload;
}

// The body is wrapped in an XML property list dictionary, so tests write only the pairs.
HeapBuffer PayloadOf(const std::string &dictionary_body) {
  return BufferOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                  dictionary_body + "</dict></plist>\n");
}

// Parsing, reading and describing run in order, and the first failing status is returned. The
// digest is written only once parsing and reading have succeeded.
OSStatus Summarize(const std::string &body, auth::ChangeSummary *summary,
                   Sha256Digest *digest = nullptr) {
  const HeapBuffer payload = PayloadOf(body);
  CFRef<CFDictionaryRef> dictionary;
  OSStatus status = ParseFramePayload(payload, dictionary.out());
  PreferenceRequest request;
  if (status == noErr) status = ReadPreferenceRequest(dictionary.get(), &request);
  if (status != noErr) return status;
  // The digest is taken over the exact payload bytes, not over the parsed dictionary.
  const Sha256Digest bytes = Sha256(payload.data(), payload.size());
  if (digest != nullptr) *digest = bytes;
  return DescribeRequest(request, bytes, summary);
}

TEST(RequestDescription, NamesEveryKindInKeyOrderWithTheDigestOfTheBytes) {
  auth::ChangeSummary summary;
  Sha256Digest digest;
  // The keys are given out of order, and the description sorts them. The reserved key is not
  // counted, but its listed key "Old" is: nine pairs plus one removal make 10.
  ASSERT_EQ(Summarize("<key>Volume</key><integer>7</integer>"
                      "<key>Greeting</key><string>Hello</string>"
                      "<key>Big</key><integer>18446744073709551615</integer>"
                      "<key>Ratio</key><real>0.5</real>"
                      "<key>On</key><true/>"
                      "<key>When</key><date>2026-01-02T03:04:05Z</date>"
                      "<key>Blob</key><data>AAEC</data>"
                      "<key>List</key><array><string>a</string><string>b</string></array>"
                      "<key>Map</key><dict/>"
                      "<key>org.tolvan.sec.KeysToRemove</key><array><string>Old</string></array>",
                      &summary, &digest),
            noErr);
  EXPECT_EQ(summary.digest, digest);
  EXPECT_EQ(summary.count, 10u);
  EXPECT_EQ(auth::DescribeChangeSummary(summary, 10),
            "10 machine-wide preferences of org.tolvan.prefs: Big = 18446744073709551615, "
            "Blob = <3 bytes>, Greeting = \"Hello\", List = [2 items], Map = {0 pairs}, "
            "Old (removed), On = true, Ratio = 0.5, Volume = 7, When = 2026-01-02T03:04:05Z");
}

TEST(RequestDescription, CutsLongTextsAndListsTheFirstKeysOfMany) {
  // The key is 1000 bytes long. The value is 500 two-byte characters, also 1000 bytes, so both
  // exceed the summary's cuts.
  std::string body = "<key>" + std::string(1000, 'k') + "</key><string>";
  for (int i = 0; i < 500; ++i) body += "\xc3\xa9";
  body += "</string>";
  // Keys a100 to a199 sort before the long 'k' key, and their three-digit suffixes keep lexical
  // and numeric order the same, so the first 32 summarized pairs run from a100 to a131.
  for (int i = 0; i < 100; ++i) body += "<key>a" + std::to_string(100 + i) + "</key><true/>";
  auth::ChangeSummary summary;
  ASSERT_EQ(Summarize(body, &summary), noErr);
  EXPECT_EQ(summary.count, 101u);
  ASSERT_EQ(summary.pairs.size(), auth::kSummaryPairs);
  EXPECT_EQ(summary.pairs[0].key, "a100");
  EXPECT_EQ(summary.pairs[31].key, "a131");

  // Cutting the body at the first "<key>a" leaves only the long pair, so it becomes pairs[0].
  ASSERT_EQ(Summarize(body.substr(0, body.find("<key>a")), &summary), noErr);
  const auth::SummaryPair &cut = summary.pairs[0];
  EXPECT_TRUE(cut.keyCut);
  EXPECT_EQ(cut.key, std::string(auth::kSummaryKeyBytes, 'k'));
  EXPECT_TRUE(cut.valueCut);
  // Each character is two bytes, so a cut at whole characters never splits a byte pair.
  EXPECT_EQ(cut.value.size(), auth::kSummaryValueBytes);  // 24 whole characters
}

TEST(RequestDescription, TheOneReadingRefusesWhatNamesNoPreference) {
  const struct {
    const char *what;
    std::string body;
    OSStatus status;
  } cases[] = {
      {"keys to remove not an array", "<key>org.tolvan.sec.KeysToRemove</key><string>x</string>",
       paramErr},
      {"a key to remove that is not a string",
       "<key>org.tolvan.sec.KeysToRemove</key><array><integer>1</integer></array>", paramErr},
      {"a key both written and removed",
       "<key>a</key><true/><key>org.tolvan.sec.KeysToRemove</key><array><string>a</string>"
       "</array>",
       paramErr},
  };
  for (const auto &c : cases) {
    auth::ChangeSummary summary;
    // Each malformed case must end with paramErr, whether ReadPreferenceRequest or DescribeRequest
    // refuses it.
    EXPECT_EQ(Summarize(c.body, &summary), c.status) << c.what;
  }
}

// A history read is a read, of one key or of all; a whole-history read names
// no key.
TEST(RequestDescription, AHistoryReadIsAskedAsARead) {
  auth::ChangeSummary summary;
  // A string value asks for the history of that one key, which is listed without a value.
  ASSERT_EQ(Summarize("<key>org.tolvan.sec.History</key><string>Greeting</string>", &summary),
            noErr);
  EXPECT_EQ(summary.action, auth::SummaryAction::kReadHistory);
  ASSERT_EQ(summary.pairs.size(), 1u);
  EXPECT_EQ(summary.pairs[0].key, "Greeting");
  EXPECT_EQ(summary.pairs[0].kind, auth::SummaryValueKind::kNoValue);
  // The value true asks for the whole history, so no key is named and the count is 0.
  ASSERT_EQ(Summarize("<key>org.tolvan.sec.History</key><true/>", &summary), noErr);
  EXPECT_EQ(summary.action, auth::SummaryAction::kReadHistory);
  EXPECT_EQ(summary.count, 0u);
}

}  // namespace
}  // namespace tolvan::tool
