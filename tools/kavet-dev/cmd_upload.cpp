// kavet-dev seed-registration --key FILE --project P --location L --id ID [--display-name N]
//   [--source-path TEXT] [--export-project P] [--state S]: the settings change a registration
//   makes (the key file's bytes as the service-account key).
// kavet-dev seed-frames [--guest N] [--guest-bytes B] [--perf N] [--perf-samples K]
//   [--network N] [--oversize N]: generated frames saved with the server and collection-job
//   records they reference; prints {"type":"seeded","frames":N,"bytes":N}.
// kavet-dev upload-once | sync-once: one run of the frame upload or of the heartbeat sync over
//   the store of --app-dir, with the Trevanta client the service builds (KAVET_TRV_BASE_URL);
//   the events as event lines, the run's error in the result.
#include <cstdlib>

#include "base/format.h"
#include "base/json.h"
#include "service/configuration/configuration.h"
#include "service/internal/settings/settings.h"
#include "service/trvsync/trvsync.h"
#include "service/trvupload/seedframes.h"
#include "service/trvupload/trvupload.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"
#include "trv/client/trvclient/trvclient.h"

namespace kavet::dev {

namespace {

// As the service builds it: KAVET_TRV_BASE_URL, else the production endpoint.
std::unique_ptr<trvclient::Client> ServiceClient() {
  // getenv returns null when KAVET_TRV_BASE_URL is unset, so null and an empty value are both
  // turned into "" and both fall back to the production URL; for example, KAVET_TRV_BASE_URL= with
  // nothing after it still reaches configuration::kProd.URL().
  const char* base = std::getenv("KAVET_TRV_BASE_URL");
  std::string endpoint = base != nullptr ? base : "";
  if (endpoint.empty()) endpoint = configuration::kProd.URL();
  return trvclient::NewWithEndpoint(std::move(endpoint));
}

// An absent flag gives `def`, zero is accepted, and a negative value stops the command with a
// UsageError before the store is opened; for example, --perf -1 throws here, while --perf 0
// returns 0.
int64_t Count(const Args& a, std::string_view flag, int64_t def) {
  auto v = a.GetInt(flag);
  if (!v) return def;
  if (*v < 0) throw UsageError(Sprintf("--%s must not be negative", flag));
  return *v;
}

}  // namespace

// The key file is read before the store is opened, so an unreadable key ends the command without
// touching the store. The settings are changed in one UpdateInstalledModeSettings callback, and
// the store is closed before Finish reports the status.
int RunSeedRegistration(Driver& d, const Args& a) {
  const std::string keyFile = Need(a, "key"), project = Need(a, "project"),
                    location = Need(a, "location"), id = Need(a, "id");
  // --state takes only these four values; when the flag is absent, the value is
  // settings::kStateActive.
  const std::string state = OneOf(a, "state", {"ACTIVE", "DELETED", "EXPIRED", "OFFLINE"},
                                  settings::kStateActive);
  Result<std::string> key = ReadInput(keyFile);
  if (!key) return d.Finish(key.error());
  // --source-path replaces only the source path. The discovery-client path below is always built
  // from the same flags; for example, --project p --location l --id x gives
  // projects/p/locations/l/sources/x and projects/p/locations/l/discoveryClients/x.
  const std::string source = a.Get("source-path").value_or(
      Sprintf("projects/%s/locations/%s/sources/%s", project, location, id));
  const std::string dcPath = Sprintf("projects/%s/locations/%s/discoveryClients/%s", project,
                                     location, id);
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  // The callback sets only the fields listed, so any other installed-mode setting keeps its stored
  // value.
  Status st = (*db)->UpdateInstalledModeSettings(d.ctx(), [&](settings::InstalledModeSettings& s) {
    // The key file's bytes are stored as they were read, with no parsing or check of their format.
    s.SAKey = Bytes(key->begin(), key->end());
    s.ExportProject = a.Get("export-project").value_or(project);
    s.DisplayName = a.Get("display-name").value_or(id);
    s.TRVSourcePath = source;
    s.TRVDiscoveryClientPath = dcPath;
    s.DiscoveryClientState = state;
    // Any stored expiry is cleared, so the seeded registration carries no ExpireTime.
    s.ExpireTime.reset();
  });
  (*db)->Close(d.ctx());
  // Both paths are reported even when the update failed, together with its status.
  return d.Finish(st, JsonValue::Object({{"sourcePath", JsonValue::String(source)},
                                         {"discoveryClientPath", JsonValue::String(dcPath)}}));
}

int RunSeedFrames(Driver& d, const Args& a) {
  // When their flags are absent, each guest frame is 200000 bytes and each performance frame gets
  // 1 sample; the four counts default to 0.
  const int64_t guests = Count(a, "guest", 0), guestBytes = Count(a, "guest-bytes", 200000),
                perf = Count(a, "perf", 0), samples = Count(a, "perf-samples", 1),
                network = Count(a, "network", 0), oversize = Count(a, "oversize", 0);
  // Only the four counts decide whether there is work; for example, --guest-bytes 500 given alone
  // still fails here.
  if (guests + perf + network + oversize == 0) {
    throw UsageError("nothing to seed: give --guest, --perf, --network or --oversize");
  }
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  // Totals are summed across every type saved, and are added only from saves that succeeded.
  trvupload::seed::Seeded total;
  // Each call saves one type's list through trvupload::seed::Save and adds that result's frames
  // and bytes to `total`; on error, `total` is left unchanged.
  auto save = [&](const frames::Type& type,
                  std::vector<std::shared_ptr<trevanta::AssetFrame>> list) -> Status {
    auto r = trvupload::seed::Save(d.ctx(), **db, type, std::move(list));
    if (!r) return r.error();
    total.frames += r->frames;
    total.bytes += r->bytes;
    return Ok();
  };
  // Frames are numbered 0..n-1 through the second argument. The first frame that fails to build
  // aborts without saving any frame of this batch. With n = 0, save still runs with an empty list.
  auto guestFrames = [&](int64_t n, int64_t bytes) -> Status {
    std::vector<std::shared_ptr<trevanta::AssetFrame>> list;
    for (int64_t i = 0; i < n; ++i) {
      auto f = trvupload::seed::GuestFrame(bytes, static_cast<int>(i));
      if (!f) return f.error();
      list.push_back(*f);
    }
    return save(frames::kTypeGuest, std::move(list));
  };
  // The steps run in order: guest, oversize, performance, then network. Each runs only if the
  // steps before it succeeded, and this code does not undo batches already saved when a later step
  // fails.
  Status st = guestFrames(guests, guestBytes);
  // Oversize frames are guest frames of 1048576 + 1 = 1048577 bytes, one byte over 1 MiB.
  if (st) st = guestFrames(oversize, 1048576 + 1);
  // Unlike the guest batches, which always call save, performance and network are skipped entirely
  // when their count is 0.
  if (st && perf > 0) {
    std::vector<std::shared_ptr<trevanta::AssetFrame>> list;
    for (int64_t i = 0; i < perf; ++i) {
      // Counts and indexes are narrowed to int here, so values above the int range are not carried
      // over as given.
      list.push_back(trvupload::seed::PerformanceFrame(static_cast<int>(samples),
                                                       static_cast<int>(i)));
    }
    st = save(frames::kTypePerformance, std::move(list));
  }
  if (st && network > 0) {
    std::vector<std::shared_ptr<trevanta::AssetFrame>> list;
    for (int64_t i = 0; i < network; ++i) {
      list.push_back(trvupload::seed::NetworkFrame(static_cast<int>(i)));
    }
    st = save(frames::kTypeNetwork, std::move(list));
  }
  (*db)->Close(d.ctx());
  // The seeded line is printed only on success; on failure, only Finish reports, with the error.
  if (st) {
    d.Emit(JsonValue::Object({{"type", JsonValue::String("seeded")},
                              {"frames", JsonValue::Int(total.frames)},
                              {"bytes", JsonValue::Int(total.bytes)}}));
  }
  return d.Finish(st);
}

// One upload run over the app store; the store is closed before the status is reported, whatever
// the run returned.
int RunUploadOnce(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("upload-once takes no arguments");
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  // The client is declared before the manager and passed to it by reference, so it is destroyed
  // only after the manager.
  auto client = ServiceClient();
  auto m = trvupload::NewManager(trvupload::Over(**db), *client);
  Status st = m->run(trvupload::RunContext(d.ctx()));
  (*db)->Close(d.ctx());
  return d.Finish(st);
}

// The same one-shot shape as upload-once, but it drives the heartbeat sync manager instead.
int RunSyncOnce(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("sync-once takes no arguments");
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  auto client = ServiceClient();
  auto m = trvsync::NewManager(trvsync::Over(**db), *client, nullptr);
  Status st = m->run(trvsync::RunContext(d.ctx()));
  (*db)->Close(d.ctx());
  return d.Finish(st);
}

}  // namespace kavet::dev
