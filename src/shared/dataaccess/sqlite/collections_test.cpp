/*
 * Tests the SQLite store's collection saving through the fixture's helpers: which earlier
 * collections of the same fingerprint and type a save prunes, how failures and partial results
 * change that, and how a collection time and the force flag decide it. They also cover logging of
 * status-update failures and the raw and parsed item rows written through the collect and
 * extraction sinks. Further tests check the lookup of items in the previous successful collection,
 * its in-memory match against SQLite's LIKE, its per-sink cache and its use from several threads.
 * The last tests cover replaying stored raw items through an extractor and the metadata key store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "logging/applogger/applogger.h"
#include "shared/dataaccess/errors.h"
#include "shared/dataaccess/sqlite/collection_rows.h"
#include "shared/dataaccess/sqlite/collection_testutil_test.h"
#include "shared/dataaccess/sqlite/contains_match.h"

namespace kavet::sqlite {
namespace {

using testing::B;
using testing::Err;
using testing::Guest;
using testing::Val;

// Adds direct row insertion to the base fixture, whose db_, SaveGuest, Collections, Rows, Count
// and Exec helpers the tests below use.
class CollectionsTest : public testing::CollectionStoreTest {
 protected:
  // A collection row written directly, `age` before now.
  void InsertCollection(const std::string& id, const std::string& fp, const std::string& type,
                        const std::string& status, Duration age) {
    // Writes through the writer connection instead of SaveCollection, so no pruning runs;
    // created_at is now in UTC minus age, which lets a test place rows on either side of the
    // pruning age limit.
    Status st = db_->WithWriter([&](sqlite::Conn& c) {
      return c.Exec(
          "INSERT INTO collections (id, fingerprint, url, type, created_at, status) "
          "VALUES (?, ?, 'null', ?, ?, ?)",
          id, fp, type, Time::Now().UTC().Add(-age), status);
    });
    // A failed ASSERT here returns only from this helper, not from the calling test.
    ASSERT_TRUE(st) << st.error().Message();
  }
};

// One collection per fingerprint and type is kept after a successful save, and its dependent rows
// go with the collections it replaces.
TEST_F(CollectionsTest, SavesReplaceEarlierCollectionsOfTheSameAsset) {
  std::string first, second;
  ASSERT_TRUE(SaveGuest("fp1", "SSH", 2, Error(), &first));
  EXPECT_EQ(Collections("fp1"), (std::map<std::string, std::string>{{first, "SUCCESS"}}));
  // Two items give 2 raw rows, 2 parsed rows and 4 feature rows, so each item SaveGuest stores
  // brings one raw item, one parsed item and two features.
  EXPECT_EQ(Rows("raw_data_items"), 2);
  EXPECT_EQ(Rows("parsed_data_items"), 2);
  EXPECT_EQ(Rows("features"), 4);

  // With one item the counts fall to 1, 1 and 2, which shows the first collection's items were
  // deleted along with its row.
  ASSERT_TRUE(SaveGuest("fp1", "SSH", 1, Error(), &second));
  EXPECT_EQ(Collections("fp1"), (std::map<std::string, std::string>{{second, "SUCCESS"}}));
  EXPECT_EQ(Rows("raw_data_items"), 1);
  EXPECT_EQ(Rows("parsed_data_items"), 1);
  EXPECT_EQ(Rows("features"), 2);

  // Another collection type of the same fingerprint and another fingerprint are left alone.
  std::string perf, other;
  // Neither of these saves removes `second`: pruning is keyed on both the fingerprint and the
  // collection type.
  ASSERT_TRUE(SaveGuest("fp1", "SSHPerformance", 1, Error(), &perf));
  ASSERT_TRUE(SaveGuest("fp2", "SSH", 1, Error(), &other));
  EXPECT_EQ(Collections("fp1"),
            (std::map<std::string, std::string>{{second, "SUCCESS"}, {perf, "SUCCESS"}}));
  EXPECT_EQ(Collections("fp2").size(), 1u);

  // The stored row: URL JSON without credentials, times in the store form, no collection time.
  auto row = db_->WithReader([&](sqlite::Conn& c) {
    return c.QueryRow("SELECT * FROM collections WHERE id = ?", second);
  });
  ASSERT_TRUE(row && *row);
  // The URL is stored as a JSON array with one scheme/object entry per part, and the Password
  // field is emptied.
  EXPECT_EQ((*row)->Text("url"),
            R"([{"scheme":"csguest","object":{"Host":"fp1","MORefOrName":"","Password":""}}])");
  EXPECT_EQ((*row)->Text("type"), "SSH");
  EXPECT_TRUE((*row)->IsNull("collected_at"));
  // The `+00:00` suffix shows created_at is written in UTC in the store's text form.
  EXPECT_TRUE((*row)->Text("created_at").ends_with("+00:00")) << (*row)->Text("created_at");
}

// A failed save is stored with status ERROR, and the earlier SUCCESS row is not pruned.
TEST_F(CollectionsTest, FailedSaveKeepsTheEarlierSuccessfulOne) {
  std::string ok, failed, next;
  ASSERT_TRUE(SaveGuest("fp", "SSH", 1, Error(), &ok));
  auto st = SaveGuest("fp", "SSH", 2, NewError("collector broke"), &failed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "collector broke");
  EXPECT_EQ(Collections("fp"),
            (std::map<std::string, std::string>{{ok, "SUCCESS"}, {failed, "ERROR"}}));
  // The failed collection's two raw items stay in the store beside the successful one's.
  EXPECT_EQ(
      Count("SELECT count(*) AS n FROM raw_data_items WHERE collection_id = '" + failed + "'"), 2);

  // The next save, failing too, drops the failed one but still keeps the successful one.
  ASSERT_FALSE(SaveGuest("fp", "SSH", 1, NewError("again"), &next));
  // The earlier ERROR collection is gone, so a failed save still prunes earlier failures.
  EXPECT_EQ(Collections("fp"),
            (std::map<std::string, std::string>{{ok, "SUCCESS"}, {next, "ERROR"}}));
  // A successful save then replaces both.
  std::string last;
  // Only the successful collection and its single raw item remain.
  ASSERT_TRUE(SaveGuest("fp", "SSH", 1, Error(), &last));
  EXPECT_EQ(Collections("fp"), (std::map<std::string, std::string>{{last, "SUCCESS"}}));
  EXPECT_EQ(Rows("raw_data_items"), 1);
}

// A partial collection (too few rights on the guest) keeps the last complete one beside it, so
// nothing only that one found is lost; the next complete collection replaces both.
TEST_F(CollectionsTest, PartialCollectionsKeepTheLastCompleteOne) {
  // Passed as SaveGuest's last argument; with it the save is stored as PARTIAL instead of SUCCESS.
  const std::string warning = "run without root rights";
  std::string full, partial1, partial2, next;
  ASSERT_TRUE(SaveGuest("fp", "SSH", 2, Error(), &full));
  ASSERT_TRUE(SaveGuest("fp", "SSH", 1, Error(), &partial1, std::nullopt, false, warning));
  EXPECT_EQ(Collections("fp"),
            (std::map<std::string, std::string>{{full, "SUCCESS"}, {partial1, "PARTIAL"}}));
  // 3 parsed rows: 2 from the full collection and 1 from the partial one.
  EXPECT_EQ(Rows("parsed_data_items"), 3);

  ASSERT_TRUE(SaveGuest("fp", "SSH", 1, Error(), &partial2, std::nullopt, false, warning));
  EXPECT_EQ(Collections("fp"),
            (std::map<std::string, std::string>{{full, "SUCCESS"}, {partial2, "PARTIAL"}}));
  // Still 3: partial2 replaced partial1, and the full collection was kept.
  EXPECT_EQ(Rows("parsed_data_items"), 3);

  ASSERT_TRUE(SaveGuest("fp", "SSH", 1, Error(), &next));
  EXPECT_EQ(Collections("fp"), (std::map<std::string, std::string>{{next, "SUCCESS"}}));
  // The complete save removed both the full and the partial collection, leaving one parsed item.
  EXPECT_EQ(Rows("parsed_data_items"), 1);
}

// The first failed save leaves an ERROR row; the trigger then makes deleting it fail, so the
// pruning step of a later save fails.
TEST_F(CollectionsTest, FailedPruningMarksTheCollectionFailed) {
  ASSERT_FALSE(SaveGuest("fp", "SSH", 1, NewError("first failed")));
  Exec(
      "CREATE TRIGGER no_delete BEFORE DELETE ON collections WHEN old.status = 'ERROR' "
      "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;");
  std::string id;
  // The collector function succeeds here; the failure comes only from pruning.
  auto st = SaveGuest("fp", "SSH", 1, Error(), &id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "db.cleanCollections: deletes refused");
  // The new collection's status is left at ERROR, not SUCCESS, once pruning fails.
  EXPECT_EQ(Collections("fp")[id], "ERROR");

  // Both failures are joined with a line feed, the function's first.
  st = SaveGuest("fp", "SSH", 1, NewError("collector broke"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "collector broke\ndb.cleanCollections: deletes refused");
}

// A successful SSH save prunes same-type IN_PROGRESS rows older than a day, and same-type SUCCESS
// and ERROR rows of any age.
TEST_F(CollectionsTest, StaleInProgressCollectionsArePrunedByAge) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    std::string id;
    std::string type;
    std::string status;
    Duration age;
    bool survives;
  } cases[] = {
      {"recent", "SSH", "IN_PROGRESS", hours(23), true},
      {"day", "SSH", "IN_PROGRESS", hours(24) + minutes(1), false},
      {"old", "SSH", "IN_PROGRESS", hours(30), false},
      {"other-type", "SSHPerformance", "IN_PROGRESS", hours(30), true},
      {"old-success", "SSH", "SUCCESS", hours(1), false},
      {"old-error", "SSH", "ERROR", hours(1), false},
  };
  // Every case row shares fingerprint "fp", so only type, status and age decide whether it
  // survives.
  for (const Case& c : cases) InsertCollection(c.id, "fp", c.type, c.status, c.age);
  std::string id;
  ASSERT_TRUE(SaveGuest("fp", "SSH", 1, Error(), &id));
  auto left = Collections("fp");
  EXPECT_EQ(left[id], "SUCCESS");
  // Streaming c.id names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(left.contains(c.id), c.survives) << c.id;
}

// The collection time decides which save may replace another; force overrides a later stored time.
TEST_F(CollectionsTest, CollectionTimeAndForce) {
  // 10:00 at a 3600-second offset is 09:00 UTC, the value the stored collected_at shows below.
  const Time t0 = Time::FromDate(2026, 3, 1, 10, 0, 0, 0, 3600, "CET");
  std::string later;
  // Stores a collection time of t0 plus one hour, later than the save tried next.
  ASSERT_TRUE(SaveGuest("fp", "VCenter", 1, Error(), &later, t0.Add(std::chrono::hours(1))));

  // A save with an earlier collection time is refused, and nothing is stored.
  auto st = SaveGuest("fp", "VCenter", 1, Error(), nullptr, t0);
  ASSERT_FALSE(st);
  // The error must carry the LaterCollectionExistsError type, not only its message.
  auto* e = As<dataaccess::LaterCollectionExistsError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "VCenter");
  EXPECT_EQ(st.error().Message(),
            "a collection with a later timestamp exists with type \"VCenter\" and fingerprint "
            "\"fp\", which this collection would override");
  // The refused save left no row, not even an ERROR one.
  EXPECT_EQ(Collections("fp").size(), 1u);

  // With force it goes ahead and deletes the later one.
  std::string forced;
  // Same time t0 as the refused save, now with force set.
  ASSERT_TRUE(SaveGuest("fp", "VCenter", 1, Error(), &forced, t0, /*force=*/true));
  EXPECT_EQ(Collections("fp"), (std::map<std::string, std::string>{{forced, "SUCCESS"}}));
  auto row = db_->WithReader([&](sqlite::Conn& c) {
    return c.QueryRow("SELECT collected_at FROM collections WHERE id = ?", forced);
  });
  // collected_at is stored converted to UTC: 10:00 at +01:00 becomes 09:00+00:00.
  EXPECT_EQ((*row)->Text("collected_at"), "2026-03-01 09:00:00+00:00");

  // A later collection time prunes the earlier one.
  std::string newest;
  // t0 plus two hours is later than the forced collection, so no force is needed and the forced
  // row is pruned.
  ASSERT_TRUE(SaveGuest("fp", "VCenter", 1, Error(), &newest, t0.Add(std::chrono::hours(2))));
  EXPECT_EQ(Collections("fp"), (std::map<std::string, std::string>{{newest, "SUCCESS"}}));
}

