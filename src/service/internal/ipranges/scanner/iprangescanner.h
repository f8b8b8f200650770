// The background scan of the IPv4 ranges and address lists the user enters: one scan-loop task
// runs a pass per trigger; a pass scans every "Scheduled" entry, oldest first, one at a time:
// discovery (a ping sweep of a range, or the stored addresses of a list), then the matching
// phase, in which 30 handler tasks offer the stored "vm" credentials to every found address and
// the results are written in batches, creating a server for each address a credential opened.
// Built once by the service start-up and kept for the process's life; Trigger, Start and Stop
// may be called from any task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"  // Duration
#include "base/time.h"
#include "service/internal/credentials/credentials.h"
#include "service/internal/ipranges/ipranges.h"
#include "service/internal/ipranges/scans/scans.h"
#include "service/internal/pagination/page.h"
#include "service/internal/servers/servers.h"
#include "shared/collect/auth/credentials.h"
#include "shared/collect/scanner/dial/dial.h"
#include "shared/collect/scanner/multiips/multiips.h"
#include "shared/collect/scanner/ping/ping.h"
#include "shared/collect/scanner/scanner.h"
#include "shared/dataaccess/interface.h"

namespace kavet::sqlite {
class DB;
}

namespace kavet::scanner {

struct Config {
  std::vector<Option> RangeScanOpts;  // the sweep's own defaults apply
  int RangesBatch = 100;
  int CredentialsMaxCount = 200;
  int FoundIPHandlers = 30;
  bool UseRandomizedFingerprint = false;
  int SSHPort = 22;
  std::string SSHTempDirBase = "~/.kavet-temp";
};

using ConfigOption = std::function<void(Config&)>;
ConfigOption WithRandomizedFingerprint(bool on);
ConfigOption WithSSHPort(int port);
ConfigOption WithSSHTempDirBase(std::string base);

// The store operations the scanner needs, in slot order.
class DB {
 public:
  virtual ~DB() = default;
  virtual Status CreateServerIfNotExist(const Context& ctx, const servers::Server& server) = 0;
  virtual Status DeleteAllScanResultsOf(const Context& ctx,
                                        const std::vector<std::string>& ids) = 0;
  virtual Result<ipranges::Out> GetIPRange(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> GetInProgressRangeScanID(const Context& ctx) = 0;
  virtual Result<std::vector<ip::IPv4Addr>> ListAllKnownIPsInRange(
      const Context& ctx, const ranges::IPRange& range) = 0;
  virtual Result<dataaccess::Page<credentials::WithStats>> ListCredentialsWithStats(
      const Context& ctx, int page_size, const credentials::PagedQuery& query) = 0;
  virtual Result<dataaccess::Page<scans::Result>> ListIPRangeScanResults(
      const Context& ctx, const std::string& range_id, int page_size,
      const scans::PagedQuery& query) = 0;
  virtual Result<dataaccess::Page<ipranges::Out>> ListIPRangesPage(
      const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) = 0;
  virtual Result<int64_t> OSCredentialsCount(const Context& ctx) = 0;
  virtual Status StopInProgressIPRanges(const Context& ctx) = 0;
  virtual Status UpdateIPRangesStatus(const Context& ctx, const std::vector<std::string>& ids,
                                      const std::vector<ipranges::Status>& current,
                                      const ipranges::Status& next,
                                      const std::optional<ipranges::TimeUpdate>& start,
                                      const std::optional<ipranges::TimeUpdate>& end) = 0;
  virtual Status UpdateIPRangesStatusToScheduledAndClearResults(
      const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual Status UpdateIPRangesWithFailure(const Context& ctx, const std::string& id,
                                           const ipranges::Status& status,
                                           const std::string& error_text,
                                           const std::optional<Time>& at) = 0;
  virtual Status UpsertIPRangeScanResults(const Context& ctx,
                                          const std::vector<scans::Result>& results) = 0;
};

// The scanner's view of the whole store; the store must outlive it.
std::shared_ptr<DB> Over(sqlite::DB& dal);

// The per-address probe (multiips::CollectAsset unless a test puts another in).
using CollectAssetFunc = std::function<Result<multiips::AuthFinding>(
    const Context&, const std::string& address, dial::Dialer&, collect::SinkFactory&,
    const multiips::ScanArgs&)>;

// The outcome of probing one address.
struct matchingResult {
  scans::Status status;
  multiips::AuthFinding finding;
  std::string fingerprint;
  scans::FailReason failReason;

  std::string String() const;
};

struct singleIPResult {
  ip::IPv4Addr ip;
  std::string rangeID;
  Time scanStartTime;
  matchingResult result;
};

class IPRangeScanner {
 public:
  IPRangeScanner(std::shared_ptr<DB> db, std::shared_ptr<ping::PingerFactory> pingerFactory,
                 std::shared_ptr<dial::Dialer> dialer, Config conf);
  ~IPRangeScanner();
  IPRangeScanner(const IPRangeScanner&) = delete;
  IPRangeScanner& operator=(const IPRangeScanner&) = delete;

  // Stops the ranges an earlier process left "InProgress", asks for a pass and starts the scan
  // loop. Once.
  void Run(const Context& ctx);
  // Asks for a pass without waiting; many requests while a pass runs give one more pass.
  void Trigger(const Context& ctx);
  // Schedules the given stopped, failed or completed ranges again and asks for a pass.
  Status Start(const Context& ctx, const std::vector<std::string>& ids);
  // Stops the given ranges; cancels the running pass when it scans one of them.
  Status Stop(const Context& ctx, const std::vector<std::string>& ids);

  // Ends the scan loop's task and waits for it (a pass in progress is cancelled first). For
  // tools and tests; the service's scanner lives as long as the process.
  void Shutdown();
  // True while no pass runs and none is requested.
  bool Idle() const;

  const Config& Conf() const { return conf_; }
  void SetCollectAssetForTesting(CollectAssetFunc f) { collectAsset_ = std::move(f); }

  // The matching phase of one range (exposed for tests).
  Result<std::vector<auth::Credentials>> listCredentials(const Context& ctx);
  void handleAllFoundIPs(const Context& ctx, const std::string& rangeID,
                         const std::shared_ptr<Channel<ip::IPv4Addr>>& found,
                         const std::vector<auth::Credentials>& creds);

 private:
  struct stopFunc;
  struct discovery {
    Error fatal;
    Error nonFatal;
  };

  void scanLoop(Context ctx);
  void runIPScans(const Context& ctx, const std::shared_ptr<stopFunc>& pass);
  void scanRange(const Context& ctx, const ipranges::Out& entry,
                 const std::shared_ptr<stopFunc>& pass);
  discovery rangeDiscovery(const Context& ctx, const std::string& id, const ranges::IPRange& r,
                           const std::shared_ptr<Channel<ip::IPv4Addr>>& found);
  Error listDiscovery(const Context& ctx, const std::string& id,
                      const std::shared_ptr<Channel<ip::IPv4Addr>>& found);
  void handleFoundIPs(const Context& ctx, const std::string& rangeID,
                      const std::shared_ptr<Channel<ip::IPv4Addr>>& found,
                      const std::vector<auth::Credentials>& creds,
                      const std::shared_ptr<Channel<singleIPResult>>& results);
  singleIPResult probe(const Context& ctx, ip::IPv4Addr addr, const std::string& rangeID,
                       const std::vector<auth::Credentials>& creds);
  void handleScanResultsBatch(const Context& ctx, const std::vector<singleIPResult>& batch);

  std::shared_ptr<Channel<bool>> triggers_;
  mutable std::mutex stopMu_;
  std::shared_ptr<stopFunc> stopFunc_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<ping::PingerFactory> pingerFactory_;
  std::shared_ptr<dial::Dialer> dialer_;
  Config conf_;
  CollectAssetFunc collectAsset_;

  std::mutex runMu_;
  bool running_ = false;
  CancelFunc loopCancel_;
  std::jthread loop_;
  std::atomic<bool> passRunning_{false};
};

std::unique_ptr<IPRangeScanner> NewIPRangeScanner(std::shared_ptr<DB> db,
                                                  std::shared_ptr<ping::PingerFactory> pf,
                                                  std::shared_ptr<dial::Dialer> dialer,
                                                  const std::vector<ConfigOption>& opts = {});

}  // namespace kavet::scanner
