// The data-access interfaces through which the rest of the system sees the local store:
// `SORVIDALReader` (read side of the collection store), `SORVIDAL` (the collection store) and
// `InstalledModeDAL` (the whole store). Each class declares its operations in slot order; one
// object, the database object of the sqlite package, implements all of them, and the service
// hands it down as InstalledModeDAL. Callers that need a few operations declare narrower
// interfaces in their own packages.
// Operations whose records are not part of the code base yet keep their slot as a comment line
// ("slot N: ... pending"); they are declared when those records arrive.
// Thread safety: implementations are shared by every task; see the database object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "service/internal/aws/aws.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/credentials/credentials.h"
#include "service/internal/frames/frames.h"
#include "service/internal/ipranges/ipranges.h"
#include "service/internal/ipranges/scans/scans.h"
#include "service/internal/pagination/page.h"
#include "service/internal/reports/reports.h"
#include "service/internal/schedule/schedule.h"
#include "service/internal/servers/servers.h"
#include "service/internal/settings/settings.h"
#include "service/internal/vcenter/vcenter.h"
#include "shared/collect/scanner/ip/ip.h"
#include "shared/collect/scanner/ranges/ranges.h"
#include "util/semver/version.h"

namespace kavet::dataaccess {

// One page of a keyset-paged list: the items and the cursors of the next and previous pages.
template <class T>
struct Page {
  std::vector<T> Items;
  page::Cursors Cursors;
};

class SORVIDAL;

// Changes a record in place (the update operations read, mutate and save the whole record).
template <class T>
using Mutator = std::function<void(T&)>;

class SORVIDALReader {
 public:
  virtual ~SORVIDALReader() = default;

