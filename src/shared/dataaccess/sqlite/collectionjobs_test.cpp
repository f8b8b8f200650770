/*
 * Tests the collection jobs and frames store against a real database built by the shared store
 * fixture. Each test inserts servers with AddServer, stores jobs through CreateCollectionJobs and
 * frames through CreateFrames, then checks server columns, raw rows or the store's reads. The
 * folding test gives every case a fresh server, so cases never share attempt times or counters.
 * The other tests cover frame bodies and bodies from earlier builds, pending pages and upload
 * status, server statistics, and the retention deletes.
 */
#include <gtest/gtest.h>

#include <set>

#include "cloud/trevanta/asset_frame.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/convert/gzip.h"
#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::sqlite {
namespace {

using collectionjobs::Job;
using std::chrono::hours;
using std::chrono::minutes;

// A fixed base time; other times are built by adding hours or minutes, so their order is known.
const Time kBase = Time::FromDate(2026, 3, 1, 12, 0, 0, 0);

// By default a job has a 3-second duration, so that it is counted, and has no error.
Job MakeJob(std::string id, std::string server, std::string mode, Time at,
            std::optional<Duration> d = std::chrono::seconds(3), Error err = Error(),
            std::string error_type = "") {
  Job j;
  j.ID = std::move(id);
  j.AssetID = std::move(server);
  j.Mode = std::move(mode);
  j.CollectedAt = at;
  j.Duration = d;
  j.Error = std::move(err);
  j.ErrorType = std::move(error_type);
  return j;
}

// An empty json leaves the frame without a body, which is stored as a zero-length value.
frames::Frame MakeFrame(std::string id, std::string job, std::string type, Time at,
                        std::string json = R"({"machineDetails":{"coreCount":4,"machineName":"vm"}})") {
  frames::Frame f;
  f.ID = std::move(id);
  f.CollectionJobID = std::move(job);
  f.Type = std::move(type);
  f.CollectedAt = at;
  if (!json.empty()) {
    f.Frame = std::make_shared<trevanta::AssetFrame>();
    EXPECT_TRUE(FromJSON(json, *f.Frame));
  }
  return f;
}

class JobsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Every server that AddServer inserts refers to credentials "c1", so they must exist first.
    AddCredentials("c1", "creds");
  }
  // Inserts a Scheduled server with all four attempt counters at zero and an optional stored
  // full-attempt time.
  void AddServer(const std::string& id, std::optional<Time> full_attempt = std::nullopt) {
    Exec("INSERT INTO servers (id, name, credentials_id, status, last_full_collection_attempt, "
         "full_guest_attempts_success, full_guest_attempts_error, perf_guest_attempts_success, "
         "perf_guest_attempts_error) VALUES (?, ?, 'c1', 'Scheduled', ?, 0, 0, 0, 0)",
         id, "n-" + id, convert::StoreTime(full_attempt));
  }
  // Reads the server back through the store's own scan. A missing row records a failure and gives
  // a default server.
  model::Server Row(const std::string& id) {
    auto rows = Query("SELECT * FROM servers WHERE id = ?", id);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? model::Server{} : convert::ScanServer(rows[0]);
  }
  void CreateFrames(std::vector<frames::Frame> list) {
    auto st = db_->CreateFrames(Background(), list);
    ASSERT_TRUE(st) << st.error().Message();
  }
};

