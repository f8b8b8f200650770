// The software and runtime providers of the Windows guest extractor: services, processes,
// installed applications with their SQL Server licences, BitLocker volumes, the performance
// counters and the AWS identity document. Counter texts are read as floats here, not by the CSV
// reader, so the decimal-comma rule of float cells does not apply to them.
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "featureextractors/powershell/providers.h"
#include "featureextractors/powershell/records.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::powershell {

namespace {

// Archive entry paths in forward-slash form; the tests store entries with backslashes and the
// providers still find them, and the evidence they report matches normalizeFilePath of the stored
// name.
constexpr std::string_view kServicesCSV = "wmi/services.csv";
constexpr std::string_view kProcessesWMICSV = "wmi/processes.csv";
constexpr std::string_view kProcessesPSCSV = "ps/processes.csv";
constexpr std::string_view kUninstallCSV = "reg/uninstall.csv";
constexpr std::string_view kUninstallWow64CSV = "reg/uninstall_wow64.csv";
constexpr std::string_view kSQLServersRegCSV = "reg/sqlservers.csv";
constexpr std::string_view kSQLServersRegWow64CSV = "reg/sqlservers_wow64.csv";
constexpr std::string_view kSQLServersCSV = "sqlserver/sqlservers.csv";
constexpr std::string_view kBitLockerCSV = "ps/bitlocker_volumes.csv";
constexpr std::string_view kPerfProcessorsCSV = "performance/processors.csv";
constexpr std::string_view kPerfMemoryCSV = "performance/memory.csv";
constexpr std::string_view kPerfPhysicalDisksCSV = "performance/physicalDisks.csv";
constexpr std::string_view kPerfNetworkCSV = "performance/networkInterfaces.csv";
constexpr std::string_view kIdentityDocument = "aws/instance_identity_document.json";

// The evidence names both uninstall keys whichever of the two exports were actually read.
constexpr std::string_view kApplicationsEvidence =
    "Registry values in: HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall, "
    "HKLM:\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::string_view kIdentityEvidence = "EC2 Instance Identity Document";
// Matched exactly and case-sensitively, so a row named "_total" is not the total.
constexpr std::string_view kTotal = "_Total";

// The missing-data error for a feature id; callers compare against it with IsErr, so each absent
// case must come through here or through the readers' own missing error.
Error missing(std::string_view id) { return features::NewErrorFeatureDataMissing(id); }

// Only these five spellings, case-sensitive, are kept; anything else, "auto" included, gives a
// default StartMode, which compares equal to StartMode("").
features::StartMode startMode(const std::string& mode) {
  for (std::string_view known : {"Auto", "Boot", "Manual", "System", "Disabled"}) {
    if (mode == known) return features::StartMode(mode);
  }
  return features::StartMode();
}

// Each pending state folds into the state it leads to, e.g. "Stop Pending" becomes "Stopped";
// "Continue Pending", lower-case text and empty text give a default ServiceState.
features::ServiceState serviceState(const std::string& state) {
  if (state == "Running" || state == "Start Pending") return features::ServiceState("Active");
  if (state == "Stopped" || state == "Stop Pending") return features::ServiceState("Stopped");
  if (state == "Paused" || state == "Pause Pending") return features::ServiceState("Paused");
  return features::ServiceState();
}

// YYYYMMDD, else M/D/YYYY, at midnight UTC; the zero time when neither reads.
Time installTime(const std::string& date) {
  // Empty text goes straight to the zero time, which formats as 0001-01-01T00:00:00Z.
  if (date.empty()) return Time();
  // The layouts are tried in order; "20240102" reads as 2024-01-02 and "1/5/2023" or "01/05/2023"
  // as 2023-01-05, while "2023-01-15", "20241301", "2024010" and "5/1/23" match neither and fall
  // through.
  for (std::string_view layout : {"20060102", "1/2/2006"}) {
    if (Result<Time> t = ParseLayout(layout, date)) return *t;
  }
  return Time();
}

// The counter text of the first row named exactly "_Total", read as a float.
template <class R>
Result<FeaturePtr> totalCounter(const archive& files, std::string_view entry, std::string_view id,
                                std::string R::*counter) {
  // An absent entry comes back as the reader's missing-data error for id.
  Result<CSVFile<R>> csv = findAndReadCSVFile<R>(files, entry, id);
  if (!csv) return csv.error();
  for (const R& row : csv->records) {
    // Only the first "_Total" row counts: with rows "_Total,12.5" and "_Total,99" the result is
    // 12.5.
    if (row.Name != kTotal) continue;
    // An empty cell is missing data rather than a parse error.
    if ((row.*counter).empty()) return missing(id);
    // NaN, infinities, values past the double range and a decimal comma such as "12,5" all fail
    // here with the parser's error.
    Result<double> v = parseFloat(row.*counter);
    if (!v) return v.error();
    // Evidence is the entry path and confidence 5.
    return newFeature(*v, std::string(entry), 5);
  }
  // Reached both when there are no rows at all and when no row is named "_Total".
  return missing(id);
}

// Reads the whole identity document on each call, so the region and account providers each parse
// it separately.
Result<FeaturePtr> identityValue(const archive& files, std::string_view id, std::string_view key) {
  Result<JsonValue> doc = getAWSInstanceIdentityDoc(files, id);
  if (!doc) return doc.error();
  // An absent key is missing data; a "null" document also ends here, since it becomes an empty
  // object.
  const JsonValue* v = doc->Find(key);
  if (v == nullptr) return missing(id);
  // The feature is registered as text; another JSON value would be refused by the store
  // later, taking the whole collection with it.
  if (v->Kind() != JsonKind::kString) {
    return Errorf("%s in AWS' Instance Identity Document is not a text", key);
  }
  return newFeature(v->Text(), std::string(kIdentityEvidence), 4);
}

}  // namespace

