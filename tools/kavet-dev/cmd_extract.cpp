// kavet-dev extract ARCHIVE [...] and kavet-dev fingerprint ARCHIVE: a collection archive (or, by
// --rdi-type, a vSphere VM, ESX host or vCenter item or a cloud inventory record; "-" reads
// standard input) through the registered extractors, and the machine fingerprint the SSH
// collector would compute from it.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "dataitem/dataitem.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/powershell/extractor.h"
#include "fitassessment/features/feature.h"
#include "logging/applogger/applogger.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/fingerprint/fingerprint.h"
#include "shared/collect/ssh/url/url.h"
#include "shared/collect/wmi/url.h"
#include "shared/collect/vcenter/url.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

namespace {

// Learns which extractor each kept result came from: the extraction run logs "Found PDIs" at
// debug level, under the extractor's name, once per kept result and in order. Every record is
// passed on to the driver's own logger, which applies its own verbosity.
class ExtractorNames final : public applogger::Mirror {
 public:
  // next receives every record after it has been inspected.
  explicit ExtractorNames(applogger::Logger next) : next_(std::move(next)) {}

  // A message like "bash: Found PDIs" appends "bash". The mutex guards names_ in case extraction
  // logs from several threads while NameOf reads.
  void Log(int severity, const std::string& message,
           std::span<const applogger::Value> kv) override {
    constexpr std::string_view kFound = ": Found PDIs";
    if (std::string_view(message).ends_with(kFound)) {
      std::lock_guard lock(mu_);
      names_.push_back(message.substr(0, message.size() - kFound.size()));
    }
    next_.Log(severity, message, kv);
  }
  // Errors are only passed on and never add a name.
  void LogError(const Error& err, const std::string& message,
                std::span<const applogger::Value> kv) override {
    next_.LogError(err, message, kv);
  }
  // Closes nothing; the wrapped logger stays open for the driver.
  Status Close() override { return Ok(); }

  // Returns "" when fewer names were logged than there are results, so a result without its log
  // record still prints, with an empty extractor.
  std::string NameOf(size_t result) const {
    std::lock_guard lock(mu_);
    return result < names_.size() ? names_[result] : std::string();
  }

 private:
  applogger::Logger next_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};


// A relation end that is null prints as "".
std::string idOf(const dataitem::ParsedDataItemPtr& pdi) { return pdi ? pdi->ID : std::string(); }

}  // namespace

// Picks the URL chain by raw type: a vCenter for vSphere items, an empty chain for cloud records,
// otherwise a guest URL from the flags. It then wraps a copy of the data's bytes.
dataitem::RawDataItemPtr InputRDI(const Args& a, const std::string& data,
                                  std::optional<int64_t> port) {
  const std::string rdiType = a.Get("rdi-type").value_or(std::string(dataitem::kGuestLinux));
  std::shared_ptr<asseturl::MultiPartURL> chain;
  if (rdiType == dataitem::kVSphereVMData || rdiType == dataitem::kHostInfo ||
      rdiType == dataitem::kVCenterInfo) {
    // vSphere inventory items name the vCenter they came from.
    auto vc = std::make_shared<vcenter::URL>();
    // Without --host, the vCenter host is "vcenter".
    vc->Host = a.Get("host").value_or("vcenter");
    chain = asseturl::NewMultiPartURL(vc);
  } else if (rdiType == dataitem::kAWSVM || rdiType == dataitem::kRDSDatabase ||
             rdiType == dataitem::kAzureVM || rdiType == dataitem::kHVXVM ||
             rdiType == dataitem::kLDSTVM) {
    // A cloud inventory record names no guest the driver could stand for.
    chain = asseturl::NewMultiPartURL(std::vector<std::shared_ptr<const asseturl::AssetURL>>{});
  } else {
    // The default GuestLinux type lands here, as does any type not named above.
    chain = GuestItemURL(a, rdiType, port);
  }
  return dataitem::NewRawDataItem(std::move(chain), rdiType, Bytes(data.begin(), data.end()));
}

