/*
 * Tests of the asset usage metrics, mostly driven through the collector's CollectAssets over a
 * real sqlite store in a temporary directory. Builder helpers turn VMs, Tomcat, IIS, installed
 * software and ESX assets with optional journey scores into assess::Assessments. The store class
 * reads and writes raw metadata text, logLines records each log record as one text line, and
 * faultyDB fails reads or writes of chosen keys, including those made inside a transaction. Each
 * test starts from a fresh store, runs its reports in order, and compares the dumped events, the
 * stored JSON values and the warning and error lines with expected text.
 */
#include "shared/analytics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fitassessment/rules/rules.h"
#include "logging/applogger/applogger.h"
#include "platform/data_protection.h"
#include "shared/analytics/dbwrapper.h"
#include "shared/analytics/van4/asset_events.h"
#include "shared/analytics/van4/van4.h"
#include "shared/dataaccess/sqlite/db.h"
#include "sorvicontracts/metadata.h"
#include "testing/files.h"

namespace kavet::analytics {
namespace {

using sorvicontracts::AssetID;

// The two VM list keys under the van4 collector: the header's names with the "_van4" suffix, as
// the collector passes isVAN4.
constexpr char kAllKey[] = "analytics_all_reported_vms_ids_van4";
constexpr char kFitKey[] = "analytics_reported_vms_fit_for_containerization_ids_van4";

// ---- the assets

features::VersionRef ver(std::string_view text) {
  // An empty text means no version at all; the versionless cases and VMs without an OS version
  // rely on it.
  if (text.empty()) return std::nullopt;
  // A text that does not parse marks the current test as failed, but still returns no version so
  // the case can run to its end.
  auto v = semver::NewVersion(text);
  EXPECT_TRUE(v) << text;
  return v ? features::VersionRef(*v) : std::nullopt;
}

// One asset to assess: its ID becomes the key in Assessments, and its scores are copied into the
// assessment.
struct asset {
  AssetID id;
  std::shared_ptr<const sorvicontracts::Metadata> md;
  std::vector<assess::JourneyScore> scores;
};

// Metadata of type T whose parent asset is parent; top-level assets such as VMs and ESX hosts pass
// "".
template <class T>
std::shared_ptr<T> rec(const AssetID& parent) {
  auto m = std::make_shared<T>();
  m->ParentAssetIDField = parent;
  return m;
}

// The VM's name is its ID. guest feeds total_vms_with_guest_data, and os is the version IIS takes,
// e.g. "10.0.17763" is reported as 10.0.
asset vm(AssetID id, bool guest = false, std::string_view os = "") {
  auto m = rec<sorvicontracts::VMMetadata>("");
  m->Name = id;
  m->Collection.HasGuestData = guest;
  m->OS.Version = ver(os);
  return {std::move(id), m, {}};
}
asset tomcatServer(AssetID id, AssetID parent, std::string_view version) {
  auto m = rec<sorvicontracts::TomcatServerMetadata>(parent);
  m->Version = ver(version);
  return {std::move(id), m, {}};
}
asset tomcatApp(AssetID id, AssetID parent) {
  return {std::move(id), rec<sorvicontracts::TomcatAppMetadata>(parent), {}};
}
asset iisSite(AssetID id, AssetID parent) {
  return {std::move(id), rec<sorvicontracts::IISSiteMetadata>(parent), {}};
}
asset iisApp(AssetID id, AssetID parent) {
  return {std::move(id), rec<sorvicontracts::IISAppMetadata>(parent), {}};
}
asset software(AssetID id, AssetID parent, std::string name, std::string_view version) {
  auto m = rec<sorvicontracts::InstalledSoftwareMetadata>(parent);
  m->Name = std::move(name);
  m->Version = ver(version);
  return {std::move(id), m, {}};
}
// An ESX host is not a VM; a report of only this asset leaves both VM lists as "[]".
asset esx(AssetID id) { return {std::move(id), rec<sorvicontracts::ESXMetadata>(""), {}}; }

// A journey of the containerization target and one of another target.
rules::Journey containerize() {
  // Register runs before the journey tables are read, so it does not matter which test runs first.
  rules::Register();
  return rules::ContainerizeJourneys.at(0);
}
rules::Journey otherJourney() {
  rules::Register();
  // Picks the first journey not in ContainerizeJourneys; if there is none, the test is marked
  // failed and a default journey is returned.
  for (const rules::Journey& j : rules::AllJourneys) {
    if (std::find(rules::ContainerizeJourneys.begin(), rules::ContainerizeJourneys.end(), j) ==
        rules::ContainerizeJourneys.end()) {
      return j;
    }
  }
  ADD_FAILURE() << "no journey outside containerization";
  return {};
}
asset scored(asset a, rules::Journey j, assess::FitScore fit) {
  a.scores.push_back({std::move(j), fit, 0});
  return a;
}

// Keyed by asset ID; when two assets share an ID, the later one replaces the earlier.
assess::Assessments assessmentsOf(const std::vector<asset>& assets) {
  assess::Assessments out;
  for (const asset& a : assets) {
    auto x = std::make_shared<assess::Assessment>();
    x->Metadata = a.md;
    x->Scores.assign(a.scores.begin(), a.scores.end());
    out[a.id] = std::move(x);
  }
  return out;
}

// ---- the store, the log and the events

class store {
 public:
  // Each store gets its own temporary directory and key file, so cases never see each other's
  // values. An open failure is flagged but does not stop the test.
  store() {
    sqlite::Options o;
    o.protector = std::make_shared<platform::FileKeyDataProtection>(
        std::filesystem::path(dir_.path()) / "db.key");
    db_ = sqlite::DB::New(dir_.path(), o);
    EXPECT_TRUE(db_->Open(Background()));
  }
  // Closes in the destructor body; db_ is declared after dir_, so the database is also destroyed
  // before the directory.
  ~store() { db_->Close(Background()); }
  sqlite::DB& db() { return *db_; }
  // The stored text, or "<missing>".
  std::string get(const std::string& key) {
    // Any read error, not only a missing key, shows as "<missing>", so a rolled-back write of a
    // new key compares as "<missing>".
    auto v = db_->Metadata(Background(), key);
    if (!v) return "<missing>";
    return std::string(v->begin(), v->end());
  }
  void put(const std::string& key, std::string_view value) {
    // An ASSERT inside a void helper returns only from put; the calling test goes on after a
    // failed write.
    ASSERT_TRUE(db_->SetMetadata(Background(), key, Bytes(value.begin(), value.end())));
  }

