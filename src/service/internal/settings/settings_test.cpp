/*
 * Table tests of the settings helpers: state display text, the Terminated decision and its reason
 * text, region and source ID from paths of various shapes, and Offline.
 */
#include "service/internal/settings/settings.h"

#include <gtest/gtest.h>

namespace kavet::settings {
namespace {

TEST(SettingsTest, StateDisplayText) {
  const std::pair<const char*, const char*> cases[] = {
      {"ACTIVE", "Active"}, {"DELETED", "Deleted"}, {"EXPIRED", "Expired"},
      {"OFFLINE", "Offline"}, {"active", ""},       {"", ""}};
  for (const auto& [state, text] : cases) EXPECT_EQ(String(state), text) << state;
}

TEST(SettingsTest, Terminated) {
  const Time now = Time::FromDate(2030, 1, 1, 12, 0, 0, 0);
  const Time past = Time::FromDate(2029, 5, 17, 8, 30, 12, 345000000);
  // The EXPIRED state with no time is not terminated, deletion wins over a past expiry, and a
  // future expiry does not terminate.
  struct Case {
    const char* state;
    std::optional<Time> expire;
    bool want;
    std::string reason;
  } cases[] = {
      {kStateExpired, std::nullopt, false, ""},
      {kStateActive, past, true,
       "DiscoveryClient resource p/dc expired at 2029-05-17 08:30:12.345 +0000 UTC"},
      {kStateDeleted, past, true, "DiscoveryClient resource p/dc has been deleted"},
      {kStateActive, now.Add(std::chrono::hours(1)), false, ""},
      {kStateOffline, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    InstalledModeSettings s;
    s.DiscoveryClientState = c.state;
    s.ExpireTime = c.expire;
    s.TRVDiscoveryClientPath = "p/dc";
    auto [terminated, reason] = s.Terminated(now);
    EXPECT_EQ(terminated, c.want) << c.state;
    EXPECT_EQ(reason, c.reason) << c.state;
  }
}

TEST(SettingsTest, RegionAndSourceID) {
  // Only exactly six slash-separated parts give a result. Empty parts count, as the last case
  // shows with region c and an empty source.
  struct Case {
    const char* path;
    const char* region;
    const char* source;
  } cases[] = {
      {"projects/p/locations/r/sources/s", "r", "s"},
      {"projects/p/locations/r/sources", "", ""},
      {"projects/p/locations/r/sources/s/x", "", ""},
      {"", "", ""},
      {"a//b/c/d/", "c", ""},
  };
  for (const auto& c : cases) {
    InstalledModeSettings s;
    s.TRVSourcePath = c.path;
    EXPECT_EQ(s.Region(), c.region) << c.path;
    EXPECT_EQ(s.SourceID(), c.source) << c.path;
  }
}

TEST(SettingsTest, Offline) {
  InstalledModeSettings s;
  // A default record has an empty key and so counts as offline; any stored bytes, here "{}", make
  // it online.
  EXPECT_TRUE(s.Offline());
  s.SAKey = Bytes{'{', '}'};
  EXPECT_FALSE(s.Offline());
}

}  // namespace
}  // namespace kavet::settings
