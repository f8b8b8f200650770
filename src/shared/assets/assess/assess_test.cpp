/*
 * Tests the assessment driver at three levels: the joined feature view built for a single asset, a
 * whole run through internal::assessWithTracker, and AssessAll over a real collection store,
 * serial and batched. Assets come either from a hand-built Graph, with relations wired on both
 * ends, or from items saved to the store and correlated. A CountingAccessor or a CountingReader
 * counts how often each view or item is read; those counts show which views are joined and which
 * are cached for the run. A RecordingReporter and a RecordingTracker capture the messages and
 * progress calls, so tests can check which asset each error was reported for and that the tracker
 * is closed exactly once.
 */
#include "shared/assets/assess/assess.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"
#include "reporter/reporter.h"
#include "shared/assets/assess/internal/assess_internal.h"
#include "shared/assets/assess/testutil_test.h"
#include "shared/dataaccess/interface.h"
#include "shared/dataaccess/sqlite/collection_testutil_test.h"
#include "shared/assets/manager/assetapi/assetapi.h"
#include "sorvicontracts/metadata.h"
#include "util/semver/version.h"

namespace kavet::assetassess {
namespace {

using features::AnyValue;
using features::FakeValueMapFeatureGetter;
using Values = std::map<features::FeatureID, AnyValue, std::less<>>;

// --- fixtures --------------------------------------------------------------------------------

struct Report {
  // One captured message: the reporter method that received it (error, info, plain, raw, success
  // or warning) and its text.
  std::string level;
  std::string msg;
  std::string assetID;  // the "assetID" pair of the logger the reporter was bound to
};

// Records every message with the "assetID" of the logger it was re-bound to.
class RecordingReporter : public reporter::Reporter {
 public:
  // The `out` vector is shared, so every reporter derived through WithLogger appends to the same
  // list as the root one. The root reporter has an empty assetID.
  explicit RecordingReporter(std::shared_ptr<std::vector<Report>> out, std::string assetID = "")
      : out_(std::move(out)), assetID_(std::move(assetID)) {}
  void Error(std::string_view m) const override { Add("error", m); }
  void Info(std::string_view m) const override { Add("info", m); }
  void PlainText(std::string_view m) const override { Add("plain", m); }
  void Raw(std::string_view m) const override { Add("raw", m); }
  void Success(std::string_view m) const override { Add("success", m); }
  void Warning(std::string_view m) const override { Add("warning", m); }
  reporter::ReporterPtr WithLogger(const applogger::Logger& log) const override {
    std::string id;
    const auto& kv = log.keysAndValues();
    // Walks the flat keys-and-values list two at a time. The bound i + 1 < size skips an unpaired
    // trailing key, and a later "assetID" pair overwrites an earlier one. For {"assetID",
    // "id-db"}, id becomes "id-db".
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      if (kv[i].Text() == "assetID") id = kv[i + 1].Text();
    }
    // A new reporter on the same vector, so errors reported through a per-asset logger can be
    // traced to that asset.
    return std::make_shared<RecordingReporter>(out_, id);
  }

 private:
  // The function-local static mutex is shared by every RecordingReporter instance. Reporters
  // handed to concurrent workers therefore append to the shared vector one at a time.
  void Add(const char* level, std::string_view m) const {
    static std::mutex mu;
    std::lock_guard lock(mu);
    out_->push_back({level, std::string(m), assetID_});
  }
  std::shared_ptr<std::vector<Report>> out_;
  std::string assetID_;
};

// Close is counted rather than flagged, so tests can assert exactly one Close. The tracker
// interface never sets msg and showCounts; the tests' tracker factories fill them in.
class RecordingTracker : public progresstracker::ProgressTracker {
 public:
  void Close() override { ++closed; }
  void Increment() override { ++current; }
  void SetCurrent(int64_t n) override { current = n; }
  void SetTotal(int64_t n) override { total = n; }
  int closed = 0;
  int64_t current = 0;
  int64_t total = 0;
  std::string msg;
  bool showCounts = false;
};

struct Reported {
  // Declared before ctx, so it already exists when the constructor body replaces the default ctx
  // with one carrying a RecordingReporter on this vector.
  std::shared_ptr<std::vector<Report>> reports = std::make_shared<std::vector<Report>>();
  Context ctx;
  Reported() {
    ctx = reporter::NewContext(Background(), std::make_shared<RecordingReporter>(reports));
  }
};

// A small asset graph built by hand: assets by name, relations by (source, target, types).
class Graph {
 public:
  // Each asset gets one item ID "pdi-<name>" and the ID "id-<name>". assets_ owns the asset and
  // byName_ keeps a raw pointer; the pointer stays valid as the vector grows because only the
  // shared pointer moves. Adding a name twice keeps both assets but repoints the name.
  asset::Asset& Add(const std::string& name, const std::string& type) {
    auto a = asset::NewAsset(type, {"pdi-" + name});
    a->ID = "id-" + name;
    assets_.push_back(a);
    byName_[name] = a.get();
    return *a;
  }
  // Creates one Relation per type, each registered in the source's outgoing and the target's
  // incoming list. For example, {"VCenterOfVM", "InventoryParent"} yields two relations. The order
  // of `types` sets the order in those lists, and ParentID's "first" depends on it. An unknown
  // name throws from at().
  void Link(const std::string& src, const std::string& dst, std::vector<std::string> types) {
    for (const std::string& t : types) {
      auto r = std::make_shared<asset::Relation>();
      r->Source = byName_.at(src);
      r->Target = byName_.at(dst);
      r->Type = t;
      r->Source->OutgoingRelations.push_back(r);
      r->Target->IncomingRelations.push_back(r);
    }
  }
  asset::Asset& operator[](const std::string& name) { return *byName_.at(name); }
  const std::vector<asset::AssetPtr>& Assets() const { return assets_; }

