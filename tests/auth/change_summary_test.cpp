// The summary's wire form as the privileged process reads it from a child
// it does not trust, and the words a person reads from it.
#include "platform/auth/change_summary.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace tolvan::auth {
namespace {

// Fills only key, kind and value, so the keyCut, valueCut and changedSince marks keep their
// defaults unless a test sets them afterwards.
SummaryPair Pair(std::string key, SummaryValueKind kind, std::string value) {
  SummaryPair pair;
  pair.key = std::move(key);
  pair.kind = kind;
  pair.value = std::move(value);
  return pair;
}

// A plain change (the default action) whose count equals the two pairs listed; the refusal test
// takes its wire form as the well-formed base and patches single bytes at fixed offsets.
ChangeSummary TwoPairs() {
  ChangeSummary summary;
  summary.domain = "org.tolvan.prefs";
  summary.count = 2;
  summary.pairs = {Pair("Greeting", SummaryValueKind::kString, "Hello"),
                   Pair("Volume", SummaryValueKind::kNumber, "7")};
  summary.digest.fill(0xab);
  return summary;
}

// A revert must name a record and may mark a key changed since, both of which the refusal table
// rejects for a plain change; the second pair becomes a removal, which must carry an empty value.
ChangeSummary Revert() {
  ChangeSummary summary = TwoPairs();
  summary.action = SummaryAction::kRevert;
  summary.record = 3;
  summary.pairs[0].changedSince = true;
  summary.pairs[1] = Pair("Old", SummaryValueKind::kRemoved, "");
  return summary;
}

// Every key is listed as kNoValue with the count set to the number listed; the refusal table
// rejects a history of two keys, so only zero or one key reads back.
ChangeSummary HistoryOf(std::initializer_list<const char *> keys) {
  ChangeSummary summary;
  summary.action = SummaryAction::kReadHistory;
  summary.domain = "org.tolvan.prefs";
  for (const char *key : keys) summary.pairs.push_back(Pair(key, SummaryValueKind::kNoValue, ""));
  summary.count = static_cast<uint32_t>(summary.pairs.size());
  return summary;
}

TEST(ChangeSummary, TheWireFormReadsBackAsWritten) {
  ChangeSummary cuts = TwoPairs();
  cuts.pairs[0].keyCut = true;
  cuts.pairs[1].valueCut = true;
  // Covers cut marks on a change, a revert with its record, changedSince and a removal, an empty
  // history and a one-key history.
  for (const ChangeSummary &summary : {cuts, Revert(), HistoryOf({}), HistoryOf({"Greeting"})}) {
    ChangeSummary read;
    ASSERT_TRUE(DecodeChangeSummary(EncodeChangeSummary(summary), &read));
    EXPECT_EQ(read.action, summary.action);
    EXPECT_EQ(read.record, summary.record);
    EXPECT_EQ(read.domain, summary.domain);
    EXPECT_EQ(read.count, summary.count);
    EXPECT_EQ(read.digest, summary.digest);
    ASSERT_EQ(read.pairs.size(), summary.pairs.size());
    // Pairs are compared through their description, which shows each key, kind, value and cut
    // mark.
    EXPECT_EQ(DescribeChangeSummary(read, 8), DescribeChangeSummary(summary, 8));
    // Re-encoding what was read must give the same bytes, so no field is lost or normalised on the
    // way through.
    EXPECT_EQ(EncodeChangeSummary(read), EncodeChangeSummary(summary));
  }
}

// Each a small change to a good wire form that must make it unreadable.
TEST(ChangeSummary, AnythingButOneWellFormedSummaryIsRefused) {
  const std::string good = EncodeChangeSummary(TwoPairs());
  // Offsets: magic 0-3, digest 4-35, action 36, record 37-44, domain
  // length 45, domain 46-61, count 62-65, listed 66, first pair from 67
  // (kind, marks, key length).
  struct Case {
    const char *what;
    std::string bytes;
  };
  // A copy of the good form with exactly one byte replaced, so each such case differs from an
  // accepted input in one place.
  auto with = [&](size_t at, char byte) {
    std::string bytes = good;
    bytes[at] = byte;
    return bytes;
  };
  // Counts 40 but lists 32 and is accepted at 126, while the "33 listed of 40" case is refused, as
  // are 1 or 3 listed of 2.
  ChangeSummary many;
  many.domain = "d";
  many.count = 40;
  for (int i = 0; i < 32; ++i) many.pairs.push_back(Pair("k", SummaryValueKind::kNumber, "1"));
  // Taken before the table is built, because the table's lambda appends a 33rd pair to many.
  const std::string manyGood = EncodeChangeSummary(many);
  ChangeSummary overlong = TwoPairs();
  // One byte over the key bound; the encoder still writes it, and only the decoder must refuse it.
  overlong.pairs[0].key = std::string(kSummaryKeyBytes + 1, 'k');
  ChangeSummary removalWithValue = TwoPairs();
  // The kind becomes a removal but the value "Hello" stays, which a removal may not carry.
  removalWithValue.pairs[0].kind = SummaryValueKind::kRemoved;
  ChangeSummary noDomain = TwoPairs();
  noDomain.domain.clear();
  ChangeSummary changeNamingAKeyAlone = TwoPairs();
  // A plain change must give each key a value, so kNoValue is refused here although a history read
  // uses it.
  changeNamingAKeyAlone.pairs[1] = Pair("Volume", SummaryValueKind::kNoValue, "");
  const Case cases[] = {
      {"empty", ""},
      {"wrong magic", with(0, 'X')},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a byte more", good + "x"},
      {"action zero", with(36, 0)},
      {"unknown action", with(36, 4)},
      {"a change naming a record", with(44, 1)},
      {"a revert naming no record", with(36, 2)},
      {"the change's pairs as a history read", with(36, 3)},
      {"domain longer than what follows", with(45, '\x7f')},
      {"fewer pairs listed than counted", with(66, 1)},
      {"more pairs listed than counted", with(66, 3)},
      {"kind zero", with(67, 0)},
      {"unknown kind", with(67, 10)},
      {"unknown mark", with(68, 8)},
      {"a change marking a key changed since", with(68, 4)},
      {"a change naming a key without a value", EncodeChangeSummary(changeNamingAKeyAlone)},
      {"a history of two keys", EncodeChangeSummary(HistoryOf({"A", "B"}))},
      {"key over its bound", EncodeChangeSummary(overlong)},
      {"a removal with a value", EncodeChangeSummary(removalWithValue)},
      {"no domain", EncodeChangeSummary(noDomain)},
      {"33 listed of 40", [&] {
         // Runs while the table is built, after manyGood has already been encoded.
         many.pairs.push_back(Pair("k", SummaryValueKind::kNumber, "1"));
         return EncodeChangeSummary(many);
       }()},
      {"far too long", std::string(kMostSummaryBytes + 1, 'T')},
  };
  // Both base forms must decode, so each refusal below comes from its own change and not from the
  // base.
  ChangeSummary read;
  ASSERT_TRUE(DecodeChangeSummary(good, &read));
  ASSERT_TRUE(DecodeChangeSummary(manyGood, &read));
  for (const Case &c : cases) EXPECT_FALSE(DecodeChangeSummary(c.bytes, &read)) << c.what;
}

TEST(ChangeSummary, CuttingNeverSplitsACharacter) {
  std::string text = "ab\xc3\xa9" "cd";  // é is two bytes, at 2 and 3
  // Cutting at 3 would split the two-byte character at offsets 2 and 3, so the text falls back to
  // 2 bytes; true reports that a cut was made.
  EXPECT_TRUE(CutText(&text, 3));
  EXPECT_EQ(text, "ab");
  text = "ab\xc3\xa9";
  // The text already fits in 4 bytes, so nothing is cut, false is returned and the text is
  // unchanged.
  EXPECT_FALSE(CutText(&text, 4));
  EXPECT_EQ(text, "ab\xc3\xa9");
}

// The words a person reads: one table for plain and hostile keys and
// values, cuts, kinds, and the bound on how many pairs are named.
TEST(ChangeSummary, ThePromptsWordsNameEveryPairThroughTheEscapingRule) {
  struct Case {
    const char *what;
    SummaryPair pair;
    const char *shown;
  };
  // Exactly at the key bound yet marked cut: the expected text quotes the key although it has no
  // space and puts the cut mark after the closing quote.
  SummaryPair cutKey = Pair(std::string(kSummaryKeyBytes, 'k'), SummaryValueKind::kBoolean, "true");
  cutKey.keyCut = true;
  SummaryPair cutValue = Pair("Motto", SummaryValueKind::kString, "Long");
  cutValue.valueCut = true;
  // Built as a std::string because it depends on kSummaryKeyBytes; it outlives the table that
  // holds its c_str().
  const std::string cutKeyShown = "\"" + std::string(kSummaryKeyBytes, 'k') + "\"\xe2\x80\xa6 = true";
  const Case cases[] = {
      {"plain", Pair("Greeting", SummaryValueKind::kString, "Hello"), "Greeting = \"Hello\""},
      {"number", Pair("Volume", SummaryValueKind::kNumber, "7"), "Volume = 7"},
      {"date", Pair("When", SummaryValueKind::kDate, "2026-01-02T03:04:05Z"),
       "When = 2026-01-02T03:04:05Z"},
      {"data", Pair("Blob", SummaryValueKind::kData, "12"), "Blob = <12 bytes>"},
      {"array", Pair("List", SummaryValueKind::kArray, "3"), "List = [3 items]"},
      {"dictionary", Pair("Map", SummaryValueKind::kDictionary, "2"), "Map = {2 pairs}"},
      {"removal", Pair("Old", SummaryValueKind::kRemoved, ""), "Old (removed)"},
      {"key with a space is quoted", Pair("two words", SummaryValueKind::kBoolean, "false"),
       "\"two words\" = false"},
      {"key forging a pair", Pair("A = 1, B", SummaryValueKind::kNumber, "2"),
       "\"A = 1, B\" = 2"},
      {"controls in the key", Pair("k\x1b[2J\n", SummaryValueKind::kNumber, "1"),
       "\"k\\x1b[2J\\x0a\" = 1"},
      {"bidi override in the value", Pair("k", SummaryValueKind::kString, "\xe2\x80\xae" "cba"),
       "k = \"\\u202ecba\""},
      {"quote closing the value early", Pair("k", SummaryValueKind::kString, "x\", B = \"y"),
       "k = \"x\\\", B = \\\"y\""},
      {"invalid UTF-8 in a number", Pair("k", SummaryValueKind::kNumber, "\xff"), "k = \\xff"},
      {"long key cut", cutKey, cutKeyShown.c_str()},
      {"long value cut", cutValue, "Motto = \"Long\"\xe2\x80\xa6"},
  };
  for (const Case &c : cases) EXPECT_EQ(DescribeSummaryPair(c.pair), c.shown) << c.what;

  ChangeSummary summary = TwoPairs();
  // Count 2 gives the plural word, and the pairs are joined with a comma and a space.
  EXPECT_EQ(DescribeChangeSummary(summary, 8),
            "2 machine-wide preferences of org.tolvan.prefs: Greeting = \"Hello\", Volume = 7");
  // 40 counted and 32 listed; with at most 8 named, the tail counts from the count, 40 - 8 = 32,
  // not from the 32 listed.
  summary.count = 40;
  for (int i = 0; i < 30; ++i) summary.pairs.push_back(Pair("k", SummaryValueKind::kNumber, "1"));
  const std::string many = DescribeChangeSummary(summary, 8);
  EXPECT_EQ(many.substr(many.size() - 12), " and 32 more") << many;
  // A count of 1 gives the singular "preference" and no tail.
  summary.count = 1;
  summary.pairs.resize(1);
  EXPECT_EQ(DescribeChangeSummary(summary, 8),
            "1 machine-wide preference of org.tolvan.prefs: Greeting = \"Hello\"");
}

}  // namespace
}  // namespace tolvan::auth
