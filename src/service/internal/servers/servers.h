// Server records: the machines the installed service knows (found in a vCenter, by an IP scan
// or entered by hand), their collection state, the statistics the statistics job reads, and the
// paged list query of the API. Plain values without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"  // Duration
#include "base/json.h"
#include "base/time.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/pagination/page.h"

namespace kavet::servers {

// "Linux" or "Windows".
using OS = std::string;
inline constexpr char kOSLinux[] = "Linux";
inline constexpr char kOSWindows[] = "Windows";

// How a server became known.
using Source = std::string;
inline constexpr char kSourceVCenter[] = "VCenter";
inline constexpr char kSourceIPScan[] = "IPScan";
inline constexpr char kSourceAWS[] = "AWS";
inline constexpr char kSourceManual[] = "Manual";
inline constexpr char kSourceUnspecified[] = "Unspecified";

using GuestCollectionMethod = std::string;
inline constexpr char kMethodSSH[] = "SSH";
inline constexpr char kMethodWMIScript[] = "WMIScript";
inline constexpr char kMethodVMwareTools[] = "VMwareTools";
inline constexpr char kMethodUnspecified[] = "Unspecified";

using VMwareToolsStatus = std::string;
inline constexpr char kToolsInstalled[] = "Installed";
inline constexpr char kToolsNotInstalled[] = "NotInstalled";
inline constexpr char kToolsUnknown[] = "Unknown";

// Computed by the store.
using CollectionStatus = std::string;
inline constexpr char kStatusMissingCredentials[] = "MissingCredentials";
inline constexpr char kStatusError[] = "Error";
// The last full collection was partial (too few rights on the guest); its data is kept.
inline constexpr char kStatusWarning[] = "Warning";
inline constexpr char kStatusScheduled[] = "Scheduled";

struct CollectionStats {
  std::optional<kavet::Time> LastSuccessfulCollectionTime;
  std::optional<kavet::Duration> LastSuccessfulCollectionDuration;
  std::optional<kavet::Time> LastCollectionAttemptTime;
  std::string LastCollectionJobIDIfError;  // the last job's ID when it failed, else empty
  collectionjobs::CollectionErrorType ErrorType;
  uint32_t GuestAttemptsSuccessCount = 0;
  uint32_t GuestAttemptsErrorCount = 0;
};

struct Server {
  std::string ID;
  std::string Name;
  std::string VsphereFingerprint;  // vCenter UUID ":" VM managed-object reference, or empty
  std::string VMFingerprint;
  std::optional<kavet::Time> CreatedAt;
  std::string IP;  // dotted IPv4 or empty
  std::string VCenterID;
  std::string VCenterVMID;
  servers::OS OS;
  std::string CredentialsID;
  std::string CredentialsName;
  servers::Source Source;
  servers::GuestCollectionMethod GuestCollectionMethod;
  servers::VMwareToolsStatus VMwareToolsStatus;
  CollectionStats FullCollection;
  CollectionStats PerformanceCollection;
  std::optional<kavet::Time> VCenterCollectedAt;
  std::string OptOutScheduleID;
  std::string OptOutScheduleName;
  CollectionStatus Status;

  // The error type of the collection that holds the failed job (full first, then performance)
  // is "AuthenticationError"; false when neither failed.
  bool AuthenticationError() const;
  // The full or the performance collection has a failed job.
  bool HasError() const;
  // The full collection's failed job ID when set, else the performance collection's.
  std::string ErrorJobID() const;
};

struct Statistics {
  int64_t TotalVMs = 0;
  int64_t TotalFullCollected = 0;
  int64_t TotalPerfCollected = 0;
  int64_t ActiveInventoryCollections = 0;
  int64_t ActiveFullCollections = 0;
  int64_t ActivePerfCollections = 0;
  int64_t FullGuestAttemptsSuccessCount = 0;
  int64_t FullGuestAttemptsErrorCount = 0;
  int64_t PerfGuestAttemptsSuccessCount = 0;
  int64_t PerfGuestAttemptsErrorCount = 0;
};

// Sort fields of the server list.
inline constexpr char kSortName[] = "Name";
inline constexpr char kSortIP[] = "IP";
inline constexpr char kSortCredentialsName[] = "CredentialsName";
inline constexpr char kSortLastRun[] = "LastRun";
inline constexpr char kSortOptOutScheduleName[] = "OptOutScheduleName";
inline constexpr char kSortStatus[] = "Status";

struct Order {
  std::string Field;        // "field"
  bool Descending = false;  // "desc"
};

struct PagedQuery : page::QueryWithCursor {
  std::optional<page::Cursor> Cursor;  // "cursor"
  servers::Order Order;                // "order"
  std::string CredentialsID;           // "credentialsId"
  std::string OptOutScheduleID;        // "optOutScheduleId"
  std::string TextSearch;              // "textSearch"
  bool HasError = false;               // "hasError"
  bool HasNoCredentials = false;       // "hasNoCredentials"

  void SetCursor(std::optional<page::Cursor> cursor) override { Cursor = std::move(cursor); }
};

KAVET_JSON_FIELDS(Order, (Field, "field"), (Descending, "desc"))
KAVET_JSON_FIELDS(PagedQuery, (Cursor, "cursor"), (Order, "order"),
                  (CredentialsID, "credentialsId"), (OptOutScheduleID, "optOutScheduleId"),
                  (TextSearch, "textSearch"), (HasError, "hasError"),
                  (HasNoCredentials, "hasNoCredentials"))

}  // namespace kavet::servers