 private:
  std::vector<asset::AssetPtr> assets_;
  std::map<std::string, asset::Asset*> byName_;
};

// Serves each asset's own view from fixed values by asset ID, counting the calls; an ID in
// `failing` fails.
struct CountingAccessor {
  // An asset ID without an entry is served an empty view, not an error.
  std::map<std::string, Values> views;
  std::map<std::string, std::string> failing;
  std::shared_ptr<std::map<std::string, int>> calls =
      std::make_shared<std::map<std::string, int>>();

  // The returned function captures `this`, so the CountingAccessor must stay alive while the
  // accessor is in use. Copies of this struct share `calls` through the shared pointer. A call is
  // counted before `failing` is checked, so failed calls are counted too.
  FGAccessor Accessor() const {
    return [this](const Context&, const asset::Asset& a) -> Result<features::FeatureGetterPtr> {
      ++(*calls)[a.ID];
      if (auto f = failing.find(a.ID); f != failing.end()) return NewError(f->second);
      auto it = views.find(a.ID);
      return features::FeatureGetterPtr(
          std::make_shared<FakeValueMapFeatureGetter>(it == views.end() ? Values{} : it->second));
    };
  }
};

// Unwraps the parse result directly; every text passed here is a valid version.
features::VersionRef V(const char* text) { return *semver::NewVersion(text); }

// vc -> esx -> {vm1, vm2}; vm3 -> apache -> vhost -> wp; vm3 -> tomcat; vm3 -> software.
Graph VSphereAndApache() {
  // Each link pairs its typed relation with InventoryParent, except ESX to VM. A VM's parent is
  // therefore its VCenter, not its ESX host.
  Graph g;
  g.Add("vc", "VCenter");
  g.Add("esx", "ESX");
  g.Add("vm1", "VM");
  g.Add("vm2", "VM");
  g.Add("vm3", "VM");
  g.Add("apache", "ApacheServer");
  g.Add("vhost", "ApacheVirtualHost");
  g.Add("wp", "WordPressSite");
  g.Add("tomcat", "TomcatServer");
  g.Link("vc", "esx", {"VCenterOfESX", "InventoryParent"});
  for (const char* vm : {"vm1", "vm2"}) {
    g.Link("vc", vm, {"VCenterOfVM", "InventoryParent"});
    g.Link("esx", vm, {"ESXOfVM"});
  }
  g.Link("vm3", "apache", {"VMOfApacheServer", "InventoryParent"});
  g.Link("apache", "vhost", {"ApacheServerOfApacheVirtualHost", "InventoryParent"});
  g.Link("vhost", "wp", {"ApacheVirtualHostOfWordPressSite", "InventoryParent"});
  g.Link("vm3", "tomcat", {"VMOfTomcatServer", "InventoryParent"});
  return g;
}

CountingAccessor VSphereAndApacheViews() {
  // Every asset has distinct features, so a readable feature shows which asset's view it came
  // from. vm3 carries MachineName where vm1 and vm2 carry VMName, so a VM reached through an
  // application can be told apart from the vSphere VMs.
  CountingAccessor acc;
  acc.views["id-vc"] = {{"VCVersion", V("8.0.2")}, {"VCHost", "vc.velmora.example"}};
  acc.views["id-esx"] = {{"ESXVersion", V("7.0.3")}, {"ESXHost", "esx1.velmora.example"}};
  acc.views["id-vm1"] = {{"VMName", "vm1"}};
  acc.views["id-vm2"] = {{"VMName", "vm2"}};
  acc.views["id-vm3"] = {{"MachineName", "vm3"}};
  acc.views["id-apache"] = {{"ApacheServerDir", "/etc/apache2"}};
  acc.views["id-vhost"] = {{"ApacheVirtualHostPath", "/srv/site"}};
  acc.views["id-wp"] = {{"WordPressVersion", V("6.4")}};
  acc.views["id-tomcat"] = {{"TomcatServerDir", "/opt/tomcat"}};
  return acc;
}

// --- the joined view ---------------------------------------------------------------------------

TEST(BuildFeatureGetterWithSupplementaryAssets, FollowsTheStartingTypesRelations) {
  Graph g = VSphereAndApache();
  CountingAccessor acc = VSphereAndApacheViews();
  // `readable` must resolve through the joined view; `missing` must not, which shows the relations
  // that are not followed. For example, esx is linked from vc by VCenterOfESX, yet VCVersion stays
  // unreadable from esx.
  struct Case {
    const char* asset;
    std::vector<std::string> readable;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      // A VM joins its vCenter and ESX host.
      {"vm1", {"VMName", "VCVersion", "VCHost", "ESXVersion", "ESXHost"}, {"MachineName"}},
      // A WordPress site reaches its virtual host, the Apache server and that server's VM.
      {"wp",
       {"WordPressVersion", "ApacheVirtualHostPath", "ApacheServerDir", "MachineName"},
       {"TomcatServerDir"}},
      // A virtual host: its server and, through the server, the VM.
      {"vhost", {"ApacheVirtualHostPath", "ApacheServerDir", "MachineName"}, {"WordPressVersion"}},
      // Servers and an ESX host are assessed on their own items.
      {"apache", {"ApacheServerDir"}, {"MachineName", "ApacheVirtualHostPath"}},
      {"tomcat", {"TomcatServerDir"}, {"MachineName"}},
      {"esx", {"ESXVersion"}, {"VCVersion"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asset);
    // A fresh accessor and view for each case, with no run cache, so earlier cases do not affect
    // this one.
    auto view = BuildFeatureGetterWithSupplementaryAssets(Background(), acc.Accessor(), g[c.asset]);
    ASSERT_TRUE(view) << view.error().Message();
    for (const std::string& id : c.readable) {
      // The feature must resolve from the asset's own view or from one of the joined views.
      auto f = (*view)->Get(Background(), id);
      EXPECT_TRUE(f) << id << ": " << f.error().Message();
    }
    for (const std::string& id : c.missing) {
      auto f = (*view)->Get(Background(), id);
      EXPECT_FALSE(f) << id;
    }
  }
}

// The other rows of the table: each application reaches its server or site and, through it,
// the VM; servers of applications and installed software stay on their own.
TEST(BuildFeatureGetterWithSupplementaryAssets, ApplicationsReachTheirVM) {
  // Covers the remaining application types. software is linked to the VM only by InventoryParent,
  // with no typed relation, and stays on its own.
  Graph g;
  g.Add("vm", "VM");
  g.Add("tomcat", "TomcatServer");
  g.Add("tomcatApp", "TomcatApp");
  g.Add("site", "IISSite");
  g.Add("iisApp", "IISApp");
  g.Add("jboss", "JBossServer");
  g.Add("jbossApp", "JBossApp");
  g.Add("websphere", "WebSphereAppServer");
  g.Add("software", "InstalledSoftware");
  g.Link("vm", "tomcat", {"VMOfTomcatServer", "InventoryParent"});
  g.Link("tomcat", "tomcatApp", {"TomcatServerOfTomcatApp", "InventoryParent"});
  g.Link("vm", "site", {"VMOfIISSite", "InventoryParent"});
  g.Link("site", "iisApp", {"IISSiteOfIISApp", "InventoryParent"});
  g.Link("vm", "jboss", {"VMOfJBossServer", "InventoryParent"});
  g.Link("jboss", "jbossApp", {"JBossServerOfJBossApp", "InventoryParent"});
  g.Link("vm", "websphere", {"VMOfWebSphereAppServer", "InventoryParent"});
  g.Link("vm", "software", {"InventoryParent"});
  // No views are configured, so every view is empty; only the call counts matter here.
  CountingAccessor acc;
  struct Case {
    const char* asset;
    std::set<std::string> joined;  // asset IDs whose views are joined
  };
  const Case cases[] = {
      {"tomcatApp", {"id-tomcatApp", "id-tomcat", "id-vm"}},
      {"iisApp", {"id-iisApp", "id-site", "id-vm"}},
      {"jboss", {"id-jboss", "id-vm"}},
      {"websphere", {"id-websphere", "id-vm"}},
      {"tomcat", {"id-tomcat"}},
      {"site", {"id-site"}},
      {"jbossApp", {"id-jbossApp"}},
      {"software", {"id-software"}},
      {"vm", {"id-vm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asset);
    // Cleared per case, so `joined` reflects only this asset's build.
    acc.calls->clear();
    auto view = BuildFeatureGetterWithSupplementaryAssets(Background(), acc.Accessor(), g[c.asset]);
    ASSERT_TRUE(view) << view.error().Message();
    std::set<std::string> joined;
    // Each joined asset is requested exactly once per build. For example, tomcatApp reaches id-vm
    // through id-tomcat, and id-vm still counts 1.
    for (const auto& [id, n] : *acc.calls) {
      EXPECT_EQ(n, 1) << id;
      joined.insert(id);
    }
    EXPECT_EQ(joined, c.joined);
  }
}

// A failing supplementary view (the ESX host of vm1) fails the whole joined view, and the
// accessor's message passes through unchanged.
TEST(BuildFeatureGetterWithSupplementaryAssets, AnAccessorErrorFailsTheAsset) {
  Graph g = VSphereAndApache();
  CountingAccessor acc = VSphereAndApacheViews();
  acc.failing["id-esx"] = "database is locked";
  auto view = BuildFeatureGetterWithSupplementaryAssets(Background(), acc.Accessor(), g["vm1"]);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Message(), "database is locked");
}

// The vm/vc pair of relations and vm's self-relation form cycles. The expected counts show each
// asset requested once, including the starting asset itself.
TEST(BuildFeatureGetterWithSupplementaryAssets, CyclesAndSelfRelationsVisitEachAssetOnce) {
  Graph g;
  g.Add("vm", "VM");
  g.Add("vc", "VCenter");
  g.Link("vc", "vm", {"VCenterOfVM"});
  g.Link("vm", "vc", {"VCenterOfVM"});  // nonsense data must not loop
  g.Link("vm", "vm", {"ESXOfVM"});
  CountingAccessor acc;
  auto view = BuildFeatureGetterWithSupplementaryAssets(Background(), acc.Accessor(), g["vm"]);
  ASSERT_TRUE(view);
  EXPECT_EQ((*acc.calls), (std::map<std::string, int>{{"id-vc", 1}, {"id-vm", 1}}));
}

// A relation of another type does not count. With two InventoryParent relations, the one linked
// first (from s2) wins, even though s1 was added to the graph first.
TEST(ParentID, FirstIncomingInventoryParent) {
  Graph g;
  g.Add("app", "TomcatApp");
  g.Add("s1", "TomcatServer");
  g.Add("s2", "TomcatServer");
  EXPECT_EQ(ParentID(g["app"]), "");
  g.Link("s1", "app", {"TomcatServerOfTomcatApp"});
  EXPECT_EQ(ParentID(g["app"]), "");
  g.Link("s2", "app", {"InventoryParent"});
  g.Link("s1", "app", {"InventoryParent"});
  EXPECT_EQ(ParentID(g["app"]), "id-s2");
  // Outgoing parent relations do not count.
  EXPECT_EQ(ParentID(g["s2"]), "");
}

// --- one run -----------------------------------------------------------------------------------

TEST(Assess, AssessesEveryAssetWithItsParentAndCachesOnlyVCenterAndESXViews) {
  Graph g = VSphereAndApache();
  CountingAccessor acc = VSphereAndApacheViews();
  Reported r;
  auto tracker = std::make_shared<RecordingTracker>();
  // The factory receives the progress message, total and count flag, so the test can check them.
  // rules::Map{} is empty, so only metadata and scores are produced.
  auto got = internal::assessWithTracker(
      r.ctx, acc.Accessor(), rules::Map{}, g.Assets(),
      [&](const Context&, std::string_view msg, int64_t total, bool showCounts) {
        tracker->msg = std::string(msg);
        tracker->total = total;
        tracker->showCounts = showCounts;
        return tracker;
      });
  // All nine assets in the graph are assessed.
  EXPECT_EQ(got.size(), 9u);
  struct Want {
    const char* asset;
    const char* parent;
    const char* displayName;
  };
  // A parent comes only from InventoryParent. That makes vm1's parent id-vc rather than the ESX
  // host, and leaves vm3 without a parent. wp's record yields an empty display name from the view
  // served here.
  const Want wants[] = {
      {"vc", "", "vc.velmora.example"},
      {"esx", "id-vc", "esx1.velmora.example"},
      {"vm1", "id-vc", "vm1"},
      {"vm3", "", "vm3"},
      {"apache", "id-vm3", "/etc/apache2"},
      {"vhost", "id-apache", "/srv/site"},
      {"wp", "id-vhost", ""},
      {"tomcat", "id-vm3", "/opt/tomcat"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.asset);
    auto it = got.find(std::string("id-") + w.asset);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second->Metadata->ParentAssetID(), w.parent);
    EXPECT_EQ(it->second->Metadata->DisplayName(), w.displayName);
  }
  // The VM's record draws vCenter facts through the joined view.
  const auto& vm1 = dynamic_cast<const sorvicontracts::VMMetadata&>(*got.at("id-vm1")->Metadata);
  EXPECT_EQ(vm1.Name, "vm1");

  // vCenter and ESX views are read once for the run however many assets join them; the others
  // again each time.
  EXPECT_EQ((*acc.calls)["id-vc"], 1);
  EXPECT_EQ((*acc.calls)["id-esx"], 1);
  EXPECT_EQ((*acc.calls)["id-vm3"], 3);  // itself, the virtual host, the site
  EXPECT_EQ((*acc.calls)["id-apache"], 3);

  // The message carries the asset count. current reaches 9, one step per asset.
  EXPECT_EQ(tracker->msg, "Assessing fit rules for 9 Assets");
  EXPECT_EQ(tracker->total, 9);
  EXPECT_TRUE(tracker->showCounts);
  EXPECT_EQ(tracker->current, 9);
  EXPECT_EQ(tracker->closed, 1);
  // A run with no failing asset reports no error.
  for (const Report& rep : *r.reports) EXPECT_NE(rep.level, "error") << rep.msg;
}

// The Database asset fails in AssessAsset because its type has no metadata record. broken fails at
// the accessor. Errors come in list order, each from a reporter bound to the failing asset's ID.
TEST(Assess, FailingAssetsAreReportedAndLeftOut) {
  Graph g;
  g.Add("db", "Database");
  g.Add("broken", "VM");
  g.Add("vm", "VM");
  CountingAccessor acc;
  acc.views["id-vm"] = {{"VMName", "fine"}};
  acc.failing["id-broken"] = "sql: database is closed";
  Reported r;
  auto tracker = std::make_shared<RecordingTracker>();
  auto got =
      internal::assessWithTracker(r.ctx, acc.Accessor(), rules::Map{}, g.Assets(),
                                  [&](const Context&, std::string_view, int64_t total, bool) {
                                    tracker->total = total;
                                    return tracker;
                                  });
  // Failing assets are left out of the result rather than stored with an error.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count("id-vm"), 1u);
  std::vector<std::pair<std::string, std::string>> errors;
  for (const Report& rep : *r.reports) {
    if (rep.level == "error") errors.emplace_back(rep.assetID, rep.msg);
  }
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                        {"id-db",
                         "Error assessing asset: GetMetadata not implemented for asset of type "
                         "Database"},
                        {"id-broken", "Error assessing asset: sql: database is closed"}}));
  // The tracker still reaches the total and is closed once.
  EXPECT_EQ(tracker->current, 3);
  // Closed once even though two assets failed.
  EXPECT_EQ(tracker->closed, 1);
}