// Cloud-logger mirror that keeps each Log call's severity, message and key/value texts so tests
// can inspect them; error logs are dropped and Close always succeeds.
class RecordingMirror : public applogger::Mirror {
 public:
  struct Rec {
    int severity;
    std::string msg;
    std::vector<std::string> kv;
  };
  void Log(int severity, const std::string& message,
           std::span<const applogger::Value> kv) override {
    // The lock keeps recs consistent if Log is called from more than one thread; the test reads
    // recs only after the save has returned.
    std::lock_guard lock(mu);
    Rec r{severity, message, {}};
    // Each key and value becomes one text entry, so the pairs end up flattened as key, value, key,
    // value.
    for (const auto& v : kv) r.kv.push_back(v.Text());
    recs.push_back(std::move(r));
  }
  void LogError(const Error&, const std::string&, std::span<const applogger::Value>) override {}
  Status Close() override { return Ok(); }
  std::mutex mu;
  std::vector<Rec> recs;
};

// The trigger makes every status update fail, so the final status update of both a failed and a
// successful save fails and must be logged as a warning.
TEST_F(CollectionsTest, StatusUpdateFailuresAreLogged) {
  auto mirror = std::make_shared<RecordingMirror>();
  const applogger::Option opts[] = {applogger::WithCloudLogger(mirror)};
  // Only a context built this way routes the store's log calls to the mirror; the other tests use
  // Background().
  Context ctx =
      applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts));
  Exec(
      "CREATE TRIGGER no_update BEFORE UPDATE OF status ON collections "
      "BEGIN SELECT RAISE(ABORT, 'updates refused'); END;");
  struct Case {
    Error fn_err;
    std::string want_err, want_log;
  } cases[] = {
      {NewError("collector broke"), "collector broke", "Error updating collection status to error"},
      {Error(), "db.updateCollectionStatus: updates refused",
       "Error updating collection status to completed"},
  };
  for (const Case& c : cases) {
    // Cleared per case so each case expects exactly one record.
    mirror->recs.clear();
    std::string id;
    // Calls SaveCollection directly with ctx, because the logging goes through the context passed
    // in.
    auto st = db_->SaveCollection(ctx, Guest("fp"), collect::Config("SSH", "fp"),
                                  [&](dataaccess::CollectSink& sink) -> Status {
                                    id = sink.CollectionID();
                                    // A set Error becomes the function's failure; a default
                                    // Error() means success.
                                    return c.fn_err ? Status(c.fn_err) : Ok();
                                  });
    ASSERT_FALSE(st);
    // When the function fails its error is returned and the update failure is only logged; when it
    // succeeds the update failure itself is returned.
    EXPECT_EQ(st.error().Message(), c.want_err);
    ASSERT_EQ(mirror->recs.size(), 1u);
    EXPECT_EQ(mirror->recs[0].severity, applogger::kSeverityWarning);
    EXPECT_EQ(mirror->recs[0].msg, c.want_log);
    // Both cases log the collection id and the update error under the keys "id" and "error".
    EXPECT_EQ(mirror->recs[0].kv,
              (std::vector<std::string>{"id", id, "error",
                                        "db.updateCollectionStatus: updates refused"}));
  }
}

