// `DB`: the one object through which the service reaches its SQLite database file. `New` only
// records where the file is; `Open` creates the file (mode 0600, folders 0750), connects with
// the fixed settings (WAL, foreign keys on, 60 s busy timeout, IMMEDIATE transactions), scrubs
// and backs up an older file, runs the upgrade scripts and sets up the column encryption key;
// `Close` optimises and closes, and never fails. Every data-access operation of the store is a
// method of this object; multi-step changes run in `RunInTransaction`.
// Thread safety: one DB is shared by every task without a lock of its own: writes go through
// the single writer connection one at a time, plain reads through reader connections. `Open`
// and `Close` are called by start-up and stop only. A transaction-bound DB (the argument of a
// transaction callback) belongs to the thread running the callback and must not escape it.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/data_protection.h"
#include "shared/dataaccess/interface.h"
#include "shared/dataaccess/model/dpapi.h"
#include "shared/dataaccess/model/encrypted_string.h"
#include "shared/dataaccess/sqlite/conn.h"
#include "shared/dataaccess/sqlite/errors.h"
#include "shared/dataaccess/sqlite/log.h"
#include "util/semver/version.h"

namespace kavet::sqlite {

inline constexpr std::string_view kDBFileName = "db.sqlite";
inline constexpr std::string_view kBackupsFolder = "backups";

// `options` of the database object, with the program's defaults.
struct Options {
  bool encrypt = true;
  // The optional entropy passed to data protection for the database key.
  Bytes entropy = dpapi::DefaultEntropy();
  // Guards the database key; none: platform::DefaultDataProtection().
  std::shared_ptr<platform::DataProtection> protector;
  LogFunc log;        // the store's log records; none: discarded
  ReportFunc report;  // "Encrypting DB..." and "DB encrypted"; none: discarded
  int sql_log_level = LogAdapter::kWarn;
};

class DB final : public dataaccess::InstalledModeDAL, public dataaccess::AssessedDataVersioned {
 public:
  // `folder` empty: an in-memory database, a new empty one at every Open.
  static std::unique_ptr<DB> New(const std::string& folder, Options options = {});
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The full path of the database file ("" for in-memory).
  const std::string& Path() const { return path_; }

  // --- life cycle
  Status Open(const Context& ctx) override;
  bool IsOpen() const override;
  void Close(const Context& ctx) override;
  // The held connections (none when not open).
  std::shared_ptr<Pool> Conn() const;
  // Counts the writer connections' row changes in the tables an assessment reads, across every
  // database of the process (so a closed and reopened file never repeats an answer).
  uint64_t AssessedDataVersion() const override;

  Status RunInTransaction(const Context& ctx,
                          const std::function<Status(dataaccess::SORVIDAL&)>& fn) override;
  // The handle shares the connections and the key; its Close and its end leave them open. The
  // first operation refused after its Close is logged.
  std::shared_ptr<dataaccess::InstalledModeDAL> Share() override;
  Status GarbageCollect(const Context& ctx) override;

  // --- versions
  Result<std::optional<semver::Version>> DBVersion(const Context& ctx) override;
  Status SetDBVersion(const Context& ctx, const semver::Version& v) override;
  Result<std::vector<semver::Version>> DBVersionHistory() override;
  Status CreateDBVersionHistory(const std::optional<semver::Version>& schema_version);

  // --- backups
  Status Backup(const Context& ctx);

  // --- for the store operations of this package
  // The encryption settings of the handle (empty before the key is set up). Inside WithWriter
  // and WithReader callbacks the connection's own Encryption() is the same.
  std::shared_ptr<const model::EncryptionSettings> Encryption() const;
  // Runs fn with the writer connection (a bound object: the transaction's connection), its
  // encryption settings in place. fn returns a Status or Result.
  template <class F>
  auto WithWriter(F&& fn) -> std::invoke_result_t<F, sqlite::Conn&>;
  // The same with a reader connection (a bound object: the transaction's connection).
  template <class F>
  auto WithReader(F&& fn) -> std::invoke_result_t<F, sqlite::Conn&>;
  // Runs fn in one transaction (a savepoint inside a running one) with the bound object; an
  // error from fn, or an exception, rolls back.
  Status InTransaction(const Context& ctx, const std::function<Status(DB& tx)>& fn,
                       TxMode mode = TxMode::kImmediate);
  bool IsTransactionBound() const { return tx_ != nullptr; }

  // `Connect`: a pool for the path with the connection settings.
  Result<std::shared_ptr<Pool>> Connect(const Context& ctx, const std::string& path);
  static Status CloseConn(Pool& pool);

