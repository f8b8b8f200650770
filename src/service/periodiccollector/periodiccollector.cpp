/*
 * Runs the periodic collections. StartQueues derives a cancellable manager context from the
 * caller's and starts three worker queues on it: the full and performance guest queues share one
 * batching result handler, and the vCenter queue has none. RunCollectors starts them and registers
 * three scheduler jobs, which call DispatchGuest for each mode and DispatchVCenter. Each dispatch
 * checks under mu_ that the manager runs and collection is not paused, then counts itself in wg_
 * before dispatching. TriggerVCenterCollection and StopVCenterCollection act on the vCenter queue
 * for one vCenter outside the schedule. Stop cancels the context, waits for counted dispatch runs,
 * stops the queues and closes the shared store handle, in that order.
 */
#include "service/periodiccollector/periodiccollector.h"

#include "logging/applogger/applogger.h"
#include "shared/dataaccess/interface.h"

namespace kavet::periodiccollector {

// The configuration given here is used only until StartQueues overwrites conf_ with its own
// argument.
Manager::Manager(std::shared_ptr<collectors::Factory> factory, configuration::Conf conf,
                 guest::FramesFunc frames)
    : collectorsFactory_(std::move(factory)), conf_(std::move(conf)), frames_(std::move(frames)) {}

bool isDiscoveryClientTerminated(const Context& ctx, dataaccess::InstalledModeDAL& dal) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto settings = dal.GetInstalledModeSettings();
  // An unreadable settings record counts as terminated, so a store failure pauses the tick instead
  // of collecting on unknown state.
  if (!settings) {
    log.Error(settings.error(), "Failed getting installed mode settings");
    return true;
  }
  if (auto [terminated, reason] = settings->Terminated(); terminated) {
    log.Info("Skipping collection as discovery client has been terminated", "reason", reason);
    return true;
  }
  // Not terminated: the tick is skipped only if the context has ended, which is how a dispatch
  // after Stop returns without being counted.
  return ctx.IsDone();
}

void Manager::StartQueues(const Context& ctx, const configuration::Conf& conf,
                          dataaccess::InstalledModeDAL& dal) {
  std::lock_guard lock(mu_);
  // ctxCancel_ doubles as the started flag: a second call leaves the running queues, context and
  // store untouched, and Dispatch*, Stop and the API methods test it.
  if (ctxCancel_) return;
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("PeriodicCollector");
  // The queues start on this context, so cancelling it in Stop reaches their workers, and its
  // logger carries the PeriodicCollector name.
  auto [mctx, cancel] = WithCancel(applogger::NewContext(ctx, log));
  ctx_ = mctx;
  ctxCancel_ = cancel;
  conf_ = conf;
  // Share may give no handle; then the caller's store is used directly and Stop has nothing to
  // close.
  jobsStore_ = dal.Share();
  dal_ = jobsStore_ ? jobsStore_.get() : &dal;
  // One handler serves both guest queues, so full and performance results are batched together by
  // count or by time from the configuration.
  auto handler = std::make_shared<guest::ResultHandler>(
      *dal_, static_cast<int>(conf.CollectionResultBatchSize), conf.CollectionResultBatchTime);
  guestFullCollection_ = queue::NewQueue(static_cast<int>(conf.GuestCollectionWorkersPool), handler);
  guestFullCollection_->Start(ctx_);
  guestPerfCollection_ = queue::NewQueue(static_cast<int>(conf.PerfCollectionWorkersPool), handler);
  guestPerfCollection_->Start(ctx_);
  vcenterCollection_ = queue::NewQueue(static_cast<int>(conf.VCenterCollectionWorkersPool), nullptr);
  vcenterCollection_->Start(ctx_);
}

void Manager::DispatchGuest(const collectionjobs::CollectionMode& mode) {
  Context ctx;
  {
    // The check and the count go together under the lock, so that Stop, which cancels under
    // it, either sees this run counted or makes the check answer "skip".
    std::lock_guard lock(mu_);
    // Not started yet, or already stopped: nothing is counted, so Stop's wait does not include
    // this call.
    if (!ctxCancel_ || dal_ == nullptr) return;
    ctx = ctx_;
    if (isDiscoveryClientTerminated(ctx, *dal_)) return;
    // Add comes after every early return, and the Done guard below runs on every later exit, so
    // each Add is matched by exactly one Done.
    wg_.Add();
  }
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg_};
  // Only kModePerformance picks the performance frequency and queue; every other mode goes to the
  // full queue.
  const bool perf = mode == collectionjobs::kModePerformance;
  guest::BuildEnv env{*dal_, *collectorsFactory_, conf_, frames_};
  guest::Dispatch(ctx, env, mode, perf ? conf_.PerformanceGuestFrequency : conf_.FullGuestFrequency,
                  perf ? *guestPerfCollection_ : *guestFullCollection_);
}