// A URL that cannot be encoded must fail the save before the collector function runs or any row is
// written.
TEST_F(CollectionsTest, MetadataFailuresStoreNothing) {
  // A URL whose part cannot be encoded fails before anything is written.
  class BadURL : public asseturl::AssetURL {
   public:
    std::string Scheme() const override { return "bad"; }
    std::string String() const override { return "bad://"; }
    // Returns another BadURL, so the part without credentials fails to encode as well.
    std::shared_ptr<const AssetURL> WithoutCredentials() const override {
      return std::make_shared<BadURL>();
    }
    // Reports the failure through the writer instead of returning a status.
    void EncodeJSONPart(JsonWriter& w) const override { w.Fail(NewError("cannot encode")); }
    Status DecodeJSONPart(std::string_view) override { return Ok(); }
  };
  bool ran = false;
  // The bad part is wrapped as the only part of a multi-part URL.
  auto st = db_->SaveCollection(Background(), asseturl::NewMultiPartURL(std::make_shared<BadURL>()),
                                collect::Config("SSH", "fp"), [&](dataaccess::CollectSink&) {
                                  ran = true;
                                  return Ok();
                                });
  ASSERT_FALSE(st);
  // The error is prefixed by the metadata step, which comes before the collector runs.
  EXPECT_TRUE(st.error().Message().starts_with("db.saveCollectionMetadata: "))
      << st.error().Message();
  EXPECT_FALSE(ran);
  EXPECT_EQ(Rows("collections"), 0);
}

