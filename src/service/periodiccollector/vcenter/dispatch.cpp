/*
 * Chooses which collectable vCenters are due and queues one collection job for each. Due measures
 * the time since the last collection against the normal frequency, or against the backoff when the
 * last run failed. Dispatch lists vCenters from the data layer, builds and enqueues a job per due
 * one, and returns the IDs it queued. A scope guard logs elapsed time and count on every return
 * path.
 */
#include "base/uuid.h"
#include "logging/applogger/applogger.h"
#include "service/periodiccollector/vcenter/vcenter.h"
#include "shared/dataaccess/interface.h"

namespace kavet::vcenterjob {

bool Due(const vcenter::Out& vc, const Time& now, Duration frequency, Duration backoff) {
  // Never collected: due at once.
  if (!vc.LastCollection) return true;
  const Duration wait = vc.CollectionError ? backoff : frequency;
  // For example, with a 1 h frequency and a 10 min backoff, a failed run 15 min ago is due, while
  // a successful one is not.
  return now.Sub(*vc.LastCollection) >= wait;
}

std::vector<std::string> Dispatch(const Context& parent, dataaccess::InstalledModeDAL& dal,
                                  queue::Queue& jobs, const Config& config,
                                  Duration failed_collection_backoff, Clock& clock) {
  const applogger::Logger log = applogger::FromContextOrDiscard(parent).WithName("VCenterDispatch");
  const Context ctx = applogger::NewContext(parent, log);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> queued;
  struct Finished {
    const applogger::Logger& log;
    std::chrono::steady_clock::time_point start;
    const std::vector<std::string>& queued;
    // Also runs on the early return when listing fails, reporting a count of zero.
    ~Finished() {
      log.Info("VC Dispatch loop finished", "ElapsedTime",
               Duration(std::chrono::steady_clock::now() - start), "vcentersCount",
               static_cast<int64_t>(queued.size()));
    }
  } finished{log, start, queued};
  log.Info("VC Dispatch loop started");

  auto vcs = dal.ListCollectableVCenters(ctx);
  if (!vcs) {
    log.Error(vcs.error(), "Failed listing vcenters");
    return queued;
  }
  for (const auto& vc : *vcs) {
    if (!vc.VCenter) continue;
    if (!Due(vc, clock.Now(), config.CollectionFrequency, failed_collection_backoff)) continue;
    // A job that cannot be built skips only this vCenter.
    auto job = NewVCenterJob(ctx, dal, *vc.VCenter, config);
    if (!job) {
      log.Error(job.error(), "Failed creating job", "vCenterID", vc.VCenter->ID, "vCenter",
                vc.VCenter->Host);
      continue;
    }
    Status st = jobs.Enqueue(ctx, *job);
    if (!st) {
      // A vCenter already queued or running is skipped, not treated as a failure.
      if (Is<queue::AlreadyQueuedError>(st.error())) {
        log.Debug("Collection is already queued or running, skipping", "vCenterID",
                  vc.VCenter->ID);
        continue;
      }
      // Any other Enqueue failure ends the loop; vCenters after this one are not queued in this
      // pass.
      log.Info("Dispach done, canceled by context.", "vCenter", vc.VCenter->ID);
      break;
    }
    queued.push_back(vc.VCenter->ID);
  }
  return queued;
}

}  // namespace kavet::vcenterjob
