/*
 * Runs one guest job. Execute stamps the record's collection time, collects the server into memory
 * through the collector, and turns the single "VM" item of the result into frame records through
 * extractFrames and the injected frame conversion. The returned guestJobResult shares the job
 * record, so the error, error type and duration set here reach the result handler, which does the
 * writing. A failed collection or a failed frame extraction returns the result with the record's
 * error set and no frames. A partial collection keeps its frames and marks the record as partial.
 */
#include "base/format.h"
#include "base/uuid.h"
#include "cloud/trevanta/asset_frame.h"
#include "logging/applogger/applogger.h"
#include "service/periodiccollector/guest/guest.h"
#include "trv/conversion/fg2trv/fg2trv.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::guest {

namespace {

// Counts the frame's network connection entries, or returns 0 when any link from MachineDetails
// down to Connections is missing; performance mode uses this to drop empty network frames.
size_t connectionCount(const trevanta::AssetFrame& f) {
  if (!f.MachineDetails || !f.MachineDetails->GuestOs || !f.MachineDetails->GuestOs->Runtime ||
      !f.MachineDetails->GuestOs->Runtime->NetworkInfo ||
      !f.MachineDetails->GuestOs->Runtime->NetworkInfo->Connections) {
    return 0;
  }
  return f.MachineDetails->GuestOs->Runtime->NetworkInfo->Connections->Entries.size();
}

}  // namespace

Job::Job(collectionjobs::Job record, std::string ip, dataaccess::InstalledModeDAL& dal,
         dataitem::URLPtr url, std::string method, collectors::CollectorPtr collector,
         std::optional<schedule::OptOutSchedule> optout, Duration timeout, FramesFunc frames,
         Clock& clock)
    : record_(std::make_shared<collectionjobs::Job>(std::move(record))),
      ip_(std::move(ip)),
      dal_(&dal),
      url_(std::move(url)),
      method_(std::move(method)),
      collector_(std::move(collector)),
      optout_(std::move(optout)),
      timeout_(timeout),
      frames_(std::move(frames)),
      clock_(&clock) {}

std::string Job::Type() const { return Sprintf("%s_%s", method_, record_->Mode); }

queue::JobResult Job::Execute(const Context& parent) {
  applogger::Logger log = applogger::FromContextOrDiscard(parent)
                              .WithName("GuestJob")
                              .WithValues("Job ID", record_->ID, "AssetID", record_->AssetID,
                                          "Mode", record_->Mode, "GuestCollectionMethod", method_,
                                          "URL", url_ ? url_->String() : std::string());
  Context ctx = applogger::NewContext(parent, log);
  const auto start = std::chrono::steady_clock::now();
  log.Info("Executing job started");
  // Logs the elapsed time on every return path, because the destructor runs whenever Execute
  // leaves scope.
  struct Finished {
    applogger::Logger& log;
    std::chrono::steady_clock::time_point start;
    ~Finished() {
      log.Info("Executing job finished", "ElapsedTime",
               Duration(std::chrono::steady_clock::now() - start));
    }
  } finished{log, start};

  record_->CollectedAt = clock_->Now();
  auto result = std::make_shared<guestJobResult>();
  result->job = record_;
  result->url = url_;
  result->ip = ip_;

  // On failure the error is kept on the record and collectionResult stays unset; the later
  // dereferences of collectionResult rely on the error check that returns first.
  auto collected = collector_->Collect(ctx, *dal_, url_);
  if (collected) {
    result->collectionResult = std::move(*collected);
  } else {
    record_->Error = collected.error();
  }
  record_->Duration = Duration(std::chrono::steady_clock::now() - start);
  // Only an authentication error gets a type here; any other failure, and a success, leaves
  // ErrorType empty until the warning check below.
  record_->ErrorType = (record_->Error && Is<internalerrors::AuthenticationError>(record_->Error))
                           ? collectionjobs::kAuthenticationError
                           : "";
  if (record_->Error) {
    log.Error(record_->Error, "Executing job failed");
    return result;
  }
  // A partial collection is kept, with the guest's warning as the job's error text.
  if (!result->collectionResult->Warning.empty()) {
    record_->Error = NewError(result->collectionResult->Warning);
    record_->ErrorType = collectionjobs::kPartialCollection;
  }

  auto frames = extractFrames(ctx, result->collectionResult->ExtractionResults);
  if (!frames) {
    log.Error(frames.error(), "extractFrames()");
    // Nothing usable was kept: the attempt counts as failed.
    record_->Error = Errorf("extractFrames: %v", frames.error());
    record_->ErrorType.clear();
    return result;
  }
  result->frames = std::move(*frames);
  for (const auto& f : result->frames) {
    std::string uuid, mac;
    if (f.Frame && f.Frame->MachineDetails) {
      uuid = f.Frame->MachineDetails->Uuid;
      if (f.Frame->MachineDetails->Network) mac = f.Frame->MachineDetails->Network->PrimaryMacAddress;
    }
    log.Info("Extracted Frame", "FrameID", f.ID, "Type", f.Type, "Uuid", uuid, "PrimaryMAC", mac,
             "Content", f.AssetFields());
  }
  return result;
}

