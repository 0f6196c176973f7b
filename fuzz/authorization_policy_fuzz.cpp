// The policy parser on arbitrary bytes: whatever it accepts is within the
// bounds and rules the judgement relies on.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/auth/judgement/authorization_policy.hpp"

// Feeds arbitrary bytes to the policy parser and aborts when a policy it accepts breaks a bound: a
// non-empty, terminated admin group not starting with '-', an empty or absolute agent path, a
// timeout of 1 to 3600 seconds, and history sizes within their MiB limits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using tolvan::auth::AuthorizationPolicy;
  // Inputs beyond the policy file capacity are skipped unparsed.
  if (size > tolvan::auth::kPolicyFileCapacity) return 0;
  AuthorizationPolicy policy;
  if (!tolvan::auth::ParseAuthorizationPolicy(reinterpret_cast<const char *>(data), size,
                                              &policy)) {
    return 0;
  }
  // A length equal to the buffer size means no terminating zero within it.
  size_t group = strnlen(policy.adminGroup, sizeof policy.adminGroup);
  size_t agent = strnlen(policy.agent, sizeof policy.agent);
  if (group == 0 || group == sizeof policy.adminGroup || policy.adminGroup[0] == '-') std::abort();
  if (agent == sizeof policy.agent || (agent > 0 && policy.agent[0] != '/')) std::abort();
  if (policy.agentTimeoutSeconds == 0 || policy.agentTimeoutSeconds > 3600) std::abort();
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // The upper bound 65536 MiB is 64 GiB; a rate of 1536 KiB fails as not a whole MiB.
  for (uint64_t bytes : {policy.historyRatePerHourBytes, policy.historyRatePerDayBytes}) {
    if (bytes < kMiB || bytes > 65536 * kMiB || bytes % kMiB != 0) std::abort();
  }
  if (policy.historySpaceBytes < 4 * kMiB || policy.historySpaceBytes > 65536 * kMiB) std::abort();
  return 0;
}
