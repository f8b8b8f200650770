// The collection manager: owns the full guest, performance guest and vCenter queues, puts the
// three dispatch jobs on the service's cron scheduler (skip-while-running), starts and stops the
// collection of one vCenter for the API, and stops it all in order. Dispatching pauses while the
// discovery client is deleted or expired; the manual vCenter trigger does not.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/cron.h"
#include "base/waitgroup.h"
#include "service/configuration/configuration.h"
#include "service/periodiccollector/collectors/collectors.h"
#include "service/periodiccollector/guest/guest.h"
#include "service/periodiccollector/queue/queue.h"
#include "service/periodiccollector/vcenter/vcenter.h"

namespace kavet::periodiccollector {

class Manager {
 public:
  Manager(std::shared_ptr<collectors::Factory> factory, configuration::Conf conf,
          guest::FramesFunc frames = {});

  // Starts the queues and registers the dispatch jobs. Once; never fails.
  void RunCollectors(const Context& ctx, const configuration::Conf& conf,
                     dataaccess::InstalledModeDAL& dal, CronScheduler& scheduler);

  // Cancels the manager context, waits for dispatch runs in progress, then stops the full,
  // performance and vCenter queues in that order and closes the jobs' store handle. Returns at
  // once before RunCollectors.
  void Stop();

  // One tick of a guest dispatch job (what the scheduler runs): the termination check, then
  // Dispatch of the mode. For tools that drive one tick by hand.
  void DispatchGuest(const collectionjobs::CollectionMode& mode);
  // One tick of the vCenter dispatch job; the IDs of the vCenters it queued.
  std::vector<std::string> DispatchVCenter();

  // Queues the collection of one vCenter, whatever its dueness and the discovery client's
  // state. The record is marked in progress (error and warning cleared) before the hand-over and
  // restored when the queue refuses the job; "vCenter collection for %s is already in progress"
  // when the record says so or the vCenter's job is queued or running.
  Status TriggerVCenterCollection(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                  const std::string& vcenter_id);
  // Cancels the vCenter's executing job and clears the record's mark.
  Status StopVCenterCollection(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                               const std::string& vcenter_id);

  // The vCenter job settings of the configuration.
  vcenterjob::Config VCenterConfig() const;

  // The queues; null before RunCollectors.
  std::shared_ptr<queue::Queue> FullQueue() const { return guestFullCollection_; }
  std::shared_ptr<queue::Queue> PerfQueue() const { return guestPerfCollection_; }
  std::shared_ptr<queue::Queue> VCenterQueue() const { return vcenterCollection_; }

  // Starts the queues without registering any scheduler job (RunCollectors does both).
  void StartQueues(const Context& ctx, const configuration::Conf& conf,
                   dataaccess::InstalledModeDAL& dal);

 private:
  std::mutex mu_;
  std::function<void()> ctxCancel_;
  Context ctx_;
  WaitGroup wg_;
  std::shared_ptr<queue::Queue> guestFullCollection_;
  std::shared_ptr<queue::Queue> guestPerfCollection_;
  std::shared_ptr<queue::Queue> vcenterCollection_;
  std::shared_ptr<collectors::Factory> collectorsFactory_;
  configuration::Conf conf_;
  guest::FramesFunc frames_;
  // The jobs' and the result handler's store: a shared handle closed once the queues have
  // stopped, so that a job the stop abandoned writes nothing more (the store itself when it
  // has no such handles).
  dataaccess::InstalledModeDAL* dal_ = nullptr;
  std::shared_ptr<dataaccess::InstalledModeDAL> jobsStore_;
};

// True to skip this tick: the settings cannot be read, the discovery client is terminated, or
// the context has ended.
bool isDiscoveryClientTerminated(const Context& ctx, dataaccess::InstalledModeDAL& dal);

}  // namespace kavet::periodiccollector
