// The three user ids of this process, written "real/effective/saved", for
// tests that check what an identity change left.
#ifndef TOLVAN_TESTS_SUPPORT_USER_IDS_HPP
#define TOLVAN_TESTS_SUPPORT_USER_IDS_HPP

#include <unistd.h>

#include <string>

namespace tolvan::test {

inline std::string UserIdsOf(uid_t real, uid_t effective, uid_t saved) {
  return std::to_string(real) + "/" + std::to_string(effective) + "/" + std::to_string(saved);
}

inline std::string UserIds() {
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0) return "unknown";
  return UserIdsOf(real, effective, saved);
}

}  // namespace tolvan::test

#endif