// For an empty list, the run reports one info message and never calls the factory, so no tracker
// is created or closed.
TEST(Assess, NoAssetsReportsAndStartsNoTracker) {
  Reported r;
  bool started = false;
  auto got = internal::assessWithTracker(r.ctx, CountingAccessor().Accessor(), rules::Map{}, {},
                                         [&](const Context&, std::string_view, int64_t, bool) {
                                           started = true;
                                           return std::make_shared<RecordingTracker>();
                                         });
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(started);
  ASSERT_EQ(r.reports->size(), 1u);
  EXPECT_EQ((*r.reports)[0].level, "info");
  EXPECT_EQ((*r.reports)[0].msg, "No assets to assess.");
  // Without a reporter the message is dropped, and nothing fails.
  EXPECT_TRUE(Assess(Background(), CountingAccessor().Accessor(), rules::Map{}, {}).empty());
}

TEST(Assess, TheLastOfTwoAssetsWithOneIDWins) {
  Graph g;
  g.Add("first", "VM");
  g.Add("second", "VM");
  // Both assets now carry the ID "id-first". byItems derives VMName from each asset's first item
  // ID, so the display name "pdi-second" shows that the later asset overwrote the earlier one.
  g["second"].ID = g["first"].ID;
  CountingAccessor acc;
  acc.views["id-first"] = {{"VMName", "placeholder"}};
  // Both assets share the view key; tell them apart by their items.
  FGAccessor byItems = [](const Context&,
                          const asset::Asset& a) -> Result<features::FeatureGetterPtr> {
    return features::FeatureGetterPtr(
        std::make_shared<FakeValueMapFeatureGetter>(Values{{"VMName", a.PDIIDs.at(0)}}));
  };
  auto got = Assess(Background(), byItems, rules::Map{}, g.Assets());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->second->Metadata->DisplayName(), "pdi-second");
}