// Raw items are written through the collect sink: payload storage, relations, foreign-key failures
// and reading an item back.
TEST_F(CollectionsTest, SaveRDI) {
  std::string coll;
  // Runs fn inside a VCenter save of "vc" and records the collection id so rows can be checked
  // against it.
  auto run = [&](const std::function<Status(dataaccess::CollectSink&)>& fn) {
    return db_->SaveCollection(Background(), Guest("vc"), collect::Config("VCenter", "vc"),
                               [&](dataaccess::CollectSink& sink) {
                                 coll = sink.CollectionID();
                                 return fn(sink);
                               });
  };
  // vc has an empty payload, vm the payload "{}", never has a relation to an item that is not
  // stored, and ghost is never saved.
  auto vc = dataitem::NewRawDataItem(Guest("vc"), dataitem::kVCenterInfo, {});
  auto vm = dataitem::NewRawDataItem(Guest("vc", "vm-1"), dataitem::kVSphereVMData, B("{}"));
  auto never = dataitem::NewRawDataItem(Guest("x"), dataitem::kVSphereVMData, B("{}"));
  auto ghost = dataitem::NewRawDataItem(Guest("y"), dataitem::kHostInfo, {});  // never stored
  ASSERT_TRUE(run([&](dataaccess::CollectSink& sink) -> Status {
    // SaveRDI returns an extraction sink bound to the stored item, used here for its self
    // relation.
    auto es = sink.SaveRDI(Background(), *vc);
    if (!es) return es.error();
    // A self relation stored by extraction first, then the same key from the collector.
    if (Status st = (*es)->SaveSelfRDIRelation(Background(), "VMOfTomcatServer"); !st) return st;
    if (Status st = (*es)->SaveSelfRDIRelation(Background(), "VMOfTomcatServer"); !st) return st;
    // The vc-to-vc relation has the same key as the self relation saved above.
    auto es2 = sink.SaveRDI(Background(), *vm,
                            {dataitem::NewRawDataItemRelation(vc, vm, dataitem::kVCenterOfVM),
                             dataitem::NewRawDataItemRelation(vc, vc, "VMOfTomcatServer")});
    if (!es2) return es2.error();
    // A relation to an item that was never stored fails the whole item.
    auto bad = sink.SaveRDI(Background(), *never,
                            {dataitem::NewRawDataItemRelation(never, vm, dataitem::kESXOfVM),
                             dataitem::NewRawDataItemRelation(ghost, never, dataitem::kESXOfVM)});
    EXPECT_FALSE(bad);
    // Checks the message only when the save failed, so a wrong success does not read a missing
    // error.
    if (!bad) {
      EXPECT_EQ(bad.error().Message(), "failed to save RDI: FOREIGN KEY constraint failed");
    }
    return Ok();
  }));
  // 2 raw items: vc and vm; never was not stored.
  EXPECT_EQ(Rows("raw_data_items"), 2);
  // None of never's relations were kept, not even the valid one to vm.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM raw_data_item_relations WHERE source = '" + never->ID +
                  "' OR target = '" + never->ID + "'"),
            0);
  // Both stored relations are non-extracted: the collector's vc-to-vc write took over the row the
  // self relation wrote, and the repeated self relation did not add a second row.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM raw_data_item_relations WHERE is_extracted = 0"), 2);
  EXPECT_EQ(Rows("raw_data_item_relations"), 2);
  // The empty payload is stored empty, not NULL; a payload is stored encrypted.
  auto rows = db_->WithReader([&](sqlite::Conn& c) {
    return c.Query(
        "SELECT id, data, typeof(data) AS t, is_dummy, collection_id FROM raw_data_items");
  });
  // Every stored item belongs to this collection and is not a dummy.
  for (const Row& r : *rows) {
    EXPECT_EQ(r.Text("collection_id"), coll);
    EXPECT_EQ(r.Int64("is_dummy"), 0);
    if (r.Text("id") == vc->ID) {
      // typeof gives "blob" with no data, so an empty payload is an empty blob and not NULL.
      EXPECT_EQ(r.Text("t"), "blob");
      EXPECT_TRUE(r.Blob("data").empty());
    } else {
      // "{}" is 2 bytes, so the encrypted blob is 2 plus the encryption overhead.
      EXPECT_EQ(r.Blob("data").size(), 2 + model::kEncryptionOverhead);
    }
  }
  // Reading back returns the decrypted payload, the type name and the URL.
  auto back = db_->RawDataItem(vm->ID);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->Data, B("{}"));
  EXPECT_EQ((*back)->Type, "VSphereVMData");
  EXPECT_EQ((*back)->URL->String(), "csguest://vc");
  // An unknown id fails with a count of 0 instead of returning an empty item.
  auto missing = db_->RawDataItem("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "expected exactly one RDI, got 0");
}

