/*
 * Works out the program's semantic version from build-stamped macros, an environment override and
 * the release and build-number flags, and fetches the newest published version over HTTP.
 * ResolveVersion holds all the decision logic and takes the environment reader as a parameter.
 * GetVersion feeds it the stamped globals and the process environment, and ends the process on
 * failure. QueryLatestVersion does a plain GET and parses the body unchanged. CachedLatestVersion
 * runs that query through a shared expiring cache, so concurrent callers share one fetch and a
 * failure is cached as well as a success.
 */
#include "shared/version/version.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"

#ifndef KAVET_STAMP_VERSION
#define KAVET_STAMP_VERSION "6.3.14"
#endif
#ifndef KAVET_STAMP_IS_RELEASE
#define KAVET_STAMP_IS_RELEASE "true"
#endif
#ifndef KAVET_STAMP_BUILD_NUMBER
#define KAVET_STAMP_BUILD_NUMBER ""
#endif

namespace kavet::version {
namespace {

// Accepts an optional leading "+" followed by a whole decimal number. Empty text, a lone "+",
// trailing characters or a value that does not fit in int64_t all give 0. Example: "+42" gives 42
// and "42x" gives 0.
int64_t ParseBuildNumber(std::string_view text) {
  int64_t n = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr != last || first == last) return 0;
  return n;
}

std::string ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

const std::string Version = KAVET_STAMP_VERSION;
const std::string IsReleaseString = KAVET_STAMP_IS_RELEASE;
const bool IsRelease = !IsReleaseString.empty();
const int64_t BuildNumber = ParseBuildNumber(KAVET_STAMP_BUILD_NUMBER);

Result<semver::Version> ResolveVersion(std::string_view version, bool is_release,
                                       int64_t build_number, const Getenv& getenv) {
  // The override takes precedence over every build value, including the release check below, and
  // is parsed exactly as given, so "v7.1" becomes 7.1.0.
  std::string override_text = getenv(kOverrideVersionEnvVar);
  if (!override_text.empty()) {
    auto v = semver::NewVersion(override_text);
    if (!v) return Errorf("Failed parsing %s: %v", kOverrideVersionEnvVar, v.error());
    return v;
  }
  std::string text(version);
  // Only a non-release build may fall back to 0.0.1; a build marked for release must carry a
  // stamped version.
  if (text.empty()) {
    if (is_release) return NewError("Build marked for release but no version set");
    text = "0.0.1";
  }
  // Non-release builds get a prerelease tag, plus build metadata when the build number is
  // positive. Example: "6.3.14" with build 42 gives "6.3.14-alpha+42"; with build 0 or -1 it gives
  // "6.3.14-alpha".
  if (!is_release) {
    text += "-alpha";
    if (build_number >= 1) text += Sprintf("+%d", build_number);
  }
  auto v = semver::NewVersion(text);
  if (!v) return Errorf("Failed parsing version: %v", v.error());
  return v;
}

semver::Version GetVersion() {
  auto v = ResolveVersion(Version, IsRelease, BuildNumber, ProcessGetenv);
  if (!v) {
    std::string msg = v.error().Message() + "\n";
    std::fputs(msg.c_str(), stderr);
    // _Exit skips stdio flushing and atexit handlers, so both streams are flushed by hand first;
    // otherwise the message and any buffered output could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return *v;
}

namespace {

Result<std::string> getContentFromPublicVCLSObject(const Context& ctx, httpclient::Client& client,
                                                   const std::string& url) {
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  if (Status st = httpclient::ValidateRequest(req); !st) return st.error();
  auto resp = client.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status_code != 200) {
    return Errorf("Got HTTP status: %d when calling %s", resp->status_code, url);
  }
  // The body is returned without trimming, so a trailing line feed makes the later semver parse
  // fail.
  return std::move(resp->body);
}

}  // namespace

Result<semver::Version> QueryLatestVersion(const Context& ctx, httpclient::Client& client,
                                           const std::string& url) {
  auto content = getContentFromPublicVCLSObject(ctx, client, url);
  if (!content) return content.error();
  return semver::NewVersion(*content);
}

CachedLatestVersion::CachedLatestVersion(std::shared_ptr<Cache> cache, httpclient::Client& client,
                                         std::string url)
    : cache_(std::move(cache)), httpClient_(client), url_(std::move(url)) {}

Result<semver::Version> CachedLatestVersion::Get(const Context& ctx) {
  return cache_->Get(
      ctx, std::string(kLatestVersionCacheKey),
      [&client = httpClient_, url = url_]() -> std::tuple<semver::Version, Error, bool> {
        // Not the caller's context: its end must not become the cached answer.
        auto [qctx, cancel] = WithTimeout(Background(), kLatestVersionTimeout);
        // The computation takes the client by reference and the URL by value. The query may finish
        // after Get's caller has returned, so the client has to outlive it.
        auto v = QueryLatestVersion(qctx, client, url);
        cancel();
        // A failure is passed to the cache as its result too, with the same third element as a
        // success, so the error is served from the cache until it expires rather than being
        // retried on every call.
        if (!v) return {semver::Version(), v.error(), true};
        return {*v, Error(), true};
      });
}

}  // namespace kavet::version
