/*
 * Tests the analytics collector and its event records. Records are built directly or collected
 * through a RecordingCollector reached via the analytics context, then rendered with Dump so that
 * keys, value kinds and order can be compared as one string. Other tests cover stamping and
 * omissions of the context parameters, parsing of the override environment variables, log lines
 * around nil events and Close, and sender switching against a local HTTP test server. The
 * GetRequestTimeout test sets and unsets process environment variables and unsets them again
 * before it ends.
 */
#include "shared/analytics/van4/van4.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "cli/cmdutils/cmdutils.h"
#include "migration_shared/tallyline/testlog_test.h"
#include "shared/analytics/context/context.h"
#include "shared/httpclient/test_server.h"
#include "base/uuid.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::van4 {
namespace {

// "k=v" per parameter, with the value's kind: s"text", i12, btrue, f0.5.
std::string Dump(const Event& e) {
  // Each variant holds exactly one kind, so exactly one of the four branches below appends to the
  // output.
  std::string out = e.Name;
  for (const auto& [k, v] : e.Params) {
    out += " " + k + "=";
    if (const auto* s = std::get_if<std::string>(&v)) out += "s\"" + *s + "\"";
    if (const auto* i = std::get_if<int64_t>(&v)) out += "i" + std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) out += *b ? "btrue" : "bfalse";
    if (const auto* d = std::get_if<double>(&v)) {
      char buf[32];
      // %g gives the shortest form, so 3.5 prints as f3.5 and 4.25 as f4.25.
      std::snprintf(buf, sizeof buf, "f%g", *d);
      out += buf;
    }
  }
  return out;
}

// Each case checks a record's ToEvent output. The VMWareToolsErrorEvent case, which sets no error
// code, expects error_code=i-1 and keeps vim_error even though it is empty.
TEST(van4Collector, EventRecordsKeepTheirKeysTypesAndOrder) {
  struct Case {
    Event event;
    std::string want;
  } cases[] = {
      {CollectionScriptStatsEvent{"a1", "linux", 42000, 2048, true, 3.5, 4.25, "commands"}
           .ToEvent(),
       "collection_script_stats action_id=s\"a1\" target_os=s\"linux\" duration_msec=i42000 "
       "archive_bytes=i2048 monitoring_enabled=btrue cpu_usage=f3.5 peak_memory=f4.25 "
       "peak_memory_stage=s\"commands\""},
      {IPCredentialsMatchingEvent{"a2", 3}.ToEvent(),
       "ip_credentials_matching action_id=s\"a2\" credentials_count=i3"},
      {VMWareToolsErrorEvent{.ActionID = "a3", .TargetOS = "windows", .Stage = "create_tmp_dir", .VimError = ""}
           .ToEvent(),
       "vmware_tools_error action_id=s\"a3\" target_os=s\"windows\" stage=s\"create_tmp_dir\" "
       "error_code=i-1 vim_error=s\"\""},
      {VMWareToolsCollectionResult{"a4", "linux", true}.ToEvent(),
       "vmware_tools_collection_result action_id=s\"a4\" target_os=s\"linux\" is_error=btrue"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.event), c.want);
}