// Traces the caching accessor. The first call fails with "busy" and is not stored. The second
// reaches flaky and is stored. The third is served from the cache, so flaky runs twice and the
// cache holds one entry.
TEST(Assess, CachedErrorsAreNotKept) {
  internal::FeatureGetterCache cache;
  int calls = 0;
  FGAccessor flaky = [&](const Context&,
                         const asset::Asset&) -> Result<features::FeatureGetterPtr> {
    if (++calls == 1) return NewError("busy");
    return features::FeatureGetterPtr(std::make_shared<FakeValueMapFeatureGetter>());
  };
  auto caching = internal::cachingFGAccessor(cache, flaky);
  Graph g;
  g.Add("vc", "VCenter");
  EXPECT_FALSE(caching(Background(), g["vc"]));
  EXPECT_TRUE(caching(Background(), g["vc"]));
  EXPECT_TRUE(caching(Background(), g["vc"]));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.size(), 1u);
}

// --- over a real store file --------------------------------------------------------------------

// Forwards to the store, counting item reads per item ID; LoadAssetCorrelationData can be made
// to fail as a broken store would.
class CountingReader : public dataaccess::SORVIDALReader {
 public:
  // Holds the wrapped reader by reference, so that reader must outlive this one. Every method
  // forwards; only ParsedDataItems counts and only LoadAssetCorrelationData can be made to fail.
  explicit CountingReader(dataaccess::SORVIDALReader& r) : r_(r) {}
  std::map<std::string, int> reads;
  // A default Error tests false. Once it is set, correlation returns it without touching the
  // store.
  Error correlationError;

