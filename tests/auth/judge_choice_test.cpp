// The choice of judge, case by case: every policy setting against every
// finding. The rows that matter most are the failures: a polkit that could
// not be asked never hands the judgement to the own authority's prompt.
#include "platform/auth/judgement/judge_choice.hpp"

#include <gtest/gtest.h>

#include "platform/auth/polkit/polkit_authority.hpp"

namespace tolvan::auth {
namespace {

constexpr OSStatus kJudges = errAuthorizationSuccess;
constexpr JudgingAuthority kPolkit = JudgingAuthority::kPolkit;
constexpr JudgingAuthority kOwn = JudgingAuthority::kOwn;

TEST(JudgeChoice, EveryPolicyAgainstEveryFinding) {
  struct Case {
    AuthorityChoice authority;
    PolkitFinding found;
    JudgingAuthority judge;
    OSStatus unreached;
  };
  const Case cases[] = {
      {AuthorityChoice::kOwn, PolkitFinding::kNotSought, kOwn, kJudges},
      {AuthorityChoice::kOwn, PolkitFinding::kPresent, kOwn, kJudges},
      {AuthorityChoice::kOwn, PolkitFinding::kAbsent, kOwn, kJudges},
      {AuthorityChoice::kOwn, PolkitFinding::kFailed, kOwn, kJudges},
      {AuthorityChoice::kOwn, PolkitFinding::kBusy, kOwn, kJudges},

      {AuthorityChoice::kAuto, PolkitFinding::kPresent, kPolkit, kJudges},
      {AuthorityChoice::kAuto, PolkitFinding::kAbsent, kOwn, kJudges},
      {AuthorityChoice::kAuto, PolkitFinding::kFailed, kPolkit, errAuthorizationInternal},
      {AuthorityChoice::kAuto, PolkitFinding::kBusy, kPolkit, kAuthorizationBusyErr},
      {AuthorityChoice::kAuto, PolkitFinding::kNotSought, kPolkit, errAuthorizationInternal},

      {AuthorityChoice::kPolkit, PolkitFinding::kPresent, kPolkit, kJudges},
      {AuthorityChoice::kPolkit, PolkitFinding::kAbsent, kPolkit, errAuthorizationInternal},
      {AuthorityChoice::kPolkit, PolkitFinding::kFailed, kPolkit, errAuthorizationInternal},
      {AuthorityChoice::kPolkit, PolkitFinding::kBusy, kPolkit, kAuthorizationBusyErr},
      {AuthorityChoice::kPolkit, PolkitFinding::kNotSought, kPolkit, errAuthorizationInternal},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "authority " << static_cast<int>(c.authority)
                                    << ", finding " << static_cast<int>(c.found));
    const JudgeChoice choice = ChooseJudge(c.authority, c.found);
    EXPECT_EQ(choice.judge, c.judge);
    EXPECT_EQ(choice.unreached, c.unreached);
  }
}

// A bus that did not answer is no absence.
TEST(JudgeChoice, OnlyAClearAbsenceReadsAsAbsent) {
  EXPECT_EQ(FindingOf(PolkitPresence::kPresent), PolkitFinding::kPresent);
  EXPECT_EQ(FindingOf(PolkitPresence::kAbsent), PolkitFinding::kAbsent);
  EXPECT_EQ(FindingOf(PolkitPresence::kFailed), PolkitFinding::kFailed);
}

}  // namespace
}  // namespace tolvan::auth
