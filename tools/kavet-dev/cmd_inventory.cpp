// vCenter and AWS inventory collections through the driver, over the store of --app-dir:
//   seed-vcenter --host URL --credentials ID [--linux-creds ID] [--windows-creds ID] [--insecure]
//                [--performance] [--path P]            {"type":"vcenter","ID":..}
//   seed-aws --region R [--region R]... (--credentials ID | --host-config) [--tag K=V]...
//            [--linux-creds ID] [--windows-creds ID]   {"type":"aws","ID":..}
//   trigger-vcenter ID [--wait] [--stop-after DUR]: TriggerVCenterCollection of a collection
//     manager in this process; --stop-after calls StopVCenterCollection after DUR; --wait waits
//     for the job's end. The result carries the trigger's error.
//   dispatch-once --mode vcenter [--wait] (through dispatch-once): one vCenter dispatch tick,
//     {"type":"queued","AssetID":..} per vCenter queued; --wait waits for their jobs' ends.
//   trigger-aws ID [--wait]: an AWS scanner in this process, Start and TriggerCollection; the
//     result carries the trigger's error. AWS_ENDPOINT_URL points the AWS calls elsewhere.
//   db vcenters / db aws (through the db subcommand): one line per vCenter / AWS entity.
#include <thread>

#include "base/format.h"
#include "base/time.h"
#include "base/uuid.h"
#include "service/configuration/configuration.h"
#include "service/periodiccollector/collectors/collectors.h"
#include "service/periodiccollector/periodiccollector.h"
#include "service/scanners/aws/scanner.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

namespace {

JsonValue ErrText(const Error& e) { return e ? JsonValue::String(e.Message()) : JsonValue(); }
JsonValue TimeText(const std::optional<Time>& t) {
  return t ? JsonValue::String(FormatRFC3339Nano(*t)) : JsonValue();
}

// How often a --wait looks at the record again.
constexpr auto kPoll = std::chrono::milliseconds(50);

// Waits until the vCenter's job has written its outcome: not in progress and a last collection
// other than `before`. False when the driver's context ends first.
bool WaitForVCenterJob(Driver& d, sqlite::DB& db, const std::string& id,
                       const std::optional<Time>& before) {
  for (;;) {
    auto vc = db.GetVCenter(d.ctx(), id);
    if (vc && !vc->InProgress && vc->LastCollection &&
        (!before || !vc->LastCollection->Equal(*before))) {
      return true;
    }
    if (d.ctx().WaitFor(kPoll)) return false;
  }
}

std::optional<Time> LastCollectionOf(Driver& d, sqlite::DB& db, const std::string& id) {
  auto vc = db.GetVCenter(d.ctx(), id);
  return vc ? vc->LastCollection : std::nullopt;
}

// The service's configuration of --app-dir (config.yaml there; defaults without one).
configuration::Conf DriverConf(Driver& d) { return configuration::FromFile(d.ctx(), d.AppDir()); }

}  // namespace

int RunSeedVCenter(Driver& d, const Args& a) {
  const auto host = a.Get("host"), creds = a.Get("credentials");
  if (!host || !creds || !a.positional.empty()) {
    throw UsageError("seed-vcenter needs --host URL and --credentials ID");
  }
  vcenter::VCenter vc;
  vc.ID = NewUUID();
  vc.Host = *host;
  vc.InventoryPath = a.Get("path").value_or("");
  vc.CredentialsID = *creds;
  vc.LinuxCredsID = a.Get("linux-creds").value_or("");
  vc.WindowsCredsID = a.Get("windows-creds").value_or("");
  vc.Insecure = a.Has("insecure");
  vc.IncludePerformanceMetrics = a.Has("performance");
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  Status st = (*db)->CreateVCenter(d.ctx(), vc);
  (*db)->Close(Background());
  if (st) {
    d.Emit(JsonValue::Object({{"type", JsonValue::String("vcenter")}, {"ID", JsonValue::String(vc.ID)}}));
  }
  return d.Finish(st);
}

int RunSeedAWS(Driver& d, const Args& a) {
  std::vector<std::string> regions = a.GetAll("region");
  if (regions.empty() || a.Has("credentials") == a.Has("host-config") || !a.positional.empty()) {
    throw UsageError("seed-aws needs --region R and one of --credentials ID and --host-config");
  }
  aws::Entity e;
  e.ID = NewUUID();
  e.CredentialsID = a.Get("credentials").value_or("");
  e.UseHostConfig = a.Has("host-config");
  e.LinuxCredsID = a.Get("linux-creds").value_or("");
  e.WindowsCredsID = a.Get("windows-creds").value_or("");
  e.Regions = std::move(regions);
  e.Tags = a.GetAll("tag");
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  Status st = (*db)->CreateAWSEntity(d.ctx(), e);
  (*db)->Close(Background());
  if (st) d.Emit(JsonValue::Object({{"type", JsonValue::String("aws")}, {"ID", JsonValue::String(e.ID)}}));
  return d.Finish(st);
}

