/*
 * Tests dbCollectSink against a SQLite collection store fixture. Each test builds a sink through
 * the factory, runs WithFingerprint with a callback that adds items, and then checks the stored
 * collections, raw items and parsed items with SQL counts. A stub ExtractionSink at the end checks
 * the save order and early stop of ExtractAndSaveFeatures without a store.
 */
#include "shared/assets/manager/assetmanager.h"

#include <gtest/gtest.h>

#include <thread>

#include "shared/collect/collector_testutil_test.h"
#include "shared/dataaccess/errors.h"
#include "shared/dataaccess/sqlite/collection_testutil_test.h"
#include "util/multierror/multierror.h"

namespace kavet::assetmanager {
namespace {

using collect::testing::GuestItem;
using sqlite::testing::Guest;

// Must match CollectionID's error text byte for byte, since the test compares the whole message.
constexpr char kLongIDError[] =
    "an ID was not assigned to the collectror, the function should only be called after "
    "calling SaveCollection()";

class DBCollectSinkTest : public sqlite::testing::CollectionStoreTest {
 protected:
  // The test extractor is registered so that the extraction in AddRDI produces parsed items to
  // count.
  DBCollectSinkTest() { collect::testing::RegisterTestExtractor(); }

  // Counts parsed items by the raw item they belong to; this shows whether extraction ran and was
  // saved.
  int64_t PDIsOf(const std::string& rdi_id) {
    return Count("SELECT count(*) AS n FROM parsed_data_items WHERE rdi_id = '" + rdi_id + "'");
  }
  int64_t RDIs(const std::string& id) {
    return Count("SELECT count(*) AS n FROM raw_data_items WHERE id = '" + id + "'");
  }
};

// Covers the three phases of CollectionID: an error before WithFingerprint, the store's ID inside
// the callback, and the same ID kept afterwards.
TEST_F(DBCollectSinkTest, CollectionIDOnlyOnceTheStoreOpenedTheCollection) {
  dbCollectSinkFactory factory(*db_);
  auto sink = factory.New(Guest("host-a"), "SSH");
  auto before = sink->CollectionID();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), kLongIDError);

  std::string inside;
  // Inside the callback the store sink is live, so the ID comes from it.
  ASSERT_TRUE(sink->WithFingerprint(Background(), "fp-a", [&](collect::FingerprintedCollectSink&) {
    auto id = sink->CollectionID();
    EXPECT_TRUE(id) << id.error().Message();
    if (id) inside = *id;
    return Ok();
  }));
  EXPECT_FALSE(inside.empty());
  // Exactly one collection exists for the fingerprint, keyed by the ID seen inside, and it
  // finished as SUCCESS.
  EXPECT_EQ(Collections("fp-a"), (std::map<std::string, std::string>{{inside, "SUCCESS"}}));
  // The saved collection keeps its identifier.
  auto after = sink->CollectionID();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, inside);
}

TEST_F(DBCollectSinkTest, AFailedItemDoesNotStopTheNextOne) {
  // An item whose ID is taken already cannot be saved a second time.
  auto url = Guest("host-b");
  auto taken = GuestItem(url, "vm:uuid-taken");
  // An earlier collection under another fingerprint stores the item first, so saving the same ID
  // again fails in the store.
  ASSERT_TRUE(db_->SaveCollection(Background(), url, collect::NewConfig("SSH", "other-fp"),
                                  [&](dataaccess::CollectSink& s) -> Status {
                                    auto es = s.SaveRDI(Background(), *taken);
                                    if (!es) return es.error();
                                    return Ok();
                                  }));

  auto fresh = GuestItem(url, "vm:uuid-fresh");
  auto failing = GuestItem(url, "fail");
  dbCollectSinkFactory factory(*db_);
  auto sink = factory.New(url, "SSH");
  Status st = sink->WithFingerprint(Background(), "fp-b", [&](collect::FingerprintedCollectSink& s) {
    s.AddRDI(Background(), taken, {});
    s.AddRDI(Background(), fresh, {});
    // A failing extractor is reported by the extraction, not by the sink.
    s.AddRDI(Background(), failing, {});
    return Ok();
  });
  // Three items give one gathered failure, for the taken ID; the failing extractor adds nothing to
  // the status.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("failed to save RDI"), std::string::npos)
      << st.error().Message();
  // Members counts the gathered errors; exactly one shows that the extraction failure was not
  // added.
  EXPECT_EQ(multierror::Members(st.error()).size(), 1u);
  // The second item was saved and extracted, the third saved without parsed items.
  EXPECT_EQ(RDIs(fresh->ID), 1);
  EXPECT_EQ(PDIsOf(fresh->ID), 1);
  EXPECT_EQ(RDIs(failing->ID), 1);
  EXPECT_EQ(PDIsOf(failing->ID), 0);
  // The gathered failure makes the store mark the collection failed.
  auto colls = Collections("fp-b");
  ASSERT_EQ(colls.size(), 1u);
  EXPECT_EQ(colls.begin()->second, "ERROR");
}

