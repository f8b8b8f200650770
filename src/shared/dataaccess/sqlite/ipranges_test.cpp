/*
 * Tests the SQLite store's IP range and scan result methods against a StoreTest fixture, which
 * supplies db_, raw Query, Exec and Count helpers, and a statement recorder. The helpers build the
 * test data: spans carry an address range, address lists carry none, and scan results share one
 * fixed timestamp. Each test seeds rows through the store and then checks them twice, once through
 * the store's own getters and once with raw SQL on ip_ranges and ip_scan_results. The tests cover
 * stored statuses, stats, paging order, status transition guards, time column semantics,
 * vocabulary translation and batching of writes.
 */
#include "service/internal/ipranges/ipranges.h"

#include <gtest/gtest.h>

#include "service/internal/ipranges/scans/scans.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::sqlite {
namespace {

using ipranges::ScannedRange;

// Dereferences the parse result unchecked, so every address literal passed in must be a valid
// dotted IPv4 address.
ip::IPv4Addr A(std::string_view s) { return *ip::Parse(s); }

ScannedRange Span(std::string id, std::string status, std::string_view from = "10.0.0.1",
                  std::string_view to = "10.0.0.9") {
  ScannedRange r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  r.Range = ranges::IPRange{A(from), A(to)};
  return r;
}
// Leaves Range unset, so the stored row reads back with no span; GetIPRange on it reports
// Range.has_value() as false.
ScannedRange List(std::string id, std::string status) {
  ScannedRange r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  return r;
}
// Status defaults to Collected and the reason to empty; every result gets the same scan time, so
// time never decides an order.
scans::Result Res(std::string range, std::string_view addr, std::string status = "Collected",
                  std::string reason = "") {
  return {std::move(range), A(addr), std::move(status), std::move(reason),
          Time::FromDate(2024, 1, 1, 0, 0, 0, 0)};
}

class IPRangesTest : public testing::StoreTest {
 protected:
  std::string StatusOf(const std::string& id) {
    auto rows = Query("SELECT status FROM ip_ranges WHERE id = ?", id);
    return rows.empty() ? "<none>" : rows[0].Text("status");
  }
  // Collects every address of a range by following Next cursors until none is returned; the
  // 100-page guard stops a cursor that never ends, and a failed page records a test failure and
  // returns what was read so far.
  std::vector<std::string> ResultIPs(const std::string& range, bool desc = false, int size = 1000) {
    scans::PagedQuery q;
    q.Order.Descending = desc;
    std::vector<std::string> out;
    for (int guard = 0; guard < 100; ++guard) {
      auto page = db_->ListIPRangeScanResults(Background(), range, size, q);
      EXPECT_TRUE(page) << page.error().Message();
      if (!page) break;
      for (const auto& r : page->Items) out.push_back(r.IP.String());
      if (!page->Cursors.Next) break;
      q.Cursor = page->Cursors.Next;
    }
    return out;
  }
};

TEST_F(IPRangesTest, CreateGetListCountDelete) {
  // An unknown status and an error text are passed in; the checks below expect the row to come
  // back as Scheduled with an empty error.
  ScannedRange odd = Span("r2", "Bogus");
  odd.Error = "not stored";
  ASSERT_TRUE(db_->CreateIPRanges(Background(), {Span("r1", "Scheduled"), odd}));
  // An empty batch succeeds without writing anything.
  EXPECT_TRUE(db_->CreateIPRanges(Background(), {}));
  auto dup = db_->CreateIPRanges(Background(), {Span("r1", "Scheduled")});
  ASSERT_FALSE(dup);
  // rfind(prefix, 0) == 0 is a starts-with check: a duplicate ID must fail with the method's name
  // as the message prefix.
  EXPECT_EQ(dup.error().Message().rfind("DB.CreateIPRanges: ", 0), 0u);

  // One result per status, so each stat counter can be checked: Collected counts as Successful,
  // CredsValidationFailed as AuthFailed, and Duplicate as Duplicate, while Pending only adds to
  // the total of 4.
  ASSERT_TRUE(db_->CreateIPAddressList(
      Background(), List("l1", "Scheduled"),
      {Res("l1", "1.1.1.1", "Collected"), Res("l1", "1.1.1.2", "CredsValidationFailed"),
       Res("l1", "1.1.1.3", "Duplicate"), Res("l1", "1.1.1.4", "Pending")}));
  auto r2 = db_->GetIPRange(Background(), "r2");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Range->Status, "Scheduled");
  EXPECT_EQ(r2->Range->Error, "");
  EXPECT_EQ(r2->Stats->ResultEntriesCount, 0);
  ASSERT_TRUE(r2->Range->Range.has_value());
  EXPECT_EQ(r2->Range->Range->End.String(), "10.0.0.9");

