// kavet-dev db WHAT [FLAGS]: rows of the store of --app-dir, one JSON line each.
//   db settings: the settings row ("SAKeySet" and "ProxyPasswordSet" in place of the secrets).
//   db frames [--status pending|uploaded|failed] [--type T]: the stored frames, without content.
//   db vcenters, db aws: the vCenters and AWS entities with their collection state.
//   db servers [--source S], db jobs [--server ID]: see cmd_db_sched.cpp.
// Each sub-subcommand is one row of kDBCommands below; its flags are declared on the `db` row of
// kCommands in commands.cpp.
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/json.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/internal/frames/frames.h"
#include "service/internal/settings/settings.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

int DBSettings(Driver& d, const Args&, sqlite::DB& db) {
  auto s = db.GetInstalledModeSettings();
  if (!s) return d.Finish(s.error());
  const bool keySet = !s->SAKey.empty();
  const bool proxyPasswordSet = !s->ProxyPassword.empty();
  s->SAKey.clear();
  s->ProxyPassword.clear();
  auto text = ToJSON(*s);
  if (!text) return d.Finish(text.error());
  auto parsed = ParseJSON(*text);
  if (!parsed) return d.Finish(parsed.error());
  JsonValue line = JsonValue::Object({{"type", JsonValue::String("settings")}});
  for (JsonMember& m : parsed->Members()) {
    if (m.key == "SAKey") {
      line.Add("SAKeySet", JsonValue::Bool(keySet));
    } else if (m.key == "ProxyPassword") {
      line.Add("ProxyPasswordSet", JsonValue::Bool(proxyPasswordSet));
    } else {
      line.Add(std::move(m.key), std::move(m.value));
    }
  }
  d.Emit(line);
  return d.Finish(Ok());
}

std::string_view StatusName(frames::UploadStatus s) {
  switch (s) {
    case frames::UploadSuccess: return "uploaded";
    case frames::UploadError: return "failed";
    default: return "pending";
  }
}

int DBFrames(Driver& d, const Args& a, sqlite::DB& db) {
  const std::string status = OneOf(a, "status", {"pending", "uploaded", "failed"}, "");
  const std::string type = a.Get("type").value_or("");
  auto all = db.ListFrames(d.ctx());
  if (!all) return d.Finish(all.error());
  int64_t n = 0;
  for (const frames::Frame& f : *all) {
    const std::string_view st = StatusName(f.UploadStatus());
    if (!status.empty() && st != status) continue;
    if (!type.empty() && f.Type != type) continue;
    ++n;
    d.Emit(JsonValue::Object(
        {{"type", JsonValue::String("frame")},
         {"ID", JsonValue::String(f.ID)},
         {"CollectionJobID", JsonValue::String(f.CollectionJobID)},
         {"Type", JsonValue::String(f.Type)},
         {"TraceToken", JsonValue::String(f.Frame ? f.Frame->TraceToken : "")},
         {"SizeBytes", JsonValue::Int(f.SizeBytes)},
         {"Status", JsonValue::String(std::string(st))},
         {"UploadError", JsonValue::String(f.UploadError ? f.UploadError.Message() : "")},
         {"Retriable", JsonValue::Bool(f.UploadErrorRetriable)}}));
  }
  return d.Finish(Ok(), JsonValue::Object({{"frames", JsonValue::Int(n)}}));
}

}  // namespace

// The scheduled collections' rows (cmd_db_sched.cpp).
int DBServers(Driver& d, const Args& a, sqlite::DB& db);
int DBJobs(Driver& d, const Args& a, sqlite::DB& db);
// The inventory sources' rows (cmd_inventory.cpp).
int DBVCenters(Driver& d, const Args& a, sqlite::DB& db);
int DBAWS(Driver& d, const Args& a, sqlite::DB& db);

namespace {

struct DBCommand {
  std::string_view name;
  int (*run)(Driver&, const Args&, sqlite::DB&);
};

// One row per sub-subcommand, in name order.
const DBCommand kDBCommands[] = {
    {"aws", DBAWS},
    {"frames", DBFrames},
    {"jobs", DBJobs},
    {"servers", DBServers},
    {"settings", DBSettings},
    {"vcenters", DBVCenters},
};

}  // namespace

int RunDB(Driver& d, const Args& a) {
  std::string names;
  for (const DBCommand& c : kDBCommands) names += Sprintf("%s%s", names.empty() ? "" : "|", c.name);
  if (a.positional.size() != 1) throw UsageError("usage: db " + names + " [FLAGS]");
  for (const DBCommand& c : kDBCommands) {
    if (a.positional[0] != c.name) continue;
    auto db = OpenAppStore(d);
    if (!db) return d.Finish(db.error());
    int rc = c.run(d, a, **db);
    (*db)->Close(d.ctx());
    return rc;
  }
  throw UsageError(Sprintf("unknown db subcommand %q (%s)", a.positional[0], names));
}

}  // namespace kavet::dev