// Six threads add four items each into one sink; with the sink serialising them, all 24 raw items
// and 24 parsed items end up in the same collection.
TEST_F(DBCollectSinkTest, AcceptsItemsFromSeveralTasksAtOnce) {
  // A vCenter collection adds the items of one batch from one task per VM.
  auto url = Guest("vc-h");
  dbCollectSinkFactory factory(*db_);
  auto sink = factory.New(url, "VCenter");
  constexpr int kTasks = 6, kEach = 4;
  ASSERT_TRUE(sink->WithFingerprint(Background(), "fp-h", [&](collect::FingerprintedCollectSink& s) {
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          s.AddRDI(Background(), GuestItem(url, Sprintf("vm:uuid-%d-%d", t, i)), {});
        }
      });
    }
    // All threads are joined before the callback returns, because the store sink is cleared as
    // soon as it does; a late AddRDI would only be gathered as an error.
    for (auto& t : tasks) t.join();
    return Ok();
  }));
  auto id = sink->CollectionID();
  ASSERT_TRUE(id);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM raw_data_items WHERE collection_id = '" + *id + "'"),
            kTasks * kEach);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM parsed_data_items p JOIN raw_data_items r ON "
                  "r.id = p.rdi_id WHERE r.collection_id = '" + *id + "'"),
            kTasks * kEach);
}

// The same item is added twice so that one failure is gathered, and then the callback returns its
// own error; the status must be exactly that error, with no gathered member mixed in.
TEST_F(DBCollectSinkTest, TheCallbacksErrorWinsOverTheGatheredOnes) {
  auto url = Guest("host-c");
  auto item = GuestItem(url, "vm:uuid-c");
  dbCollectSinkFactory factory(*db_);
  auto sink = factory.New(url, "SSH");
  Status st = sink->WithFingerprint(Background(), "fp-c", [&](collect::FingerprintedCollectSink& s) {
    s.AddRDI(Background(), item, {});
    s.AddRDI(Background(), item, {});  // a duplicate: gathered
    return Status(NewError("collector broke"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "collector broke");
}

TEST_F(DBCollectSinkTest, OptionsReachTheStoredCollection) {
  auto url = Guest("host-d");
  const Time now = Time::Now();
  const Time earlier = now.Add(-std::chrono::hours(5));
  // at builds an option that sets the collection timestamp; force sets the force flag.
  auto at = [](Time t) { return collect::Option([t](collect::Config& c) { c.SetTimestamp(t); }); };
  const collect::Option force = [](collect::Config& c) { c.SetForce(true); };
  auto none = [](collect::FingerprintedCollectSink&) { return Ok(); };
  dbCollectSinkFactory factory(*db_);
  ASSERT_TRUE(factory.New(url, "SSH")->WithFingerprint(Background(), "fp-d", none, {at(now)}));
  // An older collection time is refused unless forced: the store saw both options.
  Status older = factory.New(url, "SSH")->WithFingerprint(Background(), "fp-d", none, {at(earlier)});
  ASSERT_FALSE(older);
  EXPECT_TRUE(Is<dataaccess::LaterCollectionExistsError>(older.error())) << older.error().Message();
  // The same earlier time succeeds with force, which shows the force option arrived as well.
  EXPECT_TRUE(
      factory.New(url, "SSH")->WithFingerprint(Background(), "fp-d", none, {at(earlier), force}));
}

TEST_F(DBCollectSinkTest, QueryPreviousCollectionRDIsSeesTheLastSuccessfulCollection) {
  auto url = Guest("vc-e", "vm-42");
  auto old_item = GuestItem(url, "vm:uuid-e");
  dbCollectSinkFactory factory(*db_);
  ASSERT_TRUE(factory.New(url, "VCenter")
                  ->WithFingerprint(Background(), "fp-e", [&](collect::FingerprintedCollectSink& s) {
                    s.AddRDI(Background(), old_item, {});
                    return Ok();
                  }));

  auto sink = factory.New(url, "VCenter");
  // The callback fails on purpose, so this second collection is expected to fail while the query
  // inside it still runs.
  EXPECT_FALSE(sink->WithFingerprint(Background(), "fp-e", [&](collect::FingerprintedCollectSink& s) -> Status {
    // The search text is a fragment of the stored JSON form of the URL, naming the VM that was
    // given to Guest.
    auto prev = s.QueryPreviousCollectionRDIs(Background(), "\"MORefOrName\":\"vm-42\"");
    EXPECT_TRUE(prev) << prev.error().Message();
    if (!prev) return prev.error();
    EXPECT_EQ(prev->size(), 1u);
    if (prev->size() == 1) {
      EXPECT_EQ((*prev)[0]->ID, old_item->ID);
    }
    return NewError("stop here");
  }));
  // After WithFingerprint returned, sink_ is null again, so the query is refused; the cast reaches
  // the method through the concrete sink.
  auto outside = dynamic_cast<dbCollectSink&>(*sink).QueryPreviousCollectionRDIs(Background(), "x");
  EXPECT_FALSE(outside);
}

TEST_F(DBCollectSinkTest, AddExtractedRDISavesADummyAndTheFrame) {
  auto url = Guest("host-f");
  auto good = dataitem::NewRawDataItem(url, dataitem::kGenericAsset,
                                       sqlite::testing::B(R"({"assetType":"Server","name":"a"})"));
  auto bad = dataitem::NewRawDataItem(url, dataitem::kGenericAsset, sqlite::testing::B("{not json"));
  auto rep = collect::testing::NewRecordingReporter();
  // A recording reporter is placed in the context so the unmarshal error that AddExtractedRDI
  // reports can be checked.
  Context ctx = reporter::NewContext(Background(), rep);
  dbCollectSinkFactory factory(*db_);
  auto sink = factory.New(url, "SSH");
  Status st = sink->WithFingerprint(ctx, "fp-f", [&](collect::FingerprintedCollectSink& s) {
    s.AddExtractedRDI(ctx, good);
    s.AddExtractedRDI(ctx, bad);
    return Ok();
  });
  // The bad item's failure is gathered, so the collection fails even though the good item was
  // saved.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("failed to unmarshal AssetFrame from RDI csguest://host-f: "),
            std::string::npos)
      << st.error().Message();
  auto msgs = rep->Messages();
  // Only the bad item reports; the good one produces no reporter message.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("error: Failed to unmarshal AssetFrame from RDI csguest://host-f: "))
      << msgs[0];
  // Both raw items are stored as dummies without data; only the good one has its frame.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM raw_data_items WHERE is_dummy AND id IN ('" +
                  good->ID + "', '" + bad->ID + "')"),
            2);
  EXPECT_EQ(PDIsOf(good->ID), 1);
  EXPECT_EQ(PDIsOf(bad->ID), 0);
  // The good item's parsed item carries exactly one GenericAssetPayload feature.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM features f JOIN parsed_data_items p ON p.id = "
                  "f.pdi_id WHERE p.rdi_id = '" +
                  good->ID + "' AND f.feature_id = 'GenericAssetPayload'"),
            1);
}