Result<std::vector<frames::Frame>> Job::extractFrames(
    const Context& ctx, const std::vector<featureextractors::ExtractionResultPtr>& results) {
  // Gathers the "VM" items across all extraction results, skipping null results and null items;
  // exactly one is required, e.g. two VM items give "collection resulted in 2 PDIs (expected 1)".
  std::vector<dataitem::ParsedDataItemPtr> vms;
  for (const auto& r : results) {
    if (!r) continue;
    for (const auto& pdi : r->PDIs()) {
      if (pdi && pdi->AssetType == "VM") vms.push_back(pdi);
    }
  }
  if (vms.size() != 1) return Errorf("collection resulted in %v PDIs (expected 1)", vms.size());
  if (!frames_) return NewError("frame conversion is not available");

  // Wraps one converted frame as a record of this job: a new ID, the job's ID and collection time,
  // and the given type.
  auto record = [&](trevanta::AssetFrame&& af, const char* type) {
    frames::Frame f;
    f.ID = NewUUID();
    f.CollectionJobID = record_->ID;
    f.CollectedAt = record_->CollectedAt;
    f.Type = type;
    f.Frame = std::make_shared<trevanta::AssetFrame>(std::move(af));
    return f;
  };

  std::vector<frames::Frame> out;
  // Any mode other than performance builds guest and network frames and keeps all of them;
  // performance mode builds performance and network frames, dropping performance frames without
  // samples and network frames without connections. Either conversion failing fails the whole
  // extraction, so no partial frame set is returned.
  const bool perf = record_->Mode == collectionjobs::kModePerformance;
  if (!perf) {
    auto guest = frames_(ctx, *dal_, vms[0], FrameKind::FullMachineDetails);
    if (!guest) return guest.error();
    auto network = frames_(ctx, *dal_, vms[0], FrameKind::Network);
    if (!network) return network.error();
    for (auto& af : *guest) out.push_back(record(std::move(af), frames::kTypeGuest));
    for (auto& af : *network) out.push_back(record(std::move(af), frames::kTypeNetwork));
  } else {
    applogger::Logger log =
        applogger::FromContextOrDiscard(ctx).WithName("extractPerformanceFrames");
    auto perfFrames = frames_(ctx, *dal_, vms[0], FrameKind::Performance);
    if (!perfFrames) return perfFrames.error();
    auto network = frames_(ctx, *dal_, vms[0], FrameKind::Network);
    if (!network) return network.error();
    for (auto& af : *perfFrames) {
      if (!af.PerformanceSamples || af.PerformanceSamples->empty()) {
        log.Error(NewError("Performance frame is empty"), "Skipping performance frame");
        continue;
      }
      out.push_back(record(std::move(af), frames::kTypePerformance));
    }
    for (auto& af : *network) {
      if (connectionCount(af) == 0) {
        log.Debug("Skipping network frame");
        continue;
      }
      out.push_back(record(std::move(af), frames::kTypeNetwork));
    }
  }
  // The job's IP overrides the primary IP of every frame that was kept.
  for (auto& f : out) {
    if (f.Frame) fg2trv::OverridePrimaryIP(*f.Frame, ip_);
  }
  return out;
}

}  // namespace kavet::guest
