#include "sec/app_side/helper_way.hpp"

#include "sec/app_side/execute_request.hpp"
#include "sec/app_side/helper_service.hpp"

namespace tolvan {

HelperWay HelperWay::Choose() noexcept {
  HelperWay way;
  int error = 0;
  way.service_ = ConnectToHelperService(&error);
  return way;
}

bool HelperWay::TakeSetUserIDTool(OSStatus status) const noexcept {
  return !service_ || (HelperServiceServedNothing(status) && SetUserIDToolCanRun());
}

}  // namespace tolvan
