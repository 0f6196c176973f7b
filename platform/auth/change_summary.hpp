// What a request changes, as the person asked to approve it, polkit's rules
// and the log see it: the domain, how many preferences, the first keys with
// a short rendering of each value, and the digest of the request's bytes.
//
// The helper tool makes it from the request it decoded, and hands it to the
// judgement in this small, length-prefixed form, with fixed bounds, before
// anyone is asked:
//
//   "TVS2"  digest (32 bytes)  action (1)  record (8, big-endian)
//   domain length (1)  domain  count (4, big-endian)  listed (1)
//   listed times: kind (1)  marks (1)  key length (1)  key  value length (1)  value
//
// Texts are the request's own bytes, cut to their bound at a character
// boundary; they are escaped by the one rule for text a person reads
// (platform/base/readable_text.hpp) where they are shown, by the side that
// must not trust them.
#ifndef TOLVAN_PLATFORM_AUTH_CHANGE_SUMMARY_HPP
#define TOLVAN_PLATFORM_AUTH_CHANGE_SUMMARY_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/sha256.hpp"

namespace tolvan::auth {

constexpr size_t kSummaryDomainBytes = 128;
constexpr size_t kSummaryKeyBytes = 96;
constexpr size_t kSummaryValueBytes = 48;
// The log names up to this many keys (change_record.hpp): so does the
// summary.
constexpr size_t kSummaryPairs = 32;
// The most the wire form can hold; an environment item that holds more is
// not believed.
constexpr size_t kMostSummaryBytes =
    4 + kSha256Size + 1 + 8 + 1 + kSummaryDomainBytes + 4 + 1 +
    kSummaryPairs * (3 + kSummaryKeyBytes + 1 + kSummaryValueBytes);

// How a value is rendered: the text of a string, a number, a date (ISO
// 8601) or a boolean ("true", "false"); the decimal count of bytes of data,
// of items of an array, of pairs of a dictionary; nothing for a key that is
// removed.
enum class SummaryValueKind : uint8_t {
  kString = 1,
  kNumber,
  kBoolean,
  kDate,
  kData,
  kArray,
  kDictionary,
  kRemoved,
  // A key named without a value: the one key of a history read.
  kNoValue,
};

// What the request does with the preferences it names: changes them (the
// values given, or removed), writes back the values a record of the
// journal replaced (the values it will write are listed, read from the
// record before anyone is asked), or reads the history of changes (every
// key, or the one listed), values included.
enum class SummaryAction : uint8_t {
  kChange = 1,
  kRevert,
  kReadHistory,
};

struct SummaryPair {
  std::string key;
  SummaryValueKind kind = SummaryValueKind::kString;
  std::string value;
  // Set where the text was longer than its bound.
  bool keyCut = false;
  bool valueCut = false;
  // A revert's key whose value changed again after the record: the revert
  // overwrites that later change.
  bool changedSince = false;
};

struct ChangeSummary {
  SummaryAction action = SummaryAction::kChange;
  // The journal record a revert writes back; 0 for other actions.
  uint64_t record = 0;
  std::string domain;
  // The preferences the request changes (written and removed); the first
  // min(count, kSummaryPairs) are listed, by key in byte order.
  uint32_t count = 0;
  std::vector<SummaryPair> pairs;
  Sha256Digest digest{};
};

// A plain name: letters, digits, '.', '_', '-'; the question shows such a
// key as it is, and the own policy names keys and groups by it.
[[nodiscard]] bool IsPlainName(std::string_view name);

// Cuts text to at most bound bytes without splitting a UTF-8 sequence;
// true when it cut.
bool CutText(std::string *text, size_t bound);

// The wire form of a summary whose texts are within their bounds.
[[nodiscard]] std::string EncodeChangeSummary(const ChangeSummary &summary);

// Reads exactly one wire form: every byte accounted for, every length and
// kind within bounds, as many pairs listed as the count calls for, and
// pairs that fit the action (a history read names at most one key, without
// a value; only a revert marks a key changed since). false (and *summary
// unspecified) for anything else.
[[nodiscard]] bool DecodeChangeSummary(std::string_view bytes, ChangeSummary *summary);

// One preference as a person reads it, e.g.  Greeting = "Hello",
// Volume = 7, "two words" = true, Colours = [3 items], Old (removed). A key
// that is not a plain name (letters, digits, '.', '_', '-') is quoted;
// everything passes through the one escaping rule, and a cut text ends in
// "…" outside its quotes.
[[nodiscard]] std::string DescribeSummaryKey(const SummaryPair &pair);
[[nodiscard]] std::string DescribeSummaryPair(const SummaryPair &pair);

// The word the log and polkit's details name the action by: "change",
// "revert", "read-history".
[[nodiscard]] const char *SummaryActionName(SummaryAction action) noexcept;

// The verb a question puts before DescribeChangeSummary: "change", "revert",
// "read". Never caller text, so polkit may expand a message made of it.
[[nodiscard]] const char *SummaryActionVerb(SummaryAction action) noexcept;

// What the action acts on, with at most shown pairs and "and M more":
//   change:  N machine-wide preference(s) of <domain>: <first pairs>
//   revert:  record R of <domain>, writing back N machine-wide preference(s):
//            <first pairs>, a pair changed since the record marked
//            "(changed since)"
//   history: the history of changes of <domain>, values included
//            the history of <key> in <domain>, values included
[[nodiscard]] std::string DescribeChangeSummary(const ChangeSummary &summary, size_t shown);

}  // namespace tolvan::auth

#endif