  // --- collection store: saving (collections.cpp)
  Status SaveCollection(const Context& ctx, const dataitem::URLPtr& url,
                        const collect::Config& config, const dataaccess::CollectFunc& fn) override;
  Status ReExtractCollections(const Context& ctx, const dataaccess::ReExtractFunc& fn) override;

  // --- collection store: reading, statistics, metadata (pdis.cpp)
  Status LoadParsedDataItems(const Context& ctx, const std::string& asset_type,
                             const dataaccess::PDICallback& fn) override;
  Status LoadAllParsedDataItems(const Context& ctx, const dataaccess::PDICallback& fn) override;
  Result<std::vector<dataitem::ParsedDataItemPtr>> LoadCollectionPDIs(
      const Context& ctx, const std::string& collection_id, int offset, int limit,
      const std::string& asset_type) override;
  Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context& ctx, const dataitem::ParsedDataItemPtr& pdi,
      const std::vector<dataitem::RawDataItemRelationType>& types) override;
  Result<std::vector<dataitem::ParsedDataItemPtr>> ParsedDataItems(
      const Context& ctx, const std::vector<std::string>& ids) override;
  Result<dataaccess::FeaturesByID> FeaturesByIDs(
      const Context& ctx, const std::vector<std::string>& ids,
      const std::vector<features::FeatureID>& feature_ids) override;
  // Reads in one deferred transaction on a reader connection, never holding the write lock.
  Result<dataaccess::AssetCorrelationData> LoadAssetCorrelationData(
      const Context& ctx, const std::vector<dataaccess::RDIRelationMapping>& rdi_mappings,
      const std::vector<dataitem::ParsedDataItemRelationType>& pdi_types) override;
  Result<std::vector<internalfeatures::Statistics>> FeaturesStatistics(
      const Context& ctx) override;
  Result<int64_t> RDICount(const Context& ctx) override;
  Result<int64_t> PDICount() override;
  Result<dataitem::RawDataItemPtr> RawDataItem(const std::string& id) override;
  Result<Bytes> Metadata(const Context& ctx, const std::string& key) override;
  Status SetMetadata(const Context& ctx, const std::string& key, const Bytes& data) override;

