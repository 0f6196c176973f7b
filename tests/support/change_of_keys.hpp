// A change of the product's preferences with the keys given, as the helper
// tool's driver names it to the judgement: each key written with the value
// "v"; and a revert or a history read of keys.
#ifndef TOLVAN_TESTS_SUPPORT_CHANGE_OF_KEYS_HPP
#define TOLVAN_TESTS_SUPPORT_CHANGE_OF_KEYS_HPP

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/auth/change_summary.hpp"

namespace tolvan::test {

// count 0: as many as there are keys.
inline auth::ChangeSummary ChangeOfKeys(std::initializer_list<const char *> keys,
                                        uint32_t count = 0) {
  auth::ChangeSummary change;
  change.domain = "org.tolvan.prefs";
  for (const char *key : keys) {
    auth::SummaryPair pair;
    pair.key = key;
    pair.value = "v";
    change.pairs.push_back(pair);
  }
  change.count = count != 0 ? count : static_cast<uint32_t>(change.pairs.size());
  return change;
}

// A revert of record writing back keys (each with the value "v").
inline auth::ChangeSummary RevertOfKeys(uint64_t record, std::initializer_list<const char *> keys) {
  auth::ChangeSummary revert = ChangeOfKeys(keys);
  revert.action = auth::SummaryAction::kRevert;
  revert.record = record;
  return revert;
}

// A read of the history of the one key given, or of every key.
inline auth::ChangeSummary HistoryOfKeys(std::initializer_list<const char *> keys) {
  auth::ChangeSummary history = ChangeOfKeys(keys);
  history.action = auth::SummaryAction::kReadHistory;
  for (auth::SummaryPair &pair : history.pairs) {
    pair.kind = auth::SummaryValueKind::kNoValue;
    pair.value.clear();
  }
  return history;
}

// Its wire form.
inline std::string ChangeOf(std::initializer_list<const char *> keys) {
  return auth::EncodeChangeSummary(ChangeOfKeys(keys));
}

}  // namespace tolvan::test

#endif
