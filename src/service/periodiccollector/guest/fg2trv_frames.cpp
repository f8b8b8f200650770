/*
 * Builds the FramesFunc that guest jobs use. It is a stateless lambda that maps the frame kind to
 * one conversion option and runs the features-to-frames conversion on the item with source type
 * "guest", reading parents through the given store, then returns the frames by value.
 */
#include "service/periodiccollector/guest/fg2trv_frames.h"

#include "cloud/trevanta/asset_frame.h"
#include "shared/dataaccess/interface.h"
#include "trv/conversion/fg2trv/fg2trv.h"

namespace kavet::guest {

FramesFunc Fg2trvFrames() {
  return [](const Context& ctx, dataaccess::InstalledModeDAL& dal,
            const dataitem::ParsedDataItemPtr& pdi,
            FrameKind kind) -> Result<std::vector<trevanta::AssetFrame>> {
    // Any kind other than FullMachineDetails and Network falls to the performance option.
    fg2trv::Option opt = kind == FrameKind::FullMachineDetails ? fg2trv::WithFullMachineDetails()
                         : kind == FrameKind::Network          ? fg2trv::WithNetwork()
                                                               : fg2trv::WithPerformance();
    fg2trv::StoreParents<dataaccess::InstalledModeDAL> parents(dal);
    Result<std::vector<fg2trv::AssetFramePtr>> made =
        fg2trv::Frames(ctx, parents, pdi, "guest", {std::move(opt)});
    if (!made) return made.error();
    std::vector<trevanta::AssetFrame> out;
    out.reserve(made->size());
    for (const fg2trv::AssetFramePtr& f : *made) out.push_back(std::move(*f));
    return out;
  };
}

}  // namespace kavet::guest