  // --- installed-mode store operations
  Status BatchUpdateReportsStatus(const Context& ctx, const reports::ReportStatus& old_status,
                                  const reports::ReportStatus& new_status) override;
  Status CreateAWSEntity(const Context& ctx, const aws::Entity& entity) override;
  Status CreateCollectionJobs(const Context& ctx,
                              const std::vector<collectionjobs::Job>& jobs) override;
  Status CreateCredentials(const Context& ctx, const credentials::Credentials& creds) override;
  Status CreateCredentialsCapped(const Context& ctx, const credentials::Credentials& creds,
                                 int64_t max_count) override;
  Status CreateVCenterCapped(const Context& ctx, const vcenter::VCenter& vc,
                             int64_t max_count) override;
  Status CreateFrames(const Context& ctx, std::vector<frames::Frame>& f) override;
  Status CreateIPRanges(const Context& ctx,
                        const std::vector<ipranges::ScannedRange>& ranges) override;
  Status CreateIPRangesCapped(const Context& ctx,
                              const std::vector<ipranges::ScannedRange>& ranges,
                              int64_t max_count) override;
  Status CreateOptOutSchedule(const Context& ctx, const schedule::OptOutSchedule& s) override;
  Status CreateServer(const Context& ctx, const servers::Server& server) override;
  Status CreateServerIfNotExist(const Context& ctx, const servers::Server& server) override;
  Status CreateVCenter(const Context& ctx, const vcenter::VCenter& vc) override;
  Result<int64_t> CredentialsCount() override;
  Result<int64_t> CredentialsErrorCount() override;
  Result<bool> CredentialsNameExists(const Context& ctx, const std::string& name) override;
  Status DeleteAWSEntities(const Context& ctx, const std::vector<std::string>& ids) override;
  Status DeleteAllScanResultsOf(const Context& ctx, const std::vector<std::string>& ids) override;
  Status DeleteCredentials(const Context& ctx, const std::vector<std::string>& ids) override;
  Status DeleteIPRanges(const Context& ctx, const std::vector<std::string>& ids) override;
  Status DeleteNonPendingFrames(const Context& ctx, const collectionjobs::CollectionMode& mode,
                                const std::vector<frames::Type>& types,
                                int keep_per_server) override;
  Status DeleteOldCollections(const Context& ctx, const collectionjobs::CollectionMode& mode,
                              int keep_per_server) override;
  Status DeleteOldCollectionsWithoutFrames(const Context& ctx,
                                           const collectionjobs::CollectionMode& mode,
                                           int keep_per_server) override;
  Status DeleteOldFrames(const Context& ctx, const frames::Type& type,
                         const Time& deadline) override;
  Status DeleteOptOutSchedule(const Context& ctx, const std::string& id) override;
  Status DeleteReports(const Context& ctx, const std::vector<std::string>& ids) override;
  Status DeleteServers(const Context& ctx, const std::vector<std::string>& ids) override;
  Status DeleteVCenters(const Context& ctx, const std::vector<std::string>& ids) override;
  Result<frames::Statistics> FramesStatistics(const Context& ctx) override;
  Result<std::map<frames::Type, int64_t>> FramesStatisticsTest(const Context& ctx) override;
  Result<aws::Out> GetAWSEntity(const Context& ctx, const std::string& id) override;
  Result<collectionjobs::Job> GetCollectionJob(const std::string& id) override;
  Result<credentials::Credentials> GetCredentials(const Context& ctx,
                                                  const std::string& id) override;
  Result<frames::Frame> GetFrame(const Context& ctx, const std::string& id) override;
  Result<ipranges::Out> GetIPRange(const Context& ctx, const std::string& id) override;
  Result<std::string> GetInProgressRangeScanID(const Context& ctx) override;
  Result<schedule::OptOutSchedule> GetOptOutSchedule(const Context& ctx,
                                                     const std::string& id) override;
  Result<reports::Report> GetReport(const Context& ctx, const std::string& id) override;
  Result<servers::Server> GetServer(const Context& ctx, const std::string& id) override;
  Result<vcenter::Out> GetVCenter(const Context& ctx, const std::string& id) override;
  Result<std::map<std::string, std::vector<ip::IPv4Addr>>> IPAddressSamplesFromRanges(
      const Context& ctx, const std::vector<std::string>& ids) override;
  Result<int64_t> IPRangesCount(const Context& ctx) override;
  Result<std::vector<aws::Out>> ListAWSEntities(const Context& ctx) override;
  Result<std::vector<ip::IPv4Addr>> ListAllKnownIPsInRange(const Context& ctx,
                                                           const ranges::IPRange& range) override;
  Result<std::vector<vcenter::Out>> ListCollectableVCenters(const Context& ctx) override;
  Result<std::map<std::string, std::string>> ListCollectionErrors(
      const std::vector<std::string>& ids) override;
  Result<std::vector<collectionjobs::Job>> ListCollectionJobs(const Context& ctx) override;
  Result<dataaccess::Page<credentials::WithStats>> ListCredentialsWithStats(
      const Context& ctx, int page_size, const credentials::PagedQuery& query) override;
  Result<std::vector<frames::Frame>> ListFrames(const Context& ctx) override;
  Result<dataaccess::Page<frames::Frame>> ListFramesPendingExport(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) override;
  // As ListFramesPendingExport without the previous page's cursor, for a reader that goes
  // forward and marks the frames behind it as it goes (looking back would walk all of them on
  // every page).
  Result<dataaccess::Page<frames::Frame>> ListFramesPendingExportForward(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor);
  Result<dataaccess::Page<frames::FrameWithAssetID>> ListFramesPendingExportByServerAndType(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) override;
  Result<std::vector<servers::Server>> ListFullCollectableServers(const Context& ctx, const Time& a,
                                                                  const Time& b) override;
  Result<std::vector<ipranges::Out>> ListIPRanges(const Context& ctx, int page_size) override;
  // ListIPRanges page by page: the page after `cursor` (none: the first), oldest created
  // first, with the cursor of the next page when there is one.
  Result<dataaccess::Page<ipranges::Out>> ListIPRangesPage(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) override;
  Result<std::vector<schedule::OptOutSchedule>> ListOptOutSchedules(const Context& ctx) override;
  Result<std::vector<servers::Server>> ListPerfCollectableServers(const Context& ctx,
                                                                  const Time& t) override;
  Result<dataaccess::Page<reports::Report>> ListReports(const Context& ctx, int page_size,
                                                        const reports::PagedQuery& query) override;
  Result<std::vector<reports::Report>> ListReportsFiles(
      const Context& ctx, const std::vector<std::string>& ids) override;
  Result<std::vector<frames::Frame>> ListServerFrames(const Context& ctx,
                                                      const std::string& server_id,
                                                      const frames::Type& type, int limit) override;
  Result<dataaccess::Page<servers::Server>> ListServers(const Context& ctx, int page_size,
                                                        const servers::PagedQuery& query) override;
  Result<std::vector<vcenter::Out>> ListVCenters(const Context& ctx) override;
  Result<int64_t> OSCredentialsCount(const Context& ctx) override;
  Result<bool> OptOutScheduleNameExists(const Context& ctx, const std::string& name) override;
  Status ResetVCenterProgress(const Context& ctx, const std::string& id) override;
  Result<servers::Server> ServerByVSphereFingerprint(const Context& ctx,
                                                     const std::string& fingerprint) override;
  Result<bool> ServerIPExists(const Context& ctx, const std::string& ip) override;
  Result<int64_t> ServersCount(const std::string& credentials_id) override;
  Result<int64_t> ServersCountByListQuery(const Context& ctx,
                                          const servers::PagedQuery& query) override;
  Result<int64_t> ServersErrorCount(const std::string& credentials_id) override;
  Result<servers::Statistics> ServersStatistics(const Context& ctx) override;
  Result<int64_t> ServersWithoutCredentialsCount() override;
  Status StopInProgressIPRanges(const Context& ctx) override;
  Status UpdateAWSEntity(const Context& ctx, const std::string& id,
                         const dataaccess::Mutator<aws::Out>& fn) override;
  Status UpdateCredentials(const Context& ctx, const std::string& id,
                           const dataaccess::Mutator<credentials::Credentials>& fn) override;
  Status UpdateFramesUploadStatus(const Context& ctx, const std::vector<std::string>& ids,
                                  const std::optional<Time>& uploaded_at, const Error& upload_error,
                                  bool retriable) override;
  Status UpdateIPRangesStatus(const Context& ctx, const std::vector<std::string>& ids,
                              const std::vector<ipranges::Status>& current,
                              const ipranges::Status& next,
                              const std::optional<ipranges::TimeUpdate>& start,
                              const std::optional<ipranges::TimeUpdate>& end) override;
  Status UpdateIPRangesStatusToScheduledAndClearResults(
      const Context& ctx, const std::vector<std::string>& ids) override;
  Status UpdateIPRangesWithFailure(const Context& ctx, const std::string& id,
                                   const ipranges::Status& status, const std::string& error_text,
                                   const std::optional<Time>& at) override;
  Status UpdateOptOutSchedule(const Context& ctx, const std::string& id,
                              const dataaccess::Mutator<schedule::OptOutSchedule>& fn) override;
  Result<std::string> UpdateOrCreateServerByFingerprint(
      const Context& ctx, const servers::Server& server,
      const dataaccess::Mutator<servers::Server>& fn, const std::string& fingerprint) override;
  Result<std::string> UpdateOrCreateVCenterVM(
      const Context& ctx, const servers::Server& server,
      const dataaccess::Mutator<servers::Server>& fn) override;
  Status UpdateReport(const Context& ctx, const std::string& id,
                      const dataaccess::Mutator<reports::Report>& fn) override;
  Status UpdateServer(const Context& ctx, const std::string& id,
                      const dataaccess::Mutator<servers::Server>& fn) override;
  Status UpdateServersCredentials(const Context& ctx, const std::vector<std::string>& server_ids,
                                  const std::string& credentials_id) override;
  Status UpdateServersOptOutSchedule(const Context& ctx, const std::vector<std::string>& server_ids,
                                     const std::string& schedule_id) override;
  Status UpdateVCenter(const Context& ctx, const std::string& id,
                       const dataaccess::Mutator<vcenter::Out>& fn) override;
  Status UpdateVCenterProgress(const Context& ctx, const std::string& id, int64_t total,
                               int64_t collected) override;
  Status UpdateVCenterServersCredentials(const Context& ctx, const std::string& vcenter_id,
                                         const servers::OS& os,
                                         const std::string& credentials_id) override;
  Status UpsertReport(const Context& ctx, const reports::Report& report) override;
  Result<bool> VCenterExists(const Context& ctx, const std::string& host,
                             const std::string& inventory_path) override;
  Result<int64_t> VCentersCount(const Context& ctx) override;
  Result<int64_t> VCentersErrorCount() override;

