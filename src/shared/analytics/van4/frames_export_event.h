// The event the frames export sends through Collector::CollectEvent when it ends: its run time
// in whole seconds, the frames exported and whether the report ended "COMPLETED". It carries no
// action ID. A plain value; safe to copy between threads.
#pragma once

#include <cstdint>

#include "shared/analytics/van4/van4.h"

namespace kavet::van4 {

struct FramesExportCompletedEvent {
  int64_t DurationSeconds = 0;
  int64_t FramesCount = 0;
  bool IsSuccessful = false;
  Event ToEvent() const {
    return {"frames_export_completed",
            {{"duration_seconds", DurationSeconds},
             {"frames_count", FramesCount},
             {"is_successful", IsSuccessful}}};
  }
};

}  // namespace kavet::van4
