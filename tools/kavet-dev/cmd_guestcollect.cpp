// Seeds of the periodic guest collections: stored credentials and servers.
//   seed-credentials --id ID --name N --target vm|vcenter|aws --user U
//                    (--password-env VAR | --key FILE [--passphrase-env VAR])
//   seed-server --ip IP --os Linux|Windows --method SSH|WMIScript|VMwareTools|Unspecified
//               [--credentials ID] [--name N] [--full-success-at RFC3339]
// And one tick of a guest dispatch job with the collection manager's own queues, handler,
// factory and the application folder's configuration:
//   dispatch-once --mode full|perf|vcenter [--wait] (vcenter: cmd_inventory.cpp)
// prints the event lines and {"type":"job",...} per job record the run stored.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "base/time.h"
#include "base/uuid.h"
#include "service/configuration/configuration.h"
#include "service/periodiccollector/guest/fg2trv_frames.h"
#include "service/periodiccollector/periodiccollector.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

// Builds a credentials record from flags and stores it; the password and passphrase are read from
// named environment variables, the private key from a file.
int RunSeedCredentials(Driver& d, const Args& a) {
  const auto id = a.Get("id"), name = a.Get("name"), target = a.Get("target"),
             user = a.Get("user");
  if (!id || !name || !target || !user) {
    throw UsageError("seed-credentials needs --id, --name, --target and --user");
  }
  if (*target != "vm" && *target != "vcenter" && *target != "aws") {
    throw UsageError("--target must be vm, vcenter or aws");
  }
  // Equal presence means both or neither were given, and both cases are refused.
  if (a.Has("password-env") == a.Has("key")) {
    throw UsageError("give exactly one of --password-env and --key");
  }
  credentials::Credentials c;
  c.ID = *id;
  c.Name = *name;
  c.Target = *target;
  c.User = *user;
  c.CreatedAt = Time::Now();
  if (a.Has("password-env")) {
    c.Auth = std::make_shared<const auth::Password>(*d.SecretFromEnv(a, "password-env"));
  } else {
    std::ifstream in(*a.Get("key"), std::ios::binary);
    if (!in) throw UsageError("cannot read --key file");
    // Reads the whole key file as bytes; the extra parentheses around the first iterator make this
    // a variable definition rather than a function declaration.
    std::vector<uint8_t> key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string pass;
    // Without --passphrase-env the passphrase stays empty.
    if (a.Has("passphrase-env")) pass = *d.SecretFromEnv(a, "passphrase-env");
    c.Auth = std::make_shared<const auth::PrivateKey>(std::move(key), std::move(pass));
  }
  // The store is opened only after every argument has been checked, so usage errors never open it.
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  Status st = (*db)->CreateCredentials(d.ctx(), c);
  (*db)->Close(Background());
  // The ID line is printed only when the create succeeded; the store was closed either way.
  if (st) {
    d.Emit(JsonValue::Object(
        {{"type", JsonValue::String("credentials")}, {"ID", JsonValue::String(c.ID)}}));
  }
  return d.Finish(st);
}