TEST(van4Collector, DiscoveryMethodsReadTheActionIDAndFillTheirKeys) {
  std::vector<std::string> seen;
  // The callback runs once per event under the collector's lock, so `seen` holds the names in
  // arrival order.
  auto rec = std::make_shared<RecordingCollector>([&](const Event& e) { seen.push_back(e.Name); });
  // The context carries the action ID "job-1" and the recording collector, so FromContextOrDiscard
  // gives back `rec` itself.
  Context ctx = analyticsctx::NewContext(uuidctx::NewContext(Background(), "job-1"), rec);
  auto collector = analyticsctx::FromContextOrDiscard(ctx);
  collector->CollectVCenterDiscovery(ctx, 1234, 10, 8, false, true);
  // 1.9999 s is 1999 whole milliseconds; the collected count goes into both counts.
  collector->CollectAWSDiscovery(ctx, "AWSInventory", std::chrono::microseconds(1999900), 7, 1, 2,
                                 3, true);
  // Background carries no action ID, so action_id is empty; the empty asset type makes the record
  // leave asset_type out.
  collector->CollectAWSDiscovery(Background(), "", Duration(0), 0, 0, 0, 0, false);
  collector->CollectError(ctx, "SSHGuestCollectError");

  auto events = rec->Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(Dump(events[0]),
            "discovery_job action_id=s\"job-1\" duration_msec=i1234 is_error=bfalse total_vms=i10 "
            "vms_count=i8 performance_collection=btrue");
  EXPECT_EQ(Dump(events[1]),
            "aws_discovery action_id=s\"job-1\" duration_msec=i1999 is_error=btrue vms_count=i7 "
            "assets_count=i7 ssm_errors=i1 ssm_info=i2 volumes_errors=i3 "
            "asset_type=s\"AWSInventory\"");
  // Without an asset type the key is left out; without an action ID it is empty.
  EXPECT_EQ(Dump(events[2]),
            "aws_discovery action_id=s\"\" duration_msec=i0 is_error=bfalse vms_count=i0 "
            "assets_count=i0 ssm_errors=i0 ssm_info=i0 volumes_errors=i0");
  EXPECT_EQ(Dump(events[3]),
            "action_error action_id=s\"job-1\" categorized_error=s\"SSHGuestCollectError\"");
  // The callback saw the same four events, in the same order, as Events returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"discovery_job", "aws_discovery", "aws_discovery",
                                            "action_error"}));
}

using analyticstest::CapturedLog;
using analyticstest::LoggerInto;
using namespace std::chrono_literals;

