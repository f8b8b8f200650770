// Generated asset frames for the driver, the tests and the benchmarks of the upload: guest
// frames of an exact encoded size with plausible machine details, performance frames with a
// given number of samples, and network frames; and their saving into a store together with
// the server and collection-job records they reference. Not used by the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "service/internal/frames/frames.h"

namespace kavet::sqlite {
class DB;
}  // namespace kavet::sqlite

namespace kavet::trvupload::seed {

// A guest frame whose JSON encoding is exactly `bytes` long (at least about 600).
Result<std::shared_ptr<trevanta::AssetFrame>> GuestFrame(int64_t bytes, int index);
// A frame of exactly `bytes` (at least about 100) holding only a trace token and padding.
Result<std::shared_ptr<trevanta::AssetFrame>> SizedFrame(int64_t bytes);
std::shared_ptr<trevanta::AssetFrame> PerformanceFrame(int samples, int index);
std::shared_ptr<trevanta::AssetFrame> NetworkFrame(int index);

struct Seeded {
  int64_t frames = 0;
  int64_t bytes = 0;
};

// Saves the frames (of one type) under one new server and one collection job, in chunks.
Result<Seeded> Save(const Context& ctx, sqlite::DB& db, const frames::Type& type,
                    std::vector<std::shared_ptr<trevanta::AssetFrame>> list);

}  // namespace kavet::trvupload::seed