int RunTriggerVCenter(Driver& d, const Args& a) {
  if (a.positional.size() != 1) throw UsageError("usage: trigger-vcenter ID [--wait] [--stop-after DUR]");
  const std::string id = a.positional[0];
  const bool wait = a.Has("wait");
  const std::optional<Duration> stopAfter =
      a.Has("stop-after") ? std::optional<Duration>(DurationFlagOr(a, "stop-after", Duration(0)))
                          : std::nullopt;
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  const configuration::Conf conf = DriverConf(d);
  periodiccollector::Manager m(collectors::NewFactory(), conf);
  m.StartQueues(d.ctx(), conf, **db);
  const std::optional<Time> before = LastCollectionOf(d, **db, id);
  Status st = m.TriggerVCenterCollection(d.ctx(), **db, id);
  Status stopped = Ok();
  if (st && stopAfter) {
    d.ctx().WaitFor(*stopAfter);
    stopped = m.StopVCenterCollection(d.ctx(), **db, id);
  }
  if (st && wait) WaitForVCenterJob(d, **db, id, before);
  m.Stop();
  (*db)->Close(Background());
  JsonValue extra = JsonValue::Object({{"vcenterID", JsonValue::String(id)}});
  if (stopAfter) extra.Add("stopError", ErrText(stopped ? Error() : stopped.error()));
  return d.Finish(st, extra);
}

int RunDispatchOnceVCenter(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: dispatch-once --mode vcenter [--wait]");
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  const configuration::Conf conf = DriverConf(d);
  periodiccollector::Manager m(collectors::NewFactory(), conf);
  m.StartQueues(d.ctx(), conf, **db);
  std::vector<std::pair<std::string, std::optional<Time>>> before;
  if (auto all = (*db)->ListVCenters(d.ctx())) {
    for (const auto& vc : *all) {
      if (vc.VCenter) before.emplace_back(vc.VCenter->ID, vc.LastCollection);
    }
  }
  std::vector<std::string> queued = m.DispatchVCenter();
  for (const std::string& id : queued) {
    d.Emit(JsonValue::Object({{"type", JsonValue::String("queued")}, {"AssetID", JsonValue::String(id)}}));
  }
  if (a.Has("wait")) {
    for (const std::string& id : queued) {
      std::optional<Time> prev;
      for (const auto& [vid, t] : before) {
        if (vid == id) prev = t;
      }
      WaitForVCenterJob(d, **db, id, prev);
    }
  }
  m.Stop();
  (*db)->Close(Background());
  return d.Finish(Ok(), JsonValue::Object({{"queued", JsonValue::Int(static_cast<int64_t>(queued.size()))}}));
}

int RunTriggerAWS(Driver& d, const Args& a) {
  if (a.positional.size() != 1) throw UsageError("usage: trigger-aws ID [--wait]");
  const std::string id = a.positional[0];
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  const configuration::Conf conf = DriverConf(d);
  auto scanner = awsscanner::NewAWSScanner(
      **db, awsscanner::Config{static_cast<int>(conf.AWSCollectionWorkersPool),
                               static_cast<int>(conf.AWSPDIDBPageSize), conf.AWSCollectionTimeout});
  auto [ctx, cancel] = WithCancel(d.ctx());
  scanner->Start(ctx);
  std::optional<Time> before;
  if (auto e = (*db)->GetAWSEntity(d.ctx(), id)) before = e->LastCollection;
  Status st = scanner->TriggerCollection(d.ctx(), id);
  if (st && a.Has("wait")) {
    for (;;) {
      auto e = (*db)->GetAWSEntity(d.ctx(), id);
      if (e && !e->InProgress && e->LastCollection &&
          (!before || !e->LastCollection->Equal(*before))) {
        break;
      }
      if (d.ctx().WaitFor(kPoll)) break;
    }
  }
  cancel();
  scanner->Stop();
  (*db)->Close(Background());
  return d.Finish(st, JsonValue::Object({{"awsEntityID", JsonValue::String(id)}}));
}

int DBVCenters(Driver& d, const Args&, sqlite::DB& db) {
  auto all = db.ListVCenters(d.ctx());
  if (!all) return d.Finish(all.error());
  for (const auto& o : *all) {
    if (!o.VCenter) continue;
    d.Emit(JsonValue::Object({
        {"type", JsonValue::String("vcenter")},
        {"ID", JsonValue::String(o.VCenter->ID)},
        {"Host", JsonValue::String(o.VCenter->Host)},
        {"InProgress", JsonValue::Bool(o.InProgress)},
        {"LastCollection", TimeText(o.LastCollection)},
        {"CollectionError", ErrText(o.CollectionError)},
        {"CollectionWarning", ErrText(o.CollectionWarning)},
        {"ErrorType", JsonValue::String(o.ErrorType)},
        {"TotalVMs", JsonValue::Uint(o.TotalVMs)},
        {"TotalAssetsInCurrentJob", JsonValue::Int(o.TotalAssetsInCurrentJob)},
        {"AssetsCollectedInCurrentJob", JsonValue::Int(o.AssetsCollectedInCurrentJob)},
    }));
  }
  return d.Finish(Ok());
}

int DBAWS(Driver& d, const Args&, sqlite::DB& db) {
  auto all = db.ListAWSEntities(d.ctx());
  if (!all) return d.Finish(all.error());
  for (const auto& o : *all) {
    if (!o.AWSEntity) continue;
    std::vector<JsonValue> regions;
    for (const auto& r : o.AWSEntity->Regions) regions.push_back(JsonValue::String(r));
    d.Emit(JsonValue::Object({
        {"type", JsonValue::String("aws")},
        {"ID", JsonValue::String(o.AWSEntity->ID)},
        {"Regions", JsonValue::Array(std::move(regions))},
        {"LastCollection", TimeText(o.LastCollection)},
        {"CollectionError", ErrText(o.CollectionError)},
        {"ErrorType", JsonValue::String(o.ErrorType)},
        {"TotalVMs", JsonValue::Int(o.TotalVMs)},
        {"InProgress", JsonValue::Bool(o.InProgress)},
    }));
  }
  return d.Finish(Ok());
}

}  // namespace kavet::dev

