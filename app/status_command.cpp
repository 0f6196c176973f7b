/*
 * Prints the status report: the shipped tool's path, each search place with the verdict on its
 * copy, and whether the helper service answers. It then gives the copy in use, what the next write
 * would do, and who is asked to authorize it. Verdicts of a missing copy or an unsafe folder are
 * refined by checking the folders on the way to the copy. The next-write line takes the service
 * first, then a valid copy, then an install, and adds warnings for a nosuid folder or
 * no_new_privs.
 */
#include "app/status_command.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <string>

#include "app/folder_rules.hpp"
#include "app/helper_tool_place.hpp"
#include "app/judgement_finding.hpp"
#include "app/output.hpp"
#include "app/service_text_agent.hpp"
#include "sec/folder_checks.h"
#include "sec/app_side/helper_service.hpp"
#include "sec/helper_tool_location.h"

namespace tolvan::app {
namespace {

// The library's search places, in its order.
constexpr const char *kPlaceNames[kTolvanHelperToolSearchPlaceCount] = {
    "user domain", "local domain", "network domain", "system domain", "temporary folder"};

// Any verdict value outside the listed ones falls through to "unknown".
const char *VerdictInWords(TolvanHelperToolCopyVerdict verdict) {
  switch (verdict) {
    case kTolvanHelperToolCopyValid: return "valid";
    case kTolvanHelperToolCopyMissing: return "no copy";
    case kTolvanHelperToolCopyNotOwnedByRoot:
      return "not owned by root (installed, not yet repaired?)";
    case kTolvanHelperToolCopyWrongMode: return "mode is not exactly 04555";
    case kTolvanHelperToolCopyWrongSize: return "size differs from the shipped tool";
    case kTolvanHelperToolCopyWrongTime: return "modification time differs from the shipped tool";
    case kTolvanHelperToolCopyUnsafeFolder:
      return "others may rename or replace files in a folder on its way";
    case kTolvanHelperToolCopyNoSetUID:
      return "its volume is mounted nosuid or keeps no owners";
  }
  return "unknown";
}

// A missing copy may be a missing folder; a refused folder is named with the
// rule it breaks.
std::string VerdictWithFolders(CFURLRef url, TolvanHelperToolCopyVerdict verdict) {
  // Only these two verdicts can be explained by a folder on the way; the others already say all
  // there is.
  if (verdict != kTolvanHelperToolCopyMissing && verdict != kTolvanHelperToolCopyUnsafeFolder) {
    return VerdictInWords(verdict);
  }
  TolvanHelperToolFolderFault fault;
  // If the folder check fails, or finds every folder trusted, the plain verdict stands.
  if (TolvanSecCheckHelperToolFolders(url, &fault) != noErr ||
      fault.rule == kTolvanHelperToolFolderTrusted) {
    return VerdictInWords(verdict);
  }
  // A missing copy is described by its folder only when that folder is itself missing; any other
  // fault leaves "no copy". An unsafe-folder verdict reaching past this point is told with the
  // broken rule.
  if (verdict == kTolvanHelperToolCopyMissing) {
    return fault.rule == kTolvanHelperToolFolderMissing ? FolderFaultInWords(fault)
                                                        : VerdictInWords(verdict);
  }
  return "refused: " + FolderFaultInWords(fault) +
         " (every folder up to the copy must be root's or this user's, writable by no one else)";
}

// "<path>: <verdict>" for the copy in one place of the search.
std::string DescribePlace(CFURLRef templateTool, CFIndex place) {
  CFRef<CFURLRef> url;
  OSStatus status = TolvanSecCopyHelperToolSearchPlaceURL(
      place, kHelperToolFolderType, HelperToolSubfolderName(), HelperToolName(), url.out());
  // fnfErr means the search place's folder does not exist, so there is no copy to check there.
  if (status == fnfErr) return "no such folder";
  if (status != noErr) return StatusInWords(status);
  // The verdict is used only when the check returns noErr; otherwise the status words are printed
  // instead.
  TolvanHelperToolCopyVerdict verdict = kTolvanHelperToolCopyMissing;
  status = TolvanSecCheckHelperToolCopy(templateTool, url.get(), &verdict);
  return ReadablePathOf(url.get()) + ": " +
         (status == noErr ? VerdictWithFolders(url.get(), verdict) : StatusInWords(status));
}

// Where polkit's prompt appears: an agent of the session answers first; the
// tool on the set-user-ID way, or this program for a write through the
// service, starts polkit's text agent on the terminal when none does.
std::string DescribePolkitPrompt(bool has_terminal) {
  // Without a terminal the text agent cannot prompt, so only a session agent could ask.
  if (!has_terminal) {
    return "in an authentication agent of the session; with none running no one can be asked "
           "and the write fails (run it from a terminal)";
  }
  // X_OK checks that this user can run the agent; without that, no terminal prompt is possible
  // either.
  if (access(auth::kPolkitTextAgentPath, X_OK) != 0) {
    return std::string("in an authentication agent of the session; polkit's text agent (") +
           auth::kPolkitTextAgentPath +
           ", package polkitd) is missing, so with no agent running no one can be asked and the "
           "write fails";
  }
  return "in an authentication agent of the session where one runs, else at polkit's text "
         "prompt on this terminal";
}

// What a success at the own authority's prompt lets off, by the policy's
// remember.
std::string DescribeRemembered(auth::RememberChoice remember) {
  // kChange breaks out to the sentence after the switch, which also serves any value not listed.
  switch (remember) {
    case auth::RememberChoice::kSession:
      return "a success is remembered for five minutes in this terminal session, for any "
             "request.";
    case auth::RememberChoice::kNever:
      return "every request asks again.";
    case auth::RememberChoice::kChange:
      break;
  }
  return "a success is remembered for five minutes in this terminal session, for the same kind "
         "of request on the keys approved (one that touches another key asks again).";
}

// What a write will ask, and of whom.
std::string DescribeJudgement(const Judgement &judgement, bool has_terminal) {
  // kOwn breaks out to the code below, which depends on the user's account and group membership.
  switch (judgement.judge) {
    case Judgement::kRoot: return "root holds the administrator right; no one is asked.";
    case Judgement::kUnknown: {
      const std::string why = WhyPolicyIsUnreadable();
      return "the authorization policy cannot be read" + (why.empty() ? "" : ": " + why) +
             "; so every write fails.";
    }
    case Judgement::kPolkit:
      // With polkit as the judge, WriteBringsTextAgent is true exactly when there is a terminal.
      return "polkit judges, by its own rules rather than the policy's admin-group: by default "
             "an administrator (a member of group sudo) types their password " +
             DescribePolkitPrompt(WriteBringsTextAgent(judgement.judge, has_terminal)) +
             ", and any other user is offered to authenticate as one. Polkit keeps a grant for "
             "one process only, so every run of tolvan-prefs that writes asks again.";
    case Judgement::kOwn: break;
  }
  // An empty user name stands for a user id with no account, so getuid is printed in its place.
  if (judgement.user.empty()) {
    return "user id " + std::to_string(getuid()) + " has no account, so every write is denied.";
  }
  if (!judgement.administrator) {
    return judgement.user + " is not a member of the administrators' group " +
           judgement.admin_group + ", so every write is denied without anyone asked.";
  }
  return judgement.user + " is an administrator (group " + judgement.admin_group +
         ") and is asked for their own password, up to three times; " +
         DescribeRemembered(judgement.remember);
}

// Who can have a fresh copy repaired: whoever the judge grants the right.
std::string WhoRepairs(const Judgement &judgement) {
  // Each result begins with a comma because it continues the "installs a copy <where>" sentence of
  // DescribeNextWrite.
  switch (judgement.judge) {
    case Judgement::kRoot:
    case Judgement::kPolkit:
      return ", which repairs itself once the right is granted (see authorization).";
    case Judgement::kUnknown:
      return ", which repairs itself if an administrator authenticates; whether this user is one "
             "cannot be told (the authorization policy cannot be read).";
    case Judgement::kOwn: break;
  }
  if (judgement.user.empty()) {
    return ", but this user cannot write: user id " + std::to_string(getuid()) +
           " has no account.";
  }
  if (!judgement.administrator) {
    return ", but this user cannot write: " + judgement.user +
           " is not a member of the administrators' group " + judgement.admin_group + ".";
  }
  return ", which repairs itself: an administrator is asked for their password once.";
}

// Whether the user's folder can take a set-user-ID copy, as far as can be
// told without creating anything there.
std::string DescribeInstallFolder() {
  FSRef folder;
  // kDontCreateFolder keeps the report from creating the folder. A folder that does not exist yet
  // gives no warning.
  if (FSFindFolder(kUserDomain, kHelperToolFolderType, kDontCreateFolder, &folder) != noErr) {
    return "";
  }
  Boolean ignoresSetUID = false;
  // A failed check counts as a folder that honours set-user-ID: no warning is added.
  if (TolvanSecIsFolderIgnoringSetUID(&folder, &ignoresSetUID) == noErr && ignoresSetUID) {
    return " But its folder is mounted nosuid, so the write will fail.";
  }
  return "";
}

// Whether the helper service takes the next write, found the way a write
// finds it: by connecting (the service's copy then sees an empty request and
// ends).
struct ServiceState {
  // True when a connection to the service's socket could be made.
  bool answers = false;
  std::string why;
};

ServiceState FindServiceState() {
  ServiceState state;
  int error = 0;
  // Connecting is the test itself, and the connection is dropped on return. On failure, the errno
  // picks the reason below, and any errno not listed is told by StatusInWords.
  const UniqueFd connection = ConnectToHelperService(&error);
  const std::string path = HelperServiceSocketPath();
  state.answers = bool(connection);
  if (state.answers) {
    state.why = path + " accepts connections";
  } else if (error == ENOENT) {
    state.why = path + " does not exist (the service is not installed or not started)";
  } else if (error == ECONNREFUSED) {
    state.why = path + " exists but nothing listens on it";
  } else if (error == EPERM) {
    state.why = path + " is listened on by someone other than root, so it is not used";
  } else if (error == ENOPROTOOPT) {
    state.why = path + " is not used: this kernel cannot name the service's callers (SO_PEERPIDFD, "
                       "Linux 6.5 and later)";
  } else {
    state.why = path + ": " + StatusInWords(error);
  }
  return state;
}

// A set-user-ID program gains nothing in a process that set no_new_privs
// (sandboxes, hardened services, some containers).
std::string DescribeNoNewPrivileges() {
  // prctl returns 1 only when no_new_privs is set. 0, or -1 on an error, adds nothing to the
  // report.
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return "";
  return " But this process runs with no_new_privs, where a set-user-ID copy runs without "
         "root, so the write will fail.";
}

std::string DescribeNextWrite(const ServiceState &service, bool valid_copy,
                              const Judgement &judgement) {
  // A service that answers takes every write, so no copy is considered. Otherwise a valid copy is
  // run, and only then is an install described.
  if (service.answers) {
    return "goes to the helper service (" + service.why +
           "); no copy is run, installed or repaired.";
  }
  if (valid_copy) return "runs that copy; no repair is needed." + DescribeNoNewPrivileges();
  CFRef<CFURLRef> install;
  const OSStatus status = TolvanSecCopyHelperToolInstallURL(
      kHelperToolFolderType, HelperToolSubfolderName(), HelperToolName(), install.out());
  // fnfErr passes on. Without an install URL, the words say the user's folder would be created.
  if (status != noErr && status != fnfErr) {
    return "cannot tell where it would install a copy: " + StatusInWords(status);
  }
  // Without the user's folder yet, the write creates it.
  const std::string where = install ? "at " + ReadablePathOf(install.get())
                                    : "in the user's application-support folder (created)";
  // As root the copy is installed afresh and needs no repair, so the judgement is not consulted.
  if (geteuid() == 0) {
    return "installs a copy " + where +
           " and runs it as root, without repair (as root it is installed afresh each time).";
  }
  return "installs a copy " + where + WhoRepairs(judgement) + DescribeInstallFolder() +
         DescribeNoNewPrivileges();
}

}  // namespace

ExitCode RunStatus(const Invocation &) {
  // Without the shipped tool there is nothing to compare copies with, so the report stops before
  // printing anything.
  CFRef<CFURLRef> templateTool = CopyHelperToolTemplateURL();
  if (!templateTool) {
    Complain("the helper tool " TOLVAN_APP_HELPER_TOOL_NAME " is missing beside this program");
    return kExitFailure;
  }
  std::printf("shipped tool: %s\nsearched, in order:\n",
              ReadablePathOf(templateTool.get()).c_str());
  // Every place is printed; a failure at one place becomes its verdict text and does not stop the
  // loop.
  for (CFIndex place = 0; place < kTolvanHelperToolSearchPlaceCount; ++place) {
    std::printf("  %-16s  %s\n", kPlaceNames[place],
                DescribePlace(templateTool.get(), place).c_str());
  }
  CFRef<CFURLRef> valid;
  const OSStatus status =
      TolvanSecCopyValidHelperToolURL(templateTool.get(), kHelperToolFolderType,
                                      HelperToolSubfolderName(), HelperToolName(), valid.out());
  // fnfErr only means there is no valid copy, and "in use" then prints "none".
  if (status != noErr && status != fnfErr) {
    ComplainStatus("cannot search for the helper tool", status);
    return kExitFailure;
  }
  const Judgement judgement = FindJudgement();
  const ServiceState service = FindServiceState();
  // The temporary strings for the service line live until this printf returns, so their c_str
  // pointers hold while it prints.
  std::printf("service: %s\nin use: %s\nnext write: %s\nauthorization: %s\n",
              service.answers ? ("answers: " + service.why).c_str()
                              : ("not used: " + service.why).c_str(),
              valid ? ReadablePathOf(valid.get()).c_str() : "none",
              DescribeNextWrite(service, bool(valid), judgement).c_str(),
              DescribeJudgement(judgement, HasControllingTerminal()).c_str());
  // A write error on buffered standard output may show only at the flush; it turns the exit into a
  // failure.
  if (std::fflush(stdout) != 0) {
    Complain("cannot write to standard output");
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace tolvan::app
