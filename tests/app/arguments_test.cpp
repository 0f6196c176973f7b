/*
 * Checks how ParseArguments turns command-line words into an Invocation: the command, its value
 * type, the xml and force flags, the history paging numbers, and the operands in order. Parsed
 * expects success and hands back the result. Rejected word lists are checked apart, and each must
 * come with a non-empty error. For an unknown word, the error must echo it with control and format
 * characters written as escapes.
 */
#include "app/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan::app {
namespace {

using Words = std::vector<std::string>;

// Parsed uses EXPECT rather than ASSERT, so a failed parse still returns a default Invocation and
// the test goes on.
Invocation Parsed(const Words &words) {
  Invocation invocation;
  std::string error;
  EXPECT_TRUE(ParseArguments(words, &invocation, &error)) << error;
  return invocation;
}

TEST(Arguments, CommandsTakeTheirOperandsAndOptions) {
  Invocation write = Parsed({"write", "--int", "answer", "42"});
  EXPECT_EQ(write.command, Command::kWrite);
  EXPECT_EQ(write.type, ValueType::kInteger);
  EXPECT_EQ(write.operands, (Words{"answer", "42"}));

  // Without a type option the type is string. A type option may also come after the key, as --data
  // does here.
  EXPECT_EQ(Parsed({"write", "k", "v"}).type, ValueType::kString);
  EXPECT_EQ(Parsed({"write", "k", "--data", "00"}).type, ValueType::kData);

  Invocation read = Parsed({"read", "--xml", "k"});
  EXPECT_EQ(read.command, Command::kRead);
  EXPECT_TRUE(read.xml);
  EXPECT_EQ(read.operands, Words{"k"});
  EXPECT_TRUE(Parsed({"read"}).operands.empty());

  // An empty operand is kept. After "--", a word starting with dashes is taken as an operand.
  Invocation removal = Parsed({"delete", "a", "", "--", "--b"});
  EXPECT_EQ(removal.command, Command::kDelete);
  EXPECT_EQ(removal.operands, (Words{"a", "", "--b"}));

  EXPECT_EQ(Parsed({"import", "-"}).operands, Words{"-"});
  EXPECT_EQ(Parsed({"status"}).command, Command::kStatus);
  Invocation watch = Parsed({"watch", "--xml", "a", "b", "c"});
  EXPECT_EQ(watch.command, Command::kWatch);
  EXPECT_TRUE(watch.xml);
  EXPECT_EQ(watch.operands, (Words{"a", "b", "c"}));
  EXPECT_TRUE(Parsed({"watch"}).operands.empty());
  Invocation history = Parsed({"history", "--xml", "k"});
  EXPECT_EQ(history.command, Command::kHistory);
  EXPECT_TRUE(history.xml);
  EXPECT_EQ(history.operands, Words{"k"});
  // before and limit stay 0 when they are not given.
  EXPECT_EQ(history.before, 0u);
  EXPECT_EQ(history.limit, 0u);
  // Options may follow operands. A limit of 1000 is accepted, while 1001 appears among the usage
  // errors.
  Invocation page = Parsed({"history", "--before", "981", "k", "--limit", "1000"});
  EXPECT_EQ(page.before, 981u);
  EXPECT_EQ(page.limit, 1000u);
  EXPECT_EQ(page.operands, Words{"k"});
  Invocation revert = Parsed({"revert", "--force", "12"});
  EXPECT_EQ(revert.command, Command::kRevert);
  EXPECT_TRUE(revert.force);
  EXPECT_EQ(revert.operands, Words{"12"});
  EXPECT_FALSE(Parsed({"revert", "12"}).force);
  EXPECT_EQ(Parsed({"forget"}).command, Command::kForget);
  Invocation apply = Parsed({"apply", "--xml", "-"});
  EXPECT_EQ(apply.command, Command::kApply);
  EXPECT_TRUE(apply.xml);
  EXPECT_EQ(apply.operands, Words{"-"});
  EXPECT_EQ(Parsed({"--version"}).command, Command::kVersion);
}

TEST(Arguments, HelpWinsAnywhereBeforeTheEndOfOptions) {
  EXPECT_EQ(Parsed({"--help"}).command, Command::kHelp);
  // Help wins even after an unknown option, and even after an unknown command.
  EXPECT_EQ(Parsed({"write", "--bogus", "-h"}).command, Command::kHelp);
  EXPECT_EQ(Parsed({"nonsense", "--help"}).command, Command::kHelp);
  // After "--", "--help" is only an operand.
  Invocation literal = Parsed({"write", "--", "key", "--help"});
  EXPECT_EQ(literal.command, Command::kWrite);
  EXPECT_EQ(literal.operands, (Words{"key", "--help"}));
}

TEST(Arguments, DashesThatAreOperands) {
  // "-5" is taken as the value operand rather than as an option.
  EXPECT_EQ(Parsed({"write", "--int", "k", "-5"}).operands, (Words{"k", "-5"}));
  EXPECT_EQ(Parsed({"write", "--", "--k", "--v"}).operands, (Words{"--k", "--v"}));
}

TEST(Arguments, UsageErrors) {
  // The rejected lists include history --before 0 and the non-number "12x", a negative or
  // over-large limit, --before given to read, and any command with an operand too many or too few.
  const Words kCases[] = {
      {},
      {"frobnicate"},
      {"write", "k"},
      {"write", "k", "v", "extra"},
      {"write", "--int", "--real", "k", "1"},
      {"write", "--xml", "k", "v"},
      {"read", "--int"},
      {"read", "a", "b"},
      {"import"},
      {"import", "a", "b"},
      {"delete"},
      {"delete", "--int", "k"},
      {"status", "x"},
      {"status", "--xml"},
      {"watch", "--int"},
      {"history", "a", "b"},
      {"history", "--force"},
      {"history", "--before"},
      {"history", "--before", "0"},
      {"history", "--before", "12x"},
      {"history", "--limit", "1001"},
      {"history", "--limit", "-1"},
      {"read", "--before", "3"},
      {"revert"},
      {"revert", "1", "2"},
      {"revert", "--xml", "1"},
      {"apply"},
      {"apply", "a", "b"},
      {"apply", "--force", "a"},
      {"--version", "x"},
      {"-x"},
  };
  for (const Words &words : kCases) {
    Invocation invocation;
    std::string error;
    // PrintToString names the failing word list in the message.
    EXPECT_FALSE(ParseArguments(words, &invocation, &error)) << ::testing::PrintToString(words);
    EXPECT_FALSE(error.empty()) << ::testing::PrintToString(words);
  }
}

// A message echoes what was typed through the readable rule: a script may
// pass on text someone else chose.
TEST(Arguments, UsageErrorsShowTheWordsReadably) {
  const struct {
    Words words;
    std::string error;
  } kCases[] = {
      {{"\x1b]0;owned\x07"}, "unknown command: \\x1b]0;owned\\x07"},
      {{"read", "--\xe2\x80\xae" "lmx"}, "unknown option for this command: --\\u202elmx"},
  };
  for (const auto &c : kCases) {
    Invocation invocation;
    std::string error;
    EXPECT_FALSE(ParseArguments(c.words, &invocation, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace tolvan::app
