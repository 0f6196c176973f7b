/*
 * Follows saved changes to the machine-wide preferences and prints each one, as a line or as an
 * XML dictionary, until SIGINT or SIGTERM. RunWatch first blocks the stop signals and takes them
 * through a signal descriptor, then opens a watch and polls both descriptors. When the watch's
 * descriptor is ready, ReportChanges copies the changed keys with their old and new values and
 * prints those the KeyFilter follows. A stop signal ends the loop with success; a failure to read
 * or print ends it with failure.
 */
#include "app/watch_command.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/output.hpp"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/cf_string.h"
#include "platform/prefs/preferences_watch.h"
#include "plist/varn_basics.h"
#include "tool/perform_command.h"
#include "unix/unique_fd.hpp"

namespace tolvan::app {
namespace {

using WatchHolder = std::unique_ptr<TolvanPreferencesWatch, void (*)(TolvanPreferencesWatchRef)>;

bool PrintChange(CFStringRef key, CFTypeRef before, CFTypeRef after, bool xml) {
  if (!xml) return std::printf("%s\n", ChangeLine(key, before, after).c_str()) >= 0;
  auto change = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!change || !CFDictionarySetValue(change.get(), CFSTR("key"), key)) return false;
  // A key that was added has no "old" entry, and a removed one has no "new" entry.
  if (before != nullptr && !CFDictionarySetValue(change.get(), CFSTR("old"), before)) return false;
  if (after != nullptr && !CFDictionarySetValue(change.get(), CFSTR("new"), after)) return false;
  return PrintXML(change.get(), stdout);
}

// The keys the command follows: every key, or the operands.
class KeyFilter {
 public:
  explicit KeyFilter(const std::vector<std::string> &operands) {
    for (const std::string &operand : operands) {
      keys_.push_back(CFRef<CFStringRef>::Adopt(
          CFStringCreateWithCString(kCFAllocatorDefault, operand.c_str(), kCFStringEncodingUTF8)));
    }
  }
  bool Follows(CFStringRef key) const {
    if (keys_.empty()) return true;
    for (const CFRef<CFStringRef> &followed : keys_) {
      // An operand that could not become a string leaves a null entry that matches nothing, while
      // the filter still counts as restricted.
      if (followed && CFEqual(followed.get(), key)) return true;
    }
    return false;
  }

 private:
  std::vector<CFRef<CFStringRef>> keys_;
};

// Prints the changes the watch has; false after a complaint.
bool ReportChanges(TolvanPreferencesWatchRef watch, const KeyFilter &filter, bool xml) {
  CFArrayRef keys = nullptr;
  CFDictionaryRef before = nullptr;
  CFDictionaryRef after = nullptr;
  OSStatus status = TolvanPreferencesWatchCopyChanges(watch, &keys, &before, &after);
  if (status != noErr) {
    ComplainStatus("cannot read the machine-wide preferences", status);
    return false;
  }
  // Held from here on, so the three copies are released on every return.
  auto held_keys = CFRef<CFArrayRef>::Adopt(keys);
  auto held_before = CFRef<CFDictionaryRef>::Adopt(before);
  auto held_after = CFRef<CFDictionaryRef>::Adopt(after);
  bool printed = true;
  // The loop stops at the first failed print, so one write error is reported once.
  for (CFIndex i = 0, count = CFArrayGetCount(keys); printed && i < count; ++i) {
    auto key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i));
    if (!filter.Follows(key)) continue;
    // A key missing from before or after gives null, which the printers show as added or removed.
    printed = PrintChange(key, CFDictionaryGetValue(before, key), CFDictionaryGetValue(after, key),
                          xml);
  }
  if (!printed || std::fflush(stdout) != 0) {
    Complain("cannot write to standard output");
    return false;
  }
  return true;
}

// SIGINT and SIGTERM arrive through a descriptor beside the watch's, so
// that they end the command between two reports, with its output whole.
UniqueFd TakeStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The signals must be blocked before the descriptor is made, or one arriving in between would
  // end the process at once; on failure errno says why.
  if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return UniqueFd();
  return UniqueFd(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
}

}  // namespace

std::string ChangeLine(CFStringRef key, CFTypeRef before, CFTypeRef after) {
  return OneLine(key) + ": " + OneLine(before) + " -> " + OneLine(after);
}

ExitCode RunWatch(const Invocation &invocation) {
  UniqueFd signals = TakeStopSignals();
  if (!signals) {
    ComplainStatus("cannot take the stop signals", errno);
    return kExitFailure;
  }
  TolvanPreferencesWatchRef created = nullptr;
  OSStatus status = TolvanPreferencesWatchCreate(kProductPreferencesID, &created);
  if (status != noErr) {
    ComplainStatus("cannot watch the machine-wide preferences", status);
    return kExitFailure;
  }
  WatchHolder watch(created, TolvanPreferencesWatchRelease);
  const KeyFilter filter(invocation.operands);
  for (;;) {
    struct pollfd ready[] = {{TolvanPreferencesWatchGetDescriptor(watch.get()), POLLIN, 0},
                             {signals.get(), POLLIN, 0}};
    // A timeout of -1 waits without end; an interrupted wait is simply retried.
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ComplainStatus("cannot wait for changes", errno);
      return kExitFailure;
    }
    // The stop descriptor is checked first, so a signal that arrives together with a change ends
    // the command without printing that change.
    if (ready[1].revents != 0) return kExitSuccess;
    if (ready[0].revents != 0 && !ReportChanges(watch.get(), filter, invocation.xml)) {
      return kExitFailure;
    }
  }
}

}  // namespace tolvan::app
