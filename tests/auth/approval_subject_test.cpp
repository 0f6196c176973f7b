// The question a request poses, for each thing it can do: the own
// authority's prompt, the polkit action it is checked under and the details
// polkit's rules read and its agents show, and the log's words for it.
#include "platform/auth/approval_subject.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/auth/decision_log.hpp"
#include "platform/auth/polkit/polkit_authority.hpp"

namespace tolvan::auth {
namespace {

// kTool and kHelper play the requesting program and the program to run in every case, so each
// expected prompt, details list and log record is built from these two strings.
constexpr char kTool[] = "/usr/bin/tolvan-prefs";
constexpr char kHelper[] = "/usr/lib/tolvan-helper";

// Builds one summary entry. The value is left empty for kinds that carry none (kRemoved,
// kNoValue), and changedSince shows up in the revert words below as "(changed since)".
SummaryPair Pair(std::string key, SummaryValueKind kind, std::string value = "",
                 bool changedSince = false) {
  SummaryPair pair;
  pair.key = std::move(key);
  pair.kind = kind;
  pair.value = std::move(value);
  pair.changedSince = changedSince;
  return pair;
}

// Every summary is in the same domain, and its count is set to the number of pairs it lists. The
// record is 0 in all cases except the revert of record 3.
ChangeSummary Summary(SummaryAction action, uint64_t record, std::vector<SummaryPair> pairs) {
  ChangeSummary summary;
  summary.action = action;
  summary.record = record;
  summary.domain = "org.tolvan.prefs";
  summary.count = static_cast<uint32_t>(pairs.size());
  summary.pairs = std::move(pairs);
  return summary;
}

// The details of a change after the two programs.
PolkitDetails ChangeDetails(PolkitDetails what, const std::string &keys, const char *count,
                            const std::string &words, const std::string &verb) {
  // The expected details start with program and requester, then the entries that depend on the
  // action, then the shared ones. The whole vector is compared with EXPECT_EQ, so this order must
  // match DescribePolkitDetails exactly.
  PolkitDetails details = {{"program", kHelper}, {"requester", kTool}};
  details.insert(details.end(), what.begin(), what.end());
  // keys joins the key names with line breaks (for example "Greeting\nOld"). polkit.message names
  // requester and change as $(requester) and $(change), so the message takes its text from these
  // same details.
  details.insert(details.end(), {{"domain", "org.tolvan.prefs"},
                                 {"keys", keys},
                                 {"key_count", count},
                                 {"change", words},
                                 {"polkit.message", "Authentication is required for $(requester) "
                                                    "to " + verb + " $(change)"}});
  return details;
}

TEST(ApprovalSubject, EachActionIsAskedInItsOwnWords) {
  // A change lists how many keys it touches and gives each one as its new quoted value or as
  // "(removed)".
  const std::string changeWords =
      "2 machine-wide preferences of org.tolvan.prefs: Greeting = \"Hello\", Old (removed)";
  // Revert words name the record and mark Mode "(changed since)", because Mode's pair in the
  // summary has changedSince set to true.
  const std::string revertWords =
      "record 3 of org.tolvan.prefs, writing back 2 machine-wide preferences: Mode = "
      "\"insecure\" (changed since), Old (removed)";
  const std::string historyWords = "the history of changes of org.tolvan.prefs, values included";
  // A key holding a control byte is shown in quotes with that byte written as \x1b. The prompt,
  // the details and the log all expect this escaped form.
  const std::string keyHistoryWords =
      "the history of \"two words\\x1b[2J\" in org.tolvan.prefs, values included";
  // Each case fixes all four outputs for one subject. logged holds only the tail of the record
  // from " action=" onward, so nothing before that point is compared.
  const struct {
    const char *what;
    std::optional<ChangeSummary> change;
    std::string asks;  // after "<requester> wants to "
    const char *polkitAction;
    PolkitDetails details;
    std::string logged;  // the log record from " action=", "" without a change
  } cases[] = {
      {"a change",
       Summary(SummaryAction::kChange, 0,
               {Pair("Greeting", SummaryValueKind::kString, "Hello"),
                Pair("Old", SummaryValueKind::kRemoved)}),
       "change " + changeWords, kPolkitAdminAction,
       ChangeDetails({{"action", "change"}}, "Greeting\nOld", "2", changeWords, "change"),
       " action=change domain=\"org.tolvan.prefs\" count=2 keys=\"Greeting\",\"Old\""},
      {"a revert, one key changed since the record",
       Summary(SummaryAction::kRevert, 3,
               {Pair("Mode", SummaryValueKind::kString, "insecure", true),
                Pair("Old", SummaryValueKind::kRemoved)}),
       "revert " + revertWords, kPolkitAdminAction,
       ChangeDetails({{"action", "revert"}, {"record", "3"}}, "Mode\nOld", "2", revertWords,
                     "revert"),
       " action=revert record=3 domain=\"org.tolvan.prefs\" count=2 keys=\"Mode\",\"Old\""},
      {"the whole history", Summary(SummaryAction::kReadHistory, 0, {}), "read " + historyWords,
       kPolkitReadHistoryAction,
       ChangeDetails({{"action", "read-history"}}, "", "0", historyWords, "read"),
       " action=read-history domain=\"org.tolvan.prefs\" count=0 keys=none"},
      {"the history of one key, named through the escaping rule",
       Summary(SummaryAction::kReadHistory, 0,
               {Pair("two words\x1b[2J", SummaryValueKind::kNoValue)}),
       "read " + keyHistoryWords, kPolkitReadHistoryAction,
       ChangeDetails({{"action", "read-history"}}, "\"two words\\x1b[2J\"", "1", keyHistoryWords,
                     "read"),
       " action=read-history domain=\"org.tolvan.prefs\" count=1 keys=\"two words\\x1b[2J\""},
      {"no change: a program to run", std::nullopt,
       "run \"" + std::string(kHelper) + "\" as root", kPolkitAdminAction,
       {{"program", kHelper}, {"requester", kTool}}, ""},
  };
  // The subjects differ only in change, so any difference in the outputs comes from the summary
  // alone.
  for (const auto &c : cases) {
    ApprovalSubject subject;
    subject.requestingProgram = kTool;
    subject.programToRun = kHelper;
    subject.change = c.change;
    // The polkit and log functions take a raw pointer, which is null in the program-to-run case.
    const ChangeSummary *change = c.change ? &*c.change : nullptr;
    // The user name "ann" only affects the end of the prompt, "Password for ann: ".
    EXPECT_EQ(ApprovalPrompt(subject, "ann"),
              "\"" + std::string(kTool) + "\" wants to " + c.asks + ". Password for ann: ")
        << c.what;
    EXPECT_STREQ(PolkitActionFor(change), c.polkitAction) << c.what;
    // With no change, the details hold only program and requester; there are no keys, no count and
    // no polkit.message.
    EXPECT_EQ(DescribePolkitDetails(kHelper, kTool, change), c.details) << c.what;
    // Only change is set on the decision, so just the action part of the log record depends on the
    // case.
    Decision decision;
    decision.change = change;
    const std::string record = DescribeDecision(decision);
    // A record with no " action=" gives an empty string here, which matches the "" expected in the
    // program case.
    const size_t action = record.find(" action=");
    EXPECT_EQ(action == std::string::npos ? "" : record.substr(action), c.logged) << c.what;
  }
}

}  // namespace
}  // namespace tolvan::auth
