// kavet-dev vmtools-collect VC --vm REF --guest-user U --guest-password-env VAR [--performance]
//   [--network] [--script FILE] --out FILE: one VMware Tools guest collection of one VM through
//   the collector the program registers, into a sink that keeps what it gets (no extraction).
//   VC: --vc-url URL --user U --password-env VAR [--insecure] [--proxy URL] [--dc DC]
//       [--path P]. The address's path must be empty or "/sdk".
//   --script FILE: a collection script of one's own; it is copied below the application folder,
//   the only place the collector takes one from.
// Prints, after the reports and events, {"type":"rdi","id","rdiType","url","bytes"}; the
// archive goes only to --out, with mode 0600. The result carries "collectionType" and
// "fingerprint". --store also saves the collection into the store of --app-dir (extracted as
// the service does) and adds "collectionID".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/url.h"
#include "dataitem/dataitem.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/collector.h"
#include "shared/collect/vcenter/guest/collector.h"
#include "shared/collect/vcenter/url.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
int RunVMToolsCollect(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("vmtools-collect takes no positional arguments");
  auto raw = a.Get("vc-url");
  if (!raw || raw->empty()) throw UsageError("--vc-url is required");
  auto user = a.Get("user");
  if (!user || user->empty()) throw UsageError("--user is required");
  if (!a.Has("password-env")) throw UsageError("--password-env is required");
  auto vm = a.Get("vm");
  if (!vm || vm->empty()) throw UsageError("--vm REF is required");
  auto guestUser = a.Get("guest-user");
  if (!guestUser || guestUser->empty()) throw UsageError("--guest-user is required");
  if (!a.Has("guest-password-env")) throw UsageError("--guest-password-env is required");
  auto out = a.Get("out");
  if (!out || out->empty()) throw UsageError("--out FILE is required");
  std::string copyFrom;
  if (auto s = a.Get("script")) {
    if (s->empty()) throw UsageError("--script needs a file");
    copyFrom = *s;
  }
  std::optional<std::string> password = d.SecretFromEnv(a, "password-env");
  std::optional<std::string> guestPassword = d.SecretFromEnv(a, "guest-password-env");
  auto parsed = url::Parse(*raw);
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Host.empty()) {
    throw UsageError(Sprintf("--vc-url: %s is not an http or https address", *raw));
  }
  if (parsed->User) throw UsageError("--vc-url must not carry a login; use --user and --password-env");
  if (!parsed->Path.empty() && parsed->Path != "/sdk") {
    throw UsageError("--vc-url: the SDK path must be /sdk (or left out)");
  }

  auto vc = std::make_shared<vcenter::URL>();
  vc->Host = parsed->Host;
  vc->IsTLS = parsed->Scheme == "https";
  vc->User = *user;
  vc->Password = password.value_or("");
  vc->Insecure = a.Has("insecure");
  vc->Proxy = a.Get("proxy").value_or("");
  vc->DC = a.Get("dc").value_or("");
  vc->Path = a.Get("path").value_or("");
  auto vmurl = std::make_shared<vcenter::VMURL>();
  vmurl->MORefOrName = *vm;
  vmurl->User = *guestUser;
  vmurl->Password = guestPassword.value_or("");
  vmurl->Performance = a.Has("performance");
  vmurl->Network = a.Has("network");

  EnsureRegistered();
  vmguestcollector::SetApplicationFolder(d.AppDir());
  if (!copyFrom.empty()) {
    Result<std::string> dest = CopyScriptToAppDir(d, copyFrom);
    if (!dest) return d.Finish(dest.error());
    vmurl->CollectScriptPath = *dest;
  }

  // Through the registry, as collection scheduling finds it.
  const dataitem::URLPtr assetURL = asseturl::NewMultiPartURL(vc, vmurl);
  auto collectors = collect::CreateCollectorsForURL(d.ctx(), assetURL);
  if (collectors.size() != 1) {
    return d.Finish(Errorf("expected one collector for vcenter, vspherevm, found %d",
                           int64_t(collectors.size())));
  }
  return RunGuestCollection(d, *collectors[0], assetURL, {*out, false, a.Has("store")});
}

}  // namespace kavet::dev
