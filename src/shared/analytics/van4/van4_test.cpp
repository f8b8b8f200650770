#include "shared/analytics/van4/van4.h"

#include <gtest/gtest.h>

#include "shared/analytics/context/context.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::van4 {
namespace {

// "k=v" per parameter, with the value's kind: s"text", i12, btrue, f0.5.
std::string Dump(const Event& e) {
  std::string out = e.Name;
  for (const auto& [k, v] : e.Params) {
    out += " " + k + "=";
    if (const auto* s = std::get_if<std::string>(&v)) out += "s\"" + *s + "\"";
    if (const auto* i = std::get_if<int64_t>(&v)) out += "i" + std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) out += *b ? "btrue" : "bfalse";
    if (const auto* d = std::get_if<double>(&v)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "f%g", *d);
      out += buf;
    }
  }
  return out;
}

TEST(Analytics, EventRecordsKeepTheirKeysTypesAndOrder) {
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

TEST(Analytics, DiscoveryMethodsReadTheActionIDAndFillTheirKeys) {
  std::vector<std::string> seen;
  auto rec = std::make_shared<RecordingCollector>([&](const Event& e) { seen.push_back(e.Name); });
  Context ctx = analyticsctx::NewContext(uuidctx::NewContext(Background(), "job-1"), rec);
  auto collector = analyticsctx::FromContextOrDiscard(ctx);
  collector->CollectVCenterDiscovery(ctx, 1234, 10, 8, false, true);
  // 1.9999 s is 1999 whole milliseconds; the collected count goes into both counts.
  collector->CollectAWSDiscovery(ctx, "AWSInventory", std::chrono::microseconds(1999900), 7, 1, 2,
                                 3, true);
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
  EXPECT_EQ(seen, (std::vector<std::string>{"discovery_job", "aws_discovery", "aws_discovery",
                                            "action_error"}));
}

TEST(Analytics, WithoutACollectorNothingIsSent) {
  // The stand-by collector takes every call and drops it.
  auto c = analyticsctx::FromContextOrDiscard(Background());
  c->CollectVCenterDiscovery(Background(), 1, 1, 1, false, false);
  EXPECT_TRUE(c->Close());
  EXPECT_NE(dynamic_cast<NopCollector*>(c.get()), nullptr);
}

}  // namespace
}  // namespace kavet::van4
