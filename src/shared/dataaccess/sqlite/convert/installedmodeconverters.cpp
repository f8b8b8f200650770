#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"

#include "base/json.h"
#include "shared/collect/auth/auth.h"
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/errors/errors.h"

namespace kavet::convert {

// ---------------------------------------------------------------------------------------------
// Servers

bool FullPartial(const model::Server& row) {
  // A full collection counts as partial only when a failing job ID is recorded and its error type
  // is the partial-collection type; a partial type without a job ID does not count.
  return row.LastFullCollectionJobIfError &&
         row.LastFullErrorType == collectionjobs::kPartialCollection;
}

// Returns the first matching status: missing credentials (no ID or an empty one), then error, then
// warning, then scheduled. For example, credentials set, a full error job of partial type and no
// perf error job give warning; the same row with a perf error job gives error. Any full error of
// another type also gives error.
std::string ServerStatus(const model::Server& row) {
  if (!row.CredentialsID || row.CredentialsID->empty()) return servers::kStatusMissingCredentials;
  if ((row.LastFullCollectionJobIfError && !FullPartial(row)) || row.LastPerfCollectionJobIfError) {
    return servers::kStatusError;
  }
  if (FullPartial(row)) return servers::kStatusWarning;
  return servers::kStatusScheduled;
}

// The credential and schedule names come from the caller, not from the server; s.CredentialsName
// and s.OptOutScheduleName are not read here.
model::Server ToModelServer(const servers::Server& s, const std::optional<std::string>& creds_name,
                            const std::optional<std::string>& schedule_name) {
  model::Server m;
  m.ID = s.ID;
  m.Name = s.Name;
  m.VsphereFingerprint = NullIfEmpty(s.VsphereFingerprint);
  m.VMFingerprint = NullIfEmpty(s.VMFingerprint);
  m.IP = s.IP;
  // Derived from the address text; an address that ip::Parse rejects gives 0.
  m.IPInteger = IPToInt32(s.IP);
  m.VCenterID = s.VCenterID;
  m.VCenterVMID = s.VCenterVMID;
  m.OS = s.OS;
  m.CredentialsID = NullIfEmpty(s.CredentialsID);
  m.CredentialsName = creds_name;
  m.Source = s.Source;
  m.GuestCollectionMethod = s.GuestCollectionMethod;
  m.VMwareToolsStatus = s.VMwareToolsStatus;

  const servers::CollectionStats& full = s.FullCollection;
  m.LastFullCollectionAttempt = StoreTime(full.LastCollectionAttemptTime);
  m.LastFullCollectionSuccess = StoreTime(full.LastSuccessfulCollectionTime);
  m.LastFullCollectionSuccessDuration = full.LastSuccessfulCollectionDuration;
  m.LastFullCollectionJobIfError = NullIfEmpty(full.LastCollectionJobIDIfError);
  // Any error type other than authentication error or partial collection is stored as empty; the
  // filter runs again when reading.
  m.LastFullErrorType = FilterErrorType(full.ErrorType);
  m.FullGuestAttemptsSuccessCount = full.GuestAttemptsSuccessCount;
  m.FullGuestAttemptsErrorCount = full.GuestAttemptsErrorCount;

  const servers::CollectionStats& perf = s.PerformanceCollection;
  m.LastPerfCollectionAttempt = StoreTime(perf.LastCollectionAttemptTime);
  m.LastPerfCollectionSuccess = StoreTime(perf.LastSuccessfulCollectionTime);
  m.LastPerfCollectionJobIfError = NullIfEmpty(perf.LastCollectionJobIDIfError);
  m.LastPerfErrorType = FilterErrorType(perf.ErrorType);
  m.PerfGuestAttemptsSuccessCount = perf.GuestAttemptsSuccessCount;
  m.PerfGuestAttemptsErrorCount = perf.GuestAttemptsErrorCount;

  // The inventory attempt column holds the domain's vCenter collection time.
  m.LastInventoryCollectionAttempt = StoreTime(s.VCenterCollectedAt);
  m.OptOutScheduleID = NullIfEmpty(s.OptOutScheduleID);
  m.OptOutScheduleName = schedule_name;
  // Status is computed last and from the model, because ServerStatus reads the credentials ID and
  // the full and perf error fields converted above; computed earlier, it would see them unset.
  m.Status = ServerStatus(m);
  return m;
}

// Times are copied as stored, without leaving UTC, and IPInteger has no domain counterpart, so it
// is dropped.
servers::Server ToDomainServer(const model::Server& m) {
  servers::Server s;
  s.ID = m.ID;
  s.Name = m.Name;
  s.VsphereFingerprint = EmptyIfNull(m.VsphereFingerprint);
  s.VMFingerprint = EmptyIfNull(m.VMFingerprint);
  s.CreatedAt = m.CreatedAt;
  s.IP = m.IP;
  s.VCenterID = m.VCenterID;
  s.VCenterVMID = m.VCenterVMID;
  s.OS = m.OS;
  s.CredentialsID = EmptyIfNull(m.CredentialsID);
  s.CredentialsName = EmptyIfNull(m.CredentialsName);
  s.Source = m.Source;
  s.GuestCollectionMethod = m.GuestCollectionMethod;
  s.VMwareToolsStatus = m.VMwareToolsStatus;

  s.FullCollection.LastCollectionAttemptTime = m.LastFullCollectionAttempt;
  s.FullCollection.LastSuccessfulCollectionTime = m.LastFullCollectionSuccess;
  s.FullCollection.LastSuccessfulCollectionDuration = m.LastFullCollectionSuccessDuration;
  s.FullCollection.LastCollectionJobIDIfError = EmptyIfNull(m.LastFullCollectionJobIfError);
  // Filtering again on read turns any stored type outside the two kept ones into empty.
  s.FullCollection.ErrorType = FilterErrorType(m.LastFullErrorType);
  s.FullCollection.GuestAttemptsSuccessCount = m.FullGuestAttemptsSuccessCount;
  s.FullCollection.GuestAttemptsErrorCount = m.FullGuestAttemptsErrorCount;

  s.PerformanceCollection.LastCollectionAttemptTime = m.LastPerfCollectionAttempt;
  s.PerformanceCollection.LastSuccessfulCollectionTime = m.LastPerfCollectionSuccess;
  s.PerformanceCollection.LastCollectionJobIDIfError = EmptyIfNull(m.LastPerfCollectionJobIfError);
  s.PerformanceCollection.ErrorType = FilterErrorType(m.LastPerfErrorType);
  s.PerformanceCollection.GuestAttemptsSuccessCount = m.PerfGuestAttemptsSuccessCount;
  s.PerformanceCollection.GuestAttemptsErrorCount = m.PerfGuestAttemptsErrorCount;

  s.VCenterCollectedAt = m.LastInventoryCollectionAttempt;
  s.OptOutScheduleID = EmptyIfNull(m.OptOutScheduleID);
  s.OptOutScheduleName = EmptyIfNull(m.OptOutScheduleName);
  // The stored status is copied, not recomputed from the fields read above.
  s.Status = m.Status;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Credentials

std::string ToModelTarget(std::string_view target) {
  if (target == credentials::kTargetVM) return model::kTargetVM;
  if (target == credentials::kTargetAWS) return model::kTargetAWS;
  return model::kTargetVCenter;
}

std::string ToDomainTarget(std::string_view target) {
  if (target == model::kTargetVM) return credentials::kTargetVM;
  if (target == model::kTargetAWS) return credentials::kTargetAWS;
  return credentials::kTargetVCenter;
}

// The credential type follows the dynamic type of Auth. A password puts its secret in the password
// column; a private key puts its passphrase in the password column and its key in the certificate
// column. Any other Auth, or a null one, leaves type, password and certificate at their defaults.
model::Credentials ToModelCredentials(const credentials::Credentials& c) {
  model::Credentials m;
  m.ID = c.ID;
  m.Name = c.Name;
  m.Target = ToModelTarget(c.Target);
  m.User = model::EncryptedString::FromPlaintext(c.User);
  if (auto* pw = dynamic_cast<const auth::Password*>(c.Auth.get())) {
    m.Type = model::kCredentialsTypeUserPassword;
    m.Password = model::EncryptedString::FromPlaintext(pw->Secret());
  } else if (auto* key = dynamic_cast<const auth::PrivateKey*>(c.Auth.get())) {
    m.Type = model::kCredentialsTypeCertificate;
    m.Password = model::EncryptedString::FromPlaintext(key->Passphrase);
    m.Certificate = model::EncryptedString::FromPlaintext(key->Key);
  }
  return m;
}

// Decrypts user and password for every type, then decides by type. User-password returns at once
// without touching the certificate. Any other type, including an unknown one, is read as a private
// key from the certificate bytes with the password as passphrase. Each decryption failure is
// wrapped with the name of its field.
Result<credentials::Credentials> ToDomainCredentials(const model::EncryptionSettings& enc,
                                                     const model::Credentials& m) {
  credentials::Credentials c;
  c.ID = m.ID;
  c.Name = m.Name;
  c.Target = ToDomainTarget(m.Target);
  c.CreatedAt = m.CreatedAt;
  auto user = m.User.String(enc);
  if (!user) return MakeError<errors::FailedDecryptError>("credentials.user", user.error());
  c.User = std::move(*user);
  auto password = m.Password.String(enc);
  if (!password) {
    return MakeError<errors::FailedDecryptError>("credentials.password", password.error());
  }
  if (m.Type == model::kCredentialsTypeUserPassword) {
    c.Auth = std::make_shared<const auth::Password>(std::move(*password));
    return c;
  }
  auto cert = m.Certificate.Bytes(enc);
  if (!cert) return MakeError<errors::FailedDecryptError>("credentials.certificate", cert.error());
  c.Auth = std::make_shared<const auth::PrivateKey>(std::move(*cert), std::move(*password));
  return c;
}

Result<credentials::WithStats> ToDomainCredentialsWithStats(
    const model::EncryptionSettings& enc, const model::CredentialsWithStats& row) {
  auto c = ToDomainCredentials(enc, row);
  if (!c) return c.error();
  credentials::WithStats out;
  // Only the credentials part is assigned here, leaving Stats to be filled from the row's counts
  // below.
  static_cast<credentials::Credentials&>(out) = std::move(*c);
  out.Stats.ServersCount = row.ServersCount;
  out.Stats.ErrorsCount = row.ErrorsCount;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Collection jobs and frames

model::CollectionJob ToModelCollectionJob(const collectionjobs::Job& job) {
  model::CollectionJob m;
  m.ID = job.ID;
  m.ServerID = job.AssetID;
  m.Mode = job.Mode;
  m.Duration = job.Duration;
  m.CollectedAt = StoreTime(job.CollectedAt);
  m.Error = ErrorToNullString(job.Error);
  return m;
}

collectionjobs::Job ToDomainCollectionJob(const model::CollectionJob& m) {
  collectionjobs::Job job;
  job.ID = m.ID;
  job.AssetID = m.ServerID;
  job.Mode = m.Mode;
  job.Duration = m.Duration;
  job.CollectedAt = m.CollectedAt;
  // Only the message comes back: a stored text becomes an error carrying just that text, so
  // anything else the original error held is not kept.
  job.Error = SQLNullStringToError(m.Error);
  return job;
}

// Takes the frame by reference because it writes the encoded size back into it: the length of the
// frame's uncompressed JSON, or 0 when there is no frame. An encoding failure returns before f is
// changed.
Result<model::Frame> ToModelFrame(frames::Frame& f) {
  auto body = FrameToEncryptedString(f.Frame);
  if (!body) return body.error();
  f.SizeBytes = body->SizeBytes;
  model::Frame m;
  m.ID = f.ID;
  m.CollectionJobID = f.CollectionJobID;
  m.CollectedAt = StoreTime(f.CollectedAt);
  m.Type = f.Type;
  m.Frame = std::move(body->Body);
  m.UploadedAt = StoreTime(f.UploadedAt);
  m.UploadError = ErrorToNullString(f.UploadError);
  m.UploadErrorRetriable = f.UploadErrorRetriable;
  m.SizeBytes = f.SizeBytes;
  return m;
}

// A body that fails to decrypt, decompress or decode fails the whole conversion; an empty
// plaintext gives a frame whose Frame pointer is null.
Result<frames::Frame> ToDomainFrame(const model::Frame& m, const model::EncryptionSettings& enc) {
  auto asset = EncryptedStringToFrame(m.Frame, enc);
  if (!asset) return asset.error();
  frames::Frame f;
  f.ID = m.ID;
  f.CollectionJobID = m.CollectionJobID;
  f.CollectedAt = m.CollectedAt;
  f.Type = m.Type;
  f.Frame = std::move(*asset);
  f.UploadedAt = m.UploadedAt;
  f.UploadError = SQLNullStringToError(m.UploadError);
  f.UploadErrorRetriable = m.UploadErrorRetriable;
  f.SizeBytes = m.SizeBytes;
  return f;
}

// ---------------------------------------------------------------------------------------------
// Opt-out schedules

namespace {

// Go's %v of the day list: [{1 [{9 17}]}].
std::string DaysText(const std::vector<schedule::DaySchedule>& days) {
  // Used only to describe the days in the marshal error message; days, and the intervals within a
  // day, are each separated by single spaces.
  std::string out = "[";
  for (size_t i = 0; i < days.size(); ++i) {
    if (i) out += " ";
    out += Sprintf("{%d [", days[i].Day);
    for (size_t j = 0; j < days[i].TimeIntervals.size(); ++j) {
      if (j) out += " ";
      out += Sprintf("{%d %d}", days[i].TimeIntervals[j].StartHour, days[i].TimeIntervals[j].EndHour);
    }
    out += "]}";
  }
  return out + "]";
}

}  // namespace

Result<model::OptOutSchedule> ToModelOptOutSchedule(const schedule::OptOutSchedule& s) {
  auto days = ToJSON(s.Days);
  if (!days) {
    return Errorf("ToModelOptOutSchedule json.Marshal(%v): %v", DaysText(s.Days), days.error());
  }
  return model::OptOutSchedule{s.ID, s.Name, std::move(*days)};
}

Result<schedule::OptOutSchedule> ToDomainOptOutSchedule(const model::OptOutSchedule& m) {
  schedule::OptOutSchedule s;
  s.ID = m.ID;
  s.Name = m.Name;
  // A stored text that is not valid day-list JSON fails, with the raw text quoted in the message.
  if (Status st = FromJSON(m.SerializedDays, s.Days); !st) {
    return Errorf("ToDomainOptOutSchedule json.Unmarshal(%v): %v", m.SerializedDays, st.error());
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Row readers

namespace {
uint32_t U32(const sqlite::Row& r, std::string_view col) {
  // Narrows the 64-bit column value to 32 bits; a value outside that range keeps only its low 32
  // bits.
  return static_cast<uint32_t>(r.Int64(col));
}
}  // namespace

// Every column is looked up by name, so the query must select all of them, including
// credentials_name and opt_out_schedule_name; nullable columns are read with the Opt readers.
model::Server ScanServer(const sqlite::Row& r) {
  model::Server m;
  m.ID = r.Text("id");
  m.Name = r.Text("name");
  m.CreatedAt = r.OptTime("created_at");
  m.VsphereFingerprint = r.OptText("vsphere_fingerprint");
  m.VMFingerprint = r.OptText("vm_fingerprint");
  m.IP = r.Text("ip");
  m.IPInteger = U32(r, "ip_integer");
  m.VCenterID = r.Text("vcenter_id");
  m.VCenterVMID = r.Text("vcenter_vm_id");
  m.OS = r.Text("os");
  m.CredentialsID = r.OptText("credentials_id");
  m.CredentialsName = r.OptText("credentials_name");
  m.Source = r.Text("source");
  m.GuestCollectionMethod = r.Text("guest_collection_method");
  m.VMwareToolsStatus = r.Text("vmwaretools_status");
  m.LastFullCollectionAttempt = r.OptTime("last_full_collection_attempt");
  m.LastFullCollectionSuccess = r.OptTime("last_full_collection_success");
  m.LastFullCollectionSuccessDuration = r.OptDur("last_full_collection_success_duration");
  m.LastFullCollectionJobIfError = r.OptText("last_full_collection_job_if_error");
  m.LastFullErrorType = r.Text("last_full_error_type");
  m.FullGuestAttemptsSuccessCount = U32(r, "full_guest_attempts_success");
  m.FullGuestAttemptsErrorCount = U32(r, "full_guest_attempts_error");
  m.LastPerfCollectionAttempt = r.OptTime("last_perf_collection_attempt");
  m.LastPerfCollectionSuccess = r.OptTime("last_perf_collection_success");
  m.LastPerfCollectionJobIfError = r.OptText("last_perf_collection_job_if_error");
  m.LastPerfErrorType = r.Text("last_perf_error_type");
  m.PerfGuestAttemptsSuccessCount = U32(r, "perf_guest_attempts_success");
  m.PerfGuestAttemptsErrorCount = U32(r, "perf_guest_attempts_error");
  m.LastInventoryCollectionAttempt = r.OptTime("last_inventory_collection_attempt");
  m.OptOutScheduleID = r.OptText("opt_out_schedule_id");
  m.OptOutScheduleName = r.OptText("opt_out_schedule_name");
  m.Status = r.Text("status");
  return m;
}

model::Credentials ScanCredentials(const sqlite::Row& r) {
  model::Credentials m;
  m.ID = r.Text("id");
  m.Name = r.Text("name");
  m.CreatedAt = r.OptTime("created_at");
  m.Type = r.Text("type");
  m.Target = r.Text("target");
  m.User = r.Encrypted("user");
  m.Password = r.Encrypted("password");
  m.Certificate = r.Encrypted("certificate");
  return m;
}

model::CredentialsWithStats ScanCredentialsWithStats(const sqlite::Row& r) {
  model::CredentialsWithStats m;
  static_cast<model::Credentials&>(m) = ScanCredentials(r);
  // servers_count and errors_count are not in CredentialsColumns, so they must come from the query
  // itself.
  m.ServersCount = r.Int64("servers_count");
  m.ErrorsCount = r.Int64("errors_count");
  return m;
}

model::CollectionJob ScanCollectionJob(const sqlite::Row& r) {
  model::CollectionJob m;
  m.ID = r.Text("id");
  m.ServerID = r.Text("server_id");
  m.Mode = r.Text("mode");
  m.Duration = r.OptDur("duration");
  // collected_at is read as a required time, while duration is optional.
  m.CollectedAt = r.TimeAt("collected_at");
  m.Error = r.OptText("error");
  return m;
}

model::Frame ScanFrame(const sqlite::Row& r) {
  model::Frame m;
  m.ID = r.Text("id");
  m.CollectionJobID = r.Text("collection_job_id");
  m.CollectedAt = r.TimeAt("collected_at");
  m.Type = r.Text("type");
  m.Frame = r.Encrypted("frame");
  m.UploadedAt = r.OptTime("uploaded_at");
  m.UploadError = r.OptText("upload_error");
  m.UploadErrorRetriable = r.Bool("upload_error_retriable");
  m.SizeBytes = U32(r, "size_bytes");
  return m;
}

model::ModelFrameWithServerID ScanFrameWithServerID(const sqlite::Row& r) {
  model::ModelFrameWithServerID m;
  static_cast<model::Frame&>(m) = ScanFrame(r);
  // server_id is not in FrameColumns, so the query must supply it.
  m.ServerID = r.Text("server_id");
  return m;
}

model::OptOutSchedule ScanOptOutSchedule(const sqlite::Row& r) {
  return model::OptOutSchedule{r.Text("id"), r.Text("name"), r.Text("serialized_days")};
}

// ---------------------------------------------------------------------------------------------
// Column lists

std::vector<ColumnValue> ServerColumns(const model::Server& m) {
  // Names here match those ScanServer reads, except created_at, which is read but not listed here.
  // The credential and schedule names are written into the server row itself.
  return {
      {"id", m.ID},
      {"name", m.Name},
      {"vsphere_fingerprint", m.VsphereFingerprint},
      {"vm_fingerprint", m.VMFingerprint},
      {"ip", m.IP},
      {"ip_integer", m.IPInteger},
      {"vcenter_id", m.VCenterID},
      {"vcenter_vm_id", m.VCenterVMID},
      {"os", m.OS},
      {"credentials_id", m.CredentialsID},
      {"credentials_name", m.CredentialsName},
      {"source", m.Source},
      {"guest_collection_method", m.GuestCollectionMethod},
      {"vmwaretools_status", m.VMwareToolsStatus},
      {"last_full_collection_attempt", m.LastFullCollectionAttempt},
      {"last_full_collection_success", m.LastFullCollectionSuccess},
      {"last_full_collection_success_duration", m.LastFullCollectionSuccessDuration},
      {"last_full_collection_job_if_error", m.LastFullCollectionJobIfError},
      {"last_full_error_type", m.LastFullErrorType},
      {"full_guest_attempts_success", m.FullGuestAttemptsSuccessCount},
      {"full_guest_attempts_error", m.FullGuestAttemptsErrorCount},
      {"last_perf_collection_attempt", m.LastPerfCollectionAttempt},
      {"last_perf_collection_success", m.LastPerfCollectionSuccess},
      {"last_perf_collection_job_if_error", m.LastPerfCollectionJobIfError},
      {"last_perf_error_type", m.LastPerfErrorType},
      {"perf_guest_attempts_success", m.PerfGuestAttemptsSuccessCount},
      {"perf_guest_attempts_error", m.PerfGuestAttemptsErrorCount},
      {"last_inventory_collection_attempt", m.LastInventoryCollectionAttempt},
      {"opt_out_schedule_id", m.OptOutScheduleID},
      {"opt_out_schedule_name", m.OptOutScheduleName},
      {"status", m.Status},
  };
}

// created_at is left out here too; the three secrets are passed as the encrypted values built by
// ToModelCredentials.
std::vector<ColumnValue> CredentialsColumns(const model::Credentials& m) {
  return {
      {"id", m.ID},          {"name", m.Name},         {"type", m.Type},
      {"target", m.Target},  {"user", m.User},         {"password", m.Password},
      {"certificate", m.Certificate},
  };
}

// Names match those ScanCollectionJob reads, one for one.
std::vector<ColumnValue> CollectionJobColumns(const model::CollectionJob& m) {
  return {
      {"id", m.ID},
      {"server_id", m.ServerID},
      {"mode", m.Mode},
      {"duration", m.Duration},
      {"collected_at", m.CollectedAt},
      {"error", m.Error},
  };
}

// size_bytes is the uncompressed length set by ToModelFrame, and frame is the value built from the
// gzip body.
std::vector<ColumnValue> FrameColumns(const model::Frame& m) {
  return {
      {"id", m.ID},
      {"collection_job_id", m.CollectionJobID},
      {"collected_at", m.CollectedAt},
      {"type", m.Type},
      {"frame", m.Frame},
      {"uploaded_at", m.UploadedAt},
      {"upload_error", m.UploadError},
      {"upload_error_retriable", m.UploadErrorRetriable},
      {"size_bytes", m.SizeBytes},
  };
}

// serialized_days holds the JSON text produced by ToModelOptOutSchedule.
std::vector<ColumnValue> OptOutScheduleColumns(const model::OptOutSchedule& m) {
  return {{"id", m.ID}, {"name", m.Name}, {"serialized_days", m.SerializedDays}};
}

}  // namespace kavet::convert
