// Turns a stored vCenter record and its login into the vCenter collector's connection record.
// Only https vCenters are accepted: the login would otherwise travel in the clear.
// Pure functions, reentrant.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "service/internal/credentials/credentials.h"
#include "service/internal/vcenter/vcenter.h"
#include "shared/collect/vcenter/url.h"

namespace kavet::vcurl {

// The vCenter collector's connection record is the "vcenter" asset URL part.
using CollectorURL = vcenter::URL;

// Parses the vCenter's Host as a URL (a parse error is returned as the URL parser gives it),
// requires password credentials ("vCenter required username password credentials"), the
// https scheme in any case of letters and a host, and fills Host, Path, User, Password,
// BatchSize, IsTLS, Insecure and CollectPerformance.
Result<CollectorURL> URL(const vcenter::VCenter& vc, const credentials::Credentials& creds,
                         uint64_t batch_size);

}  // namespace kavet::vcurl