// Counts the saves and fails the n-th one.
class FailingExtractionSink : public dataaccess::ExtractionSink {
 public:
  explicit FailingExtractionSink(int failAt) : failAt_(failAt) {}
  Status SavePDI(const Context&, const dataitem::ParsedDataItem&) override { return next("pdi"); }
  Status SavePDIRelation(const Context&, const dataitem::ParsedDataItemRelation&) override {
    return next("pdirel");
  }
  Status SaveSelfRDIRelation(const Context&, const dataitem::RawDataItemRelationType&) override {
    return next("self");
  }
  std::vector<std::string> saves;

 private:
  // Records each save's kind and fails the save whose 1-based position equals failAt_; with 0
  // nothing fails, since the count starts at 1.
  Status next(const char* what) {
    saves.emplace_back(what);
    if (static_cast<int>(saves.size()) == failAt_) return NewError("disk full");
    return Ok();
  }
  int failAt_;
};

// With failAt 0 the full order shows, first the self relation and then the parsed item; with
// failAt 1 the self relation fails and no parsed item is saved after it.
TEST(ExtractAndSaveFeatures, SavesInOrderAndStopsAtTheFirstError) {
  collect::testing::RegisterTestExtractor();
  auto item = GuestItem(Guest("host-g"), "vm:uuid-g");
  {
    FailingExtractionSink sink(0);
    ASSERT_TRUE(ExtractAndSaveFeatures(Background(), sink, item));
    // The test extractor's result: its self relation, then its VM item.
    EXPECT_EQ(sink.saves, (std::vector<std::string>{"self", "pdi"}));
  }
  {
    FailingExtractionSink sink(1);
    Status st = ExtractAndSaveFeatures(Background(), sink, item);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "disk full");
    EXPECT_EQ(sink.saves, std::vector<std::string>{"self"});
  }
}

}  // namespace
}  // namespace kavet::assetmanager
