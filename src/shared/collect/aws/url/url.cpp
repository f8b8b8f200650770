/*
 * Implements the AWS asset URL parts: text forms that show only the scheme with the region or the
 * joined instance IDs, a region-only copy for storage, and once-only registration of both types.
 */
#include "shared/collect/aws/url/url.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"

namespace kavet::awsurl {

std::string URL::String() const { return Sprintf("%s://%s", Scheme(), Region); }

// Every other field, keys included, stays at its default in the copy.
std::shared_ptr<const asseturl::AssetURL> URL::WithoutCredentials() const {
  auto c = std::make_shared<URL>();
  c->Region = Region;
  return c;
}

bool URL::hasService(const char* name) const {
  return std::find(Services.begin(), Services.end(), name) != Services.end();
}

std::string GuestURL::String() const {
  std::string ids;
  for (size_t i = 0; i < InstanceIDs.size(); ++i) {
    if (i > 0) ids += ",";
    ids += InstanceIDs[i];
  }
  return Sprintf("%s://?instanceids=%s", Scheme(), ids);
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    asseturl::RegisterURL<URL>();
    asseturl::RegisterURL<GuestURL>();
  });
}

}  // namespace kavet::awsurl
