/*
 * Validates, logs and batches asset frames for one export, and reports the analytics of a run. New
 * fills in the default options and builds the pool with a rate limiter whose burst is the batch
 * sample cap. Send starts the pool's Handle on a task of its own and reads frames from the input
 * queue. Frames that are too large or have too many samples go straight to the result queue as
 * non-retryable Results. The rest build up the pending batch held in nextBatchFrames_,
 * nextBatchSize_ and nextBatchSamples_, which queueBatch flushes into the batch channel. Outline
 * and OutlineValue build the value-free description used in sampled logs.
 */
#include "trv/export/job/job.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "base/waitgroup.h"
#include "cloud/trevanta/asset_frame.h"
#include "logging/applogger/applogger.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/scheduling_events.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::trvexport::job {

namespace {

// The encoded size of one list of the frame, 0 when absent or when it cannot be encoded.
template <class T>
int64_t ListBytes(const std::vector<T>* list) {
  if (list == nullptr) return 0;
  // The size comes from encoding the whole list. Only SizeEvent calls this, and Send calls
  // SizeEvent only for frames it has already rejected as too large.
  auto text = ToJSON(*list);
  return text ? static_cast<int64_t>(text->size()) : 0;
}

// Builds the analytics event for a frame rejected as too large. The total size and type are always
// set, and each machine-details list that is present adds its encoded size. A missing frame,
// machine details or guest OS ends the walk early, so the remaining byte fields keep their
// defaults.
van4::FrameSizeExceedsLimitEvent SizeEvent(const contracts::FrameWithMetadata& f) {
  van4::FrameSizeExceedsLimitEvent e;
  e.TotalSizeBytes = f.SizeBytes;
  e.FrameType = f.Type;
  if (!f.Frame || !f.Frame->MachineDetails) return e;
  const trevanta::MachineDetails& md = *f.Frame->MachineDetails;
  if (md.Disks && md.Disks->Disks) e.DisksBytes = ListBytes(&md.Disks->Disks->Entries);
  if (!md.GuestOs) return e;
  if (const auto& c = md.GuestOs->Config) {
    if (c->Fstab) e.FstabBytes = ListBytes(&c->Fstab->Entries);
    if (c->Hosts) e.HostsBytes = ListBytes(&c->Hosts->Entries);
  }
  if (const auto& r = md.GuestOs->Runtime) {
    if (r->NetworkInfo && r->NetworkInfo->Connections) {
      e.ConnectionsBytes = ListBytes(&r->NetworkInfo->Connections->Entries);
    }
    if (r->InstalledApps) e.AppsBytes = ListBytes(&r->InstalledApps->Entries);
    if (r->OpenFileList) e.OpenFilesBytes = ListBytes(&r->OpenFileList->Entries);
    // The lists the frames fill are processes.processes and services.services.
    if (r->Processes) {
      e.ProcessesBytes = ListBytes(r->Processes->Processes.empty() ? &r->Processes->Entries
                                                                   : &r->Processes->Processes);
    }
    if (r->Services) {
      e.ServicesBytes = ListBytes(r->Services->Services.empty() ? &r->Services->Entries
                                                                : &r->Services->Services);
    }
  }
  return e;
}

// Wraps one rejected frame as a Result of its own, with its ID and size, so the caller accounts
// for it like a batch of one. It is not retryable because resending the same frame would fail the
// same size or sample check again.
contracts::Result Rejected(const contracts::FrameWithMetadata& f, const char* reason) {
  contracts::Result r;
  r.FrameIds = {f.ID};
  r.TotalSizeBytes = f.SizeBytes;
  r.SizesBytes = {f.SizeBytes};
  r.Err = NewError(reason);
  r.Retryable = false;
  return r;
}

// Member names are kept; values never are. Maps keep only their size.
bool IsMap(std::string_view key) {
  // These keys hold free-form maps. OutlineValue records only their size and does not descend into
  // them, while any other object is outlined member by member.
  return key == "attributes" || key == "labels" || key == "structuredAttributes";
}

// Declared ahead because Outline and OutlineValue call each other.
void Outline(std::string& out, std::string_view json, int depth);

// Appends the member name. An array then adds its element count and encoded length, and an object
// adds its encoded length followed by its own outline. A scalar adds nothing after its name, so
// its value never reaches the log. Example: key disks with raw [1,2,3] appends disks[3 entries, 7
// B].
void OutlineValue(std::string& out, std::string_view key, std::string_view raw, int depth) {
  out += key;
  if (raw.empty()) return;
  if (raw.front() == '[') {
    JsonReader r(raw);
    int64_t n = 0;
    // Only top-level elements are counted, and Skip steps over each one however deeply it nests.
    if (r.BeginArray()) {
      while (r.NextElement()) {
        r.Skip();
        ++n;
      }
    }
    out += Sprintf("[%d entries, %d B]", n, raw.size());
  } else if (raw.front() == '{') {
    out += Sprintf("{%d B}", raw.size());
    // The depth limit of 8 bounds the recursion; deeper objects show only their size.
    if (!IsMap(key) && depth < 8) Outline(out, raw, depth + 1);
  }
}

// Writes the object's members in parentheses, separated by spaces. Input that is not an object
// adds nothing.
void Outline(std::string& out, std::string_view json, int depth) {
  JsonReader r(json);
  if (!r.BeginObject()) return;
  out += "(";
  bool first = true;
  std::string_view key;
  while (r.NextMember(key)) {
    std::string name(key);
    std::string_view raw = r.RawValue();
    if (!first) out += " ";
    first = false;
    OutlineValue(out, name, raw, depth);
  }
  out += ")";
}

}  // namespace

