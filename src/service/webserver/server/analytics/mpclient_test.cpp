/*
 * Checks that New combines the built-in values, the environment overrides and the client ID into a
 * sender. It also checks that the tallyline constructor's validation messages come back as they
 * are, and that the timeout override reaches the requests. Overrides sets the four variables for
 * one scope and restores them afterwards, so each case starts from the process's original
 * environment.
 */
#include "service/webserver/server/analytics/mpclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <thread>

#include "migration_shared/tallyline/testlog_test.h"
#include "shared/httpclient/test_server.h"

namespace kavet::mpclient {
namespace {

using analyticstest::CapturedLog;
using analyticstest::LoggerInto;
using namespace std::chrono_literals;

// Index order matters: Overrides and every case's env array give the endpoint, measurement ID, API
// secret and timeout in this order.
constexpr const char* kVars[] = {"KAVET_OVERRIDE_ANALYTICS_ENDPOINT",
                                 "KAVET_OVERRIDE_ANALYTICS_MEASUREMENT_ID",
                                 "KAVET_OVERRIDE_ANALYTICS_API_SECRET",
                                 "KAVET_OVERRIDE_ANALYTICS_TIMEOUT_SECONDS"};

// The four overrides as given (nullopt: unset), restored afterwards.
class Overrides {
 public:
  // An empty string is set as a value rather than unset, which is how the empty measurement ID and
  // empty secret cases reach the sender's checks.
  explicit Overrides(std::array<std::optional<std::string>, 4> values) {
    for (size_t i = 0; i < 4; ++i) {
      const char* old = std::getenv(kVars[i]);
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      if (values[i]) {
        setenv(kVars[i], values[i]->c_str(), 1);
      } else {
        unsetenv(kVars[i]);
      }
    }
  }
  ~Overrides() {
    for (size_t i = 0; i < 4; ++i) {
      if (saved_[i]) {
        setenv(kVars[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kVars[i]);
      }
    }
  }

 private:
  std::array<std::optional<std::string>, 4> saved_;
};

// A minimal event with a fixed name and an empty JSON body, enough to fill a request.
class event final : public tallyline::CustomEvent {
 public:
  std::string Name() const override { return "e"; }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string String() const override { return "{}"; }
};

TEST(mpclient, BuiltInValuesAndOverrides) {
  {
    Overrides o({std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto c = New(applogger::Discard(), "dc-1");
    ASSERT_TRUE(c) << c.error().Message();
    // With nothing overridden, the sender describes itself as the built-in endpoint with the
    // measurement ID as query: endpoint E and ID M give "E?measurement_id=M".
    EXPECT_EQ((*c)->String(), DefaultEndpoint() + "?measurement_id=" + DefaultMeasurementID());
    EXPECT_TRUE(DefaultEndpoint().starts_with("https://"));
    EXPECT_EQ(DefaultAPISecret().size(), 22u);
    (void)(*c)->Close(true);
  }
  struct Case {
    std::array<std::optional<std::string>, 4> env;
    std::string clientID;
    std::string wantError;
  } cases[] = {
      {{std::nullopt, "", std::nullopt, std::nullopt}, "dc", "measurement ID cannot be empty"},
      {{std::nullopt, "M", "", std::nullopt}, "dc", "API secret cannot be empty"},
      {{"http://192.0.2.7/mp/collect", std::nullopt, std::nullopt, std::nullopt}, "dc",
       "analytics endpoint \"http://192.0.2.7/mp/collect\" must use https (http only to a "
       "loopback host)"},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "", "client ID cannot be empty"},
      {{"https://other.velmora.example/c", "M", "S", "abc"}, "dc", ""},
  };
  // The last case overrides all four variables and expects success even with the timeout "abc";
  // its sender names the overridden endpoint and the ID "M".
  for (const Case& c : cases) {
    Overrides o(c.env);
    auto got = New(applogger::Discard(), c.clientID);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->String(), "https://other.velmora.example/c?measurement_id=M");
      (void)(*got)->Close(true);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
}

TEST(mpclient, RequestTimeoutOverride) {
  httpclient::TestServer server;
  // The server answers only after 2.5 s, and both upper bounds below lie under that delay, so the
  // expected log line must appear before any reply arrives.
  server.Respond(204, "", 2500ms);
  struct Case {
    std::string timeout;
    std::chrono::milliseconds atLeast, atMost;
  } cases[] = {
      // Negative: accepted, and every request fails at once on its deadline.
      {"-3", 0ms, 500ms},
      // Zero: the sender's own default of one second.
      {"0", 800ms, 2000ms},
  };
  for (const Case& c : cases) {
    Overrides o({server.URL("/mp/collect"), "M", "S", c.timeout});
    auto log = std::make_shared<CapturedLog>();
    auto sender = New(LoggerInto(log), "dc");
    ASSERT_TRUE(sender) << sender.error().Message();
    // The test expects these 25 events to produce exactly one "Sending request" line.
    std::vector<tallyline::CustomEventPtr> events(25, std::make_shared<event>());
    const auto start = std::chrono::steady_clock::now();
    (*sender)->SendEvents(applogger::Discard(), events);
    // Polls every 10 ms for the line, capped at 5 s, so a missing line fails the count below
    // instead of hanging.
    while (log->Count("Tallyline: Sending request") == 0 &&
           std::chrono::steady_clock::now() - start < 5s) {
      std::this_thread::sleep_for(10ms);
    }
    // The time from SendEvents to the line must fall in the case's window: 0–500 ms for "-3",
    // 800–2000 ms for "0".
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(log->Count("Tallyline: Sending request"), 1) << c.timeout << "\n" << log->All();
    EXPECT_GE(took, c.atLeast) << c.timeout;
    EXPECT_LE(took, c.atMost) << c.timeout;
    (void)(*sender)->Close(true);
  }
}

}  // namespace
}  // namespace kavet::mpclient
