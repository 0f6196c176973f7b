#include "platform/auth/polkit/polkit_authority.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/auth/approval_subject.hpp"
#include "platform/base/readable_text.hpp"

namespace tolvan::auth {
namespace {

constexpr char kService[] = "org.freedesktop.PolicyKit1";
constexpr char kObject[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kInterface[] = "org.freedesktop.PolicyKit1.Authority";
constexpr char kDismissedKey[] = "polkit.dismissed";
constexpr char kServiceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";
// Unique per connection, and each connection checks once at a time.
constexpr char kCancellationId[] = "tolvan-check";
constexpr uint32_t kAllowUserInteraction = 1;
constexpr uint64_t kMicrosecondsPerSecond = 1'000'000;
constexpr uint64_t kProbeMicroseconds = 2 * kMicrosecondsPerSecond;
// A check without interaction only runs the rules.
constexpr uint64_t kQuietCheckMicroseconds = 10 * kMicrosecondsPerSecond;
// Far more details than polkit sets; a reply with more is not believed.
constexpr int kMostDetails = 64;

struct CheckReply {
  bool authorized = false;
  bool challenge = false;
  bool dismissed = false;
};

// (bba{ss})
bool ReadCheckReply(const BusLibrary &library, sd_bus_message *reply, CheckReply *out) {
  int authorized = 0, challenge = 0;
  if (library.enterContainer(reply, SD_BUS_TYPE_STRUCT, "bba{ss}") <= 0 ||
      library.read(reply, "bb", &authorized, &challenge) < 0 ||
      library.enterContainer(reply, SD_BUS_TYPE_ARRAY, "{ss}") <= 0) {
    return false;
  }
  for (int count = 0;; ++count) {
    const int entered = library.enterContainer(reply, SD_BUS_TYPE_DICT_ENTRY, "ss");
    if (entered < 0 || count > kMostDetails) return false;
    if (entered == 0) break;
    const char *key = nullptr;
    const char *value = nullptr;
    if (library.read(reply, "ss", &key, &value) < 0 || library.exitContainer(reply) < 0) {
      return false;
    }
    if (std::strcmp(key, kDismissedKey) == 0 && std::strcmp(value, "true") == 0) {
      out->dismissed = true;
    }
  }
  if (library.exitContainer(reply) < 0 || library.exitContainer(reply) < 0) return false;
  out->authorized = authorized != 0;
  out->challenge = challenge != 0;
  return true;
}

// A polkit that knows pidfds checks the process through it; one that does
// not reads the pid and start time and leaves the pidfd unread.
int AppendSubject(const BusLibrary &library, sd_bus_message *call, const PolkitSubject &subject) {
  const auto pid = static_cast<uint32_t>(subject.pid);
  const auto startTime = static_cast<uint64_t>(subject.startTime);
  const auto uid = static_cast<int32_t>(subject.uid);
  if (subject.pidfd < 0) {
    return library.append(call, "(sa{sv})", "unix-process", 3, "pid", "u", pid, "start-time", "t",
                          startTime, "uid", "i", uid);
  }
  return library.append(call, "(sa{sv})", "unix-process", 4, "pid", "u", pid, "start-time", "t",
                        startTime, "uid", "i", uid, "pidfd", "h", subject.pidfd);
}

int AppendDetails(const BusLibrary &library, sd_bus_message *call, const PolkitDetails &details) {
  int result = library.openContainer(call, SD_BUS_TYPE_ARRAY, "{ss}");
  for (const auto &[key, value] : details) {
    if (result < 0) return result;
    result = library.append(call, "{ss}", key.c_str(), value.c_str());
  }
  if (result < 0) return result;
  return library.closeContainer(call);
}

UniqueMessage NewAuthorityCall(const BusLibrary &library, sd_bus *bus, const char *interface,
                               const char *member) {
  sd_bus_message *raw = nullptr;
  if (library.newMethodCall(bus, &raw, kService, kObject, interface, member) < 0) raw = nullptr;
  return UniqueMessage(raw, MessageReleaser{&library});
}

}  // namespace

// What rules and agents read. The program and requester are the ones the
// action's message names as $(program) and $(requester). A change adds what
// it does (action, and the record a revert writes back), its domain, the
// keys it touches as the question shows them (one a line: the escaping
// leaves no line break inside a key), how many there are, and the question
// itself; polkit.message then asks about the change instead of the
// programs, naming it through $(change) so that nothing the caller chose is
// expanded by polkit: the verb is ours.
PolkitDetails DescribePolkitDetails(const std::string &programToRun,
                                    const std::string &requestingProgram,
                                    const ChangeSummary *change) {
  PolkitDetails details = {{"program", ReadableText(programToRun)},
                           {"requester", ReadableText(requestingProgram)}};
  if (change == nullptr) return details;
  std::string keys;
  for (const SummaryPair &pair : change->pairs) {
    if (!keys.empty()) keys += '\n';
    keys += DescribeSummaryKey(pair);
  }
  details.emplace_back("action", SummaryActionName(change->action));
  if (change->action == SummaryAction::kRevert) {
    details.emplace_back("record", std::to_string(change->record));
  }
  details.emplace_back("domain", ReadableText(change->domain));
  details.emplace_back("keys", keys);
  details.emplace_back("key_count", std::to_string(change->count));
  details.emplace_back("change", DescribeChangeSummary(*change, kQuestionPairs));
  details.emplace_back("polkit.message", std::string("Authentication is required for ") +
                                             "$(requester) to " +
                                             SummaryActionVerb(change->action) + " $(change)");
  return details;
}

// Reading the history is asked under an action of its own, so that rules
// can let someone read what was changed without letting them change it.
const char *PolkitActionFor(const ChangeSummary *change) noexcept {
  const bool readsHistory = change != nullptr && change->action == SummaryAction::kReadHistory;
  return readsHistory ? kPolkitReadHistoryAction : kPolkitAdminAction;
}

PolkitReach PolkitAuthority::Reach() noexcept {
  PolkitReach reach;
  // Without the bus library no bus client can exist on this system.
  const BusLibrary *library = LoadBusLibrary();
  if (library == nullptr) {
    reach.presence = PolkitPresence::kAbsent;
    return reach;
  }
  int connectError = 0;
  UniqueBus bus = OpenSystemBus(*library, kProbeMicroseconds, &connectError);
  if (!bus) {
    if (connectError == -ENOENT || connectError == -ECONNREFUSED) {
      reach.presence = PolkitPresence::kAbsent;
    }
    return reach;
  }
  UniqueMessage ping = NewAuthorityCall(*library, bus.get(), "org.freedesktop.DBus.Peer", "Ping");
  if (!ping) return reach;
  BusError error(*library);
  sd_bus_message *reply = nullptr;
  const int called = library->call(bus.get(), ping.get(), kProbeMicroseconds, error.get(), &reply);
  UniqueMessage held(reply, MessageReleaser{library});
  if (called < 0) {
    // The bus answers this only when no one owns the name and no service
    // file can start an owner.
    if (std::strcmp(error.name(), kServiceUnknown) == 0) reach.presence = PolkitPresence::kAbsent;
    return reach;
  }
  reach.presence = PolkitPresence::kPresent;
  reach.authority.emplace(PolkitAuthority(*library, std::move(bus)));
  return reach;
}

PolkitVerdict PolkitAuthority::Check(const PolkitSubject &subject,
                                     const std::string &programToRun,
                                     const std::string &requestingProgram,
                                     const ChangeSummary *change, bool interactive,
                                     unsigned timeoutSeconds) noexcept {
  try {
    const BusLibrary &library = *library_;
    UniqueMessage call = NewAuthorityCall(library, bus_.get(), kInterface, "CheckAuthorization");
    if (!call) return PolkitVerdict::kFailed;
    const PolkitDetails details = DescribePolkitDetails(programToRun, requestingProgram, change);
    if (AppendSubject(library, call.get(), subject) < 0 ||
        library.append(call.get(), "s", PolkitActionFor(change)) < 0 ||
        AppendDetails(library, call.get(), details) < 0 ||
        library.append(call.get(), "us", interactive ? kAllowUserInteraction : 0U,
                       kCancellationId) < 0) {
      return PolkitVerdict::kFailed;
    }
    const uint64_t limit = interactive ? timeoutSeconds * kMicrosecondsPerSecond
                                       : kQuietCheckMicroseconds;
    BusError error(library);
    sd_bus_message *reply = nullptr;
    const int called = library.call(bus_.get(), call.get(), limit, error.get(), &reply);
    UniqueMessage held(reply, MessageReleaser{&library});
    if (called < 0) {
      // Polkit would otherwise keep its agent asking for an answer no one
      // waits for.
      if (interactive && called == -ETIMEDOUT) CancelCheck();
      return PolkitVerdict::kFailed;
    }
    CheckReply result;
    if (!ReadCheckReply(library, reply, &result)) return PolkitVerdict::kFailed;
    if (result.authorized) return PolkitVerdict::kAuthorized;
    if (result.dismissed) return PolkitVerdict::kDismissed;
    return result.challenge ? PolkitVerdict::kChallenge : PolkitVerdict::kNotAuthorized;
  } catch (...) {
    return PolkitVerdict::kFailed;
  }
}

bool PolkitAuthority::RevokeSession(const char *sessionId) noexcept {
  UniqueMessage call =
      NewAuthorityCall(*library_, bus_.get(), kInterface, "RevokeTemporaryAuthorizations");
  if (!call || library_->append(call.get(), "(sa{sv})", "unix-session", 1, "session-id", "s",
                                sessionId) < 0) {
    return false;
  }
  BusError error(*library_);
  sd_bus_message *reply = nullptr;
  const int called =
      library_->call(bus_.get(), call.get(), kProbeMicroseconds, error.get(), &reply);
  UniqueMessage held(reply, MessageReleaser{library_});
  return called >= 0;
}

void PolkitAuthority::CancelCheck() noexcept {
  UniqueMessage call =
      NewAuthorityCall(*library_, bus_.get(), kInterface, "CancelCheckAuthorization");
  if (!call || library_->append(call.get(), "s", kCancellationId) < 0) return;
  BusError error(*library_);
  sd_bus_message *reply = nullptr;
  (void)library_->call(bus_.get(), call.get(), kProbeMicroseconds, error.get(), &reply);
  UniqueMessage held(reply, MessageReleaser{library_});
}

}  // namespace tolvan::auth
