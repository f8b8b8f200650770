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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

// Keeps the fingerprint and the item of one guest.
class keepGuestSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  Result<std::string> CollectionID() override { return std::string(); }
  Status WithFingerprint(const Context&, const std::string& fp, const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    if (fingerprint) return NewError("fingerprint already set");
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
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir = fs::path(d.AppDir()) / "scripts";
    fs::create_directories(dir, ec);
    const fs::path dest = dir / fs::path(copyFrom).filename();
    fs::copy_file(copyFrom, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return d.Finish(Errorf("copying %s: %s", copyFrom, ec.message()));
    vmurl->CollectScriptPath = dest.string();
  }

  // Through the registry, as collection scheduling finds it.
  const dataitem::URLPtr assetURL = asseturl::NewMultiPartURL(vc, vmurl);
  auto collectors = collect::CreateCollectorsForURL(d.ctx(), assetURL);
  if (collectors.size() != 1) {
    return d.Finish(Errorf("expected one collector for vcenter, vspherevm, found %d",
                           int64_t(collectors.size())));
  }
  const collect::CollectionType type = collectors[0]->Type();
  keepGuestSink sink;
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<StoringSink> storing;
  if (a.Has("store")) {
    auto opened = OpenAppStore(d);
    if (!opened) return d.Finish(opened.error());
    db = std::move(*opened);
    storing = std::make_unique<StoringSink>(*db, assetURL, type);
  }
  Status st = collectors[0]->Collect(d.ctx(), storing ? static_cast<collect::Sink&>(*storing) : sink, {});
  if (storing) {
    sink.fingerprint = storing->fingerprint;
    sink.rdis = storing->rdis;
  }
  for (const dataitem::RawDataItemPtr& rdi : sink.rdis) {
    d.Emit(JsonValue::Object({{"type", JsonValue::String("rdi")},
                              {"id", JsonValue::String(rdi->ID)},
                              {"rdiType", JsonValue::String(rdi->Type)},
                              {"url", rdi->URL ? JsonValue::String(rdi->URL->String()) : JsonValue()},
                              {"bytes", JsonValue::Int(int64_t(rdi->Data.size()))}}));
  }
  if (st && !sink.rdis.empty()) {
    const Bytes& data = sink.rdis.front()->Data;
    st = WritePrivateFile(*out, {reinterpret_cast<const char*>(data.data()), data.size()});
  }
  JsonValue extra = JsonValue::Object({{"collectionType", JsonValue::String(type)}});
  extra.Add("fingerprint", sink.fingerprint ? JsonValue::String(*sink.fingerprint) : JsonValue());
  if (storing) {
    auto id = storing->CollectionID();
    extra.Add("collectionID", id ? JsonValue::String(*id) : JsonValue());
    db->Close(d.ctx());
  }
  return d.Finish(st, extra);
}

}  // namespace kavet::dev
