/*
 * Reads the machine-wide preferences directly through CFPreferences, for any user on the current
 * host, without asking the helper tool. It prints either one key or the whole dictionary, in
 * readable or XML form.
 */
#include "app/read_command.hpp"

#include <cstdio>

#include "app/output.hpp"
#include "platform/base/readable_text.hpp"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/cf_string.h"
#include "platform/prefs/preferences.h"
#include "sec/product_preferences.h"

namespace tolvan::app {
namespace {

CFRef<CFPropertyListRef> CopyAllValues() {
  return CFRef<CFPropertyListRef>::Adopt(CFPreferencesCopyMultiple(
      nullptr, kProductPreferencesID, kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
}

ExitCode ReadOneKey(const std::string &name, bool xml) {
  // Creation fails on a name that is not valid UTF-8, which counts as a usage error.
  auto key = CFRef<CFStringRef>::Adopt(
      CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8));
  if (!key) {
    Complain("the key is not valid UTF-8");
    return kExitUsage;
  }
  auto value = CFRef<CFPropertyListRef>::Adopt(CFPreferencesCopyValue(
      key.get(), kProductPreferencesID, kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
  if (!value) {
    // Tell a missing key from a store that cannot be read.
    if (!CopyAllValues()) {
      Complain("cannot read the machine-wide preferences");
      return kExitFailure;
    }
    Complain("no value for key " + ReadableText(name));
    return kExitNoSuchKey;
  }
  // Standard output is flushed by RunRead, not here.
  bool printed = xml ? PrintXML(value.get(), stdout) : PrintReadable(value.get(), stdout);
  return printed ? kExitSuccess : kExitFailure;
}

}  // namespace

ExitCode RunRead(const Invocation &invocation) {
  ExitCode code;
  if (!invocation.operands.empty()) {
    code = ReadOneKey(invocation.operands.front(), invocation.xml);
  } else if (CFRef<CFPropertyListRef> values = CopyAllValues()) {
    bool printed = invocation.xml ? PrintXML(values.get(), stdout)
                                  : PrintReadable(values.get(), stdout);
    code = printed ? kExitSuccess : kExitFailure;
  } else {
    Complain("cannot read the machine-wide preferences");
    code = kExitFailure;
  }
  // A flush failure replaces only a success, so an earlier code such as kExitNoSuchKey is kept.
  if (std::fflush(stdout) != 0 && code == kExitSuccess) {
    Complain("cannot write to standard output");
    code = kExitFailure;
  }
  return code;
}

}  // namespace tolvan::app
