// The frame export against an in-process Trevanta client whose replies a test scripts: batching
// by size and samples, rejections, retries and their status counts, the stop after a spent
// retry budget, the analytics and the frame outline of the log.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/task.h"

#include "cloud/trevanta/asset_frame.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/restclient/restclient.h"
#include "trv/client/trvclient/fake_client_test.h"
#include "trv/export/job/job.h"
#include "util/retry/retry.h"

namespace kavet::trvexport {
namespace {

using contracts::FrameWithMetadata;
using trvclient::testing::FakeClient;

FrameWithMetadata Frame(const std::string& id, int64_t size, int samples = 0) {
  auto f = std::make_shared<trevanta::AssetFrame>();
  f->TraceToken = "tt-" + id;
  // A positive count gives the frame a sample list built from that count, which is what the
  // batching and sample-limit cases measure; the Type text only labels the frame.
  if (samples > 0) f->PerformanceSamples.emplace(static_cast<size_t>(samples));
  return FrameWithMetadata{f, id, size, samples > 0 ? "Performance" : "Guest"};
}

// Retry waits end at once.
Context FastRetries(const Context& ctx) {
  // The channel is buffered and already holds a time, so every retry wait returns at once and
  // retry cases run without delay.
  return retry::WithTimeAfter(ctx, [](Duration) {
    auto ch = std::make_shared<Channel<Time>>(1);
    ch->TrySend(Time::Now());
    return ch;
  });
}

struct Outcome {
  std::vector<contracts::Result> results;
  Error stopErr;
};

Outcome Export(FakeClient& client, std::vector<FrameWithMetadata> frames, job::Opts opts = {},
           Context ctx = FastRetries(Background())) {
  auto clientOpts = std::make_shared<trvclient::ClientOptions>();
  job::Job j = job::New(ctx, client, clientOpts, "projects/p/locations/l",
                        "projects/p/locations/l/sources/s", opts);
  // One slot more than the frames lets every Send finish before the job starts reading, and Close
  // marks the end of the input.
  auto in = std::make_shared<Channel<FrameWithMetadata>>(frames.size() + 1);
  for (auto& f : frames) in->Send(std::move(f));
  in->Close();
  // 1000 slots let the job write all results without blocking, since they are only drained after
  // Send returns.
  auto out = std::make_shared<Channel<contracts::Result>>(1000);
  j.Send(ctx, in, out);
  Outcome r;
  while (auto res = out->TryReceive()) r.results.push_back(std::move(*res));
  // Send returning with a closed output is what lets the drain above see every result.
  EXPECT_TRUE(out->IsClosed());
  r.stopErr = j.Err();
  return r;
}

TEST(Job, BatchingAndRejections) {
  constexpr int64_t KiB = 1024, MiB = 1048576;
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int>> frames;  // size, samples
    std::vector<size_t> framesPerRequest;         // in request order (sorted)
    std::vector<std::string> rejected;            // error texts of the rejected frames
  } cases[] = {
      {"600 KiB frames travel one per request", {{600 * KiB, 0}, {600 * KiB, 0}, {600 * KiB, 0}},
       {1, 1, 1}, {}},
      {"200,000-byte frames five per request",
       {{200000, 0}, {200000, 0}, {200000, 0}, {200000, 0}, {200000, 0}, {200000, 0}}, {1, 5}, {}},
      {"exactly the limit passes alone, one byte more is rejected",
       {{100, 0}, {MiB, 0}, {MiB + 1, 0}, {100, 0}}, {1, 1, 1}, {"frame size exceeds limit"}},
      {"more samples than the burst is rejected for good",
       {{400, 12000}, {400, 1}}, {1}, {"frame sample count exceeds limit"}},
      {"samples close a batch", {{400, 6000}, {400, 4000}, {400, 1}}, {1, 2}, {}},
      {"no frames, no request", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    std::vector<FrameWithMetadata> frames;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      frames.push_back(Frame(std::to_string(i), c.frames[i].first, c.frames[i].second));
    }
    Outcome r = Export(client, frames);
    std::vector<size_t> perRequest;
    for (const auto& req : client.requests) perRequest.push_back(req.size());
    std::sort(perRequest.begin(), perRequest.end());
    EXPECT_EQ(perRequest, c.framesPerRequest);
    std::vector<std::string> rejected;
    size_t sent = 0;
    for (const auto& res : r.results) {
      if (res.Err) {
        rejected.push_back(res.Err.Message());
        // A rejected frame never reached Trevanta: no tries, no status codes, not retryable, and
        // exactly one frame per result.
        EXPECT_FALSE(res.Retryable);
        EXPECT_EQ(res.RequestTries, 0);
        EXPECT_TRUE(res.StatusCodes.empty());
        ASSERT_EQ(res.FrameIds.size(), 1u);
      } else {
        sent += res.FrameIds.size();
        EXPECT_EQ(res.RequestTries, 1);
      }
    }
    EXPECT_EQ(rejected, c.rejected);
    // Every input frame ends either in a sent request or in a rejection; none is lost or counted
    // twice.
    EXPECT_EQ(sent + rejected.size(), c.frames.size());
    for (const auto& s : client.sources) EXPECT_EQ(s, "projects/p/locations/l/sources/s");
  }
}

TEST(Job, RetriesAndStatusCounts) {
  struct Case {
    const char* name;
    std::deque<int> script;
    int tries;
    // Each attempt counts once per frame in the batch, e.g. two 503s for 2 frames give 4 and the
    // final 200 gives 2.
    std::map<int, int64_t> codes;  // for a batch of 2 frames
    bool failed, retryable;
  } cases[] = {
      {"503, 503, 200", {503, 503, 200}, 3, {{503, 4}, {200, 2}}, false, false},
      {"400 is final", {400}, 1, {{400, 2}}, true, false},
      {"403 is not retried but stays retriable", {403}, 1, {{403, 2}}, true, true},
      {"404 the same", {404}, 1, {{404, 2}}, true, true},
      {"429 then 200", {429, 200}, 2, {{429, 2}, {200, 2}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    client.script = c.script;
    Outcome r = Export(client, {Frame("a", 10), Frame("b", 20)});
    ASSERT_EQ(r.results.size(), 1u);
    const contracts::Result& res = r.results[0];
    EXPECT_EQ(res.RequestTries, c.tries);
    EXPECT_EQ(res.StatusCodes, c.codes);
    EXPECT_EQ(static_cast<bool>(res.Err), c.failed);
    if (c.failed) {
      EXPECT_EQ(res.Retryable, c.retryable);
    }
    EXPECT_EQ(res.FrameIds, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(res.SizesBytes, (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(res.TotalSizeBytes, 30);
    // A failure of a single request does not stop the export; only a spent retry budget does.
    EXPECT_FALSE(r.stopErr);
  }
}

TEST(Job, SpentRetryBudgetStopsTheExport) {
  FakeClient client;
  client.always = 503;
  job::Opts opts;
  // Two workers bound how many batches are in flight, hence at most two results below.
  opts.PoolOpts.Workers = 2;
  opts.PoolOpts.WorkerOpts = std::make_shared<worker::Opts>();
  opts.PoolOpts.WorkerOpts->RetryRequestTimeout = std::chrono::milliseconds(200);
  // One frame per batch: far more batches than the queue holds.
  std::vector<FrameWithMetadata> frames;
  // 600 KiB frames travel one per request, so 200 frames make 200 batches.
  for (int i = 0; i < 200; ++i) frames.push_back(Frame(std::to_string(i), 600 * 1024));
  // Slow retries, so a budget of 200 ms covers a few attempts.
  Context ctx = retry::WithTimeAfter(Background(), [](Duration) {
    auto ch = std::make_shared<Channel<Time>>(1);
    Go("timer", [ch] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ch->TrySend(Time::Now());
    });
    return ch;
  });
  const auto start = std::chrono::steady_clock::now();
  Outcome r = Export(client, frames, opts, ctx);
  // The export must stop well before it could work through 200 failing batches.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(r.stopErr);
  EXPECT_TRUE(Is<worker::RetryBudgetSpentError>(r.stopErr));
  EXPECT_EQ(r.stopErr.Message(), "Trevanta kept failing for the whole retry budget");
  // Only the batches in flight report; every one is a retriable failure.
  EXPECT_LE(r.results.size(), 2u);
  for (const auto& res : r.results) {
    EXPECT_TRUE(res.Err);
    EXPECT_TRUE(res.Retryable);
  }
  std::set<std::string> tried;
  for (const auto& req : client.requests) tried.insert(req.begin(), req.end());
  // Fewer than 10 distinct frames ever reached the client, showing that queued batches were not
  // sent once the budget ran out.
  EXPECT_LT(tried.size(), 10u);
}

TEST(Job, Analytics) {
  FakeClient client;
  auto rec = std::make_shared<van4::RecordingCollector>();
  Context ctx = analyticsctx::NewContext(Background(), rec);
  job::Opts opts;
  auto clientOpts = std::make_shared<trvclient::ClientOptions>();
  job::Job j = job::New(ctx, client, clientOpts, "p", "s", opts);
  job::ExportAnalyticsParams p;
  p.StartTime = Time::Now();
  // Percentiles of {10, 20, 30, 40}: the p50 is 30 and the p90 is 40.
  p.FrameSizes = {40, 10, 30, 20};
  p.SentFrames = 3;
  p.FailedFrames = 1;
  p.SentRequests = 2;
  p.FailedRequests = 1;
  p.SentBytes = 3 * 1048576 + 5;
  p.TotalBytes = 300;
  p.RequestTries = 5;
  p.Statuses = {{200, 3}, {503, 2}, {418, 7}, {302, 1}};
  j.SendAnalytics(ctx, p);
  auto events = rec->Events();
  ASSERT_EQ(events.size(), 2u);
  auto param = [](const van4::Event& e, const std::string& k) {
    for (const auto& [name, v] : e.Params) {
      if (name == k) return std::get<int64_t>(v);
    }
    ADD_FAILURE() << "no " << k;
    return int64_t{-1};
  };
  EXPECT_EQ(events[0].Name, "export_trv");
  EXPECT_EQ(param(events[0], "p50_frame_size"), 30);
  EXPECT_EQ(param(events[0], "p90_frame_size"), 40);
  // sent_mib is truncated: 3 MiB plus 5 bytes gives 3.
  EXPECT_EQ(param(events[0], "sent_mib"), 3);
  // 300 total bytes over 3 requests, 2 sent plus 1 failed, gives 100.
  EXPECT_EQ(param(events[0], "average_request_size"), 100);
  EXPECT_EQ(param(events[0], "average_frame_size"), 100);
  EXPECT_EQ(param(events[0], "average_frames_per_request"), 2);
  // Expected 3 from 5 tries with 2 sent requests.
  EXPECT_EQ(param(events[0], "failed_requests_tries"), 3);
  EXPECT_EQ(events[1].Name, "export_trv_status_codes");
  EXPECT_EQ(param(events[1], "status_200"), 3);
  EXPECT_EQ(param(events[1], "status_503"), 2);
  // other_statuses counts distinct codes besides 200 and 503 (418 and 302), not their 8 frames;
  // the top one is 418 with 7.
  EXPECT_EQ(param(events[1], "other_statuses"), 2);
  EXPECT_EQ(param(events[1], "top_other_status"), 418);

  // Nothing at all: every figure 0.
  auto rec2 = std::make_shared<van4::RecordingCollector>();
  Context ctx2 = analyticsctx::NewContext(Background(), rec2);
  job::ExportAnalyticsParams none;
  none.StartTime = Time::Now();
  j.SendAnalytics(ctx2, none);
  // With empty parameters no figure divides by zero; every one is 0 except the duration and the
  // action id.
  for (const auto& e : rec2->Events()) {
    for (const auto& [name, v] : e.Params) {
      if (name == "duration_msec" || name == "action_id") continue;
      EXPECT_EQ(std::get<int64_t>(v), 0) << e.Name << " " << name;
    }
  }
}

TEST(Job, OutlineHoldsNamesNotValues) {
  trevanta::AssetFrame f;
  f.TraceToken = "token-1";
  f.Attributes = {{"tag", "secret-attribute"}};
  trevanta::MachineDetails md;
  md.Uuid = "uuid-1";
  md.MachineName = "secret-host";
  md.Network.emplace();
  md.Network->PrimaryMacAddress = "02:00:00:00:00:01";
  md.Network->PrimaryIpAddress = "192.0.2.77";
  md.GuestOs.emplace();
  md.GuestOs->Runtime.emplace();
  md.GuestOs->Runtime->Processes.emplace();
  for (int i = 0; i < 3; ++i) {
    trevanta::RunningProcess p;
    p.Cmdline = "/usr/bin/secret-command --password=hunter2";
    md.GuestOs->Runtime->Processes->Processes.push_back(p);
  }
  f.MachineDetails = md;
  auto text = trevanta::MarshalJSON(f);
  ASSERT_TRUE(text) << text.error().Message();
  const std::string outline = job::FrameOutline(f, *text);
  // Host name, address, command lines and attribute values must not appear in the outline.
  for (const char* hidden : {"secret", "hunter2", "192.0.2.77"}) {
    EXPECT_EQ(outline.find(hidden), std::string::npos) << hidden << " in " << outline;
  }
  // Identifiers such as the uuid, MAC and trace token, plus field names and collection sizes, must
  // appear.
  for (const char* shown : {"uuid-1", "02:00:00:00:00:01", "token-1", "machineName",
                            "primaryIpAddress", "processes[3 entries", "attributes{"}) {
    EXPECT_NE(outline.find(shown), std::string::npos) << shown << " not in " << outline;
  }
}

}  // namespace
}  // namespace kavet::trvexport
