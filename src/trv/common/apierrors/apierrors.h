// Which failed cloud calls are worth another attempt.
#pragma once

#include "base/error.h"

namespace kavet::apierrors {

// True exactly for an API error (anywhere in the chain) with status 408, 429, 500, 502, 503
// or 504; transport errors and deadlines are not retriable.
bool IsRetriable(const Error& err);

}  // namespace kavet::apierrors
