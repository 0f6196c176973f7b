/*
 * Reads and writes the bounded wire form of a ChangeSummary and renders a summary as text for a
 * person. EncodeChangeSummary writes the fields in the header's order. DecodeChangeSummary reads
 * them back through WireReader, which fails on any read past the end, then checks every length,
 * kind and mark against its bound and the pairs against the action. The Describe functions build
 * the question's text from a decoded summary, passing each caller-supplied text through the
 * readable-text escaping, and WordsOf gives each action's log name and verb.
 */
#include "platform/auth/change_summary.hpp"

#include <algorithm>
#include <cstring>

#include "platform/base/readable_text.hpp"

namespace tolvan::auth {
namespace {

// Compared byte for byte at the front of the wire form; any other tag rejects the whole summary.
constexpr char kMagic[] = "TVS2";
constexpr size_t kMagicSize = 4;
constexpr uint8_t kKeyCut = 1;
constexpr uint8_t kValueCut = 2;
constexpr uint8_t kChangedSince = 4;
constexpr char kCutMark[] = "\xe2\x80\xa6";

// One length byte, then the bytes, so the text must already be within 255 bytes; the summary
// bounds keep it there.
void AppendShortText(const std::string &text, std::string *out) {
  *out += static_cast<char>(static_cast<uint8_t>(text.size()));
  *out += text;
}

// Reads the wire form front to back; any read past the end fails.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

  bool Byte(uint8_t *value) {
    if (bytes_.empty()) return false;
    *value = static_cast<uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return true;
  }

  bool Bytes(size_t size, std::string_view *out) {
    if (bytes_.size() < size) return false;
    *out = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return true;
  }

  // Rejects a length above bound even when the bytes are present, so a decoded text never exceeds
  // its summary limit.
  bool ShortText(size_t bound, std::string *text) {
    uint8_t size = 0;
    std::string_view view;
    if (!Byte(&size) || size > bound || !Bytes(size, &view)) return false;
    text->assign(view);
    return true;
  }

  // Big-endian: the bytes 00 00 01 02 read as 258.
  bool Word(uint32_t *value) {
    std::string_view view;
    if (!Bytes(4, &view)) return false;
    *value = 0;
    for (char byte : view) *value = *value << 8 | static_cast<uint8_t>(byte);
    return true;
  }

  bool Long(uint64_t *value) {
    std::string_view view;
    if (!Bytes(8, &view)) return false;
    *value = 0;
    for (char byte : view) *value = *value << 8 | static_cast<uint8_t>(byte);
    return true;
  }

