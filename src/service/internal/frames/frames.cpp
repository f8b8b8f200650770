/*
 * Lists the parts an asset frame carries by walking its nested optional sections and stopping at
 * the first absent level.
 */
#include "service/internal/frames/frames.h"

#include "cloud/trevanta/asset_frame.h"

namespace kavet::frames {

std::vector<AssetField> Frame::AssetFields() const {
  std::vector<AssetField> out;
  if (!Frame) return out;
  if (Frame->PerformanceSamples) out.emplace_back(kFieldPerformance);
  const auto& md = Frame->MachineDetails;
  // E.g. a frame with samples but no machine details gives just ["Performance"].
  if (!md) return out;
  if (md->Platform) out.emplace_back(kFieldPlatform);
  if (!md->GuestOs) return out;
  out.emplace_back(kFieldGuest);
  const auto& rt = md->GuestOs->Runtime;
  if (!rt) return out;
  out.emplace_back(kFieldRuntime);
  if (rt->NetworkInfo) out.emplace_back(kFieldNetwork);
  return out;
}

}  // namespace kavet::frames
