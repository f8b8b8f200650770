// kavet-dev wmi-collect --fake-guest FILE.json [--user U --password-env VAR] [--script-mode]
//   [--performance] [--network] [--print-commands] [--extract | --store] --out FILE: one WMI
//   guest collection through the collector, on a pool whose client reaches the fake guest
//   FILE.json describes;
// kavet-dev wmi-preflight --fake-guest FILE.json [--user U --password-env VAR]: the credential
//   test for Windows assets against that guest.
// Without --user the guest's own account from FILE.json is used. Collections run like scheduled
// ones: low priority and statistics on, by WMI queries unless --script-mode. --extract runs the
// registered extractors in memory and prints the parsed items; --store saves the collection into
// the store of --app-dir (extracted as the service's collections are); otherwise nothing is
// extracted.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "dataitem/dataitem.h"
#include "featureextractors/powershell/extractor.h"
#include "shared/assets/url/asseturl.h"
#include "service/periodiccollector/collectors/collectors.h"
#include "shared/collect/collector.h"
#include "shared/collect/wmi/client/pool.h"
#include "shared/collect/wmi/collector.h"
#include "shared/collect/wmi/testing/fake_guest.h"
#include "shared/collect/wmi/url.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

struct Guest {
  std::shared_ptr<wmi::testing::FakeWmiGuest> fake;
  std::string user, password;
};

// The guest and the account to log in with. The guest file is a test fixture, so its own
// password may come from it; any other password only from the environment.
Result<Guest> LoadGuest(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("takes no positional arguments");
  auto path = a.Get("fake-guest");
  if (!path || path->empty()) throw UsageError("--fake-guest FILE.json is required");
  std::optional<std::string> password = d.SecretFromEnv(a, "password-env");
  auto user = a.Get("user");
  if (password && !user) throw UsageError("--password-env needs --user");
  Result<std::shared_ptr<wmi::testing::FakeWmiGuest>> g = wmi::testing::LoadFakeWmiGuest(*path);
  if (!g) return g.error();
  Guest out{*g, (*g)->User(), ""};
  if (user) {
    out.user = *user;
    out.password = password.value_or("");
    return out;
  }
  Result<std::string> text = ReadInput(*path);
  if (!text) return text.error();
  Result<JsonValue> doc = ParseJSON(*text);
  if (!doc) return Errorf("%s: %v", *path, doc.error());
  if (const JsonValue* p = doc->Find("password")) out.password = p->Text();
  return out;
}

// Keeps the fingerprint and the items; nothing is extracted.
class keepSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  Result<std::string> CollectionID() override { return std::string(); }
  Status WithFingerprint(const Context&, const std::string& fp,
                         const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    fingerprint = fp;
    return fn(*this);
  }
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>&) override {
    rdis.push_back(rdi);
  }
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context&, const std::string&) override {
    return std::vector<dataitem::RawDataItemPtr>{};
  }
  std::optional<std::string> fingerprint;
  std::vector<dataitem::RawDataItemPtr> rdis;
};

}  // namespace

int RunWMICollect(Driver& d, const Args& a) {
  auto out = a.Get("out");
  if (!out || out->empty()) throw UsageError("--out FILE is required");
  const bool extract = a.Has("extract");
  const bool store = a.Has("store");
  if (extract && store) throw UsageError("--extract and --store exclude each other");
  Result<Guest> g = LoadGuest(d, a);
  if (!g) return d.Finish(g.error());
  EnsureRegistered();
  featureextractors::powershell::InitTables();

  if (a.Has("print-commands")) {
    g->fake->SetCommandHook([&d](const Context&, const std::string& cmd) {
      d.Emit(JsonValue::Object(
          {{"type", JsonValue::String("wmiCommand")}, {"cmd", JsonValue::String(cmd)}}));
    });
  }
  auto u = std::make_shared<wmiurl::URL>();
  u->ServerHost = g->fake->Host();
  u->UserName = g->user;
  u->Password = g->password;
  u->Performance = a.Has("performance");
  u->Network = a.Has("network");
  u->LowPriority = true;
  u->CollectStats = true;
  u->Remote = !a.Has("script-mode");

  auto pool = pool::New(1, g->fake->Factory());
  const dataitem::URLPtr assetURL = asseturl::NewMultiPartURL(u);
  Result<std::shared_ptr<collect::Collector>> c = wmi::NewCollector(assetURL, pool);
  if (!c) return d.Finish(c.error());
  const collect::CollectionType type = (*c)->Type();
  // --store: into the store of --app-dir, as the service's collections are saved.
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<StoringSink> storing;
  if (store) {
    auto opened = OpenAppStore(d);
    if (!opened) return d.Finish(opened.error());
    db = std::move(*opened);
    storing = std::make_unique<StoringSink>(*db, assetURL, type);
  }
  keepSink keep;
  collectors::memSink mem(type);
  collect::Sink& sink = store     ? static_cast<collect::Sink&>(*storing)
                        : extract ? static_cast<collect::Sink&>(mem)
                                  : keep;
  Status st = (*c)->Collect(d.ctx(), sink, {});
  g->fake->SetCommandHook(nullptr);

  std::optional<std::string> fingerprint;
  std::vector<dataitem::RawDataItemPtr> rdis;
  std::vector<featureextractors::ExtractionResultPtr> results;
  if (store) {
    fingerprint = storing->fingerprint;
    rdis = storing->rdis;
  } else if (extract) {
    collectors::CollectionResult r = mem.GetResult();
    fingerprint = r.Fingerprint;
    for (auto& x : r.RDIs) rdis.push_back(x.RDI);
    results = std::move(r.ExtractionResults);
  } else {
    fingerprint = keep.fingerprint;
    rdis = keep.rdis;
  }
  for (const dataitem::RawDataItemPtr& rdi : rdis) {
    d.Emit(
        JsonValue::Object({{"type", JsonValue::String("rdi")},
                           {"id", JsonValue::String(rdi->ID)},
                           {"rdiType", JsonValue::String(rdi->Type)},
                           {"url", rdi->URL ? JsonValue::String(rdi->URL->String()) : JsonValue()},
                           {"bytes", JsonValue::Int(int64_t(rdi->Data.size()))}}));
  }
  for (const auto& r : results) {
    if (!r) continue;
    for (const dataitem::ParsedDataItemPtr& pdi : r->PDIs()) {
      if (pdi) d.EmitRaw(PDILine(*pdi));
    }
  }
  if (st && !rdis.empty()) {
    const Bytes& data = rdis.front()->Data;
    st = WritePrivateFile(*out, {reinterpret_cast<const char*>(data.data()), data.size()});
  }
  JsonValue extra = JsonValue::Object({{"collectionType", JsonValue::String(type)}});
  extra.Add("fingerprint", fingerprint ? JsonValue::String(*fingerprint) : JsonValue());
  if (storing) {
    auto id = storing->CollectionID();
    extra.Add("collectionID", id ? JsonValue::String(*id) : JsonValue());
    db->Close(d.ctx());
  }
  return d.Finish(st, extra);
}

int RunWMIPreflight(Driver& d, const Args& a) {
  Result<Guest> g = LoadGuest(d, a);
  if (!g) return d.Finish(g.error());
  auto pool = pool::New(1, g->fake->Factory());
  const Context ctx = d.ctx();
  Status st =
      pool->WaitAndRunWithClient(ctx, g->fake->Host(), g->user, g->password,
                                 [ctx](contract::Client& c) { return wmi::Preflight(ctx, c); });
  return d.Finish(st);
}

}  // namespace kavet::dev
