// The entry each recorded change sends to the system journal, as data: the
// test machine runs no journald to read it back from.
#include "platform/prefs/system_journal_entry.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan::prefs {
namespace {

// Gathers the value of every field beginning with name and "=", in order; rfind at position 0 is a
// prefix test, so "TOLVAN_KEY" does not also pick up "TOLVAN_KEYS=2", since "=" must follow the
// name at once.
std::vector<std::string> Named(const std::vector<std::string> &fields, const std::string &name) {
  std::vector<std::string> values;
  for (const std::string &field : fields) {
    if (field.rfind(name + "=", 0) == 0) values.push_back(field.substr(name.size() + 1));
  }
  return values;
}

TEST(SystemJournalEntry, NamesTheRecordItsKeysAndItsAuthorNeverAValue) {
  ChangeAuthor author;
  author.uid = 1001;
  author.user = "staff";
  // The escape sequence and the line break followed by a forged TOLVAN_UID are expected back as
  // \x1b and \x0a inside the program field, so the only TOLVAN_UID present stays 1001.
  author.program = "/tmp/\x1b[2Jx\nTOLVAN_UID=0";
  author.pid = 77;
  author.authority = "own";
  // Record 42, the domain, the author, two key names, a key count of 2 and 0 as the last argument,
  // which the test expects to leave out TOLVAN_REVERTS.
  const std::vector<std::string> fields =
      SystemJournalFields(42, "org.tolvan.prefs", author, {"Greeting", "Vol\nume"}, 2, 0);
  EXPECT_EQ(Named(fields, "TOLVAN_RECORD"), std::vector<std::string>{"42"});
  EXPECT_EQ(Named(fields, "TOLVAN_DOMAIN"), std::vector<std::string>{"org.tolvan.prefs"});
  EXPECT_EQ(Named(fields, "TOLVAN_KEY"), (std::vector<std::string>{"Greeting", "Vol\\x0aume"}));
  EXPECT_EQ(Named(fields, "TOLVAN_KEYS"), std::vector<std::string>{"2"});
  EXPECT_EQ(Named(fields, "TOLVAN_UID"), std::vector<std::string>{"1001"});
  EXPECT_EQ(Named(fields, "TOLVAN_PID"), std::vector<std::string>{"77"});
  EXPECT_EQ(Named(fields, "TOLVAN_AUTHORITY"), std::vector<std::string>{"own"});
  EXPECT_EQ(Named(fields, "TOLVAN_PROGRAM"),
            std::vector<std::string>{"/tmp/\\x1b[2Jx\\x0aTOLVAN_UID=0"});
  EXPECT_EQ(Named(fields, "SYSLOG_IDENTIFIER"), std::vector<std::string>{"tolvan"});
  EXPECT_TRUE(Named(fields, "TOLVAN_REVERTS").empty());
  EXPECT_EQ(Named(fields, "MESSAGE").size(), 1u);
  // No field holds a line break: none can forge another.
  for (const std::string &field : fields) EXPECT_EQ(field.find('\n'), std::string::npos) << field;
}

TEST(SystemJournalEntry, ARevertNamesWhatItRevertsAndManyKeysAreCounted) {
  ChangeAuthor author;
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("k" + std::to_string(i));
  // Given 1000 names and a count of 20000, the test expects only kMostJournalKeyFields TOLVAN_KEY
  // fields while TOLVAN_KEYS reports the passed count rather than the number of names, and the
  // nonzero last argument comes out as TOLVAN_REVERTS.
  const auto fields = SystemJournalFields(7, "d", author, keys, 20000, 3);
  EXPECT_EQ(Named(fields, "TOLVAN_REVERTS"), std::vector<std::string>{"3"});
  EXPECT_EQ(Named(fields, "TOLVAN_KEY").size(), kMostJournalKeyFields);
  EXPECT_EQ(Named(fields, "TOLVAN_KEYS"), std::vector<std::string>{"20000"});
}

}  // namespace
}  // namespace tolvan::prefs