  Result<dataaccess::FeaturesByID> FeaturesByIDs(
      const Context& ctx, const std::vector<std::string>& ids,
      const std::vector<features::FeatureID>& fids) override {
    return r_.FeaturesByIDs(ctx, ids, fids);
  }
  Result<std::vector<internalfeatures::Statistics>> FeaturesStatistics(
      const Context& ctx) override {
    return r_.FeaturesStatistics(ctx);
  }
  Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context& ctx, const dataitem::ParsedDataItemPtr& pdi,
      const std::vector<dataitem::RawDataItemRelationType>& types) override {
    return r_.IncomingRelatedPDIs(ctx, pdi, types);
  }
  Status LoadAllParsedDataItems(const Context& ctx, const dataaccess::PDICallback& fn) override {
    return r_.LoadAllParsedDataItems(ctx, fn);
  }
  Result<dataaccess::AssetCorrelationData> LoadAssetCorrelationData(
      const Context& ctx, const std::vector<dataaccess::RDIRelationMapping>& m,
      const std::vector<dataitem::ParsedDataItemRelationType>& t) override {
    if (correlationError) return correlationError;
    return r_.LoadAssetCorrelationData(ctx, m, t);
  }
  Result<std::vector<dataitem::ParsedDataItemPtr>> LoadCollectionPDIs(
      const Context& ctx, const std::string& id, int offset, int limit,
      const std::string& type) override {
    return r_.LoadCollectionPDIs(ctx, id, offset, limit, type);
  }
  Status LoadParsedDataItems(const Context& ctx, const std::string& type,
                             const dataaccess::PDICallback& fn) override {
    return r_.LoadParsedDataItems(ctx, type, fn);
  }
  Result<Bytes> Metadata(const Context& ctx, const std::string& key) override {
    return r_.Metadata(ctx, key);
  }
  Result<int64_t> PDICount() override { return r_.PDICount(); }
  Result<std::vector<dataitem::ParsedDataItemPtr>> ParsedDataItems(
      const Context& ctx, const std::vector<std::string>& ids) override {
    // Counts each requested ID once per call, whatever the store returns for it.
    for (const std::string& id : ids) ++reads[id];
    return r_.ParsedDataItems(ctx, ids);
  }
  Result<int64_t> RDICount(const Context& ctx) override { return r_.RDICount(ctx); }
  Result<dataitem::RawDataItemPtr> RawDataItem(const std::string& id) override {
    return r_.RawDataItem(id);
  }

 private:
  dataaccess::SORVIDALReader& r_;
};