  auto l1 = db_->GetIPRange(Background(), "l1");
  ASSERT_TRUE(l1);
  EXPECT_FALSE(l1->Range->Range.has_value());
  EXPECT_EQ(l1->Stats->ResultEntriesCount, 4);
  EXPECT_EQ(l1->Stats->Successful, 1);
  EXPECT_EQ(l1->Stats->AuthFailed, 1);
  EXPECT_EQ(l1->Stats->Duplicate, 1);

  // An unknown ID maps to the NotFound domain error, with the method name prefixed to the message.
  auto missing = db_->GetIPRange(Background(), "zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is<domainerrors::NotFound>(missing.error()));
  EXPECT_EQ(missing.error().Message(), "DB.GetIPRange: record not found");

  // Both ranges and address lists are listed, 3 rows in all, each with its stats joined in.
  auto list = db_->ListIPRanges(Background(), 100);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  for (const auto& o : *list) {
    if (o.Range->ID == "l1") {
      EXPECT_EQ(o.Stats->Successful, 1);
    }
    if (o.Range->ID == "r1") {
      EXPECT_EQ(o.Stats->ResultEntriesCount, 0);
    }
  }
  auto n = db_->IPRangesCount(Background());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);

  // A failing result write leaves no address list behind.
  auto bad = db_->CreateIPAddressList(Background(), List("l2", "Scheduled"),
                                      {Res("l2", "2.2.2.2"), Res("nope", "2.2.2.3")});
  // The second result names the range "nope", which does not exist, so the write fails as a whole.
  ASSERT_FALSE(bad);
  EXPECT_EQ(StatusOf("l2"), "<none>");

  // Deleting an empty ID list is a no-op that succeeds.
  EXPECT_TRUE(db_->DeleteIPRanges(Background(), {}));
  ASSERT_TRUE(db_->DeleteIPRanges(Background(), {"l1"}));
  // Only l1 had results, so removing it must empty the results table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ip_scan_results"), 0);  // cascade
}

TEST_F(IPRangesTest, ListIPRangesReturnsTheOldestPageOnly) {
  std::vector<ScannedRange> all;
  // IDs are inserted in reverse, from r149 down to r000, so the insertion order matches the order
  // the test expects later.
  for (int i = 0; i < 150; ++i) all.push_back(Span(Sprintf("r%03d", 149 - i), "Scheduled"));
  ASSERT_TRUE(db_->CreateIPRanges(Background(), all));
  // Distinct creation times: r149 oldest.
  Exec(
      "UPDATE ip_ranges SET created_at = '2024-01-01 00:00:00.' || printf('%03d', 999 - "
      "CAST(substr(id, 2) AS INTEGER)) || '+00:00'");
  // The UPDATE gives each ID n the millisecond 999 - n, so r149 gets .850 and is the oldest while
  // r000 gets .999; the first 100 oldest rows therefore run from r149 to r050.
  auto list = db_->ListIPRanges(Background(), 100);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().Range->ID, "r149");
  EXPECT_EQ(list->back().Range->ID, "r050");

  // Page by page: every range once, oldest first, no cursor after the last page.
  std::vector<std::string> seen;
  std::optional<page::Cursor> cursor;
  int pages = 0;
  // The loop is capped at 5 pages; 150 rows at 100 per page must take exactly 2 pages, and the
  // second page must return no Next cursor.
  do {
    auto page = db_->ListIPRangesPage(Background(), 100, cursor);
    ASSERT_TRUE(page) << page.error().Message();
    for (const auto& o : page->Items) seen.push_back(o.Range->ID);
    cursor = page->Cursors.Next;
    ++pages;
  } while (cursor && pages < 5);
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(seen.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(seen[i], Sprintf("r%03d", 149 - i));
}

