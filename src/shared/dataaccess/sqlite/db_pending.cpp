// Store operations that are declared but not written yet: each reports NotImplementedError.
#include "shared/dataaccess/sqlite/db.h"

namespace kavet::sqlite {
namespace {

// Builds the error that each DB method in this file returns, passing the operation's name to
// MakeError so callers can tell which store method they reached. Nothing is read from or written
// to the store.
Error NotImplemented(std::string_view op) { return MakeError<NotImplementedError>(op); }

}  // namespace

// The Status is always an error, even for an empty vector, so a caller that checks it sees a
// failure and no job is stored.
Status DB::CreateCollectionJobs(const Context&, const std::vector<collectionjobs::Job>&) {
  return NotImplemented("CreateCollectionJobs");
}

Status DB::CreateCredentials(const Context&, const credentials::Credentials&) {
  return NotImplemented("CreateCredentials");
}

Status DB::CreateFrames(const Context&, const std::vector<frames::Frame>&) {
  return NotImplemented("CreateFrames");
}

Status DB::CreateOptOutSchedule(const Context&, const schedule::OptOutSchedule&) {
  return NotImplemented("CreateOptOutSchedule");
}

Status DB::CreateServer(const Context&, const servers::Server&) {
  return NotImplemented("CreateServer");
}

Status DB::CreateServerIfNotExist(const Context&, const servers::Server&) {
  return NotImplemented("CreateServerIfNotExist");
}

// Unlike most methods here, it takes no Context. The Result holds the error instead of a count, so
// a caller must check it before reading a value.
Result<int64_t> DB::CredentialsCount() { return NotImplemented("CredentialsCount"); }

Result<int64_t> DB::CredentialsErrorCount() { return NotImplemented("CredentialsErrorCount"); }

// The Result carries no bool, so a caller cannot read a free or taken name from it. The name
// argument is ignored.
Result<bool> DB::CredentialsNameExists(const Context&, const std::string&) {
  return NotImplemented("CredentialsNameExists");
}

Status DB::DeleteCredentials(const Context&, const std::vector<std::string>&) {
  return NotImplemented("DeleteCredentials");
}

// The mode, the frame types and the int are unnamed and unused, so nothing is deleted whatever
// they hold.
Status DB::DeleteNonPendingFrames(const Context&, const collectionjobs::CollectionMode&,
                                  const std::vector<frames::Type>&, int) {
  return NotImplemented("DeleteNonPendingFrames");
}

Status DB::DeleteOldCollections(const Context&, const collectionjobs::CollectionMode&, int) {
  return NotImplemented("DeleteOldCollections");
}

Status DB::DeleteOldCollectionsWithoutFrames(const Context&, const collectionjobs::CollectionMode&,
                                             int) {
  return NotImplemented("DeleteOldCollectionsWithoutFrames");
}

Status DB::DeleteOldFrames(const Context&, const frames::Type&, const Time&) {
  return NotImplemented("DeleteOldFrames");
}

Status DB::DeleteOptOutSchedule(const Context&, const std::string&) {
  return NotImplemented("DeleteOptOutSchedule");
}

Status DB::DeleteServers(const Context&, const std::vector<std::string>&) {
  return NotImplemented("DeleteServers");
}

Result<frames::Statistics> DB::FramesStatistics(const Context&) {
  return NotImplemented("FramesStatistics");
}

Result<std::map<frames::Type, int64_t>> DB::FramesStatisticsTest(const Context&) {
  return NotImplemented("FramesStatisticsTest");
}

Result<collectionjobs::Job> DB::GetCollectionJob(const std::string&) {
  return NotImplemented("GetCollectionJob");
}

Result<credentials::Credentials> DB::GetCredentials(const Context&, const std::string&) {
  return NotImplemented("GetCredentials");
}

Result<frames::Frame> DB::GetFrame(const Context&, const std::string&) {
  return NotImplemented("GetFrame");
}

Result<schedule::OptOutSchedule> DB::GetOptOutSchedule(const Context&, const std::string&) {
  return NotImplemented("GetOptOutSchedule");
}

Result<servers::Server> DB::GetServer(const Context&, const std::string&) {
  return NotImplemented("GetServer");
}

Result<std::vector<ip::IPv4Addr>> DB::ListAllKnownIPsInRange(const Context&,
                                                             const ranges::IPRange&) {
  return NotImplemented("ListAllKnownIPsInRange");
}

Result<std::map<std::string, std::string>> DB::ListCollectionErrors(
    const std::vector<std::string>&) {
  return NotImplemented("ListCollectionErrors");
}

Result<std::vector<collectionjobs::Job>> DB::ListCollectionJobs(const Context&) {
  return NotImplemented("ListCollectionJobs");
}

// No Page comes back, so a paging caller gets the error before any item or cursor. The int and the
// query are ignored.
Result<dataaccess::Page<credentials::WithStats>> DB::ListCredentialsWithStats(
    const Context&, int, const credentials::PagedQuery&) {
  return NotImplemented("ListCredentialsWithStats");
}

Result<std::vector<frames::Frame>> DB::ListFrames(const Context&) {
  return NotImplemented("ListFrames");
}

Result<dataaccess::Page<frames::Frame>> DB::ListFramesPendingExport(
    const Context&, int, const std::optional<page::Cursor>&) {
  return NotImplemented("ListFramesPendingExport");
}

Result<dataaccess::Page<frames::FrameWithAssetID>> DB::ListFramesPendingExportByServerAndType(
    const Context&, int, const std::optional<page::Cursor>&) {
  return NotImplemented("ListFramesPendingExportByServerAndType");
}

Result<std::vector<servers::Server>> DB::ListFullCollectableServers(const Context&, const Time&,
                                                                    const Time&) {
  return NotImplemented("ListFullCollectableServers");
}

Result<std::vector<ipranges::Out>> DB::ListIPRanges(const Context&, int) {
  return NotImplemented("ListIPRanges");
}

Result<std::vector<schedule::OptOutSchedule>> DB::ListOptOutSchedules(const Context&) {
  return NotImplemented("ListOptOutSchedules");
}

Result<std::vector<servers::Server>> DB::ListPerfCollectableServers(const Context&, const Time&) {
  return NotImplemented("ListPerfCollectableServers");
}

Result<dataaccess::Page<reports::Report>> DB::ListReports(const Context&, int,
                                                          const reports::PagedQuery&) {
  return NotImplemented("ListReports");
}

Result<std::vector<frames::Frame>> DB::ListServerFrames(const Context&, const std::string&,
                                                        const frames::Type&, int) {
  return NotImplemented("ListServerFrames");
}

Result<dataaccess::Page<servers::Server>> DB::ListServers(const Context&, int,
                                                          const servers::PagedQuery&) {
  return NotImplemented("ListServers");
}

Result<Bytes> DB::Metadata(const Context&, const std::string&) {
  return NotImplemented("Metadata");
}

Result<int64_t> DB::OSCredentialsCount(const Context&) {
  return NotImplemented("OSCredentialsCount");
}

Result<bool> DB::OptOutScheduleNameExists(const Context&, const std::string&) {
  return NotImplemented("OptOutScheduleNameExists");
}

Result<int64_t> DB::PDICount() { return NotImplemented("PDICount"); }

Result<int64_t> DB::RDICount(const Context&) { return NotImplemented("RDICount"); }

Result<servers::Server> DB::ServerByVSphereFingerprint(const Context&, const std::string&) {
  return NotImplemented("ServerByVSphereFingerprint");
}

Result<bool> DB::ServerIPExists(const Context&, const std::string&) {
  return NotImplemented("ServerIPExists");
}

Result<int64_t> DB::ServersCount(const std::string&) { return NotImplemented("ServersCount"); }

Result<int64_t> DB::ServersCountByListQuery(const Context&, const servers::PagedQuery&) {
  return NotImplemented("ServersCountByListQuery");
}

Result<int64_t> DB::ServersErrorCount(const std::string&) {
  return NotImplemented("ServersErrorCount");
}

Result<servers::Statistics> DB::ServersStatistics(const Context&) {
  return NotImplemented("ServersStatistics");
}

Result<int64_t> DB::ServersWithoutCredentialsCount() {
  return NotImplemented("ServersWithoutCredentialsCount");
}

Status DB::SetMetadata(const Context&, const std::string&, const Bytes&) {
  return NotImplemented("SetMetadata");
}

// The Mutator is never called, so the stored credentials stay as they are.
Status DB::UpdateCredentials(const Context&, const std::string&,
                             const dataaccess::Mutator<credentials::Credentials>&) {
  return NotImplemented("UpdateCredentials");
}

// No frame's upload status changes, and the ids, the optional time, the Error and the bool are all
// ignored.
Status DB::UpdateFramesUploadStatus(const Context&, const std::vector<std::string>&,
                                    const std::optional<Time>&, const Error&, bool) {
  return NotImplemented("UpdateFramesUploadStatus");
}

Status DB::UpdateOptOutSchedule(const Context&, const std::string&,
                                const dataaccess::Mutator<schedule::OptOutSchedule>&) {
  return NotImplemented("UpdateOptOutSchedule");
}

// Neither branch runs, so the Result carries no server id. The Server, the Mutator and the string
// are ignored.
Result<std::string> DB::UpdateOrCreateServerByFingerprint(
    const Context&, const servers::Server&, const dataaccess::Mutator<servers::Server>&,
    const std::string&) {
  return NotImplemented("UpdateOrCreateServerByFingerprint");
}

Result<std::string> DB::UpdateOrCreateVCenterVM(const Context&, const servers::Server&,
                                                const dataaccess::Mutator<servers::Server>&) {
  return NotImplemented("UpdateOrCreateVCenterVM");
}

Status DB::UpdateServer(const Context&, const std::string&,
                        const dataaccess::Mutator<servers::Server>&) {
  return NotImplemented("UpdateServer");
}

Status DB::UpdateServersCredentials(const Context&, const std::vector<std::string>&,
                                    const std::string&) {
  return NotImplemented("UpdateServersCredentials");
}

Status DB::UpdateServersOptOutSchedule(const Context&, const std::vector<std::string>&,
                                       const std::string&) {
  return NotImplemented("UpdateServersOptOutSchedule");
}

}  // namespace kavet::sqlite