void Manager::RunCollectors(const Context& ctx, const configuration::Conf& conf,
                            dataaccess::InstalledModeDAL& dal, CronScheduler& scheduler) {
  StartQueues(ctx, conf, dal);
  // ctx_ was just set by StartQueues, so the scheduler callbacks log under the manager's logger.
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx_);
  // The second callback is the scheduler's skip action and only logs; both guest jobs share
  // DispatcherFrequency, while the vCenter job has its own.
  scheduler.Schedule(ConstantDelay(conf.DispatcherFrequency), "guestFullDispatch",
                     [this] { DispatchGuest(collectionjobs::kModeFull); },
                     [log] { log.Info("skip"); });
  scheduler.Schedule(ConstantDelay(conf.DispatcherFrequency), "guestPerfDispatch",
                     [this] { DispatchGuest(collectionjobs::kModePerformance); },
                     [log] { log.Info("skip"); });
  scheduler.Schedule(ConstantDelay(conf.VCenterDispatcherFrequency), "vcenterDispatch",
                     [this] { DispatchVCenter(); }, [log] { log.Info("skip"); });
}

// Both the scheduled dispatch and the manual trigger build their jobs from this, so they run with
// the same vCenter settings.
vcenterjob::Config Manager::VCenterConfig() const {
  vcenterjob::Config c;
  c.CollectionFrequency = conf_.VCenterFrequency;
  c.VMsCollectionBatchSize = static_cast<int>(conf_.VCenterBatchSize);
  c.PDIPaginationSize = static_cast<int>(conf_.VCenterPDIDBPageSize);
  c.MaxPerformanceFrames = static_cast<int>(conf_.VCenterMaxPerformanceFrames);
  c.Timeout = conf_.VCenterCollectionTimeout;
  c.UseVMwareToolsByDefault = conf_.UseVMwareToolsByDefault;
  return c;
}

// An empty list means the manager was not started or the tick was skipped by the termination
// check.
std::vector<std::string> Manager::DispatchVCenter() {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    if (!ctxCancel_ || dal_ == nullptr) return {};
    ctx = ctx_;
    if (isDiscoveryClientTerminated(ctx, *dal_)) return {};
    wg_.Add();
  }
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg_};
  return vcenterjob::Dispatch(ctx, *dal_, *vcenterCollection_, VCenterConfig(),
                              conf_.FailedCollectionBackoff);
}

