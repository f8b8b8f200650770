/*
 * Formats the two asset URL parts as their scheme, "://", then a query with the stored path, and
 * registers both kinds exactly once however often it is called.
 */
#include "featureextractors/bash/tomcat/url.h"

#include <mutex>

#include "base/format.h"

namespace kavet::featureextractors::bash {

std::string TomcatServerURL::String() const {
  return Sprintf("%s://?basePath=%s", Scheme(), BasePath);
}

std::string TomcatAppURL::String() const { return Sprintf("%s://?appPath=%s", Scheme(), AppPath); }

void RegisterTomcatURLs() {
  static std::once_flag once;
  std::call_once(once, [] {
    asseturl::RegisterURL<TomcatServerURL>();
    asseturl::RegisterURL<TomcatAppURL>();
  });
}

}  // namespace kavet::featureextractors::bash