class AssessAllTest : public sqlite::testing::CollectionStoreTest {
 protected:
  struct Item {
    std::string name, rdt, pdt;
    Values features;
  };
  struct Rel {
    std::string src, dst, type;
  };

  // Saves the items (one raw item each) and their parsed-item relations in one collection.
  void Save(const std::vector<Item>& items, const std::vector<Rel>& rels) {
    // All items and relations are written in one SaveCollection. The second Config argument
    // changes on each call ("fp-1", "fp-2"), so each Save gets a distinct value.
    Status st = db_->SaveCollection(
        Background(), sqlite::testing::Guest("vc.velmora.example"),
        collect::Config("SSH", "fp-" + std::to_string(++saves_)),
        [&](dataaccess::CollectSink& sink) -> Status {
          std::map<std::string, dataitem::ParsedDataItemPtr> pdis;
          std::map<std::string, std::shared_ptr<dataaccess::ExtractionSink>> sinks;
          // Each item gets its own raw item, from a guest named after it, and one parsed item
          // whose ID is "p-<name>". CountingReader's reads are keyed by that ID.
          for (const Item& it : items) {
            auto rdi = dataitem::NewRawDataItem(sqlite::testing::Guest(it.name), it.rdt,
                                                sqlite::testing::B("x"));
            auto es = sink.SaveRDI(Background(), *rdi);
            if (!es) return es.error();
            dataitem::FeatureOrErrorMap m;
            for (const auto& [id, v] : it.features) m[id] = sqlite::testing::Val(v);
            auto pdi = dataitem::NewParsedDataItem(*rdi, it.pdt, m);
            if (!pdi) return pdi.error();
            (*pdi)->ID = "p-" + it.name;
            if (Status s = (*es)->SavePDI(Background(), **pdi); !s) return s;
            pdis[it.name] = *pdi;
            sinks[it.name] = *es;
          }
          // Relations are saved only after every parsed item exists, through the sink of the
          // target item. An unknown name throws from at().
          for (const Rel& r : rels) {
            auto rel = dataitem::NewParsedDataItemRelation(pdis.at(r.src), pdis.at(r.dst), r.type);
            if (Status s = sinks.at(r.dst)->SavePDIRelation(Background(), rel); !s) return s;
          }
          return Ok();
        });
    ASSERT_TRUE(st) << st.error().Message();
  }
  int saves_ = 0;

  // The vCenter "vc.velmora.example" of version 8.0.2.
  static Item VCenterItem() {
    // The parsed-item type is empty, unlike the guest scans, which name "VM" or "Database".
    return {"vc",
            "VCenterInfo",
            "",
            {{"Fingerprint-PlatformVCUUID", "vc-uuid"},
             {"VCUUID", "vc-uuid"},
             {"VCVersion", V("8.0.2")},
             {"VCHost", "vc.velmora.example"}}};
  }
};

