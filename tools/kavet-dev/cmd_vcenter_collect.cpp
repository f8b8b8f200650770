// kavet-dev vcenter-collect VC [--performance] [--batch N] [--vm-id ID]... [--return-warning]
//   [--save FILE] [--previous FILE]: one vCenter inventory collection through the collector the
//   program registers, into a sink that keeps what it gets (nothing is extracted).
//   VC: --vc-url URL --user U --password-env VAR [--insecure] [--proxy URL] [--dc DC]
//       [--path P]. The address's path must be empty or "/sdk".
// Prints, after the reports and events:
//   {"type":"rdi","id","rdiType","url","bytes"} per item, with "data" (the JSON) for
//   VCenterInfo and HostInfo and "vm" {"ref","inventoryPath","entityMetrics"} for VSphereVMData
//   (one {"entity","interval","samples","oldest","newest"} per entity metric);
//   {"type":"rdiRelation","relType","source","target"} per relation (item IDs).
// --save FILE writes the items as JSON lines {"id","rdiType","url" (the stored URL form),
// "data" (base64)}, mode 0600; --previous FILE answers the collector's questions for previous
// items from such a file. The result carries "collectionType" and "fingerprint".
// --store saves the collection into the store of --app-dir (extracted as the service does) and
// adds "collectionID"; the store then answers the questions for previous items.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "base/url.h"
#include "dataitem/dataitem.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/vcenter/collector.h"
#include "shared/collect/vcenter/url.h"
#include "sorvicontracts/vspherevmdata.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

// Keeps the items and relations of one collection; AddRDI comes from many tasks.
class keepAllSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  // Returns an empty ID, because this sink writes nothing to a store.
  Result<std::string> CollectionID() override { return std::string(); }
  // A sink takes only one fingerprint. A second call fails without running `fn`; otherwise the
  // fingerprint is recorded and `fn` runs against this sink.
  Status WithFingerprint(const Context&, const std::string& fp, const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    if (fingerprint) return NewError("fingerprint already set");
    fingerprint = fp;
    return fn(*this);
  }
  // Extracted items are dropped, which is why nothing extracted appears in this command's output.
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  // Both appends happen under `mu` because AddRDI is called from many tasks. Items and relations
  // keep the order in which their calls got the lock.
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>& rels) override {
    std::lock_guard lock(mu);
    rdis.push_back(rdi);
    relations.insert(relations.end(), rels.begin(), rels.end());
  }
  // As the storing sink: the previous items whose stored URL text contains `text`.
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context&, const std::string& text) override {
    // The match is a plain substring test, with no lock. Text "abc" matches a stored "xabcy", and
    // an empty text matches every previous item, in file order.
    std::vector<dataitem::RawDataItemPtr> found;
    for (const auto& [urlText, item] : previous) {
      if (urlText.find(text) != std::string::npos) found.push_back(item);
    }
    return found;
  }

  // Guards `rdis` and `relations` in AddRDI; the other members are read after Collect returns.
  std::mutex mu;
  // Stays empty until WithFingerprint runs; a value already here makes the next call fail.
  std::optional<std::string> fingerprint;
  std::vector<dataitem::RawDataItemPtr> rdis;
  std::vector<dataitem::RawDataItemRelation> relations;
  // Pairs of the url text exactly as read from --previous and the item built from it, loaded
  // before collection starts.
  std::vector<std::pair<std::string, dataitem::RawDataItemPtr>> previous;
};

// One item is read per line. Blank lines are skipped but still counted, so error messages name the
// file's 1-based line. The first bad line fails the whole read.
Result<std::vector<std::pair<std::string, dataitem::RawDataItemPtr>>> readPrevious(
    const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("--previous: cannot read %s", path);
  std::vector<std::pair<std::string, dataitem::RawDataItemPtr>> out;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    auto v = ParseJSON(line);
    if (!v || v->Kind() != JsonKind::kObject) return Errorf("--previous: line %d is not a JSON object", n);
    const JsonValue* id = v->Find("id");
    const JsonValue* type = v->Find("rdiType");
    const JsonValue* u = v->Find("url");
    const JsonValue* data = v->Find("data");
    // url and data must be JSON strings; id and rdiType are only required to be present.
    if (!id || !type || !u || !data || u->Kind() != JsonKind::kString ||
        data->Kind() != JsonKind::kString) {
      return Errorf("--previous: line %d lacks id, rdiType, url or data", n);
    }
    auto bytes = Base64Decode(data->Text());
    if (!bytes) return Errorf("--previous: line %d: %v", n, bytes.error());
    auto mp = std::make_shared<asseturl::MultiPartURL>();
    if (Status st = mp->UnmarshalJSON(u->Text()); !st) {
      return Errorf("--previous: line %d: %v", n, st.error());
    }
    auto item = std::make_shared<dataitem::RawDataItem>();
    item->ID = id->Text();
    item->Type = type->Text();
    item->URL = mp;
    item->Data = std::move(*bytes);
    // The raw url text is kept next to the item, because QueryPreviousCollectionRDIs matches on
    // that text.
    out.emplace_back(u->Text(), std::move(item));
  }
  return out;
}