// --- Shared lookups ---

Result<std::vector<applicationCSV>> allApplications(const archive& files,
                                                    const applogger::Logger&) {
  // Both uninstall exports are read up front; each may fail independently of the other.
  Result<CSVFile<applicationCSV>> first =
      findAndReadCSVFile<applicationCSV>(files, kUninstallCSV, features::kApplicationList);
  Result<CSVFile<applicationCSV>> second =
      findAndReadCSVFile<applicationCSV>(files, kUninstallWow64CSV, features::kApplicationList);
  // Only when both reads fail is this an error; the map keys errors by entry path, so the combined
  // message lists reg/uninstall.csv before reg/uninstall_wow64.csv.
  if (!first && !second) {
    std::map<std::string, Error> errs{{std::string(kUninstallCSV), first.error()},
                                      {std::string(kUninstallWow64CSV), second.error()}};
    return combineErrors(errs);
  }
  std::vector<applicationCSV> rows;
  // The 64-bit export's rows come first, then the Wow6432Node rows; a failure of one is dropped
  // silently when the other succeeds.
  if (first) rows = std::move(first->records);
  if (second) {
    rows.insert(rows.end(), std::make_move_iterator(second->records.begin()),
                std::make_move_iterator(second->records.end()));
  }
  return rows;
}

Result<licenceMap> sqlServerLicensesFromRegistry(const archive& files) {
  licenceMap out;
  for (std::string_view entry : {kSQLServersRegCSV, kSQLServersRegWow64CSV}) {
    // An absent export is skipped, but a present one that cannot be read aborts the whole lookup.
    if (!files.contains(entry)) continue;
    Result<CSVFile<sqlServerRegistry>> csv =
        findAndReadCSVFile<sqlServerRegistry>(files, entry, features::kApplicationList);
    if (!csv) return csv.error();
    for (sqlServerRegistry& row : csv->records) {
      // Edition is preferred over SKUName; a row with both empty adds no entry.
      std::string licence = !row.Edition.empty() ? std::move(row.Edition) : std::move(row.SKUName);
      if (licence.empty()) continue;
      // A later row with the same InstanceID replaces an earlier one, and the wow64 export is read
      // second, so its licence wins; an empty InstanceID is kept as a key like any other.
      out.insert_or_assign(std::move(row.InstanceID), std::move(licence));
    }
  }
  return out;
}

Result<licenceMap> sqlServersLicenses(const archive& files, const applogger::Logger&) {
  // Either registry export takes precedence, even one that then fails to read; the sqlserver
  // folder is consulted only when neither exists.
  if (files.contains(kSQLServersRegCSV) || files.contains(kSQLServersRegWow64CSV)) {
    return sqlServerLicensesFromRegistry(files);
  }
  Result<CSVFile<sqlServersSKUs>> csv =
      findAndReadCSVFile<sqlServersSKUs>(files, kSQLServersCSV, features::kApplicationList);
  if (!csv) return csv.error();
  licenceMap out;
  for (sqlServersSKUs& row : csv->records) {
    // Unlike the registry path, rows with an empty SKUName are kept, giving an empty licence.
    out.insert_or_assign(std::move(row.InstanceID), std::move(row.SKUName));
  }
  return out;
}

