// kavet-dev collect-ssh CONN [...] --out FILE: one SSH guest collection through the collector
// the program registers; kavet-dev diagnose-ssh CONN: its six connectivity checks;
// kavet-dev tcp-check HOST PORT: the TCP reachability check.
//   CONN: --host H [--port N (22)] --user U, then --password-env VAR and/or --key FILE
//         [--passphrase-env VAR]; [--proxy HOST:PORT] [--connect-timeout DUR].
// The archive is written only to --out, with mode 0600. --store saves the collection into the
// store of --app-dir instead of keeping it in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/scanner/dial/dial.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "shared/collect/ssh/ssh.h"
#include "shared/collect/ssh/url/url.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

// The URL of CONN and the collection flags; secrets only from the environment or a key file.
std::shared_ptr<sshurl::URL> ConnURL(Driver& d, const Args& a, bool collection) {
  // CONN is given wholly as flags, so any positional argument is rejected. The collection argument
  // decides whether the collection-only settings below are read.
  if (!a.positional.empty()) throw UsageError("takes no positional arguments (CONN is flags)");
  auto host = a.Get("host");
  if (!host || host->empty()) throw UsageError("--host is required");
  auto user = a.Get("user");
  if (!user || user->empty()) throw UsageError("--user is required");
  // The port defaults to 22. Unlike store-rdi, port 0 is rejected here.
  const int64_t port = a.GetInt("port").value_or(22);
  if (port < 1 || port > 65535) throw UsageError("--port must be 1 to 65535");
  const bool native = a.Has("native");
  // Flags that only the native client reads are refused without --native.
  if (!native && (a.Has("identity") || a.Has("ssh-arg") || a.Has("verbose"))) {
    throw UsageError("--identity, --ssh-arg and --verbose need --native");
  }
  // Secrets come from environment variables named by the flags, never from the command line
  // itself.
  std::optional<std::string> password = d.SecretFromEnv(a, "password-env");
  std::optional<std::string> passphrase = d.SecretFromEnv(a, "passphrase-env");
  if (passphrase && !a.Has("key")) throw UsageError("--passphrase-env needs --key");

  auto u = std::make_shared<sshurl::URL>();
  u->ServerHost = *host;
  u->ServerPort = static_cast<int>(port);
  u->UserName = *user;
  u->ProxyAddress = a.Get("proxy").value_or("");
  // The local programs wait for their master only this long; none would never connect.
  const Duration ct = DurationFlagOr(a, "connect-timeout",
                                 native ? Duration(std::chrono::seconds(30)) : Duration::zero());
  // The timeout is truncated to whole seconds: 1500ms becomes 1. The default is 30 s for the
  // native client and 0 for the embedded one.
  u->ConnectTimeout = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(ct).count());
  if (native) {
    auto nc = std::make_shared<sshurl::NativeClient>();
    nc->IdentityFilePath = a.Get("identity").value_or("");
    u->ClientConf = nc;
    u->ExtraSSHArgs = a.GetAll("ssh-arg");
    u->Verbose = a.Has("verbose");
  } else {
    auto ec = std::make_shared<sshurl::EmbeddedClient>();
    // When both --key and --password-env are given, the embedded client authenticates only with
    // the key.
    if (auto file = a.Get("key")) {
      std::ifstream in(*file, std::ios::binary);
      if (!in) throw UsageError(Sprintf("--key: cannot read %s", *file));
      // The whole key file is read as bytes; the passphrase is empty when --passphrase-env is
      // absent.
      std::vector<uint8_t> key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ec->Auth = std::make_shared<auth::PrivateKey>(std::move(key), passphrase.value_or(""));
    } else if (password) {
      ec->Auth = std::make_shared<auth::Password>(*password);
    }
    u->ClientConf = ec;
  }
  // Low-priority running and statistics are on unless their --no- flags turn them off; performance
  // and network collection are off unless asked for.
  if (collection) {
    u->Performance = a.Has("performance");
    u->Network = a.Has("network");
    u->RunScriptWithLowPriority = !a.Has("no-low-priority");
    u->PrintStats = !a.Has("no-stats");
    u->TempDirBase = a.Get("temp-dir-base").value_or("~/.kavet-temp");
    u->DBEngine = a.Get("db-engine").value_or("");
    u->DBManualUniqueID = a.Get("db-id").value_or("");
    // --script names a local file to copy, --script-path a path used as given; both at once is a
    // usage error.
    if (a.Has("script") && a.Has("script-path")) {
      throw UsageError("--script and --script-path exclude each other");
    }
    if (auto p = a.Get("script-path")) u->CollectScriptPath = *p;
  } else {
    // A diagnosis needs only the temporary directory base, with the same default as a collection.
    u->TempDirBase = a.Get("temp-dir-base").value_or("~/.kavet-temp");
  }
  return u;
}

}  // namespace

