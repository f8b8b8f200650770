/*
 * Runs one upload of the frames waiting for export and ties the manager to the cron scheduler.
 * Options are closures applied in order to a default options struct, so a later option for the
 * same field wins. run checks the settings and connectivity, then starts two tasks in one
 * TaskGroup: streamFramesPendingExport fills a bounded frame channel from the store, and the
 * export job drains it and pushes results into a second bounded channel. run consumes that channel
 * on the calling thread, writing each outcome back and summing analytics. Both channels hold
 * jobsPageSize items, so a slow consumer holds back the store reads.
 */
#include "service/trvupload/trvupload.h"

#include <filesystem>
#include <future>

#include "base/channel.h"
#include "base/format.h"
#include "base/taskgroup.h"
#include "cloud/trevanta/asset_frame.h"
#include "logging/applogger/applogger.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "trv/client/request/request.h"

namespace kavet::trvupload {

namespace {

// Bounds only the connectivity check; the export after it runs under the caller's context with no
// deadline of its own.
constexpr Duration kConnectivityTimeout = std::chrono::seconds(60);

// Cleans a slash-separated path as path.Clean does.
std::string CleanPath(const std::string& p) {
  // lexically_normal collapses "." and ".." segments and doubled slashes without touching the
  // filesystem, and generic_string keeps forward slashes on every platform.
  std::string out = std::filesystem::path(p).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace

// Each With* closure sets one field and checks nothing, so zero or negative values reach the
// options unchanged.
Option WithFrequency(Duration d) {
  return [d](options& o) { o.frequency = d; };
}
Option WithMaxFrameSize(int64_t bytes) {
  return [bytes](options& o) { o.maxFrameSize = bytes; };
}
Option WithLogFrameSampleRate(int n) {
  return [n](options& o) { o.logFrameSampleRate = n; };
}
Option WithWorkerOpts(trvexport::worker::Opts w) {
  // The worker options are copied into a new shared object on every application, so each options
  // struct gets its own pointer.
  return [w](options& o) { o.workerOpts = std::make_shared<trvexport::worker::Opts>(w); };
}

Context RunContext(const Context& ctx) { return applogger::ContextWithName(ctx, "TRVUpload"); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<DB> db, trvclient::Client& client,
                                    std::span<const Option> opts) {
  options o;
  // Options apply in span order; a later one for the same field overrides an earlier one.
  for (const Option& opt : opts) opt(o);
  return std::make_shared<Manager>(std::move(db), client, std::move(o));
}

std::shared_ptr<Manager> Start(const Context& ctx, std::shared_ptr<DB> db,
                               trvclient::Client& client, CronScheduler& cron,
                               std::span<const Option> opts) {
  options o;
  for (const Option& opt : opts) opt(o);
  // The frequency is read before o is moved into the manager, because the schedule still needs it
  // after the move.
  const Duration frequency = o.frequency;
  auto m = std::make_shared<Manager>(std::move(db), client, std::move(o));
  const Context runCtx = RunContext(ctx);
  const applogger::Logger log = applogger::FromContextOrDiscard(runCtx);
  // The job lambda holds its own shared_ptr to the manager, so the manager lives as long as the
  // scheduled job, whether or not the caller keeps the returned pointer.
  m->entryID = cron.Schedule(ConstantDelay(frequency), "trvupload",
                             DelayIfStillRunning(log, [m, runCtx, log] {
                               log.Info("Upload run started");
                               // A failed run is only logged; the schedule goes on, and the next
                               // run reads the store again.
                               if (Status st = m->run(runCtx); !st) {
                                 log.Error(st.error(), "Upload run failure");
                               } else {
                                 log.Info("Upload run completed");
                               }
                             }));
  return m;
}

Status Manager::streamFramesPendingExport(const Context& ctx,
                                          const trvexport::job::FrameQueue& q) {
  // The destructor closes the queue on every return path, including errors and cancellation, which
  // is how the export job learns that no more frames will come.
  struct Closer {
    const trvexport::job::FrameQueue& q;
    ~Closer() { q->Close(); }
  } closer{q};
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  std::optional<page::Cursor> cursor;
  for (;;) {
    auto page = db_->ListFramesPendingExport(ctx, o_.jobsPageSize, cursor);
    if (!page) return Errorf("DB.ListFramesPendingExport: %w", page.error());
    // An empty page ends the stream even if a cursor came back with it.
    if (page->Items.empty()) return Ok();
    for (frames::Frame& f : page->Items) {
      // A frame with no payload, or one that fails to encode, is logged and skipped; no status is
      // written for it in this run.
      Result<std::string> text =
          f.Frame ? trevanta::MarshalJSON(*f.Frame) : Result<std::string>(NewError("no asset frame"));
      if (!text) {
        log.Error(text.error(), "marshalJSON", "Collection Job ID", f.CollectionJobID);
        continue;
      }
      // The size handed to the job is the length of the JSON encoding, e.g. 1048577 for the test's
      // oversized guest frame, one byte over the default maxFrameSize.
      trvexport::contracts::FrameWithMetadata m{std::move(f.Frame), f.ID,
                                                static_cast<int64_t>(text->size()), f.Type};
      // A failed send is reported as the context's error, so a cancelled reader stops here instead
      // of reading more pages.
      if (!q->Send(ctx, std::move(m))) return ctx.Err();
    }
    if (!page->Cursors.Next) return Ok();
    cursor = std::move(page->Cursors.Next);
  }
}

Status Manager::run(const Context& ctx) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto s = db_->GetInstalledModeSettings();
  if (!s) return s.error();
  // An empty service-account key means offline mode: the run succeeds without touching the network
  // or the frames.
  if (s->SAKey.empty()) {
    log.Info("Skipping upload as client is in offline mode");
    return Ok();
  }
  auto clientOpts = request::OptionsFromDB(*db_);
  if (!clientOpts) return clientOpts.error();
  {
    auto [cctx, cancel] = WithTimeout(ctx, kConnectivityTimeout);
    Status st = client_.CheckConnectivity(cctx, clientOpts->get());
    // cancel runs right after the check, so the timer is released before the long export starts.
    cancel();
    if (!st) return Errorf("skipping upload as client can't connect to Trevanta: %w", st.error());
  }
  // The start time is taken after the connectivity check, so the analytics leave the check out.
  const Time start = Time::Now();

  // The export job.
  if (s->TRVSourcePath.empty()) return Errorf("skipping upload: %w", NewError("sourceID is empty"));
  const std::string region = s->Region();
  if (region.empty()) return Errorf("skipping upload: %w", NewError("region is empty"));
  if (s->ExportProject.empty()) {
    return Errorf("skipping upload: %w", NewError("export project is empty"));
  }
  // With export project "p1" and region "l1", this gives "projects/p1/locations/l1".
  const std::string parent = CleanPath("projects/" + s->ExportProject + "/locations/" + region);
  trvexport::job::Opts jobOpts;
  jobOpts.MaxFrameSize = o_.maxFrameSize;
  jobOpts.LogFrameSampleRate = o_.logFrameSampleRate;
  if (o_.workerOpts) {
    jobOpts.PoolOpts.WorkerOpts = std::make_shared<trvexport::worker::Opts>(*o_.workerOpts);
  }
  trvexport::job::Job job =
      trvexport::job::New(ctx, client_, *clientOpts, parent, s->TRVSourcePath, jobOpts);

  // One context for the reader, the job and its workers: cancelled, nothing stays blocked.
  auto [runCtx, cancelRun] = WithCancel(ctx);
  // readerCtx is a child of runCtx: cancelRun stops the reader, the job and its workers, while
  // cancelReader stops the store reader alone.
  auto [readerCtx, cancelReader] = WithCancel(runCtx);
  const size_t capacity = static_cast<size_t>(o_.jobsPageSize);
  auto frameQ = std::make_shared<Channel<trvexport::contracts::FrameWithMetadata>>(capacity);
  auto resultQ = std::make_shared<Channel<trvexport::contracts::Result>>(capacity);
  TaskGroup group;
  group.Go("streamFramesPendingExport",
           [this, rc = readerCtx, frameQ] { return streamFramesPendingExport(rc, frameQ); });
  // Send closes the results before it records why it stopped: the loop below waits for its end
  // before it reads that.
  auto sent = std::make_shared<std::promise<void>>();
  std::future<void> sendEnded = sent->get_future();
  // The job is captured by reference; every path out of run after this point waits for the group,
  // so job outlives the task.
  group.Go("exportJob", [&job, rc = runCtx, frameQ, resultQ, sent]() -> Status {
    // The promise is set in a destructor, so sendEnded is fulfilled however Send returns.
    struct Ended {
      std::shared_ptr<std::promise<void>> p;
      ~Ended() { p->set_value(); }
    } ended{sent};
    job.Send(rc, frameQ, resultQ);
    return Ok();
  });

  trvexport::job::ExportAnalyticsParams p;
  p.StartTime = start;
  int64_t results = 0;
  while (std::optional<trvexport::contracts::Result> r = resultQ->Receive()) {
    log.Info("Frames upload status", "frameIDs", r->FrameIds, "Error", r->Err, "Retriable",
             r->Retryable);
    std::optional<Time> uploadedAt;
    // A success counts frames, bytes and one request and stamps an upload time; a failure counts
    // frames and one request but no bytes.
    if (!r->Err) {
      uploadedAt = Time::Now();
      p.SentFrames += static_cast<int64_t>(r->FrameIds.size());
      p.SentBytes += r->TotalSizeBytes;
      ++p.SentRequests;
    } else {
      p.FailedFrames += static_cast<int64_t>(r->FrameIds.size());
      ++p.FailedRequests;
    }
    for (const auto& [code, n] : r->StatusCodes) p.Statuses[code] += n;
    if (Status st =
            db_->UpdateFramesUploadStatus(ctx, r->FrameIds, uploadedAt, r->Err, r->Retryable);
        !st) {
      // The run context is cancelled so that the reader, the job and the workers stop, and the
      // group is waited on so no task still uses job or the channels; no analytics are sent on
      // this path.
      cancelRun();
      (void)group.Wait();
      return Errorf("DB.UpdateFramesUploadStatus(%v): %w", r->FrameIds, st.error());
    }
    // These sums are updated only after the status write succeeds.
    p.FrameSizes.insert(p.FrameSizes.end(), r->SizesBytes.begin(), r->SizesBytes.end());
    ++results;
    p.RequestTries += r->RequestTries;
    p.TotalBytes += r->TotalSizeBytes;
  }
  // An export stopped early leaves the reader waiting to hand over frames.
  sendEnded.wait();
  const Error stopped = job.Err();
  if (stopped) cancelReader();
  job.SendAnalytics(ctx, p);
  // The error is recorded only when results came back but none succeeded; a run with nothing
  // pending has no results and records nothing.
  if (p.SentFrames == 0 && results > 0) {
    analyticsctx::FromContextOrDiscard(ctx)->CollectError(ctx, van4::kNoDataSentToTrevanta);
  }
  Status st = group.Wait();
  cancelReader();
  cancelRun();
  // The job's stop error takes precedence over the tasks' status.
  if (stopped) return stopped;
  return st;
}

}  // namespace kavet::trvupload
