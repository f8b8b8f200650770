// vCenter records: a vCenter the installed service reads (its address, inventory folder, the
// login and the default guest credentials), and `Out`, the form the store returns with names,
// collection state and progress. Plain values without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "service/internal/collectionjobs/collectionjobs.h"

namespace kavet::vcenter {

struct VCenter {
  std::string ID;
  std::string Host;           // the vCenter address as a URL
  std::string InventoryPath;  // the inventory folder to read, may be empty
  std::string CredentialsID;  // the vCenter login
  std::string LinuxCredsID;   // default guest credentials, may be empty
  std::string WindowsCredsID;
  bool IncludePerformanceMetrics = false;
  bool Insecure = false;  // accept an unverified TLS certificate
  int64_t AssetsCollectedInCurrentJob = 0;
  int64_t TotalAssetsInCurrentJob = 0;
};

struct Out {
  std::shared_ptr<vcenter::VCenter> VCenter;
  std::string CredentialsName;
  std::string LinuxCredsName;
  std::string WindowsCredsName;
  std::optional<kavet::Time> CreatedAt;
  kavet::Error CollectionError;
  collectionjobs::CollectionErrorType ErrorType;
  kavet::Error CollectionWarning;
  std::optional<kavet::Time> LastCollection;
  uint32_t TotalVMs = 0;
  bool InProgress = false;
  int64_t TotalAssetsInCurrentJob = 0;
  int64_t AssetsCollectedInCurrentJob = 0;

  bool AuthenticationError() const {
    return ErrorType == collectionjobs::kAuthenticationError;
  }
};

}  // namespace kavet::vcenter
