// The data-access interfaces through which the rest of the system sees the local store:
// `SORVIDALReader` (read side of the collection store), `SORVIDAL` (the collection store) and
// `InstalledModeDAL` (the whole store). Each class declares its operations in slot order; one
// object, the database object of the sqlite package, implements all of them, and the service
// hands it down as InstalledModeDAL. Callers that need a few operations declare narrower
// interfaces in their own packages.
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
#include "dataitem/dataitem.h"
#include "service/internal/aws/aws.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/credentials/credentials.h"
#include "service/internal/features/statistics.h"
#include "service/internal/frames/frames.h"
#include "service/internal/ipranges/ipranges.h"
#include "service/internal/ipranges/scans/scans.h"
#include "service/internal/pagination/page.h"
#include "service/internal/reports/reports.h"
#include "service/internal/schedule/schedule.h"
#include "service/internal/servers/servers.h"
#include "service/internal/settings/settings.h"
#include "service/internal/vcenter/vcenter.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/collect.h"
#include "shared/collect/scanner/ip/ip.h"
#include "shared/collect/scanner/ranges/ranges.h"
#include "util/semver/version.h"

namespace kavet::dataaccess {

// One page of a keyset-paged list: the items and the cursors of the next and previous pages.
template <class T>
struct Page {
  std::vector<T> Items;
  // ListFramesPendingExport, ListFramesPendingExportByServerAndType and ListIPRangesPage take one
  // of these cursors back as their optional argument. The other paged lists take a PagedQuery
  // instead.
  page::Cursors Cursors;
};

class SORVIDAL;

// The per-raw-item writer of the collection store: stores what extraction made of one raw item.
class ExtractionSink {
 public:
  virtual ~ExtractionSink() = default;
  // Stores one parsed item made from the raw item for which CollectSink::SaveRDI returned this
  // sink.
  virtual Status SavePDI(const Context& ctx, const dataitem::ParsedDataItem& pdi) = 0;  // slot 0
  // Links two parsed items, as described by the given relation value.
  virtual Status SavePDIRelation(const Context& ctx,
                                 const dataitem::ParsedDataItemRelation& rel) = 0;  // slot 1
  // Takes only a relation type and no second item: the raw item involved is the one this sink
  // belongs to.
  virtual Status SaveSelfRDIRelation(const Context& ctx,
                                     const dataitem::RawDataItemRelationType& type) = 0;  // slot 2
};

// The per-collection writer handed to the function of SaveCollection.
class CollectSink {
 public:
  virtual ~CollectSink() = default;
  // The id under which SaveCollection stores the collection this sink writes.
  virtual std::string CollectionID() const = 0;  // slot 0
  // The raw items of the asset's previous successful collection whose stored URL JSON contains
  // `text` (matched literally, ASCII case ignored).
  virtual Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context& ctx, const std::string& text) = 0;  // slot 1
  // Stores one raw item with its relations, none by default. It returns the ExtractionSink that
  // takes the parsed items of that item, so SaveRDI has to come before any SavePDI for that item.
  // A failed call yields no sink.
  virtual Result<std::shared_ptr<ExtractionSink>> SaveRDI(
      const Context& ctx, const dataitem::RawDataItem& rdi,
      const std::vector<dataitem::RawDataItemRelation>& relations = {}) = 0;  // slot 2
};

using CollectFunc = std::function<Status(CollectSink&)>;
using ReExtractFunc = std::function<Status(const dataitem::RawDataItemPtr&, ExtractionSink&)>;
using PDICallback = std::function<void(const dataitem::ParsedDataItemPtr&)>;

// Which raw-item relation links which kinds of parsed items.
struct RDIRelationMapping {
  // The raw-item relation type to follow when LoadAssetCorrelationData gathers links between
  // parsed items of the two types below.
  dataitem::RawDataItemRelationType RelationType;
  std::string SourcePDIType;  // parsed data types
  std::string TargetPDIType;
};

// One feature id with its value held as a string.
struct FeatureAndValue {
  std::string FeatureID;
  std::string Value;
};

// One parsed item, identified by ID and AssetType, together with its fingerprint features in the
// order given.
struct PDIFingerprints {
  std::string AssetType;
  std::string ID;
  std::vector<FeatureAndValue> Fingerprints;
};

