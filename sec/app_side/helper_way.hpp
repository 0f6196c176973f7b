// Which way a request (or a forget) reaches the helper tool: the service's
// copy where the service answers, the set-user-ID tool otherwise, and the
// set-user-ID tool also where the service served nothing (busy, full), if
// a set-user-ID program can gain root here. Decided here alone, for every
// caller.
#ifndef TOLVAN_SEC_HELPER_WAY_HPP
#define TOLVAN_SEC_HELPER_WAY_HPP

#include "platform/base/tolvan_status.h"
#include "unix/unique_fd.hpp"

namespace tolvan {

class HelperWay {
 public:
  // Connects to the service (ConnectToHelperService, helper_service.hpp).
  [[nodiscard]] static HelperWay Choose() noexcept;

  // The connection to the service, or -1 where it does not answer.
  [[nodiscard]] int service() const noexcept { return service_.get(); }

  // After the service was tried and ended with status (or was not there):
  // whether the set-user-ID tool is to serve the request.
  [[nodiscard]] bool TakeSetUserIDTool(OSStatus status) const noexcept;

 private:
  UniqueFd service_;
};

}  // namespace tolvan

#endif
