/*
 * RunHistory builds a history request, sends it to the helper tool and prints the records of the
 * reply, either as one XML property list or as text lines made by RecordLines. The request holds a
 * key string, or true when no key is given, and optionally before and limit numbers. Each text
 * line starts with a head from RecordHead. Its fields are read through Field, IntegerText and
 * TimeText, which turn a missing or mistyped value into "?" or "(none)" instead of failing. A
 * record too large for a reply carries sizes and digests in place of values, which OmittedValue
 * prints.
 */
#include "app/history_command.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "app/output.hpp"
#include "app/request_failure.hpp"
#include "app/request_sender.hpp"
#include "app/value_parsing.hpp"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_number.h"
#include "platform/cf/iso8601_date.hpp"
#include "platform/prefs/preference_history.hpp"
#include "sec/dictionary_channel.h"
#include "sec/reserved_keys.h"

namespace tolvan::app {
namespace {

// Null both for a missing key and for a container that is not a dictionary, so lookups into
// records of an unexpected shape need no separate checks.
CFTypeRef Field(CFTypeRef dictionary, const char *key) {
  if (dictionary == nullptr || CFGetTypeID(dictionary) != CFDictionaryGetTypeID()) return nullptr;
  return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary),
                              TolvanCFStringMakeConstant(key));
}

// "?" for anything that is not a CFNumber, and for any number CFNumberGetValue reports it could
// not convert exactly to a signed 64-bit value.
std::string IntegerText(CFTypeRef number) {
  int64_t value = 0;
  if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &value)) {
    return "?";
  }
  return std::to_string(value);
}

std::string TimeText(CFTypeRef date) {
  // The formatter writes exactly its length, no terminating NUL.
  char text[kIso8601DateLength];
  // "?" when the field is not a date or the formatter reports failure.
  if (date == nullptr || CFGetTypeID(date) != CFDateGetTypeID() ||
      !FormatIso8601Date(CFDateGetAbsoluteTime(static_cast<CFDateRef>(date)), text)) {
    return "?";
  }
  return std::string(text, sizeof text);
}

// "ID TIME USER(UID) AUTHORITY PROGRAM[PID]", with what sets the record
// apart after it.
std::string RecordHead(CFTypeRef record) {
  // A record missing every field still yields a head: "? ? (none)(?) (none) (none)[?]".
  std::string head = IntegerText(Field(record, prefs::kRecordIdKey)) + " " +
                     TimeText(Field(record, prefs::kRecordTimeKey)) + " " +
                     OneLine(Field(record, prefs::kRecordUserKey)) + "(" +
                     IntegerText(Field(record, prefs::kRecordUidKey)) + ") " +
                     OneLine(Field(record, prefs::kRecordAuthorityKey)) + " " +
                     OneLine(Field(record, prefs::kRecordProgramKey)) + "[" +
                     IntegerText(Field(record, prefs::kRecordPidKey)) + "]";
  // A missing or non-true applied field counts as not applied and gets the mark.
  if (Field(record, prefs::kRecordAppliedKey) != kCFBooleanTrue) head += " (not applied)";
  // Any non-null reverts field adds the mark; a non-number prints as "(revert of ?)".
  if (CFTypeRef reverted = Field(record, prefs::kRecordRevertsKey)) {
    head += " (revert of " + IntegerText(reverted) + ")";
  }
  return head;
}

// A value the reply left out of a record too large for it: its size and
// digest, or (none).
std::string OmittedValue(CFTypeRef change, const char *size_key, const char *digest_key) {
  const CFTypeRef size = Field(change, size_key);
  // Only the size field decides; a missing digest still prints, as "(none)" inside the brackets.
  if (size == nullptr) return "(none)";
  return "<" + IntegerText(size) + " bytes, digest sha256:" +
         OneLine(Field(change, digest_key)) + ">";
}

}  // namespace