// A typed link between two parsed items, given by their ids.
struct Relation {
  std::string SourcePDIID;
  std::string TargetPDIID;
  std::string Type;
};

// What asset grouping reads in one go.
struct AssetCorrelationData {
  // The fingerprints of the parsed items that asset grouping reads.
  std::vector<PDIFingerprints> Fingerprints;
  // Links that come from raw-item relations, expressed as Relation values, i.e. as pairs of parsed
  // item ids, using the rdi_mappings passed to LoadAssetCorrelationData.
  std::vector<Relation> RDIRelations;
  // Links between parsed items of the pdi_types passed to LoadAssetCorrelationData.
  std::vector<Relation> PDIRelations;
};

using FeaturesByID = std::map<std::string, dataitem::FeatureOrErrorMap>;

// A store that counts its writes to what an assessment reads (collections, raw and parsed items,
// their relations and features, servers). Two equal answers mean that no such write came
// between them in this process; the counter never goes back. Thread-safe.
class AssessedDataVersioned {
 public:
  virtual ~AssessedDataVersioned() = default;
  // A worked example: read 7, assess, then read 7 again, and the assessed data is unchanged in
  // this process. Reading 9 means that at least one such write came in between.
  virtual uint64_t AssessedDataVersion() const = 0;
};

// Changes a record in place (the update operations read, mutate and save the whole record).
template <class T>
using Mutator = std::function<void(T&)>;

// Slots follow the ASCII byte order of the method names, with capitals before lower case. PDICount
// (slot 8) therefore comes before ParsedDataItems (slot 9), and RDICount before RawDataItem.
class SORVIDALReader {
 public:
  virtual ~SORVIDALReader() = default;

  // Returns, for the given ids, the asked features as a map keyed by string.
  virtual Result<FeaturesByID> FeaturesByIDs(
      const Context& ctx, const std::vector<std::string>& ids,
      const std::vector<features::FeatureID>& feature_ids) = 0;  // slot 0
  virtual Result<std::vector<internalfeatures::Statistics>> FeaturesStatistics(
      const Context& ctx) = 0;  // slot 1
  // Returns the parsed items related to pdi through any of the given raw-item relation types.
  virtual Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context& ctx, const dataitem::ParsedDataItemPtr& pdi,
      const std::vector<dataitem::RawDataItemRelationType>& types) = 0;           // slot 2
  // Hands each parsed item to fn instead of building a vector. fn returns void, so it cannot stop
  // the walk; a failure comes back only in the Status.
  virtual Status LoadAllParsedDataItems(const Context& ctx, const PDICallback& fn) = 0;  // slot 3
  virtual Result<AssetCorrelationData> LoadAssetCorrelationData(
      const Context& ctx, const std::vector<RDIRelationMapping>& rdi_mappings,
      const std::vector<dataitem::ParsedDataItemRelationType>& pdi_types) = 0;  // slot 4
  // Returns one window of a collection's parsed items of one asset type, chosen by offset and
  // limit rather than by a cursor.
  virtual Result<std::vector<dataitem::ParsedDataItemPtr>> LoadCollectionPDIs(
      const Context& ctx, const std::string& collection_id, int offset, int limit,
      const std::string& asset_type) = 0;  // slot 5
  // Works like LoadAllParsedDataItems, restricted to one asset type.
  virtual Status LoadParsedDataItems(const Context& ctx, const std::string& asset_type,
                                     const PDICallback& fn) = 0;  // slot 6
  // Returns the raw bytes stored under key.
  virtual Result<Bytes> Metadata(const Context& ctx, const std::string& key) = 0;  // slot 7
  // Takes no context, unlike RDICount.
  virtual Result<int64_t> PDICount() = 0;                                          // slot 8
  virtual Result<std::vector<dataitem::ParsedDataItemPtr>> ParsedDataItems(
      const Context& ctx, const std::vector<std::string>& ids) = 0;  // slot 9
  virtual Result<int64_t> RDICount(const Context& ctx) = 0;  // slot 10
  // Looks up one raw item by id, without a context.
  virtual Result<dataitem::RawDataItemPtr> RawDataItem(const std::string& id) = 0;  // slot 11
};