// Builds the connection URL with collection settings and points both SSH layers at the app
// directory. It optionally copies a local script into it, then hands the collector to
// RunGuestCollection with the output, extract and store choices.
int RunCollectSSH(Driver& d, const Args& a) {
  std::shared_ptr<sshurl::URL> u = ConnURL(d, a, true);
  auto out = a.Get("out");
  if (!out || out->empty()) throw UsageError("--out FILE is required");
  std::string copyFrom;
  // The copied script's path replaces CollectScriptPath; ConnURL has already refused --script
  // together with --script-path.
  if (auto s = a.Get("script")) {
    if (s->empty()) throw UsageError("--script needs a file");
    copyFrom = *s;
  }
  EnsureRegistered();
  // Both SSH layers learn the app directory before the collector is created.
  embedded::SetApplicationFolder(d.AppDir());
  ssh::SetApplicationFolder(d.AppDir());
  if (!copyFrom.empty()) {
    Result<std::string> dest = CopyScriptToAppDir(d, copyFrom);
    if (!dest) return d.Finish(dest.error());
    u->CollectScriptPath = *dest;
  }

  const bool extract = a.Has("extract");
  const bool store = a.Has("store");
  // Storing and extracting in memory are separate sink choices in RunGuestCollection, so only one
  // may be asked for.
  if (extract && store) throw UsageError("--extract and --store exclude each other");
  const dataitem::URLPtr assetURL = asseturl::NewMultiPartURL(u);
  Result<std::shared_ptr<collect::Collector>> c = ssh::NewCollector(assetURL);
  if (!c) return d.Finish(c.error());
  return RunGuestCollection(d, **c, assetURL, {*out, extract, store});
}

// Uses the same connection flags without collection settings and emits each diagnostic check
// numbered from 1.
int RunDiagnoseSSH(Driver& d, const Args& a) {
  std::shared_ptr<sshurl::URL> u = ConnURL(d, a, false);
  EnsureRegistered();
  embedded::SetApplicationFolder(d.AppDir());
  ssh::SetApplicationFolder(d.AppDir());
  Result<std::shared_ptr<collect::Collector>> c = ssh::NewCollector(asseturl::NewMultiPartURL(u));
  if (!c) return d.Finish(c.error());
  auto res = (*c)->Diagnose(d.ctx());
  if (!res) return d.Finish(res.error());
  int64_t n = 0;
  for (const collect::DiagnosticResult& r : (*res)->Results) {
    d.Emit(JsonValue::Object({{"type", JsonValue::String("check")},
                              {"n", JsonValue::Int(++n)},
                              {"name", JsonValue::String(r.Name)},
                              {"status", JsonValue::String(r.Status)},
                              {"message", JsonValue::String(r.Message)}}));
  }
  // The command succeeds whatever status the checks report; only a failure of Diagnose itself
  // fails it.
  return d.Finish(Ok());
}

// The dial timeout defaults to 5 s. The target field is reported whether or not the check
// succeeded.
int RunTCPCheck(Driver& d, const Args& a) {
  if (a.positional.size() != 2) throw UsageError("usage: tcp-check HOST PORT [--dial-timeout DUR]");
  const Duration timeout = DurationFlagOr(a, "dial-timeout", std::chrono::seconds(5));
  dial::NetDialer dialer;
  Status st = dialer.CheckAvailability(d.ctx(), a.positional[0], a.positional[1], timeout);
  return d.Finish(st, JsonValue::Object({{"target", JsonValue::String(dial::dialTarget(
                                                        a.positional[0], a.positional[1]))}}));
}

}  // namespace kavet::dev