std::vector<std::string> FrameIDs(const trevanta::AssetFrame& f) {
  std::vector<std::string> ids;
  if (!f.MachineDetails) return ids;
  // The uuid comes first, then the MAC address. A frame without machine details yields an empty
  // list.
  if (!f.MachineDetails->Uuid.empty()) ids.push_back(f.MachineDetails->Uuid);
  if (f.MachineDetails->Network && !f.MachineDetails->Network->PrimaryMacAddress.empty()) {
    ids.push_back(f.MachineDetails->Network->PrimaryMacAddress);
  }
  return ids;
}

std::string FrameOutline(const trevanta::AssetFrame& f, std::string_view json) {
  // The header carries the IDs, the trace token and the total JSON size; Outline of the same JSON
  // at depth 0 follows it.
  std::string out = Sprintf("IDs=%v traceToken=%s frame{%d B}", FrameIDs(f), f.TraceToken,
                            json.size());
  Outline(out, json, 0);
  return out;
}

Job New(const Context& ctx, trvclient::Client& client,
        std::shared_ptr<const trvclient::ClientOptions> clientOpts, const std::string& parentPath,
        const std::string& source, Opts& opts) {
  // The order matters because BatchQueueSize depends on the worker count. With 0 workers and a
  // queue size of 0, workers become 10 and the queue becomes 20.
  if (opts.PoolOpts.Workers == 0) opts.PoolOpts.Workers = pool::kDefaultWorkers;
  if (opts.BatchQueueSize == 0) opts.BatchQueueSize = 2 * opts.PoolOpts.Workers;
  if (opts.MaxBatchSize == 0) opts.MaxBatchSize = kDefaultMaxBatchSize;
  if (opts.MaxFrameSize == 0) opts.MaxFrameSize = kDefaultMaxFrameSize;
  if (opts.MaxBatchSampleCount == 0) opts.MaxBatchSampleCount = kDefaultMaxBatchSampleCount;
  if (opts.MaxSamplesPerSecond == 0) opts.MaxSamplesPerSecond = kDefaultMaxSamplesPerSecond;
  if (opts.LogFrameSampleRate == 0) opts.LogFrameSampleRate = kDefaultLogFrameSampleRate;
  // The burst equals the batch sample cap, so any batch within the cap can be granted. With the
  // defaults, a full 10,000-sample batch starting from an empty limiter waits about 4 s of refill
  // at 2,500 per second.
  std::shared_ptr<rate::Limiter> limiter =
      rate::NewLimiter(static_cast<rate::Limit>(opts.MaxSamplesPerSecond), opts.MaxBatchSampleCount);
  Job j;
  j.pool_ = pool::New(ctx, client, std::move(clientOpts), parentPath, limiter, opts.PoolOpts);
  j.source_ = source;
  // Because opts is changed in place, both the caller's opts and opts_ hold the filled-in values.
  j.opts_ = opts;
  return j;
}