Result<JsonValue> getAWSInstanceIdentityDoc(const archive& files, std::string_view featureID) {
  Result<std::string> text = findAndReadTextFile(files, kIdentityDocument, featureID);
  if (!text) return text.error();
  Result<JsonValue> doc = ParseJSON(*text);
  if (!doc) return Errorf("failed to unmarshal AWS' Instance Identity Document json: %v", doc.error());
  // A null document decodes to no map at all, as in Go: every key is then missing.
  if (doc->IsNull()) return JsonValue::Object();
  if (doc->Kind() != JsonKind::kObject) {
    // Indexed by the numeric value of JsonKind, so this relies on the enumerators being declared
    // in this order.
    static constexpr const char* kKinds[] = {"null", "bool", "number", "string", "array", "object"};
    return Errorf("failed to unmarshal AWS' Instance Identity Document json: %v",
                  Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                         kKinds[static_cast<int>(doc->Kind())]));
  }
  return doc;
}

// --- Providers ---

Result<FeaturePtr> services(const archive& files, const applogger::Logger&) {
  Result<CSVFile<serviceWMI>> csv =
      findAndReadCSVFile<serviceWMI>(files, kServicesCSV, features::kServiceList);
  if (!csv) return csv.error();
  features::ServiceCollection list = features::ServiceCollection::Empty();
  for (serviceWMI& row : csv->records) {
    features::ServiceInfo s;
    // The service's display name, not its short name, becomes ServiceName.
    s.ServiceName = std::move(row.DisplayName);
    s.Path = std::move(row.PathName);
    s.Pid = row.ProcessID;
    s.StartMode = startMode(row.StartMode);
    s.State = serviceState(row.State);
    list.push_back(std::move(s));
  }
  // The evidence is the WMI class name, not the file path.
  return newFeature(std::move(list), "Win32_Service", 4);
}

Result<FeaturePtr> processes(const archive& files, const applogger::Logger&) {
  features::ProcessesCollection all = features::ProcessesCollection::Empty();
  std::string evidence;
  // The WMI export is the only source whenever it exists, even when it cannot be read; the
  // Get-Process export is used only in its absence.
  if (files.contains(kProcessesWMICSV)) {
    Result<CSVFile<processWMI>> csv =
        findAndReadCSVFile<processWMI>(files, kProcessesWMICSV, features::kProcessList);
    if (!csv) return csv.error();
    for (processWMI& row : csv->records) {
      features::ProcessInfo p;
      p.Pid = row.PID;
      p.Command = std::move(row.ExecutablePath);
      p.CommandDetails = std::move(row.CommandLine);
      all.push_back(std::move(p));
    }
    evidence = kProcessesWMICSV;
  } else {
    Result<CSVFile<processPS>> csv =
        findAndReadCSVFile<processPS>(files, kProcessesPSCSV, features::kProcessList);
    if (!csv) return csv.error();
    for (processPS& row : csv->records) {
      features::ProcessInfo p;
      p.Pid = row.PID;
      // The Get-Process export has only a path, used for both fields; it is copied into Command
      // before being moved into CommandDetails.
      p.Command = row.Path;
      p.CommandDetails = std::move(row.Path);
      all.push_back(std::move(p));
    }
    evidence = "Get-Process";
  }
  // No rows: a feature without a value, which the store keeps as null.
  if (all.empty()) return std::make_shared<features::Feature>();
  // The first process of each command line, in file order.
  std::vector<bool> keep(all.size());
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) keep[i] = seen.insert(all[i].CommandDetails).second;
  }
  features::ProcessesCollection list = features::ProcessesCollection::Empty();
  for (size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) list.push_back(std::move(all[i]));
  }
  return newFeature(std::move(list), std::move(evidence), 5);
}

