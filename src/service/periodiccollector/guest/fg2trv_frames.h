// The guest jobs' frame conversion over the features-to-frames package: one "VM" item of a guest
// collection with one kind of details, source type "guest", the item's parents read from the
// store. Stateless; safe to share between jobs.
#pragma once

#include "service/periodiccollector/guest/guest.h"

namespace kavet::guest {

FramesFunc Fg2trvFrames();

}  // namespace kavet::guest