// The previous-collection lookup is checked across first, failed and successful collections and on
// fragments holding wildcard characters.
TEST_F(CollectionsTest, QueryPreviousCollectionRDIs) {
  // Runs a VCenter save that stores one item of its own, queries the previous collection with text
  // and collects "url|MORefOrName" for each hit.
  auto query = [&](const std::string& text) {
    std::vector<std::string> urls;
    Status st = db_->SaveCollection(
        Background(), Guest("vc"), collect::Config("VCenter", "vc"),
        [&](dataaccess::CollectSink& sink) -> Status {
          auto own = dataitem::NewRawDataItem(Guest("vc", "vm-own"), dataitem::kVSphereVMData, {});
          if (auto es = sink.SaveRDI(Background(), *own); !es) return es.error();
          auto got = sink.QueryPreviousCollectionRDIs(Background(), text);
          if (!got) return got.error();
          for (const auto& r : *got)
            urls.push_back(r->URL->LastPart()->String() + "|" +
                           static_cast<const testing::GuestURL&>(*r->URL->LastPart()).MORefOrName);
          return NewError("done");  // a failed save keeps the successful collection
        });
    EXPECT_EQ(st.error().Message(), "done");
    return urls;
  };
  // Saves one VSphereVMData item per moref, then fails if fail is set.
  auto save_vms = [&](std::vector<std::string> morefs, const Error& fail) {
    return db_->SaveCollection(Background(), Guest("vc"), collect::Config("VCenter", "vc"),
                               [&](dataaccess::CollectSink& sink) -> Status {
                                 for (const auto& m : morefs) {
                                   auto r = dataitem::NewRawDataItem(
                                       Guest("vc", m), dataitem::kVSphereVMData, B("{\"vm\":1}"));
                                   if (auto es = sink.SaveRDI(Background(), *r); !es)
                                     return es.error();
                                 }
                                 return fail ? Status(fail) : Ok();
                               });
  };
  // First collection of the asset: nothing.
  EXPECT_TRUE(query(R"("MORefOrName":"vm-own")").empty());
  // Only a failed previous collection: nothing either (the query's own collection is ignored).
  ASSERT_TRUE(save_vms({"vm-1"}, NewError("x")).has_value() == false);
  EXPECT_TRUE(query(R"("MORefOrName":"vm-1")").empty());

  // This successful collection is the one that later queries search.
  ASSERT_TRUE(save_vms({"vm-1", "vm-12", "vmX1", "vm_1"}, Error()));
  // Each fragment includes the closing quote when present, so "vm-1" does not match vm-12.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"("MORefOrName":"vm-1")", {"csguest://vc|vm-1"}},
      {R"("MORefOrName":"VM-12")", {"csguest://vc|vm-12"}},  // ASCII case is ignored
      // Wildcards in the fragment match only themselves.
      {R"("MORefOrName":"vm_1")", {"csguest://vc|vm_1"}},
      {R"("MORefOrName":"vm%")", {}},
      {R"("MORefOrName":"vm-own")", {}},
  };
  for (const Case& c : cases) {
    auto got = query(c.text);
    // Sorted because this test does not check the order of results.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Of several collections of fingerprint "vc", only the newest SUCCESS one of the same type is used
// as previous.
TEST_F(CollectionsTest, QueryPreviousPicksTheNewestSuccessfulCollection) {
  // c-err is newer than c-new but failed, and c-other is newest but of type SSH.
  Exec(
      "INSERT INTO collections (id, fingerprint, url, type, created_at, status) VALUES "
      "('c-old', 'vc', 'null', 'VCenter', '2026-01-01 10:00:00+00:00', 'SUCCESS'), "
      "('c-new', 'vc', 'null', 'VCenter', '2026-01-02 10:00:00+00:00', 'SUCCESS'), "
      "('c-err', 'vc', 'null', 'VCenter', '2026-01-03 10:00:00+00:00', 'ERROR'), "
      "('c-other', 'vc', 'null', 'SSH', '2026-01-04 10:00:00+00:00', 'SUCCESS');"
      "INSERT INTO raw_data_items (id, collection_id, type, url, data) VALUES "
      "('r-old', 'c-old', 'VSphereVMData', 'null', X''), "
      "('r-new', 'c-new', 'VSphereVMData', 'null', X''), "
      "('r-err', 'c-err', 'VSphereVMData', 'null', X''), "
      "('r-other', 'c-other', 'VSphereVMData', 'null', X'');");
  std::vector<std::string> ids;
  // A failing function keeps the fixture rows (no pruning of successful collections).
  (void)db_->SaveCollection(Background(), Guest("vc"), collect::Config("VCenter", "vc"),
                            [&](dataaccess::CollectSink& sink) -> Status {
                              // Every item URL is the text 'null', so "null" matches the items of
                              // whichever collection is chosen.
                              auto got = sink.QueryPreviousCollectionRDIs(Background(), "null");
                              EXPECT_TRUE(got);
                              for (const auto& r : *got) ids.push_back(r->ID);
                              return NewError("stop");
                            });
  // Only r-new is returned: c-new is the newest successful VCenter collection.
  EXPECT_EQ(ids, std::vector<std::string>{"r-new"});
}

// The in-memory match against SQLite's own LIKE on the escaped pattern, byte oddities included.
TEST_F(CollectionsTest, ContainsMatchAgreesWithLike) {
  // A 1200-character fragment checks that folding and matching hold beyond short inputs.
  const std::string long_a(1200, 'a');
  struct Case {
    std::string text, fragment;
    bool want;
  } cases[] = {
      {"vm-1", "VM-1", true},  // ASCII letters in either case
      {"VM-1", "vm-1", true},
      {"vm-1", "vm-2", false},
      {"vm-1", "", true},  // nothing is contained in everything
      {"", "", true},
      {"", "a", false},
      {"vmX1", "vm_1", false},  // wildcards only match themselves
      {"vm_1", "vm_1", true},
      {"vm-100", "vm%", false},
      {"vm%1", "vm%", true},
      {"a\\b", "a\\b", true},
      {"ab", "a\\b", false},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},   // é itself matches
      {"caf\xC3\xA9", "CAF\xC3\x89", false},  // but not É: only ASCII folds
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T", true},
      {"x\xC3\xA9", "\xA9", false},  // no match inside a character
      {"x\x80y", "\xC2\x80", true},  // SQLite reads a stray byte as a character
      {"x\xC2\x80y", "\x80", true},
      {"o\xC0\x80o", "\xEF\xBF\xBD", true},        // overlong form read as U+FFFD
      {"o\xEF\xBF\xBFo", "\xEF\xBF\xBD", true},    // U+FFFF read as U+FFFD
      {"o\xED\xA0\x80o", "o\xEF\xBF\xBDo", true},  // a surrogate too
      {"o\xEF\xBF\xBDo", "\xEF\xBF\xBF", true},
      {"\xE2\x82\xAC", "\xE2\x82", false},
      {"\xE2\x82x", "\xE2\x82", true},
      {std::string("ab\0cd", 5), "cd", false},  // the text ends at a NUL
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80", true},
      {"A" + long_a + "Z", "a" + long_a + "z", true},
  };
  for (const Case& c : cases) {
    // Each case is run through SQLite's LIKE on the escaped contains pattern and through
    // containsmatch::Contains; both must give `want`.
    auto like = db_->WithReader([&](sqlite::Conn& conn) -> Result<int64_t> {
      auto row = conn.QueryRow("SELECT ? LIKE ? ESCAPE '\\' AS n", c.text,
                               collectionrows::ContainsPattern(c.fragment));
      if (!row) return row.error();
      return (*row)->Int64("n");
    });
    ASSERT_TRUE(like) << like.error().Message();
    // PrintToString shows the raw bytes escaped, so cases with stray bytes stay readable.
    EXPECT_EQ(*like != 0, c.want) << ::testing::PrintToString(c.text) << " / "
                                  << ::testing::PrintToString(c.fragment);
    EXPECT_EQ(containsmatch::Contains(c.text, c.fragment), c.want)
        << ::testing::PrintToString(c.text) << " / " << ::testing::PrintToString(c.fragment);
  }
}

