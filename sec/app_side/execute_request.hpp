// The application's side of one request, for a caller that tells a person
// how it went: besides the status of TolvanSecExecuteRequestInHelperTool,
// whether the tool replied and how it ended. A status of 5361 to 5364
// alone cannot tell a tool that answered (say, "denied" in its reply) from
// one that ended without a word and happened to exit with that status.
#ifndef TOLVAN_SEC_EXECUTE_REQUEST_HPP
#define TOLVAN_SEC_EXECUTE_REQUEST_HPP

#include "sec/execute_request.h"

namespace tolvan {

struct HelperToolEnding {
  // A whole reply was read.
  bool replied = false;
  // The tool was started and reaped; wait_status is then its status word.
  bool reaped = false;
  int wait_status = 0;
};

// TolvanSecExecuteRequestInHelperTool, with *ending filled in on every path.
[[nodiscard]] OSStatus ExecuteRequestInHelperTool(CFURLRef toolURL, AuthorizationRef authorization,
                                                  CFDictionaryRef request,
                                                  CFDictionaryRef *response,
                                                  HelperToolEnding *ending);

// The set-user-ID way alone: the tool at toolURL started as this process's
// child, whether or not the service answers.
[[nodiscard]] OSStatus ExecuteRequestInSetUserIDTool(CFURLRef toolURL,
                                                     AuthorizationRef authorization,
                                                     CFDictionaryRef request,
                                                     CFDictionaryRef *response,
                                                     HelperToolEnding *ending);

// Whether a set-user-ID program started here gains root: not under
// no_new_privs.
[[nodiscard]] bool SetUserIDToolCanRun() noexcept;

// The same over a connection to the helper service
// (ConnectToHelperService, sec/app_side/helper_service.hpp), for a caller that
// connected first so as to find or install no tool where the service
// answers. The connection stays the caller's. A service copy that ends
// without a reply gives 5364; ending->reaped stays false (it is no child).
// Where the service served nothing (HelperServiceServedNothing,
// sec/app_side/helper_service.hpp), that status, with no response: the caller may
// take the set-user-ID way instead.
[[nodiscard]] OSStatus ExecuteRequestInHelperService(int connection,
                                                     AuthorizationRef authorization,
                                                     CFDictionaryRef request,
                                                     CFDictionaryRef *response,
                                                     HelperToolEnding *ending);

// Starts the set-user-ID tool at toolURL with "--forget", which ends the
// caller's remembered authentication for its session and terminal without
// asking anyone, and waits for it. 0 when a grant was ended, fnfErr (-43)
// when none was remembered (as its reply says), or the tool's status as its
// exit status gives it (5364 when it could not, for instance without root),
// or the errno of a start or wait that failed.
[[nodiscard]] OSStatus ForgetGrantInHelperTool(CFURLRef toolURL);

}  // namespace tolvan

#endif
