/*
 * Sends batches of frames through the report client with pacing, retries and a shared stop switch.
 * Handle records each batch's frame IDs and sizes into a Result, calls reportWithRetry, and trips
 * the Breaker when the batch spent its retry budget. reportWithRetry builds the request body once
 * and repeats report under the retry policy. report waits on the limiter for the batch's samples,
 * then makes one request under its own timeout.
 */
#include "trv/export/worker/worker.h"

#include "cloud/trevanta/asset_frame.h"
#include "logging/applogger/applogger.h"
#include "shared/restclient/restclient.h"
#include "trv/common/apierrors/apierrors.h"
#include "util/retry/retry.h"

namespace kavet::trvexport::worker {

namespace {
// There is no attempt cap, so retries end only on an error that is not retriable or when the retry
// context ends.
constexpr retry::BackoffPolicy kReportPolicy{std::chrono::seconds(1), std::chrono::seconds(10),
                                             retry::UnlimitedAttempts};
}  // namespace

int64_t SampleCount(const trevanta::AssetFrame& f) {
  return f.PerformanceSamples ? static_cast<int64_t>(f.PerformanceSamples->size()) : 0;
}

Breaker::Breaker(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

// Cancelling on destruction releases the context made in the constructor.
Breaker::~Breaker() { cancel_(Error()); }

void Breaker::Trip(const Context& logCtx, const std::string& source) {
  {
    std::lock_guard lock(mu_);
    // Only the first trip sets the error, logs and cancels; later calls from other workers return
    // here.
    if (err_) return;
    err_ = MakeError<RetryBudgetSpentError>();
  }
  applogger::FromContextOrDiscard(logCtx).Error(
      Err(), "Stopping upload run: Trevanta kept failing for the whole retry budget", "source",
      source);
  cancel_(Err());
}

Error Breaker::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Worker::Handle(const Context& ctx, const BatchQueue& batches, const ResultQueue& results,
                    Breaker* breaker) {
  const Context& work = breaker != nullptr ? breaker->ctx() : ctx;
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  for (;;) {
    std::optional<Batch> batch = batches->Receive(work);
    if (!batch) return;
    if (batch->Frames.empty()) continue;
    contracts::Result res;
    res.FrameIds.reserve(batch->Frames.size());
    res.SizesBytes.reserve(batch->Frames.size());
    for (const contracts::FrameWithMetadata& f : batch->Frames) {
      res.FrameIds.push_back(f.ID);
      res.SizesBytes.push_back(f.SizeBytes);
      res.TotalSizeBytes += f.SizeBytes;
    }
    const std::string source = batch->Source;
    Outcome out = reportWithRetry(work, *batch);
    // The batch is released before its Result is sent. Its frames have already been moved into the
    // request body.
    batch.reset();
    if (out.budgetSpent && breaker != nullptr) breaker->Trip(ctx, source);
    const int64_t frames = static_cast<int64_t>(res.FrameIds.size());
    if (out.err) {
      log.Error(out.err, "Report batch", "source", source, "frames", frames);
      const auto* apiErr = As<restclient::APIError>(out.err);
      // Only an API error with code 400 is marked not retryable; every other failure, timeouts
      // included, stays retryable for the caller.
      res.Retryable = !(apiErr != nullptr && apiErr->Code == 400);
      res.Err = std::move(out.err);
    } else {
      log.Info("Report batch", "source", source, "frames", frames);
    }
    res.StatusCodes = std::move(out.statusCodes);
    res.RequestTries = out.tries;
    // Results go out under ctx rather than work, so a batch that finishes after the breaker trips
    // still delivers its Result.
    if (!results->Send(ctx, std::move(res))) return;
  }
}

Worker::Outcome Worker::reportWithRetry(const Context& ctx, Batch& batch) {
  Outcome out;
  if (batch.Source.empty()) {
    out.err = NewError("batch has no source");
    return out;
  }
  auto [retryCtx, cancel] = WithTimeout(ctx, retryTimeout_);
  trevanta::Frames body;
  body.FramesData.reserve(batch.Frames.size());
  int64_t samples = 0;
  for (contracts::FrameWithMetadata& f : batch.Frames) {
    samples += SampleCount(*f.Frame);
    // Every frame must be non-null, which holds because Send drops null frames before batching. A
    // frame held only here is moved rather than copied, and each pointer is then released, so the
    // batch's frames cannot be read afterwards.
    if (f.Frame.use_count() == 1) {
      body.FramesData.push_back(std::move(*f.Frame));
    } else {
      body.FramesData.push_back(*f.Frame);
    }
    f.Frame.reset();
  }
  const int64_t frames = static_cast<int64_t>(batch.Frames.size());
  Status st = retry::WithPolicy(retryCtx, apierrors::IsRetriable, kReportPolicy, [&]() -> Status {
    ++out.tries;
    Status attempt = report(retryCtx, batch.Source, body, samples);
    if (attempt) {
      // The tallies count frames, not requests. A 50-frame batch that fails once with 503 and then
      // succeeds adds 50 to 503 and 50 to 200.
      out.statusCodes[200] += frames;
    } else if (const auto* apiErr = As<restclient::APIError>(attempt.error())) {
      out.statusCodes[apiErr->Code] += frames;
    }
    return attempt;
  });
  // The budget counts as spent only when the retry deadline expired while ctx was still live. A
  // stop caused by the breaker or by the caller therefore never trips it again.
  out.budgetSpent = !st && IsErr(retryCtx.Err(), ErrDeadlineExceeded()) && !ctx.IsDone();
  cancel();
  if (!st) out.err = st.error();
  return out;
}

Status Worker::report(const Context& ctx, const std::string& source,
                      const trevanta::Frames& body, int64_t samples) {
  // The limiter is waited on for every attempt, so retries also consume samples. A batch without
  // samples skips the wait.
  if (samples > 0) {
    if (Status st = limiter_->WaitN(ctx, static_cast<int>(samples)); !st) return st;
  }
  auto [reqCtx, cancel] = WithTimeout(ctx, requestTimeout_);
  auto reply =
      client_.ReportAssetFrames(reqCtx, clientOpts_.get(), parentPath_, source, body);
  cancel();
  if (!reply) return reply.error();
  return Ok();
}

}  // namespace kavet::trvexport::worker
