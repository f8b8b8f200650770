// Stored rows of the vCenter, AWS entity, IP range and IP scan result tables, and their
// conversions to and from the domain records: empty ids become NULL, errors are stored as their
// text, only the "AuthenticationError" error type survives, lists are JSON arrays of strings,
// scan statuses and failure reasons are translated by fixed tables. Pure functions; the row
// readers take a row the caller selected with the table's columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "service/internal/aws/aws.h"
#include "service/internal/ipranges/ipranges.h"
#include "service/internal/ipranges/scans/scans.h"
#include "service/internal/vcenter/vcenter.h"
#include "shared/dataaccess/sqlite/conn.h"

namespace kavet::model {

// Table v_centers.
struct VCenter {
  std::string ID;
  std::string Host;
  std::string InventoryPath;
  std::optional<std::string> CredentialsID;
  std::string CredentialsName;  // read only: filled by the reads that join the credentials
  std::optional<std::string> LinuxCredsID;
  std::optional<std::string> LinuxCredsName;
  std::optional<std::string> WindowsCredsID;
  std::optional<std::string> WindowsCredsName;
  bool IncludePerformanceMetrics = false;
  bool Insecure = false;
  std::optional<std::string> CollectionError;
  std::string ErrorType;
  std::optional<std::string> CollectionWarning;
  std::optional<kavet::Time> LastCollection;
  uint32_t TotalVMs = 0;
  std::optional<kavet::Time> CreatedAt;  // written only on insert
  bool InProgress = false;
  int64_t TotalAssetsInCurrentJob = 0;
  int64_t AssetsCollectedInCurrentJob = 0;
};

// Table aws_entities.
struct AWSEntity {
  std::string ID;
  std::optional<std::string> Regions;  // JSON array of strings
  std::optional<std::string> Tags;
  std::optional<std::string> CredentialsID;
  std::optional<std::string> CredentialsName;  // read only
  bool UseHostConfig = false;
  std::optional<std::string> LinuxCredsID;
  std::optional<std::string> WindowsCredsID;
  std::optional<std::string> CollectionError;
  std::string ErrorType;
  std::optional<std::string> CollectionWarning;
  std::optional<kavet::Time> LastCollection;
  int32_t TotalVMs = 0;
  std::optional<kavet::Time> CreatedAt;  // written only on insert
  bool InProgress = false;
};

// Table ip_ranges.
struct IPRange {
  std::string ID;
  uint32_t Start = 0;
  uint32_t End = 0;
  bool IsAddressList = false;
  std::string Status;
  std::string Error;
  std::optional<kavet::Time> LastScanStart;
  std::optional<kavet::Time> LastScanEnd;
  std::optional<kavet::Time> CreatedAt;
};

// The counts of one range's scan results.
struct IPScanStats {
  int64_t Total = 0;
  int64_t Successful = 0;
  int64_t AuthFailed = 0;
  int64_t Duplicate = 0;
};

struct IPRangeWithStats : IPRange, IPScanStats {};

// Table ip_scan_results: the address is bound as a number into a TEXT column, so it is kept
// as decimal text and every comparison on it is textual.
struct IPScanResult {
  std::string RangeID;
  uint32_t IP = 0;
  std::string Status;
  std::string FailReason;
  std::optional<kavet::Time> LastScannedAt;
};

}  // namespace kavet::model

namespace kavet::convert {

// Stored range statuses: the five known names, anything else "Scheduled".
std::string ToRangeScanStatus(const ipranges::Status& s);

// The result status and failure reason tables of the scan results (unknown values: status
// "Collected", reason empty, in both directions).
std::string ToIPScanStatus(const scans::Status& s);
scans::Status FromIPScanStatus(const std::string& s);
std::string ToIPScanFailureReason(const scans::FailReason& r);
scans::FailReason FromIPScanFailureReason(const std::string& r);

model::VCenter ToModelVCenter(const vcenter::Out& out, const std::optional<std::string>& linux_name,
                              const std::optional<std::string>& windows_name);
vcenter::Out ToOutputDomainVCenter(const model::VCenter& row);

model::AWSEntity ToModelAWSEntity(const aws::Out& out);
aws::Entity ToDomainAWSEntity(const model::AWSEntity& row);
aws::Out ToOutputDomainAWSEntity(const model::AWSEntity& row);

model::IPRange ToModelIPRange(const ipranges::ScannedRange& r);
ipranges::Out ToDomainIPRangeWithStats(const model::IPRangeWithStats& row);

model::IPScanResult ToModelIPScanResult(const scans::Result& r);
scans::Result ToDomainIPScanResult(const model::IPScanResult& row);

// Row readers over the table's columns (absent columns read as NULL). `credentials_name` is the
// column alias the joined reads select the login credentials' name as.
model::VCenter ReadVCenterRow(const sqlite::Row& r);
model::AWSEntity ReadAWSEntityRow(const sqlite::Row& r);
model::IPRangeWithStats ReadIPRangeWithStatsRow(const sqlite::Row& r);
model::IPScanResult ReadIPScanResultRow(const sqlite::Row& r);

}  // namespace kavet::convert