Status Manager::TriggerVCenterCollection(const Context& parent, dataaccess::InstalledModeDAL& dal,
                                         const std::string& vcenter_id) {
  const applogger::Logger log =
      applogger::FromContextOrDiscard(parent).WithName("TriggerVCenterCollection");
  const Context ctx = applogger::NewContext(parent, log);
  log.Info("Starting TriggerVCenterCollection", "vcenterID", vcenter_id);
  // Only the pointers are copied under the lock; the store reads and the enqueue below run without
  // holding mu_.
  std::shared_ptr<queue::Queue> q;
  dataaccess::InstalledModeDAL* jobsStore = nullptr;
  {
    std::lock_guard lock(mu_);
    q = vcenterCollection_;
    jobsStore = dal_;
  }
  // A null queue means StartQueues never ran.
  if (!q) return NewError("the periodic collector is not running");
  // The record is read and marked through the caller's store, while the job itself writes through
  // the queues' store.
  auto vc = dal.GetVCenter(ctx, vcenter_id);
  if (!vc) {
    log.Error(vc.error(), "Failed getting vCenter", "vcenterID", vcenter_id);
    return Errorf("failed getting vCenter %q: %w", vcenter_id, vc.error());
  }
  const auto alreadyInProgress = [&] {
    log.Info("vCenter collection already in progress", "vcenterID", vcenter_id);
    return Errorf("vCenter collection for %s is already in progress", vcenter_id);
  };
  // A record already marked in progress answers the same as a job the queue already holds.
  if (vc->InProgress) return alreadyInProgress();
  if (!vc->VCenter) return Errorf("failed getting vCenter %q: no vCenter record", vcenter_id);
  // The job writes through the queues' store, which closes when they stop.
  auto job = vcenterjob::NewVCenterJob(ctx, *jobsStore, *vc->VCenter, VCenterConfig());
  if (!job) {
    log.Error(job.error(), "Failed creating vCenter job", "vcenterID", vcenter_id);
    return Errorf("failed creating vCenter job %s: %w", vcenter_id, job.error());
  }

  // The mark goes on before the hand-over, so that a job ending at once cannot leave it set,
  // and only once the queue holds the vCenter for this job: a job of the vCenter that a dispatch
  // queued keeps the record to itself, and a refused hand-over gives it back before another
  // job of the vCenter can be queued.
  Error prevError, prevWarning;
  // Set only when the claimed hook wrote the mark, so the refused hook restores nothing it did not
  // change.
  bool marked = false;
  queue::Queue::Hooks hooks;
  // Runs when the queue accepts the vCenter for this job: it saves the record's error and warning
  // so they can be put back, then marks it in progress with both cleared.
  hooks.claimed = [&] {
    Status st = dal.UpdateVCenter(ctx, vcenter_id, [&](vcenter::Out& o) {
      prevError = o.CollectionError;
      prevWarning = o.CollectionWarning;
      o.InProgress = true;
      o.CollectionError = Error();
      o.CollectionWarning = Error();
    });
    // A failed update leaves the record as it was, and the job is not told it was marked.
    if (!st) {
      log.Error(st.error(), "Failed to update vCenter status to InProgress", "vcenterID",
                vcenter_id);
      return;
    }
    marked = true;
    (*job)->MarkedInProgress(true);
  };
  // Runs when the hand-over fails; the job learns it holds no mark, and a mark this call wrote is
  // undone.
  hooks.refused = [&] {
    (*job)->MarkedInProgress(false);
    if (!marked) return;
    // WithoutCancel lets the restore go through even when the refusal came from a cancelled
    // context.
    Status restored = dal.UpdateVCenter(WithoutCancel(ctx), vcenter_id, [&](vcenter::Out& o) {
      o.InProgress = false;
      o.CollectionError = prevError;
      o.CollectionWarning = prevWarning;
    });
    if (!restored) {
      log.Error(restored.error(), "Failed to update vCenter status to not InProgress",
                "vcenterID", vcenter_id);
    }
  };
  Status st = q->Enqueue(ctx, *job, hooks);
  if (st) return Ok();

  // A job of this vCenter already queued or running gives the same in-progress answer as the
  // record check.
  if (Is<queue::AlreadyQueuedError>(st.error())) return alreadyInProgress();
  // When the caller's context ended, its error is returned unwrapped.
  if (ctx.IsDone()) {
    log.Error(st.error(), "Context canceled while trying to send job");
    return st.error();
  }
  log.Error(st.error(), "Failed to send vCenter job", "vcenterID", vcenter_id);
  return Errorf("failed to send vCenter job %s: %w", vcenter_id, st.error());
}

Status Manager::StopVCenterCollection(const Context& parent, dataaccess::InstalledModeDAL& dal,
                                      const std::string& vcenter_id) {
  const applogger::Logger log =
      applogger::FromContextOrDiscard(parent).WithName("StopVCenterCollection");
  const Context ctx = applogger::NewContext(parent, log);
  std::shared_ptr<queue::Queue> q;
  {
    std::lock_guard lock(mu_);
    q = vcenterCollection_;
  }
  if (!q) return NewError("the periodic collector is not running");
  // If the queue cannot stop the job, the record's mark is left alone.
  if (Status st = q->StopJob(vcenter_id); !st) {
    log.Error(st.error(), "Failed to stop vCenter collection job", "vcenterID", vcenter_id);
    return Errorf("failed to stop vCenter collection job for %s: %w", vcenter_id, st.error());
  }
  // A failed clear of the mark is only logged; the stop itself still succeeded.
  Status st = dal.UpdateVCenter(ctx, vcenter_id, [](vcenter::Out& o) { o.InProgress = false; });
  if (!st) {
    log.Error(st.error(), "Failed to update vCenter status to not InProgress", "vcenterID",
              vcenter_id);
  }
  log.Info("Successfully stopped vCenter collection job", "vcenterID", vcenter_id);
  return Ok();
}

void Manager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!ctxCancel_) return;
    // Cancelling under mu_ pairs with the dispatch check: a dispatch either was counted before
    // this or now sees an ended context and returns uncounted.
    ctxCancel_();
  }
  // Waits outside the lock; counted runs no longer need mu_, and their sends into a full queue end
  // with the cancelled context.
  wg_.Wait();
  // Queues stop only after every dispatch run ended, so none sends into a stopped queue.
  guestFullCollection_->Stop();
  guestPerfCollection_->Stop();
  vcenterCollection_->Stop();
  // Closed last so the result handler's final writes still reach the store, and an abandoned job
  // writes nothing afterwards.
  if (jobsStore_) jobsStore_->Close(Background());
}

}  // namespace kavet::periodiccollector
