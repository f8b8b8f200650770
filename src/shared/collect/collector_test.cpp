/*
 * Tests the collector registry, the Collect run over several collectors, option passing,
 * diagnostic reporting, the Linux script argument list and NewConfig. The registry fixtures empty
 * the registry before and after each test, so one test's registrations never reach another.
 * Collectors are FuncCollectors whose Collect returns a preset error. The recording sink factory,
 * reporter and log mirror capture the sinks made, the user-facing messages and the log lines for
 * comparison.
 */
#include "shared/collect/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "shared/collect/collector_testutil_test.h"

namespace kavet::collect {
namespace {

using testing::FuncCollector;
using testing::NewRecordingReporter;
using testing::RecordingMirror;
using testing::TestContext;
using testing::URLOf;

// A collector kind's connection failure, as the credential probe looks for it.
class TestConnectionError : public WrappingError {
 public:
  // Keeps err as the wrapped error and reuses its message unchanged. The joined error of Collect
  // then still reads "connection refused", and both Is<TestConnectionError> and IsErr against the
  // original error hold.
  explicit TestConnectionError(Error err) : WrappingError(err.Message(), {err}) {}
};

// Remembers every sink it made, with the URL and type it was asked for.
class RecordingSinkFactory : public SinkFactory {
 public:
  // Accepts nothing and reports an empty collection ID, like a sink held in memory; the collectors
  // in these tests never touch their sink.
  class NullSink : public Sink {
   public:
    Result<std::string> CollectionID() override { return std::string(); }
    Status WithFingerprint(const Context&, const std::string&, const FingerprintedFunc&,
                           const std::vector<Option>&) override {
      return Ok();
    }
  };
  std::shared_ptr<Sink> New(const dataitem::URLPtr& url, const CollectionType& type) override {
    calls.push_back(url->String() + " " + type);
    return std::make_shared<NullSink>();
  }
  // In the order New was called.
  std::vector<std::string> calls;
};

// A collector of the given type whose Collect returns result on every call; the default empty
// Error means success.
std::shared_ptr<Collector> Fixed(CollectionType type, Error result = Error()) {
  return std::make_shared<FuncCollector>(
      std::move(type),
      [result](const Context&, Sink&, const std::vector<CollectorOption>&) -> Status {
        return result;
      });
}

// Every test starts from an empty registry, as the program does.
class CollectorRegistry : public ::testing::Test {
 protected:
  // Clearing in SetUp as well as TearDown also removes registrations left by tests outside these
  // fixtures.
  void SetUp() override { ResetCollectorsRegistryForTesting(); }
  void TearDown() override { ResetCollectorsRegistryForTesting(); }
};
using CollectRuns = CollectorRegistry;

// Keeps the order CreateCollectorsForURL returned, which is registration order.
std::vector<CollectionType> Types(const std::vector<std::shared_ptr<Collector>>& cs) {
  std::vector<CollectionType> out;
  for (const auto& c : cs) out.push_back(c->Type());
  return out;
}

// The key is the whole scheme list: {"vcenter"} does not find the two-scheme factory, a reversed
// list finds nothing, and so does an empty list.
TEST_F(CollectorRegistry, FindsFactoriesByTheWholeSchemeListInOrder) {
  // The registrations of the system's two vCenter collectors.
  RegisterCollector({"vcenter"}, [](const dataitem::URLPtr&) -> Result<std::shared_ptr<Collector>> {
    return Fixed(std::string(kVCenter));
  });
  RegisterCollector({"vcenter", "vspherevm"},
                    [](const dataitem::URLPtr&) -> Result<std::shared_ptr<Collector>> {
                      return Fixed(std::string(kVMwareTools));
                    });
  struct Case {
    std::vector<std::string> schemes;
    std::vector<CollectionType> want;
  } cases[] = {
      {{"vcenter", "vspherevm"}, {std::string(kVMwareTools)}},
      {{"vcenter"}, {std::string(kVCenter)}},
      {{"vspherevm", "vcenter"}, {}},
      {{"vspherevm"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto found = CreateCollectorsForURL(Background(), URLOf(c.schemes));
    EXPECT_EQ(Types(found), c.want) << ::testing::PrintToString(c.schemes);
  }
  // A null URL yields no collectors rather than an error.
  EXPECT_TRUE(CreateCollectorsForURL(Background(), nullptr).empty());
}

TEST_F(CollectorRegistry, IsSupportedSchemeComparesOrderAndLength) {
  struct Case {
    std::vector<std::string> a, b;
    bool want;
  } cases[] = {
      {{"ssh"}, {"ssh"}, true},
      {{"vcenter", "vspherevm"}, {"vcenter", "vspherevm"}, true},
      {{"vcenter", "vspherevm"}, {"vspherevm", "vcenter"}, false},
      {{"vcenter"}, {"vcenter", "vspherevm"}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSupportedScheme(c.a, c.b), c.want);
}

// The first t-refuse factory refuses and only the second one's collector comes back. The refusal
// becomes exactly one log line, which names the factory as t-refuse#1.
TEST_F(CollectorRegistry, RefusingFactoryIsLoggedAndSkipped) {
  RegisterCollector({"t-refuse"}, [](const dataitem::URLPtr&) -> Result<std::shared_ptr<Collector>> {
    return NewError("not my URL");
  });
  RegisterCollector({"t-refuse"}, [](const dataitem::URLPtr&) -> Result<std::shared_ptr<Collector>> {
    return Fixed("Second");
  });
  RegisterCollector({"t-refuse-only"},
                    [](const dataitem::URLPtr&) -> Result<std::shared_ptr<Collector>> {
                      return NewError("not my URL");
                    });
  auto mirror = std::make_shared<RecordingMirror>();
  auto rep = NewRecordingReporter();
  Context ctx = TestContext(mirror, rep);

  EXPECT_EQ(Types(CreateCollectorsForURL(ctx, URLOf({"t-refuse"}))),
            std::vector<CollectionType>{"Second"});
  EXPECT_EQ(mirror->Lines(),
            std::vector<std::string>{"Creating collector error=not my URL "
                                     "collectorFactory=t-refuse#1 url=t-refuse://h"});

  // Every factory refused: the same text as no registration at all.
  RecordingSinkFactory sinks;
  // t-refuse-only has a factory, but because it refuses, Collect gives the same error as for a
  // scheme list with no factory.
  Status st = Collect(ctx, URLOf({"t-refuse-only"}), sinks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no collectors were registered for: t-refuse-only://h");
}

struct CollectCase {
  const char* name;
  // One collector is registered per entry, in this order, so entry i has type "Type<i>".
  std::vector<Error> results;  // one collector per entry, nil = success
  std::string wantErr;         // empty: success
  std::vector<std::string> wantReports;
  // The number of "Collection failed" log lines, one per failing collector.
  int wantFailedLogs;
};

TEST_F(CollectRuns, CombinesTheOutcomesOfAllCollectors) {
  const Error refused = MakeError<TestConnectionError>(NewError("connection refused"));
  const Error denied = MakeError<TestConnectionError>(NewError("access denied"));
  // With one of two collectors failing, Collect succeeds and reports the failure through the
  // reporter. When every collector fails, their messages are joined with newlines in registration
  // order, e.g. "connection refused\naccess denied", and nothing is reported.
  const CollectCase cases[] = {
      {"all succeed", {Error(), Error()}, "", {"success: Collection completed."}, 0},
      {"one fails, one succeeds",
       {refused, Error()},
       "",
       {"error: Some collections failed: connection refused"},
       1},
      {"the only collector fails", {refused}, "connection refused", {}, 1},
      {"all fail", {refused, denied}, "connection refused\naccess denied", {}, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh scheme, because earlier cases' registrations stay until TearDown.
    const std::string scheme = "t-collect-" + std::to_string(n++);
    for (size_t i = 0; i < c.results.size(); ++i) {
      Error result = c.results[i];
      std::string type = "Type" + std::to_string(i);
      // result and type are captured by value because the factory runs later, inside Collect.
      RegisterCollector({scheme}, [result, type](const dataitem::URLPtr&)
                                      -> Result<std::shared_ptr<Collector>> {
        return Fixed(type, result);
      });
    }
    auto mirror = std::make_shared<RecordingMirror>();
    auto rep = NewRecordingReporter();
    RecordingSinkFactory sinks;
    Status st = Collect(TestContext(mirror, rep), URLOf({scheme}), sinks);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantErr);
      // Every collector's failure stays reachable for kind tests.
      EXPECT_TRUE(Is<TestConnectionError>(st.error()));
      // Checking each case's own error shows that every collector's failure is in the chain, not
      // only the first.
      for (const Error& e : c.results) EXPECT_TRUE(IsErr(st.error(), e));
    }
    EXPECT_EQ(rep->Messages(), c.wantReports);
    int failedLogs = 0;
    for (const auto& line : mirror->Lines()) {
      // Each failure log line must also name the failing collector's type.
      if (line.starts_with("Collection failed error=")) {
        ++failedLogs;
        EXPECT_NE(line.find(" collectorType=Type"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(failedLogs, c.wantFailedLogs);
    // One fresh sink per collector, for the URL and the collector's own type.
    ASSERT_EQ(sinks.calls.size(), c.results.size());
    for (size_t i = 0; i < sinks.calls.size(); ++i) {
      // Sinks are made in registration order, Type0 first.
      EXPECT_EQ(sinks.calls[i], scheme + "://h Type" + std::to_string(i));
    }
  }
}

// The error text joins the URL parts with "|", and no sink is made when no collector exists.
TEST_F(CollectRuns, NoFactoryForTheSchemeList) {
  RecordingSinkFactory sinks;
  Status st = Collect(Background(), URLOf({"t-none", "t-other"}), sinks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no collectors were registered for: t-none://h|t-other://h");
  EXPECT_TRUE(sinks.calls.empty());
}

// Both collectors get the caller's option list and increment the shared monitor. A collector that
// found no monitor would fail, but with one failure out of two Collect still succeeds, so the
// count of 2 is what proves both received it.
TEST_F(CollectRuns, PassesTheCallersOptionsToEachCollector) {
  class CountingMonitor : public CollectionMonitor {
   public:
    void Close() override {}
    void Increment() override { ++increments; }
    void SetTotal(int64_t) override {}
    void UpdateProgress(int64_t) override {}
    std::atomic<int> increments{0};
  };
  auto monitor = std::make_shared<CountingMonitor>();
  for (int i = 0; i < 2; ++i) {
    RegisterCollector({"t-options"}, [](const dataitem::URLPtr&)
                                         -> Result<std::shared_ptr<Collector>> {
      return std::make_shared<FuncCollector>(
          "Monitored", [](const Context&, Sink&, const std::vector<CollectorOption>& opts) {
            CollectorOptions o = ApplyCollectorOptions(opts);
            if (!o.Monitor) return Status(NewError("no monitor"));
            o.Monitor->Increment();
            return Ok();
          });
    });
  }
  RecordingSinkFactory sinks;
  ASSERT_TRUE(Collect(Background(), URLOf({"t-options"}), sinks, {WithMonitor(monitor)}));
  EXPECT_EQ(monitor->increments.load(), 2);
  // An empty option list leaves Monitor unset.
  EXPECT_FALSE(ApplyCollectorOptions({}).Monitor);
}

// Skipped checks never run (4 calls for 6 checks), are stored as "Skipped" with a fixed message,
// and are reported as warnings. A status outside the four known ones gets no status line, only its
// message; an empty message gets no raw line.
TEST(DiagnosticResults, SkippedChecksAreReportedAsWarnings) {
  DiagnosticResults results;
  int calls = 0;
  auto check = [&](DiagnosticStatus status, std::string msg) {
    // calls is captured by reference so that every run of every returned check is counted.
    return [&calls, status, msg] {
      ++calls;
      return CheckOutcome{status, msg};
    };
  };
  results.AddCheck("Port open", false, check(kDiagnosticSuccess, ""));
  results.AddCheck("Login", false, check(kDiagnosticFailure, "access denied"));
  results.AddCheck("Script", true, check(kDiagnosticSuccess, "never"));
  results.AddCheck("Sudo", true, check(kDiagnosticSuccess, "never"));
  results.AddCheck("Disk", false, check(kDiagnosticWarning, "low space"));
  results.AddCheck("Odd", false, check("Unknown", "text only"));
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(results.Results.size(), 6u);
  EXPECT_EQ(results.Results[2].Status, kDiagnosticSkipped);
  EXPECT_EQ(results.Results[2].Message, "Skipped due to previous failures");

  auto rep = NewRecordingReporter();
  results.Report(*rep);
  EXPECT_EQ(rep->Messages(), (std::vector<std::string>{
                                 "success: Port open",
                                 "error: Login",
                                 "raw: \taccess denied\n",
                                 "warning: Script",
                                 "raw: \tSkipped due to previous failures\n",
                                 "warning: Sudo",
                                 "raw: \tSkipped due to previous failures\n",
                                 "warning: Disk",
                                 "raw: \tlow space\n",
                                 "raw: \ttext only\n",
                             }));
}

// Flags follow a fixed order that differs from the fields: "--low-priority" comes before
// "--collect-netstat", although LowPriority is declared after CollectNetstat.
TEST(GuestCollectionCmd, BuildsTheScriptArgumentsInFixedOrder) {
  struct Case {
    GuestCollectionCmd cmd;
    std::vector<std::string> want;
  } cases[] = {
      {{"/tmp/s.sh", "/tmp/o.tar", false, false, false},
       {"/tmp/s.sh", "--output", "/tmp/o.tar", "--skip-print-file-location"}},
      {{"/tmp/s.sh", "/tmp/o.tar", true, true, true},
       {"/tmp/s.sh", "--output", "/tmp/o.tar", "--skip-print-file-location", "--low-priority",
        "--collect-netstat", "--stats"}},
      {{"s", "o", true, false, true},
       {"s", "--output", "o", "--skip-print-file-location", "--collect-netstat", "--stats"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cmd.Build(), c.want);
}

// Options apply in order, so the later SetForce(false) overrides the earlier true; the null entry
// in the list is passed over. Without options there is no timestamp and Force is false.
TEST(Config, NewConfigAppliesOptionsInOrder) {
  Config plain = NewConfig("SSH", "fp");
  EXPECT_EQ(plain.Type(), "SSH");
  EXPECT_EQ(plain.Fingerprint(), "fp");
  EXPECT_FALSE(plain.Timestamp().has_value());
  EXPECT_FALSE(plain.Force());

  const Time t = Time::Now();
  Config c = NewConfig("VCenter", "vc",
                       {[](Config& c) { c.SetForce(true); },
                        [t](Config& c) { c.SetTimestamp(t); },
                        [](Config& c) { c.SetForce(false); }, nullptr});
  EXPECT_EQ(c.Timestamp(), std::optional<Time>(t));
  EXPECT_FALSE(c.Force());
}

}  // namespace
}  // namespace kavet::collect
