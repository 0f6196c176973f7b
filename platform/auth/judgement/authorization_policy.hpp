// The machine's authorization policy, <root>/etc/tolvan/authorization: which
// group holds administrators and which program asks for passwords. A text
// file of "key = value" lines; "#" starts a comment line.
//
//   admin-group = sudo          group whose members are administrators
//   agent = /usr/bin/askpass    absolute path of the authentication agent
//   agent-timeout = 60          seconds the agent may take (1 to 3600)
//   authority = auto            auto, polkit or own: who judges the admin right
//   keys-without-password = staff: Greeting, Volume
//                               members of the group may change these keys
//                               without a password (the own authority)
//   history-space = 64          MiB the preference history may take per
//                               domain (4 to 65536) before only an
//                               administrator's change may add to it
//   remember = change           what an administrator's authentication lets
//                               off for five minutes in the session: change
//                               (the same action on the keys approved),
//                               session (anything) or never (the own
//                               authority)
//   history-rate-hour = 4       MiB of records one user who is not an
//   history-rate-day = 16       administrator may add to a domain's history
//                               within the last hour, and the last day
//                               (1 to 65536 each)
//
// Every key is optional; keys-without-password may be repeated (up to
// kMostKeyRules lines), any other key may not. An unknown or repeated key,
// or a malformed value, makes the whole file invalid. The keys are plain
// names (letters, digits, '.', '_', '-'), separated by commas.
#ifndef TOLVAN_PLATFORM_AUTH_JUDGEMENT_AUTHORIZATION_POLICY_HPP
#define TOLVAN_PLATFORM_AUTH_JUDGEMENT_AUTHORIZATION_POLICY_HPP

#include <cstddef>
#include <cstdint>

#include "platform/auth/change_summary.hpp"
#include "platform/base/tolvan_status.h"

namespace tolvan::auth {

// auto: polkit when it answers on the system bus, else the own authority.
enum class AuthorityChoice { kAuto, kPolkit, kOwn };

// What a remembered authentication covers for the rest of its five
// minutes: requests of the same action whose every key was approved (a
// program to run as root: the same program), any request of the session
// (as sudo's timestamp does), or nothing.
enum class RememberChoice { kChange, kSession, kNever };

constexpr size_t kPolicyGroupCapacity = 33;

// One keys-without-password line.
struct KeysWithoutPassword {
  static constexpr size_t kKeysCapacity = 512;

  char group[kPolicyGroupCapacity] = "";
  // Each key followed by a line break.
  char keys[kKeysCapacity] = "";
};

struct AuthorizationPolicy {
  static constexpr size_t kGroupCapacity = kPolicyGroupCapacity;
  static constexpr size_t kAgentCapacity = 1024;
  static constexpr size_t kMostKeyRules = 8;

  char adminGroup[kGroupCapacity] = "sudo";
  // Empty: no agent; the controlling terminal is asked instead.
  char agent[kAgentCapacity] = "";
  unsigned agentTimeoutSeconds = 60;
  AuthorityChoice authority = AuthorityChoice::kAuto;
  KeysWithoutPassword keyRules[kMostKeyRules];
  size_t keyRuleCount = 0;
  static constexpr uint64_t kDefaultHistorySpace = uint64_t{64} << 20;
  uint64_t historySpaceBytes = kDefaultHistorySpace;
  RememberChoice remember = RememberChoice::kChange;
  static constexpr uint64_t kDefaultHistoryRatePerHour = uint64_t{4} << 20;
  static constexpr uint64_t kDefaultHistoryRatePerDay = uint64_t{16} << 20;
  uint64_t historyRatePerHourBytes = kDefaultHistoryRatePerHour;
  uint64_t historyRatePerDayBytes = kDefaultHistoryRatePerDay;
};

// Whether the rule names every preference the change writes or removes: a
// change (never a revert or a history read), all of its keys listed (none
// left out of the summary, none cut) and each one named by the rule.
[[nodiscard]] bool RuleCoversChange(const KeysWithoutPassword &rule,
                                    const ChangeSummary &change) noexcept;

constexpr size_t kPolicyFileCapacity = 4096;

[[nodiscard]] bool ParseAuthorizationPolicy(const char *text, size_t length,
                                            AuthorizationPolicy *out) noexcept;

// Reads the policy under the system root (call as root). A missing file or
// folder gives the defaults; a file that is not trusted (root's, as are its
// folders, no links, writable by root alone: unix/trusted_path), too long or
// invalid, or one that names an agent that is not trusted in the same way
// (a missing agent behind trusted folders excepted), gives
// errAuthorizationInternal.
[[nodiscard]] OSStatus LoadAuthorizationPolicy(int root, AuthorizationPolicy *out) noexcept;

}  // namespace tolvan::auth

#endif