 private:
  testtools::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
};

// "severity message k=v ..." of every record (errors as "error message [text]").
class logLines final : public applogger::Mirror {
 public:
  // Every severity other than a warning is printed as "info", so matching("warning") sees only
  // warnings.
  void Log(int severity, const std::string& m, std::span<const applogger::Value> kv) override {
    add((severity == applogger::kSeverityWarning ? "warning " : "info ") + m, kv);
  }
  void LogError(const Error& err, const std::string& m,
                std::span<const applogger::Value> kv) override {
    add("error " + m + " [" + err.Message() + "]", kv);
  }
  Status Close() override { return Ok(); }
  // Copies the lines that start with prefix, in recorded order, while holding the lock.
  std::vector<std::string> matching(std::string_view prefix) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

 private:
  void add(std::string line, std::span<const applogger::Value> kv) {
    // Appends key=value pairs; a trailing key without a value is dropped. For example, kv {"key",
    // "k1"} appends " key=k1".
    for (size_t i = 0; i + 1 < kv.size(); i += 2) line += " " + kv[i].Text() + "=" + kv[i + 1].Text();
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

Context logged(const std::shared_ptr<logLines>& lines) {
  // Log records are mirrored to lines as well as going to the file logger.
  const applogger::Option opts[] = {applogger::WithCloudLogger(lines)};
  return applogger::NewContext(Background(),
                               applogger::New(filelogger::Handle(), "", {}, opts));
}

// "name k=v ..." of the event's own parameters.
std::string dump(const van4::Event& e) {
  // Only string and int64 parameters print a value. Parameters keep the event's order, so
  // comparing dumps also checks that order.
  std::string out = e.Name;
  for (const auto& [k, v] : e.Params) {
    out += " " + k + "=";
    if (const auto* s = std::get_if<std::string>(&v)) out += *s;
    if (const auto* i = std::get_if<int64_t>(&v)) out += std::to_string(*i);
  }
  return out;
}

// The events of one CollectAssets.
std::vector<std::string> collect(const Context& ctx, MetadataDBWithTransaction& db,
                                 const std::vector<asset>& assets) {
  // A fresh collector per call, so Events holds only this report's events, in the order they were
  // sent.
  van4::RecordingCollector c;
  c.CollectAssets(ctx, db, assessmentsOf(assets));
  std::vector<std::string> out;
  for (const van4::Event& e : c.Events()) out.push_back(dump(e));
  return out;
}

// ---- a store whose chosen operations fail

class faultyDB final : public MetadataDBWithTransaction {
 public:
  using KeyTest = std::function<bool(const std::string&)>;
  // A null KeyTest fails nothing, so each case sets only the operation it wants to fail.
  faultyDB(MetadataDBWithTransaction& inner, KeyTest failRead, KeyTest failWrite)
      : inner_(inner), failRead_(std::move(failRead)), failWrite_(std::move(failWrite)) {}
  Result<Bytes> Metadata(const Context& ctx, const std::string& key) override {
    // The error text is part of the expected error records in FailuresRollBackTheirPart.
    if (failRead_ && failRead_(key)) return Errorf("disk I/O error reading %s", key);
    return inner_.Metadata(ctx, key);
  }
  // The transaction-bound store is wrapped again, so reads and writes made inside RunInTransaction
  // fail on the same keys. The bound wrapper lives only while fn runs.
  Status RunInTransaction(const Context& ctx, const TxFunc& fn) override {
    return inner_.RunInTransaction(ctx, [&](MetadataDBWithTransaction& tx) {
      faultyDB bound(tx, failRead_, failWrite_);
      return fn(bound);
    });
  }
  Status SetMetadata(const Context& ctx, const std::string& key, const Bytes& data) override {
    if (failWrite_ && failWrite_(key)) return Errorf("disk full writing %s", key);
    return inner_.SetMetadata(ctx, key, data);
  }

 private:
  MetadataDBWithTransaction& inner_;
  KeyTest failRead_;
  KeyTest failWrite_;
};

// ---- tests

TEST(analyticsMetrics, VersionsAndKeys) {
  // Each version text is expected to give the PartialVersion and the van4 key of a tomcat
  // framework; 256 in either segment makes it versionless.
  struct Case {
    std::string_view version;
    PartialVersion want;
    std::string key;
  } cases[] = {
      {"9.0.1", {9, 0, true}, "analytics_tomcat_9_0_reported_vms_and_instances_van4"},
      {"10.0.27", {10, 0, true}, "analytics_tomcat_10_0_reported_vms_and_instances_van4"},
      {"9", {9, 0, true}, "analytics_tomcat_9_0_reported_vms_and_instances_van4"},
      {"255.255.1", {255, 255, true}, "analytics_tomcat_255_255_reported_vms_and_instances_van4"},
      {"256.1.0", {}, "analytics_tomcat_versionless_reported_vms_and_instances_van4"},
      {"1.256.0", {}, "analytics_tomcat_versionless_reported_vms_and_instances_van4"},
      {"", {}, "analytics_tomcat_versionless_reported_vms_and_instances_van4"},
  };
  for (const Case& c : cases) {
    const PartialVersion got = toPartialVersion(ver(c.version));
    EXPECT_EQ(got, c.want) << c.version;
    EXPECT_EQ(metadataKey({"tomcat", got}, true), c.key) << c.version;
  }
  // Without isVAN4 there is no suffix, and the name goes into the key exactly as given, spaces
  // included.
  EXPECT_EQ(metadataKey({"iis", {}}, false), "analytics_iis_versionless_reported_vms_and_instances");
  EXPECT_EQ(metadataKey({"my app", {1, 2, true}}, true),
            "analytics_my app_1_2_reported_vms_and_instances_van4");
}

// Each case runs its reports one after the other over a fresh store; every report lists the
// events it sends, and the stored values are checked after the last one.
TEST(analyticsCollectAssets, ReportsCountOnlyWhatIsNew) {
  const rules::Journey c1 = containerize();
  const rules::Journey other = otherJourney();
  using assets = std::vector<asset>;
  // One VM "vm-t" with one Tomcat 9.0.1 server and apps ts-1's children ta-1..ta-apps, so the
  // instance count on vm-t equals apps.
  auto tomcatWith = [](int apps) {
    assets out = {vm("vm-t"), tomcatServer("ts-1", "vm-t", "9.0.1")};
    for (int i = 1; i <= apps; ++i) out.push_back(tomcatApp("ta-" + std::to_string(i), "ts-1"));
    return out;
  };
  // One report: its assets and the dumped events it is expected to send, in order.
  struct report {
    assets in;
    std::vector<std::string> events;
  };
  // stored lists key and value pairs checked after the last report, and warnings lists every
  // warning line expected. For example, in "tomcat apps grow, then shrink" 3 apps report 3 new
  // instances, 5 report 5-3=2, 2 report no framework event, and the stored count stays {"vm-t":5}.
  struct Case {
    std::string name;
    std::vector<report> reports;
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<std::string> warnings = {};
  } cases[] = {
      {"no VM and nothing new",
       {{{esx("esx-1")}, {}}},
       {{kAllKey, "[]"}, {kFitKey, "[]"}}},
      {"a second report of the same VMs",
       {{{scored(vm("vm-1", true), c1, assess::ExcellentFit), vm("vm-2")},
         {"vms vms_count=2 vms_fit_for_containerization=1 total_vms=2 total_vms_with_guest_data=1 "
          "total_vms_fit_for_containerization=1"}},
        {{scored(vm("vm-1", true), c1, assess::ExcellentFit), vm("vm-2")},
         {"vms vms_count=0 vms_fit_for_containerization=0 total_vms=2 total_vms_with_guest_data=1 "
          "total_vms_fit_for_containerization=1"}}},
       {{kAllKey, R"(["vm-1","vm-2"])"}, {kFitKey, R"(["vm-1"])"}}},
      {"tomcat apps grow, then shrink",
       {{tomcatWith(3),
         {"vms vms_count=1 vms_fit_for_containerization=0 total_vms=1 total_vms_with_guest_data=0 "
          "total_vms_fit_for_containerization=0",
          "framework framework=tomcat framework_version=9.0 vms_count=1 framework_instances=3"}},
        {tomcatWith(5),
         {"vms vms_count=0 vms_fit_for_containerization=0 total_vms=1 total_vms_with_guest_data=0 "
          "total_vms_fit_for_containerization=0",
          "framework framework=tomcat framework_version=9.0 vms_count=0 framework_instances=2"}},
        {tomcatWith(2),
         {"vms vms_count=0 vms_fit_for_containerization=0 total_vms=1 total_vms_with_guest_data=0 "
          "total_vms_fit_for_containerization=0"}}},
       {{"analytics_tomcat_9_0_reported_vms_and_instances_van4", R"({"vm-t":5})"}}},
      {"a tomcat server alone; 10.0.27 is 10.0",
       {{{vm("vm-1"), tomcatServer("ts", "vm-1", "10.0.27")},
         {"vms vms_count=1 vms_fit_for_containerization=0 total_vms=1 total_vms_with_guest_data=0 "
          "total_vms_fit_for_containerization=0",
          "framework framework=tomcat framework_version=10.0 vms_count=1 framework_instances=0"}}},
       {{"analytics_tomcat_10_0_reported_vms_and_instances_van4", R"({"vm-1":0})"}}},
      // An app right under its VM has no server to take the version from; one whose parent
      // is not assessed has no VM either.
      {"versionless: a segment above 255, no version, an app without its server",
       {{{vm("vm-1"), tomcatServer("ts-a", "vm-1", "256.1.0"), tomcatServer("ts-b", "vm-1", ""),
          tomcatApp("ta", "vm-1"), tomcatApp("tb", "gone")},
         {"vms vms_count=1 vms_fit_for_containerization=0 total_vms=1 total_vms_with_guest_data=0 "
          "total_vms_fit_for_containerization=0",
          "framework framework=tomcat vms_count=1 framework_instances=1"}}},
       {{"analytics_tomcat_versionless_reported_vms_and_instances_van4", R"({"vm-1":1})"}},
       {"warning framework asset is not descended from a VM assetID=tb assetType=TomcatApp"}},
      {"two versions are two keys and two events",
       {{{vm("vm-1"), vm("vm-2"), tomcatServer("ts-1", "vm-1", "8.5.3"),
          tomcatServer("ts-2", "vm-2", "9.0.1"), tomcatApp("ta-2", "ts-2")},
         {"vms vms_count=2 vms_fit_for_containerization=0 total_vms=2 total_vms_with_guest_data=0 "
          "total_vms_fit_for_containerization=0",
          "framework framework=tomcat framework_version=8.5 vms_count=1 framework_instances=0",
          "framework framework=tomcat framework_version=9.0 vms_count=1 framework_instances=1"}}},
       {{"analytics_tomcat_8_5_reported_vms_and_instances_van4", R"({"vm-1":0})"},
        {"analytics_tomcat_9_0_reported_vms_and_instances_van4", R"({"vm-2":1})"}}},
      {"installed software in capitals, spaces kept",
       {{{vm("vm-1"), software("sw", "vm-1", "Oracle JAVA Runtime", "8.0.301")},
         {"vms vms_count=1 vms_fit_for_containerization=0 total_vms=1 total_vms_with_guest_data=0 "
          "total_vms_fit_for_containerization=0",
          "framework framework=oracle java runtime framework_version=8.0 vms_count=1 "
          "framework_instances=0"}}},
       {{"analytics_oracle java runtime_8_0_reported_vms_and_instances_van4", R"({"vm-1":0})"}}},
      {"iis takes the VM's OS version; a site without a VM is skipped",
       {{{vm("vm-w", true, "10.0.17763"), iisSite("site", "vm-w"), iisApp("app", "site"),
          iisSite("lost", "nowhere")},
         {"vms vms_count=1 vms_fit_for_containerization=0 total_vms=1 total_vms_with_guest_data=1 "
          "total_vms_fit_for_containerization=0",
          "framework framework=iis framework_version=10.0 vms_count=1 framework_instances=1"}}},
       {{"analytics_iis_10_0_reported_vms_and_instances_van4", R"({"vm-w":1})"}},
       {"warning framework asset is not descended from a VM assetID=lost assetType=IISSite"}},
      {"a parent chain that loops has no VM",
       {{{tomcatServer("ts-x", "ta-x", "9.0.1"), tomcatApp("ta-x", "ts-x")}, {}}},
       {{kAllKey, "[]"}},
       {"warning framework asset is not descended from a VM assetID=ta-x assetType=TomcatApp",
        "warning framework asset is not descended from a VM assetID=ts-x assetType=TomcatServer"}},
      {"fit for containerization only through an application",
       {{{scored(vm("vm-1"), c1, assess::NoFit), scored(vm("vm-2"), other, assess::ExcellentFit),
          scored(tomcatServer("ts", "vm-1", "9.0.1"), c1, assess::NeedsMajorEffort),
          scored(tomcatServer("ts2", "vm-2", "9.0.1"), c1, assess::InsufficientData)},
         {"vms vms_count=2 vms_fit_for_containerization=1 total_vms=2 total_vms_with_guest_data=0 "
          "total_vms_fit_for_containerization=1",
          "framework framework=tomcat framework_version=9.0 vms_count=2 framework_instances=0"}}},
       {{kFitKey, R"(["vm-1"])"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and log per case, so the first report of each case sees no earlier lists.
    store s;
    auto lines = std::make_shared<logLines>();
    const Context ctx = logged(lines);
    DBWithTransactionWrapper db(s.db());
    for (size_t i = 0; i < c.reports.size(); ++i) {
      // Reports share the store in order, so each later report sees what the earlier ones stored.
      EXPECT_EQ(collect(ctx, db, c.reports[i].in), c.reports[i].events) << "report " << i + 1;
    }
    for (const auto& [key, want] : c.stored) EXPECT_EQ(s.get(key), want) << key;
    EXPECT_EQ(lines->matching("warning"), c.warnings);
    // No case is expected to log an error; damaged or missing values alone must not make an error.
    EXPECT_EQ(lines->matching("error"), std::vector<std::string>());
  }
}

// Checks the marshalled form of the framework event, not only its parameters.
TEST(analyticsCollectAssets, EventsCarryTheContextKeysFirst) {
  store s;
  DBWithTransactionWrapper db(s.db());
  van4::RecordingCollector c;
  c.CollectAssets(Background(), db, assessmentsOf({vm("vm-1"), tomcatServer("t", "vm-1", "")}));
  // Stamped gives the sent events with the context keys added; index 1 is the framework event,
  // after the vms event.
  auto stamped = c.Stamped();
  ASSERT_EQ(stamped.size(), 2u);
  auto json = stamped[1]->MarshalJSON();
  ASSERT_TRUE(json);
  // The version key is absent because the server has no version; the parameters keep their order
  // at the end of the object.
  const std::string want_tail =
      R"("framework":"tomcat","vms_count":1,"framework_instances":0})";
  // The context keys come first, starting with session_id.
  EXPECT_TRUE(json->starts_with(R"({"session_id":")")) << *json;
  EXPECT_TRUE(json->ends_with(want_tail)) << *json;
}

// M1: without one transaction around both lists, one report's write-back would drop the VMs
// the other had just added.
TEST(analyticsCollectAssets, ConcurrentReportsKeepBothVMSets) {
  // Two threads send disjoint VMs, all fit for containerization; if either write-back dropped the
  // other's IDs, a list would end up short.
  const rules::Journey c1 = containerize();
  store s;
  constexpr int kRounds = 15;
  constexpr int kVMs = 20;
  auto worker = [&](std::string prefix) {
    // Each thread has its own wrapper over the one shared sqlite database.
    DBWithTransactionWrapper db(s.db());
    for (int r = 0; r < kRounds; ++r) {
      std::vector<asset> assets;
      for (int i = 0; i < kVMs; ++i) {
        // IDs such as "a-3-7" are unique across rounds and threads, so every VM is new once.
        assets.push_back(scored(vm(prefix + std::to_string(r) + "-" + std::to_string(i)), c1,
                                assess::ExcellentFit));
      }
      van4::RecordingCollector c;
      c.CollectAssets(Background(), db, assessmentsOf(assets));
    }
  };
  std::thread a(worker, "a-");
  std::thread b(worker, "b-");
  a.join();
  b.join();
  for (const char* key : {kAllKey, kFitKey}) {
    std::vector<std::string> ids;
    // Both lists must decode as arrays of strings.
    ASSERT_TRUE(FromJSON(s.get(key), ids)) << key;
    // 2 threads * 15 rounds * 20 VMs = 600 IDs in each list.
    EXPECT_EQ(ids.size(), size_t{2 * kRounds * kVMs}) << key;
  }
}

// M2: a value that does not decode is reported once, read as empty and replaced by the next
// write; "null" is an empty value, not a damaged one.
TEST(analyticsCollectAssets, DamagedValuesAreResetOnce) {
  // Only this key is damaged in some cases; iisKey always holds a valid value, to show that valid
  // entries are merged, not replaced.
  const std::string tomcatKey = "analytics_tomcat_9_0_reported_vms_and_instances_van4";
  const std::string iisKey = "analytics_iis_versionless_reported_vms_and_instances_van4";
  struct Case {
    std::string name;
    std::string allValue, fitValue, tomcatValue;
    // The keys expected to be warned about once in this case, for example "" as the all-VMs list
    // is damaged while "[]" is not.
    std::vector<std::string> warned;  // keys
  } cases[] = {
      {"not JSON, an object, not integers", "not json", R"({"vm-1":1})", R"({"vm-1":"x"})",
       {kAllKey, kFitKey, tomcatKey}},
      {"an array of numbers, a text, an array", "[1,2]", R"("vm-1")", R"(["vm-1"])",
       {kAllKey, kFitKey, tomcatKey}},
      {"empty and fractional", "", "[]", R"({"vm-1":1.5})", {kAllKey, tomcatKey}},
      {"null is empty", "null", "null", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store s;
    s.put(kAllKey, c.allValue);
    s.put(kFitKey, c.fitValue);
    s.put(tomcatKey, c.tomcatValue);
    s.put(iisKey, R"({"vm-9":2})");
    auto lines = std::make_shared<logLines>();
    const Context ctx = logged(lines);
    DBWithTransactionWrapper db(s.db());
    // The VM has no OS version, so the IIS site counts as versionless IIS. The Tomcat app under ts
    // gives tomcat 9.0 one instance on vm-1.
    const std::vector<asset> in = {vm("vm-1"), tomcatServer("ts", "vm-1", "9.0.1"),
                                   tomcatApp("ta", "ts"), iisSite("site", "vm-1")};
    EXPECT_EQ(collect(ctx, db, in),
              (std::vector<std::string>{
                  "vms vms_count=1 vms_fit_for_containerization=0 total_vms=1 "
                  "total_vms_with_guest_data=0 total_vms_fit_for_containerization=0",
                  "framework framework=iis vms_count=1 framework_instances=0",
                  "framework framework=tomcat framework_version=9.0 vms_count=1 "
                  "framework_instances=1"}));
    // The list steps log under their own names.
    std::vector<std::string> want;
    for (const std::string& key : c.warned) {
      // The two VM list steps prefix their warnings with their own step names; framework keys get
      // no prefix.
      const std::string name = key == kAllKey   ? "Analytics new VMs count: "
                               : key == kFitKey ? "Analytics new fit for containerization VMs count: "
                                                : "";
      want.push_back("warning " + name + "Resetting damaged analytics metadata key=" + key);
    }
    auto warned = lines->matching("warning");
    // Sorted on both sides, since the order of the warnings across keys is not part of the check.
    std::sort(warned.begin(), warned.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(warned, want);
    // Damaged values read as empty, so each list and count is rebuilt from this report alone; the
    // IIS value keeps vm-9 and adds vm-1 with 0 instances.
    EXPECT_EQ(s.get(kAllKey), R"(["vm-1"])");
    EXPECT_EQ(s.get(kFitKey), "[]");
    EXPECT_EQ(s.get(tomcatKey), R"({"vm-1":1})");
    EXPECT_EQ(s.get(iisKey), R"({"vm-1":0,"vm-9":2})");
    // The values were replaced: the next report warns no more.
    EXPECT_EQ(collect(ctx, db, in).size(), 1u);
    EXPECT_EQ(lines->matching("warning").size(), c.warned.size());
  }
}

// A failing store operation fails its own part only, and rolls back everything that part
// wrote; the other part goes on.
TEST(analyticsCollectAssets, FailuresRollBackTheirPart) {
  const std::string tomcatKey = "analytics_tomcat_9_0_reported_vms_and_instances_van4";
  // WordPress 6.1.1 directly under vm-1 is expected as wordpress 6.1 with one instance on one VM.
  const std::string wordpressKey = "analytics_wordpress_6_1_reported_vms_and_instances_van4";
  const std::string vmsEvent =
      "vms vms_count=1 vms_fit_for_containerization=0 total_vms=1 total_vms_with_guest_data=0 "
      "total_vms_fit_for_containerization=0";
  const std::string tomcatEvent =
      "framework framework=tomcat framework_version=9.0 vms_count=1 framework_instances=0";
  auto wordpress = [] {
    auto m = rec<sorvicontracts::WordPressSiteMetadata>("vm-1");
    m->Version = ver("6.1.1");
    return asset{"wp", m, {}};
  };
  // A KeyTest that fails exactly one key.
  auto is = [](std::string key) { return [key](const std::string& k) { return k == key; }; };
  struct Case {
    std::string name;
    faultyDB::KeyTest failRead, failWrite;
    std::vector<std::string> events;
    std::string error;  // the one error record
    std::vector<std::pair<std::string, std::string>> stored;
  } cases[] = {
      {"the second VM list fails to store",
       nullptr, is(kFitKey), {tomcatEvent, "framework framework=wordpress framework_version=6.1 "
                                           "vms_count=1 framework_instances=1"},
       "error Calculating VMs metrics to report [storing reported VM IDs of " +
           std::string(kFitKey) + ": disk full writing " + kFitKey + "]",
       {{kAllKey, R"(["vm-0"])"}, {kFitKey, "[]"}}},
      {"the first VM list fails to read",
       is(kAllKey), nullptr, {tomcatEvent, "framework framework=wordpress framework_version=6.1 "
                                           "vms_count=1 framework_instances=1"},
       "error Calculating VMs metrics to report [disk I/O error reading " +
           std::string(kAllKey) + "]",
       {{kAllKey, R"(["vm-0"])"}, {kFitKey, "[]"}}},
      {"the second framework key fails to store",
       nullptr, is(wordpressKey), {vmsEvent},
       "error Calculating frameworks metrics [disk full writing " + wordpressKey + "]",
       {{tomcatKey, "<missing>"}, {wordpressKey, "<missing>"}, {kAllKey, R"(["vm-0","vm-1"])"}}},
      {"a framework key fails to read",
       is(tomcatKey), nullptr, {vmsEvent},
       "error Calculating frameworks metrics [disk I/O error reading " + tomcatKey + "]",
       {{wordpressKey, "<missing>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store s;
    // The unwrapped store, used for the first report so it stores vm-0 without faults.
    DBWithTransactionWrapper plain(s.db());
    // A first report stores vm-0 in both lists, so a rollback shows as the old value.
    ASSERT_EQ(collect(Background(), plain, {vm("vm-0")}).size(), 1u);
    auto lines = std::make_shared<logLines>();
    // Faults apply only from the second report on.
    faultyDB db(plain, c.failRead, c.failWrite);
    EXPECT_EQ(collect(logged(lines), db,
                      {vm("vm-1"), tomcatServer("ts", "vm-1", "9.0.1"), wordpress()}),
              c.events);
    // Exactly one error record: the failing part logs once, and the other part succeeds.
    EXPECT_EQ(lines->matching("error"), std::vector<std::string>{c.error});
    // For example, when the fit list fails to store, the all-VMs list stays ["vm-0"] although vm-1
    // was written to it inside the rolled-back transaction.
    for (const auto& [key, want] : c.stored) EXPECT_EQ(s.get(key), want) << key;
  }
}

// Record parameters use fixed names in a fixed order, independent of the collector.
TEST(analyticsCollectAssets, RecordsKeepTheirKeysAndOrder) {
  // The five VMsEvent fields map in declaration order to the five vms parameters.
  EXPECT_EQ(dump(van4::VMsEvent{1, 2, 3, 4, 5}.ToEvent()),
            "vms vms_count=1 vms_fit_for_containerization=2 total_vms=3 "
            "total_vms_with_guest_data=4 total_vms_fit_for_containerization=5");
  EXPECT_EQ(dump(van4::FrameworkEvent{"jboss", "7.4", 1, 2}.ToEvent()),
            "framework framework=jboss framework_version=7.4 vms_count=1 framework_instances=2");
  // An empty FrameworkVersion leaves out framework_version, as for versionless frameworks.
  EXPECT_EQ(dump(van4::FrameworkEvent{"jboss", "", 1, 2}.ToEvent()),
            "framework framework=jboss vms_count=1 framework_instances=2");
}

}  // namespace
}  // namespace kavet::analytics
