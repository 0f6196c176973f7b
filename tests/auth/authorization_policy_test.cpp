// The policy file's grammar: what it accepts, the defaults, and that any
// doubt makes the whole file invalid rather than half-read.
#include "platform/auth/judgement/authorization_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/change_of_keys.hpp"

namespace tolvan::auth {
namespace {

// The parser takes a pointer and a length, so the case with an embedded NUL is passed whole and
// not cut off at the NUL.
bool Parse(const std::string &text, AuthorizationPolicy *policy) {
  return ParseAuthorizationPolicy(text.data(), text.size(), policy);
}

TEST(AuthorizationPolicy, EmptyFileGivesTheDefaults) {
  AuthorizationPolicy policy;
  // A file of only a comment and blank lines parses and leaves every setting at its default.
  ASSERT_TRUE(Parse("# nothing set\n\n", &policy));
  EXPECT_STREQ(policy.adminGroup, "sudo");
  EXPECT_STREQ(policy.agent, "");
  EXPECT_EQ(policy.agentTimeoutSeconds, 60u);
  EXPECT_EQ(policy.authority, AuthorityChoice::kAuto);
  // The size settings are stored in bytes: the default 64 is 64 << 20, and the hourly and daily
  // rates of 4 and 16 are shifted the same way.
  EXPECT_EQ(policy.historySpaceBytes, uint64_t{64} << 20);
  EXPECT_EQ(policy.remember, RememberChoice::kChange);
  EXPECT_EQ(policy.historyRatePerHourBytes, uint64_t{4} << 20);
  EXPECT_EQ(policy.historyRatePerDayBytes, uint64_t{16} << 20);
}

TEST(AuthorizationPolicy, ReadsEverySetting) {
  AuthorizationPolicy policy;
  // Spaces and tabs around = and around the value are trimmed, and the trailing \r is dropped.
  // Spaces inside the agent path are kept, a # line is skipped, and the last line is read even
  // without a newline.
  ASSERT_TRUE(Parse("admin-group = wheel\n"
                    "  agent\t=  /usr/lib/ask pass/askpass  \r\n"
                    "# comment = ignored\n"
                    "agent-timeout=5\n"
                    "history-space = 4096\n"
                    "history-rate-hour = 1\n"
                    "history-rate-day=65536",
                    &policy));
  // Each number in the file is shifted left by 20 into bytes: history-space = 4096 becomes 4096 <<
  // 20, and history-rate-day accepts 65536.
  EXPECT_EQ(policy.historySpaceBytes, uint64_t{4096} << 20);
  EXPECT_EQ(policy.historyRatePerHourBytes, uint64_t{1} << 20);
  EXPECT_EQ(policy.historyRatePerDayBytes, uint64_t{65536} << 20);
  EXPECT_STREQ(policy.adminGroup, "wheel");
  EXPECT_STREQ(policy.agent, "/usr/lib/ask pass/askpass");
  EXPECT_EQ(policy.agentTimeoutSeconds, 5u);
  // The same policy is parsed into again and again. Each lowercase word maps to its own choice.
  for (auto [text, choice] : {std::pair{"auto", AuthorityChoice::kAuto},
                              std::pair{"polkit", AuthorityChoice::kPolkit},
                              std::pair{"own", AuthorityChoice::kOwn}}) {
    ASSERT_TRUE(Parse(std::string("authority = ") + text + "\n", &policy)) << text;
    EXPECT_EQ(policy.authority, choice) << text;
  }
  for (auto [text, choice] : {std::pair{"change", RememberChoice::kChange},
                              std::pair{"session", RememberChoice::kSession},
                              std::pair{"never", RememberChoice::kNever}}) {
    // remember= with no spaces around = is accepted just like the spaced form.
    ASSERT_TRUE(Parse(std::string("remember=") + text + "\n", &policy)) << text;
    EXPECT_EQ(policy.remember, choice) << text;
  }
}

TEST(AuthorizationPolicy, RefusesAnythingDoubtful) {
  // Every text here must be refused. The list covers a missing value or =, a leading -, words with
  // spaces, over-long values, a relative agent path or one with a control byte, numbers at 0 or
  // just past the bounds or with a unit, repeated settings, unknown names, capitalised words, a
  // trailing comment, malformed keys-without-password lines, and an embedded NUL.
  const std::string cases[] = {
      "admin-group\n",
      "admin-group =\n",
      "admin-group = -rf\n",
      "admin-group = a b\n",
      "admin-group = " + std::string(33, 'a') + "\n",
      "admin-group = sudo\nadmin-group = wheel\n",
      "agent = relative/askpass\n",
      "agent = /bin/ask\x01pass\n",
      "agent = /" + std::string(1100, 'a') + "\n",
      "agent-timeout = 0\n",
      "agent-timeout = 3601\n",
      "agent-timeout = -1\n",
      "agent-timeout = 5s\n",
      "agent-timeout = 99999999999999999999\n",
      "history-space = 3\n",
      "history-space = 65537\n",
      "history-space = 64M\n",
      "history-space = 64\nhistory-space = 64\n",
      "history-rate-hour = 0\n",
      "history-rate-hour = 65537\n",
      "history-rate-hour = 4 MiB\n",
      "history-rate-hour = -4\n",
      "history-rate-hour =\n",
      "history-rate-day = 0\n",
      "history-rate-day = 16.5\n",
      "history-rate-day = 4294967297\n",
      "history-rate-day = 16\nhistory-rate-day = 16\n",
      "history-rate = 4\n",
      "authority = Polkit\n",
      "authority =\n",
      "authority = own\nauthority = own\n",
      "remember = always\n",
      "remember = Session\n",
      "remember =\n",
      "remember = session # the old way\n",
      "remember = never\nremember = never\n",
      "unknown = 1\n",
      "keys-without-password = staff\n",
      "keys-without-password = staff:\n",
      "keys-without-password = : Greeting\n",
      "keys-without-password = -staff: Greeting\n",
      "keys-without-password = staff: Greeting,\n",
      "keys-without-password = staff: Greeting,,Volume\n",
      "keys-without-password = staff: two words\n",
      "keys-without-password = staff: Gr\xc3\xa9\n",
      "keys-without-password = staff: " + std::string(600, 'k') + "\n",
      [] {
        // The same keys-without-password line repeated nine times, to check the limit on how many
        // such lines a file may hold.
        std::string nine;
        for (int i = 0; i < 9; ++i) nine += "keys-without-password = staff: k\n";
        return nine;
      }(),
      std::string("admin-group = sudo\0\n", 20),
  };
  // Each case gets a fresh policy. adminGroup must still read "sudo" after a refusal, so even
  // "admin-group = sudo\nadmin-group = wheel" leaves no value from a half-read file.
  for (const std::string &text : cases) {
    AuthorizationPolicy policy;
    EXPECT_FALSE(Parse(text, &policy)) << text;
    EXPECT_STREQ(policy.adminGroup, "sudo") << "a refused file changed the output: " << text;
  }
}

using test::ChangeOfKeys;

// The grammar of the lines that let a group change some keys without a
// password, and which changes a line covers: writes and removals of its
// keys only, all of them or nothing.
TEST(AuthorizationPolicy, KeysWithoutPasswordCoverOnlyChangesMadeOfTheirKeys) {
  AuthorizationPolicy policy;
  // Spaces around =, : and commas are optional. Each rule stores its keys with a line break after
  // each one ("Greeting\nVolume\n"), and a key with a line break inside it must still not match.
  ASSERT_TRUE(Parse("keys-without-password = staff: Greeting, Volume\n"
                    "keys-without-password=audio:Volume\n",
                    &policy));
  ASSERT_EQ(policy.keyRuleCount, 2u);
  EXPECT_STREQ(policy.keyRules[0].group, "staff");
  EXPECT_STREQ(policy.keyRules[0].keys, "Greeting\nVolume\n");
  EXPECT_STREQ(policy.keyRules[1].group, "audio");
  const KeysWithoutPassword &staff = policy.keyRules[0];
  ChangeSummary cut = ChangeOfKeys({"Greeting"});
  // Greeting is marked as cut from a longer name, so the rule cannot know which key it really is.
  cut.pairs[0].keyCut = true;
  const struct {
    const char *what;
    ChangeSummary change;
    bool covered;
  } cases[] = {
      {"one named key", ChangeOfKeys({"Greeting"}), true},
      {"both named keys", ChangeOfKeys({"Greeting", "Volume"}), true},
      {"a key not named", ChangeOfKeys({"Greeting", "Motto"}), false},
      {"a prefix of a named key", ChangeOfKeys({"Greet"}), false},
      {"a named key extended", ChangeOfKeys({"GreetingX"}), false},
      {"a key named with a line break inside", ChangeOfKeys({"Greeting\nVolume"}), false},
      {"a named key cut from a longer one", cut, false},
      {"more keys than the summary lists", ChangeOfKeys({"Greeting"}, 40), false},
      {"no key at all", ChangeOfKeys({}), false},
      {"a revert of a named key", test::RevertOfKeys(3, {"Greeting"}), false},
      {"the history of a named key", test::HistoryOfKeys({"Greeting"}), false},
  };
  // A rule covers only a plain change whose every key is named in full. Prefixes, extensions,
  // embedded line breaks, cut keys, more keys than the summary lists, an empty change, reverts and
  // history reads are all refused.
  for (const auto &c : cases) EXPECT_EQ(RuleCoversChange(staff, c.change), c.covered) << c.what;
}

}  // namespace
}  // namespace tolvan::auth
