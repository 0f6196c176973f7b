/*
 * Parses and loads the machine's authorization policy. LoadAuthorizationPolicy opens the file
 * through OpenTrustedPath under the given root, reads it into a fixed buffer, hands it to
 * ParseAuthorizationPolicy, and then checks that any agent it names is trusted. The parser splits
 * the text into lines, skips blank and '#' lines, and splits each remaining line at its first '='.
 * ApplySetting gets the trimmed key and value, sends each key to its own field parser, and uses a
 * bit set to refuse repeats. The result is built in a local policy that starts from the defaults
 * and reaches the caller only when every line parsed.
 */
#include "platform/auth/judgement/authorization_policy.hpp"

#include <fcntl.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/auth/bounded_read.hpp"
#include "unix/trusted_path.hpp"

namespace tolvan::auth {
namespace {

constexpr unsigned kLongestAgentTimeout = 3600;

// Spaces and tabs are stripped at both ends, and '\r' at the end too, so a file with CRLF line
// ends parses like one with plain line breaks.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value must be strictly shorter than the capacity to leave room for the terminating NUL: a
// 33-byte group field takes at most 32 characters.
bool CopyInto(std::string_view value, char *target, size_t capacity) {
  if (value.size() >= capacity) return false;
  std::memcpy(target, value.data(), value.size());
  target[value.size()] = '\0';
  return true;
}

// The portable user and group name set; a leading "-" would read as an
// option to the tools that handle groups.
bool IsGroupName(std::string_view name) {
  return IsPlainName(name) && name.front() != '-';
}

// Only the form is checked here, an absolute path with no control characters. Whether the agent is
// trusted is checked after the whole file has parsed, by IsTrustedAgent.
bool IsAgentPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// from_chars must consume the whole text, so "60s" or "-5" fails, and 0 and anything above 3600
// are out of range. "60" passes and stores 60.
bool ParseTimeout(std::string_view text, unsigned *out) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
  if (value == 0 || value > kLongestAgentTimeout) return false;
  *out = value;
  return true;
}

constexpr unsigned kLeastHistoryMiB = 4;
constexpr unsigned kLeastHistoryRateMiB = 1;
constexpr unsigned kMostHistoryMiB = 65536;

// A count of MiB from least to kMostHistoryMiB, in bytes.
bool ParseMebibytes(std::string_view text, unsigned least, uint64_t *out) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
  if (value < least || value > kMostHistoryMiB) return false;
  *out = uint64_t{value} << 20;
  return true;
}

bool ParseAuthority(std::string_view text, AuthorityChoice *out) {
  if (text == "auto") {
    *out = AuthorityChoice::kAuto;
  } else if (text == "polkit") {
    *out = AuthorityChoice::kPolkit;
  } else if (text == "own") {
    *out = AuthorityChoice::kOwn;
  } else {
    return false;
  }
  return true;
}

bool ParseRemember(std::string_view text, RememberChoice *out) {
  if (text == "change") {
    *out = RememberChoice::kChange;
  } else if (text == "session") {
    *out = RememberChoice::kSession;
  } else if (text == "never") {
    *out = RememberChoice::kNever;
  } else {
    return false;
  }
  return true;
}

// "group: key, key, ..."
bool ParseKeyRule(std::string_view text, AuthorizationPolicy *policy) {
  // A ninth keys-without-password line fails the whole file rather than being dropped.
  if (policy->keyRuleCount == AuthorizationPolicy::kMostKeyRules) return false;
  KeysWithoutPassword &rule = policy->keyRules[policy->keyRuleCount];
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view group = Trim(text.substr(0, colon));
  if (!IsGroupName(group) || !CopyInto(group, rule.group, sizeof rule.group)) return false;
  std::string_view rest = text.substr(colon + 1);
  size_t filled = 0;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view key = Trim(rest.substr(0, comma));
    // The bound keeps one byte free for the final NUL after each key and its line break. "staff:
    // Greeting, Volume" stores group "staff" and keys "Greeting\nVolume\n".
    if (!IsPlainName(key) || filled + key.size() + 1 >= sizeof rule.keys) return false;
    std::memcpy(rule.keys + filled, key.data(), key.size());
    filled += key.size();
    rule.keys[filled++] = '\n';
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  rule.keys[filled] = '\0';
  // The count grows only once the whole line has parsed. A rule that fails part way is left in the
  // slot, but the parse then fails and discards its local policy.
  ++policy->keyRuleCount;
  return true;
}

// Each key gets its own bit, so the seen mask records every single-use key independently.
enum Key : unsigned {
  kAdminGroup = 1,
  kAgent = 2,
  kAgentTimeout = 4,
  kAuthority = 8,
  kHistorySpace = 16,
  kRemember = 32,
  kHistoryRateHour = 64,
  kHistoryRateDay = 128
};

