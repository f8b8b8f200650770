// Asset frames from features: one parsed machine item (with its vCenter and ESX parents)
// becomes the Trevanta asset frames the collection jobs store and the upload sends. Frames
// splits a frame whose encoding reaches MaxFrameSize into pieces that each encode below it.
// Conversion keeps no state and takes no lock: any number of calls may run at once, on
// different items, with one shared store handle. A missing or mistyped feature leaves its
// member empty; only the identity, the pass-through and the encoding fail a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/trevanta/asset_frame.h"
#include "dataitem/dataitem.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"

namespace kavet::fg2trv {

// The JSON size from which a frame is split; every piece encodes to less.
inline constexpr int64_t MaxFrameSize = 1048576;
// Inventory samples older than this are left out.
inline constexpr std::chrono::seconds MaxSampleAge{30 * 24 * 3600};
// The most samples one piece carries (the export's per-request cap).
inline constexpr size_t MaxPieceSamples = 10000;

inline constexpr std::string_view kSourceGuest = "guest";
inline constexpr std::string_view kSourceInventory = "inventory";

struct options {
  bool fullMachineDetails = false;
  bool performance = false;
  bool network = false;
  int maxBatchSampleCount = 0;
  const Clock* clock = nullptr;  // the real clock when unset
};
using Option = std::function<void(options&)>;

Option WithFullMachineDetails();
Option WithPerformance();
Option WithNetwork();
Option WithMaxSampleCount(int n);
// The clock that sample ages are measured by (tests).
Option WithClock(const Clock& clock);

// The parsed items whose raw items are sources of relations of the given types ending at the
// item's raw item. The store implements it; StoreParents adapts any object with that method.
class IncomingRelatedPDIsGetter {
 public:
  virtual ~IncomingRelatedPDIsGetter() = default;
  virtual Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context& ctx, const dataitem::ParsedDataItemPtr& pdi,
      const std::vector<dataitem::RawDataItemRelationType>& types) = 0;
};

template <class Store>
class StoreParents final : public IncomingRelatedPDIsGetter {
 public:
  explicit StoreParents(Store& store) : store_(store) {}
  Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context& ctx, const dataitem::ParsedDataItemPtr& pdi,
      const std::vector<dataitem::RawDataItemRelationType>& types) override {
    return store_.IncomingRelatedPDIs(ctx, pdi, types);
  }

 private:
  Store& store_;
};

using AssetFramePtr = std::shared_ptr<trevanta::AssetFrame>;

// The frames of one item: at least one on success.
Result<std::vector<AssetFramePtr>> Frames(const Context& ctx, IncomingRelatedPDIsGetter& store,
                                          const dataitem::ParsedDataItemPtr& item,
                                          std::string_view sourceType,
                                          const std::vector<Option>& opts = {});

// Full machine details; fails only without both a UUID and a primary MAC.
Result<trevanta::MachineDetails> Convert(const Context& ctx, const features::FeatureGetter& fg);
// The identifiers only: uuid and network.primaryMacAddress.
Result<trevanta::MachineDetails> ConvertIdentifiers(const Context& ctx,
                                                    const features::FeatureGetter& fg);

// Sets network.primaryIpAddress to ip when it is an IP address and the frame has a network
// record; otherwise changes nothing.
void OverridePrimaryIP(trevanta::AssetFrame& frame, std::string_view ip);

// The performance samples of "guest" or "inventory" features; none for other sources.
std::optional<std::vector<trevanta::PerformanceSample>> ConvertPerformanceSamples(
    const Context& ctx, const features::FeatureGetter& fg, std::string_view sourceType, int cap,
    const Clock& clock = RealClock());

// The open and listening connections; none without "NetStat".
std::optional<trevanta::RuntimeNetworkInfo> ConvertRuntimeNetwork(
    const Context& ctx, const features::FeatureGetter& fg);

// The primary network card: the hardware card with a MAC (load-balancing MACs aside) with the
// lowest index.
std::optional<features::NIC> PrimaryNIC(const Context& ctx, const features::FeatureGetter& fg);

}  // namespace kavet::fg2trv