// Returns the JSON text of one value without a trailing newline; writeSave adds the newline.
std::string encodeLine(const JsonValue& v) {
  JsonWriter w;
  w.Value(v);
  return w.Take();
}

// The whole file is built in memory and written in one WritePrivateFile call. A URL that fails to
// marshal aborts before anything is written, and an item with no URL is saved with an empty url
// string.
Status writeSave(const std::string& path, const std::vector<dataitem::RawDataItemPtr>& rdis) {
  std::string text;
  for (const auto& rdi : rdis) {
    std::string urlText;
    if (rdi->URL) {
      auto j = rdi->URL->MarshalJSON();
      if (!j) return j.error();
      urlText = *j;
    }
    text += encodeLine(JsonValue::Object({{"id", JsonValue::String(rdi->ID)},
                                      {"rdiType", JsonValue::String(rdi->Type)},
                                      {"url", JsonValue::String(urlText)},
                                      {"data", JsonValue::String(Base64Encode(rdi->Data))}}));
    text += '\n';
  }
  return WritePrivateFile(path, text);
}

// The ref is taken only when the URL's last part is a VMURL, else it is empty. If Data does not
// unmarshal, inventoryPath is null and entityMetrics is empty.
JsonValue vmSummary(const dataitem::RawDataItem& rdi) {
  std::string ref;
  if (rdi.URL) {
    if (auto p = std::dynamic_pointer_cast<const vcenter::VMURL>(rdi.URL->LastPart())) {
      ref = p->MORefOrName;
    }
  }
  sorvicontracts::VSphereVMData d;
  JsonValue metrics = JsonValue::Array();
  JsonValue path;
  if (d.Unmarshal(rdi.Data)) {
    path = JsonValue::String(d.InventoryPath);
    for (const auto& e : d.Performance) {
      auto m = vcenter::perf::FromXML(e);
      // A metric that fails to parse becomes an {"error"} entry, and the remaining metrics are
      // still summarised.
      if (!m) {
        metrics.Append(JsonValue::Object({{"error", JsonValue::String(m.error().Message())}}));
        continue;
      }
      std::optional<Time> oldest, newest;
      int64_t interval = 0;
      for (const auto& si : m->SampleInfo) {
        // The interval reported is that of the last sample; it is 0 when there are no samples.
        interval = si.Interval;
        // Timestamps are compared as Unix nanoseconds. With no samples, oldest and newest stay
        // unset and are printed as null.
        if (!oldest || si.Timestamp.UnixNano() < oldest->UnixNano()) oldest = si.Timestamp;
        if (!newest || si.Timestamp.UnixNano() > newest->UnixNano()) newest = si.Timestamp;
      }
      auto ts = [](const std::optional<Time>& t) {
        return t ? JsonValue::String(FormatRFC3339(t->UTC())) : JsonValue();
      };
      metrics.Append(JsonValue::Object({{"entity", JsonValue::String(m->Entity.Value)},
                                        {"interval", JsonValue::Int(interval)},
                                        {"samples", JsonValue::Int(int64_t(m->SampleInfo.size()))},
                                        {"oldest", ts(oldest)},
                                        {"newest", ts(newest)}}));
    }
  }
  return JsonValue::Object({{"ref", JsonValue::String(ref)},
                            {"inventoryPath", path},
                            {"entityMetrics", metrics}});
}

}  // namespace

