/*
 * Checks three things about Check: it runs probes one at a time, it probes each target exactly
 * once when all succeed, and on a failure it names one failing probe and probes nothing after it.
 */
#include "service/internal/connectivity/connectivity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"

namespace kavet::connectivity {
namespace {

// A probe that fails with `err` (nil: succeeds) and counts how many probes run at once.
struct Probe final : ClientTarget {
  Error err;
  int calls = 0;
  // Shared by the three probes of a case: how many probes are inside CheckConnectivity right now.
  std::atomic<int>* running = nullptr;
  // The highest value running reached; 1 means no two probes overlapped.
  int* most = nullptr;
  Status CheckConnectivity(const Context&, const request::ClientOptions*) override {
    ++calls;
    const int now = ++*running;
    *most = std::max(*most, now);
    // The pause widens the window in which overlapping probes would push running above one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --*running;
    return err ? Status(err) : Ok();
  }
};

TEST(connectivity, ProbesOneAtATimeAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<int> failing;  // indexes of the failing probes
  } cases[] = {{"all reachable", {}}, {"one unreachable", {1}}, {"two unreachable", {0, 2}}};
  const std::string labels[] = {"Holdane client", "Identity and Access Management client",
                                "Trevanta client"};
  for (const Case& c : cases) {
    std::atomic<int> running{0};
    int most = 0;
    Probe probes[3];
    std::map<std::string, ClientTarget*> targets;
    for (int i = 0; i < 3; ++i) {
      probes[i].running = &running;
      probes[i].most = &most;
      targets[labels[i]] = &probes[i];
    }
    // The std::map orders the labels Holdane, Identity and Access Management, Trevanta, so index
    // order is also probe order.
    for (int i : c.failing) {
      probes[i].err = NewError(Sprintf("Could not reach http://127.0.0.1:%d/$discovery/rest, status code is: 404", i));
    }
    Status st = Check(Background(), nullptr, targets);
    EXPECT_EQ(most, 1) << c.name;
    if (c.failing.empty()) {
      EXPECT_TRUE(st) << c.name;
      for (const Probe& p : probes) EXPECT_EQ(p.calls, 1) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // Exactly one failing probe is named, and its error stays reachable.
    int named = 0, probedAfterFailure = 0;
    bool failed = false;
    // Walks probes in index order, so the first failing probe that ran is the one Check stopped
    // at; e.g. with failing {0, 2}, probe 0 is named and probes 1 and 2 must have 0 calls.
    for (int i = 0; i < 3; ++i) {
      if (failed) probedAfterFailure += probes[i].calls;
      if (probes[i].err && probes[i].calls == 1 && !failed) {
        failed = true;
        ++named;
        EXPECT_EQ(st.error().Message(),
                  Sprintf("connectivity check failed when calling %q: %v", labels[i],
                          probes[i].err)) << c.name;
        // The %w wrap keeps the probe's error matchable through IsErr.
        EXPECT_TRUE(IsErr(st.error(), probes[i].err)) << c.name;
      }
    }
    EXPECT_EQ(named, 1) << c.name;
    EXPECT_EQ(probedAfterFailure, 0) << c.name;
  }
}

}  // namespace
}  // namespace kavet::connectivity
