/*
 * Tests memSink on its own. A sink takes one fingerprint, passes its callback's status through,
 * keeps items and extraction results in delivery order, takes the partial warning from its
 * options, and stays empty when nothing was delivered.
 */
#include "service/periodiccollector/collectors/collectors.h"

#include <gtest/gtest.h>

#include "shared/collect/collector_testutil_test.h"

namespace kavet::collectors {
namespace {

using collect::testing::GuestItem;
using collect::testing::URLOf;

TEST(MemSink, KeepsTheFirstFingerprintAndRefusesASecond) {
  // The extractor is registered before any AddRDI. In the next test it yields one extracted item
  // for "vm:uuid-a" and none for "nothing here".
  collect::testing::RegisterTestExtractor();
  memSink sink("SSH");
  EXPECT_EQ(*sink.CollectionID(), "");
  auto url = URLOf({"ssh"});
  int calls = 0;
  Status first = sink.WithFingerprint(Background(), "fp-1", [&](collect::FingerprintedCollectSink& s) {
    ++calls;
    s.AddRDI(Background(), GuestItem(url, "vm:uuid-1"), {});
    // The item added before the failure stays in the result, because the sink does not undo AddRDI
    // when a callback fails.
    return Status(NewError("callback said no"));
  });
  // The callback's answer is the call's answer.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "callback said no");

  Status second = sink.WithFingerprint(Background(), "fp-2", [&](collect::FingerprintedCollectSink&) {
    ++calls;
    return Ok();
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "memSink supports only a single fingerprint");
  // A count of one shows that the refused second call never ran its callback.
  EXPECT_EQ(calls, 1);

  CollectionResult r = sink.GetResult();
  EXPECT_EQ(r.Type, "SSH");
  // The first fingerprint survives both the first callback's failure and the refused second call.
  EXPECT_EQ(r.Fingerprint, std::optional<std::string>("fp-1"));
  EXPECT_EQ(r.RDIs.size(), 1u);
}

TEST(MemSink, AddRDIExtractsAndKeepsItemsInDeliveryOrder) {
  collect::testing::RegisterTestExtractor();
  memSink sink("SSH");
  auto url = URLOf({"ssh"});
  auto a = GuestItem(url, "vm:uuid-a");
  auto b = GuestItem(url, "nothing here");
  // The relation links a to b but is delivered with b, so it is stored on the second entry.
  auto rel = dataitem::NewRawDataItemRelation(a, b, "VMOfThing");
  ASSERT_TRUE(sink.WithFingerprint(Background(), "fp", [&](collect::FingerprintedCollectSink& s) {
    s.AddRDI(Background(), a, {});
    s.AddRDI(Background(), b, {rel});
    // Neither of these changes the result.
    s.AddExtractedRDI(Background(), GuestItem(url, "frame"));
    auto prev = s.QueryPreviousCollectionRDIs(Background(), "ssh");
    EXPECT_TRUE(prev && prev->empty());
    return Ok();
  }));
  CollectionResult r = sink.GetResult();
  ASSERT_EQ(r.RDIs.size(), 2u);
  EXPECT_EQ(r.RDIs[0].RDI, a);
  EXPECT_EQ(r.RDIs[1].RDI, b);
  ASSERT_EQ(r.RDIs[1].RDIRelations.size(), 1u);
  EXPECT_EQ(r.RDIs[1].RDIRelations[0].Type, "VMOfThing");
  // The results of both items, the first one's carrying its VM item.
  ASSERT_GE(r.ExtractionResults.size(), 2u);
  EXPECT_EQ(r.ExtractionResults.front()->RDI(), a);
  EXPECT_EQ(r.ExtractionResults.back()->RDI(), b);
  size_t vms = 0;
  for (const auto& er : r.ExtractionResults) vms += er->PDIs().size();
  // Only the "vm:" item yields an extracted item, so the total over all results is one.
  EXPECT_EQ(vms, 1u);
}

// A partial collection's warning reaches the result; other options change nothing.
TEST(MemSink, KeepsThePartialWarningOfItsOptions) {
  // The third case sets force through a bare option function, to show that an option other than
  // the warning leaves Warning empty.
  struct Case {
    std::vector<collect::Option> opts;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{collect::WithPartialWarning("too few rights")}, "too few rights"},
      {{[](collect::Config& c) { c.SetForce(true); }}, ""},
  };
  for (const Case& c : cases) {
    memSink sink("SSH");
    ASSERT_TRUE(sink.WithFingerprint(
        Background(), "fp", [](collect::FingerprintedCollectSink&) { return Ok(); }, c.opts));
    EXPECT_EQ(sink.GetResult().Warning, c.want);
  }
}

// A sink whose WithFingerprint was never called reports no fingerprint and no items. This is how a
// collector that announces none ends up.
TEST(MemSink, SucceedsWithoutAFingerprint) {
  memSink sink("SSHPerformance");
  CollectionResult r = sink.GetResult();
  EXPECT_FALSE(r.Fingerprint.has_value());
  EXPECT_TRUE(r.RDIs.empty());
}

}  // namespace
}  // namespace kavet::collectors