  // slot 0: FeaturesByIDs(ctx, ids, []FeatureID) -> map id -> FeatureOrErrorMap; pending
  // slot 1: FeaturesStatistics(ctx) -> []features.Statistics; pending
  // slot 2: IncomingRelatedPDIs(ctx, ParsedDataItem, ...RawDataItemRelationType); pending
  // slot 3: LoadAllParsedDataItems(ctx, func(ParsedDataItem)); pending
  // slot 4: LoadAssetCorrelationData(ctx, []RDIRelationMapping, []ParsedDataItemRelationType);
  // pending slot 5: LoadCollectionPDIs(ctx, collectionID, offset, limit, AssetType); pending slot
  // 6: LoadParsedDataItems(ctx, AssetType, func(ParsedDataItem)); pending
  virtual Result<Bytes> Metadata(const Context& ctx, const std::string& key) = 0;  // slot 7
  virtual Result<int64_t> PDICount() = 0;                                          // slot 8
  // slot 9: ParsedDataItems(ctx, ids) -> []ParsedDataItem; pending
  virtual Result<int64_t> RDICount(const Context& ctx) = 0;  // slot 10
  // slot 11: RawDataItem(id) -> RawDataItem; pending
};

class SORVIDAL : public virtual SORVIDALReader {
 public:
  virtual void Close(const Context& ctx) = 0;                                        // slot 0
  virtual Result<std::optional<semver::Version>> DBVersion(const Context& ctx) = 0;  // slot 1
  virtual Result<std::vector<semver::Version>> DBVersionHistory() = 0;               // slot 2
  // slot 3: FeaturesByIDs; pending
  // slot 4: FeaturesStatistics; pending
  virtual Status GarbageCollect(const Context& ctx) = 0;  // slot 5
  // slot 6: IncomingRelatedPDIs; pending
  virtual bool IsOpen() const = 0;  // slot 7
  // slot 8: LoadAllParsedDataItems; pending
  // slot 9: LoadAssetCorrelationData; pending
  // slot 10: LoadCollectionPDIs; pending
  // slot 11: LoadParsedDataItems; pending
  Result<Bytes> Metadata(const Context& ctx, const std::string& key) override = 0;  // slot 12
  virtual Status Open(const Context& ctx) = 0;                                      // slot 13
  Result<int64_t> PDICount() override = 0;                                          // slot 14
  // slot 15: ParsedDataItems; pending
  Result<int64_t> RDICount(const Context& ctx) override = 0;  // slot 16
  // slot 17: RawDataItem; pending
  // slot 18: ReExtractCollections(ctx, func(RawDataItem, ExtractionSink) error); pending
  // The callback gets the transaction-bound object; an error it returns rolls everything back.
  virtual Status RunInTransaction(const Context& ctx,
                                  const std::function<Status(SORVIDAL&)>& fn) = 0;  // slot 19
  // slot 20: SaveCollection(ctx, MultiPartURL, collect.Config, func(CollectSink) error); pending
  virtual Status SetDBVersion(const Context& ctx, const semver::Version& v) = 0;  // slot 21
  virtual Status SetMetadata(const Context& ctx, const std::string& key,
                             const Bytes& data) = 0;  // slot 22
};

class InstalledModeDAL : public virtual SORVIDAL {
 public:
  virtual Status BatchUpdateReportsStatus(const Context& ctx,
                                          const reports::ReportStatus& old_status,
                                          const reports::ReportStatus& new_status) = 0;  // 0
  void Close(const Context& ctx) override = 0;                                           // 1
  virtual Status CreateAWSEntity(const Context& ctx, const aws::Entity& entity) = 0;     // 2
  virtual Status CreateCollectionJobs(const Context& ctx,
                                      const std::vector<collectionjobs::Job>& jobs) = 0;  // 3
  virtual Status CreateCredentials(const Context& ctx,
                                   const credentials::Credentials& creds) = 0;               // 4
  virtual Status CreateFrames(const Context& ctx, const std::vector<frames::Frame>& f) = 0;  // 5
  virtual Status CreateIPAddressList(const Context& ctx, const ipranges::ScannedRange& range,
                                     const std::vector<scans::Result>& results) = 0;  // 6
  virtual Status CreateIPRanges(const Context& ctx,
                                const std::vector<ipranges::ScannedRange>& ranges) = 0;  // 7
  virtual Status CreateOptOutSchedule(const Context& ctx,
                                      const schedule::OptOutSchedule& s) = 0;          // 8
  virtual Status CreateServer(const Context& ctx, const servers::Server& server) = 0;  // 9
  virtual Status CreateServerIfNotExist(const Context& ctx,
                                        const servers::Server& server) = 0;          // 10
  virtual Status CreateVCenter(const Context& ctx, const vcenter::VCenter& vc) = 0;  // 11
  virtual Result<int64_t> CredentialsCount() = 0;                                    // 12
  virtual Result<int64_t> CredentialsErrorCount() = 0;                               // 13
  virtual Result<bool> CredentialsNameExists(const Context& ctx,
                                             const std::string& name) = 0;            // 14
  Result<std::optional<semver::Version>> DBVersion(const Context& ctx) override = 0;  // 15
  Result<std::vector<semver::Version>> DBVersionHistory() override = 0;               // 16
  virtual Status DeleteAWSEntities(const Context& ctx,
                                   const std::vector<std::string>& ids) = 0;  // 17
  virtual Status DeleteAllScanResultsOf(const Context& ctx,
                                        const std::vector<std::string>& ids) = 0;  // 18
  virtual Status DeleteCredentials(const Context& ctx,
                                   const std::vector<std::string>& ids) = 0;                   // 19
  virtual Status DeleteIPRanges(const Context& ctx, const std::vector<std::string>& ids) = 0;  // 20
  virtual Status DeleteNonPendingFrames(const Context& ctx,
                                        const collectionjobs::CollectionMode& mode,
                                        const std::vector<frames::Type>& types,
                                        int keep_per_server) = 0;  // 21
  virtual Status DeleteOldCollections(const Context& ctx,
                                      const collectionjobs::CollectionMode& mode,
                                      int keep_per_server) = 0;  // 22
  virtual Status DeleteOldCollectionsWithoutFrames(const Context& ctx,
                                                   const collectionjobs::CollectionMode& mode,
                                                   int keep_per_server) = 0;  // 23
  virtual Status DeleteOldFrames(const Context& ctx, const frames::Type& type,
                                 const Time& deadline) = 0;                                    // 24
  virtual Status DeleteOptOutSchedule(const Context& ctx, const std::string& id) = 0;          // 25
  virtual Status DeleteReports(const Context& ctx, const std::vector<std::string>& ids) = 0;   // 26
  virtual Status DeleteServers(const Context& ctx, const std::vector<std::string>& ids) = 0;   // 27
  virtual Status DeleteVCenters(const Context& ctx, const std::vector<std::string>& ids) = 0;  // 28
  // slot 29: FeaturesByIDs; pending
  // slot 30: FeaturesStatistics; pending
  virtual Result<frames::Statistics> FramesStatistics(const Context& ctx) = 0;  // 31
  virtual Result<std::map<frames::Type, int64_t>> FramesStatisticsTest(
      const Context& ctx) = 0;                                                           // 32
  Status GarbageCollect(const Context& ctx) override = 0;                                // 33
  virtual Result<aws::Out> GetAWSEntity(const Context& ctx, const std::string& id) = 0;  // 34
  virtual Result<collectionjobs::Job> GetCollectionJob(const std::string& id) = 0;       // 35
  virtual Result<credentials::Credentials> GetCredentials(const Context& ctx,
                                                          const std::string& id) = 0;       // 36
  virtual Result<frames::Frame> GetFrame(const Context& ctx, const std::string& id) = 0;    // 37
  virtual Result<ipranges::Out> GetIPRange(const Context& ctx, const std::string& id) = 0;  // 38
  virtual Result<std::string> GetInProgressRangeScanID(const Context& ctx) = 0;             // 39
  virtual Result<settings::InstalledModeSettings> GetInstalledModeSettings() = 0;  // 40
  virtual Result<schedule::OptOutSchedule> GetOptOutSchedule(const Context& ctx,
                                                             const std::string& id) = 0;     // 41
  virtual Result<reports::Report> GetReport(const Context& ctx, const std::string& id) = 0;  // 42
  virtual Result<servers::Server> GetServer(const Context& ctx, const std::string& id) = 0;  // 43
  virtual Result<vcenter::Out> GetVCenter(const Context& ctx, const std::string& id) = 0;    // 44
  virtual Result<std::map<std::string, std::vector<ip::IPv4Addr>>> IPAddressSamplesFromRanges(
      const Context& ctx, const std::vector<std::string>& ids) = 0;  // 45
  virtual Result<int64_t> IPRangesCount(const Context& ctx) = 0;     // 46
  // slot 47: IncomingRelatedPDIs; pending
  bool IsOpen() const override = 0;                                               // 48
  virtual Result<std::vector<aws::Out>> ListAWSEntities(const Context& ctx) = 0;  // 49
  virtual Result<std::vector<ip::IPv4Addr>> ListAllKnownIPsInRange(
      const Context& ctx, const ranges::IPRange& range) = 0;                                  // 50
  virtual Result<std::vector<vcenter::Out>> ListCollectableVCenters(const Context& ctx) = 0;  // 51
  virtual Result<std::map<std::string, std::string>> ListCollectionErrors(
      const std::vector<std::string>& ids) = 0;  // 52
  virtual Result<std::vector<collectionjobs::Job>> ListCollectionJobs(
      const Context& ctx) = 0;  // 53
  virtual Result<Page<credentials::WithStats>> ListCredentialsWithStats(
      const Context& ctx, int page_size, const credentials::PagedQuery& query) = 0;  // 54
  virtual Result<std::vector<frames::Frame>> ListFrames(const Context& ctx) = 0;     // 55
  virtual Result<Page<frames::Frame>> ListFramesPendingExport(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) = 0;  // 56
  virtual Result<Page<frames::FrameWithAssetID>> ListFramesPendingExportByServerAndType(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) = 0;  // 57
  virtual Result<std::vector<servers::Server>> ListFullCollectableServers(const Context& ctx,
                                                                          const Time& a,
                                                                          const Time& b) = 0;  // 58
  virtual Result<Page<scans::Result>> ListIPRangeScanResults(
      const Context& ctx, const std::string& range_id, int page_size,
      const scans::PagedQuery& query) = 0;  // 59
  virtual Result<std::vector<ipranges::Out>> ListIPRanges(const Context& ctx,
                                                          int page_size) = 0;  // 60
  virtual Result<std::vector<schedule::OptOutSchedule>> ListOptOutSchedules(
      const Context& ctx) = 0;  // 61
  virtual Result<std::vector<servers::Server>> ListPerfCollectableServers(const Context& ctx,
                                                                          const Time& t) = 0;  // 62
  virtual Result<Page<reports::Report>> ListReports(const Context& ctx, int page_size,
                                                    const reports::PagedQuery& query) = 0;  // 63
  virtual Result<std::vector<reports::Report>> ListReportsFiles(
      const Context& ctx, const std::vector<std::string>& ids) = 0;  // 64
  virtual Result<std::vector<frames::Frame>> ListServerFrames(const Context& ctx,
                                                              const std::string& server_id,
                                                              const frames::Type& type,
                                                              int limit) = 0;  // 65
  virtual Result<Page<servers::Server>> ListServers(const Context& ctx, int page_size,
                                                    const servers::PagedQuery& query) = 0;  // 66
  virtual Result<std::vector<vcenter::Out>> ListVCenters(const Context& ctx) = 0;           // 67
  // slot 68: LoadAllParsedDataItems; pending
  // slot 69: LoadAssetCorrelationData; pending
  // slot 70: LoadCollectionPDIs; pending
  // slot 71: LoadParsedDataItems; pending
  Result<Bytes> Metadata(const Context& ctx, const std::string& key) override = 0;  // 72
  virtual Result<int64_t> OSCredentialsCount(const Context& ctx) = 0;               // 73
  Status Open(const Context& ctx) override = 0;                                     // 74
  virtual Result<bool> OptOutScheduleNameExists(const Context& ctx,
                                                const std::string& name) = 0;  // 75
  Result<int64_t> PDICount() override = 0;                                     // 76
  // slot 77: ParsedDataItems; pending
  Result<int64_t> RDICount(const Context& ctx) override = 0;  // 78
  // slot 79: RawDataItem; pending
  // slot 80: ReExtractCollections; pending
  virtual Status ResetVCenterProgress(const Context& ctx, const std::string& id) = 0;  // 81
  Status RunInTransaction(const Context& ctx,
                          const std::function<Status(SORVIDAL&)>& fn) override = 0;  // 82
  // slot 83: SaveCollection; pending
  virtual Result<servers::Server> ServerByVSphereFingerprint(
      const Context& ctx,
      const std::string& fingerprint) = 0;                                             // 84
  virtual Result<bool> ServerIPExists(const Context& ctx, const std::string& ip) = 0;  // 85
  // An empty credentials id counts every server.
  virtual Result<int64_t> ServersCount(const std::string& credentials_id) = 0;  // 86
  virtual Result<int64_t> ServersCountByListQuery(const Context& ctx,
                                                  const servers::PagedQuery& query) = 0;  // 87
  virtual Result<int64_t> ServersErrorCount(const std::string& credentials_id) = 0;       // 88
  virtual Result<servers::Statistics> ServersStatistics(const Context& ctx) = 0;          // 89
  virtual Result<int64_t> ServersWithoutCredentialsCount() = 0;                           // 90
  Status SetDBVersion(const Context& ctx, const semver::Version& v) override = 0;         // 91
  Status SetMetadata(const Context& ctx, const std::string& key,
                     const Bytes& data) override = 0;             // 92
  virtual Status StopInProgressIPRanges(const Context& ctx) = 0;  // 93
  virtual Status UpdateAWSEntity(const Context& ctx, const std::string& id,
                                 const Mutator<aws::Out>& fn) = 0;  // 94
  virtual Status UpdateCredentials(const Context& ctx, const std::string& id,
                                   const Mutator<credentials::Credentials>& fn) = 0;  // 95
  virtual Status UpdateFramesUploadStatus(const Context& ctx, const std::vector<std::string>& ids,
                                          const std::optional<Time>& uploaded_at,
                                          const Error& upload_error, bool retriable) = 0;  // 96
  virtual Status UpdateIPRangesStatus(const Context& ctx, const std::vector<std::string>& ids,
                                      const std::vector<ipranges::Status>& current,
                                      const ipranges::Status& next,
                                      const std::optional<ipranges::TimeUpdate>& start,
                                      const std::optional<ipranges::TimeUpdate>& end) = 0;  // 97
  virtual Status UpdateIPRangesStatusToScheduledAndClearResults(
      const Context& ctx, const std::vector<std::string>& ids) = 0;  // 98
  virtual Status UpdateIPRangesWithFailure(const Context& ctx, const std::string& id,
                                           const ipranges::Status& status,
                                           const std::string& error_text,
                                           const std::optional<Time>& at) = 0;  // 99
  virtual Status UpdateInstalledModeSettings(
      const Context& ctx, const Mutator<settings::InstalledModeSettings>& fn) = 0;  // 100
  virtual Status UpdateOptOutSchedule(const Context& ctx, const std::string& id,
                                      const Mutator<schedule::OptOutSchedule>& fn) = 0;  // 101
  virtual Result<std::string> UpdateOrCreateServerByFingerprint(
      const Context& ctx, const servers::Server& server, const Mutator<servers::Server>& fn,
      const std::string& fingerprint) = 0;  // 102
  virtual Result<std::string> UpdateOrCreateVCenterVM(
      const Context& ctx, const servers::Server& server,
      const Mutator<servers::Server>& fn) = 0;  // 103
  virtual Status UpdateReport(const Context& ctx, const std::string& id,
                              const Mutator<reports::Report>& fn) = 0;  // 104
  virtual Status UpdateServer(const Context& ctx, const std::string& id,
                              const Mutator<servers::Server>& fn) = 0;  // 105
  virtual Status UpdateServersCredentials(const Context& ctx,
                                          const std::vector<std::string>& server_ids,
                                          const std::string& credentials_id) = 0;  // 106
  virtual Status UpdateServersOptOutSchedule(const Context& ctx,
                                             const std::vector<std::string>& server_ids,
                                             const std::string& schedule_id) = 0;  // 107
  virtual Status UpdateVCenter(const Context& ctx, const std::string& id,
                               const Mutator<vcenter::Out>& fn) = 0;  // 108
  virtual Status UpdateVCenterProgress(const Context& ctx, const std::string& id, int64_t total,
                                       int64_t collected) = 0;  // 109
  virtual Status UpdateVCenterServersCredentials(const Context& ctx, const std::string& vcenter_id,
                                                 const servers::OS& os,
                                                 const std::string& credentials_id) = 0;  // 110
  virtual Status UpsertIPRangeScanResults(const Context& ctx,
                                          const std::vector<scans::Result>& results) = 0;  // 111
  virtual Status UpsertReport(const Context& ctx, const reports::Report& report) = 0;  // 112
  virtual Result<bool> VCenterExists(const Context& ctx, const std::string& host,
                                     const std::string& inventory_path) = 0;  // 113
  virtual Result<int64_t> VCentersCount(const Context& ctx) = 0;              // 114
  virtual Result<int64_t> VCentersErrorCount() = 0;                           // 115
};

// The collect and extraction sinks (the per-collection and per-raw-item writers that
// SaveCollection, SaveRDI and ReExtractCollections hand out) take raw and parsed data items:
//   CollectSink:    slot 0 CollectionID() string; slot 1 QueryPreviousCollectionRDIs(ctx, text)
//                   -> []RawDataItem; slot 2 SaveRDI(ctx, RawDataItem, ...RawDataItemRelation)
//                   -> ExtractionSink
//   ExtractionSink: slot 0 SavePDI; slot 1 SavePDIRelation; slot 2 SaveSelfRDIRelation
// They are declared here with those records; pending.

}  // namespace kavet::dataaccess