TEST(van4Collector, NewRecordsAndTheirOmissions) {
  struct Case {
    Event event;
    std::string want;
  } cases[] = {
      {ActionEvent{"", "report_create", ""}.ToEvent(), "action action=s\"report_create\""},
      {ActionEvent{"a1", "report", "format=json"}.ToEvent(),
       "action action_id=s\"a1\" action=s\"report\" params=s\"format=json\""},
      {ActionResultEvent{"", 17, true}.ToEvent(),
       "action_result action_id=s\"\" duration_msec=i17 is_error=btrue"},
      {ActionErrorEvent{"", kNoAssetsToAssess}.ToEvent(),
       "action_error action_id=s\"\" categorized_error=s\"NoAssetsToAssess\""},
      {ActionErrorEvent{"a2", ""}.ToEvent(), "action_error action_id=s\"a2\""},
      {ServiceStartEvent{}.ToEvent(), "service_start"},
      {ServiceStopEvent{123456}.ToEvent(), "service_stop duration_msec=i123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.event), c.want);
}

// The params object of a stamped event: the context keys first, the omitted ones left out.
TEST(van4Collector, ContextParamsComeFirstWithTheirOmissions) {
  // Only the required fields are set, so environment, interactive and mode are absent from the
  // first JSON.
  ContextParams p;
  p.SessionID = "s-1";
  p.Version = "6.3.14";
  p.Entrypoint = kEntrypointService;
  p.OS = "linux";
  StampedEvent e(ServiceStopEvent{5}.ToEvent());
  e.SetContextParams(p);
  // The context keys come before the record's own duration_msec; engagement_time_msec is the text
  // "0", while duration_msec is a number.
  EXPECT_EQ(*e.MarshalJSON(),
            "{\"session_id\":\"s-1\",\"engagement_time_msec\":\"0\",\"version\":\"6.3.14\","
            "\"entrypoint\":\"service\",\"os\":\"linux\",\"duration_msec\":5}");
  p.Environment = "AWS";
  p.Interactive = true;
  p.Mode = kModeOnline;
  e.SetContextParams(p);
  EXPECT_EQ(*e.MarshalJSON(),
            "{\"session_id\":\"s-1\",\"engagement_time_msec\":\"0\",\"version\":\"6.3.14\","
            "\"environment\":\"AWS\",\"interactive\":true,\"entrypoint\":\"service\","
            "\"os\":\"linux\",\"mode\":\"online\",\"duration_msec\":5}");

  // The test expects a Linux build, a fresh UUID session on every call and no mode.
  const ContextParams fresh = NewContextParams(kEntrypointInternal);
  EXPECT_TRUE(IsValidUUID(fresh.SessionID));
  EXPECT_EQ(fresh.EnagagementTime, "0");
  EXPECT_FALSE(fresh.Version.empty());
  EXPECT_EQ(fresh.OS, "linux");
  EXPECT_EQ(fresh.Mode, "");
  EXPECT_NE(NewContextParams(kEntrypointInternal).SessionID, fresh.SessionID);
}

TEST(van4Collector, DurationsActionIDsAndCommands) {
  auto rec = std::make_shared<RecordingCollector>();
  const Context ctx = uuidctx::NewContext(Background(), "act-9");
  // 2900 microseconds truncates to 2 whole milliseconds.
  rec->CollectAWSDiscovery(ctx, "AWSInventory", std::chrono::microseconds(2900), 4, 0, 0, 0, false);
  // The vCenter method takes milliseconds as given, so 2999 stays 2999.
  rec->CollectVCenterDiscovery(Background(), 2999, 1, 1, false, false);
  rec->CollectCommandResult(ctx, NewError("x"), 2999);
  // A default Error() counts as success, so is_error is false.
  rec->CollectCommandResult(Background(), Error(), 0);

  cmdutils::Command root("kavet");
  cmdutils::Command& report = root.AddCommand("report");
  // The command tree is kavet → report → create, with an enum flag "format" whose default is
  // "csv".
  report.AddCommand("create").Flags().AddEnum("format", {"json", "csv"}, "csv");
  const std::vector<std::string> args = {"kavet", "report", "create", "--format", "json"};
  rec->CollectCommand(Background(), root, args);
  auto log = std::make_shared<CapturedLog>();
  const Context logged = applogger::NewContext(Background(), LoggerInto(log));
  // Empty args and an unknown flag each log an error and record nothing; that is why five events
  // are expected, not seven.
  rec->CollectCommand(logged, root, std::vector<std::string>{});
  rec->CollectCommand(logged, root, std::vector<std::string>{"kavet", "report", "create", "--x"});

  auto events = rec->Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(Dump(events[0]),
            "aws_discovery action_id=s\"act-9\" duration_msec=i2 is_error=bfalse vms_count=i4 "
            "assets_count=i4 ssm_errors=i0 ssm_info=i0 volumes_errors=i0 "
            "asset_type=s\"AWSInventory\"");
  EXPECT_EQ(Dump(events[1]),
            "discovery_job action_id=s\"\" duration_msec=i2999 is_error=bfalse total_vms=i1 "
            "vms_count=i1 performance_collection=bfalse");
  EXPECT_EQ(Dump(events[2]), "action_result action_id=s\"act-9\" duration_msec=i2999 is_error=btrue");
  EXPECT_EQ(Dump(events[3]), "action_result action_id=s\"\" duration_msec=i0 is_error=bfalse");
  EXPECT_EQ(Dump(events[4]), "action action=s\"kavet_report_create\" params=s\"format=json\"");
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{
                              "Getting command path error=no args",
                              "Getting flags error=unknown flag: --x"}));
}

