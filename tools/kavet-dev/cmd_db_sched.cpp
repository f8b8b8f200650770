// What the scheduled collections stored, read back from the store of --app-dir:
//   db servers [--source S]: {"type":"server", ID, Name, IP, OS, Source, GuestCollectionMethod,
//     CredentialsID, VsphereFingerprint, VMFingerprint, FullCollection, PerformanceCollection}
//     per server, by name;
//   db jobs [--server ID]: {"type":"job", ID, AssetID, Mode, CollectedAt, Duration, Error,
//     ErrorType} per collection job record, oldest first. The store keeps a job's error type
//     only on its server, for the server's last failed job of each mode; other records show "".
#include <algorithm>
#include <map>
#include <memory>

#include "base/time.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

JsonValue OptTime(const std::optional<Time>& t) {
  return t ? JsonValue::String(FormatRFC3339Nano(*t)) : JsonValue();
}
JsonValue OptDuration(const std::optional<Duration>& d) {
  return d ? JsonValue::String(FormatDuration(*d)) : JsonValue();
}
JsonValue ErrorText(const Error& e) { return e ? JsonValue::String(e.Message()) : JsonValue(); }

JsonValue StatsJSON(const servers::CollectionStats& s) {
  return JsonValue::Object({
      {"LastSuccessfulCollectionTime", OptTime(s.LastSuccessfulCollectionTime)},
      {"LastSuccessfulCollectionDuration", OptDuration(s.LastSuccessfulCollectionDuration)},
      {"LastCollectionAttemptTime", OptTime(s.LastCollectionAttemptTime)},
      {"LastCollectionJobIDIfError", JsonValue::String(s.LastCollectionJobIDIfError)},
      {"ErrorType", JsonValue::String(s.ErrorType)},
      {"GuestAttemptsSuccessCount", JsonValue::Uint(s.GuestAttemptsSuccessCount)},
      {"GuestAttemptsErrorCount", JsonValue::Uint(s.GuestAttemptsErrorCount)},
  });
}

}  // namespace

JsonValue ServerJSON(const servers::Server& s) {
  return JsonValue::Object({
      {"type", JsonValue::String("server")},
      {"ID", JsonValue::String(s.ID)},
      {"Name", JsonValue::String(s.Name)},
      {"IP", JsonValue::String(s.IP)},
      {"OS", JsonValue::String(s.OS)},
      {"Source", JsonValue::String(s.Source)},
      {"GuestCollectionMethod", JsonValue::String(s.GuestCollectionMethod)},
      {"CredentialsID", JsonValue::String(s.CredentialsID)},
      {"VsphereFingerprint", JsonValue::String(s.VsphereFingerprint)},
      {"VMFingerprint", JsonValue::String(s.VMFingerprint)},
      {"FullCollection", StatsJSON(s.FullCollection)},
      {"PerformanceCollection", StatsJSON(s.PerformanceCollection)},
  });
}

JsonValue JobJSON(const collectionjobs::Job& j) {
  return JsonValue::Object({
      {"type", JsonValue::String("job")},
      {"ID", JsonValue::String(j.ID)},
      {"AssetID", JsonValue::String(j.AssetID)},
      {"Mode", JsonValue::String(j.Mode)},
      {"CollectedAt", JsonValue::String(FormatRFC3339Nano(j.CollectedAt))},
      {"Duration", OptDuration(j.Duration)},
      {"Error", ErrorText(j.Error)},
      {"ErrorType", JsonValue::String(j.ErrorType)},
  });
}

int DBServers(Driver& d, const Args& a, sqlite::DB& db) {
  const auto source = a.Get("source");
  servers::PagedQuery q;  // by name
  while (true) {
    auto page = db.ListServers(d.ctx(), 500, q);
    if (!page) return d.Finish(page.error());
    for (const auto& s : page->Items) {
      if (!source || s.Source == *source) d.Emit(ServerJSON(s));
    }
    if (!page->Cursors.Next || page->Items.empty()) break;
    q.Cursor = page->Cursors.Next;
  }
  return d.Finish(Ok());
}

int DBJobs(Driver& d, const Args& a, sqlite::DB& db) {
  const auto server = a.Get("server");
  auto jobs = db.ListCollectionJobs(d.ctx());
  if (!jobs) return d.Finish(jobs.error());
  // Failed job ID -> the error type its server keeps for it.
  std::map<std::string, std::string> types;
  servers::PagedQuery q;
  while (true) {
    auto page = db.ListServers(d.ctx(), 500, q);
    if (!page) return d.Finish(page.error());
    for (const auto& s : page->Items) {
      for (const auto* c : {&s.FullCollection, &s.PerformanceCollection}) {
        if (!c->LastCollectionJobIDIfError.empty()) types[c->LastCollectionJobIDIfError] = c->ErrorType;
      }
    }
    if (!page->Cursors.Next || page->Items.empty()) break;
    q.Cursor = page->Cursors.Next;
  }
  for (auto& j : *jobs) {
    if (auto it = types.find(j.ID); j.ErrorType.empty() && it != types.end()) j.ErrorType = it->second;
  }
  std::stable_sort(jobs->begin(), jobs->end(),
                   [](const auto& x, const auto& y) { return x.CollectedAt.Before(y.CollectedAt); });
  for (const auto& j : *jobs) {
    if (!server || j.AssetID == *server) d.Emit(JobJSON(j));
  }
  return d.Finish(Ok());
}

}  // namespace kavet::dev