int RunSeedServer(Driver& d, const Args& a) {
  const auto ip = a.Get("ip"), os = a.Get("os"), method = a.Get("method");
  if (!ip || !os || !method) throw UsageError("seed-server needs --ip, --os and --method");
  if (*os != "Linux" && *os != "Windows") throw UsageError("--os must be Linux or Windows");
  if (*method != "SSH" && *method != "WMIScript" && *method != "VMwareTools" &&
      *method != "Unspecified") {
    throw UsageError("--method must be SSH, WMIScript, VMwareTools or Unspecified");
  }
  std::optional<Time> fullAt;
  if (auto t = a.Get("full-success-at")) {
    // An unparsable time is a usage error raised before the store is opened.
    auto parsed = ParseRFC3339(*t);
    if (!parsed) throw UsageError("--full-success-at is not an RFC 3339 time");
    fullAt = *parsed;
  }
  servers::Server s;
  // Each run makes a fresh ID, so seeding the same IP twice stores two servers.
  s.ID = NewUUID();
  s.IP = *ip;
  // Without --name the server is named by its IP; without --credentials its credentials ID is
  // empty.
  s.Name = a.Get("name").value_or(*ip);
  s.OS = *os;
  s.GuestCollectionMethod = *method;
  s.CredentialsID = a.Get("credentials").value_or("");
  s.Source = servers::kSourceManual;
  s.CreatedAt = Time::Now();
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  Status st = (*db)->CreateServer(d.ctx(), s);
  // The job is written only when the server was created; if writing it fails, that error replaces
  // the status and the server stays stored without the job.
  if (st && fullAt) {
    // A successful full collection at that time, as the result handler records one.
    collectionjobs::Job j;
    j.ID = NewUUID();
    j.AssetID = s.ID;
    j.Mode = collectionjobs::kModeFull;
    j.CollectedAt = *fullAt;
    j.Duration = Duration(0);
    st = (*db)->CreateCollectionJobs(d.ctx(), {j});
  }
  (*db)->Close(Background());
  if (st) {
    d.Emit(JsonValue::Object(
        {{"type", JsonValue::String("server")}, {"ID", JsonValue::String(s.ID)}}));
  }
  return d.Finish(st);
}

JsonValue JobJSON(const collectionjobs::Job& j);  // cmd_db_sched.cpp

int RunDispatchOnceVCenter(Driver& d, const Args& a);  // cmd_inventory.cpp

// Runs one guest dispatch tick with the collection manager, then prints only the jobs the tick
// added.
int RunDispatchOnce(Driver& d, const Args& a) {
  const auto mode = a.Get("mode");
  // vcenter mode hands the whole run to the other command before any setup here.
  if (mode && *mode == "vcenter") return RunDispatchOnceVCenter(d, a);
  if (!mode || (*mode != "full" && *mode != "perf")) {
    throw UsageError("dispatch-once needs --mode full|perf|vcenter");
  }
  const collectionjobs::CollectionMode m =
      *mode == "full" ? collectionjobs::kModeFull : collectionjobs::kModePerformance;
  EnsureRegistered();
  // Set before the manager starts, so guest connections use the host keys of the application
  // folder.
  embedded::SetApplicationFolder(d.AppDir());  // the host keys, as the service keeps them
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  const configuration::Conf conf = configuration::FromFile(d.ctx(), d.AppDir());
  // IDs of jobs stored before the tick; a failed listing leaves this empty, and every listed job
  // then counts as new.
  std::set<std::string> before;
  if (auto jobs = (*db)->ListCollectionJobs(d.ctx()); jobs) {
    for (const auto& j : *jobs) before.insert(j.ID);
  }

  periodiccollector::Manager manager(collectors::NewFactory(), conf, guest::Fg2trvFrames());
  manager.StartQueues(d.ctx(), conf, **db);
  // Without --wait the manager is stopped right after this dispatch.
  manager.DispatchGuest(m);
  Status st = Ok();
  if (a.Has("wait")) {
    const auto& q = m == collectionjobs::kModeFull ? manager.FullQueue() : manager.PerfQueue();
    // Polls the mode's queue every 50 ms until nothing is busy or the driver's context ends; an
    // ended context's error becomes the run's status.
    while (q->Busy() > 0 && !d.ctx().IsDone()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (d.ctx().IsDone()) st = d.ctx().Err();
  }
  manager.Stop();

  auto jobs = (*db)->ListCollectionJobs(d.ctx());
  (*db)->Close(Background());
  if (!jobs) return d.Finish(jobs.error());
  // stable_sort keeps the store's order among jobs with the same CollectedAt time.
  std::stable_sort(jobs->begin(), jobs->end(),
                   [](const auto& x, const auto& y) { return x.CollectedAt.Before(y.CollectedAt); });
  for (const auto& j : *jobs) {
    // Jobs whose IDs were listed before the tick are not printed.
    if (!before.contains(j.ID)) d.Emit(JobJSON(j));
  }
  return d.Finish(st);
}

}  // namespace kavet::dev