TEST(van4Collector, NilEventsStandByCollectorsAndClose) {
  auto log = std::make_shared<CapturedLog>();
  const Context ctx = applogger::NewContext(Background(), LoggerInto(log));
  // A context without a collector gives a new stand-by collector on every call, each with its own
  // session, the internal entrypoint and the nop sender.
  auto a = analyticsctx::FromContextOrDiscard(ctx);
  auto b = analyticsctx::FromContextOrDiscard(ctx);
  ASSERT_NE(a, b);
  EXPECT_NE(a->contextParams().SessionID, b->contextParams().SessionID);
  EXPECT_EQ(a->contextParams().Entrypoint, "internal");
  EXPECT_EQ(a->contextParams().Mode, "");
  EXPECT_EQ(a->clientString(), "nop");
  // A null event is only logged as "Event is nil".
  a->CollectEvent(ctx, std::shared_ptr<KavetCustomEvent>());
  a->CollectEvent(ctx, ServiceStartEvent{}.ToEvent());
  // The nop sender has nothing to post, so Close returns well within 100 ms.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  // After Close the event is dropped and only logged.
  a->CollectEvent(ctx, ServiceStopEvent{1}.ToEvent());
  const auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 4u) << log->All();
  EXPECT_EQ(lines[0], "CollectEvent error=Event is nil");
  EXPECT_TRUE(lines[1].starts_with("Sending event name=service_start event={session_id=")) << lines[1];
  EXPECT_EQ(lines[2], "Close");
  EXPECT_EQ(lines[3], "Event after close name=service_stop");
  // A context that carries one gives that one.
  auto rec = std::make_shared<RecordingCollector>();
  EXPECT_EQ(analyticsctx::FromContextOrDiscard(analyticsctx::NewContext(ctx, rec)), rec);
}

TEST(van4Collector, GetRequestTimeout) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t seconds;
    bool ok;
  } cases[] = {{nullptr, 0, false}, {"", 0, false}, {"12", 12, true}, {"-3", -3, true},
               {"+4", 4, true},     {"abc", 0, false}, {"1.5", 0, false}, {"-", 0, false}};
  const char* name = "KAVET_OVERRIDE_ANALYTICS_TIMEOUT_SECONDS";
  for (const Case& c : cases) {
    if (c.value) {
      setenv(name, c.value, 1);
    } else {
      unsetenv(name);
    }
    auto [d, ok] = GetRequestTimeout();
    EXPECT_EQ(ok, c.ok) << (c.value ? c.value : "unset");
    EXPECT_EQ(d, std::chrono::seconds(c.seconds)) << (c.value ? c.value : "unset");
  }
  unsetenv(name);
  // A variable that is set but empty still reports true; an unset one reports false.
  setenv("KAVET_OVERRIDE_ANALYTICS_API_SECRET", "", 1);
  EXPECT_EQ(GetAPISecret(), std::make_pair(std::string(), true));
  unsetenv("KAVET_OVERRIDE_ANALYTICS_API_SECRET");
  EXPECT_EQ(GetAPISecret(), std::make_pair(std::string(), false));
}

// The names of the events each request carried, and the modes they were sent with.
std::vector<std::string> Posted(httpclient::TestServer& s) {
  // Bodies that fail to parse are skipped; each event is named, with "/mode" appended when its
  // params carry a mode.
  std::vector<std::string> out;
  for (const auto& r : s.Captured()) {
    auto body = ParseJSON(r.body);
    if (!body) continue;
    for (const JsonValue& e : body->Find("events")->Items()) {
      const JsonValue* mode = e.Find("params")->Find("mode");
      out.push_back(e.Find("name")->Text() + (mode ? "/" + mode->Text() : ""));
    }
  }
  return out;
}

