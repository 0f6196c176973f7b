// What a remembered grant is bound to: which requests an approval covers
// (the same action on keys it approved, in the same domain; the same
// program), and which requests cannot be bound at all.
#include "platform/auth/own/approved_items.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/change_of_keys.hpp"

namespace tolvan::auth {
namespace {

using test::ChangeOfKeys;
using test::HistoryOfKeys;
using test::RevertOfKeys;

// Sets only the program and the change. The program defaults to "/bin/p", so two subjects differ
// in program only when a case passes one; the case with an empty program is the one that cannot be
// bound.
ApprovalSubject Asking(std::optional<ChangeSummary> change, std::string program = "/bin/p") {
  ApprovalSubject subject;
  subject.programToRun = std::move(program);
  subject.change = std::move(change);
  return subject;
}

// Every subject in the covering test must produce items. EXPECT_TRUE records a failure in the
// calling test and still returns the items.
ApprovedItems ItemsOf(const ApprovalSubject &subject) {
  ApprovedItems items;
  EXPECT_TRUE(ApprovedItemsOf(subject, &items));
  return items;
}

TEST(ApprovedItems, AnApprovalCoversTheSameActionOnItsOwnKeysOnly) {
  // Keeps the key Greeting but moves it to another domain, so the domain is the only difference
  // from the approved change.
  ChangeSummary elsewhere = ChangeOfKeys({"Greeting"});
  elsewhere.domain = "org.tolvan.other";
  const struct {
    const char *what;
    ApprovalSubject approved;
    ApprovalSubject asked;
    bool covered;
  } cases[] = {
      {"the same change", Asking(ChangeOfKeys({"Greeting"})), Asking(ChangeOfKeys({"Greeting"})),
       true},
      {"one key of a change of two", Asking(ChangeOfKeys({"Greeting", "Volume"})),
       Asking(ChangeOfKeys({"Volume"})), true},
      {"a key not approved", Asking(ChangeOfKeys({"Greeting"})),
       Asking(ChangeOfKeys({"Greeting", "Volume"})), false},
      {"the key in another domain", Asking(ChangeOfKeys({"Greeting"})), Asking(elsewhere), false},
      {"a revert of a changed key", Asking(ChangeOfKeys({"Greeting"})),
       Asking(RevertOfKeys(3, {"Greeting"})), false},
      {"a revert of another record, same keys", Asking(RevertOfKeys(3, {"Greeting"})),
       Asking(RevertOfKeys(4, {"Greeting"})), true},
      {"a change of a reverted key", Asking(RevertOfKeys(3, {"Greeting"})),
       Asking(ChangeOfKeys({"Greeting"})), false},
      {"the history of a changed key", Asking(ChangeOfKeys({"Greeting"})),
       Asking(HistoryOfKeys({"Greeting"})), false},
      {"the whole history after one key's", Asking(HistoryOfKeys({"Greeting"})),
       Asking(HistoryOfKeys({})), false},
      {"one key's history after the whole", Asking(HistoryOfKeys({})),
       Asking(HistoryOfKeys({"Greeting"})), false},
      {"the whole history again", Asking(HistoryOfKeys({})), Asking(HistoryOfKeys({})), true},
      {"the same program", Asking(std::nullopt), Asking(std::nullopt), true},
      {"another program", Asking(std::nullopt), Asking(std::nullopt, "/bin/q"), false},
      {"a change after a program", Asking(std::nullopt), Asking(ChangeOfKeys({"Greeting"})),
       false},
  };
  // Covers(asked) holds when the asked items are a subset of the approved ones under the same
  // action. Fewer keys are covered but more are not; reverts of records 3 and 4 count as the same;
  // and whole history and one key's history never cover each other.
  for (const auto &c : cases) {
    EXPECT_EQ(ItemsOf(c.approved).Covers(ItemsOf(c.asked)), c.covered) << c.what;
  }
}

TEST(ApprovedItems, WhatWasNotShownInFullCannotBeBound) {
  ChangeSummary cut = ChangeOfKeys({"Greeting"});
  // Marking the key as cut means its full name was never shown, so it cannot be bound.
  cut.pairs[0].keyCut = true;
  const struct {
    const char *what;
    ApprovalSubject asked;
  } cases[] = {
      {"more keys than the summary lists", Asking(ChangeOfKeys({"Greeting"}, kSummaryPairs + 1))},
      {"a cut key", Asking(cut)},
      {"a change of nothing", Asking(ChangeOfKeys({}))},
      {"an unknown program", Asking(std::nullopt, "")},
  };
  for (const auto &c : cases) {
    // count starts at 1 so the test can see that a refusal resets it to 0 instead of leaving the
    // old value.
    ApprovedItems items;
    items.count = 1;
    EXPECT_FALSE(ApprovedItemsOf(c.asked, &items)) << c.what;
    EXPECT_EQ(items.count, 0u) << c.what;
  }
}

TEST(ApprovedItems, AddingKeepsEveryItemOrNone) {
  // held has A and B. Adding B and C gives A, B and C, with B stored only once, so count is 3 and
  // a change of A and C is covered.
  ApprovedItems held = ItemsOf(Asking(ChangeOfKeys({"A", "B"})));
  ASSERT_TRUE(held.Add(ItemsOf(Asking(ChangeOfKeys({"B", "C"})))));
  EXPECT_EQ(held.count, 3u) << "an item held already is not added twice";
  EXPECT_TRUE(held.Covers(ItemsOf(Asking(ChangeOfKeys({"A", "C"})))));
  // Thirty keys on top of the three held make 33. Add refuses them and must leave count and items
  // exactly as they were in the copy taken before.
  ChangeSummary many = ChangeOfKeys({});
  for (int i = 0; i < 30; ++i) {
    SummaryPair pair;
    pair.key = "k" + std::to_string(i);
    many.pairs.push_back(pair);
  }
  many.count = static_cast<uint32_t>(many.pairs.size());
  const ApprovedItems before = held;
  EXPECT_FALSE(held.Add(ItemsOf(Asking(many)))) << "33 items do not fit";
  EXPECT_EQ(held.count, before.count);
  EXPECT_EQ(held.items, before.items);
}

}  // namespace
}  // namespace tolvan::auth
