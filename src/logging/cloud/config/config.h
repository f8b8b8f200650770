// The settings of the cloud log sink: which project and log receive the copies, the endpoint,
// and the service-account key. The key never has a text or JSON form: printing a Config shows
// only whether a key is set. ConfigStore is what the sink reads its settings from (called from
// the sink's watcher task only). Plain values.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/format.h"  // Bytes

namespace kavet::cloudlogger {

// A service-account key file (JSON) as the bytes it was stored as. Deliberately no String()
// and no JSON form.
struct JSONKey {
  Bytes JSONKey;
};

// Both absent, or both set with the same bytes.
bool Equal(const std::shared_ptr<const JSONKey>& a, const std::shared_ptr<const JSONKey>& b);

struct Config {
  std::string ProjectID;
  std::string LoggerID;
  std::string Endpoint;                // empty: the client's default
  std::shared_ptr<const JSONKey> Auth;  // none: the client's default credentials

  // All four empty: nothing is sent.
  bool Disabled() const;
  // "empty ProjectID", then "empty LoggerID"; Endpoint and Auth are not checked.
  Status Validate() const;
  bool Equal(const Config& o) const;
  // "{<project> <logger> <endpoint> <set>}" with "<nil>" for no key; the key itself never.
  std::string String() const;
};

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual Result<Config> Get() = 0;
};

}  // namespace kavet::cloudlogger
