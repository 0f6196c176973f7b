// One table of hostile strings for every reader of text a caller chose: the
// rule itself, the own authority's prompt and the system log's records of
// judgements and changes (polkit's details are the rule's output as they
// stand). Nothing may reach a person
// or a log that redraws a terminal, reorders a line or forges a field.
#include "platform/base/readable_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/auth/approval_subject.hpp"
#include "platform/auth/authorization.h"
#include "platform/auth/change_record.hpp"
#include "platform/auth/decision_log.hpp"

namespace tolvan {
namespace {

// One hostile input: the raw bytes and the exact text the rule must turn them into.
struct Hostile {
  const char *what;
  std::string bytes;
  std::string shown;
};

const Hostile kHostile[] = {
    {"plain path", "/usr/bin/tolvan-prefs", "/usr/bin/tolvan-prefs"},
    {"accented letters stay", "/home/u/\xc3\xa9t\xc3\xa9", "/home/u/\xc3\xa9t\xc3\xa9"},
    {"newline forging a prompt line", "/tmp/a\nPassword for root: ",
     "/tmp/a\\x0aPassword for root: "},
    {"ESC sequence and DEL", "/tmp/\x1b[2J\x7f", "/tmp/\\x1b[2J\\x7f"},
    {"tab and carriage return", "a\tb\rc", "a\\x09b\\x0dc"},
    {"C1 CSI as a raw byte", "/x\x9b" "31m", "/x\\x9b31m"},
    {"C1 CSI as a character", "/x\xc2\x9b" "31m", "/x\\u009b31m"},
    {"right-to-left override", "/tmp/\xe2\x80\xae" "fdp.exe", "/tmp/\\u202efdp.exe"},
    {"left-to-right and right-to-left marks", "\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},
    {"bidi isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
    {"zero-width space and byte-order mark", "a\xe2\x80\x8b" "b\xef\xbb\xbf", "a\\u200bb\\ufeff"},
    {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
    {"quote and backslash", "/tmp/x\" backend=own \\", "/tmp/x\\\" backend=own \\\\"},
    {"invalid UTF-8", "/a\xff\xc3" "z", "/a\\xff\\xc3z"},
    {"overlong slash", "/over\xc0\xaflong", "/over\\xc0\\xaflong"},
    {"surrogate", "/s\xed\xa0\x80", "/s\\xed\\xa0\\x80"},
    {"cut sequence", "/cut\xe2\x82", "/cut\\xe2\\x82"},
    {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
};

TEST(ReadableText, EscapesEveryHostileCharacterVisibly) {
  for (const Hostile &h : kHostile) {
    EXPECT_EQ(ReadableText(h.bytes), h.shown) << h.what;
    // The quoted form always adds quotes around the same escaped text, even when nothing needed
    // escaping.
    EXPECT_EQ(QuotedReadableText(h.bytes), "\"" + h.shown + "\"") << h.what;
  }
}

// Quotes only where a reader could not tell where the text ends: any
// escape brings them, so hostile text is never shown bare.
TEST(ReadableText, QuotesWhereNeededOnlyWhatCannotStandAlone) {
  const struct {
    const char *what;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"plain name", "org.tolvan-prefs_2/a:b", "org.tolvan-prefs_2/a:b"},
      {"accented letters", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"empty", "", "\"\""},
      {"space", "two words", "\"two words\""},
      {"quote", "a\"b", "\"a\\\"b\""},
      {"ESC sequence", "a\x1b[2J", "\"a\\x1b[2J\""},
      {"right-to-left override", "\xe2\x80\xae" "fdp", "\"\\u202efdp\""},
      {"invalid UTF-8", "a\xff", "\"a\\xff\""},
  };
  // Plain names stand bare. Empty text shows as "" so that it is still visible, and any space,
  // quote or escape brings the quotes.
  for (const auto &c : cases) EXPECT_EQ(ReadableTextQuotedWhereNeeded(c.bytes), c.shown) << c.what;
}

TEST(ReadableText, ThePromptShowsCallerTextOnlyThroughTheRule) {
  for (const Hostile &h : kHostile) {
    auth::ApprovalSubject subject;
    subject.requestingProgram = h.bytes;
    subject.programToRun = "/x/" + h.bytes;
    // Both program paths are quoted in the prompt. The user name after "Password for" is escaped
    // but carries no quotes.
    EXPECT_EQ(auth::ApprovalPrompt(subject, h.bytes),
              "\"" + h.shown + "\" wants to run \"/x/" + h.shown + "\" as root. Password for " +
                  h.shown + ": ")
        << h.what;
  }
}

// The first pair has a hostile key with the number value 1. The second has the plain key v with a
// hostile value, so keys and values are both tested.
auth::ChangeSummary HostileChange(const Hostile &h) {
  auth::ChangeSummary change;
  change.domain = "org.tolvan.prefs";
  change.count = 2;
  auth::SummaryPair key;
  key.key = h.bytes;
  key.kind = auth::SummaryValueKind::kNumber;
  key.value = "1";
  auth::SummaryPair value;
  value.key = "v";
  value.value = h.bytes;
  change.pairs = {key, value};
  return change;
}

TEST(ReadableText, TheQuestionNamesAChangeOnlyThroughTheRule) {
  for (const Hostile &h : kHostile) {
    auth::ApprovalSubject subject;
    subject.requestingProgram = "/usr/bin/tolvan-prefs";
    subject.change = HostileChange(h);
    // A key is quoted only when IsPlainName rejects it. The number value 1 stands bare, while the
    // second pair's value is always quoted.
    const std::string key = auth::IsPlainName(h.bytes) ? h.shown : "\"" + h.shown + "\"";
    EXPECT_EQ(auth::ApprovalPrompt(subject, "ann"),
              "\"/usr/bin/tolvan-prefs\" wants to change 2 machine-wide preferences of "
              "org.tolvan.prefs: " + key + " = 1, v = \"" + h.shown + "\". Password for ann: ")
        << h.what;
  }
}

TEST(ReadableText, TheLogRecordShowsCallerTextOnlyThroughTheRule) {
  for (const Hostile &h : kHostile) {
    auth::Decision decision;
    decision.userName = h.bytes;
    decision.right = kAuthorizationRightExecute;
    decision.requesterPid = 42;
    decision.requestingProgram = h.bytes;
    decision.programToRun = h.bytes;
    // The device number, 136 in the high bits and 3 in the low bits, is expected to read as pts/3.
    // The uid and session, which are not set here, appear as 0.
    decision.terminal = (136 << 8) | 3;
    decision.backend = "polkit";
    decision.outcome = errAuthorizationDenied;
    const std::string q = "\"" + h.shown + "\"";
    EXPECT_EQ(auth::DescribeDecision(decision),
              "user=" + q + " uid=0 right=\"system.privilege.admin\" requester=" + q +
                  " pid=42 runs=" + q + " terminal=pts/3 session=0 backend=polkit "
                  "outcome=denied status=-60005")
        << h.what;
    // A change adds its keys, never its values.
    const auth::ChangeSummary change = HostileChange(h);
    // The decision keeps only a pointer, so change must outlive the DescribeDecision call below.
    decision.change = &change;
    const std::string described = auth::DescribeDecision(decision);
    // Only the part from " domain=" onward is compared. It lists the quoted keys and never the
    // values.
    EXPECT_EQ(described.substr(described.find(" domain=")),
              " domain=\"org.tolvan.prefs\" count=2 keys=" + q + ",\"v\"")
        << h.what;
  }
}

TEST(ReadableText, TheChangeRecordNamesKeysOnlyThroughTheRule) {
  for (const Hostile &h : kHostile) {
    const std::string q = "\"" + h.shown + "\"";
    // Two keys are given but the count is 3, so the listing ends with ",..." for the key not
    // named. Status 0 is described as saved.
    EXPECT_EQ(auth::DescribeChange(1000, 42, h.bytes, "org.tolvan.prefs", {h.bytes, "b"}, 3, 0),
              "uid=1000 requester=" + q + " pid=42 domain=\"org.tolvan.prefs\" count=3 keys=" +
                  q + ",\"b\",... outcome=saved status=0")
        << h.what;
  }
}

}  // namespace
}  // namespace tolvan
