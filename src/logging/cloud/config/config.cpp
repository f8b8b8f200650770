/*
 * Helpers of the sink's settings: key equality by bytes, the all-empty disabled test, a two-field
 * check, and a printable form that never shows the key.
 */
#include "logging/cloud/config/config.h"

namespace kavet::cloudlogger {

bool Equal(const std::shared_ptr<const JSONKey>& a, const std::shared_ptr<const JSONKey>& b) {
  // Null equals only null.
  if (a == nullptr || b == nullptr) return a == b;
  return a->JSONKey == b->JSONKey;
}

bool Config::Disabled() const {
  // A Config with only an Endpoint, or only a key, is not disabled.
  return ProjectID.empty() && LoggerID.empty() && Endpoint.empty() && Auth == nullptr;
}

Status Config::Validate() const {
  if (ProjectID.empty()) return NewError("empty ProjectID");
  if (LoggerID.empty()) return NewError("empty LoggerID");
  return Ok();
}

bool Config::Equal(const Config& o) const {
  return ProjectID == o.ProjectID && LoggerID == o.LoggerID && Endpoint == o.Endpoint &&
         cloudlogger::Equal(Auth, o.Auth);
}

std::string Config::String() const {
  return Sprintf("{%s %s %s %s}", ProjectID, LoggerID, Endpoint,
                 Auth != nullptr ? "<set>" : "<nil>");
}

}  // namespace kavet::cloudlogger