  // --- the settings row, IP address lists and scan results
  Status CreateIPAddressList(const Context& ctx, const ipranges::ScannedRange& range,
                             const std::vector<scans::Result>& results) override;
  Result<settings::InstalledModeSettings> GetInstalledModeSettings() override;
  Result<dataaccess::Page<scans::Result>> ListIPRangeScanResults(
      const Context& ctx, const std::string& range_id, int page_size,
      const scans::PagedQuery& query) override;
  Status UpdateInstalledModeSettings(
      const Context& ctx, const dataaccess::Mutator<settings::InstalledModeSettings>& fn) override;
  Status UpsertIPRangeScanResults(const Context& ctx,
                                  const std::vector<scans::Result>& results) override;

 private:
  Result<dataaccess::Page<frames::Frame>> listFramesPendingExport(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor,
      bool forwardOnly);

  struct State {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<const model::EncryptionSettings> enc;
  };
  // A connection lent out together with the settings it carries.
  class Handle {
   public:
    sqlite::Conn* operator->() const { return conn_; }
    sqlite::Conn& operator*() const { return *conn_; }

   private:
    friend class DB;
    Pool::Lease lease_;
    std::shared_ptr<const model::EncryptionSettings> enc_;
    sqlite::Conn* conn_ = nullptr;
  };