// Inherits the reader virtually, so an object that reaches it through more than one path, as the
// database object does through InstalledModeDAL, holds a single reader part. The read methods are
// declared again as pure here, so they take their places by name among the store's own slots.
class SORVIDAL : public virtual SORVIDALReader {
 public:
  // Returns nothing, so a close that fails cannot be reported to the caller.
  virtual void Close(const Context& ctx) = 0;                                        // slot 0
  // The result is an optional inside a Result, so a caller must handle both an error and an empty
  // version.
  virtual Result<std::optional<semver::Version>> DBVersion(const Context& ctx) = 0;  // slot 1
  // Returns the recorded schema versions as a list.
  virtual Result<std::vector<semver::Version>> DBVersionHistory() = 0;               // slot 2
  Result<FeaturesByID> FeaturesByIDs(
      const Context& ctx, const std::vector<std::string>& ids,
      const std::vector<features::FeatureID>& feature_ids) override = 0;  // slot 3
  Result<std::vector<internalfeatures::Statistics>> FeaturesStatistics(
      const Context& ctx) override = 0;  // slot 4
  virtual Status GarbageCollect(const Context& ctx) = 0;  // slot 5
  Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context& ctx, const dataitem::ParsedDataItemPtr& pdi,
      const std::vector<dataitem::RawDataItemRelationType>& types) override = 0;  // slot 6
  virtual bool IsOpen() const = 0;  // slot 7
  Status LoadAllParsedDataItems(const Context& ctx, const PDICallback& fn) override = 0;  // 8
  Result<AssetCorrelationData> LoadAssetCorrelationData(
      const Context& ctx, const std::vector<RDIRelationMapping>& rdi_mappings,
      const std::vector<dataitem::ParsedDataItemRelationType>& pdi_types) override = 0;  // 9
  Result<std::vector<dataitem::ParsedDataItemPtr>> LoadCollectionPDIs(
      const Context& ctx, const std::string& collection_id, int offset, int limit,
      const std::string& asset_type) override = 0;  // slot 10
  Status LoadParsedDataItems(const Context& ctx, const std::string& asset_type,
                             const PDICallback& fn) override = 0;  // slot 11
  Result<Bytes> Metadata(const Context& ctx, const std::string& key) override = 0;  // slot 12
  virtual Status Open(const Context& ctx) = 0;                                      // slot 13
  Result<int64_t> PDICount() override = 0;                                          // slot 14
  Result<std::vector<dataitem::ParsedDataItemPtr>> ParsedDataItems(
      const Context& ctx, const std::vector<std::string>& ids) override = 0;  // slot 15
  Result<int64_t> RDICount(const Context& ctx) override = 0;  // slot 16
  Result<dataitem::RawDataItemPtr> RawDataItem(const std::string& id) override = 0;  // slot 17
  // Rebuilds all extracted data from the stored raw items in one transaction.
  virtual Status ReExtractCollections(const Context& ctx, const ReExtractFunc& fn) = 0;  // 18
  // The callback gets the transaction-bound object; an error it returns rolls everything back.
  virtual Status RunInTransaction(const Context& ctx,
                                  const std::function<Status(SORVIDAL&)>& fn) = 0;  // slot 19
  // The data path runs from here to fn with a CollectSink, then through SaveRDI to an
  // ExtractionSink for each raw item, and from there to SavePDI and the relation writers.
  virtual Status SaveCollection(const Context& ctx, const dataitem::URLPtr& url,
                                const collect::Config& config,
                                const CollectFunc& fn) = 0;  // slot 20
  virtual Status SetDBVersion(const Context& ctx, const semver::Version& v) = 0;  // slot 21
  virtual Status SetMetadata(const Context& ctx, const std::string& key,
                             const Bytes& data) = 0;  // slot 22
};

