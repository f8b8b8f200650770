// Turns a stored vCenter record and its login into the vCenter collector's connection record.
// Only https vCenters are accepted: the login would otherwise travel in the clear.
// Pure functions, reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/internal/credentials/credentials.h"
#include "service/internal/vcenter/vcenter.h"

namespace kavet::vcurl {

// The vCenter collector's connection record, as far as this function fills it. It stands in
// for the collector package's own record until that exists. Holds the password in the clear:
// it has no text form.
struct CollectorURL {
  std::string Host;  // host with optional port
  std::string User;
  std::string Password;
  bool Insecure = false;  // accept an unverified certificate
  std::string Proxy;
  std::string DC;
  std::string Path;  // inventory path
  bool IsTLS = false;
  bool CollectPerformance = false;
  uint64_t BatchSize = 0;
  std::vector<std::string> VMIDs;
};

// Parses the vCenter's Host as a URL (a parse error is returned as the URL parser gives it),
// requires password credentials ("vCenter required username password credentials"), the
// https scheme in any case of letters and a host, and fills Host, Path, User, Password,
// BatchSize, IsTLS, Insecure and CollectPerformance.
Result<CollectorURL> URL(const vcenter::VCenter& vc, const credentials::Credentials& creds,
                         uint64_t batch_size);

}  // namespace kavet::vcurl
