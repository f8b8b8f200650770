// The feature providers of the Windows guest extractor: each reads the parsed collection
// archive and gives one feature, or the error that explains why it has none (usually the
// collector's ".error" text or missing data for its own ID). Providers keep no state, read
// nothing but the archive, and may run from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "featureextractors/powershell/archive.h"
#include "featureextractors/powershell/records.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/linux_types.h"
#include "logging/applogger/applogger.h"
#include "util/net/ip.h"

namespace kavet::featureextractors::powershell {

using features::FeaturePtr;

using featureProviderFunc =
    std::function<Result<FeaturePtr>(const archive& files, const applogger::Logger& log)>;

// A feature with a value (no creation time: the item's store sets it).
FeaturePtr newFeature(features::AnyValue value, std::string evidence,
                      features::ConfidenceScore confidence);

// Platform (extractor.cpp).
Result<FeaturePtr> platform(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> platformVMID(const archive& files, const applogger::Logger& log);
Result<std::string> parsePlatformVMIDFromPath(std::string_view path, const archive& files);
Result<FeaturePtr> instanceStatus(const archive& files, const applogger::Logger& log);

// Machine features (machine.cpp).
Result<FeaturePtr> nics(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> guestOS(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> getSystemDrive(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> numaNodeCount(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> biosuuid(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> biosName(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> biosVersion(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> biosVendor(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> biosDate(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> firmware(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> hostname(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> disks(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> partitions(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> ramSizeBytes(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> hardwareVendor(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> cpuSocketCount(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> logicalCPUCount(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> cpuName(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> cpuManufacturer(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> gcpuHyperthreading(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> cpuArchitecture(const archive& files, const applogger::Logger& log);

// Software and runtime features (software.cpp).
Result<FeaturePtr> services(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> processes(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> applications(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> bitLockerVolumes(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> cpuUtilization(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> memoryUtilization(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> diskIOPS(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> networkUsage(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> awsRegion(const archive& files, const applogger::Logger& log);
Result<FeaturePtr> awsAccountID(const archive& files, const applogger::Logger& log);

// The lookups the applications feature shares with the database extractor. allApplications
// gives the rows of reg/uninstall.csv, then of reg/uninstall_wow64.csv, leaving out a file
// that failed (both failing: their combined error). A licence map files an edition or SKU name
// under its SQL Server instance ID: from the registry exports when the archive holds either,
// else from sqlserver/sqlservers.csv.
using licenceMap = std::map<std::string, std::string, std::less<>>;
Result<std::vector<applicationCSV>> allApplications(const archive& files,
                                                    const applogger::Logger& log);
Result<licenceMap> sqlServersLicenses(const archive& files, const applogger::Logger& log);
Result<licenceMap> sqlServerLicensesFromRegistry(const archive& files);

// The decoded aws/instance_identity_document.json (a JSON object); featureID names it when
// absent; "failed to unmarshal AWS' Instance Identity Document json: %v" when it is not one.
Result<JsonValue> getAWSInstanceIdentityDoc(const archive& files, std::string_view featureID);

// Connections (netstat.cpp): from wmi/tcpConnections.csv when present, else from the text of
// netstat -a -n -o -b in cmds/netstat_all.txt.
Result<FeaturePtr> netstat(const archive& files, const applogger::Logger& log);
Result<features::ConnectionsCollection> parseNetstatText(std::string_view text,
                                                         const applogger::Logger& log);
// The state text of a TCP state number of the WMI table; "UNKNOWN" outside the table.
std::string tcpStateName(int64_t state);
// Compiles the connection-table patterns and fills the state table, in that order; the
// extractor's start-up calls it once, before the dispatch table. A pattern that does not
// compile stops the process.
void initConnectionTables();

// The subnet of an IPv4 address under a dotted mask; none unless the mask is a contiguous
// IPv4 mask (0.0.0.0 and 255.255.255.255 included).
std::optional<net::IPNet> subnetIPv4(const net::IP& address, std::string_view mask);
// "could not parse smbios table" unless the raw table holds a System Information structure.
Result<std::string> uuidFromRSMB(std::string_view table);

}  // namespace kavet::featureextractors::powershell
