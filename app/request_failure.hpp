// What a failed request means to the person who typed the command, in
// words on standard error.
#ifndef TOLVAN_APP_REQUEST_FAILURE_HPP
#define TOLVAN_APP_REQUEST_FAILURE_HPP

#include <string>

#include "app/request_sender.hpp"

namespace tolvan::app {

// What a refused request did not do: change the store, or show it.
enum class RequestEffect { kChanges, kShows };

// The message, without the program's name in front.
std::string DescribeRequestFailure(const RequestOutcome &outcome,
                                   RequestEffect effect = RequestEffect::kChanges);

void ReportRequestFailure(const RequestOutcome &outcome,
                          RequestEffect effect = RequestEffect::kChanges);

}  // namespace tolvan::app

#endif
