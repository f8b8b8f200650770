// Frames: options, identity, collection type, attributes, the pass-through of ready frames,
// the split of frames that encode to MaxFrameSize or more, and OverridePrimaryIP.
#include "trv/conversion/fg2trv/fg2trv.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/uuid.h"
#include "fitassessment/features/typed.h"
#include "logging/applogger/applogger.h"
#include "shared/collect/aws/awsutils/awsutils.h"
#include "trv/conversion/fg2trv/internal.h"

namespace kavet::fg2trv {

Option WithFullMachineDetails() {
  return [](options& o) { o.fullMachineDetails = true; };
}
Option WithPerformance() {
  return [](options& o) { o.performance = true; };
}
Option WithNetwork() {
  return [](options& o) { o.network = true; };
}
// The count reaches ConvertPerformanceSamples as its batch limit.
Option WithMaxSampleCount(int n) {
  return [n](options& o) { o.maxBatchSampleCount = n; };
}
// Only the clock's address is kept, so the clock must outlive every Frames call made with these
// options.
Option WithClock(const Clock& clock) {
  return [&clock](options& o) { o.clock = &clock; };
}

namespace {

using features::FeatureGetter;
using trevanta::AssetFrame;

// Relation types used to fetch the vCenter and ESX items a VM is related to; their features are
// merged with the item's own.
const std::vector<dataitem::RawDataItemRelationType> kVSphereRelationTypes = {
    std::string(dataitem::kVCenterOfVM), std::string(dataitem::kESXOfVM)};

struct Identifiers {
  std::string uuid;
  std::string mac;
};

// At least one of UUID and primary MAC is required. For example, a machine with no platform ID but
// a MAC still passes, with an empty Uuid.
Result<Identifiers> identifiers(const Context& ctx, const FeatureGetter& fg) {
  Identifiers ids;
  ids.uuid = internal::Text(ctx, fg, features::kPlatformVMID);
  ids.mac = internal::primaryMAC(ctx, fg);
  if (ids.uuid.empty() && ids.mac.empty()) {
    return Errorf("at least one of UUID or primary MAC must be non-empty");
  }
  return ids;
}

// Source types other than guest and inventory give an empty collection type.
std::string CollectionType(std::string_view sourceType) {
  if (sourceType == kSourceGuest) return "SOURCE_TYPE_GUEST_OS_SCAN";
  if (sourceType == kSourceInventory) return "SOURCE_TYPE_INVENTORY_SCAN";
  return {};
}

// Attributes come only from inventory scans. AWS tags are formatted by awsutils. Azure gives the
// subscription and resource group IDs plus each tag under a "tag:" prefix. Other platforms give
// none.
trevanta::StringMap Attributes(const Context& ctx, const FeatureGetter& fg,
                               std::string_view sourceType) {
  if (sourceType != kSourceInventory) return {};
  const std::string platform =
      internal::EnumText<features::PlatformType>(ctx, fg, features::kPlatform);
  if (platform == "AWS") {
    auto tags = features::TypedValueRef<features::StringMap>(ctx, fg, features::kAWSTags);
    if (!tags) return {};
    return awsutils::FormatAWSTagsForTRV(**tags);
  }
  if (platform == "Azure") {
    trevanta::StringMap out;
    if (auto id = features::TypedValue<std::string>(ctx, fg, features::kAzureSubscriptionID)) {
      out["AzureSubscriptionID"] = *id;
    }
    if (auto id = features::TypedValue<std::string>(ctx, fg, features::kAzureResourceGroupID)) {
      out["AzureResourceGroupID"] = *id;
    }
    if (auto tags = features::TypedValueRef<features::StringMap>(ctx, fg, features::kAzureTags)) {
      for (const auto& [k, v] : **tags) out["tag:" + k] = v;
    }
    return out;
  }
  return {};
}

// Creates GuestOs and Runtime on demand so a caller can assign a runtime member; existing contents
// are kept.
trevanta::GuestRuntimeDetails& RuntimeOf(trevanta::MachineDetails& md) {
  if (!md.GuestOs) md.GuestOs.emplace();
  if (!md.GuestOs->Runtime) md.GuestOs->Runtime.emplace();
  return *md.GuestOs->Runtime;
}

// Size of the JSON encoding, the measure every split decision is based on.
template <class T>
Result<size_t> EncodedSize(const T& v) {
  Result<std::string> json = trevanta::MarshalJSON(v);
  if (!json) return json.error();
  return json->size();
}

// Cuts the members of a frame that is too large into pieces that each encode below
// MaxFrameSize: a consecutive run of one list's entries per piece, in order.
class Splitter {
 public:
  // Holds references to ctx and frame, so the Splitter must not outlive them. ids, the
  // identifiers-only details, are copied into every piece.
  Splitter(const Context& ctx, const AssetFrame& frame, trevanta::MachineDetails ids)
      : ctx_(ctx), frame_(frame), ids_(std::move(ids)) {}