TEST_F(IPRangesTest, StateTransitions) {
  // Creates one span per status, so each transition guard below meets every starting state.
  ASSERT_TRUE(db_->CreateIPRanges(
      Background(), {Span("sched", "Scheduled"), Span("prog", "InProgress"),
                     Span("done", "Completed"), Span("stop", "Stopped"), Span("fail", "Failed")}));
  ASSERT_TRUE(db_->CreateIPAddressList(
      Background(), List("list", "Completed"),
      {Res("list", "3.3.3.1"), Res("list", "3.3.3.2", "Duplicate", "NoMatch")}));
  // Gives done and prog scan results, so the tests can show that re-scheduling and stopping delete
  // them.
  ASSERT_TRUE(db_->UpsertIPRangeScanResults(
      Background(), {Res("done", "10.0.0.1"), Res("done", "10.0.0.2"), Res("prog", "10.0.0.3")}));
  const Time t = Time::FromDate(2024, 6, 1, 12, 0, 0, 0);
  // Sets scan times on every row, so the re-schedule checks show the times being cleared rather
  // than never set.
  Exec("UPDATE ip_ranges SET last_scan_start = ?, last_scan_end = ?", t, t);
  ASSERT_TRUE(db_->UpdateIPRangesWithFailure(Background(), "fail", "Failed", "old error", t));

  const auto ids = std::vector<std::string>{"sched", "prog", "done", "stop", "fail", "list"};
  // Cases run in order against the same database, so each one starts from the state the previous
  // case left.
  struct Case {
    std::string name;
    std::function<kavet::Status()> op;
    std::string error;                        // "" for success
    std::map<std::string, std::string> want;  // statuses afterwards (others unchanged)
  };
  // The want maps list only the IDs that change; for example, after the guard case only sched has
  // moved, to InProgress, because done is not Scheduled.
  const Case cases[] = {
      {"Scheduled through the guard is not supported",
       [&] {
         return db_->UpdateIPRangesStatus(Background(), ids, {"Completed"}, "Scheduled",
                                          std::nullopt, std::nullopt);
       },
       "Not supported operation: \"use UpdateIPRangesStatusToScheduled\"",
       {}},
      {"Failed through the guard is not supported",
       [&] {
         return db_->UpdateIPRangesStatus(Background(), ids, {"InProgress"}, "Failed", std::nullopt,
                                          std::nullopt);
       },
       "Not supported operation: \"use UpdateIPRangesWithFailure\"",
       {}},
      {"guard: only the allowed current status moves",
       [&] {
         return db_->UpdateIPRangesStatus(
             Background(), {"sched", "done"}, {"Scheduled"}, "InProgress",
             ipranges::TimeUpdate{t.Add(std::chrono::hours(1))}, ipranges::TimeUpdate{});
       },
       "",
       {{"sched", "InProgress"}}},
      {"scheduling selects nothing in progress or scheduled",
       [&] {
         // By now sched and prog are both InProgress, and neither in-progress nor scheduled ranges
         // can be re-scheduled, so nothing qualifies and the call errors.
         return db_->UpdateIPRangesStatusToScheduledAndClearResults(Background(),
                                                                    {"sched", "prog"});
       },
       "None of the selected IP ranges has state valid for transition",
       {}},
      {"empty id list is a no-op",
       [&] { return db_->UpdateIPRangesStatusToScheduledAndClearResults(Background(), {}); },
       "",
       {}},
      {"re-schedule finished ranges",
       [&] { return db_->UpdateIPRangesStatusToScheduledAndClearResults(Background(), ids); },
       "",
       {{"done", "Scheduled"},
        {"stop", "Scheduled"},
        {"fail", "Scheduled"},
        {"list", "Scheduled"}}},
      {"stop the ranges in progress",
       [&] { return db_->StopInProgressIPRanges(Background()); },
       "",
       {{"prog", "Stopped"}, {"sched", "Stopped"}}},
      {"nothing left in progress",
       [&] { return db_->StopInProgressIPRanges(Background()); },
       "None of the selected IP ranges has state valid for transition",
       {}},
  };
  // The expected statuses are seeded from the database and then patched by each case's want map.
  std::map<std::string, std::string> status;
  for (const auto& id : ids) status[id] = StatusOf(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavet::Status st = c.op();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    for (const auto& [id, s] : c.want) status[id] = s;
    // Every ID is checked after every case, so a case that moves a row it should not fails here.
    for (const auto& id : ids) EXPECT_EQ(StatusOf(id), status[id]) << id;
  }
  // The messages above come from typed domain errors, which these checks confirm by type.
  EXPECT_TRUE(
      Is<domainerrors::NoIPRangesToBeUpdated>(db_->StopInProgressIPRanges(Background()).err()));
  // The Failed target is refused even when the allowed-status list is empty.
  EXPECT_TRUE(Is<domainerrors::NotSupportedOp>(
      db_->UpdateIPRangesStatus(Background(), ids, {}, "Failed", {}, {}).err()));

  // Re-scheduling cleared scan times and the old error; the span's results are gone, the
  // address list keeps one pending result per address with its scan time.
  auto fail = db_->GetIPRange(Background(), "fail");
  // fail was re-scheduled by the fourth case, which cleared its error and both scan times.
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->Range->Error, "");
  EXPECT_FALSE(fail->Range->LastScanStart.has_value());
  EXPECT_FALSE(fail->Range->LastScanEnd.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ip_scan_results WHERE range_id = 'done'"), 0);
  auto rows = Query(
      "SELECT status, fail_reason, last_scanned_at FROM ip_scan_results "
      "WHERE range_id = 'list' ORDER BY ip");
  // The address list keeps its rows across re-scheduling: both turn Pending with an empty reason
  // but still have a scan time.
  ASSERT_EQ(rows.size(), 2u);
  for (const Row& r : rows) {
    EXPECT_EQ(r.Text("status"), "Pending");
    EXPECT_EQ(r.Text("fail_reason"), "");
    EXPECT_FALSE(r.IsNull("last_scanned_at"));
  }
  // Stopping cleared the stopped span's results too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ip_scan_results WHERE range_id = 'prog'"), 0);
}

