/*
 * Shared helpers for the kavet-dev subcommands. The flag readers throw UsageError on a missing or
 * bad value. Input files are read whole, output files are written with mode 0600, and raw and
 * parsed items become JSON lines. Guest URLs are built from flags, and RunGuestCollection runs a
 * collector into one of three sinks: the app store with --store, an in-memory extracting sink with
 * --extract, otherwise keepSink. Each sink's output is brought to the same
 * fingerprint-plus-raw-items shape before the lines are emitted and the first raw item's bytes go
 * to the output file.
 */
#include "tools/kavet-dev/cmd_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "fitassessment/features/feature.h"
#include "service/periodiccollector/collectors/collectors.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/collector.h"
#include "shared/collect/ssh/url/url.h"
#include "shared/collect/wmi/url.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

// An absent flag and an empty one are both usage errors.
std::string Need(const Args& a, std::string_view flag) {
  auto v = a.Get(flag);
  if (!v || v->empty()) throw UsageError(Sprintf("--%s is required", flag));
  return *v;
}

// An absent flag returns def without checking it against the choices; a given value must match one
// choice exactly, case included.
std::string OneOf(const Args& a, std::string_view flag,
                  std::initializer_list<std::string_view> choices, std::string def) {
  auto v = a.Get(flag);
  if (!v) return def;
  for (std::string_view c : choices) {
    if (*v == c) return *v;
  }
  throw UsageError(Sprintf("--%s: %q is not one of the choices", flag, *v));
}

// A value that does not parse as a duration is a usage error, not a runtime failure.
Duration DurationFlagOr(const Args& a, std::string_view name, Duration def) {
  auto v = a.Get(name);
  if (!v) return def;
  auto d = ParseDuration(*v);
  if (!d) throw UsageError(Sprintf("--%s: %v", name, d.error()));
  return *d;
}

Result<std::string> ReadInput(const std::string& path) {
  // "-" reads standard input, which is never closed here.
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string data;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) return Errorf("read %s: %s", path, std::strerror(errno));
  return data;
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  // O_TRUNC empties an existing file; a new one is created with mode 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("writing %s: %s", path, std::string(std::strerror(errno)));
  (void)::fchmod(fd, 0600);  // an existing file keeps its mode otherwise
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // An interrupted write is retried, and a short write advances off and loops for the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return Errorf("writing %s: %s", path, std::string(std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  // A failing close is reported too, since a write error can surface only there.
  if (::close(fd) != 0) return Errorf("writing %s: %s", path, std::string(std::strerror(errno)));
  return Ok();
}

namespace {

// Writes the feature's JSON. A stored error, a missing feature ("no feature") or a marshalling
// failure becomes an {"error": message} object instead.
void writeFeature(JsonWriter& w, const dataitem::FeatureOrError& entry) {
  auto [feature, err] = entry.Get();
  Result<std::string> json = err       ? Result<std::string>(err)
                             : feature ? features::MarshalFeatureJSON(*feature)
                                       : Result<std::string>(NewError("no feature"));
  if (json) {
    w.Raw(*json);
    return;
  }
  w.BeginObject();
  w.Key("error");
  w.String(json.error().Message());
  w.EndObject();
}

}  // namespace