// The folding of jobs into their servers' statistics, one call per case on a fresh server.
TEST_F(JobsTest, FoldingJobsIntoServers) {
  const Error boom = NewError("boom");
  // The expected server columns after a case; any optional left unset expects NULL.
  struct Want {
    std::optional<Time> full_attempt, full_success, perf_attempt, perf_success, inventory;
    std::optional<Duration> full_duration;
    std::optional<std::string> full_failed, perf_failed;
    std::string full_type, status = "Scheduled";
    uint32_t full_ok = 0, full_err = 0, perf_ok = 0, perf_err = 0;
  };
  struct Case {
    std::string name;
    std::optional<Time> stored_attempt;
    std::vector<Job> jobs;
    Want want;
  };
  std::vector<Case> cases;
  {
    // j1 fails with a kept error type and sets Error. The later performance success then gives
    // Scheduled, because the last full collection was not partial.
    Case c{"failed full with auth error, then perf success", std::nullopt,
           {MakeJob("j1", "S", "Full", kBase, std::chrono::seconds(3), boom, "AuthenticationError"),
            MakeJob("j2", "S", "Performance", kBase.Add(minutes(1)))},
           {}};
    c.want.full_attempt = kBase;
    c.want.full_failed = "j1";
    c.want.full_type = "AuthenticationError";
    c.want.perf_attempt = kBase.Add(minutes(1));
    c.want.perf_success = kBase.Add(minutes(1));
    c.want.status = "Scheduled";
    c.want.full_err = 1;
    c.want.perf_ok = 1;
    cases.push_back(c);
  }
  {
    // The error job is kept, but the filter stores the "Timeout" type as empty, and the status
    // stays Error.
    Case c{"other error type stored empty", std::nullopt,
           {MakeJob("j1", "S", "Full", kBase, std::chrono::seconds(3), boom, "Timeout")},
           {}};
    c.want.full_attempt = kBase;
    c.want.full_failed = "j1";
    c.want.status = "Error";
    c.want.full_err = 1;
    cases.push_back(c);
  }
  {
    // j2 is an hour older than the attempt j1 just set, so the times stay at kBase, but both jobs
    // are counted.
    Case c{"second older full job stored, counted, not applied", std::nullopt,
           {MakeJob("j1", "S", "Full", kBase), MakeJob("j2", "S", "Full", kBase.Add(-hours(1)))},
           {}};
    c.want.full_attempt = kBase;
    c.want.full_success = kBase;
    c.want.full_duration = std::chrono::seconds(3);
    c.want.full_ok = 2;
    cases.push_back(c);
  }
  {
    // The stored attempt equals the job time and the SQL compares with "<", so the server is
    // neither read nor counted.
    Case c{"first job not newer than the stored attempt", kBase,
           {MakeJob("j1", "S", "Full", kBase)},
           {}};
    c.want.full_attempt = kBase;
    cases.push_back(c);
  }
  {
    // Without a duration, the success time is still set but neither counter moves.
    Case c{"no duration: times and status, no counters", std::nullopt,
           {MakeJob("j1", "S", "Full", kBase, std::nullopt)},
           {}};
    c.want.full_attempt = kBase;
    c.want.full_success = kBase;
    cases.push_back(c);
  }
  {
    // Only the inventory attempt moves. The status and all counters stay as inserted.
    Case c{"inventory job", std::nullopt, {MakeJob("j1", "S", "VCenterInventory", kBase)}, {}};
    c.want.inventory = kBase;
    cases.push_back(c);
  }
  {
    // Once failed the whole call with "unsupported collection mode: AWSInventory".
    Case c{"AWS inventory job after another job of the server", std::nullopt,
           {MakeJob("j1", "S", "Full", kBase), MakeJob("j2", "S", "AWSInventory", kBase.Add(hours(1)))},
           {}};
    c.want.full_attempt = kBase;
    c.want.full_success = kBase;
    c.want.full_duration = std::chrono::seconds(3);
    c.want.full_ok = 1;
    cases.push_back(c);
  }
  const Error partial = NewError("run without root rights: partial data");
  {
    // A partial job carries an error, yet it counts as a success and sets the success time. Its id
    // and type stay in view, and the performance success keeps Warning.
    Case c{"partial full: a success that keeps its warning in view", std::nullopt,
           {MakeJob("j1", "S", "Full", kBase, std::chrono::seconds(3), partial,
                    "PartialCollection"),
            MakeJob("j2", "S", "Performance", kBase.Add(minutes(1)))},
           {}};
    c.want.full_attempt = kBase;
    c.want.full_success = kBase;
    c.want.full_duration = std::chrono::seconds(3);
    c.want.full_failed = "j1";
    c.want.full_type = "PartialCollection";
    c.want.perf_attempt = kBase.Add(minutes(1));
    c.want.perf_success = kBase.Add(minutes(1));
    c.want.status = "Warning";
    c.want.full_ok = 1;
    c.want.perf_ok = 1;
    cases.push_back(c);
  }
  {
    // The newer complete job clears the error job and type and sets Scheduled.
    Case c{"a complete full after a partial one clears the warning", std::nullopt,
           {MakeJob("j1", "S", "Full", kBase, std::chrono::seconds(3), partial,
                    "PartialCollection"),
            MakeJob("j2", "S", "Full", kBase.Add(minutes(1)))},
           {}};
    c.want.full_attempt = kBase.Add(minutes(1));
    c.want.full_success = kBase.Add(minutes(1));
    c.want.full_duration = std::chrono::seconds(3);
    c.want.full_ok = 2;
    cases.push_back(c);
  }
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, with job ids prefixed by it, so that the upsert by id never merges
    // jobs of different cases.
    const std::string sid = Sprintf("srv%d", n++);
    AddServer(sid, c.stored_attempt);
    for (Job& j : c.jobs) {
      j.AssetID = sid;
      j.ID = sid + j.ID;
    }
    // The expected error job carries the same prefix as the ids it is compared with.
    if (c.want.full_failed) c.want.full_failed = sid + *c.want.full_failed;
    auto st = db_->CreateCollectionJobs(Background(), c.jobs);
    ASSERT_TRUE(st) << st.error().Message();
    // Every job row is stored, including jobs that changed nothing on their server.
    EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM collection_jobs WHERE server_id = '%s'", sid)),
              static_cast<int64_t>(c.jobs.size()));
    model::Server s = Row(sid);
    const Want& w = c.want;
    EXPECT_EQ(s.LastFullCollectionAttempt, w.full_attempt);
    EXPECT_EQ(s.LastFullCollectionSuccess, w.full_success);
    EXPECT_EQ(s.LastFullCollectionSuccessDuration, w.full_duration);
    EXPECT_EQ(s.LastFullCollectionJobIfError, w.full_failed);
    EXPECT_EQ(s.LastFullErrorType, w.full_type);
    EXPECT_EQ(s.LastPerfCollectionAttempt, w.perf_attempt);
    EXPECT_EQ(s.LastPerfCollectionSuccess, w.perf_success);
    EXPECT_EQ(s.LastPerfCollectionJobIfError, w.perf_failed);
    EXPECT_EQ(s.LastInventoryCollectionAttempt, w.inventory);
    EXPECT_EQ(s.Status, w.status);
    EXPECT_EQ(s.FullGuestAttemptsSuccessCount, w.full_ok);
    EXPECT_EQ(s.FullGuestAttemptsErrorCount, w.full_err);
    EXPECT_EQ(s.PerfGuestAttemptsSuccessCount, w.perf_ok);
    EXPECT_EQ(s.PerfGuestAttemptsErrorCount, w.perf_err);
    // Per the check, a server rewritten by the call still has its creation time.
    EXPECT_TRUE(s.CreatedAt);
  }
  // A job of a missing server stores nothing of its call.
  auto st = db_->CreateCollectionJobs(
      Background(), {MakeJob("ok", "srv0", "Full", kBase.Add(hours(9))), MakeJob("x", "ghost", "Full", kBase)});
  EXPECT_FALSE(st);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM collection_jobs WHERE id = 'ok'"), 0);
  EXPECT_TRUE(db_->CreateCollectionJobs(Background(), {}));
  // Stored times carry UTC.
  auto rows = Query("SELECT collected_at FROM collection_jobs LIMIT 1");
  EXPECT_NE(rows[0].Text("collected_at").find("+00:00"), std::string::npos);
}