// Rows of raw items in the previous collection, written directly; their order is the row order.
class PreviousItemsTest : public CollectionsTest {
 protected:
  // Builds a stored URL of the same JSON shape as the save writes, with Host "vc" and the given
  // moref.
  static std::string URL(const std::string& moref) {
    return R"([{"scheme":"csguest","object":{"Host":"vc","MORefOrName":")" + moref +
           R"(","Password":""}}])";
  }
  // Inserts without a payload; rowid order follows insertion order, which the order checks rely
  // on.
  void InsertItem(const std::string& id, const std::string& coll, const std::string& url) {
    Status st = db_->WithWriter([&](sqlite::Conn& c) {
      return c.Exec(
          "INSERT INTO raw_data_items (id, collection_id, type, url, data) "
          "VALUES (?, ?, 'VSphereVMData', ?, X'')",
          id, coll, url);
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Ids of the items the LIKE query itself finds in `coll`, in row order.
  std::vector<std::string> LikeIDs(const std::string& coll, const std::string& fragment) {
    auto rows = db_->WithReader([&](sqlite::Conn& c) {
      return c.Query(
          "SELECT id FROM raw_data_items WHERE collection_id = ? AND url LIKE ? ESCAPE '\\' "
          "ORDER BY rowid",
          coll, collectionrows::ContainsPattern(fragment));
    });
    // Reports a query failure but still returns the ids it has, which is none.
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> ids;
    if (rows) {
      for (const Row& r : *rows) ids.push_back(r.Text("id"));
    }
    return ids;
  }
  // Runs fn inside a save of the vCenter "vc"; the save then fails, so nothing is pruned.
  void InSink(const std::function<void(dataaccess::CollectSink&)>& fn) {
    Status st = db_->SaveCollection(Background(), Guest("vc"), collect::Config("VCenter", "vc"),
                                    [&](dataaccess::CollectSink& sink) -> Status {
                                      fn(sink);
                                      return NewError("stop");
                                    });
    EXPECT_EQ(st.error().Message(), "stop");
  }
  // Returns ids in the order the sink gives them, so order mismatches show.
  static std::vector<std::string> IDs(dataaccess::CollectSink& sink, const std::string& text) {
    auto got = sink.QueryPreviousCollectionRDIs(Background(), text);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> ids;
    if (got) {
      for (const auto& r : *got) ids.push_back(r->ID);
    }
    return ids;
  }
};

// The sink's lookup must return the same ids, in the same order, as the LIKE query over the
// previous collection.
TEST_F(PreviousItemsTest, MatchesAsTheLikeQueryInRowOrder) {
  using V = std::vector<std::string>;
  // One hour old and successful, so it counts as the previous VCenter collection of "vc".
  InsertCollection("c-prev", "vc", "VCenter", "SUCCESS", std::chrono::hours(1));
  const std::string long_ref(1100, 'x');
  // Ids against row order, so that an order by id would show.
  const std::pair<std::string, std::string> items[] = {
      {"r9", URL("vm-1")},        {"r3", URL("VM-12")},       {"r7", URL("vm_1")},
      {"r1", URL("vmX1")},        {"r8", URL("vm%1")},        {"r2", URL(R"(vm\\1)")},
      {"r6", URL("caf\xC3\xA9")}, {"r5", URL("CAF\xC3\x89")}, {"r4", URL("x\x80y")},
      {"r0", URL(long_ref)},      {"rA", URL("p\xC2\x80q")},
  };
  // Rows are inserted in array order, so rowid order is r9, r3, r7 and so on.
  for (const auto& [id, url] : items) InsertItem(id, "c-prev", url);
  // Another collection's item is never found.
  InsertCollection("c-ssh", "vc", "SSH", "SUCCESS", std::chrono::minutes(1));
  // Same fingerprint and moref, but type SSH, so VCenter lookups never see it.
  InsertItem("other", "c-ssh", URL("vm-1"));

  // "vm-1" without the closing quote also matches VM-12; "vm" matches the six ASCII morefs, and an
  // empty fragment matches every item in row order.
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {R"("MORefOrName":"vm-1")", V{"r9"}},
      {R"("MORefOrName":"vm-1)", V{"r9", "r3"}},
      {R"("morefornamE":"Vm-12")", V{"r3"}},
      {"vm_1", V{"r7"}},
      {"vm%1", V{"r8"}},
      {R"(vm\)", V{"r2"}},
      {"vm", V{"r9", "r3", "r7", "r1", "r8", "r2"}},
      {"caf\xC3\xA9", V{"r6"}},
      {"CAF\xC3\x89", V{"r5"}},
      {"\xC2\x80", V{"r4", "rA"}},  // a stray byte in the stored text, read as SQLite reads it
      {"\x80", V{"r4", "rA"}},      // and in the fragment, matching a well-formed U+0080 too
      {"", V{"r9", "r3", "r7", "r1", "r8", "r2", "r6", "r5", "r4", "r0", "rA"}},
      {long_ref, V{"r0"}},  // too long a pattern: left to SQLite
      {std::string("vm\0", 3), V{}},
      {"nothing", V{}},
  };
  // One sink for every case: after the first, the cached list answers.
  InSink([&](dataaccess::CollectSink& sink) {
    // Each case is checked against its fixed expectation and against LikeIDs, so both must agree
    // in contents and order in both rounds.
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        EXPECT_EQ(IDs(sink, c.text), c.want) << ::testing::PrintToString(c.text);
        EXPECT_EQ(IDs(sink, c.text), LikeIDs("c-prev", c.text)) << ::testing::PrintToString(c.text);
      }
    }
  });
}

// The sink's cache is tied to whichever collection is previous at each call.
TEST_F(PreviousItemsTest, CacheFollowsThePreviousCollection) {
  using V = std::vector<std::string>;
  InSink([&](dataaccess::CollectSink& sink) {
    // No previous collection yet.
    EXPECT_EQ(IDs(sink, "vm-"), V{});

    // Inserted after the first empty lookup, yet found below, so an empty answer is not kept and
    // the lookup runs again.
    InsertCollection("c-old", "vc", "VCenter", "SUCCESS", std::chrono::hours(2));
    InsertItem("a", "c-old", URL("vm-1"));
    InsertItem("b", "c-old", URL("vm-2"));
    EXPECT_EQ(IDs(sink, "vm-"), (V{"a", "b"}));

    // A deleted row does not come back; the list is not read again for the same collection
    // (a finished collection gets no new items, so one added behind its back is not seen).
    Exec("DELETE FROM raw_data_items WHERE id = 'a'");
    InsertItem("late", "c-old", URL("vm-3"));
    EXPECT_EQ(IDs(sink, "vm-"), V{"b"});
    EXPECT_EQ(IDs(sink, "vm-1"), V{});

    // A newer successful collection is picked up at the next call; a failed one is not.
    InsertCollection("c-new", "vc", "VCenter", "SUCCESS", std::chrono::hours(1));
    // Newer still but ERROR, so it is passed over.
    InsertCollection("c-err", "vc", "VCenter", "ERROR", std::chrono::minutes(30));
    InsertItem("n1", "c-new", URL("vm-1"));
    InsertItem("e1", "c-err", URL("vm-1"));
    // Only n1: e1 belongs to the failed collection and c-old's items are no longer searched.
    EXPECT_EQ(IDs(sink, "vm-1"), V{"n1"});
    EXPECT_EQ(IDs(sink, "vm-"), V{"n1"});

    // Gone again: back to the older one, read afresh.
    Exec("DELETE FROM collections WHERE id = 'c-new'");
    // c-old is read again, so "late" now shows, and "a" stays gone because it was deleted.
    EXPECT_EQ(IDs(sink, "vm-"), (V{"b", "late"}));
  });
}

