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
#include "shared/collect/collector.h"
#include "shared/collect/wmi/client/pool.h"
#include "shared/collect/wmi/collector.h"
#include "shared/collect/wmi/testing/fake_guest.h"
#include "shared/collect/wmi/url.h"
#include "tools/kavet-dev/cmd_common.h"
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
  const int rc = RunGuestCollection(d, **c, assetURL, {*out, extract, store});
  // The fake guest runs no command once the collection is over.
  g->fake->SetCommandHook(nullptr);
  return rc;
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