TEST(van4Collector, ModesSwitchesAndDisableOverARealSender) {
  httpclient::TestServer server;
  auto log = std::make_shared<CapturedLog>();
  // The flush interval decides how soon queued events are posted; with 60 s, the first two events
  // stay queued until Disable drops them.
  auto sender = [&](Duration flush) {
    auto c = tallyline::NewClient(applogger::Discard(), server.URL("/mp/collect"), "M",
                                  "Zq8sK2mW9xY4pL7nB3vT5r", "dc-7", {.FlushInterval = flush});
    EXPECT_TRUE(c);
    return *c;
  };
  auto collector = NewCollector(LoggerInto(log), sender(60s), NewContextParams(kEntrypointService));
  const Context ctx = analyticsctx::NewContext(Background(), collector);
  auto c = analyticsctx::FromContextOrDiscard(ctx);
  c->CollectEvent(ctx, ServiceStartEvent{}.ToEvent());
  c->SetMode(kModeOnline);
  c->CollectError(ctx, kScannerPanic);
  // Disable drops what the old sender still holds.
  ASSERT_TRUE(c->Disable());
  // This event goes to the nop sender and is never posted.
  c->CollectEvent(ctx, ServiceStartEvent{}.ToEvent());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Requests(), 0);
  EXPECT_EQ(c->clientString(), "nop");
  // Switched on again: later events go out, with the mode set before.
  ASSERT_TRUE(c->UpdateClient(sender(20ms)));
  c->CollectEvent(ctx, ServiceStopEvent{3}.ToEvent());
  c->SetMode(kModeOffline);
  c->CollectEvent(ctx, ServiceStopEvent{4}.ToEvent());
  // Close flushes the 20 ms sender, so both stop events are posted, each with the mode in force
  // when it was collected.
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(Posted(server), (std::vector<std::string>{"service_stop/online", "service_stop/offline"}));
  const std::string all = log->All();
  EXPECT_NE(all.find("Disable\nUpdateClient\nNew client url=nop\n"), std::string::npos) << all;
  EXPECT_NE(all.find("New client url=" + server.URL("/mp/collect") + "?measurement_id=M\nClose"),
            std::string::npos)
      << all;
  // The logged URL includes the measurement ID, but the API secret never appears in the log.
  EXPECT_EQ(all.find("Zq8sK2mW9xY4pL7nB3vT5r"), std::string::npos);
}

// Many tasks sending while the sender and the mode change (run under the thread sanitizer too).
TEST(van4Collector, ConcurrentSendsAndSwitches) {
  httpclient::TestServer server;
  // A queue of 1000 and a 5 ms flush let several clients post during the switching loop.
  auto make = [&] {
    return *tallyline::NewClient(applogger::Discard(), server.URL("/c"), "M", "S", "dc",
                                 {.QueueSize = 1000, .FlushInterval = 5ms});
  };
  auto c = NewCollector(applogger::Discard(), make(), NewContextParams(kEntrypointService));
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        c->CollectEvent(Background(), ServiceStartEvent{}.ToEvent());
        c->CollectError(Background(), kScannerPanic);
      }
    });
  }
  // The mode alternates: offline on even rounds, online on odd ones. Rounds 0, 3, 6, … disable the
  // sender; the others install a new client.
  for (int i = 0; i < 20; ++i) {
    c->SetMode(i % 2 ? kModeOnline : kModeOffline);
    ASSERT_TRUE(i % 3 ? c->UpdateClient(make()) : c->Disable());
    std::this_thread::sleep_for(2ms);
  }
  // Close comes before `stop`, so the sending threads keep calling a closed collector, whose
  // events are dropped, until they are joined.
  ASSERT_TRUE(c->Close());
  stop = true;
  for (auto& t : senders) t.join();
  // At least one client flushed something between the switches.
  EXPECT_GT(server.Requests(), 0);
}

TEST(van4Collector, StandByCollectorWithoutACollectorDropsEverything) {
  // Background holds no collector, so this is a stand-by nop collector: the event is dropped and
  // Close succeeds.
  auto c = analyticsctx::FromContextOrDiscard(Background());
  c->CollectVCenterDiscovery(Background(), 1, 1, 1, false, false);
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->clientString(), "nop");
}
}  // namespace
}  // namespace kavet::van4