// One sink queried from four threads at once must still answer each query correctly.
TEST_F(PreviousItemsTest, SinkSharedByThreads) {
  InsertCollection("c-prev", "vc", "VCenter", "SUCCESS", std::chrono::hours(1));
  constexpr int kItems = 40;
  // Ids r00 to r39 hold morefs vm-0 to vm-39.
  for (int i = 0; i < kItems; ++i)
    InsertItem(Sprintf("r%02d", i), "c-prev", URL(Sprintf("vm-%d", i)));
  InSink([&](dataaccess::CollectSink& sink) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Thread t takes i = t, t+4, t+8 and so on, so the four threads together query each of the 40
    // morefs once.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kItems; i += 4) {
          // The quotes around the moref keep "vm-1" from matching vm-10 to vm-19, so exactly one
          // item is expected.
          auto got = sink.QueryPreviousCollectionRDIs(Background(), Sprintf("\"vm-%d\"", i));
          // Counted atomically because all threads write to it; it is read after the joins.
          if (!got || got->size() != 1 || (*got)[0]->ID != Sprintf("r%02d", i)) ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
  });
}

// Parsed items, features and parsed-item relations are written through the extraction sink.
TEST_F(CollectionsTest, ExtractionSinkRows) {
  std::string pdi_id;
  ASSERT_TRUE(db_->SaveCollection(
      Background(), Guest("g"), collect::Config("SSH", "g"),
      [&](dataaccess::CollectSink& sink) -> Status {
        auto rdi = dataitem::NewRawDataItem(Guest("g"), dataitem::kGuestLinux, B("x"));
        auto es = sink.SaveRDI(Background(), *rdi);
        if (!es) return es.error();
        // RAMSize and CPUName have values, HardwareVendor an error, and BIOSName and BIOSVendor a
        // missing-data error, the second one wrapped.
        dataitem::FeatureOrErrorMap m;
        m["RAMSize"] = Val(int64_t{2048}, 4, "from /proc/meminfo");
        m["CPUName"] = Val(std::string("Xeon <8>"), 2);
        m["HardwareVendor"] = Err("lshw failed");
        m["BIOSName"] =
            dataitem::NewFeaturesOrError(nullptr, features::NewErrorFeatureDataMissing("BIOSName"));
        m["BIOSVendor"] = dataitem::NewFeaturesOrError(
            nullptr,
            Errorf("wrapped: %w", features::NewErrorFeatureDataMissing("BIOSVendor", "f")));
        // The dereference assumes NewParsedDataItem succeeds.
        auto vm = *dataitem::NewParsedDataItem(*rdi, "VM", m);
        pdi_id = vm->ID;
        if (Status st = (*es)->SavePDI(Background(), *vm); !st) return st;
        // Only a missing-data entry: the item is stored without feature rows.
        dataitem::FeatureOrErrorMap only_missing;
        only_missing["RAMSize"] =
            dataitem::NewFeaturesOrError(nullptr, features::NewErrorFeatureDataMissing("RAMSize"));
        auto db = *dataitem::NewParsedDataItem(*rdi, "Database", only_missing);
        if (Status st = (*es)->SavePDI(Background(), *db); !st) return st;
        // The same relation twice is stored once.
        auto rel = dataitem::NewParsedDataItemRelation(vm, db, "VMOfDatabase");
        if (Status st = (*es)->SavePDIRelation(Background(), rel); !st) return st;
        if (Status st = (*es)->SavePDIRelation(Background(), rel); !st) return st;
        // A relation to an item not stored fails with the database's error.
        auto ghost = *dataitem::NewParsedDataItem(*rdi, "VM", {});
        // ghost was never stored, so the relation fails.
        EXPECT_FALSE((*es)->SavePDIRelation(Background(),
                                            dataitem::NewParsedDataItemRelation(vm, ghost, "x")));
        // A parsed item whose raw item is not stored fails too.
        auto orphan_rdi = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux, {});
        EXPECT_FALSE(
            (*es)->SavePDI(Background(), **dataitem::NewParsedDataItem(*orphan_rdi, "VM", {})));
        // A duplicate item stores none of its features.
        EXPECT_FALSE((*es)->SavePDI(Background(), *vm));
        return Ok();
      }));
  // 2 parsed items, vm and the Database item; the ghost, the orphan and the duplicate added none.
  EXPECT_EQ(Rows("parsed_data_items"), 2);
  // 1 relation: the second identical save did not add a row, and the relation to ghost failed.
  EXPECT_EQ(Rows("parsed_data_item_relations"), 1);
  auto rows = db_->WithReader([&](sqlite::Conn& c) {
    return c.Query(
        "SELECT feature_id, value, confidence, evidence, error FROM features WHERE pdi_id = ? "
        "ORDER BY feature_id",
        pdi_id);
  });
  ASSERT_TRUE(rows);
  // 3 feature rows for vm: both missing-data entries, wrapped or not, write no row.
  ASSERT_EQ(rows->size(), 3u);
  auto enc = db_->Encryption();
  struct Want {
    std::string id, value, evidence;
    int64_t confidence;
    std::optional<std::string> error;
  } want[] = {
      {"CPUName", "\"Xeon \\u003c8\\u003e\"", "", 2, std::nullopt},
      {"HardwareVendor", "", "", 0, "lshw failed"},
      {"RAMSize", "2048", "from /proc/meminfo", 4, std::nullopt},
  };
  for (size_t i = 0; i < 3; ++i) {
    const Row& r = (*rows)[i];
    EXPECT_EQ(r.Text("feature_id"), want[i].id);
    Bytes stored = r.Blob("value");
    EXPECT_EQ(stored.empty(), want[i].value.empty());
    if (!stored.empty()) {
      // A non-empty stored value starts with the magic number; an empty one stays empty.
      EXPECT_TRUE(model::HasMagicNumber(stored));
    }
    // Encrypted(...).String decrypts with the store's key for comparison.
    EXPECT_EQ(*r.Encrypted("value").String(*enc), want[i].value);
    EXPECT_EQ(*r.Encrypted("evidence").String(*enc), want[i].evidence);
    EXPECT_EQ(r.Int64("confidence"), want[i].confidence);
    EXPECT_EQ(r.OptText("error"), want[i].error);
  }
}