  bool AtEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// Fills one pair: a kind from kString to kNoValue, a marks byte with only the three known bits,
// and a key and value within their bounds.
bool ReadPair(WireReader *reader, SummaryPair *pair) {
  uint8_t kind = 0, cuts = 0;
  if (!reader->Byte(&kind) || kind < static_cast<uint8_t>(SummaryValueKind::kString) ||
      kind > static_cast<uint8_t>(SummaryValueKind::kNoValue)) {
    return false;
  }
  if (!reader->Byte(&cuts) || (cuts & ~(kKeyCut | kValueCut | kChangedSince)) != 0) return false;
  pair->kind = static_cast<SummaryValueKind>(kind);
  pair->keyCut = (cuts & kKeyCut) != 0;
  pair->valueCut = (cuts & kValueCut) != 0;
  pair->changedSince = (cuts & kChangedSince) != 0;
  if (!reader->ShortText(kSummaryKeyBytes, &pair->key) ||
      !reader->ShortText(kSummaryValueBytes, &pair->value)) {
    return false;
  }
  // A removal, or a key named alone, has no value to show or to cut.
  const bool valueless =
      pair->kind == SummaryValueKind::kRemoved || pair->kind == SummaryValueKind::kNoValue;
  // For example, a kRemoved pair with the value "x", or with the value-cut mark, is rejected.
  return !valueless || (pair->value.empty() && !pair->valueCut);
}

// The cut mark follows the value text and, for counts, comes before the closing word, so a cut
// count still reads as a count of bytes, items or pairs.
std::string DescribeValue(const SummaryPair &pair) {
  const std::string cut = pair.valueCut ? kCutMark : "";
  switch (pair.kind) {
    case SummaryValueKind::kString:
      return " = " + QuotedReadableText(pair.value) + cut;
    case SummaryValueKind::kData:
      return " = <" + ReadableText(pair.value) + cut + " bytes>";
    case SummaryValueKind::kArray:
      return " = [" + ReadableText(pair.value) + cut + " items]";
    case SummaryValueKind::kDictionary:
      return " = {" + ReadableText(pair.value) + cut + " pairs}";
    case SummaryValueKind::kRemoved:
      return " (removed)";
    case SummaryValueKind::kNoValue:
      return "";
    case SummaryValueKind::kNumber:
    case SummaryValueKind::kBoolean:
    case SummaryValueKind::kDate:
      break;
  }
  // Numbers, booleans and dates, and any kind outside the enumeration, are shown unquoted.
  return " = " + ReadableText(pair.value) + cut;
}

// A history read names at most one key and no value; a change gives every
// key a value or a removal; a revert does too, or names its keys alone to
// one who may not read the history's values. Only a revert can find a key
// changed since.
bool PairsFitAction(const ChangeSummary &summary) {
  const bool history = summary.action == SummaryAction::kReadHistory;
  const bool revert = summary.action == SummaryAction::kRevert;
  // A history read with count 2 fails here, before its pairs are examined.
  if (history && summary.count > 1) return false;
  return std::all_of(summary.pairs.begin(), summary.pairs.end(), [&](const SummaryPair &pair) {
    const bool named = pair.kind == SummaryValueKind::kNoValue;
    // Traced: a change pair of kNoValue fails (named, not a revert); a revert pair of kNoValue
    // passes; a history pair must be kNoValue; changedSince passes only on a revert.
    return (history ? named : !named || revert) && (!pair.changedSince || revert);
  });
}

// "N machine-wide preference(s)"
std::string CountOfPreferences(uint32_t count) {
  return std::to_string(count) + " machine-wide preference" + (count == 1 ? "" : "s");
}

// ": A = 1, B (removed) and M more", at most shown pairs.
std::string ListedPairs(const ChangeSummary &summary, size_t shown) {
  std::string text;
  // The tail counts from summary.count, not from the pairs held: count 40 with 32 pairs and shown
  // 3 gives three pairs and " and 37 more", while shown 0 gives no text at all.
  const size_t listed = std::min(summary.pairs.size(), shown);
  for (size_t i = 0; i < listed; ++i) {
    const SummaryPair &pair = summary.pairs[i];
    text += (i == 0 ? ": " : ", ") + DescribeSummaryPair(pair) +
            (pair.changedSince ? " (changed since)" : "");
  }
  if (summary.count > listed && listed > 0) {
    text += " and " + std::to_string(summary.count - listed) + " more";
  }
  return text;
}

}  // namespace

bool IsPlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// For example, "ab" followed by a three-byte sequence, with bound 3: byte 3 is a continuation
// byte, so end steps back to 2 and the text becomes "ab".
bool CutText(std::string *text, size_t bound) {
  if (text->size() <= bound) return false;
  size_t end = bound;
  // Back to the first byte of the sequence that would be split.
  while (end > 0 && (static_cast<uint8_t>((*text)[end]) & 0xc0) == 0x80) --end;
  text->resize(end);
  return true;
}

// Writes the fields in the order DecodeChangeSummary reads them, with multi-byte numbers
// big-endian. Texts and the pair count go out as single bytes, so the caller keeps texts within
// their bounds and pairs at most kSummaryPairs.
std::string EncodeChangeSummary(const ChangeSummary &summary) {
  std::string wire(kMagic, kMagicSize);
  wire.append(reinterpret_cast<const char *>(summary.digest.data()), summary.digest.size());
  wire += static_cast<char>(summary.action);
  for (int shift = 56; shift >= 0; shift -= 8) {
    wire += static_cast<char>(static_cast<uint8_t>(summary.record >> shift));
  }
  AppendShortText(summary.domain, &wire);
  for (int shift = 24; shift >= 0; shift -= 8) {
    wire += static_cast<char>(static_cast<uint8_t>(summary.count >> shift));
  }
  wire += static_cast<char>(static_cast<uint8_t>(summary.pairs.size()));
  for (const SummaryPair &pair : summary.pairs) {
    wire += static_cast<char>(pair.kind);
    wire += static_cast<char>((pair.keyCut ? kKeyCut : 0) | (pair.valueCut ? kValueCut : 0) |
                              (pair.changedSince ? kChangedSince : 0));
    AppendShortText(pair.key, &wire);
    AppendShortText(pair.value, &wire);
  }
  return wire;
}

bool DecodeChangeSummary(std::string_view bytes, ChangeSummary *summary) {
  // Anything longer than the largest possible form is refused before parsing.
  if (bytes.size() > kMostSummaryBytes) return false;
  WireReader reader(bytes);
  std::string_view magic, digest;
  uint8_t listed = 0, action = 0;
  if (!reader.Bytes(kMagicSize, &magic) || magic != std::string_view(kMagic, kMagicSize) ||
      !reader.Bytes(kSha256Size, &digest) || !reader.Byte(&action) ||
      action < static_cast<uint8_t>(SummaryAction::kChange) ||
      action > static_cast<uint8_t>(SummaryAction::kReadHistory) ||
      !reader.Long(&summary->record) ||
      (summary->record != 0) != (action == static_cast<uint8_t>(SummaryAction::kRevert)) ||
      !reader.ShortText(kSummaryDomainBytes, &summary->domain) || summary->domain.empty() ||
      !reader.Word(&summary->count) || !reader.Byte(&listed) ||
      listed != std::min<uint32_t>(summary->count, kSummaryPairs)) {
    return false;
  }
  summary->action = static_cast<SummaryAction>(action);
  std::memcpy(summary->digest.data(), digest.data(), kSha256Size);
  summary->pairs.assign(listed, SummaryPair());
  for (SummaryPair &pair : summary->pairs) {
    if (!ReadPair(&reader, &pair)) return false;
  }
  // Trailing bytes after the last pair make the whole form unreadable.
  return reader.AtEnd() && PairsFitAction(*summary);
}

std::string DescribeSummaryKey(const SummaryPair &pair) {
  // A plain, uncut key is shown bare; anything else is quoted, with the cut mark after the closing
  // quote.
  if (!pair.keyCut && IsPlainName(pair.key)) return pair.key;
  return QuotedReadableText(pair.key) + (pair.keyCut ? kCutMark : "");
}

std::string DescribeSummaryPair(const SummaryPair &pair) {
  return DescribeSummaryKey(pair) + DescribeValue(pair);
}

namespace {

// An action's name (in polkit's details and the log) and its verb (in the
// question).
struct ActionWords {
  const char *name;
  const char *verb;
};

// kChange, and any value outside the enumeration, read as change.
ActionWords WordsOf(SummaryAction action) noexcept {
  switch (action) {
    case SummaryAction::kRevert:
      return {"revert", "revert"};
    case SummaryAction::kReadHistory:
      return {"read-history", "read"};
    case SummaryAction::kChange:
      break;
  }
  return {"change", "change"};
}

}  // namespace

const char *SummaryActionName(SummaryAction action) noexcept { return WordsOf(action).name; }

const char *SummaryActionVerb(SummaryAction action) noexcept { return WordsOf(action).verb; }

std::string DescribeChangeSummary(const ChangeSummary &summary, size_t shown) {
  const std::string domain = ReadableText(summary.domain);
  switch (summary.action) {
    case SummaryAction::kRevert:
      return "record " + std::to_string(summary.record) + " of " + domain + ", writing back " +
             CountOfPreferences(summary.count) + ListedPairs(summary, shown);
    case SummaryAction::kReadHistory:
      // A history read shows no count or pairs: with its one key it names that key, and otherwise
      // it names the whole domain.
      return "the history of " +
             (summary.pairs.empty() ? "changes of " + domain
                                    : DescribeSummaryKey(summary.pairs.front()) + " in " + domain) +
             ", values included";
    case SummaryAction::kChange:
      break;
  }
  return CountOfPreferences(summary.count) + " of " + domain + ListedPairs(summary, shown);
}

}  // namespace tolvan::auth
