// kavet-dev frames FILE|- --rdi-type T [--with full|network|performance]... [--source S]
// [--max-samples N] [--ip IP]: the item extracted in memory as `extract` does, then the asset
// frames of each machine ("VM") item, one line per frame in order, with its encoded size.
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"
#include "trv/conversion/fg2trv/fg2trv.h"

namespace kavet::dev {

namespace {

// The parents of an item among the parsed items of one extraction, by their relations.
class ExtractedParents final : public fg2trv::IncomingRelatedPDIsGetter {
 public:
  // Keeps a reference to the results vector, not a copy, so the vector must outlive this getter;
  // RunFrames keeps `results` on its stack through the whole frame loop.
  explicit ExtractedParents(const std::vector<featureextractors::ExtractionResultPtr>& results)
      : results_(results) {}

  // Scans every relation of every extraction result once per requested type, so parents come out
  // grouped in the order of `types`. A source linked under two requested types, or by two results,
  // appears more than once, and empty `types` gives an empty list.
  Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context&, const dataitem::ParsedDataItemPtr& pdi,
      const std::vector<dataitem::RawDataItemRelationType>& types) override {
    std::vector<dataitem::ParsedDataItemPtr> out;
    for (const std::string& type : types) {
      for (const auto& r : results_) {
        for (const dataitem::ParsedDataItemRelation& rel : r->PDIRelations()) {
          // Targets are matched by comparing the item pointers, so only the same parsed item
          // object counts; relations without a source are skipped.
          if (rel.Type == type && rel.Target == pdi && rel.Source) out.push_back(rel.Source);
        }
      }
    }
    return out;
  }

 private:
  const std::vector<featureextractors::ExtractionResultPtr>& results_;
};

}  // namespace

int RunFrames(Driver& d, const Args& a) {
  constexpr const char* kUsage =
      "usage: frames FILE|- --rdi-type T [--with full|network|performance]... "
      "[--source guest|inventory] [--max-samples N] [--ip IP] [--host NAME] [--port N] "
      "[--user U] [--db-engine E] [--db-id ID]";
  // Exactly one input path and --rdi-type are required; every other flag is optional.
  if (a.positional.size() != 1 || !a.Has("rdi-type")) throw UsageError(kUsage);
  const std::optional<int64_t> port = a.GetInt("port");
  // Checked before any input is read, so a bad port fails as a usage error without reading the
  // file.
  if (port && (*port < 0 || *port > 65535)) throw UsageError("--port must be 0 to 65535");
  std::vector<fg2trv::Option> opts;
  // Each --with adds one option in command-line order; a repeated value adds its option again.
  for (const std::string& w : a.GetAll("with")) {
    if (w == "full") {
      opts.push_back(fg2trv::WithFullMachineDetails());
    } else if (w == "network") {
      opts.push_back(fg2trv::WithNetwork());
    } else if (w == "performance") {
      opts.push_back(fg2trv::WithPerformance());
    } else {
      throw UsageError("--with must be full, network or performance");
    }
  }
  if (const std::optional<int64_t> n = a.GetInt("max-samples")) {
    // The upper bound keeps the int conversion below from overflowing: 3000000000 parses as int64
    // but is refused.
    if (*n < 0 || *n > INT32_MAX) throw UsageError("--max-samples must be 0 or more");
    opts.push_back(fg2trv::WithMaxSampleCount(int(*n)));
  }
  const std::string rdiType = *a.Get("rdi-type");
  // The default source follows the raw type: guest Linux and Windows items default to the guest
  // source, other types to inventory; --source overrides it.
  const bool guest = rdiType == dataitem::kGuestLinux || rdiType == dataitem::kGuestWindows;
  const std::string source =
      a.Get("source").value_or(std::string(guest ? fg2trv::kSourceGuest : fg2trv::kSourceInventory));
  if (source != fg2trv::kSourceGuest && source != fg2trv::kSourceInventory) {
    throw UsageError("--source must be guest or inventory");
  }
  const std::optional<std::string> ip = a.Get("ip");

  Result<std::string> data = ReadInput(a.positional[0]);
  if (!data) return d.Finish(data.error());
  dataitem::RawDataItemPtr rdi = InputRDI(a, *data, port);
  // A raw type without extractors throws a ProgrammingError, which the driver reports.
  const std::vector<featureextractors::ExtractionResultPtr> results =
      featureextractors::Extract(d.ctx(), rdi);
  ExtractedParents parents(results);

  // Counts only emitted frames across all items, so it is each line's output position and the
  // final "frames" count.
  int64_t index = 0;
  // Only the first error is kept; later failures are skipped and the loop goes on with the other
  // items and frames.
  Error first;
  for (const auto& r : results) {
    for (const dataitem::ParsedDataItemPtr& pdi : r->PDIs()) {
      // Null items and non-VM asset types produce no frames.
      if (!pdi || pdi->AssetType != dataitem::kAssetVM) continue;
      auto frames = fg2trv::Frames(d.ctx(), parents, pdi, source, opts);
      if (!frames) {
        if (!first) first = frames.error();
        continue;
      }
      for (const fg2trv::AssetFramePtr& f : *frames) {
        // The primary IP is replaced before encoding, so the reported size is that of the changed
        // frame.
        if (ip) fg2trv::OverridePrimaryIP(*f, *ip);
        Result<std::string> json = trevanta::MarshalJSON(*f);
        if (!json) {
          if (!first) first = json.error();
          continue;
        }
        const int64_t samples = f->PerformanceSamples ? int64_t(f->PerformanceSamples->size()) : 0;
        // The frame's JSON is inserted unquoted with %s, so it appears as a nested object; index
        // advances only on emission, so failed encodings leave no gap.
        d.EmitRaw(Sprintf(R"({"type":"frame","index":%d,"size":%d,"samples":%d,"frame":%s})",
                          index++, int64_t(json->size()), samples, *json));
      }
    }
  }
  // Any kept error fails the run, but lines already printed stay and the count still includes
  // them.
  return d.Finish(first ? Status(first) : Ok(),
                  JsonValue::Object({{"frames", JsonValue::Int(index)}}));
}

}  // namespace kavet::dev
