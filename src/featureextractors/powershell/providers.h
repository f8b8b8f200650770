// The feature providers of the Windows guest extractor: each reads the parsed collection
// archive and gives one feature, or the error that explains why it has none (usually the
// collector's ".error" text or missing data for its own ID). Providers keep no state, read
// nothing but the archive, and may run from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "featureextractors/powershell/archive.h"
#include "fitassessment/features/feature.h"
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

// The subnet of an IPv4 address under a dotted mask; none unless the mask is a contiguous
// IPv4 mask (0.0.0.0 and 255.255.255.255 included).
std::optional<net::IPNet> subnetIPv4(const net::IP& address, std::string_view mask);
// "could not parse smbios table" unless the raw table holds a System Information structure.
Result<std::string> uuidFromRSMB(std::string_view table);

}  // namespace kavet::featureextractors::powershell
