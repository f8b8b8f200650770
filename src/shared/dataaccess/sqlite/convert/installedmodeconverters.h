// Conversions between the domain records of servers, credentials, collection jobs, frames and
// opt-out schedules and the rows of their tables, and the readers and column lists of those rows.
// Pure functions, except that ToModelFrame also records the frame's size on the domain frame and
// the credentials and frame readers decrypt with the connection's encryption settings. Times go
// into rows in UTC (convert::StoreTime).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/credentials/credentials.h"
#include "service/internal/frames/frames.h"
#include "service/internal/schedule/schedule.h"
#include "service/internal/servers/servers.h"
#include "shared/dataaccess/model/installed_mode.h"
#include "shared/dataaccess/sqlite/conn.h"

namespace kavet::convert {

// --- servers
model::Server ToModelServer(const servers::Server& s, const std::optional<std::string>& creds_name,
                            const std::optional<std::string>& schedule_name);
servers::Server ToDomainServer(const model::Server& row);
// The status a row is stored with: "MissingCredentials" without credentials, else "Error" when
// the full or the performance collection has a failed job, else "Warning" when the last full
// collection was partial, else "Scheduled".
std::string ServerStatus(const model::Server& row);
// The row's last full collection was partial (its job is kept for the warning's text).
bool FullPartial(const model::Server& row);

// --- credentials
model::Credentials ToModelCredentials(const credentials::Credentials& c);
// Decryption failures are FailedDecryptError naming "credentials.user", "credentials.password"
// or "credentials.certificate".
Result<credentials::Credentials> ToDomainCredentials(const model::EncryptionSettings& enc,
                                                     const model::Credentials& row);
Result<credentials::WithStats> ToDomainCredentialsWithStats(const model::EncryptionSettings& enc,
                                                            const model::CredentialsWithStats& row);
// "vm" -> "VMTarget", "aws" -> "AWSTarget", anything else "VCenterTarget".
std::string ToModelTarget(std::string_view target);
std::string ToDomainTarget(std::string_view target);

// --- collection jobs
model::CollectionJob ToModelCollectionJob(const collectionjobs::Job& job);
collectionjobs::Job ToDomainCollectionJob(const model::CollectionJob& row);

// --- frames
// Sets frame.SizeBytes to the length of the frame's JSON.
Result<model::Frame> ToModelFrame(frames::Frame& frame);
Result<frames::Frame> ToDomainFrame(const model::Frame& row, const model::EncryptionSettings& enc);

// --- opt-out schedules
Result<model::OptOutSchedule> ToModelOptOutSchedule(const schedule::OptOutSchedule& s);
Result<schedule::OptOutSchedule> ToDomainOptOutSchedule(const model::OptOutSchedule& row);

// --- row readers (the row must carry the table's columns under their own names)
model::Server ScanServer(const sqlite::Row& r);
model::Credentials ScanCredentials(const sqlite::Row& r);
model::CredentialsWithStats ScanCredentialsWithStats(const sqlite::Row& r);
model::CollectionJob ScanCollectionJob(const sqlite::Row& r);
model::Frame ScanFrame(const sqlite::Row& r);
model::ModelFrameWithServerID ScanFrameWithServerID(const sqlite::Row& r);
model::OptOutSchedule ScanOptOutSchedule(const sqlite::Row& r);

// --- column lists for writes: name and value, in table order; the values borrow from the row,
// which must outlive them. created_at is never among them (the store writes it on insert).
struct ColumnValue {
  std::string_view name;
  sqlite::Arg value;
};
std::vector<ColumnValue> ServerColumns(const model::Server& row);
std::vector<ColumnValue> CredentialsColumns(const model::Credentials& row);
std::vector<ColumnValue> CollectionJobColumns(const model::CollectionJob& row);
std::vector<ColumnValue> FrameColumns(const model::Frame& row);
std::vector<ColumnValue> OptOutScheduleColumns(const model::OptOutSchedule& row);

}  // namespace kavet::convert
