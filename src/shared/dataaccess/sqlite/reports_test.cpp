/*
 * Tests the SQLite reports store on the StoreTest fixture's database. It covers lookups and saves
 * under the rule that creation time never changes once stored, the bulk status change reached
 * through ForceFailAllInProgressReports, the file listing and delete, and cursor paging in both
 * directions over each sort field. The fixture's Upsert asserts that a save succeeds, and Make
 * builds a CSV report named after its id. rec_ and Statements() let a test prove that a call ran
 * no SQL at all.
 */
#include "service/internal/reports/reports.h"

#include <gtest/gtest.h>

#include "service/internal/reports/force_fail.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::sqlite {
namespace {

using reports::Report;

class ReportsTest : public testing::StoreTest {
 protected:
  void Upsert(const Report& r) {
    auto st = db_->UpsertReport(Background(), r);
    // An ASSERT inside a helper ends only the helper; the calling test keeps running after a
    // failure.
    ASSERT_TRUE(st) << st.error().Message();
  }
  // created defaults to absent, so the store fills in the time of insertion.
  static Report Make(std::string id, std::string status, std::optional<Time> created = {}) {
    Report r;
    r.ID = std::move(id);
    r.Name = "report " + r.ID;
    r.ReportType = reports::kTypeCSV;
    r.ReportStatus = std::move(status);
    r.CreatedAt = created;
    return r;
  }
};

TEST_F(ReportsTest, GetUpsertAndUpdate) {
  auto missing = db_->GetReport(Background(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is<domainerrors::NotFound>(missing.error()));
  // The message is the call's prefix followed by the not-found text.
  EXPECT_EQ(missing.error().Message(), "DB.GetReport: record not found");

  const Time before = Time::Now();
  Report r = Make("r1", reports::kStatusInProgress);
  r.FramesExportDirPath = "/out";
  Upsert(r);
  auto got = db_->GetReport(Background(), "r1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->CreatedAt.has_value());  // the insertion time
  // Allows one second of slack between this clock read and the one taken in SaveReport.
  EXPECT_FALSE(got->CreatedAt->Before(before.Add(-std::chrono::seconds(1))));
  EXPECT_EQ(got->FramesExportDirPath, "/out");
  const Time created = *got->CreatedAt;

  // The change function cannot move the creation time; everything else is saved.
  ASSERT_TRUE(db_->UpdateReport(Background(), "r1", [](Report& rep) {
    // Set to a far-past date to show that UpdateReport does not save it.
    rep.CreatedAt = Time::FromDate(2000, 1, 1, 0, 0, 0, 0);
    rep.ReportStatus = reports::kStatusCompleted;
    rep.FileName = "out.csv";
    rep.FramesExportCompletedFrames = 7;
  }));
  got = db_->GetReport(Background(), "r1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->CreatedAt->Equal(created));
  EXPECT_EQ(got->ReportStatus, reports::kStatusCompleted);
  EXPECT_EQ(got->FileName, "out.csv");
  EXPECT_EQ(got->FramesExportCompletedFrames, 7);

  // A second upsert of the same id overwrites, keeping the creation time.
  Report again = Make("r1", reports::kStatusFailed, Time::FromDate(2001, 1, 1, 0, 0, 0, 0));
  // Same id, another status and an explicit creation time: the status changes and the creation
  // time stays.
  Upsert(again);
  got = db_->GetReport(Background(), "r1");
  EXPECT_EQ(got->ReportStatus, reports::kStatusFailed);
  EXPECT_TRUE(got->CreatedAt->Equal(created));

  // For a missing id the change function must never run; FAIL inside it would fail the test.
  auto st = db_->UpdateReport(Background(), "gone", [](Report&) { FAIL(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::NotFound>(st.error()));
  // The NotFound kind survives both wrappings, and each layer adds its own prefix.
  EXPECT_EQ(st.error().Message(), "DB.UpdateReport: DB.GetReport: record not found");
}

TEST_F(ReportsTest, BatchUpdateReportsStatusChangesOnlyInProgressReports) {
  // Each case gives an id, the stored status and the status expected afterwards. Only IN_PROGRESS
  // rows move to FAILED.
  const struct {
    std::string id, status, want;
  } cases[] = {
      {"a", reports::kStatusInProgress, reports::kStatusFailed},
      {"b", reports::kStatusCompleted, reports::kStatusCompleted},
      {"c", reports::kStatusInProgress, reports::kStatusFailed},
      {"d", reports::kStatusUnknown, reports::kStatusUnknown},
      {"e", reports::kStatusFailed, reports::kStatusFailed},
  };
  for (const auto& c : cases) Upsert(Make(c.id, c.status));
  // The call goes through the InstalledModeDAL interface, the same way start-up holds the store.
  dataaccess::InstalledModeDAL& store = *db_;  // as start-up holds it
  ASSERT_TRUE(reports::ForceFailAllInProgressReports(Background(), store));
  for (const auto& c : cases) {
    auto got = db_->GetReport(Background(), c.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ReportStatus, c.want) << c.id;
  }
  // No row matches: not an error.
  EXPECT_TRUE(db_->BatchUpdateReportsStatus(Background(), reports::kStatusInProgress,
                                            reports::kStatusFailed));
}

TEST_F(ReportsTest, ListReportsFilesAndDelete) {
  auto none = db_->ListReportsFiles(Background(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  Report r = Make("r1", reports::kStatusCompleted, Time::Now());
  r.FileName = "f.html";
  r.FramesExportDirPath = "dir";
  Upsert(r);
  Upsert(Make("r2", reports::kStatusCompleted));
  // "missing" has no row and r2 is not requested, so exactly one report comes back.
  auto files = db_->ListReportsFiles(Background(), {"r1", "missing"});
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].ID, "r1");
  EXPECT_EQ((*files)[0].Name, "report r1");
  EXPECT_EQ((*files)[0].FileName, "f.html");
  EXPECT_EQ((*files)[0].FramesExportDirPath, "dir");
  // Columns that ListReportsFiles does not select stay empty.
  EXPECT_EQ((*files)[0].ReportStatus, "");
  EXPECT_EQ((*files)[0].ReportType, "");
  EXPECT_FALSE((*files)[0].CreatedAt.has_value());

  // Clearing the recorder lets the next check prove that an empty delete runs no statement.
  rec_.Clear();
  EXPECT_TRUE(db_->DeleteReports(Background(), {}));
  EXPECT_TRUE(Statements().empty());
  ASSERT_TRUE(db_->DeleteReports(Background(), {"r1", "missing"}));
  // r2 remains, and the unknown id does not make the delete fail.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reports"), 1);
}

TEST_F(ReportsTest, ListReportsPagesBySortField) {
  // Each row's creation time is t0 plus its minutes, which gives creation order r2, r1, r4, r5,
  // r3.
  const Time t0 = Time::FromDate(2024, 3, 1, 10, 0, 0, 0);
  // Status values with ties, broken by ascending id.
  const struct {
    std::string id, status;
    int minutes;
  } rows[] = {{"r5", "FAILED", 3},
              {"r1", "COMPLETED", 1},
              {"r3", "IN_PROGRESS", 4},
              {"r2", "FAILED", 0},
              {"r4", "COMPLETED", 2}};
  for (const auto& r : rows) {
    Upsert(Make(r.id, r.status, t0.Add(std::chrono::minutes(r.minutes))));
  }
  struct Case {
    std::string field;
    bool desc;
    std::vector<std::string> want;
  };
  // The expected full order per case. Status ascending is COMPLETED r1, r4; FAILED r2, r5;
  // IN_PROGRESS r3. Descending reverses the groups but keeps ids ascending within each group.
  const Case cases[] = {
      {"ReportStatus", true, {"r3", "r2", "r5", "r1", "r4"}},
      {"ReportStatus", false, {"r1", "r4", "r2", "r5", "r3"}},
      {"", false, {"r2", "r1", "r4", "r5", "r3"}},
      {"CreatedAt", true, {"r3", "r5", "r4", "r1", "r2"}},
      {"Name", false, {"r1", "r2", "r3", "r4", "r5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + (c.desc ? " desc" : " asc"));
    reports::PagedQuery q;
    q.Order.Field = c.field;
    q.Order.Descending = c.desc;
    std::vector<std::string> seen;
    // Holds the cursor that opened each page, with nullopt for the first page.
    std::vector<std::optional<page::Cursor>> starts = {std::nullopt};
    // Five rows at two per page take three pages. The guard stops the loop if Next never runs out.
    for (int guard = 0; guard < 10; ++guard) {
      auto page = db_->ListReports(Background(), 2, q);
      ASSERT_TRUE(page) << page.error().Message();
      for (const Report& r : page->Items) seen.push_back(r.ID);
      if (!page->Cursors.Next) break;
      q.Cursor = page->Cursors.Next;
      starts.push_back(q.Cursor);
    }
    EXPECT_EQ(seen, c.want);
    // Backwards from the last page: the previous cursor names the page before.
    q.Cursor = starts.back();
    // The last page holds one row. Its Previous cursor should reopen the middle page, whose first
    // item is third in the expected order.
    auto last = db_->ListReports(Background(), 2, q);
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->Cursors.Previous.has_value());
    q.Cursor = last->Cursors.Previous;
    auto prev = db_->ListReports(Background(), 2, q);
    ASSERT_TRUE(prev);
    ASSERT_EQ(prev->Items.size(), 2u);
    EXPECT_EQ(prev->Items[0].ID, c.want[2]);
  }

  reports::PagedQuery bad;
  bad.Order.Field = "Size";
  // Rejected before any query, with the raw field name in the message.
  auto err = db_->ListReports(Background(), 2, bad);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is<domainerrors::InvalidListQuery>(err.error()));
  EXPECT_EQ(err.error().Message(), "db.ListReports: unknown column Size");

  rec_.Clear();
  // page_size 0 gives an empty page with no cursors and runs no SQL.
  auto empty = db_->ListReports(Background(), 0, reports::PagedQuery{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_FALSE(empty->Cursors.Next.has_value());
  EXPECT_FALSE(empty->Cursors.Previous.has_value());
  EXPECT_TRUE(Statements().empty());
}

}  // namespace
}  // namespace kavet::sqlite