// One line a change: the record's head, then KEY: BEFORE -> AFTER. Only
// KEY's changes when a key was given (the tool sent the records that
// changed it).
bool RecordLines(CFTypeRef record, CFStringRef key, std::string *lines) {
  // The head is built once and prefixed to every change line of the record.
  const std::string head = RecordHead(record);
  const CFTypeRef changes = Field(record, prefs::kRecordChangesKey);
  // False before anything is appended; RunHistory then stops printing and reports failure.
  if (changes == nullptr || CFGetTypeID(changes) != CFArrayGetTypeID()) return false;
  const auto list = static_cast<CFArrayRef>(changes);
  // A record too large for a reply comes without its values; its keys are
  // in their readable form, so a key filter cannot pick among them.
  const bool omitted = Field(record, prefs::kRecordOmittedKey) == kCFBooleanTrue;
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    const CFTypeRef change = CFArrayGetValueAtIndex(list, i);
    const CFTypeRef changed_key = Field(change, prefs::kChangeKeyKey);
    // With a key, a change whose key is missing or differs is skipped; an omitted record prints
    // every change regardless.
    if (key != nullptr && !omitted && (changed_key == nullptr || !CFEqual(changed_key, key))) {
      continue;
    }
    const std::string before =
        omitted ? OmittedValue(change, prefs::kChangeBeforeSizeKey, prefs::kChangeBeforeDigestKey)
                : OneLine(Field(change, prefs::kChangeBeforeKey));
    const std::string after =
        omitted ? OmittedValue(change, prefs::kChangeAfterSizeKey, prefs::kChangeAfterDigestKey)
                : OneLine(Field(change, prefs::kChangeAfterKey));
    *lines += head + " " + OneLine(changed_key) + ": " + before + " -> " + after + "\n";
  }
  // The comparison is by text, so a non-numeric listed total ("?") always differs and prints the
  // note. Example: a listed total of 250 with 100 changes present adds "(250 changes in all, … the
  // first 100 shown)".
  const int64_t total = CFArrayGetCount(list);
  const CFTypeRef listed_total = Field(record, prefs::kRecordChangesTotalKey);
  if (omitted && listed_total != nullptr && IntegerText(listed_total) != std::to_string(total)) {
    *lines += head + " (" + IntegerText(listed_total) + " changes in all, " +
              IntegerText(Field(record, prefs::kRecordSizeKey)) + " bytes of values; the first " +
              std::to_string(total) + " shown)\n";
  }
  return true;
}

ExitCode RunHistory(const Invocation &invocation) {
  CFRef<CFPropertyListRef> key;
  if (!invocation.operands.empty()) {
    std::string error;
    // An operand that does not parse is a usage error; no request is sent.
    key = ParseValue(ValueType::kString, invocation.operands[0], &error);
    if (!key) {
      Complain("the key: " + error);
      return kExitUsage;
    }
  }
  auto request = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  bool made = static_cast<bool>(request);
  // True takes the place of a key when none was given.
  if (made) CFDictionarySetValue(request.get(), kHistoryKey, key ? key.get() : kCFBooleanTrue);
  // Zero means the option was not given, and that field is left out; once made is false, the
  // remaining steps are skipped.
  for (const auto &[name, number] : {std::pair{kHistoryBeforeKey, invocation.before},
                                     std::pair{kHistoryLimitKey, invocation.limit}}) {
    if (!made || number == 0) continue;
    const auto value = static_cast<int64_t>(number);
    auto boxed = CFRef<CFNumberRef>::Adopt(
        CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
    made = static_cast<bool>(boxed);
    if (made) CFDictionarySetValue(request.get(), name, boxed.get());
  }
  // Any failed allocation above ends here with the same message.
  if (!made) {
    Complain("out of memory");
    return kExitFailure;
  }
  CFRef<CFDictionaryRef> reply;
  const RequestOutcome outcome = SendRequest(request.get(), &reply);
  // The failure is reported as one that shows records, and the exit code follows its status.
  if (outcome.failed_step != RequestStep::kNone) {
    ReportRequestFailure(outcome, RequestEffect::kShows);
    return ExitCodeForStatus(outcome.status);
  }
  // The reply may be null even when no step failed, so it is checked before use.
  const CFTypeRef records = reply ? CFDictionaryGetValue(reply.get(), kHistoryKey) : nullptr;
  if (records == nullptr || CFGetTypeID(records) != CFArrayGetTypeID()) {
    Complain("the helper tool's reply holds no records");
    return kExitFailure;
  }
  // Starts true, so an empty list of records prints nothing and succeeds.
  bool printed = true;
  if (invocation.xml) {
    printed = PrintXML(records, stdout);
  } else {
    const auto list = static_cast<CFArrayRef>(records);
    // Stops at the first record that RecordLines rejects or fputs cannot write; lines already
    // written stay written.
    for (CFIndex i = 0; i < CFArrayGetCount(list) && printed; ++i) {
      std::string lines;
      // key is null when no operand was given, so RecordLines prints every change.
      printed = RecordLines(CFArrayGetValueAtIndex(list, i), static_cast<CFStringRef>(key.get()),
                            &lines) &&
                std::fputs(lines.c_str(), stdout) >= 0;
    }
  }
  // fflush runs even after a printing failure; both failures give one message.
  if (std::fflush(stdout) != 0 || !printed) {
    Complain("cannot print the records");
    return kExitFailure;
  }
  // The hint goes to standard error after the records, so standard output holds only records, and
  // the exit stays successful. The frame length shifted right by 20 prints whole MiB, rounded
  // down.
  if (CFTypeRef next = CFDictionaryGetValue(reply.get(), kHistoryNextBeforeKey)) {
    Complain("older records follow: tolvan-prefs history --before " + IntegerText(next) +
             " (one reply holds at most " + std::to_string(kDictionaryFrameMaxLength >> 20) +
             " MiB)");
  }
  return kExitSuccess;
}

}  // namespace tolvan::app
