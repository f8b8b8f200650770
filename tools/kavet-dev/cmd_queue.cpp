// kavet-dev queue-demo [--workers N] [--job-timeout DUR] [--jobs SPEC]... [--batch-size N]
//   [--batch-time DUR] [--stop-after DUR]: a collection queue with a recording result handler
//   and scripted jobs. SPEC is ASSET:KIND[:DUR][@AT], KIND one of sleep (runs DUR or until its
//   context ends, returns a result), ignore-cancel (runs DUR whatever its context says, returns a
//   result), abort (throws), none (runs as sleep, returns no result), programming-error (extracts
//   a raw type without extractors). The jobs are enqueued in the order given, each AT after the
//   start. Prints enqueue, start, end and batch lines, the log lines at warning and above and
//   the events as they happen; t is milliseconds since the start. --stop-after cancels the queue
//   context and calls Stop after that time (default: once every job has ended and its result was
//   handled).
// kavet-dev cron-demo --wrapper skip|delay --period DUR --run DUR --for DUR: one job on the
//   cron scheduler (real clock) that runs for --run, wrapped as told; a run line per run, a log
//   line per wrapper line; the scheduler is stopped after --for.
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cron.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "logging/applogger/applogger.h"
#include "service/periodiccollector/queue/funcjob.h"
#include "service/periodiccollector/queue/queue.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

using Steady = std::chrono::steady_clock;

Duration DurationValue(std::string_view flag, const std::string& text) {
  auto d = ParseDuration(text);
  if (!d) throw UsageError(Sprintf("--%s: %v", flag, d.error()));
  if (*d < Duration::zero()) throw UsageError(Sprintf("--%s must not be negative", flag));
  return *d;
}

Duration DurationFlag(const Args& a, std::string_view flag, Duration def) {
  std::optional<std::string> v = a.Get(flag);
  return v ? DurationValue(flag, *v) : def;
}

int PositiveFlag(const Args& a, std::string_view flag, int def) {
  std::optional<int64_t> v = a.GetInt(flag);
  if (!v) return def;
  if (*v < 1 || *v > 100000) throw UsageError(Sprintf("--%s must be 1 to 100000", flag));
  return static_cast<int>(*v);
}

int64_t Millis(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// Log records as {"type":"log","msg":...,"pairs":{...}}: the logger's name is left out of msg,
// an error goes under "error" after the pairs. Records below min_severity are not printed.
class LogLines final : public applogger::Mirror {
 public:
  LogLines(Driver& d, int min_severity) : d_(d), min_(min_severity) {}
  void Log(int severity, const std::string& msg, std::span<const applogger::Value> kv) override {
    if (severity >= min_) Print(msg, kv, nullptr);
  }
  void LogError(const Error& err, const std::string& msg,
                std::span<const applogger::Value> kv) override {
    if (applogger::kSeverityError >= min_) Print(msg, kv, &err);
  }
  Status Close() override { return Ok(); }

 private:
  static std::string_view WithoutName(std::string_view msg) {
    size_t colon = msg.find(": ");
    if (colon == std::string_view::npos || colon == 0) return msg;
    for (char c : msg.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') return msg;
    }
    return msg.substr(colon + 2);
  }
  void Print(std::string_view msg, std::span<const applogger::Value> kv, const Error* err) {
    JsonWriter w;
    w.BeginObject();
    w.Key("type");
    w.String("log");
    w.Key("msg");
    w.String(WithoutName(msg));
    w.Key("pairs");
    w.BeginObject();
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      w.Key(kv[i].Text());
      kv[i + 1].WriteJSON(w);
    }
    if (err && *err) {
      w.Key("error");
      w.String(err->Message());
    }
    w.EndObject();
    w.EndObject();
    d_.EmitRaw(w.Take());
  }
  Driver& d_;
  int min_;
};

Context WithLogLines(const Context& ctx, Driver& d, int min_severity) {
  const applogger::Option opts[] = {
      applogger::WithCloudLogger(std::make_shared<LogLines>(d, min_severity)),
      applogger::WithVerbosity(3)};
  return applogger::NewContext(ctx, applogger::New(filelogger::Handle(), "", {}, opts));
}