// Reads one item, extracts it under a logger that records extractor names, and prints a PDI line
// per parsed item plus one line per relation. The totals go on the result line.
int RunExtract(Driver& d, const Args& a) {
  if (a.positional.size() != 1) {
    throw UsageError(
        "usage: extract FILE|- [--rdi-type T] [--host NAME] [--port N] [--user U] "
        "[--db-engine E] [--db-id ID] [--feature ID]...");
  }
  const std::optional<int64_t> port = a.GetInt("port");
  if (port && (*port < 0 || *port > 65535)) throw UsageError("--port must be 0 to 65535");
  const std::vector<std::string> ids = a.GetAll("feature");
  // Duplicate --feature values collapse. With none given the set is empty, and every feature
  // prints.
  const std::set<std::string> wanted(ids.begin(), ids.end());

  Result<std::string> data = ReadInput(a.positional[0]);
  if (!data) return d.Finish(data.error());

  dataitem::RawDataItemPtr rdi = InputRDI(a, *data, port);

  // The mirror wraps the logger already in the driver's context, or one that discards, so the
  // driver still sees the extraction's records.
  auto names = std::make_shared<ExtractorNames>(applogger::FromContextOrDiscard(d.ctx()));
  const applogger::Option opts[] = {applogger::WithVerbosity(3), applogger::WithCloudLogger(names)};
  // Extract below must get ctx and not d.ctx(); otherwise no "Found PDIs" record reaches names and
  // every extractor prints as "".
  const Context ctx = applogger::NewContext(d.ctx(), applogger::New({}, d.AppDir(), {}, opts));

  // A raw type without extractors throws a ProgrammingError, which the driver reports.
  std::vector<featureextractors::ExtractionResultPtr> results =
      featureextractors::Extract(ctx, rdi);
  int64_t pdis = 0;
  // Result i is paired with the i-th recorded name, which holds only while each kept result logs
  // exactly once and in result order.
  for (size_t i = 0; i < results.size(); ++i) {
    const featureextractors::ExtractionResult& r = *results[i];
    const std::string extractor = names->NameOf(i);
    for (const dataitem::ParsedDataItemPtr& pdi : r.PDIs()) {
      // Null entries are skipped and not counted in "pdis".
      if (!pdi) continue;
      ++pdis;
      PDILineOptions opts;
      opts.extractor = extractor;
      opts.only = &wanted;
      d.EmitRaw(PDILine(*pdi, opts));
    }
    for (const dataitem::ParsedDataItemRelation& rel : r.PDIRelations()) {
      d.Emit(JsonValue::Object({{"type", JsonValue::String("pdiRelation")},
                                {"extractor", JsonValue::String(extractor)},
                                {"relType", JsonValue::String(rel.Type)},
                                {"source", JsonValue::String(idOf(rel.Source))},
                                {"target", JsonValue::String(idOf(rel.Target))}}));
    }
    for (const std::string& rel : r.SelfRDIRelations()) {
      d.Emit(JsonValue::Object({{"type", JsonValue::String("selfRelation")},
                                {"extractor", JsonValue::String(extractor)},
                                {"relType", JsonValue::String(rel)}}));
    }
  }
  // "results" includes results that yielded no PDIs.
  return d.Finish(Ok(), JsonValue::Object({{"results", JsonValue::Int(int64_t(results.size()))},
                                           {"pdis", JsonValue::Int(pdis)}}));
}

// Runs only the fingerprint extraction of the bash or PowerShell extractor on an archive. It
// prints each fingerprint feature's text and the combined machine fingerprint.
int RunFingerprint(Driver& d, const Args& a) {
  if (a.positional.size() != 1) throw UsageError("usage: fingerprint ARCHIVE [--rdi-type T]");
  const std::string rdiType = a.Get("rdi-type").value_or(std::string(dataitem::kGuestLinux));
  if (rdiType != dataitem::kGuestLinux && rdiType != dataitem::kGuestWindows) {
    throw UsageError("--rdi-type must be GuestLinux or GuestWindows");
  }
  Result<std::string> data = ReadInput(a.positional[0]);
  if (!data) return d.Finish(data.error());
  // The entry point the guest's collector calls right after a collection.
  Result<features::Map> fps =
      rdiType == dataitem::kGuestWindows
          ? featureextractors::powershell::ExtractFingerprints(d.ctx(), *data, "")
          : featureextractors::bash::ExtractFingerprints(d.ctx(), *data, "");
  if (!fps) return d.Finish(fps.error());
  JsonValue texts = JsonValue::Object();
  for (const auto& [id, f] : *fps) {
    // Only string values print as text. A null feature or another value type prints as null.
    const std::string* text = f ? f->Value.Get<std::string>() : nullptr;
    texts.Add(id, text ? JsonValue::String(*text) : JsonValue());
  }
  // When combining fails, the per-feature texts still print, with "fingerprint" null and the error
  // as the exit status.
  Result<std::string> fp = fingerprint::CollectFingerprintFromFeatureFingerprints(*fps);
  JsonValue extra = JsonValue::Object({{"features", std::move(texts)}});
  extra.Add("fingerprint", fp ? JsonValue::String(*fp) : JsonValue());
  return d.Finish(fp ? Ok() : Status(fp.error()), extra);
}

// Lists every extractor per raw type, in registry order, numbered from 1 within each type.
int RunExtractors(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: extractors");
  const featureextractors::Registry& reg = featureextractors::DefaultRegistry();
  const std::vector<std::string> types = reg.RawTypes();
  for (const std::string& type : types) {
    const std::vector<std::string> names = reg.Names(type);
    for (size_t i = 0; i < names.size(); ++i) {
      d.Emit(JsonValue::Object({{"type", JsonValue::String("extractor")},
                                {"rawType", JsonValue::String(type)},
                                {"n", JsonValue::Int(int64_t(i + 1))},
                                {"name", JsonValue::String(names[i])}}));
    }
  }
  // Counts raw types, not extractors.
  return d.Finish(Ok(), JsonValue::Object({{"rawTypes", JsonValue::Int(int64_t(types.size()))}}));
}

}  // namespace kavet::dev