TEST_F(JobsTest, OverwritingAJobKeepsItsFrames) {
  AddServer("s");
  ASSERT_TRUE(db_->CreateCollectionJobs(Background(), {MakeJob("j", "s", "Full", kBase)}));
  CreateFrames({MakeFrame("f", "j", "Guest", kBase)});
  // The second job with the same id replaces the time and error, while the frame that points to it
  // stays.
  ASSERT_TRUE(db_->CreateCollectionJobs(
      Background(), {MakeJob("j", "s", "Full", kBase.Add(hours(1)), std::nullopt, NewError("e"))}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM frames WHERE collection_job_id = 'j'"), 1);
  auto job = db_->GetCollectionJob("j");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Error.Message(), "e");
  EXPECT_EQ(job->AssetID, "s");
  EXPECT_EQ(job->CollectedAt, kBase.Add(hours(1)));
  // Only the job with an error appears; the unknown id is simply absent.
  auto errs = db_->ListCollectionErrors({"j", "nope"});
  ASSERT_TRUE(errs);
  EXPECT_EQ(*errs, (std::map<std::string, std::string>{{"j", "e"}}));
  auto missing = db_->GetCollectionJob("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is<domainerrors::NotFound>(missing.error()));
  EXPECT_EQ(missing.error().Message(), "DB.GetCollectionJob: record not found");
}

TEST_F(JobsTest, FrameBodyIsEncryptedGzipOfItsJSON) {
  AddServer("s");
  ASSERT_TRUE(db_->CreateCollectionJobs(Background(), {MakeJob("j", "s", "Full", kBase)}));
  std::vector<frames::Frame> list = {MakeFrame("f1", "j", "Guest", kBase),
                                     MakeFrame("f2", "j", "Guest", kBase, "")};
  // CreateFrames fills in SizeBytes on the caller's frames: the JSON length for a body and 0 for
  // none.
  ASSERT_TRUE(db_->CreateFrames(Background(), list));
  const std::string json = *ToJSON(*list[0].Frame);
  EXPECT_EQ(list[0].SizeBytes, json.size());
  EXPECT_EQ(list[1].SizeBytes, 0u);

  auto rows = Query("SELECT frame, size_bytes FROM frames WHERE id = 'f1'");
  const Bytes stored = rows[0].Blob("frame");
  // The stored value starts with the encryption's magic number, and the decrypted bytes start with
  // the gzip byte 0x1f.
  EXPECT_TRUE(model::HasMagicNumber(stored));
  EXPECT_EQ(rows[0].Int64("size_bytes"), static_cast<int64_t>(json.size()));
  auto plain = model::DecryptValue(*db_->Encryption(), stored);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at(0), 0x1f);  // a gzip stream
  auto unpacked = convert::DecompressData(*plain);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(std::string(unpacked->begin(), unpacked->end()), json);

  auto f1 = db_->GetFrame(Background(), "f1");
  ASSERT_TRUE(f1) << f1.error().Message();
  ASSERT_TRUE(f1->Frame);
  EXPECT_EQ(*f1->Frame, *list[0].Frame);
  auto f2 = db_->GetFrame(Background(), "f2");
  ASSERT_TRUE(f2);
  EXPECT_FALSE(f2->Frame);
  // A frame without a body comes back with no frame, and its stored value is empty.
  EXPECT_EQ(Query("SELECT length(frame) AS n FROM frames WHERE id = 'f2'")[0].Int64("n"), 0);

  // A damaged body fails the reads.
  Exec("UPDATE frames SET frame = ? WHERE id = 'f2'", Bytes{1, 2, 3});
  EXPECT_FALSE(db_->ListFrames(Background()));
  // A gzip header cut short fails to decompress.
  EXPECT_FALSE(convert::DecompressData(Bytes{0x1f, 0x8b, 8, 0}));
}

// Rows of earlier builds hold the frame as its JSON object re-encoded as it came (members in
// their order, HTML escapes, unknown keys kept). They read into the typed records; a row whose
// frame no longer decodes fails the reads with the decoding error.
TEST_F(JobsTest, FramesOfEarlierBuildsDecode) {
  AddServer("s");
  ASSERT_TRUE(db_->CreateCollectionJobs(Background(), {MakeJob("j", "s", "Full", kBase)}));
  CreateFrames({MakeFrame("old", "j", "Guest", kBase), MakeFrame("bad", "j", "Guest", kBase)});
  // Writes a compressed and encrypted body straight into the row, bypassing CreateFrames, as rows
  // of earlier builds were stored.
  auto store_body = [&](const char* id, std::string_view json) {
    auto packed = convert::CompressData(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    ASSERT_TRUE(packed);
    auto sealed = model::EncryptValue(*db_->Encryption(), *packed);
    ASSERT_TRUE(sealed);
    Exec("UPDATE frames SET frame = ? WHERE id = ?", *sealed, std::string(id));
  };
  const std::string old_json =
      R"({"collectionType":"SOURCE_TYPE_GUEST_OS_SCAN","machineDetails":{"coreCount":2,)"
      R"("machineName":"db \u0026 cache","network":{},"guestOs":{"osName":"Debian"},"legacy":true},)"
      R"("traceToken":"t-1"})";
  // What the earlier stand-in wrote: its JSON value, encoded again, is the same text.
  ASSERT_EQ(*ToJSON(*ParseJSON(old_json)), old_json);
  store_body("old", old_json);

  auto old = db_->GetFrame(Background(), "old");
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_TRUE(old->Frame && old->Frame->MachineDetails);
  EXPECT_EQ(old->Frame->CollectionType, "SOURCE_TYPE_GUEST_OS_SCAN");
  EXPECT_EQ(old->Frame->MachineDetails->CoreCount, 2);
  EXPECT_EQ(old->Frame->MachineDetails->MachineName, "db & cache");
  EXPECT_EQ(old->Frame->MachineDetails->GuestOs->OsName, "Debian");
  EXPECT_EQ(*ToJSON(*old->Frame),
            R"({"collectionType":"SOURCE_TYPE_GUEST_OS_SCAN","machineDetails":{"coreCount":2,)"
            R"("guestOs":{"osName":"Debian"},"machineName":"db \u0026 cache","network":{}},)"
            R"("traceToken":"t-1"})");
  ASSERT_TRUE(db_->ListFrames(Background()));

  // coreCount as a string no longer decodes. The other row still reads, but both single reads of
  // this row and the full list fail with the same message.
  store_body("bad", R"({"machineDetails":{"coreCount":"2"}})");
  EXPECT_TRUE(db_->GetFrame(Background(), "old"));
  auto bad = db_->GetFrame(Background(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("json: cannot unmarshal string into Go struct field "
                                       "MachineDetails.machineDetails.coreCount of type int64"),
            std::string::npos)
      << bad.error().Message();
  auto all = db_->ListFrames(Background());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), bad.error().Message());
}

TEST_F(JobsTest, PendingPagesUploadStatusAndServerFrames) {
  AddServer("a");
  AddServer("b");
  ASSERT_TRUE(db_->CreateCollectionJobs(
      Background(), {MakeJob("ja", "a", "Performance", kBase), MakeJob("jb", "b", "Performance", kBase),
                     MakeJob("jf", "b", "Full", kBase, std::nullopt, NewError("x"))}));
  std::vector<frames::Frame> list;
  // 30 frames alternate between jobs ja and jb. Every third frame is of type Network (10 frames),
  // the rest are Performance (20), and times repeat every 7 minutes, so ties in collected_at fall
  // to the id.
  for (int i = 0; i < 30; ++i) {
    list.push_back(MakeFrame(Sprintf("f%02d", i), i % 2 ? "ja" : "jb",
                             i % 3 ? "Performance" : "Network", kBase.Add(minutes(i % 7))));
  }
  list.push_back(MakeFrame("failedjob", "jf", "Performance", kBase));
  CreateFrames(list);
  // f00 and f01 are uploaded, f02 fails for good, and f03 has a retriable error, so it stays
  // pending.
  ASSERT_TRUE(db_->UpdateFramesUploadStatus(Background(), {"f00", "f01"}, kBase, Error(), false));
  ASSERT_TRUE(db_->UpdateFramesUploadStatus(Background(), {"f02"}, std::nullopt, NewError("no"), false));
  ASSERT_TRUE(db_->UpdateFramesUploadStatus(Background(), {"f03"}, std::nullopt, NewError("later"), true));

  // 31 frames minus the three that are no longer pending leave 28. failedjob is included because
  // its job row exists.
  std::set<std::string> want;
  for (const auto& f : list) want.insert(f.ID);
  want.erase("f00");
  want.erase("f01");
  want.erase("f02");
  for (int by_server = 0; by_server < 2; ++by_server) {
    std::set<std::string> seen;
    std::optional<page::Cursor> cur;
    // With pages of 4, the 28 frames take 7 pages. The guard only stops a cursor that never ends.
    for (int guard = 0; guard < 100; ++guard) {
      page::Cursors cursors;
      if (by_server) {
        auto res = db_->ListFramesPendingExportByServerAndType(Background(), 4, cur);
        ASSERT_TRUE(res) << res.error().Message();
        for (const auto& f : res->Items) EXPECT_TRUE(seen.insert(f.Frame->ID).second);
        cursors = res->Cursors;
      } else {
        auto res = db_->ListFramesPendingExport(Background(), 4, cur);
        ASSERT_TRUE(res) << res.error().Message();
        for (const auto& f : res->Items) EXPECT_TRUE(seen.insert(f.ID).second);
        cursors = res->Cursors;
      }
      if (!cursors.Next) break;
      cur = cursors.Next;
    }
    EXPECT_EQ(seen, want) << by_server;
  }
  // Back from the last page of the pending frames: the pages come again, in reverse.
  std::vector<std::vector<std::string>> pages;
  // Keeps the cursor that opened each page, so that page i can be read again and its Previous
  // cursor compared with page i-1.
  std::vector<std::optional<page::Cursor>> cursors{std::nullopt};
  while (true) {
    auto res = db_->ListFramesPendingExport(Background(), 4, cursors.back());
    ASSERT_TRUE(res);
    pages.emplace_back();
    for (const auto& f : res->Items) pages.back().push_back(f.ID);
    if (!res->Cursors.Next) break;
    cursors.push_back(res->Cursors.Next);
  }
  for (size_t i = pages.size() - 1; i > 0; --i) {
    auto res = db_->ListFramesPendingExport(Background(), 4, cursors[i]);
    ASSERT_TRUE(res && res->Cursors.Previous);
    auto prev = db_->ListFramesPendingExport(Background(), 4, res->Cursors.Previous);
    ASSERT_TRUE(prev);
    std::vector<std::string> ids;
    for (const auto& f : prev->Items) ids.push_back(f.ID);
    EXPECT_EQ(ids, pages[i - 1]) << i;
  }
  // The total counts only pending frames, so it equals the 28 expected ids.
  auto stats = db_->FramesStatistics(Background());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->TotalFramesCount, static_cast<int64_t>(want.size()));
  // The per-type counts include uploaded and failed frames: 10 Network, and 20 plus failedjob for
  // Performance.
  auto types = db_->FramesStatisticsTest(Background());
  ASSERT_TRUE(types);
  EXPECT_EQ(types->at("Network"), 10);
  EXPECT_EQ(types->at("Performance"), 21);

  // Cleared status: pending again.
  ASSERT_TRUE(db_->UpdateFramesUploadStatus(Background(), {"f02"}, std::nullopt, Error(), false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM frames WHERE id = 'f02' AND upload_error IS NULL"), 1);

  // Job jb holds the even i, 15 frames, of which 5 are multiples of 6 and so Network, leaving 10
  // Performance frames. failedjob is left out because its job has an error.
  auto server_frames = db_->ListServerFrames(Background(), "b", "Performance", -1);
  ASSERT_TRUE(server_frames);
  for (const auto& f : *server_frames) {
    EXPECT_NE(f.ID, "failedjob");
    EXPECT_EQ(f.CollectionJobID, "");
  }
  EXPECT_EQ(server_frames->size(), 10u);
  EXPECT_TRUE(db_->ListServerFrames(Background(), "b", "Performance", 0)->empty());
  EXPECT_TRUE(db_->ListServerFrames(Background(), "nobody", "Performance", -1)->empty());
}

TEST_F(JobsTest, ServerStatistics) {
  const Time now = Time::Now();
  AddServer("recent");
  AddServer("old");
  AddServer("inventory");
  // A server without credentials counts among all servers but not among those of "c1".
  Exec("INSERT INTO servers (id, name) VALUES ('nocreds', 'n')");
  Exec("UPDATE servers SET last_full_collection_success = ?, full_guest_attempts_success = 2, "
       "last_full_collection_job_if_error = 'j', last_perf_collection_job_if_error = 'k' WHERE id = 'recent'",
       convert::StoreTime(now.Add(-hours(23))));
  Exec("UPDATE servers SET last_full_collection_success = ? WHERE id = 'old'",
       convert::StoreTime(now.Add(-hours(25))));
  Exec("UPDATE servers SET last_inventory_collection_attempt = ? WHERE id = 'inventory'",
       convert::StoreTime(now.Add(-hours(1))));
  auto s = db_->ServersStatistics(Background());
  ASSERT_TRUE(s) << s.error().Message();
  // All four servers count. Two have a full success, but only the one 23 hours ago counts as
  // active, not the one 25 hours ago.
  EXPECT_EQ(s->TotalVMs, 4);
  EXPECT_EQ(s->TotalFullCollected, 2);
  EXPECT_EQ(s->ActiveFullCollections, 1);
  EXPECT_EQ(s->ActiveInventoryCollections, 1);
  EXPECT_EQ(s->TotalPerfCollected, 0);
  EXPECT_EQ(s->FullGuestAttemptsSuccessCount, 2);
  EXPECT_EQ(*db_->ServersCount(""), 4);
  EXPECT_EQ(*db_->ServersCount("c1"), 3);
  // "recent" has an error job set, which makes it the one error server of "c1".
  EXPECT_EQ(*db_->ServersErrorCount("c1"), 1);
  EXPECT_EQ(*db_->ServersWithoutCredentialsCount(), 1);
  // With no servers left, the statistics come back as zeros rather than an error.
  Exec("DELETE FROM servers");
  s = db_->ServersStatistics(Background());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalVMs, 0);
  EXPECT_EQ(s->FullGuestAttemptsErrorCount, 0);
}

TEST_F(JobsTest, Retention) {
  // Server a: five full jobs with a frame each, N = 3. Server b: two full jobs.
  AddServer("a");
  AddServer("b");
  std::vector<Job> jobs;
  std::vector<frames::Frame> list;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(MakeJob(Sprintf("af%d", i), "a", "Full", kBase.Add(hours(i))));
    list.push_back(MakeFrame(Sprintf("faf%d", i), Sprintf("af%d", i), "Guest", kBase.Add(hours(i))));
  }
  for (int i = 0; i < 2; ++i) jobs.push_back(MakeJob(Sprintf("bf%d", i), "b", "Full", kBase.Add(hours(i))));
  // Performance jobs of a: p0..p4, oldest first. Frames of p0: uploaded; p1: pending with a
  // retriable error; p2: failed for good; p3, p4: new.
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(MakeJob(Sprintf("p%d", i), "a", "Performance", kBase.Add(hours(i))));
    list.push_back(MakeFrame(Sprintf("fp%d", i), Sprintf("p%d", i), "Performance", kBase.Add(hours(i))));
  }
  list.push_back(MakeFrame("fp0net", "p0", "Network", kBase));
  list.push_back(MakeFrame("fp0guest", "p0", "Guest", kBase));
  jobs.push_back(MakeJob("inv", "a", "VCenterInventory", kBase));
  ASSERT_TRUE(db_->CreateCollectionJobs(Background(), jobs));
  CreateFrames(list);
  // fp0 and its other frames are uploaded. fp1 is pending with a retriable error, and fp2 has
  // failed for good.
  ASSERT_TRUE(db_->UpdateFramesUploadStatus(Background(), {"fp0", "fp0net", "fp0guest"}, kBase, Error(), false));
  ASSERT_TRUE(db_->UpdateFramesUploadStatus(Background(), {"fp1"}, std::nullopt, NewError("r"), true));
  ASSERT_TRUE(db_->UpdateFramesUploadStatus(Background(), {"fp2"}, std::nullopt, NewError("f"), false));

  auto ids = [&](std::string_view table) {
    std::set<std::string> out;
    for (const auto& r : Query(Sprintf("SELECT id FROM %s", table))) out.insert(r.Text("id"));
    return out;
  };

  // Keeps the newest 3 full jobs of each server: a loses af0 and af1 with their frames, b keeps
  // both of its jobs, and the inventory job is not of this mode.
  ASSERT_TRUE(db_->DeleteOldCollections(Background(), "Full", 3));
  auto j = ids("collection_jobs");
  EXPECT_FALSE(j.count("af0") || j.count("af1"));
  EXPECT_TRUE(j.count("af2") && j.count("af4") && j.count("bf0") && j.count("bf1") && j.count("inv"));
  auto f = ids("frames");
  EXPECT_FALSE(f.count("faf0") || f.count("faf1"));
  EXPECT_TRUE(f.count("faf2"));

  // An empty list of frame types is refused with an error instead of deleting every type.
  auto st = db_->DeleteNonPendingFrames(Background(), "Performance", {}, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "frameTypes cannot be empty");
  // Deletes non-pending frames of the listed types whose jobs are older than the mode's newest 3
  // per server, here p0 and p1.
  ASSERT_TRUE(db_->DeleteNonPendingFrames(Background(), "Performance", {"Performance", "Network"}, 3));
  f = ids("frames");
  EXPECT_FALSE(f.count("fp0") || f.count("fp0net"));  // finished, beyond the newest 3
  EXPECT_TRUE(f.count("fp0guest"));                   // another type
  EXPECT_TRUE(f.count("fp1"));                        // pending (retriable error)
  EXPECT_TRUE(f.count("fp2"));                        // failed for good, but among the newest 3
  EXPECT_TRUE(ids("collection_jobs").count("p0"));

  // Older performance jobs go only once they have no frames at all, so p0 stays while its guest
  // frame is there.
  ASSERT_TRUE(db_->DeleteOldCollectionsWithoutFrames(Background(), "Performance", 3));
  EXPECT_TRUE(ids("collection_jobs").count("p0"));  // still has its guest frame
  EXPECT_TRUE(ids("collection_jobs").count("p1"));  // still has its pending frame
  Exec("DELETE FROM frames WHERE id = 'fp0guest'");
  ASSERT_TRUE(db_->DeleteOldCollectionsWithoutFrames(Background(), "Performance", 3));
  j = ids("collection_jobs");
  EXPECT_FALSE(j.count("p0"));
  EXPECT_TRUE(j.count("p1") && j.count("p2") && j.count("p4"));

  // Age deletes: a network frame of 13 hours goes, one of 11 hours stays, whatever their state.
  const Time now = Time::Now();
  CreateFrames({MakeFrame("n13", "p4", "Network", now.Add(-hours(13))),
                MakeFrame("n11", "p4", "Network", now.Add(-hours(11)))});
  // Deletes Network frames collected before the cutoff, whatever their upload state.
  ASSERT_TRUE(db_->DeleteOldFrames(Background(), "Network", now.Add(-hours(12))));
  f = ids("frames");
  EXPECT_FALSE(f.count("n13"));
  EXPECT_TRUE(f.count("n11"));

  // Equal times: exactly N remain. N = 0 deletes every job of the mode.
  AddServer("c");
  ASSERT_TRUE(db_->CreateCollectionJobs(
      Background(), {MakeJob("c1", "c", "Full", kBase), MakeJob("c2", "c", "Full", kBase),
                     MakeJob("c3", "c", "Full", kBase)}));
  // Three jobs share a time, yet exactly two remain, so ties do not keep extra jobs.
  ASSERT_TRUE(db_->DeleteOldCollections(Background(), "Full", 2));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM collection_jobs WHERE server_id = 'c'"), 2);
  // With N of 0, every job of the mode goes, here the one inventory job.
  ASSERT_TRUE(db_->DeleteOldCollections(Background(), "VCenterInventory", 0));
  EXPECT_FALSE(ids("collection_jobs").count("inv"));

  // Deleting a server removes its jobs and their frames.
  ASSERT_TRUE(db_->DeleteServers(Background(), {"a"}));
  // Every remaining frame belonged to a job of a, so none are left after its deletion.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM collection_jobs WHERE server_id = 'a'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM frames"), 0);
}

}  // namespace
}  // namespace kavet::sqlite
