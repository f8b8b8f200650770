// Query-based collection of a Windows guest: nothing is copied to or run on the guest. Reads a
// fixed list of WMI classes (and, for a full collection, installed applications and SQL
// Server instances from the registry), writes each table as a CSV entry of an in-memory zip,
// adds the markers "windows" and "timestamp" and returns the archive. A failed read only
// leaves its entry out (with a warning in the log). Runs on the calling WMI worker thread.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "shared/collect/wmi/client/client.h"
#include "shared/collect/wmi/config.h"

namespace kavet::wmiremote {

// A class query: namespace ("" = root\cimv2), class, fields in order, entry name.
struct object {
  std::string nameSpace;
  std::string className;
  std::vector<std::string> fields;
  std::string target;
};

// A registry read: key under HKEY_LOCAL_MACHINE, value names (none for SQL Server), entry.
struct registryObject {
  std::string keyPath;
  std::vector<std::string> fields;
  std::string target;
};

const std::vector<object>& fullObjects();
const std::vector<object>& performanceObjects();
const std::vector<registryObject>& installedApplicationsObjects();
const std::vector<registryObject>& sqlServerObjects();

// The archive bytes. `clock` gives the start time written to "timestamp".
Result<std::string> CollectWMI(const Context& ctx, contract::Client& client,
                               const wmiconfig::Config& config, const Clock& clock = RealClock());

}  // namespace kavet::wmiremote
