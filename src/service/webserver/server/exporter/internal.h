// The parts of the frames export below Exporter, for the exporter's own code and its tests:
// the writer function the consumer runs, the merging of consecutive performance frames and the
// producer/consumer pair. Not for other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "logging/applogger/applogger.h"
#include "service/internal/reports/reports.h"
#include "service/webserver/server/exporter/chunked_zip_writer.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}  // namespace kavet::dataaccess
namespace kavet::frames {
struct FrameWithAssetID;
}  // namespace kavet::frames

namespace kavet::exporter::internal {

// The consumer's body: reads the queue until it is closed or the context ends.
using WriterFunc =
    std::function<Status(const Context& ctx, const applogger::Logger& log, FrameQueue& queue)>;

// A merge stops taking frames once the merged frame holds more than this many samples.
inline constexpr size_t kMergeSamplesLimit = 5000;
// The upload's limits of one frame: a merge that would pass either starts a new frame.
inline constexpr size_t kFrameMaxSamples = 10000;
inline constexpr int64_t kFrameMaxBytes = 1048576;

// Accumulates a run of consecutive performance frames of one machine into one frame (Current,
// the first frame of the run with the samples of the later ones appended). Owned by the
// producer.
class consecutivePerfFramesAggregator {
 public:
  // True when the frame was taken (kept as Current, or its samples appended to Current).
  bool Aggregate(const frames::FrameWithAssetID* frame);
  void Clear() {
    Current.reset();
    currentBytes_ = 0;
  }

  std::shared_ptr<trevanta::AssetFrame> Current;

 private:
  int64_t currentBytes_ = 0;  // Current's encoded size (an upper bound once merged)
};

// Runs the producer (pages of `batchSize` pending frames, progress stored per page) and the
// consumer `writer` side by side, joined by a queue of at most maxQueuedFrames frames; the
// first failure cancels the other task and is returned. Then `onComplete` and the completed
// state: completed = total = the frames taken. `report` follows the stored record. A report
// that vanished ends the export without error (its folder is removed at the end).
Status dumpPendingFrames(const Context& ctx, dataaccess::InstalledModeDAL& db, int batchSize,
                         const std::string& objectsPath, reports::Report& report,
                         const WriterFunc& writer, const std::function<void()>& onComplete);

}  // namespace kavet::exporter::internal
