// Row records of the installed-mode tables kept by the servers, credentials, collection jobs,
// frames and opt-out schedule stores: one field per column, optional values for nullable
// columns. Built and read by the conversions of package convert; plain values without locks.
// Times in these records are written as they are; the conversions put them in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/format.h"  // Duration
#include "base/time.h"
#include "shared/dataaccess/model/encrypted_string.h"

namespace kavet::model {

// Table servers.
struct Server {
  std::string ID;
  std::string Name;
  std::optional<Time> CreatedAt;  // insert-only
  std::optional<std::string> VsphereFingerprint;
  std::optional<std::string> VMFingerprint;
  std::string IP;
  uint32_t IPInteger = 0;
  std::string VCenterID;
  std::string VCenterVMID;
  std::string OS;
  std::optional<std::string> CredentialsID;
  std::optional<std::string> CredentialsName;
  std::string Source;
  std::string GuestCollectionMethod;
  std::string VMwareToolsStatus;
  std::optional<Time> LastFullCollectionAttempt;
  std::optional<Time> LastFullCollectionSuccess;
  std::optional<kavet::Duration> LastFullCollectionSuccessDuration;
  std::optional<std::string> LastFullCollectionJobIfError;
  std::string LastFullErrorType;
  uint32_t FullGuestAttemptsSuccessCount = 0;
  uint32_t FullGuestAttemptsErrorCount = 0;
  std::optional<Time> LastPerfCollectionAttempt;
  std::optional<Time> LastPerfCollectionSuccess;
  std::optional<std::string> LastPerfCollectionJobIfError;
  std::string LastPerfErrorType;
  uint32_t PerfGuestAttemptsSuccessCount = 0;
  uint32_t PerfGuestAttemptsErrorCount = 0;
  std::optional<Time> LastInventoryCollectionAttempt;
  std::optional<std::string> OptOutScheduleID;
  std::optional<std::string> OptOutScheduleName;
  std::string Status;
};

// "UserPassword" or "Certificate".
inline constexpr char kCredentialsTypeUserPassword[] = "UserPassword";
inline constexpr char kCredentialsTypeCertificate[] = "Certificate";
// "VMTarget", "VCenterTarget" or "AWSTarget".
inline constexpr char kTargetVM[] = "VMTarget";
inline constexpr char kTargetVCenter[] = "VCenterTarget";
inline constexpr char kTargetAWS[] = "AWSTarget";

// Table credentials.
struct Credentials {
  std::string ID;
  std::string Name;
  std::optional<Time> CreatedAt;  // insert-only
  std::string Type;
  std::string Target;
  EncryptedString User;
  EncryptedString Password;
  EncryptedString Certificate;
};

// Credentials joined with the counts of the servers that use them.
struct CredentialsWithStats : Credentials {
  int64_t ServersCount = 0;
  int64_t ErrorsCount = 0;
};

// Table collection_jobs.
struct CollectionJob {
  std::string ID;
  std::string ServerID;
  std::string Mode;
  std::optional<kavet::Duration> Duration;
  Time CollectedAt;
  std::optional<std::string> Error;
};

// Table frames.
struct Frame {
  std::string ID;
  std::string CollectionJobID;
  Time CollectedAt;
  std::string Type;
  EncryptedString Frame;  // the asset frame's JSON, gzip-compressed
  std::optional<Time> UploadedAt;
  std::optional<std::string> UploadError;
  bool UploadErrorRetriable = false;
  uint32_t SizeBytes = 0;
};

// A frame joined with its job's server.
struct ModelFrameWithServerID : Frame {
  std::string ServerID;
};

// Table opt_out_schedules.
struct OptOutSchedule {
  std::string ID;
  std::string Name;
  std::string SerializedDays;
};

}  // namespace kavet::model