  // Each piece gets the frame's collection type, a fresh trace token and only the identifiers. A
  // runtime piece also gets an empty runtime block for place to fill.
  AssetFrame NewPiece(bool runtime) const {
    AssetFrame p;
    p.CollectionType = frame_.CollectionType;
    p.TraceToken = NewUUID();
    p.MachineDetails = ids_;
    if (runtime) RuntimeOf(*p.MachineDetails);
    return p;
  }

  // place(piece, entries) sets the member in a piece. An empty list gives one piece holding
  // it; an entry that cannot fit even alone is dropped with a warning.
  template <class E, class Place>
  Status Split(std::vector<E> entries, std::string_view name, size_t maxCount, bool runtime,
               Place place) {
    if (entries.empty()) {
      AssetFrame p = NewPiece(runtime);
      place(p, std::vector<E>());
      out_.push_back(std::make_shared<AssetFrame>(std::move(p)));
      return Ok();
    }
    // Each entry is encoded once up front; an encoding error ends the split.
    std::vector<size_t> sizes(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      Result<size_t> n = EncodedSize(entries[i]);
      if (!n) return n.error();
      sizes[i] = *n;
    }
    // The piece's size without its entries: a piece with the first one, less that entry.
    AssetFrame probe = NewPiece(runtime);
    place(probe, std::vector<E>{entries[0]});
    Result<size_t> one = EncodedSize(probe);
    if (!one) return one.error();
    // For example, a 250-byte probe whose entry is 100 bytes gives a base of 150. A run's size is
    // then estimated as base plus its entries plus one comma between entries, without encoding
    // each piece.
    const size_t base = *one - sizes[0];
    const size_t limit = size_t(MaxFrameSize);

    std::vector<E> run;
    size_t runSize = 0;  // base + entries + commas
    auto flush = [&] {
      if (run.empty()) return;
      AssetFrame p = NewPiece(runtime);
      place(p, std::move(run));
      out_.push_back(std::make_shared<AssetFrame>(std::move(p)));
      run = std::vector<E>();
    };
    for (size_t i = 0; i < entries.size(); ++i) {
      // An entry that would reach the limit even in a piece of its own is skipped with a warning;
      // this is not an error.
      if (base + sizes[i] >= limit) {
        applogger::FromContextOrDiscard(ctx_).Warning(
            Sprintf("Dropping %s entry of %d bytes: larger than the frame size limit", name,
                    int64_t(sizes[i])));
        continue;
      }
      const size_t grown = run.empty() ? base + sizes[i] : runSize + 1 + sizes[i];
      // A run is flushed when adding the entry would reach the limit or the run already holds
      // maxCount entries; the entry then starts the next run. For example, with limit 1000, base
      // 150 and three 400-byte entries, the second entry grows the run to 951. The third would
      // make it 1352, so it opens a second piece at 550.
      if (!run.empty() && (grown >= limit || run.size() >= maxCount)) {
        flush();
        runSize = base + sizes[i];
      } else {
        runSize = grown;
      }
      run.push_back(std::move(entries[i]));
    }
    // Flushes the last run. If every entry was dropped, no piece is produced for this list.
    flush();
    return Ok();
  }

  // SplitFrame moves the pieces out of here and appends the trimmed frame after them.
  std::vector<AssetFramePtr>& out() { return out_; }