enum class Kind { kSleep, kIgnoreCancel, kAbort, kNone, kProgrammingError };

struct JobSpec {
  std::string asset;
  Kind kind = Kind::kSleep;
  Duration run{0};
  Duration at{0};
};

JobSpec ParseSpec(const std::string& spec) {
  JobSpec s;
  std::string body = spec;
  if (size_t at = body.rfind('@'); at != std::string::npos) {
    s.at = DurationValue("jobs", body.substr(at + 1));
    body.resize(at);
  }
  std::vector<std::string> parts(1);
  for (char c : body) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) {
    throw UsageError(Sprintf("--jobs %q: want ASSET:KIND[:DUR][@AT]", spec));
  }
  s.asset = parts[0];
  const std::string& k = parts[1];
  if (k == "sleep") {
    s.kind = Kind::kSleep;
  } else if (k == "ignore-cancel") {
    s.kind = Kind::kIgnoreCancel;
  } else if (k == "abort") {
    s.kind = Kind::kAbort;
  } else if (k == "none") {
    s.kind = Kind::kNone;
  } else if (k == "programming-error") {
    s.kind = Kind::kProgrammingError;
  } else {
    throw UsageError(Sprintf("--jobs %q: unknown kind %q", spec, k));
  }
  if (parts.size() == 3) s.run = DurationValue("jobs", parts[2]);
  return s;
}

bool GivesResult(Kind k) { return k == Kind::kSleep || k == Kind::kIgnoreCancel; }

// What the demo waits for before its default stop.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  int pending_ends = 0;
  int pending_results = 0;
  void Change(int ends, int results) {
    std::lock_guard l(mu);
    pending_ends += ends;
    pending_results += results;
    cv.notify_all();
  }
};

class DemoHandler final : public queue::CollectionResultHandler {
 public:
  DemoHandler(Driver& d, Steady::time_point start, Progress& p, int size, Duration timeout)
      : d_(d), start_(start), progress_(p), size_(size), timeout_(timeout) {}
  int BatchSize() const override { return size_; }
  Duration BatchTimeout() const override { return timeout_; }
  void Handle(const Context&, const std::vector<queue::JobResult>& results) override {
    JsonValue assets = JsonValue::Array();
    for (const queue::JobResult& r : results) {
      assets.Append(JsonValue::String(static_cast<const queue::AssetResult&>(*r).Asset));
    }
    d_.Emit(JsonValue::Object({{"type", JsonValue::String("batch")},
                               {"t", JsonValue::Int(Millis(start_))},
                               {"assets", std::move(assets)}}));
    progress_.Change(0, -static_cast<int>(results.size()));
  }

 private:
  Driver& d_;
  Steady::time_point start_;
  Progress& progress_;
  int size_;
  Duration timeout_;
};

queue::JobPtr MakeJob(Driver& d, const JobSpec& spec, Duration timeout, Steady::time_point start,
                      Progress& progress) {
  std::function<void(const char*)> line = [&d, start, asset = spec.asset](const char* type) {
    d.Emit(JsonValue::Object({{"type", JsonValue::String(type)},
                              {"asset", JsonValue::String(asset)},
                              {"t", JsonValue::Int(Millis(start))}}));
  };
  return std::make_shared<queue::FuncJob>(
      spec.asset, timeout,
      [spec, line, &progress](const Context& ctx) -> queue::JobResult {
        line("start");
        struct End {
          const std::function<void(const char*)>& l;
          Progress& p;
          ~End() {
            l("end");
            p.Change(-1, 0);
          }
        } end{line, progress};
        switch (spec.kind) {
          case Kind::kSleep:
          case Kind::kNone:
            ctx.WaitFor(spec.run);
            break;
          case Kind::kIgnoreCancel:
            std::this_thread::sleep_for(spec.run);
            break;
          case Kind::kAbort:
            throw std::runtime_error("scripted abort");
          case Kind::kProgrammingError:
            featureextractors::Extract(
                ctx, dataitem::NewRawDataItem(nullptr, "QueueDemoWithoutExtractors", {}));
            break;
        }
        if (!GivesResult(spec.kind)) return nullptr;
        return std::make_shared<queue::AssetResult>(spec.asset);
      },
      "Demo");
}

}  // namespace