// The flags are checked first, then the vCenter URL is built. Without --store, the collection goes
// into keepAllSink; with --store, it goes into a StoringSink over the app store. The printing,
// --save and the result all read from keepAllSink in both cases.
int RunVCenterCollect(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("vcenter-collect takes no positional arguments");
  auto raw = a.Get("vc-url");
  if (!raw || raw->empty()) throw UsageError("--vc-url is required");
  auto user = a.Get("user");
  if (!user || user->empty()) throw UsageError("--user is required");
  if (!a.Has("password-env")) throw UsageError("--password-env is required");
  std::optional<std::string> password = d.SecretFromEnv(a, "password-env");
  auto parsed = url::Parse(*raw);
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Host.empty()) {
    throw UsageError(Sprintf("--vc-url: %s is not an http or https address", *raw));
  }
  if (parsed->User) throw UsageError("--vc-url must not carry a login; use --user and --password-env");
  // The path is compared as a string, so "/sdk/" or "/SDK" is refused, while "" and "/sdk" pass.
  if (!parsed->Path.empty() && parsed->Path != "/sdk") {
    throw UsageError("--vc-url: the SDK path must be /sdk (or left out)");
  }
  // Without --batch the batch size is 1, and 0 is accepted. The value is checked to be
  // non-negative before it is cast to uint64_t below.
  const int64_t batch = a.GetInt("batch").value_or(1);
  if (batch < 0) throw UsageError("--batch must not be negative");
  auto save = a.Get("save");
  if (save && save->empty()) throw UsageError("--save needs a file");
  auto previousFile = a.Get("previous");
  if (previousFile && previousFile->empty()) throw UsageError("--previous needs a file");
  const bool store = a.Has("store");
  // With --store, the store answers the questions for previous items, so a --previous file would
  // have no role.
  if (store && previousFile) throw UsageError("--previous and --store exclude each other");

  auto vc = std::make_shared<vcenter::URL>();
  vc->Host = parsed->Host;
  vc->IsTLS = parsed->Scheme == "https";
  vc->User = *user;
  vc->Password = password.value_or("");
  vc->Insecure = a.Has("insecure");
  vc->Proxy = a.Get("proxy").value_or("");
  vc->DC = a.Get("dc").value_or("");
  vc->Path = a.Get("path").value_or("");
  vc->CollectPerformance = a.Has("performance");
  vc->BatchSize = static_cast<uint64_t>(batch);
  // Every --vm-id given is passed on, in order; with none, the list is empty.
  vc->VMIDs = a.GetAll("vm-id");

  // Registration happens before NewCollector, which builds the collector for this URL.
  EnsureRegistered();
  keepAllSink sink;
  if (previousFile) {
    auto prev = readPrevious(*previousFile);
    if (!prev) return d.Finish(prev.error());
    // Previous items are loaded before Collect, so the collector's questions during collection can
    // see them.
    sink.previous = std::move(*prev);
  }
  const dataitem::URLPtr assetURL = asseturl::NewMultiPartURL(vc);
  auto c = vcenter::NewCollector(assetURL, a.Has("return-warning"));
  if (!c) return d.Finish(c.error());
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<StoringSink> storing;
  if (store) {
    auto opened = OpenAppStore(d);
    if (!opened) return d.Finish(opened.error());
    db = std::move(*opened);
    // db is declared before storing, so the StoringSink that uses it is destroyed first.
    storing = std::make_unique<StoringSink>(*db, assetURL, (*c)->Type());
  }
  // Only one sink receives the collection: the StoringSink when --store is given, else
  // keepAllSink.
  Status st = (*c)->Collect(d.ctx(), storing ? static_cast<collect::Sink&>(*storing) : sink, {});
  if (storing) {
    // What the StoringSink gathered is copied into keepAllSink, so the output below is the same
    // for both paths; this happens even when Collect failed.
    sink.fingerprint = storing->fingerprint;
    sink.rdis = storing->rdis;
    sink.relations = storing->relations;
  }

  // Items are printed even when the collection ended with an error, so a partial run is still
  // visible.
  for (const dataitem::RawDataItemPtr& rdi : sink.rdis) {
    JsonValue line = RDILine(*rdi);
    if (rdi->Type == dataitem::kVCenterInfo || rdi->Type == dataitem::kHostInfo) {
      // Data that is not valid JSON is printed as a null "data".
      auto data = ParseJSON(std::string(rdi->Data.begin(), rdi->Data.end()));
      line.Add("data", data ? std::move(*data) : JsonValue());
    } else if (rdi->Type == dataitem::kVSphereVMData) {
      line.Add("vm", vmSummary(*rdi));
    }
    d.Emit(line);
  }
  for (const dataitem::RawDataItemRelation& r : sink.relations) {
    d.Emit(JsonValue::Object({{"type", JsonValue::String("rdiRelation")},
                              {"relType", JsonValue::String(r.Type)},
                              {"source", r.Source ? JsonValue::String(r.Source->ID) : JsonValue()},
                              {"target", r.Target ? JsonValue::String(r.Target->ID) : JsonValue()}}));
  }
  if (save) {
    // What was collected is saved also when the collection ended with an error.
    if (Status w = writeSave(*save, sink.rdis); !w) {
      // A save error replaces the status only when the collection succeeded, so the collection's
      // own error is the one reported.
      if (st) st = w;
    }
  }
  JsonValue extra = JsonValue::Object({{"collectionType", JsonValue::String((*c)->Type())}});
  extra.Add("fingerprint", sink.fingerprint ? JsonValue::String(*sink.fingerprint) : JsonValue());
  if (storing) {
    // A failing CollectionID gives a null collectionID rather than failing the command.
    auto id = storing->CollectionID();
    extra.Add("collectionID", id ? JsonValue::String(*id) : JsonValue());
    // The store is closed only on the --store path, after its collection ID has been read.
    db->Close(d.ctx());
  }
  return d.Finish(st, extra);
}

}  // namespace kavet::dev