Result<FeaturePtr> applications(const archive& files, const applogger::Logger& log) {
  Result<std::vector<applicationCSV>> rows = allApplications(files, log);
  if (!rows) return rows.error();
  Result<licenceMap> licences = sqlServersLicenses(files, log);
  // A failed licence lookup is only logged at debug level; the applications feature is still
  // produced with empty licences.
  if (!licences) {
    log.Debug("couldn't get SQL Server licenses", "error", licences.error());
    licences = licenceMap();
  }
  features::ApplicationCollection list = features::ApplicationCollection::Empty();
  for (applicationCSV& row : *rows) {
    // Rows without a display name are dropped.
    if (row.DisplayName.empty()) continue;
    features::ApplicationInfo app;
    app.ApplicationName = std::move(row.DisplayName);
    app.Vendor = std::move(row.Publisher);
    app.Version = std::move(row.DisplayVersion);
    // The install location, else the install source.
    app.Path = !row.InstallLocation.empty() ? std::move(row.InstallLocation)
                                            : std::move(row.InstallSource);
    app.InstallTime = installTime(row.InstallDate);
    // Exact, case-sensitive match on InstanceID; an application with an empty ID picks up a
    // licence stored under the empty key. The licence is copied since several applications may
    // share one instance.
    if (auto it = licences->find(row.InstanceID); it != licences->end()) app.License = it->second;
    list.push_back(std::move(app));
  }
  return newFeature(std::move(list), std::string(kApplicationsEvidence), 4);
}

Result<FeaturePtr> bitLockerVolumes(const archive& files, const applogger::Logger&) {
  Result<CSVFile<bitLockerVolume>> csv =
      findAndReadCSVFile<bitLockerVolume>(files, kBitLockerCSV, features::kBitLockerVolumes);
  if (!csv) return csv.error();
  features::BitLockerVolumesCollection list = features::BitLockerVolumesCollection::Empty();
  for (bitLockerVolume& row : csv->records) {
    list.push_back({std::move(row.MountPoint), std::move(row.VolumeStatus)});
  }
  // The evidence is the whole CSV text, not the entry path.
  return newFeature(std::move(list), std::move(csv->text), 5);
}

Result<FeaturePtr> cpuUtilization(const archive& files, const applogger::Logger&) {
  return totalCounter<processor>(files, kPerfProcessorsCSV, features::kCPUUtilization,
                                 &processor::PercentProcessorTime);
}

Result<FeaturePtr> diskIOPS(const archive& files, const applogger::Logger&) {
  return totalCounter<physicalDisk>(files, kPerfPhysicalDisksCSV, features::kDiskIOPS,
                                    &physicalDisk::DiskTransfersPerSec);
}

Result<FeaturePtr> memoryUtilization(const archive& files, const applogger::Logger&) {
  Result<CSVFile<memory>> csv =
      findAndReadCSVFile<memory>(files, kPerfMemoryCSV, features::kMemoryUtilization);
  if (!csv) return csv.error();
  // More than one row is an error, checked before emptiness; rows are not filtered by Name here.
  if (csv->records.size() > 1) {
    return Errorf("archive file %q contained multiple entries", kPerfMemoryCSV);
  }
  // No rows or an empty cell is missing data.
  if (csv->records.empty() || csv->records.front().PercentCommittedBytesInUse.empty()) {
    return missing(features::kMemoryUtilization);
  }
  Result<double> v = parseFloat(csv->records.front().PercentCommittedBytesInUse);
  if (!v) return v.error();
  return newFeature(*v, std::string(kPerfMemoryCSV), 5);
}

Result<FeaturePtr> networkUsage(const archive& files, const applogger::Logger&) {
  Result<CSVFile<networkInterface>> csv =
      findAndReadCSVFile<networkInterface>(files, kPerfNetworkCSV, features::kNetworkUsage);
  if (!csv) return csv.error();
  // A header-only file is missing data rather than a zero sample.
  if (csv->records.empty()) return missing(features::kNetworkUsage);
  features::NetworkUsageSample sample;
  for (const networkInterface& row : csv->records) {
    // Every row is summed, "_Total" included: rows a=100 and _Total=50 give 150 bytes sent.
    sample.EgressBPS += row.BytesSentPerSec;
    sample.IgressBPS += row.BytesReceivedPersec;
  }
  // Finite cells can still add up past the largest double, which no store can hold.
  if (!std::isfinite(sample.EgressBPS) || !std::isfinite(sample.IgressBPS)) {
    return Errorf("archive file %q: network usage adds up to more than a float can hold",
                  kPerfNetworkCSV);
  }
  return newFeature(sample, std::string(kPerfNetworkCSV), 5);
}

Result<FeaturePtr> awsRegion(const archive& files, const applogger::Logger&) {
  // The key is matched exactly as written in the document.
  return identityValue(files, features::kAWSRegion, "region");
}

Result<FeaturePtr> awsAccountID(const archive& files, const applogger::Logger&) {
  return identityValue(files, features::kAWSAccountID, "accountId");
}

}  // namespace kavet::featureextractors::powershell
