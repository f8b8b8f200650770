#include "service/periodiccollector/periodiccollector.h"

#include "logging/applogger/applogger.h"
#include "shared/dataaccess/interface.h"

namespace kavet::periodiccollector {

Manager::Manager(std::shared_ptr<collectors::Factory> factory, configuration::Conf conf,
                 guest::FramesFunc frames)
    : collectorsFactory_(std::move(factory)), conf_(std::move(conf)), frames_(std::move(frames)) {}

bool isDiscoveryClientTerminated(const Context& ctx, dataaccess::InstalledModeDAL& dal) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto settings = dal.GetInstalledModeSettings();
  if (!settings) {
    log.Error(settings.error(), "Failed getting installed mode settings");
    return true;
  }
  if (auto [terminated, reason] = settings->Terminated(); terminated) {
    log.Info("Skipping collection as discovery client has been terminated", "reason", reason);
    return true;
  }
  return ctx.IsDone();
}

void Manager::StartQueues(const Context& ctx, const configuration::Conf& conf,
                          dataaccess::InstalledModeDAL& dal) {
  std::lock_guard lock(mu_);
  if (ctxCancel_) return;
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("PeriodicCollector");
  auto [mctx, cancel] = WithCancel(applogger::NewContext(ctx, log));
  ctx_ = mctx;
  ctxCancel_ = cancel;
  conf_ = conf;
  dal_ = &dal;
  auto handler = std::make_shared<guest::ResultHandler>(
      dal, static_cast<int>(conf.CollectionResultBatchSize), conf.CollectionResultBatchTime);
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
    if (!ctxCancel_ || dal_ == nullptr) return;
    ctx = ctx_;
    if (isDiscoveryClientTerminated(ctx, *dal_)) return;
    wg_.Add();
  }
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg_};
  const bool perf = mode == collectionjobs::kModePerformance;
  guest::BuildEnv env{*dal_, *collectorsFactory_, conf_, frames_};
  guest::Dispatch(ctx, env, mode, perf ? conf_.PerformanceGuestFrequency : conf_.FullGuestFrequency,
                  perf ? *guestPerfCollection_ : *guestFullCollection_);
}

void Manager::RunCollectors(const Context& ctx, const configuration::Conf& conf,
                            dataaccess::InstalledModeDAL& dal, CronScheduler& scheduler) {
  StartQueues(ctx, conf, dal);
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx_);
  scheduler.Schedule(ConstantDelay(conf.DispatcherFrequency), "guestFullDispatch",
                     [this] { DispatchGuest(collectionjobs::kModeFull); },
                     [log] { log.Info("skip"); });
  scheduler.Schedule(ConstantDelay(conf.DispatcherFrequency), "guestPerfDispatch",
                     [this] { DispatchGuest(collectionjobs::kModePerformance); },
                     [log] { log.Info("skip"); });
  // The vCenter dispatch job joins here with the vCenter inventory package.
}

void Manager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!ctxCancel_) return;
    ctxCancel_();
  }
  wg_.Wait();
  guestFullCollection_->Stop();
  guestPerfCollection_->Stop();
  vcenterCollection_->Stop();
}

}  // namespace kavet::periodiccollector