TEST_F(IPRangesTest, TimeUpdatesAndFailures) {
  ASSERT_TRUE(db_->CreateIPRanges(Background(), {Span("r", "InProgress")}));
  // Built with extra offset and zone arguments; the checks use Equal, so only the instant has to
  // survive the round trip.
  const Time t1 = Time::FromDate(2024, 6, 1, 12, 0, 0, 0, 7200, "");
  Exec("UPDATE ip_ranges SET last_scan_start = ?, last_scan_end = ?", t1, t1);
  // No update keeps the column; an update without a value writes NULL.
  ASSERT_TRUE(db_->UpdateIPRangesStatus(Background(), {"r"}, {"InProgress"}, "InProgress",
                                        ipranges::TimeUpdate{}, std::nullopt));
  // The start time was passed an empty TimeUpdate, so it becomes NULL; the end time was passed
  // nullopt, so it keeps t1.
  auto r = db_->GetIPRange(Background(), "r");
  EXPECT_FALSE(r->Range->LastScanStart.has_value());
  ASSERT_TRUE(r->Range->LastScanEnd.has_value());
  EXPECT_TRUE(r->Range->LastScanEnd->Equal(t1));
  // Not among the allowed statuses: nothing changes, no error.
  ASSERT_TRUE(db_->UpdateIPRangesStatus(Background(), {"r"}, {"Scheduled"}, "Completed",
                                        std::nullopt, std::nullopt));
  // The allowed list does not hold the current status, so the call matches no row yet still
  // succeeds.
  EXPECT_EQ(StatusOf("r"), "InProgress");

  ASSERT_TRUE(db_->UpdateIPRangesWithFailure(Background(), "r", "Failed", "first", std::nullopt));
  // An empty error text leaves the stored error as it was, while the status and end time are still
  // written.
  ASSERT_TRUE(db_->UpdateIPRangesWithFailure(Background(), "r", "Completed", "",
                                             t1.Add(std::chrono::hours(1))));
  r = db_->GetIPRange(Background(), "r");
  EXPECT_EQ(r->Range->Status, "Completed");
  EXPECT_EQ(r->Range->Error, "first");  // an empty text keeps the earlier one
  EXPECT_TRUE(r->Range->LastScanEnd->Equal(t1.Add(std::chrono::hours(1))));

  // The only range is now Completed, so the method returns an empty ID rather than an error.
  auto none = db_->GetInProgressRangeScanID(Background());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(
      db_->CreateIPRanges(Background(), {Span("b", "InProgress"), Span("a", "InProgress")}));
  auto first = db_->GetInProgressRangeScanID(Background());
  ASSERT_TRUE(first);
  // The answer is "a" even though "b" was inserted first, so insertion order does not pick the
  // range.
  EXPECT_EQ(*first, "a");
}

