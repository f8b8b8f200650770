// Periodic guest collections: the dispatcher that queues one job per due server (Dispatch and
// the SSH, WMI and VMware Tools builders), the guest Job that collects one server in memory and
// builds its frames, and the ResultHandler that stores the results of both guest queues in
// batches. Jobs write nothing; the handler is the only writer of guest results.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "service/configuration/configuration.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/frames/frames.h"
#include "service/internal/schedule/schedule.h"
#include "service/internal/servers/servers.h"
#include "service/periodiccollector/collectors/collectors.h"
#include "service/periodiccollector/queue/queue.h"

namespace kavet::trevanta {
struct AssetFrame;
}

namespace kavet::guest {

// Which part of a machine one frame conversion builds.
enum class FrameKind { FullMachineDetails, Network, Performance };

// The frame conversion of one "VM" item with one option, source type "guest".
using FramesFunc = std::function<Result<std::vector<trevanta::AssetFrame>>(
    const Context&, dataaccess::InstalledModeDAL&, const dataitem::ParsedDataItemPtr&, FrameKind)>;

class Job;

// What one guest job gives back to its queue.
class guestJobResult final : public queue::JobResultBase {
 public:
  std::shared_ptr<collectionjobs::Job> job;
  std::optional<collectors::CollectionResult> collectionResult;
  dataitem::URLPtr url;
  std::string ip;
  std::vector<frames::Frame> frames;
};

class Job final : public queue::CollectionJob {
 public:
  Job(collectionjobs::Job record, std::string ip, dataaccess::InstalledModeDAL& dal,
      dataitem::URLPtr url, std::string method, collectors::CollectorPtr collector,
      std::optional<schedule::OptOutSchedule> optout, Duration timeout, FramesFunc frames,
      Clock& clock = RealClock());

  std::string AssetID() const override { return record_->AssetID; }
  queue::JobResult Execute(const Context& ctx) override;
  Status Stop() override { return Ok(); }
  Duration Timeout() const override { return timeout_; }
  // "%s_%s": method and mode, as SSH_Full.
  std::string Type() const override;

  const collectionjobs::Job& Record() const { return *record_; }
  const dataitem::URLPtr& URL() const { return url_; }
  const std::string& IP() const { return ip_; }
  const std::string& GuestCollectionMethod() const { return method_; }

  // The frames of the one "VM" item among the results, by the record's mode.
  Result<std::vector<frames::Frame>> extractFrames(
      const Context& ctx, const std::vector<featureextractors::ExtractionResultPtr>& results);

 private:
  std::shared_ptr<collectionjobs::Job> record_;
  std::string ip_;
  dataaccess::InstalledModeDAL* dal_;
  dataitem::URLPtr url_;
  std::string method_;
  collectors::CollectorPtr collector_;
  std::optional<schedule::OptOutSchedule> optout_;
  Duration timeout_;
  FramesFunc frames_;
  Clock* clock_;
};

// What the builders and the dispatcher need besides the server.
struct BuildEnv {
  dataaccess::InstalledModeDAL& dal;
  collectors::Factory& factory;
  const configuration::Conf& conf;
  FramesFunc frames;
  Clock& clock = RealClock();
};

Result<std::shared_ptr<Job>> NewSSHJob(const Context& ctx, const BuildEnv& env,
                                       const servers::Server& server,
                                       const std::optional<schedule::OptOutSchedule>& optout,
                                       const collectionjobs::CollectionMode& mode);
Result<std::shared_ptr<Job>> NewWMIJob(const Context& ctx, const BuildEnv& env,
                                       const servers::Server& server,
                                       const std::optional<schedule::OptOutSchedule>& optout,
                                       const collectionjobs::CollectionMode& mode);
Result<std::shared_ptr<Job>> NewVMwareToolsJob(
    const Context& ctx, const BuildEnv& env, const servers::Server& server,
    const std::optional<schedule::OptOutSchedule>& optout,
    const collectionjobs::CollectionMode& mode);
// By the server's collection method; UnsupportedGuestCollectionMethod for any other.
Result<queue::JobPtr> createAssetJob(const Context& ctx, const BuildEnv& env,
                                     const servers::Server& server,
                                     const std::optional<schedule::OptOutSchedule>& optout,
                                     const collectionjobs::CollectionMode& mode);

// One dispatch run of the mode: lists the due servers and enqueues a job per server. A server
// whose asset is busy in the queue is skipped and not counted.
void Dispatch(const Context& ctx, const BuildEnv& env, const collectionjobs::CollectionMode& mode,
              Duration frequency, queue::Queue& jobs);

// Stores guest results; shared by the full and performance queues, stateless.
class ResultHandler final : public queue::CollectionResultHandler {
 public:
  ResultHandler(dataaccess::InstalledModeDAL& dal, int batch_size, Duration batch_timeout)
      : dal_(&dal), batchSize_(batch_size), batchTimeout_(batch_timeout) {}
  int BatchSize() const override { return batchSize_; }
  Duration BatchTimeout() const override { return batchTimeout_; }
  void Handle(const Context& ctx, const std::vector<queue::JobResult>& results) override;

 private:
  dataaccess::InstalledModeDAL* dal_;
  int batchSize_;
  Duration batchTimeout_;
};

}  // namespace kavet::guest
