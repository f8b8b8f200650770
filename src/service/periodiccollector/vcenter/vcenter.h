// vCenter inventory collections: the dispatcher that queues a Job for every due vCenter, the Job
// that runs the vCenter inventory collector into the store and turns every VM of the collection
// into a server, one inventory job record and its frames, and the JobMonitor that keeps the
// vCenter's progress counters current. Jobs write everything themselves and return no result.
// The vCenter record's in-progress mark belongs to the job: the manual trigger sets it before it
// queues the job and hands it over with the job (MarkedInProgress); a job that is dropped
// unexecuted clears it again, one that runs clears it at its end. Everything in a Job runs on the
// job's task, except the JobMonitor, which the collector calls from one task per VM.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "dataitem/dataitem.h"
#include "service/internal/vcenter/vcenter.h"
#include "service/periodiccollector/queue/queue.h"
#include "shared/collect/collector.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}

namespace kavet::vcenterjob {

inline constexpr char kJobType[] = "VCenterInventory";

struct Config {
  Duration CollectionFrequency = std::chrono::hours(24);
  int VMsCollectionBatchSize = 5;
  int PDIPaginationSize = 100;
  int MaxPerformanceFrames = 5000;
  Duration Timeout = std::chrono::hours(24);
  bool UseVMwareToolsByDefault = true;
};

// The progress sink of one job's collector.
class JobMonitor final : public collect::CollectionMonitor {
 public:
  JobMonitor(Context ctx, dataaccess::InstalledModeDAL& dal, std::string vcenter_id)
      : ctx_(std::move(ctx)), dal_(&dal), vCenterID_(std::move(vcenter_id)) {}
  void Close() override {}
  // Under the lock: one more VM and its count written, so counts reach the store in order.
  void Increment() override;
  void SetTotal(int64_t n) override;
  void UpdateProgress(int64_t n) override;

 private:
  Context ctx_;
  dataaccess::InstalledModeDAL* dal_;
  std::string vCenterID_;
  std::atomic<int64_t> total_{0};
  int64_t collected_ = 0;
  std::mutex mu_;
};

class Job final : public queue::CollectionJob {
 public:
  Job(std::string vcenter_id, std::string linux_creds_id, std::string windows_creds_id,
      std::shared_ptr<collect::Collector> collector, dataaccess::InstalledModeDAL& dal,
      dataitem::URLPtr url, std::string host, Config config);
  // Clears the in-progress mark it was handed when it never ran.
  ~Job() override;

  std::string AssetID() const override { return vCenterID_; }
  queue::JobResult Execute(const Context& ctx) override;
  Status Stop() override { return Ok(); }
  Duration Timeout() const override { return timeout_; }
  std::string Type() const override { return kJobType; }

  // The trigger has set the record's in-progress mark for this job (true) or taken it back.
  void MarkedInProgress(bool marked) { marked_ = marked; }

  const std::string& ID() const { return id_; }
  const dataitem::URLPtr& URL() const { return url_; }

 private:
  struct Outcome {
    int saved = 0;
    Error err;
    Error warning;
  };
  Outcome collectAndSaveAssets(const Context& ctx, const Time& collected_at);
  // One page: the VMs saved and the gathered per-VM errors.
  std::pair<int, Error> saveAssets(const Context& ctx,
                                   const std::vector<dataitem::ParsedDataItemPtr>& page,
                                   const Time& collected_at, const std::string& vc_uuid);
  // On `dal`: the page's transaction.
  Result<std::string> saveServer(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                 const dataitem::ParsedDataItem& vm, const std::string& vc_uuid);
  void complete(const Context& ctx, const Time& collected_at,
                std::chrono::steady_clock::time_point start, Outcome out, const std::string& abort);

  std::string id_;
  std::string vCenterID_;
  std::string vCenterLinuxCredsID_;
  std::string vCenterWindowsCredsID_;
  std::shared_ptr<collect::Collector> collector_;
  dataaccess::InstalledModeDAL* dal_;
  dataitem::URLPtr url_;
  std::string host_;  // the vCenter URL's host, for server names
  Duration timeout_;
  Config config_;
  std::atomic<bool> marked_{false};
};

// Builds the job of the vCenter: its login, its default guest credentials (OSCreds), its URL and
// the inventory collector with partial performance data reported as a warning.
Result<std::shared_ptr<Job>> NewVCenterJob(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                           const vcenter::VCenter& vc, const Config& config);

// Runs the collector into a new store sink; the collection ID, the error (anything but a
// vCenter Warning) and the warning.
struct CollectOutcome {
  std::string collectionID;
  Error err;
  Error warning;
};
CollectOutcome Collect(const Context& ctx, collect::Collector& collector,
                       dataaccess::InstalledModeDAL& dal, const dataitem::URLPtr& url,
                       const std::vector<collect::CollectorOption>& opts);

// Whether the vCenter is due at `now`: never collected; no error and `frequency` passed since
// its last collection; or an error and `backoff` passed since it.
bool Due(const vcenter::Out& vc, const Time& now, Duration frequency, Duration backoff);

// One dispatch run: every collectable vCenter that is Due is built and enqueued (a vCenter
// whose job is queued or running is skipped). Returns the IDs of the vCenters queued.
std::vector<std::string> Dispatch(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                  queue::Queue& jobs, const Config& config,
                                  Duration failed_collection_backoff, Clock& clock = RealClock());

}  // namespace kavet::vcenterjob
