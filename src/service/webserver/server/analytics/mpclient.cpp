/*
 * Builds the service's analytics sender by layering values: the build's defaults, then the
 * caller's options, then the environment overrides. It then fills any client setting left at zero
 * with the service's queue size, flush interval and request timeout. The result goes to the
 * tallyline client constructor, whose validation errors are returned unchanged.
 */
#include "service/webserver/server/analytics/mpclient.h"

#include <cstdlib>

#include "shared/analytics/van4/van4.h"

namespace kavet::mpclient {
namespace {

constexpr char kEndpointOverrideEnvVar[] = "KAVET_OVERRIDE_ANALYTICS_ENDPOINT";

// Runs after the caller's options, so a set variable wins over them; each van4 getter reports
// through `ok` whether its variable gave a value.
void applyEnvVarsToOptions(options& o) {
  if (auto [timeout, ok] = van4::GetRequestTimeout(); ok) o.requestTimeout = timeout;
  if (auto [id, ok] = van4::GetMeasurementID(); ok) o.measurementID = id;
  if (auto [secret, ok] = van4::GetAPISecret(); ok) o.apiSecret = secret;
  // The test and deployment seam; NewClient refuses plain http beyond loopback.
  if (const char* e = std::getenv(kEndpointOverrideEnvVar); e != nullptr) o.endpoint = e;
}

}  // namespace

tallyline::Endpoint DefaultEndpoint() { return KAVET_ANALYTICS_ENDPOINT; }
std::string DefaultMeasurementID() { return KAVET_ANALYTICS_MEASUREMENT_ID; }
std::string DefaultAPISecret() { return KAVET_ANALYTICS_API_SECRET; }

Result<tallyline::ClientPtr> New(const applogger::Logger& log, const std::string& clientID,
                                 const std::vector<Option>& opts) {
  options o;
  o.endpoint = DefaultEndpoint();
  o.measurementID = DefaultMeasurementID();
  o.apiSecret = DefaultAPISecret();
  for (const Option& opt : opts) opt(o);
  applyEnvVarsToOptions(o);
  tallyline::ClientOpts c = o.clientOpts;
  if (c.QueueSize == 0) c.QueueSize = kServiceQueueSize;
  if (c.FlushInterval == Duration(0)) c.FlushInterval = kServiceFlushInterval;
  // options.requestTimeout (5 s unless the environment changed it) is used only when clientOpts
  // left the timeout at zero.
  if (c.RequestTimeout == Duration(0)) c.RequestTimeout = o.requestTimeout;
  return tallyline::NewClient(log.WithName("Tallyline"), o.endpoint, o.measurementID, o.apiSecret,
                              clientID, c);
}

}  // namespace kavet::mpclient
