// Asset frame records: one frame of collected machine data waiting for upload to the cloud
// service (its job, type, upload state and size), and the frame statistics. The asset frame
// itself is the cloud service link's wire record, held by pointer. Plain values without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kavet::trevanta {
struct AssetFrame;  // the cloud service link's asset frame record
}  // namespace kavet::trevanta

namespace kavet::frames {

// "Guest", "Network", "Performance", "VCenterInventory" or "AWSInventory".
using Type = std::string;
inline constexpr char kTypeGuest[] = "Guest";
inline constexpr char kTypeNetwork[] = "Network";
inline constexpr char kTypePerformance[] = "Performance";
inline constexpr char kTypeVCenterInventory[] = "VCenterInventory";
inline constexpr char kTypeAWSInventory[] = "AWSInventory";

// The parts an asset frame can carry.
using AssetField = std::string;
inline constexpr char kFieldPerformance[] = "Performance";
inline constexpr char kFieldPlatform[] = "Platform";
inline constexpr char kFieldGuest[] = "Guest";
inline constexpr char kFieldRuntime[] = "Runtime";
inline constexpr char kFieldNetwork[] = "Network";

enum UploadStatus : int {
  UploadPending = 0,
  UploadSuccess = 1,
  UploadError = 2,
  UploadRetriableError = 3,  // never given by Frame::UploadStatus
};

struct Frame {
  std::string ID;  // UUID
  std::string CollectionJobID;
  kavet::Time CollectedAt;
  frames::Type Type;
  std::shared_ptr<trevanta::AssetFrame> Frame;  // may be absent
  std::optional<kavet::Time> UploadedAt;
  kavet::Error UploadError;
  bool UploadErrorRetriable = false;
  uint32_t SizeBytes = 0;  // length of the frame's JSON text, set by the store

  // The parts the asset frame holds, in the order Performance, Platform, Guest, Runtime,
  // Network: "Performance" when it has a performance-sample list (a present empty list counts);
  // "Platform" when its machine details have platform details; "Guest" when they have guest OS
  // details; "Runtime" when those have runtime details; "Network" when the runtime details have
  // network information. No asset frame gives none; no machine details give at most Performance.
  std::vector<AssetField> AssetFields() const;

  // Uploaded beats any error; an error blocks only when it is not retriable.
  frames::UploadStatus UploadStatus() const {
    if (UploadedAt) return frames::UploadSuccess;
    if (!UploadError || UploadErrorRetriable) return frames::UploadPending;
    return frames::UploadError;
  }
};

struct FrameWithAssetID {
  std::shared_ptr<frames::Frame> Frame;
  std::string AssetID;
};

struct Statistics {
  int64_t TotalFramesCount = 0;
  int64_t TotalFramesSizeBytes = 0;
};

}  // namespace kavet::frames