  DB(std::string path, Options options);
  // A transaction-bound object.
  DB(std::string path, State state, sqlite::Conn* tx);
  // A shared handle.
  DB(std::string path, Options options, State state);

  State Snapshot() const;
  Result<Handle> WriterHandle();
  Result<Handle> ReaderHandle();
  Result<Handle> Lend(bool writer);

  void Log(LogLevel level, const Error& err, std::string_view msg,
           std::vector<LogPair> pairs = {}) const;
  void Report(ReportKind kind, std::string_view text) const;
  platform::DataProtection& Protector() const;
  void CloseHeld(const Context& ctx, bool optimize);

  Result<bool> CreateDBIfNotExists(const std::string& path);
  Result<semver::Version> GetSchemaVersion(const Context& ctx);
  void EnsureListIndexes();
  Status UpgradeSchemaIfNeeded(const Context& ctx, const std::optional<semver::Version>& current);
  Result<std::shared_ptr<const model::EncryptionSettings>> EnsureDBEncrypted(const Context& ctx);
  Result<std::optional<Bytes>> LoadKey();
  Status EncryptDB(const Context& ctx, const std::shared_ptr<const model::EncryptionSettings>& s,
                   const Bytes& keyset);
  void CleanCredentialsFromAllDBs(const Context& ctx, const std::string& path);
  Status CleanCredentials(const Context& ctx, const std::string& path);

  static Status RunTx(sqlite::Conn& conn, DB& bound, const std::function<Status(DB&)>& fn,
                      TxMode mode);

  // Both credentials counts: kept from the last read while neither this process's commits
  // (CommittedWrites) nor the write-ahead log's file (another process's commits) changed.
  struct CredentialsCounts {
    int64_t total = 0;
    int64_t errors = 0;
  };
  struct CountsStamp {
    uint64_t commits = 0;
    std::array<int64_t, 5> log{};
    bool operator==(const CountsStamp&) const = default;
  };
  Result<CredentialsCounts> credentialsCounts();

  const std::string path_;
  const Options opts_;
  sqlite::Conn* const tx_ = nullptr;  // set on a transaction-bound object
  const bool shared_ = false;         // a handle of Share
  std::atomic<bool> refusalLogged_{false};

  mutable std::mutex mu_;  // guards state_
  State state_;

  std::mutex countsMu_;  // guards counts_
  std::optional<std::pair<CountsStamp, CredentialsCounts>> counts_;
};

// Lists the backups below the database folder: every entry of its "backups" folder whose name
// parses as a version (a missing folder gives none).
struct BackupMetadata {
  semver::Version vrsn;
  std::string path;
};
Result<std::vector<BackupMetadata>> ListBackups(const std::string& db_dir);
// Keeps the two newest backups (by version); failures are ignored.
void RemoveExcesiveBackups(const std::string& db_dir);

// The stored schema's tables in the order the first encryption rewrites them, with their
// encrypted columns.
struct EncryptedTable {
  std::string_view table;
  std::vector<std::string_view> columns;
};
const std::vector<EncryptedTable>& EncryptedTables();

template <class F>
auto DB::WithWriter(F&& fn) -> std::invoke_result_t<F, sqlite::Conn&> {
  if (tx_) return fn(*tx_);
  auto h = WriterHandle();
  if (!h) return h.error();
  return fn(**h);
}

template <class F>
auto DB::WithReader(F&& fn) -> std::invoke_result_t<F, sqlite::Conn&> {
  if (tx_) return fn(*tx_);
  auto h = ReaderHandle();
  if (!h) return h.error();
  return fn(**h);
}

}  // namespace kavet::sqlite
