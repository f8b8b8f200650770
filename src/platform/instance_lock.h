// One instance per application folder, as the service control manager guarantees one instance
// per service: an exclusive lock (flock) on the folder's "kavet.lock", taken by the service
// wrapper before the service touches anything in the folder. The kernel drops the lock when the
// holder's process ends, however it ends, so a killed instance leaves no stale lock; the file
// itself stays and only names the holder's process ID.
// Thread safety: an acquired lock is owned by one object; Acquire may run on any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavet::platform {

inline constexpr std::string_view kInstanceLockFile = "kavet.lock";

class InstanceLock {
 public:
  // Creates the folder when it is missing (mode 0750), then locks folder/kavet.lock without
  // waiting and writes this process's ID into it. When another process holds the lock the error
  // names the folder and, where the file tells it, that process.
  static Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& folder);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  InstanceLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

}  // namespace kavet::platform