int RunQueueDemo(Driver& d, const Args& a) {
  const int workers = PositiveFlag(a, "workers", 1);
  const Duration job_timeout = DurationFlag(a, "job-timeout", std::chrono::seconds(10));
  const int batch_size = PositiveFlag(a, "batch-size", 10);
  const Duration batch_time = DurationFlag(a, "batch-time", std::chrono::seconds(1));
  std::optional<Duration> stop_after;
  if (a.Has("stop-after")) stop_after = DurationFlag(a, "stop-after", {});
  std::vector<JobSpec> specs;
  for (const std::string& s : a.GetAll("jobs")) specs.push_back(ParseSpec(s));
  if (!a.positional.empty()) throw UsageError("queue-demo takes no arguments");

  const Steady::time_point start = Steady::now();
  Progress progress;
  auto handler = std::make_shared<DemoHandler>(d, start, progress, batch_size, batch_time);
  std::shared_ptr<queue::Queue> q = queue::NewQueue(workers, handler);
  auto [qctx, cancel_queue] = WithCancel(WithLogLines(d.ctx(), d, applogger::kSeverityWarning));
  q->Start(qctx);

  // Producer: each job at its time, in order, through Enqueue.
  auto [pctx, stop_producer] = WithCancel(d.ctx());
  std::atomic<bool> producer_done{false};
  std::thread producer([&, pctx = pctx] {
    for (const JobSpec& spec : specs) {
      if (pctx.WaitUntil(start + spec.at)) break;
      progress.Change(1, GivesResult(spec.kind) ? 1 : 0);
      Status st = q->Enqueue(pctx, MakeJob(d, spec, job_timeout, start, progress));
      if (!st) progress.Change(-1, GivesResult(spec.kind) ? -1 : 0);
      d.Emit(JsonValue::Object({{"type", JsonValue::String("enqueue")},
                                {"asset", JsonValue::String(spec.asset)},
                                {"ok", JsonValue::Bool(st.has_value())},
                                {"error", st ? JsonValue() : JsonValue::String(st.error().Message())}}));
    }
    producer_done = true;
    progress.Change(0, 0);
  });

  if (stop_after) {
    d.ctx().WaitUntil(start + *stop_after);
  } else {
    // Every job enqueued, ended and its result handled (or the driver's --timeout).
    AfterFuncHandle wake = d.ctx().AfterFunc([&] { progress.Change(0, 0); });
    {
      std::unique_lock l(progress.mu);
      progress.cv.wait(l, [&] {
        return d.ctx().IsDone() || (producer_done && progress.pending_ends <= 0 &&
                                    progress.pending_results <= 0);
      });
    }
    wake.Stop();
  }
  stop_producer();
  producer.join();
  cancel_queue();
  q->Stop();
  return d.Finish(d.ctx().Err());
}

int RunCronDemo(Driver& d, const Args& a) {
  const std::optional<std::string> wrapper = a.Get("wrapper");
  if (!wrapper || (*wrapper != "skip" && *wrapper != "delay")) {
    throw UsageError("--wrapper must be skip or delay");
  }
  for (const char* f : {"period", "run", "for"}) {
    if (!a.Has(f)) throw UsageError(Sprintf("--%s is required", f));
  }
  const Duration period = DurationFlag(a, "period", {});
  const Duration run = DurationFlag(a, "run", {});
  const Duration for_time = DurationFlag(a, "for", {});

  const Steady::time_point start = Steady::now();
  Context ctx = WithLogLines(d.ctx(), d, applogger::kSeverityInfo);
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto job = [&d, start, run] {
    const int64_t begin = Millis(start);
    std::this_thread::sleep_for(run);
    d.Emit(JsonValue::Object({{"type", JsonValue::String("run")},
                              {"start", JsonValue::Int(begin)},
                              {"end", JsonValue::Int(Millis(start))}}));
  };
  CronScheduler cron;
  cron.Schedule(period, "cron demo",
                *wrapper == "skip" ? SkipIfStillRunning(log, job) : DelayIfStillRunning(log, job));
  cron.Start();
  d.ctx().WaitUntil(start + for_time);
  cron.Stop();
  return d.Finish(Ok());
}

}  // namespace kavet::dev
