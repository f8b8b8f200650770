// The two records that cross the borders of the frame export: one frame going in (with its
// measured JSON size) and one outcome coming out (per request, or per rejected frame). Plain
// values. A queued frame is owned by the export: the worker that sends it moves the record into
// the request instead of copying it (an AssetFrame record is large even when nearly empty).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavet::trevanta {
struct AssetFrame;
}  // namespace kavet::trevanta

namespace kavet::trvexport::contracts {

struct FrameWithMetadata {
  std::shared_ptr<trevanta::AssetFrame> Frame;
  std::string ID;
  int64_t SizeBytes = 0;  // length of the frame's JSON encoding
  std::string Type;       // for logs and analytics only
};

struct Result {
  std::vector<std::string> FrameIds;
  int64_t TotalSizeBytes = 0;
  std::vector<int64_t> SizesBytes;
  Error Err;                  // nil on success
  bool Retryable = false;     // with Err: the frames may be sent again at a later run
  std::map<int, int64_t> StatusCodes;  // status → frames x attempts that ended with it
  int RequestTries = 0;
};

}  // namespace kavet::trvexport::contracts