// Replays stored raw items through a new extractor, replacing their earlier parsed items and
// extracted relations.
TEST_F(CollectionsTest, ReExtractCollections) {
  // Two guests, a dummy item and a GenericAsset item, each with an extracted item.
  ASSERT_TRUE(SaveGuest("g1", "SSH", 2));
  ASSERT_TRUE(SaveGuest("g2", "SSH", 1));
  ASSERT_TRUE(db_->SaveCollection(
      Background(), Guest("x"), collect::Config("SSH", "x"),
      [&](dataaccess::CollectSink& sink) -> Status {
        auto dummy = dataitem::NewRawDataItem(Guest("x"), dataitem::kAWSVM, {});
        dummy->IsDummy = true;
        auto generic = dataitem::NewRawDataItem(Guest("x"), dataitem::kGenericAsset, B("{}"));
        for (auto& r : {dummy, generic}) {
          auto es = sink.SaveRDI(Background(), *r);
          if (!es) return es.error();
          if (Status st = (*es)->SavePDI(Background(), **dataitem::NewParsedDataItem(*r, "", {}));
              !st)
            return st;
          if (Status st = (*es)->SaveSelfRDIRelation(Background(), "VMOfApacheServer"); !st)
            return st;
        }
        return Ok();
      }));
  // 5 parsed items: 3 from the guests plus one each for the dummy and the GenericAsset item.
  ASSERT_EQ(Rows("parsed_data_items"), 5);
  // 2 relations: the VMOfApacheServer self relations of the dummy and the GenericAsset item.
  ASSERT_EQ(Rows("raw_data_item_relations"), 2);

  // Replays every non-dummy, non-generic raw item with its payload; the function rebuilds.
  std::vector<std::string> seen;
  Status st = db_->ReExtractCollections(
      Background(),
      [&](const dataitem::RawDataItemPtr& rdi, dataaccess::ExtractionSink& sink) -> Status {
        seen.push_back(rdi->Type);
        EXPECT_EQ(rdi->Data, B("payload"));
        EXPECT_TRUE(rdi->URL);
        dataitem::FeatureOrErrorMap m;
        m["RAMSize"] = Val(int64_t{1});
        if (Status s = sink.SavePDI(Background(), **dataitem::NewParsedDataItem(*rdi, "VM", m)); !s)
          return s;
        return sink.SaveSelfRDIRelation(Background(), "VMOfTomcatServer");
      });
  ASSERT_TRUE(st) << st.error().Message();
  // Only the 3 GuestLinux items are replayed; the dummy and the GenericAsset item are skipped.
  EXPECT_EQ(seen, (std::vector<std::string>(3, "GuestLinux")));
  // 3 parsed items: all 5 earlier ones are gone, including those of the skipped items.
  EXPECT_EQ(Rows("parsed_data_items"), 3);
  // The guests' 6 earlier features were replaced by one per new parsed item.
  EXPECT_EQ(Rows("features"), 3);
  EXPECT_EQ(
      Count("SELECT count(*) AS n FROM raw_data_item_relations WHERE type = 'VMOfTomcatServer' "
            "AND is_extracted = 1 AND source = target"),
      3);
  // Only the 3 new extracted relations remain; the 2 earlier self relations were removed.
  EXPECT_EQ(Rows("raw_data_item_relations"), 3);

  // The function's own error rolls back too.
  st = db_->ReExtractCollections(Background(),
                                 [&](const dataitem::RawDataItemPtr&, dataaccess::ExtractionSink&) {
                                   return Status(NewError("extractor broke"));
                                 });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "extractor broke");
  // Still 3: the results of the successful replay are kept.
  EXPECT_EQ(Rows("parsed_data_items"), 3);

  // A payload that no longer decrypts stops the replay and changes nothing.
  Exec(
      "UPDATE raw_data_items SET data = X'87518CF4B7C4172300' || randomblob(40) WHERE id = "
      "(SELECT max(id) FROM raw_data_items WHERE type = 'GuestLinux')");
  // Counts taken before the replay, to check that nothing changes.
  const int64_t pdis = Rows("parsed_data_items"), feats = Rows("features"),
                rels = Rows("raw_data_item_relations"), rdis = Rows("raw_data_items");
  int calls = 0;
  st = db_->ReExtractCollections(
      Background(), [&](const dataitem::RawDataItemPtr& rdi, dataaccess::ExtractionSink& sink) {
        ++calls;
        return sink.SavePDI(Background(), **dataitem::NewParsedDataItem(*rdi, "VM", {}));
      });
  ASSERT_FALSE(st);
  // The decryption error is returned as is.
  EXPECT_TRUE(st.error().Message().starts_with("unable to decrypt data")) << st.error().Message();
  // Every count matches the snapshot, so work done on items before the bad payload is not kept
  // either.
  EXPECT_EQ(Rows("parsed_data_items"), pdis);
  EXPECT_EQ(Rows("features"), feats);
  EXPECT_EQ(Rows("raw_data_item_relations"), rels);
  EXPECT_EQ(Rows("raw_data_items"), rdis);
}

// With no raw items the replay succeeds without calling the function.
TEST_F(CollectionsTest, ReExtractOnAStoreWithoutRawItems) {
  int calls = 0;
  ASSERT_TRUE(db_->ReExtractCollections(
      Background(), [&](const dataitem::RawDataItemPtr&, dataaccess::ExtractionSink&) {
        ++calls;
        return Ok();
      }));
  EXPECT_EQ(calls, 0);
}

// A missing key fails with a typed error; setting a key again overwrites it, and an empty value is
// stored.
TEST_F(CollectionsTest, Metadata) {
  Context ctx = Background();
  auto missing = db_->Metadata(ctx, "reported-vms");
  ASSERT_FALSE(missing);
  // The error must be a MetadataKeyNotFoundError, not only carry the message.
  auto* e = As<dataaccess::MetadataKeyNotFoundError>(missing.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(missing.error().Message(), "metadata key \"reported-vms\" not found");

  ASSERT_TRUE(db_->SetMetadata(ctx, "reported-vms", B("{\"a\":1}")));
  EXPECT_EQ(*db_->Metadata(ctx, "reported-vms"), B("{\"a\":1}"));
  ASSERT_TRUE(db_->SetMetadata(ctx, "reported-vms", B("x")));
  EXPECT_EQ(*db_->Metadata(ctx, "reported-vms"), B("x"));
  // One row after two sets of the same key, so the second set replaced the first.
  EXPECT_EQ(Rows("metadata"), 1);
  ASSERT_TRUE(db_->SetMetadata(ctx, "empty", {}));
  auto empty = db_->Metadata(ctx, "empty");
  ASSERT_TRUE(empty);
  // An empty value reads back as present and empty, not as a missing key.
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kavet::sqlite
