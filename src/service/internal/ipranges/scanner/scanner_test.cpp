/*
 * Runs a collector through the real collect registry to check that the in-memory fingerprint sink
 * records the fingerprint the collector announces and never runs the delivery callback. It also
 * checks that the sink is its own factory and reports an empty collection ID.
 */
#include "service/internal/ipranges/scanner/scanner.h"

#include <gtest/gtest.h>

#include "shared/collect/collector_testutil_test.h"

namespace kavet::scanner {
namespace {

using collect::testing::FuncCollector;
using collect::testing::URLOf;

TEST(InMemoryFingerprintsSink, KeepsOnlyTheFingerprintThroughCollect) {
  // Clears any registration left by another test, so only this test's collector answers the URL.
  // It is cleared again at the end.
  collect::ResetCollectorsRegistryForTesting();
  int delivered = 0;
  collect::RegisterCollector(
      {"t-fpsink"}, [&](const dataitem::URLPtr& url) -> Result<std::shared_ptr<collect::Collector>> {
        return std::make_shared<FuncCollector>(
            "SSH", [&, url](const Context& ctx, collect::Sink& sink,
                            const std::vector<collect::CollectorOption>&) {
              return sink.WithFingerprint(ctx, "Fingerprint-NICs:02:00:5e:10:00:01",
                                          [&](collect::FingerprintedCollectSink&) {
                                            // The counter is the evidence. Any run of the callback
                                            // would raise it, and the last check expects zero.
                                            ++delivered;
                                            return Status(NewError("must not run"));
                                          });
            });
      });
  auto sink = InMemoryFingerprintsSink::Make();
  EXPECT_EQ(sink->New(URLOf({"t-fpsink"}), "SSH"), sink);
  EXPECT_EQ(*sink->CollectionID(), "");
  // Collect looks up the registered collector by the URL and hands it this sink. The fingerprint
  // below can only come from that call.
  ASSERT_TRUE(collect::Collect(Background(), URLOf({"t-fpsink"}), *sink));
  EXPECT_EQ(sink->Fingerprint(), "Fingerprint-NICs:02:00:5e:10:00:01");
  EXPECT_EQ(delivered, 0);
  collect::ResetCollectorsRegistryForTesting();
}

}  // namespace
}  // namespace kavet::scanner