// A guest OS value used by the guest scans below.
features::GuestOSType Debian() {
  features::GuestOSType os;
  os.Family = features::OSFamily("Linux");
  os.Name = "Debian GNU/Linux";
  os.Version = V("12");
  os.Is64Bit = true;
  return os;
}

// Six items correlate into five assets. g1 merges into vm1 through the shared
// Fingerprint-PlatformVMID, and db becomes its own asset, which fails.
TEST_F(AssessAllTest, VMsWithTheirVCenterAndESXHostFromTheStore) {
  Save(
      {
          VCenterItem(),
          {"esx",
           "HostInfo",
           "",
           {{"Fingerprint-MORef", "host-1"},
            {"ESXVersion", V("7.0.3")},
            {"ESXHost", "esx1.velmora.example"}}},
          {"vm1",
           "VSphereVMData",
           "",
           {{"Fingerprint-PlatformVMID", "vm-1"},
            {"Platform", features::kPlatformVMware},
            {"VMMORef", "vm-1"},
            {"VMName", "web1"}}},
          {"vm2",
           "VSphereVMData",
           "",
           {{"Fingerprint-PlatformVMID", "vm-2"},
            {"Platform", features::kPlatformVMware},
            {"VMMORef", "vm-2"},
            {"VMName", "web2"}}},
          // A guest scan of vm1: joins its asset through the shared PlatformVMID.
          {"g1",
           "GuestLinux",
           "VM",
           {{"Fingerprint-PlatformVMID", "vm-1"},
            {"MachineName", "web1-guest"},
            {"LogicalCPUCount", int32_t(8)},
            {"GuestOS", Debian()}}},
          {"db",
           "GuestLinux",
           "Database",
           {{"Fingerprint-DatabaseGeneratedID", "pg-1"}, {"DatabaseName", "orders"}}},
      },
      {{"vc", "esx", "VCenterOfESX"},
       {"vc", "vm1", "VCenterOfVM"},
       {"esx", "vm1", "ESXOfVM"},
       {"vc", "vm2", "VCenterOfVM"},
       {"esx", "vm2", "ESXOfVM"}});
  CountingReader reader(*db_);
  Reported r;
  // Fills rules::All before AssessAll reads it.
  rules::Register();
  auto got = AssessAll(r.ctx, reader, rules::All);
  ASSERT_TRUE(got) << got.error().Message();

  std::map<std::string, const sorvicontracts::VMMetadata*> vms;  // by name
  std::string vcID;
  // Finds the VCenter's ID and indexes the VM records by Name.
  for (const auto& [id, a] : *got) {
    EXPECT_NE(a->Metadata->AssetType(), "Database");
    if (a->Metadata->AssetType() == "VCenter") vcID = id;
    if (auto* vm = dynamic_cast<const sorvicontracts::VMMetadata*>(a->Metadata.get())) {
      vms[vm->Name] = vm;
    }
  }
  ASSERT_EQ(got->size(), 4u);  // vCenter, ESX host, two VMs; the database is left out
  ASSERT_EQ(vms.size(), 2u);
  const auto* vm1 = vms.at("web1");
  EXPECT_EQ(vm1->ParentAssetID(), vcID);
  // The expected ID is the VCHost value, a slash, and the VM's VMMORef.
  EXPECT_EQ(vm1->PlatformVMID, "vc.velmora.example/vm-1");
  EXPECT_EQ(vm1->VSphere.VCVersion->String(), "8.0.2");
  EXPECT_EQ(vm1->VSphere.ESXVersion->String(), "7.0.3");
  // The CPU count comes from g1's LogicalCPUCount, reached because the guest scan merged into vm1.
  EXPECT_EQ(vm1->Resources.CPUCount, 8);
  EXPECT_TRUE(vm1->Collection.HasGuestData);
  EXPECT_TRUE(vm1->Collection.HasInventoryData);
  // vm2 has no guest scan.
  EXPECT_FALSE(vms.at("web2")->Collection.HasGuestData);

  // The vCenter's and ESX host's items were read once, however many VMs joined them.
  EXPECT_EQ(reader.reads["p-vc"], 1);
  EXPECT_EQ(reader.reads["p-esx"], 1);
  EXPECT_EQ(reader.reads["p-vm1"], 1);
  EXPECT_EQ(reader.reads["p-g1"], 1);

  // The only error expected is the Database's missing metadata record.
  bool dbReported = false;
  for (const Report& rep : *r.reports) {
    if (rep.level == "error") {
      EXPECT_EQ(rep.msg,
                "Error assessing asset: GetMetadata not implemented for asset of type Database");
      dbReported = true;
    }
  }
  EXPECT_TRUE(dbReported);
}