TEST_F(IPRangesTest, ScanResultsKeepTextualAddressOrder) {
  ASSERT_TRUE(db_->CreateIPAddressList(
      Background(), List("l", "Scheduled"),
      {Res("l", "59.154.201.250"), Res("l", "59.154.202.0"), Res("l", "20.0.0.1")}));
  // Compared as text, "1000000000" sorts before "335544321", which sorts before "999999994", so
  // numerically smaller addresses can come later.
  EXPECT_EQ(ResultIPs("l"),
            (std::vector<std::string>{"59.154.202.0", "20.0.0.1", "59.154.201.250"}));
  EXPECT_EQ(ResultIPs("l", true),
            (std::vector<std::string>{"59.154.201.250", "20.0.0.1", "59.154.202.0"}));
  EXPECT_EQ(Query("SELECT ip FROM ip_scan_results WHERE ip = '1000000000'").size(), 1u);

  ASSERT_TRUE(
      db_->CreateIPAddressList(Background(), List("s", "Scheduled"),
                               {Res("s", "100.0.0.1"), Res("s", "20.0.0.1"), Res("s", "9.0.0.1")}));
  // Expects two addresses per range, the first two in text order; "none" has no rows and is left
  // out of the map.
  auto samples = db_->IPAddressSamplesFromRanges(Background(), {"s", "l", "none"});
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 2u);
  ASSERT_EQ(samples->at("s").size(), 2u);
  EXPECT_EQ(samples->at("s")[0].String(), "9.0.0.1");
  EXPECT_EQ(samples->at("s")[1].String(), "100.0.0.1");
  EXPECT_TRUE(db_->IPAddressSamplesFromRanges(Background(), {})->empty());

  // Paging by two visits every row once, forwards and backwards.
  std::vector<scans::Result> many;
  for (int i = 0; i < 7; ++i) many.push_back(Res("p", Sprintf("%d.1.2.3", 5 + i * 20)));
  ASSERT_TRUE(db_->CreateIPAddressList(Background(), List("p", "Scheduled"), many));
  const auto all = ResultIPs("p");
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(ResultIPs("p", false, 2), all);
  scans::PagedQuery q;
  std::vector<std::optional<page::Cursor>> starts;
  // Walks forward until no Next cursor is returned, leaving q on the last page.
  for (;;) {
    auto page = db_->ListIPRangeScanResults(Background(), "p", 2, q);
    ASSERT_TRUE(page);
    if (!page->Cursors.Next) break;
    q.Cursor = page->Cursors.Next;
    starts.push_back(q.Cursor);
  }
  std::vector<std::string> back;
  // Walks back with Previous cursors from the last page, putting each page's items in front, so
  // the result must rebuild the forward order.
  for (;;) {
    auto page = db_->ListIPRangeScanResults(Background(), "p", 2, q);
    ASSERT_TRUE(page);
    std::vector<std::string> ips;
    for (const auto& r : page->Items) ips.push_back(r.IP.String());
    back.insert(back.begin(), ips.begin(), ips.end());
    if (!page->Cursors.Previous) break;
    q.Cursor = page->Cursors.Previous;
  }
  EXPECT_EQ(back, all);

  // The empty list is a no-op; deleting s removes only its results, and the range row stays.
  ASSERT_TRUE(db_->DeleteAllScanResultsOf(Background(), {}));
  ASSERT_TRUE(db_->DeleteAllScanResultsOf(Background(), {"s"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ip_scan_results WHERE range_id = 's'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ip_ranges WHERE id = 's'"), 1);
}

TEST_F(IPRangesTest, UpsertReplacesAndTranslatesVocabularies) {
  ASSERT_TRUE(db_->CreateIPRanges(Background(), {Span("r", "InProgress")}));
  // Each case gives the domain status and reason, the values expected in the columns, and the
  // values expected back when read; unknown statuses store as Collected and unknown reasons store
  // and read as empty.
  const struct {
    std::string status, reason, stored_status, stored_reason, read_status, read_reason;
  } cases[] = {
      {"CredsValidationFailed", "Stopped", "CredentialsValidationFailed", "StoppedError",
       "CredsValidationFailed", "Stopped"},
      {"Weird", "GeneralFailure", "Collected", "ValidationGeneralError", "Collected",
       "GeneralFailure"},
      {"Duplicate", "CollectionFailed", "Duplicate", "CollectionError", "Duplicate",
       "CollectionFailed"},
      {"Pending", "Odd", "Pending", "", "Pending", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        db_->UpsertIPRangeScanResults(Background(), {Res("r", "10.0.0.1", c.status, c.reason)}));
    auto rows = Query("SELECT status, fail_reason FROM ip_scan_results");
    ASSERT_EQ(rows.size(), 1u);  // replaced in place
    EXPECT_EQ(rows[0].Text("status"), c.stored_status);
    EXPECT_EQ(rows[0].Text("fail_reason"), c.stored_reason);
    auto page = db_->ListIPRangeScanResults(Background(), "r", 10, {});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->Items.size(), 1u);
    EXPECT_EQ(page->Items[0].Status, c.read_status);
    EXPECT_EQ(page->Items[0].FailReason, c.read_reason);
  }
}

TEST_F(IPRangesTest, MoreThanAThousandResultsAreOneTransactionOfTwoStatements) {
  ASSERT_TRUE(db_->CreateIPRanges(Background(), {Span("r", "InProgress")}));
  auto results = [](std::string last_range) {
    std::vector<scans::Result> out;
    for (uint32_t i = 0; i < 1001; ++i) {
      out.push_back({i == 1000 ? last_range : "r", ip::IPv4Addr(0x0A000000 + i), "Collected", "",
                     std::nullopt});
    }
    return out;
  };
  struct Case {
    std::string name, last_range;
    bool ok;
    int64_t rows;
  };
  // An unknown range on the last row makes the second statement fail, which must roll back the
  // first statement's 1000 rows.
  for (const Case& c : {Case{"the second statement fails", "no-such-range", false, 0},
                        Case{"all stored", "r", true, 1001}}) {
    SCOPED_TRACE(c.name);
    // The recorder is cleared per case, so the counts below cover only this upsert: two INSERTs
    // inside one BEGIN.
    rec_.Clear();
    kavet::Status st = db_->UpsertIPRangeScanResults(Background(), results(c.last_range));
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().Message().rfind("DB.UpsertIPRangeScanResult: ", 0), 0u);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ip_scan_results"), c.rows);
    int inserts = 0, begins = 0;
    for (const std::string& sql : Statements()) {
      if (sql.rfind("INSERT INTO ip_scan_results", 0) == 0) ++inserts;
      if (sql.rfind("BEGIN", 0) == 0) ++begins;
    }
    EXPECT_EQ(inserts, 2);
    EXPECT_EQ(begins, 1);
  }
}

}  // namespace
}  // namespace kavet::sqlite
