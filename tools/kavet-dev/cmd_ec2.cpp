// kavet-dev ec2-collect: one EC2 collection of a region into a sink that prints each item as
// {"type":"rdi","rdiType":...,"url":...,"data":<the item's JSON>}.
// --store also saves the collection into the store of --app-dir.
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "shared/collect/aws/api/services.h"
#include "shared/collect/aws/awsutils/awsutils.h"
#include "shared/collect/aws/config/config.h"
#include "shared/collect/aws/ec2/collector.h"
#include "shared/collect/aws/url/url.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

namespace {

// Serves as both the plain sink and the fingerprinted sink, turning every raw item into one
// printed JSON line through the driver. It saves nothing: it has no collection ID and no earlier
// items.
class PrintingSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  explicit PrintingSink(Driver& d) : d_(d) {}
  // An empty ID, because nothing is saved.
  Result<std::string> CollectionID() override { return std::string(); }
  // Ignores the fingerprint and the options and runs fn on this same sink, so items added inside
  // fn are printed like any others.
  Status WithFingerprint(const Context&, const std::string&, const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    return fn(*this);
  }
  // Extracted items print exactly like collected ones. Relations are dropped.
  void AddExtractedRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi) override {
    AddRDI(ctx, rdi, {});
  }
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>&) override {
    // The item's bytes are written unquoted as the "data" member, so the line is only valid JSON
    // when the item's data is JSON itself.
    std::string data(rdi->Data.begin(), rdi->Data.end());
    JsonWriter w;
    w.BeginObject();
    w.Key("type");
    w.String("rdi");
    w.Key("rdiType");
    w.String(rdi->Type);
    w.Key("url");
    // A null URL prints as "".
    w.String(rdi->URL ? rdi->URL->String() : "");
    w.Key("data");
    w.Raw(data);
    w.EndObject();
    d_.EmitRaw(w.Take());
  }
  // No earlier collection exists, so the result is an empty list rather than an error.
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(const Context&,
                                                                            const std::string&) override {
    return std::vector<dataitem::RawDataItemPtr>{};
  }

 private:
  Driver& d_;
};

}  // namespace

// Builds an EC2-only AWS URL from the flags and looks up the account ID through STS. It then
// collects into the printing sink, or with --store into a StoringSink that also prints, and ends
// with the collector's counters.
int RunEC2Collect(Driver& d, const Args& a) {
  const char* usage =
      "usage: ec2-collect --region R (--access-key-env VAR --secret-key-env VAR "
      "[--session-token-env VAR] | --host-config) [--tag K=V]... [--endpoint URL]";
  if (!a.positional.empty()) throw UsageError(usage);
  std::optional<std::string> region = a.Get("region");
  if (!region || region->empty()) throw UsageError(usage);
  awsurl::URL u;
  u.Region = *region;
  u.Services = {"ec2"};
  u.UseHostConfig = a.Has("host-config");
  // Exactly one credential source is allowed. --host-config together with a key variable gives
  // true == true, and neither gives false == false; both are usage errors.
  if (u.UseHostConfig == (a.Has("access-key-env") || a.Has("secret-key-env"))) throw UsageError(usage);
  if (!u.UseHostConfig) {
    if (!a.Has("access-key-env") || !a.Has("secret-key-env")) throw UsageError(usage);
    // An unset variable leaves an empty secret rather than failing here.
    u.AccessKeyID = d.SecretFromEnv(a, "access-key-env").value_or("");
    u.SecretAccessKey = d.SecretFromEnv(a, "secret-key-env").value_or("");
    if (a.Has("session-token-env")) u.SessionToken = d.SecretFromEnv(a, "session-token-env").value_or("");
  }
  u.Tags = awsutils::ParseTags(a.GetAll("tag"));
  if (auto ep = a.Get("endpoint")) {
    if (ep->rfind("http://", 0) != 0 && ep->rfind("https://", 0) != 0) {
      throw UsageError(Sprintf("--endpoint %q is not an http or https URL", *ep));
    }
    // Overwrites any AWS_ENDPOINT_URL already in the environment, for the whole process.
    setenv("AWS_ENDPOINT_URL", ep->c_str(), 1);
  }

  // The account ID, as collection scheduling looks it up before it builds the collector.
  std::shared_ptr<awsconfig::Factory> factory = awsconfig::NewFactory(u);
  // The identity lookup always uses us-east-1, whatever --region is.
  Result<awsconfig::Config> stsCfg = factory->New(d.ctx(), "us-east-1");
  if (!stsCfg) return d.Finish(stsCfg.error());
  Result<JsonValue> who = awsapi::STS(*stsCfg).GetCallerIdentity(d.ctx());
  if (!who) return d.Finish(Errorf("failed getting the AWS account ID: %w", who.error()));

  // The account ID is the "Account" member of the STS reply.
  auto c = ec2::NewCollector(u, factory, u.Region, awsapi::TextMember(*who, "Account"));
  PrintingSink printing(d);
  // --store: into the store of --app-dir, each item still printed as it arrives.
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<StoringSink> storing;
  if (a.Has("store")) {
    auto opened = OpenAppStore(d);
    if (!opened) return d.Finish(opened.error());
    db = std::move(*opened);
    storing = std::make_unique<StoringSink>(
        *db, asseturl::NewMultiPartURL(std::make_shared<awsurl::URL>(u)), c->Type());
    // Captures printing and d by reference. Both outlive storing, which is destroyed first at the
    // end of this scope.
    storing->onRDI = [&](const dataitem::RawDataItemPtr& rdi) { printing.AddRDI(d.ctx(), rdi, {}); };
  }
  collect::Sink& sink = storing ? static_cast<collect::Sink&>(*storing) : printing;
  Status st = c->Collect(d.ctx(), sink, {});
  // The counters are read even when Collect failed, so a partial run still reports what it
  // reached.
  JsonValue extra = JsonValue::Object({
      {"items", JsonValue::Int(c->Stats.VMsCount)},
      {"ssmErrors", JsonValue::Int(c->Stats.InstanceInformationErrors)},
      {"volumeErrors", JsonValue::Int(c->Stats.VolumesErrors)},
  });
  if (storing) {
    // The collection ID is null when the store could not give one. The store is closed only after
    // that query.
    auto id = storing->CollectionID();
    extra.Add("collectionID", id ? JsonValue::String(*id) : JsonValue());
    db->Close(d.ctx());
  }
  return d.Finish(st, extra);
}

}  // namespace kavet::dev
