// gzip streams for stored frames: one complete stream at the default level on writing; on
// reading, every member of the stream up to its end, with header, CRC-32 and length checked.
// Reentrant free functions.
#pragma once

#include <span>

#include "base/error.h"
#include "base/format.h"  // Bytes

namespace kavet::convert {

// `compressData`.
Result<Bytes> CompressData(std::span<const uint8_t> data);
// `decompressData`: a bad header or a damaged or cut stream fails.
Result<Bytes> DecompressData(std::span<const uint8_t> data);

}  // namespace kavet::convert