// An empty store succeeds with an empty map and the single info message.
TEST_F(AssessAllTest, EmptyStoreAndStoreErrors) {
  CountingReader reader(*db_);
  Reported r;
  auto empty = AssessAll(r.ctx, reader, rules::Map{});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  ASSERT_EQ(r.reports->size(), 1u);
  EXPECT_EQ(r.reports->at(0).msg, "No assets to assess.");

  // A store failure during correlation fails the whole assessment with that error.
  reader.correlationError = NewError("database disk image is malformed");
  // Background carries no reporter; the correlation error itself is returned as the result.
  auto failed = AssessAll(Background(), reader, rules::Map{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), reader.correlationError);
}

// Several batches on several workers give the serial run's assessments, filed and reported in
// list order, and the tracker reaches the total.
TEST_F(AssessAllTest, BatchesOnWorkersEqualTheSerialRun) {
  constexpr int kVMs = 200;  // two batches
  std::vector<Item> items = {
      VCenterItem(),
      {"esx",
       "HostInfo",
       "",
       {{"Fingerprint-MORef", "host-1"}, {"ESXVersion", V("7.0.3")}}},
  };
  std::vector<Rel> rels = {{"vc", "esx", "VCenterOfESX"}};
  // Every VM links to the same VCenter and ESX host. Even-numbered VMs get a guest scan whose CPU
  // count cycles from 1 to 16, so the VM records differ.
  for (int i = 0; i < kVMs; ++i) {
    const std::string n = std::to_string(i);
    items.push_back({"vm" + n,
                     "VSphereVMData",
                     "",
                     {{"Fingerprint-PlatformVMID", "vm-" + n},
                      {"Platform", features::kPlatformVMware},
                      {"VMMORef", "vm-" + n},
                      {"VMName", "web" + n}}});
    if (i % 2 == 0) {
      items.push_back({"g" + n,
                       "GuestLinux",
                       "VM",
                       {{"Fingerprint-PlatformVMID", "vm-" + n},
                        {"LogicalCPUCount", int32_t(i % 16 + 1)},
                        {"GuestOS", Debian()}}});
    }
    rels.push_back({"vc", "vm" + n, "VCenterOfVM"});
    rels.push_back({"esx", "vm" + n, "ESXOfVM"});
  }
  items.push_back({"db",
                   "GuestLinux",
                   "Database",
                   {{"Fingerprint-DatabaseGeneratedID", "pg-1"}, {"DatabaseName", "orders"}}});
  Save(items, rels);
  rules::Register();
  // Assets are correlated once through the asset API, so the serial and batched runs assess the
  // same list.
  assetapi::SORVIDALReaderView view(*db_);
  auto assets = assetapi::GetAllAssets(Background(), view);
  ASSERT_TRUE(assets) << assets.error().Message();

  Reported serialReports, batchedReports;
  auto serialTracker = std::make_shared<RecordingTracker>();
  const assess::Assessments serial = internal::assessWithTracker(
      serialReports.ctx, FGAccessorFromDB(*db_), rules::All, *assets,
      [&](const Context&, std::string_view, int64_t, bool) { return serialTracker; });
  auto tracker = std::make_shared<RecordingTracker>();
  // The same assets and rules run in batches on four workers, each batch reading through the
  // store.
  const assess::Assessments batched = internal::assessBatched(
      batchedReports.ctx, *db_, rules::All, *assets, 4,
      [&](const Context&, std::string_view, int64_t, bool) { return tracker; });

  ASSERT_EQ(batched.size(), serial.size());
  EXPECT_EQ(batched.size(), size_t(kVMs + 2));  // the database is left out
  // Both maps are ordered by key, so walking them in step compares the same asset. The key ASSERT
  // stops at the first mismatch.
  for (auto x = serial.begin(), y = batched.begin(); x != serial.end(); ++x, ++y) {
    ASSERT_EQ(x->first, y->first);
    EXPECT_EQ(x->second->Scores, y->second->Scores) << x->first;
    EXPECT_EQ(x->second->Results, y->second->Results) << x->first;
    const auto* a = dynamic_cast<const sorvicontracts::VMMetadata*>(x->second->Metadata.get());
    const auto* b = dynamic_cast<const sorvicontracts::VMMetadata*>(y->second->Metadata.get());
    ASSERT_EQ(a == nullptr, b == nullptr) << x->first;
    // VM records are compared through their JSON form; other records only through scores and
    // results.
    if (a) {
      EXPECT_EQ(ToJSON(*a).value_or(""), ToJSON(*b).value_or("")) << x->first;
    }
  }
  // Compares level and text in order, but not assetID. Batched reporting must therefore follow
  // list order, as the serial run does.
  auto messages = [](const Reported& r) {
    std::vector<std::string> out;
    for (const Report& rep : *r.reports) out.push_back(rep.level + ": " + rep.msg);
    return out;
  };
  EXPECT_EQ(messages(batchedReports), messages(serialReports));
  // current counts every asset in the list, including the failing database.
  EXPECT_EQ(tracker->current, static_cast<int64_t>(assets->size()));
  EXPECT_EQ(tracker->closed, 1);
}

}  // namespace
}  // namespace kavet::assetassess