// Queues the pending batch, if any, and then resets the pending state. The result of Send is
// ignored, so a batch that cannot be queued is dropped here.
void Job::queueBatch(const Context& work, const worker::BatchQueue& q) {
  if (!nextBatchFrames_.empty()) {
    (void)q->Send(work, worker::Batch{source_, std::move(nextBatchFrames_)});
  }
  nextBatchFrames_.clear();
  nextBatchSize_ = 0;
  nextBatchSamples_ = 0;
}

void Job::Send(const Context& ctx, const FrameQueue& in, const worker::ResultQueue& out) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto collector = analyticsctx::FromContextOrDiscard(ctx);
  // The input loop and the batch sends wait on work, the breaker's context, so a tripped breaker
  // stops intake. Rejection Results go out under ctx, so they still reach the caller.
  worker::Breaker breaker(ctx);
  const Context& work = breaker.ctx();
  // The channel is bounded, so once BatchQueueSize batches are waiting, queueBatch blocks and Send
  // stops reading frames until a worker takes one.
  auto batches = std::make_shared<Channel<worker::Batch>>(static_cast<size_t>(opts_.BatchQueueSize));
  WaitGroup wg;
  // The breaker is captured by reference. The wg.Wait below keeps it alive for the whole run of
  // the pool's task.
  Go("trvexport.pool", [this, ctx, batches, out, &breaker] {
    pool_.Handle(ctx, batches, out, &breaker);
  }, wg);

  int64_t accepted = 0;
  for (;;) {
    std::optional<contracts::FrameWithMetadata> f = in->Receive(work);
    if (!f) break;
    // A frame without content is dropped without any Result.
    if (!f->Frame) continue;
    const std::vector<std::string> ids = FrameIDs(*f->Frame);
    if (f->SizeBytes > opts_.MaxFrameSize) {
      log.Error(NewError("frame size exceeds limit"), "validateFrameSize", "size", f->SizeBytes,
                "limit", opts_.MaxFrameSize, "IDs", ids, "type", f->Type);
      collector->CollectEvent(ctx, SizeEvent(*f).ToEvent());
      // If the Result cannot be sent, the loop ends. The pending batch is still queued afterwards
      // unless work has ended.
      if (!out->Send(ctx, Rejected(*f, "frame size exceeds limit"))) break;
      continue;
    }
    const int64_t samples = worker::SampleCount(*f->Frame);
    if (samples > opts_.MaxBatchSampleCount) {
      // The limiter could never grant it: retrying would never end.
      log.Error(NewError("frame sample count exceeds limit"), "validateFrameSampleCount",
                "samples", samples, "limit", opts_.MaxBatchSampleCount, "IDs", ids, "type",
                f->Type);
      if (!out->Send(ctx, Rejected(*f, "frame sample count exceeds limit"))) break;
      continue;
    }
    // Every LogFrameSampleRate-th accepted frame also logs its outline, starting with the first.
    // With the default of 100, that is accepted frames 0, 100, 200 and so on. Rejected frames do
    // not advance the count.
    if (opts_.LogFrameSampleRate != 0 && accepted % opts_.LogFrameSampleRate == 0) {
      auto text = trevanta::MarshalJSON(*f->Frame);
      log.Info("Send", "SizeBytes", f->SizeBytes, "IDs", ids, "Type", f->Type, "Trace token",
               f->Frame->TraceToken, "Content",
               FrameOutline(*f->Frame, text ? std::string_view(*text) : std::string_view()));
    } else {
      log.Info("Send", "SizeBytes", f->SizeBytes, "IDs", ids, "Type", f->Type, "Trace token",
               f->Frame->TraceToken);
    }
    ++accepted;
    // The pending batch is flushed before a frame that would push it past either cap, so a batch
    // never exceeds them. Example: with 900,000 bytes pending, a 200,000-byte frame flushes the
    // batch and starts a new one.
    if (opts_.MaxBatchSize < f->SizeBytes + nextBatchSize_ ||
        opts_.MaxBatchSampleCount < samples + nextBatchSamples_) {
      queueBatch(work, batches);
    }
    nextBatchSize_ += f->SizeBytes;
    nextBatchSamples_ += samples;
    nextBatchFrames_.push_back(std::move(*f));
  }
  // The last partial batch is queued only while work is live. If the breaker tripped or ctx ended,
  // its frames are discarded without a Result.
  if (!work.IsDone()) queueBatch(work, batches);
  nextBatchFrames_.clear();
  // Closing the channel lets the workers return once it drains. Wait returns only after the pool
  // has closed out, so the breaker's error is read after every worker has finished.
  batches->Close();
  wg.Wait();
  stopErr_ = breaker.Err();
}