// Inherits SORVIDAL virtually and declares every SORVIDAL operation again in its own name order.
// Share and the capped and paged methods at the end are outside the numbered slots, and Share
// alone has a body, so implementations need not provide it.
class InstalledModeDAL : public virtual SORVIDAL {
 public:
  // A handle on the same store whose Close closes only the handle: afterwards every operation
  // through it fails as on a closed store. For work that may outlive its owner's stop (jobs a
  // stopped queue abandoned). Null when the store has no such handles.
  virtual std::shared_ptr<InstalledModeDAL> Share() { return nullptr; }
  // Takes one old and one new status and no ids.
  virtual Status BatchUpdateReportsStatus(const Context& ctx,
                                          const reports::ReportStatus& old_status,
                                          const reports::ReportStatus& new_status) = 0;  // 0
  void Close(const Context& ctx) override = 0;                                           // 1
  virtual Status CreateAWSEntity(const Context& ctx, const aws::Entity& entity) = 0;     // 2
  // Creates a batch of jobs in one call.
  virtual Status CreateCollectionJobs(const Context& ctx,
                                      const std::vector<collectionjobs::Job>& jobs) = 0;  // 3
  virtual Status CreateCredentials(const Context& ctx,
                                   const credentials::Credentials& creds) = 0;               // 4
  // Sets each frame's SizeBytes, as stored.
  virtual Status CreateFrames(const Context& ctx, std::vector<frames::Frame>& f) = 0;  // 5
  // Stores the scan results of one range, passing the range itself rather than its id.
  virtual Status CreateIPAddressList(const Context& ctx, const ipranges::ScannedRange& range,
                                     const std::vector<scans::Result>& results) = 0;  // 6
  virtual Status CreateIPRanges(const Context& ctx,
                                const std::vector<ipranges::ScannedRange>& ranges) = 0;  // 7
  virtual Status CreateOptOutSchedule(const Context& ctx,
                                      const schedule::OptOutSchedule& s) = 0;          // 8
  virtual Status CreateServer(const Context& ctx, const servers::Server& server) = 0;  // 9
  // Differs from CreateServer in name only as far as this declaration shows; the signatures are
  // the same.
  virtual Status CreateServerIfNotExist(const Context& ctx,
                                        const servers::Server& server) = 0;          // 10
  virtual Status CreateVCenter(const Context& ctx, const vcenter::VCenter& vc) = 0;  // 11
  // This method and CredentialsErrorCount take no context.
  virtual Result<int64_t> CredentialsCount() = 0;                                    // 12
  virtual Result<int64_t> CredentialsErrorCount() = 0;                               // 13
  // A false result is a valid answer and is distinct from a failed lookup.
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
  // Covers frames of one collection mode and any of the given types. keep_per_server is passed
  // through as a plain int.
  virtual Status DeleteNonPendingFrames(const Context& ctx,
                                        const collectionjobs::CollectionMode& mode,
                                        const std::vector<frames::Type>& types,
                                        int keep_per_server) = 0;  // 21
  // This method and DeleteOldCollectionsWithoutFrames take the same collection mode and
  // keep_per_server arguments.
  virtual Status DeleteOldCollections(const Context& ctx,
                                      const collectionjobs::CollectionMode& mode,
                                      int keep_per_server) = 0;  // 22
  virtual Status DeleteOldCollectionsWithoutFrames(const Context& ctx,
                                                   const collectionjobs::CollectionMode& mode,
                                                   int keep_per_server) = 0;  // 23
  // Selects frames by one type and a point in time.
  virtual Status DeleteOldFrames(const Context& ctx, const frames::Type& type,
                                 const Time& deadline) = 0;                                    // 24
  virtual Status DeleteOptOutSchedule(const Context& ctx, const std::string& id) = 0;          // 25
  virtual Status DeleteReports(const Context& ctx, const std::vector<std::string>& ids) = 0;   // 26
  virtual Status DeleteServers(const Context& ctx, const std::vector<std::string>& ids) = 0;   // 27
  virtual Status DeleteVCenters(const Context& ctx, const std::vector<std::string>& ids) = 0;  // 28
  Result<FeaturesByID> FeaturesByIDs(
      const Context& ctx, const std::vector<std::string>& ids,
      const std::vector<features::FeatureID>& feature_ids) override = 0;  // 29
  Result<std::vector<internalfeatures::Statistics>> FeaturesStatistics(
      const Context& ctx) override = 0;                                          // 30
  virtual Result<frames::Statistics> FramesStatistics(const Context& ctx) = 0;  // 31
  // Returns a count per frame type, keyed by frames::Type.
  virtual Result<std::map<frames::Type, int64_t>> FramesStatisticsTest(
      const Context& ctx) = 0;                                                           // 32
  Status GarbageCollect(const Context& ctx) override = 0;                                // 33
  virtual Result<aws::Out> GetAWSEntity(const Context& ctx, const std::string& id) = 0;  // 34
  // Unlike most getters, this one and GetInstalledModeSettings take no context.
  virtual Result<collectionjobs::Job> GetCollectionJob(const std::string& id) = 0;       // 35
  virtual Result<credentials::Credentials> GetCredentials(const Context& ctx,
                                                          const std::string& id) = 0;       // 36
  virtual Result<frames::Frame> GetFrame(const Context& ctx, const std::string& id) = 0;    // 37
  virtual Result<ipranges::Out> GetIPRange(const Context& ctx, const std::string& id) = 0;  // 38
  // Returns the id as a plain string.
  virtual Result<std::string> GetInProgressRangeScanID(const Context& ctx) = 0;             // 39
  virtual Result<settings::InstalledModeSettings> GetInstalledModeSettings() = 0;  // 40
  virtual Result<schedule::OptOutSchedule> GetOptOutSchedule(const Context& ctx,
                                                             const std::string& id) = 0;     // 41
  virtual Result<reports::Report> GetReport(const Context& ctx, const std::string& id) = 0;  // 42
  virtual Result<servers::Server> GetServer(const Context& ctx, const std::string& id) = 0;  // 43
  virtual Result<vcenter::Out> GetVCenter(const Context& ctx, const std::string& id) = 0;    // 44
  // Returns a map from string to a list of IPv4 addresses for the given ids.
  virtual Result<std::map<std::string, std::vector<ip::IPv4Addr>>> IPAddressSamplesFromRanges(
      const Context& ctx, const std::vector<std::string>& ids) = 0;  // 45
  virtual Result<int64_t> IPRangesCount(const Context& ctx) = 0;     // 46
  Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context& ctx, const dataitem::ParsedDataItemPtr& pdi,
      const std::vector<dataitem::RawDataItemRelationType>& types) override = 0;  // 47
  bool IsOpen() const override = 0;                                               // 48
  virtual Result<std::vector<aws::Out>> ListAWSEntities(const Context& ctx) = 0;  // 49
  // Takes a range value rather than a stored range id.
  virtual Result<std::vector<ip::IPv4Addr>> ListAllKnownIPsInRange(
      const Context& ctx, const ranges::IPRange& range) = 0;                                  // 50
  virtual Result<std::vector<vcenter::Out>> ListCollectableVCenters(const Context& ctx) = 0;  // 51
  // Takes no context and returns a map from string to string for the given ids.
  virtual Result<std::map<std::string, std::string>> ListCollectionErrors(
      const std::vector<std::string>& ids) = 0;  // 52
  virtual Result<std::vector<collectionjobs::Job>> ListCollectionJobs(
      const Context& ctx) = 0;  // 53
  // This method, ListIPRangeScanResults, ListReports and ListServers page by page_size and a
  // PagedQuery instead of a bare cursor.
  virtual Result<Page<credentials::WithStats>> ListCredentialsWithStats(
      const Context& ctx, int page_size, const credentials::PagedQuery& query) = 0;  // 54
  virtual Result<std::vector<frames::Frame>> ListFrames(const Context& ctx) = 0;     // 55
  // This list and its by-server variant page by a cursor, where an empty optional is passed for
  // the first call.
  virtual Result<Page<frames::Frame>> ListFramesPendingExport(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) = 0;  // 56
  virtual Result<Page<frames::FrameWithAssetID>> ListFramesPendingExportByServerAndType(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) = 0;  // 57
  // Takes two unnamed times, a and b, while ListPerfCollectableServers takes one.
  virtual Result<std::vector<servers::Server>> ListFullCollectableServers(const Context& ctx,
                                                                          const Time& a,
                                                                          const Time& b) = 0;  // 58
  virtual Result<Page<scans::Result>> ListIPRangeScanResults(
      const Context& ctx, const std::string& range_id, int page_size,
      const scans::PagedQuery& query) = 0;  // 59
  // Has a page_size but returns a plain vector with no cursors; ListIPRangesPage is the
  // cursor-paged form.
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
  // Filters one server's frames by type and caps their number with limit.
  virtual Result<std::vector<frames::Frame>> ListServerFrames(const Context& ctx,
                                                              const std::string& server_id,
                                                              const frames::Type& type,
                                                              int limit) = 0;  // 65
  virtual Result<Page<servers::Server>> ListServers(const Context& ctx, int page_size,
                                                    const servers::PagedQuery& query) = 0;  // 66
  virtual Result<std::vector<vcenter::Out>> ListVCenters(const Context& ctx) = 0;           // 67
  Status LoadAllParsedDataItems(const Context& ctx, const PDICallback& fn) override = 0;  // 68
  Result<AssetCorrelationData> LoadAssetCorrelationData(
      const Context& ctx, const std::vector<RDIRelationMapping>& rdi_mappings,
      const std::vector<dataitem::ParsedDataItemRelationType>& pdi_types) override = 0;  // 69
  Result<std::vector<dataitem::ParsedDataItemPtr>> LoadCollectionPDIs(
      const Context& ctx, const std::string& collection_id, int offset, int limit,
      const std::string& asset_type) override = 0;  // 70
  Status LoadParsedDataItems(const Context& ctx, const std::string& asset_type,
                             const PDICallback& fn) override = 0;  // 71
  Result<Bytes> Metadata(const Context& ctx, const std::string& key) override = 0;  // 72
  virtual Result<int64_t> OSCredentialsCount(const Context& ctx) = 0;               // 73
  Status Open(const Context& ctx) override = 0;                                     // 74
  virtual Result<bool> OptOutScheduleNameExists(const Context& ctx,
                                                const std::string& name) = 0;  // 75
  Result<int64_t> PDICount() override = 0;                                     // 76
  Result<std::vector<dataitem::ParsedDataItemPtr>> ParsedDataItems(
      const Context& ctx, const std::vector<std::string>& ids) override = 0;  // 77
  Result<int64_t> RDICount(const Context& ctx) override = 0;  // 78
  Result<dataitem::RawDataItemPtr> RawDataItem(const std::string& id) override = 0;  // 79
  Status ReExtractCollections(const Context& ctx, const ReExtractFunc& fn) override = 0;  // 80
  virtual Status ResetVCenterProgress(const Context& ctx, const std::string& id) = 0;  // 81
  Status RunInTransaction(const Context& ctx,
                          const std::function<Status(SORVIDAL&)>& fn) override = 0;  // 82
  Status SaveCollection(const Context& ctx, const dataitem::URLPtr& url,
                        const collect::Config& config, const CollectFunc& fn) override = 0;  // 83
  // Finds a server by fingerprint rather than by id.
  virtual Result<servers::Server> ServerByVSphereFingerprint(
      const Context& ctx,
      const std::string& fingerprint) = 0;                                             // 84
  virtual Result<bool> ServerIPExists(const Context& ctx, const std::string& ip) = 0;  // 85
  // An empty credentials id counts every server.
  virtual Result<int64_t> ServersCount(const std::string& credentials_id) = 0;  // 86
  // Takes the query type that ListServers pages with.
  virtual Result<int64_t> ServersCountByListQuery(const Context& ctx,
                                                  const servers::PagedQuery& query) = 0;  // 87
  virtual Result<int64_t> ServersErrorCount(const std::string& credentials_id) = 0;       // 88
  virtual Result<servers::Statistics> ServersStatistics(const Context& ctx) = 0;          // 89
  virtual Result<int64_t> ServersWithoutCredentialsCount() = 0;                           // 90
  Status SetDBVersion(const Context& ctx, const semver::Version& v) override = 0;         // 91
  Status SetMetadata(const Context& ctx, const std::string& key,
                     const Bytes& data) override = 0;             // 92
  // Takes no ids.
  virtual Status StopInProgressIPRanges(const Context& ctx) = 0;  // 93
  // Like every Update method with a Mutator, fn returns nothing, so it can change the record but
  // cannot cancel the update.
  virtual Status UpdateAWSEntity(const Context& ctx, const std::string& id,
                                 const Mutator<aws::Out>& fn) = 0;  // 94
  virtual Status UpdateCredentials(const Context& ctx, const std::string& id,
                                   const Mutator<credentials::Credentials>& fn) = 0;  // 95
  // One upload time, error and retriable flag are given for the whole list of ids.
  virtual Status UpdateFramesUploadStatus(const Context& ctx, const std::vector<std::string>& ids,
                                          const std::optional<Time>& uploaded_at,
                                          const Error& upload_error, bool retriable) = 0;  // 96
  // The ranges are named by id. The states they may be in come as a list, with one next state and
  // optional start and end updates.
  virtual Status UpdateIPRangesStatus(const Context& ctx, const std::vector<std::string>& ids,
                                      const std::vector<ipranges::Status>& current,
                                      const ipranges::Status& next,
                                      const std::optional<ipranges::TimeUpdate>& start,
                                      const std::optional<ipranges::TimeUpdate>& end) = 0;  // 97
  virtual Status UpdateIPRangesStatusToScheduledAndClearResults(
      const Context& ctx, const std::vector<std::string>& ids) = 0;  // 98
  // Records a failure on one range, with a status, a text and an optional time.
  virtual Status UpdateIPRangesWithFailure(const Context& ctx, const std::string& id,
                                           const ipranges::Status& status,
                                           const std::string& error_text,
                                           const std::optional<Time>& at) = 0;  // 99
  // Takes no id: there is a single settings record to change.
  virtual Status UpdateInstalledModeSettings(
      const Context& ctx, const Mutator<settings::InstalledModeSettings>& fn) = 0;  // 100
  virtual Status UpdateOptOutSchedule(const Context& ctx, const std::string& id,
                                      const Mutator<schedule::OptOutSchedule>& fn) = 0;  // 101
  // Takes both a whole server and a mutator, plus the fingerprint, and returns a string.
  virtual Result<std::string> UpdateOrCreateServerByFingerprint(
      const Context& ctx, const servers::Server& server, const Mutator<servers::Server>& fn,
      const std::string& fingerprint) = 0;  // 102
  // Works like UpdateOrCreateServerByFingerprint, but without a fingerprint argument.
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
  // Progress is given as two int64 counts, total and collected.
  virtual Status UpdateVCenterProgress(const Context& ctx, const std::string& id, int64_t total,
                                       int64_t collected) = 0;  // 109
  // Selects servers by vCenter id and OS, and gives them one credentials id.
  virtual Status UpdateVCenterServersCredentials(const Context& ctx, const std::string& vcenter_id,
                                                 const servers::OS& os,
                                                 const std::string& credentials_id) = 0;  // 110
  virtual Status UpsertIPRangeScanResults(const Context& ctx,
                                          const std::vector<scans::Result>& results) = 0;  // 111
  // Takes a whole report, unlike UpdateReport, which changes a stored one through a mutator.
  virtual Status UpsertReport(const Context& ctx, const reports::Report& report) = 0;  // 112
  // Looks up by host and inventory path rather than by id.
  virtual Result<bool> VCenterExists(const Context& ctx, const std::string& host,
                                     const std::string& inventory_path) = 0;  // 113
  // Takes a context, unlike VCentersErrorCount below.
  virtual Result<int64_t> VCentersCount(const Context& ctx) = 0;              // 114
  virtual Result<int64_t> VCentersErrorCount() = 0;                           // 115

  // CreateCredentials under a cap on the stored count: the count and the insert run in one
  // immediate transaction, so concurrent creates cannot pass the cap together. At the cap it
  // fails with a RecordLimitExceeded error and stores nothing.
  virtual Status CreateCredentialsCapped(const Context& ctx, const credentials::Credentials& creds,
                                         int64_t max_count) = 0;

  // The IP ranges list page by page: the page after `cursor` (none: the first), oldest created
  // first, with the next page's cursor when there is one.
  virtual Result<Page<ipranges::Out>> ListIPRangesPage(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) = 0;
  // CreateIPRanges under a cap on the stored count (address lists included), counted and
  // inserted in one immediate transaction. Above the cap: RecordLimitExceeded, nothing stored.
  virtual Status CreateIPRangesCapped(const Context& ctx,
                                      const std::vector<ipranges::ScannedRange>& ranges,
                                      int64_t max_count) = 0;
  // CreateVCenter under a cap on the stored count, in the same way.
  virtual Status CreateVCenterCapped(const Context& ctx, const vcenter::VCenter& vc,
                                     int64_t max_count) = 0;
};

}  // namespace kavet::dataaccess