 private:
  const Context& ctx_;
  const AssetFrame& frame_;
  const trevanta::MachineDetails ids_;
  std::vector<AssetFramePtr> out_;
};

// Moves a runtime list member (slot) of the large frame into runtime pieces.
template <class L, class E>
Status SplitList(Splitter& s, trevanta::GuestRuntimeDetails& rt,
                 std::optional<L> trevanta::GuestRuntimeDetails::*slot,
                 std::vector<E> L::*entries, std::string_view name) {
  // Nothing is produced when the member is unset. Otherwise the member is taken out of the frame,
  // and its shell, whose list is emptied, is copied into each piece, so the list type's other
  // members repeat in every piece.
  if (!(rt.*slot)) return Ok();
  L shell = std::move(*(rt.*slot));
  (rt.*slot).reset();
  std::vector<E> list = std::move(shell.*entries);
  (shell.*entries).clear();
  // Runtime lists have no count cap; only size cuts them.
  return s.Split(std::move(list), name, SIZE_MAX, true, [&](AssetFrame& p, std::vector<E> run) {
    L l = shell;
    l.*entries = std::move(run);
    RuntimeOf(*p.MachineDetails).*slot = std::move(l);
  });
}

// A frame that encodes below MaxFrameSize passes through unchanged. Only a larger frame has its
// identifiers recomputed from the merged features, and that step can fail just as it does in
// Convert.
Result<std::vector<AssetFramePtr>> SplitFrame(const Context& ctx, const FeatureGetter& merged,
                                              AssetFramePtr frame) {
  Result<size_t> size = EncodedSize(*frame);
  if (!size) return size.error();
  if (int64_t(*size) < MaxFrameSize) return std::vector<AssetFramePtr>{std::move(frame)};
  Result<trevanta::MachineDetails> ids = ConvertIdentifiers(ctx, merged);
  if (!ids) return ids.error();

  Splitter s(ctx, *frame, std::move(*ids));
  constexpr size_t kNoCap = SIZE_MAX;
  Status st = Ok();
  // Lists are moved out in a fixed order: processes, services, network connections, installed
  // apps, open files, then performance samples. Each step runs only if the previous one succeeded,
  // and any failure discards all pieces.
  trevanta::MachineDetails* md = frame->MachineDetails ? &*frame->MachineDetails : nullptr;
  if (md && md->GuestOs && md->GuestOs->Runtime) {
    trevanta::GuestRuntimeDetails& rt = *md->GuestOs->Runtime;
    using RT = trevanta::GuestRuntimeDetails;
    if (st) {
      st = SplitList(s, rt, &RT::Processes, &trevanta::RunningProcessList::Processes, "processes");
    }
    if (st) {
      st = SplitList(s, rt, &RT::Services, &trevanta::RunningServiceList::Services, "services");
    }
    if (st && rt.NetworkInfo) {
      trevanta::RuntimeNetworkInfo shell = std::move(*rt.NetworkInfo);
      rt.NetworkInfo.reset();
      // Network info without a connection list goes whole into one runtime piece, since there is
      // nothing to cut.
      if (!shell.Connections) {
        AssetFrame p = s.NewPiece(true);
        RuntimeOf(*p.MachineDetails).NetworkInfo = std::move(shell);
        s.out().push_back(std::make_shared<AssetFrame>(std::move(p)));
      } else {
        auto entries = std::move(shell.Connections->Entries);
        shell.Connections->Entries.clear();
        st = s.Split(std::move(entries), "networkInfo", kNoCap, true,
                     [&](AssetFrame& p, std::vector<trevanta::NetworkConnection> run) {
                       // n copies the shell, whose Connections is set because this branch requires
                       // it.
                       trevanta::RuntimeNetworkInfo n = shell;
                       n.Connections->Entries = std::move(run);
                       RuntimeOf(*p.MachineDetails).NetworkInfo = std::move(n);
                     });
      }
    }
    if (st) {
      st = SplitList(s, rt, &RT::InstalledApps, &trevanta::GuestInstalledApplicationList::Entries,
                     "installedApps");
    }
    if (st) {
      st = SplitList(s, rt, &RT::OpenFileList, &trevanta::OpenFileList::Entries, "openFileList");
    }
  }
  if (st && frame->PerformanceSamples) {
    auto samples = std::move(*frame->PerformanceSamples);
    frame->PerformanceSamples.reset();
    // Samples are capped at MaxPieceSamples per piece in addition to the size limit, and they go
    // into pieces without a runtime block.
    st = s.Split(std::move(samples), "performanceSamples", MaxPieceSamples, false,
                 [](AssetFrame& p, std::vector<trevanta::PerformanceSample> run) {
                   p.PerformanceSamples = std::move(run);
                 });
  }
  if (!st) return st.error();
  // The emptied frame comes last. It keeps its remaining members, such as architecture, disks and
  // attributes, along with its original trace token.
  std::vector<AssetFramePtr> out = std::move(s.out());
  out.push_back(std::move(frame));
  return out;
}

}  // namespace

// Identifiers-only details: Uuid, plus a Network block holding just the primary MAC.
Result<trevanta::MachineDetails> ConvertIdentifiers(const Context& ctx, const FeatureGetter& fg) {
  Result<Identifiers> ids = identifiers(ctx, fg);
  if (!ids) return ids.error();
  trevanta::MachineDetails md;
  md.Uuid = std::move(ids->uuid);
  md.Network.emplace();
  md.Network->PrimaryMacAddress = std::move(ids->mac);
  return md;
}

// identifiers is still called so that a machine with neither UUID nor MAC fails; Network here is
// whatever networkDetails returns.
Result<trevanta::MachineDetails> Convert(const Context& ctx, const FeatureGetter& fg) {
  Result<Identifiers> ids = identifiers(ctx, fg);
  if (!ids) return ids.error();
  trevanta::MachineDetails md;
  md.Architecture = internal::Architecture(ctx, fg);
  md.CoreCount = internal::CoreCount(ctx, fg);
  md.Disks = internal::Disks(ctx, fg);
  md.GuestOs = internal::GuestOs(ctx, fg);
  md.MachineName = internal::MachineName(ctx, fg);
  md.MemoryMb = internal::MemoryMb(ctx, fg);
  md.Network = internal::networkDetails(ctx, fg);
  md.Platform = internal::Platform(ctx, fg);
  md.PowerState = internal::PowerState(ctx, fg);
  md.DiskPartitions = internal::DiskPartitions(ctx, fg);
  md.Uuid = std::move(ids->uuid);
  return md;
}

Result<std::vector<AssetFramePtr>> Frames(const Context& ctx, IncomingRelatedPDIsGetter& store,
                                          const dataitem::ParsedDataItemPtr& item,
                                          std::string_view sourceType,
                                          const std::vector<Option>& opts) {
  options o;
  // Options apply in order, so a later option of the same kind overrides an earlier one.
  for (const Option& opt : opts) opt(o);
  if (!item) return Errorf("no parsed data item");

  auto parents = store.IncomingRelatedPDIs(ctx, item, kVSphereRelationTypes);
  if (!parents) return Errorf("get parent PDIs: %v", parents.error());
  std::vector<features::FeatureGetterPtr> sources;
  // Null parents are skipped, and the item itself is always the last source.
  for (const dataitem::ParsedDataItemPtr& p : *parents) {
    if (p) sources.push_back(p);
  }
  sources.push_back(item);
  const auto merged = features::NewMultiFeatureGetter(std::move(sources));

  // A generic asset carries a ready frame as a feature. It is returned as is, without identifiers,
  // attributes or splitting, and a null payload counts as missing data.
  if (item->AssetType == dataitem::kAssetGenericAsset) {
    auto payload = features::TypedValue<AssetFramePtr>(ctx, *merged,
                                                                  features::kGenericAssetPayload);
    if (!payload) return payload.error();
    if (!*payload) return features::NewErrorFeatureDataMissing(features::kGenericAssetPayload);
    return std::vector<AssetFramePtr>{std::move(*payload)};
  }

  Result<trevanta::MachineDetails> md =
      o.fullMachineDetails ? Convert(ctx, *merged) : ConvertIdentifiers(ctx, *merged);
  if (!md) return md.error();

  auto frame = std::make_shared<AssetFrame>();
  frame->CollectionType = CollectionType(sourceType);
  frame->MachineDetails = std::move(*md);
  frame->Attributes = Attributes(ctx, *merged, sourceType);
  frame->TraceToken = NewUUID();

  // Performance samples and runtime network info come from the item's own features only, not from
  // its parents, while identity and details use the merged getter.
  const auto own = features::NewMultiFeatureGetter({item});
  if (o.performance) {
    frame->PerformanceSamples = ConvertPerformanceSamples(
        ctx, *own, sourceType, o.maxBatchSampleCount, o.clock ? *o.clock : RealClock());
  }
  if (o.network) RuntimeOf(*frame->MachineDetails).NetworkInfo = ConvertRuntimeNetwork(ctx, *own);
  return SplitFrame(ctx, *merged, std::move(frame));
}

// An unparseable IP, or a frame without machine details or a Network block, leaves the frame
// unchanged.
void OverridePrimaryIP(AssetFrame& frame, std::string_view ip) {
  if (net::ParseIP(ip).empty()) return;
  if (!frame.MachineDetails || !frame.MachineDetails->Network) return;
  frame.MachineDetails->Network->PrimaryIpAddress = std::string(ip);
}

}  // namespace kavet::fg2trv