void Job::SendAnalytics(const Context& ctx, const ExportAnalyticsParams& p) const {
  const int64_t durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Time::Now().Sub(p.StartTime)).count();
  std::vector<int64_t> sizes = p.FrameSizes;
  std::sort(sizes.begin(), sizes.end());
  const size_t n = sizes.size();
  // Percentiles are taken from the sorted sizes by index, without interpolation. For 10 sizes, p50
  // is index 5 and p90 is index 9; an empty list gives 0.
  const int64_t p50 = n == 0 ? 0 : sizes[n / 2];
  const int64_t p90 = n == 0 ? 0 : sizes[(9 * n) / 10];
  const int64_t totalRequests = p.SentRequests + p.FailedRequests;
  // The average request size divides all bytes by every request, sent or failed. The
  // frames-per-request average divides all frames by sent requests only.
  const int64_t avgRequest = totalRequests == 0 ? 0 : p.TotalBytes / totalRequests;
  const int64_t avgFrames =
      p.SentRequests == 0 ? 0 : (p.SentFrames + p.FailedFrames) / p.SentRequests;
  const std::string actionID = uuidctx::FromContextOrEmpty(ctx);
  auto collector = analyticsctx::FromContextOrDiscard(ctx);

  van4::ExportTRVEvent e;
  e.ActionID = actionID;
  e.SentFrames = p.SentFrames;
  e.FailedFrames = p.FailedFrames;
  e.UnsupportedFrames = p.UnsupportedFrames;
  e.SentRequests = p.SentRequests;
  e.RequestsTries = p.RequestTries;
  // Tries minus sent requests: 12 tries with 10 sent requests gives 2.
  e.FailedRequestsTries = p.RequestTries - p.SentRequests;
  // Integer division truncates to whole MiB, so 3,000,000 bytes gives 2.
  e.SentMiB = p.SentBytes / 1048576;
  e.AverageFrameSize = avgRequest;  // bytes per request, as the event has always carried
  e.P50FrameSize = p50;
  e.P90FrameSize = p90;
  e.AverageFramesPerRequest = avgFrames;
  e.AverageRequestSize = avgRequest;
  e.DurationMsec = durationMs;
  collector->CollectEvent(ctx, e.ToEvent());

  van4::ExportTRVStatusCodes s;
  s.ActionID = actionID;
  auto count = [&](int code) {
    auto it = p.Statuses.find(code);
    return it == p.Statuses.end() ? int64_t{0} : it->second;
  };
  s.Status200 = count(200);
  s.Status500 = count(500);
  s.Status429 = count(429);
  s.Status403 = count(403);
  s.Status400 = count(400);
  s.Status503 = count(503);
  // Among codes other than the six named ones, OtherStatuses counts distinct codes and
  // TopOtherStatus takes the most frequent. On a tie the lowest code wins, because the map
  // iterates in ascending order and only a strictly larger count replaces the current one.
  int64_t top = -1;
  for (const auto& [code, c] : p.Statuses) {
    if (code == 200 || code == 500 || code == 429 || code == 403 || code == 400 || code == 503) {
      continue;
    }
    ++s.OtherStatuses;
    if (c > top) {
      top = c;
      s.TopOtherStatus = code;
    }
  }
  collector->CollectEvent(ctx, s.ToEvent());
}

}  // namespace kavet::trvexport::job