// extractor appears only when set, and rawType with collectionID only when a collection ID is
// given. Features are filtered by opts.only when it is non-empty, and a null entry is written as
// null.
std::string PDILine(const dataitem::ParsedDataItem& pdi, const PDILineOptions& opts) {
  JsonWriter w;
  w.BeginObject();
  w.Key("type");
  w.String("pdi");
  if (opts.extractor) {
    w.Key("extractor");
    w.String(*opts.extractor);
  }
  w.Key("id");
  w.String(pdi.ID);
  w.Key("parsedType");
  w.String(pdi.ParsedDataType);
  w.Key("assetType");
  w.String(pdi.AssetType);
  w.Key("url");
  if (pdi.URL) {
    w.String(pdi.URL->String());
  } else {
    w.Null();
  }
  if (opts.collectionID) {
    w.Key("rawType");
    w.String(pdi.OriginalRawDataType);
    w.Key("collectionID");
    w.String(*opts.collectionID);
  }
  w.Key("features");
  w.BeginObject();
  for (const auto& [id, entry] : pdi.Features) {
    // An unset or empty only set keeps every feature.
    if (opts.only && !opts.only->empty() && !opts.only->contains(id)) continue;
    w.Key(id);
    if (entry) {
      writeFeature(w, *entry);
    } else {
      w.Null();
    }
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// A Windows guest item gets a "wmi-script" URL with no port. Any other type gets an SSH URL whose
// port is 0 when none was given. The host defaults to "guest" in both.
std::shared_ptr<asseturl::MultiPartURL> GuestItemURL(const Args& a, std::string_view rdi_type,
                                                     std::optional<int64_t> port) {
  if (rdi_type == dataitem::kGuestWindows) {
    // A Windows item names its machine with a "wmi-script" part.
    auto url = std::make_shared<wmiurl::URL>();
    url->ServerHost = a.Get("host").value_or("guest");
    url->UserName = a.Get("user").value_or("");
    url->DBEngine = a.Get("db-engine").value_or("");
    url->DBManualUniqueID = a.Get("db-id").value_or("");
    return asseturl::NewMultiPartURL(url);
  }
  auto url = std::make_shared<sshurl::URL>();
  url->ServerHost = a.Get("host").value_or("guest");
  url->ServerPort = static_cast<int>(port.value_or(0));
  url->UserName = a.Get("user").value_or("");
  url->DBEngine = a.Get("db-engine").value_or("");
  url->DBManualUniqueID = a.Get("db-id").value_or("");
  return asseturl::NewMultiPartURL(url);
}

// bytes is the raw data's length; url is null when the item has none.
JsonValue RDILine(const dataitem::RawDataItem& rdi) {
  return JsonValue::Object({{"type", JsonValue::String("rdi")},
                            {"id", JsonValue::String(rdi.ID)},
                            {"rdiType", JsonValue::String(rdi.Type)},
                            {"url", rdi.URL ? JsonValue::String(rdi.URL->String()) : JsonValue()},
                            {"bytes", JsonValue::Int(int64_t(rdi.Data.size()))}});
}

Result<std::string> CopyScriptToAppDir(const Driver& d, const std::string& from) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::path(d.AppDir()) / "scripts";
  fs::create_directories(dir, ec);  // a failure shows in the copy
  // Only the file name is kept, so /a/collect.sh and /b/collect.sh both become scripts/collect.sh,
  // the later copy overwriting the earlier.
  const fs::path dest = dir / fs::path(from).filename();
  fs::copy_file(from, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return Errorf("copying %s: %s", from, ec.message());
  return dest.string();
}

namespace {

// Keeps the fingerprint and the items of a collection that is not extracted.
class keepSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  // An empty ID, not an error, since nothing is stored.
  Result<std::string> CollectionID() override { return std::string(); }
  Status WithFingerprint(const Context&, const std::string& fp,
                         const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    // A second fingerprint on the same sink is an error, so a collection through keepSink has
    // exactly one.
    if (fingerprint) return NewError("fingerprint already set");
    fingerprint = fp;
    return fn(*this);
  }
  // Extracted items are dropped; only raw items added through AddRDI are kept.
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>&) override {
    rdis.push_back(rdi);
  }
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context&, const std::string&) override {
    // No previous collection is ever known to this sink.
    return std::vector<dataitem::RawDataItemPtr>{};
  }
  std::optional<std::string> fingerprint;
  std::vector<dataitem::RawDataItemPtr> rdis;
};

}  // namespace

// Runs one collection into the sink chosen by the options and emits the raw items, then any parsed
// items. It writes the first raw item's data to opts.out and finishes with the collection type,
// fingerprint and, when stored, collection ID.
int RunGuestCollection(Driver& d, collect::Collector& c, const dataitem::URLPtr& assetURL,
                       const GuestCollectionOptions& opts) {
  const collect::CollectionType type = c.Type();
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<StoringSink> storing;
  if (opts.store) {
    auto opened = OpenAppStore(d);
    if (!opened) return d.Finish(opened.error());
    db = std::move(*opened);
    storing = std::make_unique<StoringSink>(*db, assetURL, type);
  }
  keepSink keep;
  std::optional<collectors::memSink> mem;
  // The memory sink is made only when extracting without storing; storing takes precedence.
  if (opts.extract && !opts.store) mem.emplace(type);
  collect::Sink& sink = storing ? static_cast<collect::Sink&>(*storing)
                        : mem   ? static_cast<collect::Sink&>(*mem)
                                : keep;
  // Collect's status is kept, and whatever the sink gathered is still reported below even when it
  // failed.
  Status st = c.Collect(d.ctx(), sink, {});

  std::optional<std::string> fingerprint;
  std::vector<dataitem::RawDataItemPtr> rdis;
  std::vector<featureextractors::ExtractionResultPtr> results;
  if (storing) {
    fingerprint = storing->fingerprint;
    rdis = storing->rdis;
  } else if (mem) {
    collectors::CollectionResult r = mem->GetResult();
    fingerprint = r.Fingerprint;
    for (auto& x : r.RDIs) rdis.push_back(x.RDI);
    results = std::move(r.ExtractionResults);
  } else {
    fingerprint = keep.fingerprint;
    rdis = keep.rdis;
  }
  for (const dataitem::RawDataItemPtr& rdi : rdis) d.Emit(RDILine(*rdi));
  // Parsed items exist only on the in-memory path; the other paths leave results empty.
  for (const auto& r : results) {
    if (!r) continue;
    for (const dataitem::ParsedDataItemPtr& pdi : r->PDIs()) {
      if (pdi) d.EmitRaw(PDILine(*pdi));
    }
  }
  // Only the first raw item's bytes are written, and only after a successful collection. With no
  // raw items no file is written and the status stays as it was.
  if (st && !rdis.empty()) {
    const Bytes& data = rdis.front()->Data;
    st = WritePrivateFile(opts.out, {reinterpret_cast<const char*>(data.data()), data.size()});
  }
  JsonValue extra = JsonValue::Object({{"collectionType", JsonValue::String(type)}});
  extra.Add("fingerprint", fingerprint ? JsonValue::String(*fingerprint) : JsonValue());
  if (storing) {
    auto id = storing->CollectionID();
    extra.Add("collectionID", id ? JsonValue::String(*id) : JsonValue());
    // The store is closed only on the storing path, the only one that opened it.
    db->Close(d.ctx());
  }
  return d.Finish(st, extra);
}

}  // namespace kavet::dev
