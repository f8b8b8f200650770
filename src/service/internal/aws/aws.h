// AWS entity records: an AWS account the installed service collects (stored credentials or the
// host's own AWS configuration, the guest credentials for the instances found, regions and tag
// filters), and `Out`, the form the store returns with collection state. Plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "service/internal/collectionjobs/collectionjobs.h"

namespace kavet::aws {

struct Entity {
  std::string ID;
  std::string CredentialsID;
  std::string CredentialsName;
  bool UseHostConfig = false;  // use the service machine's AWS credential chain instead
  std::string LinuxCredsID;
  std::string WindowsCredsID;
  std::vector<std::string> Regions;
  std::vector<std::string> Tags;  // tag filter texts, read by the AWS collector
};

struct Out {
  std::shared_ptr<Entity> AWSEntity;
  std::optional<kavet::Time> CreatedAt;
  kavet::Error CollectionError;
  collectionjobs::CollectionErrorType ErrorType;
  kavet::Error CollectionWarning;
  std::optional<kavet::Time> LastCollection;
  int32_t TotalVMs = 0;
  bool InProgress = false;

  bool AuthenticationError() const {
    return ErrorType == collectionjobs::kAuthenticationError;
  }
};

}  // namespace kavet::aws
