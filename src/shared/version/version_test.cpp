#include "shared/version/version.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "shared/httpclient/test_server.h"

namespace kavet::version {
namespace {

TEST(VersionTest, Resolve) {
  struct Case {
    const char* override_text;
    const char* version;
    bool release;
    int64_t build;
    const char* want;  // the version text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"7.0.0", "6.3.14", true, 0, "7.0.0", true},
      {"v7.1", "6.3.14", false, 3, "7.1.0", true},
      {"bogus", "6.3.14", true, 0,
       "Failed parsing KAVET_OVERRIDE_VERSION: Malformed version: bogus", false},
      {"", "6.3.14", true, 42, "6.3.14", true},
      {"", "6.3.14", false, 0, "6.3.14-alpha", true},
      {"", "6.3.14", false, 42, "6.3.14-alpha+42", true},
      {"", "6.3.14", false, -1, "6.3.14-alpha", true},
      {"", "", false, 0, "0.0.1-alpha", true},
      {"", "", false, 7, "0.0.1-alpha+7", true},
      {"", "", true, 0, "Build marked for release but no version set", false},
      {"", "x.y", true, 0, "Failed parsing version: Malformed version: x.y", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    env[std::string(kOverrideVersionEnvVar)] = c.override_text;
    auto v = ResolveVersion(c.version, c.release, c.build,
                            [&](std::string_view name) { return env[std::string(name)]; });
    ASSERT_EQ(v.has_value(), c.ok) << c.want;
    EXPECT_EQ(v ? v->String() : v.error().Message(), c.want);
  }
}

TEST(VersionTest, BuildValues) {
  EXPECT_EQ(IsRelease, !IsReleaseString.empty());
  EXPECT_GE(BuildNumber, 0);
}

TEST(VersionTest, QueryLatestVersion) {
  httpclient::TestServer srv;
  const std::string url = srv.URL("/releases/kavet/latest");
  struct Case {
    int status;
    const char* body;
    const char* want;
    bool ok;
  };
  const std::string not_found = "Got HTTP status: 404 when calling " + url;
  const Case cases[] = {
      {200, "6.4.0", "6.4.0", true},
      {200, "6.4.0\n", "Malformed version: 6.4.0\n", false},
      {404, "gone", not_found.c_str(), false},
  };
  for (const auto& c : cases) {
    srv.Respond(c.status, c.body);
    auto v = QueryLatestVersion(Background(), httpclient::DefaultClient(), url);
    ASSERT_EQ(v.has_value(), c.ok) << c.body;
    EXPECT_EQ(v ? v->String() : v.error().Message(), c.want);
  }
  EXPECT_EQ(srv.LastTarget(), "/releases/kavet/latest");
  EXPECT_TRUE(kDefaultLatestVersionURL.ends_with("/kavet/latest"));
}

TEST(CachedLatestVersionTest, CachesSuccessAndFailureUntilExpiry) {
  httpclient::TestServer srv;
  // Never destroyed: the cache's detached computation tasks may end after the test body.
  static FakeClock& clock = *new FakeClock();
  auto cache = std::make_shared<CachedLatestVersion::Cache>(std::chrono::hours(4), clock);
  CachedLatestVersion latest(cache, httpclient::DefaultClient(), srv.URL("/kavet/latest"));

  srv.Respond(404, "");
  auto first = latest.Get(Background());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(),
            "Got HTTP status: 404 when calling " + srv.URL("/kavet/latest"));
  srv.Respond(200, "6.4.0");
  auto again = latest.Get(Background());
  ASSERT_FALSE(again.has_value());  // the failure stays for 4 hours
  EXPECT_EQ(srv.Requests(), 1);

  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::hours(4));
  auto fresh = latest.Get(Background());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(fresh->String(), "6.4.0");
  EXPECT_EQ(srv.Requests(), 2);
  EXPECT_EQ(latest.Get(Background())->String(), "6.4.0");
  EXPECT_EQ(srv.Requests(), 2);
}

// Whether a thread of this process carries name (tasks are named after their owner).
bool threadRunning(std::string_view name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) found = true;
  }
  closedir(dir);
  return found;
}

TEST(CachedLatestVersionTest, ACallerThatGivesUpDoesNotPoisonTheCache) {
  httpclient::TestServer srv;
  srv.Respond(200, "6.5.0", std::chrono::milliseconds(300));
  // Never destroyed: the cache's detached computation tasks may end after the test body.
  static FakeClock& clock = *new FakeClock();
  auto cache = std::make_shared<CachedLatestVersion::Cache>(std::chrono::hours(4), clock);
  CachedLatestVersion latest(cache, httpclient::DefaultClient(), srv.URL("/kavet/latest"));

  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  auto impatient = latest.Get(ctx);
  cancel();
  ASSERT_FALSE(impatient.has_value());
  EXPECT_TRUE(IsErr(impatient.error(), ErrDeadlineExceeded()));
  // The query went on and its answer is what the next caller gets.
  auto patient = latest.Get(Background());
  ASSERT_TRUE(patient.has_value()) << patient.error().Message();
  EXPECT_EQ(patient->String(), "6.5.0");
  EXPECT_EQ(srv.Requests(), 1);
  // The computation's task made the process's first HTTP call, so its thread holds OpenSSL
  // state it frees as it ends. Exiting first shuts OpenSSL down under it and leaves that unfreed.
  while (threadRunning("memoize")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace kavet::version