bool ApplySetting(std::string_view key, std::string_view value, unsigned *seen,
                  AuthorizationPolicy *policy) {
  Key which;
  bool valid;
  // keys-without-password skips the seen mask, which is what lets that key repeat up to the rule
  // limit.
  if (key == "keys-without-password") return ParseKeyRule(value, policy);
  if (key == "admin-group") {
    which = kAdminGroup;
    valid = IsGroupName(value) && CopyInto(value, policy->adminGroup, sizeof policy->adminGroup);
  } else if (key == "agent") {
    which = kAgent;
    valid = IsAgentPath(value) && CopyInto(value, policy->agent, sizeof policy->agent);
  } else if (key == "agent-timeout") {
    which = kAgentTimeout;
    valid = ParseTimeout(value, &policy->agentTimeoutSeconds);
  } else if (key == "authority") {
    which = kAuthority;
    valid = ParseAuthority(value, &policy->authority);
  } else if (key == "history-space") {
    which = kHistorySpace;
    valid = ParseMebibytes(value, kLeastHistoryMiB, &policy->historySpaceBytes);
  } else if (key == "history-rate-hour") {
    which = kHistoryRateHour;
    valid = ParseMebibytes(value, kLeastHistoryRateMiB, &policy->historyRatePerHourBytes);
  } else if (key == "history-rate-day") {
    which = kHistoryRateDay;
    valid = ParseMebibytes(value, kLeastHistoryRateMiB, &policy->historyRatePerDayBytes);
  } else if (key == "remember") {
    which = kRemember;
    valid = ParseRemember(value, &policy->remember);
  } else {
    return false;
  }
  // The field may already have been written when a repeat is refused. This is harmless because the
  // whole parse then fails, even when the repeated value is identical.
  if (!valid || (*seen & which) != 0) return false;
  *seen |= which;
  return true;
}

// Above the agent's own folder, root's sticky folders (as /tmp) may stand:
// no one else can rename or remove root's entries in them.
constexpr TrustPolicy kAgentFolders{0, S_IWGRP | S_IWOTH, RootStickyFolders::kOnTheWay};

// The agent is given every administrator's password: it must be as much
// root's as the policy that names it, and a policy naming any other is
// broken. Its own folder is root's alone, so a missing agent can only be
// put there by root; it fails to run as it always did.
bool IsTrustedAgent(const char *agent) {
  // An empty agent means no agent at all, so there is nothing to trust.
  if (agent[0] == '\0') return true;
  const std::string_view path(agent);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  TrustResult trust;
  const UniqueFd folder =
      OpenTrustedPath(AT_FDCWD, slash == 0 ? std::string_view("/") : path.substr(0, slash),
                      TrustedKind::kFolder, kAgentFolders, MissingFolders::kFail, &trust);
  if (!folder) return false;
  const UniqueFd file = OpenTrustedPath(folder.get(), path.substr(slash + 1), TrustedKind::kFile,
                                        kRootOnly, MissingFolders::kFail, &trust);
  // A missing agent file is accepted only after its folder chain has opened as trusted. Any other
  // fault, such as the wrong owner or a link, rejects the policy.
  return file || trust.fault == TrustFault::kMissing;
}

bool RuleNames(const KeysWithoutPassword &rule, std::string_view key) {
  // Keys are stored one per line, each ending in '\n', so every entry has a line break after it
  // and matches are exact. "Vol" does not match "Volume".
  for (std::string_view rest(rule.keys); !rest.empty();) {
    const size_t end = rest.find('\n');
    if (rest.substr(0, end) == key) return true;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

// Writes and removals of the named keys only: a revert writes back values
// no one chose for this request, and a history read shows every value ever
// set, so both stay an administrator's.
bool RuleCoversChange(const KeysWithoutPassword &rule, const ChangeSummary &change) noexcept {
  if (change.action != SummaryAction::kChange) return false;
  // The count must equal the number of listed pairs, so a summary that left keys out is never
  // covered. An empty change is never covered either.
  if (change.count == 0 || change.count != change.pairs.size()) return false;
  for (const SummaryPair &pair : change.pairs) {
    if (pair.keyCut || !RuleNames(rule, pair.key)) return false;
  }
  return true;
}

bool ParseAuthorizationPolicy(const char *text, size_t length, AuthorizationPolicy *out) noexcept {
  std::string_view rest(text, length);
  // Values are copied by length into fields that are later read as C strings, so a NUL anywhere
  // rejects the file rather than silently cutting a value short.
  if (rest.find('\0') != std::string_view::npos) return false;
  AuthorizationPolicy policy;
  unsigned seen = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    // A last line with no line break consumes the rest of the text, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    if (!ApplySetting(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), &seen,
                      &policy)) {
      return false;
    }
  }
  *out = policy;
  return true;
}

OSStatus LoadAuthorizationPolicy(int root, AuthorizationPolicy *out) noexcept {
  TrustResult trust;
  UniqueFd file = OpenTrustedPath(root, "etc/tolvan/authorization", TrustedKind::kFile, kRootOnly,
                                  MissingFolders::kFail, &trust);
  if (!file) {
    // Only a missing file gives the defaults. A file that exists but is not trusted is an error,
    // never a fallback to the defaults.
    if (trust.fault != TrustFault::kMissing) return errAuthorizationInternal;
    *out = AuthorizationPolicy();
    return errAuthorizationSuccess;
  }
  // The buffer holds kPolicyFileCapacity bytes, and a file that does not fit makes the read fail,
  // so the load returns errAuthorizationInternal.
  char text[kPolicyFileCapacity];
  size_t length = 0;
  AuthorizationPolicy policy;
  if (!ReadToEndBounded(file.get(), text, sizeof text, &length) ||
      !ParseAuthorizationPolicy(text, length, &policy) || !IsTrustedAgent(policy.agent)) {
    return errAuthorizationInternal;
  }
  *out = policy;
  return errAuthorizationSuccess;
}

}  // namespace tolvan::auth
