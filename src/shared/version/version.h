// The program's own version, stamped by the build (overridable through KAVET_OVERRIDE_VERSION),
// and the check for the newest published version, which a public release object names; its
// answer (or failure) is cached. GetVersion ends the program when the version cannot be
// determined, so nobody runs with a wrong one. Thread safety: everything may be called from
// any thread; the build-time values are fixed before main runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "shared/httpclient/httpclient.h"
#include "util/memoize/memoize.h"
#include "util/semver/version.h"

namespace kavet::version {

// Build-time values (CMake: KAVET_VERSION, KAVET_IS_RELEASE, KAVET_BUILD_NUMBER).
extern const std::string Version;          // "6.3.14" unless the build stamps another
extern const std::string IsReleaseString;  // "true" unless the build stamps another
extern const bool IsRelease;               // IsReleaseString is not empty
extern const int64_t BuildNumber;          // the stamped decimal text; 0 when absent or bad

inline constexpr std::string_view kOverrideVersionEnvVar = "KAVET_OVERRIDE_VERSION";
inline constexpr std::string_view kLatestVersionCacheKey = "latestVersion";
inline constexpr Duration kLatestVersionTimeout = std::chrono::seconds(2);
// The release-information object.
inline constexpr std::string_view kDefaultLatestVersionURL =
    "https://storage.velmora.example/trevanta-discovery-client/kavet/latest";

using Getenv = std::function<std::string(std::string_view name)>;

// The version GetVersion gives for these build values and environment, or the error that
// GetVersion would stop the program with.
Result<semver::Version> ResolveVersion(std::string_view version, bool is_release,
                                       int64_t build_number, const Getenv& getenv);

// The program's version; writes the error to standard error and ends the process with exit
// code 1 when it cannot be determined.
semver::Version GetVersion();

// The newest published version: the release object's content, parsed exactly as received.
Result<semver::Version> QueryLatestVersion(
    const Context& ctx, httpclient::Client& client,
    const std::string& url = std::string(kDefaultLatestVersionURL));

// The latest version with its outcome cached under kLatestVersionCacheKey until the cache's
// expiry. The query runs once for all callers waiting on it, on a context of its own with a
// 2-second timeout, so a caller that gives up neither stops it nor leaves its cancellation in
// the cache.
class CachedLatestVersion {
 public:
  using Cache = memoize::ExpiringCache<semver::Version>;

  CachedLatestVersion(std::shared_ptr<Cache> cache, httpclient::Client& client,
                      std::string url = std::string(kDefaultLatestVersionURL));

  Result<semver::Version> Get(const Context& ctx);

 private:
  std::shared_ptr<Cache> cache_;
  httpclient::Client& httpClient_;
  std::string url_;
};

}  // namespace kavet::version
