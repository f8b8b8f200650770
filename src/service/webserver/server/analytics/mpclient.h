// The service's analytics sender: the built-in endpoint, measurement identifier and API secret
// (settings of the build), the environment overrides, and the service's queue and timing (1000
// events, a batch every 5 seconds, 5-second requests unless overridden). Called by start-up
// when analytics are on and by the analytics-settings handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "logging/applogger/applogger.h"
#include "migration_shared/tallyline/tallyline.h"

namespace kavet::mpclient {

inline constexpr size_t kServiceQueueSize = 1000;
inline constexpr Duration kServiceFlushInterval = std::chrono::seconds(5);
inline constexpr Duration kDefaultRequestTimeout = std::chrono::seconds(5);

struct options {
  Duration requestTimeout = kDefaultRequestTimeout;
  tallyline::Endpoint endpoint;
  std::string measurementID;
  std::string apiSecret;
  // Replaces the service's queue and timing when set (the developer driver's flags).
  tallyline::ClientOpts clientOpts;
};
using Option = std::function<void(options&)>;

// The built-in values of the build.
tallyline::Endpoint DefaultEndpoint();
std::string DefaultMeasurementID();
std::string DefaultAPISecret();

// The sender for the discovery client `clientID`, logging its own lines as "Tallyline".
Result<tallyline::ClientPtr> New(const applogger::Logger& log, const std::string& clientID,
                                 const std::vector<Option>& opts = {});

}  // namespace kavet::mpclient
