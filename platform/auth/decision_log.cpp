#include "platform/auth/decision_log.hpp"

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/auth/authorization.h"
#include "platform/base/system_root.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

constexpr char kTag[] = "tolvan-authorization";
// Linux's terminal majors: the pseudo-terminal slaves and the consoles.
constexpr unsigned kFirstPtsMajor = 136;
constexpr unsigned kLastPtsMajor = 143;
constexpr unsigned kConsoleMajor = 4;

std::string Quoted(const std::string &value) {
  std::string quoted = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + '"';
}

// tty_nr of /proc/<pid>/stat packs the major in bits 8-15 and the minor in
// bits 0-7 and 20-31.
std::string TerminalName(uint32_t terminal) {
  if (terminal == 0) return "none";
  const unsigned major = (terminal >> 8) & 0xfff;
  const unsigned minor = (terminal & 0xff) | ((terminal >> 12) & 0xfff00);
  if (major >= kFirstPtsMajor && major <= kLastPtsMajor) {
    return "pts/" + std::to_string((major - kFirstPtsMajor) * 256 + minor);
  }
  if (major == kConsoleMajor && minor < 64) return "tty" + std::to_string(minor);
  return std::to_string(major) + ":" + std::to_string(minor);
}

const char *OutcomeWord(OSStatus outcome) {
  switch (outcome) {
    case errAuthorizationSuccess:
      return "granted";
    case errAuthorizationDenied:
    case errAuthorizationInteractionNotAllowed:
    case kAuthenticationFailedErr:
      return "denied";
    case errAuthorizationCanceled:
      return "cancelled";
    case errAuthorizationInternal:
      return "failed";
    default:
      return "error";
  }
}

int Priority(OSStatus outcome) {
  return LOG_AUTHPRIV | (outcome == errAuthorizationSuccess ? LOG_NOTICE : LOG_WARNING);
}

// "<pri>Mmm dd hh:mm:ss tag[pid]: message", as the C library's syslog sends.
std::string Datagram(int priority, const std::string &message) {
  char stamp[32] = "";
  const time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
  }
  return "<" + std::to_string(priority) + ">" + stamp + " " + kTag + "[" +
         std::to_string(::getpid()) + "]: " + message;
}

}  // namespace

std::string DescribeDecision(const Decision &decision) {
  return "user=" + Quoted(decision.userName) + " uid=" + std::to_string(decision.uid) +
         " right=" + Quoted(decision.right) + " requester=" + Quoted(decision.requestingProgram) +
         " pid=" + std::to_string(decision.requesterPid) +
         " terminal=" + TerminalName(decision.terminal) +
         " session=" + std::to_string(decision.session) + " backend=" + decision.backend +
         " outcome=" + OutcomeWord(decision.outcome) +
         " status=" + std::to_string(decision.outcome);
}

void RecordDecision(const Decision &decision) noexcept {
  try {
    const std::string socketPath = SystemPath("dev/log");
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    UniqueFd log(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!log) return;
    const std::string datagram = Datagram(Priority(decision.outcome), DescribeDecision(decision));
    (void)::sendto(log.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
  } catch (...) {
    // A record that cannot be made is lost; the decision stands.
  }
}

}  // namespace tolvan::auth
