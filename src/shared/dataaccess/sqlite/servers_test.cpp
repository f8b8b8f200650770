/*
 * Exercises the server store through the DB methods and the shared LowerUnicode helper, using the
 * fixture database of the StoreTest base. Tests create rows with MakeServer and CreateServer, then
 * check both the converted read-back and raw columns queried with SQL, so derived columns such as
 * ip_integer and the recomputed status are seen as stored. Credentials rows must be added with
 * AddCredentials before a server can name them, since create resolves the credentials name from
 * that table. The paging test inserts rows with raw SQL inside one transaction, to get ten
 * thousand rows with NULLs, empty strings and ties in every sort column.
 */
#include "shared/dataaccess/sqlite/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::sqlite {
namespace {

using testing::MakeServer;

class ServersTest : public testing::StoreTest {};

TEST_F(ServersTest, CreateGetAndDerivedColumns) {
  AddCredentials("c1", "creds one");
  // An empty id is rejected before any lookup, and the message carries the DB.CreateServer prefix.
  auto st = db_->CreateServer(Background(), MakeServer("", "10.0.0.1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "DB.CreateServer: ID cannot be empty");

  servers::Server s = MakeServer("s1", "::ffff:192.168.1.1", "c1");
  // A cleared error job id with a non-authentication ErrorType: on read-back, ErrorType comes out
  // empty.
  s.FullCollection.LastCollectionJobIDIfError = "";
  s.FullCollection.ErrorType = "Other";  // only AuthenticationError is kept
  s.PerformanceCollection.LastSuccessfulCollectionDuration = std::chrono::seconds(5);
  s.Status = "whatever";  // recomputed
  ASSERT_TRUE(db_->CreateServer(Background(), s));
  auto got = db_->GetServer(Background(), "s1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CredentialsName, "creds one");
  EXPECT_EQ(got->Status, servers::kStatusScheduled);
  EXPECT_EQ(got->FullCollection.ErrorType, "");
  // The performance duration given on create reads back unset, and CreatedAt is filled in by the
  // store.
  EXPECT_FALSE(got->PerformanceCollection.LastSuccessfulCollectionDuration);
  EXPECT_TRUE(got->CreatedAt);
  auto rows = Query("SELECT ip_integer, vm_fingerprint FROM servers WHERE id = 's1'");
  // The IPv4-mapped address is stored as its IPv4 integer: 192·2^24 + 168·2^16 + 1·2^8 + 1 =
  // 3232235777. vm_fingerprint is NULL here, not ''.
  EXPECT_EQ(rows[0].Int64("ip_integer"), 3232235777);
  EXPECT_TRUE(rows[0].IsNull("vm_fingerprint"));

  servers::Server nocreds = MakeServer("s2", "fe80::1");
  nocreds.FullCollection.LastCollectionJobIDIfError = "job";
  ASSERT_TRUE(db_->CreateServer(Background(), nocreds));
  got = db_->GetServer(Background(), "s2");
  // Without credentials the status is MissingCredentials even though a collection job error is
  // set. A non-IPv4 address stores ip_integer 0.
  EXPECT_EQ(got->Status, servers::kStatusMissingCredentials);
  EXPECT_EQ(Query("SELECT ip_integer FROM servers WHERE id = 's2'")[0].Int64("ip_integer"), 0);

  auto missing = db_->GetServer(Background(), "nope");
  ASSERT_FALSE(missing);
  // Not-found is a domain NotFound error, checked with Is<> rather than by message.
  EXPECT_TRUE(Is<domainerrors::NotFound>(missing.error()));
  EXPECT_EQ(missing.error().Message(), "DB.GetServer: record not found");

  // Unknown credentials: nothing written.
  st = db_->CreateServer(Background(), MakeServer("s3", "10.0.0.3", "ghost"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "DB.CreateServer: record not found");
  // Only s1 and s2 exist: the failed credentials lookup left no row for s3.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM servers"), 2);
}

TEST_F(ServersTest, CreateServerIfNotExist) {
  ASSERT_TRUE(db_->CreateServer(Background(), MakeServer("a", "10.0.0.1")));
  ASSERT_TRUE(db_->CreateServer(Background(), MakeServer("b", "")));
  servers::Server fp = MakeServer("c", "10.0.0.3");
  fp.VMFingerprint = "fp";
  ASSERT_TRUE(db_->CreateServer(Background(), fp));
  // Each case tries a new server against a, b (no address) and c (fingerprint fp). A matching
  // address or fingerprint gives AlreadyExistError naming the matched id; otherwise the server is
  // created.
  struct Case {
    std::string ip, fingerprint, matched;  // matched empty: stored
  } cases[] = {
      {"10.0.0.1", "", "a"},
      {"10.0.0.9", "fp", "c"},
      {"", "", ""},  // an empty address matches no server without one
      {"10.0.0.10", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // new0, new1, and so on keep every candidate id distinct from the seeded ones.
    servers::Server s = MakeServer(Sprintf("new%d", n++), c.ip);
    s.VMFingerprint = c.fingerprint;
    auto st = db_->CreateServerIfNotExist(Background(), s);
    if (c.matched.empty()) {
      EXPECT_TRUE(st) << c.ip << ": " << st.error().Message();
      EXPECT_TRUE(db_->GetServer(Background(), s.ID)) << c.ip;
    } else {
      ASSERT_FALSE(st) << c.ip;
      auto* e = As<domainerrors::AlreadyExistError>(st.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->MatchedEntityID, c.matched);
    }
  }
}

TEST_F(ServersTest, UpdatesAndFingerprints) {
  AddCredentials("c1", "one");
  servers::Server s = MakeServer("s1", "10.0.0.1", "c1");
  s.FullCollection.LastCollectionAttemptTime = Time::Now();
  ASSERT_TRUE(db_->CreateServer(Background(), s));
  // After a no-op update, the attempt time set on create reads back unset.
  ASSERT_TRUE(db_->UpdateServer(Background(), "s1", [](servers::Server&) {}));
  auto got = db_->GetServer(Background(), "s1");
  EXPECT_FALSE(got->FullCollection.LastCollectionAttemptTime);
  auto st = db_->UpdateServer(Background(), "nope", [](servers::Server&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::NotFound>(st.error()));
  // The not-found from the inner GetServer keeps its type and gains both method prefixes.
  EXPECT_EQ(st.error().Message(), "DB.UpdateServer: DB.GetServer: record not found");

  // Credentials assignment derives the status again: servers without a failed collection are
  // scheduled, failed ones stay in error; servers not named keep theirs.
  ASSERT_TRUE(db_->CreateServer(Background(), MakeServer("s2", "10.0.0.2")));
  servers::Server failed = MakeServer("s4", "10.0.0.5");
  failed.PerformanceCollection.LastCollectionJobIDIfError = "j1";
  ASSERT_TRUE(db_->CreateServer(Background(), failed));
  ASSERT_TRUE(db_->CreateServer(Background(), MakeServer("s5", "10.0.0.6")));
  EXPECT_EQ(db_->GetServer(Background(), "s4")->Status, servers::kStatusMissingCredentials);
  // The unknown id "ghost" in the list is skipped without failing the call.
  ASSERT_TRUE(db_->UpdateServersCredentials(Background(), {"s2", "s4", "ghost"}, "c1"));
  got = db_->GetServer(Background(), "s2");
  EXPECT_EQ(got->CredentialsName, "one");
  EXPECT_EQ(got->Status, servers::kStatusScheduled);
  EXPECT_EQ(db_->GetServer(Background(), "s4")->Status, servers::kStatusError);
  EXPECT_EQ(db_->GetServer(Background(), "s5")->Status, servers::kStatusMissingCredentials);
  // An unknown credentials id fails the whole call with not-found.
  st = db_->UpdateServersCredentials(Background(), {"s2"}, "ghost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "DB.UpdateServersCredentials: record not found");

  servers::Server fresh = MakeServer("s3", "10.0.0.3");
  fresh.VMFingerprint = "fp3";
  // No row has fingerprint fp3 yet, so fresh is inserted as given and the mutator is not applied;
  // its name stays the MakeServer default.
  auto id = db_->UpdateOrCreateServerByFingerprint(
      Background(), fresh, [](servers::Server& x) { x.Name = "mutated"; }, "fp3");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "s3");
  EXPECT_EQ(db_->GetServer(Background(), "s3")->Name, "srv-s3");
  servers::Server other = MakeServer("other", "10.0.0.4");
  // Now fp3 matches s3: the mutator runs on s3, the id of s3 is returned, and other is not
  // inserted.
  id = db_->UpdateOrCreateServerByFingerprint(
      Background(), other, [](servers::Server& x) { x.Name = "mutated"; }, "fp3");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "s3");
  EXPECT_EQ(db_->GetServer(Background(), "s3")->Name, "mutated");
  EXPECT_FALSE(db_->GetServer(Background(), "other"));

  // A fingerprint that no row has gives a NotFound error.
  auto vs = db_->ServerByVSphereFingerprint(Background(), "none");
  ASSERT_FALSE(vs);
  EXPECT_TRUE(Is<domainerrors::NotFound>(vs.error()));
}

TEST_F(ServersTest, FiltersSearchAndSelections) {
  AddCredentials("c1", "Alpha");
  AddCredentials("c2", "beta");
  const Time now = Time::Now();
  servers::Server a = MakeServer("a", "10.0.0.0", "c1");
  a.OS = "Linux";
  a.FullCollection.LastCollectionJobIDIfError = "j1";
  servers::Server b = MakeServer("b", "10.0.0.255", "c2");
  b.OS = "Windows";
  b.FullCollection.LastCollectionAttemptTime = now.Add(-std::chrono::minutes(5));
  servers::Server c = MakeServer("c", "10.0.1.0");
  servers::Server d = MakeServer("d", "11.0.0.1", "c1");
  d.OS = "Windows";
  d.PerformanceCollection.LastSuccessfulCollectionTime = now.Add(-std::chrono::hours(2));
  d.FullCollection.LastSuccessfulCollectionTime = now.Add(-std::chrono::hours(48));
  for (const auto& s : {a, b, c, d}) ASSERT_TRUE(db_->CreateServer(Background(), s));
  // Set through SQL so the name holds an underscore, which is a LIKE wildcard.
  Exec("UPDATE servers SET name = 'x_y' WHERE id = 'd'");

  struct Case {
    std::string name;
    servers::PagedQuery q;
    std::vector<std::string> ids;
  };
  // Ids are sorted before comparing, since list order is not under test here. Each case also
  // checks that the count query agrees with the list.
  std::vector<Case> cases(7);
  // The search ignores case: "LIN" finds the OS "Linux".
  cases[0] = {"LIN", {}, {"a", "c"}};
  cases[0].q.TextSearch = "LIN";
  cases[1].name = "address prefix";
  // "10.0." matches a, b and c by address text, but not d at 11.0.0.1.
  cases[1].q.TextSearch = "10.0.";
  cases[1].ids = {"a", "b", "c"};
  cases[2].name = "underscore";
  cases[2].q.TextSearch = "x_y";
  cases[2].ids = {"d"};
  cases[3].name = "credentials name any case";
  // The credentials name Alpha is matched whatever the case; a and d both use c1.
  cases[3].q.TextSearch = "ALPHA";
  cases[3].ids = {"a", "d"};
  cases[4].name = "error and credentials";
  // Filters combine: a has a failed job and c1, while d has c1 but no error.
  cases[4].q.HasError = true;
  cases[4].q.CredentialsID = "c1";
  cases[4].ids = {"a"};
  cases[5].name = "no credentials";
  // Only c was created without credentials.
  cases[5].q.HasNoCredentials = true;
  cases[5].ids = {"c"};
  cases[6].name = "all";
  cases[6].ids = {"a", "b", "c", "d"};
  for (const Case& tc : cases) {
    auto page = db_->ListServers(Background(), 100, tc.q);
    ASSERT_TRUE(page) << tc.name << ": " << page.error().Message();
    std::vector<std::string> ids;
    for (const auto& s : page->Items) ids.push_back(s.ID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, tc.ids) << tc.name;
    auto n = db_->ServersCountByListQuery(Background(), tc.q);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<int64_t>(tc.ids.size())) << tc.name;
  }

  // An unknown order field is rejected as InvalidListQuery.
  servers::PagedQuery bad;
  bad.Order.Field = "Bogus";
  auto res = db_->ListServers(Background(), 0, bad);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is<domainerrors::InvalidListQuery>(res.error()));
  EXPECT_EQ(res.error().Message(), "db.ListServers: unknown column Bogus");
  servers::PagedQuery ip;
  ip.Order.Field = "IP";
  // An IP sort expects integer cursor values, so a string value fails the query instead of
  // matching nothing.
  ip.Cursor = page::Cursor{{std::string("abc")}, {page::ValueType::String}, "a"};
  res = db_->ListServers(Background(), 10, ip);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "db.ListServers: ip_integer value \"abc\" is not an int");
  // Page size 0 with an empty query returns no items and no next cursor.
  auto empty = db_->ListServers(Background(), 0, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_FALSE(empty->Cursors.Next);

  auto ips = db_->ListAllKnownIPsInRange(
      Background(),
      ranges::NewIPRangeFromInt(ip::Parse("10.0.0.0")->Uint32(), ip::Parse("10.0.0.255")->Uint32()));
  ASSERT_TRUE(ips);
  EXPECT_EQ(ips->size(), 2u);

  // Full: never collected first; b is inside its back-off window.
  auto full = db_->ListFullCollectableServers(Background(), now.Add(-std::chrono::hours(24)),
                                              now.Add(-std::chrono::hours(1)));
  ASSERT_TRUE(full);
  std::vector<std::string> ids;
  for (const auto& s : *full) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d"}));
  auto perf = db_->ListPerfCollectableServers(Background(), now.Add(-std::chrono::hours(1)));
  ASSERT_TRUE(perf);
  EXPECT_EQ(perf->size(), 3u);  // d succeeded 2 hours ago, a and b never

  // Address lookup is an exact match: the prefix "10.0.0" finds nothing.
  EXPECT_TRUE(*db_->ServerIPExists(Background(), "10.0.0.255"));
  EXPECT_FALSE(*db_->ServerIPExists(Background(), "10.0.0"));
  // Deleting an empty id list succeeds and changes nothing.
  ASSERT_TRUE(db_->DeleteServers(Background(), {}));
  ASSERT_TRUE(db_->DeleteServers(Background(), {"a", "b"}));
  // c and d remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM servers"), 2);
}

// Paging 10,000 servers by every sort field, both orders, forward and back, reaches every
// server exactly once, including servers never attempted and statuses NULL and ''.
TEST_F(ServersTest, PagingTenThousandServersVisitsEveryIdOnce) {
  // An empty credentials name and an empty schedule name put '' next to NULL in those sort
  // columns.
  AddCredentials("c1", "alpha");
  AddCredentials("c2", "");
  Exec("INSERT INTO opt_out_schedules (id, name, serialized_days) VALUES ('o1', 'night', 'null'), "
       "('o2', '', 'null')");
  const int kServers = 10000;
  ASSERT_TRUE(db_->InTransaction(Background(), [&](DB& tx) -> Status {
    return tx.WithWriter([&](Conn& c) -> Status {
      for (int i = 0; i < kServers; ++i) {
        // Ids come from a multiply-and-modulo of i printed as eight hex digits, so they are spread
        // out rather than following insertion order.
        const std::string id = Sprintf("%08x", (i * 2654435761u) % 4294967291u);
        std::optional<std::string> creds_id, creds_name, sched_id, sched_name, status;
        // The moduli mix NULL, empty and repeated values into every sort column. Names repeat
        // every 300 rows, every seventh row has no attempt time, every eleventh has no address,
        // and addresses fall in 0..1999, so paging must get through long runs of ties.
        if (i % 3 == 1) creds_id = "c1", creds_name = "alpha";
        if (i % 3 == 2) creds_id = "c2", creds_name = "";
        if (i % 4 == 1) sched_id = "o1", sched_name = "night";
        if (i % 4 == 2) sched_id = "o2", sched_name = "";
        if (i % 5 == 1) status = "";
        if (i % 5 == 2) status = "Scheduled";
        if (i % 5 == 3) status = "Error";
        std::optional<Time> last;
        if (i % 7 != 0) last = Time::FromUnix(1700000000 + (i % 50) * 3600);
        std::optional<int64_t> ip;
        if (i % 11 != 0) ip = (i * 7919) % 2000;
        // A raw insert writes the status exactly as given, including NULL and ''.
        if (auto st = c.Exec(
                "INSERT INTO servers (id, name, created_at, ip_integer, credentials_id, "
                "credentials_name, last_full_collection_attempt, opt_out_schedule_id, "
                "opt_out_schedule_name, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                id, Sprintf("name%d", i % 300), Time::Now(), ip, creds_id, creds_name, last,
                sched_id, sched_name, status);
            !st) {
          return st;
        }
      }
      return Ok();
    });
  }));
  for (const char* field : {"Name", "IP", "CredentialsName", "LastRun", "OptOutScheduleName",
                            "Status"}) {
    for (bool desc : {false, true}) {
      SCOPED_TRACE(Sprintf("%s desc=%t", field, desc));
      servers::PagedQuery q;
      q.Order.Field = field;
      q.Order.Descending = desc;
      // cursors[k] is the cursor that fetched pages[k]; the first page is fetched with none.
      std::vector<std::optional<page::Cursor>> cursors{std::nullopt};
      std::vector<std::vector<std::string>> pages;
      std::set<std::string> seen;
      // 700 per page gives 15 pages for 10,000 rows: 14 full pages and one of 200.
      const int kPage = 700;
      while (true) {
        q.Cursor = cursors.back();
        auto res = db_->ListServers(Background(), kPage, q);
        ASSERT_TRUE(res) << res.error().Message();
        std::vector<std::string> ids;
        for (const auto& s : res->Items) {
          // insert().second is false when an earlier page already returned the id.
          EXPECT_TRUE(seen.insert(s.ID).second) << "repeated " << s.ID;
          ids.push_back(s.ID);
        }
        pages.push_back(std::move(ids));
        // Stops the loop if the cursors never reach an end.
        ASSERT_LT(pages.size(), 100u) << "paging does not end";
        if (!res->Cursors.Next) break;
        cursors.push_back(res->Cursors.Next);
      }
      EXPECT_EQ(seen.size(), static_cast<size_t>(kServers));
      // Back from the last page: the previous pages come again, in reverse.
      std::optional<page::Cursor> cur = cursors.back();
      for (size_t i = pages.size() - 1; i > 0; --i) {
        q.Cursor = cur;
        auto res = db_->ListServers(Background(), kPage, q);
        ASSERT_TRUE(res);
        ASSERT_TRUE(res->Cursors.Previous) << "page " << i;
        q.Cursor = res->Cursors.Previous;
        auto prev = db_->ListServers(Background(), kPage, q);
        ASSERT_TRUE(prev);
        std::vector<std::string> ids;
        for (const auto& s : prev->Items) ids.push_back(s.ID);
        ASSERT_EQ(ids, pages[i - 1]) << "page " << i - 1;
        cur = res->Cursors.Previous;
      }
      // cur now fetches the first page, which must have no Previous cursor.
      q.Cursor = cur;
      auto first = db_->ListServers(Background(), kPage, q);
      ASSERT_TRUE(first);
      EXPECT_FALSE(first->Cursors.Previous);
    }
  }
}

TEST_F(ServersTest, LowerUnicode) {
  // Non-ASCII and ASCII capitals are both lowered; digits, spaces and dots are kept.
  EXPECT_EQ(LowerUnicode("ÄÖÜ LIN 10.0."), "äöü lin 10.0.");
  // An invalid byte is copied as is, and the text after it is still lowered.
  EXPECT_EQ(LowerUnicode("\xff" "A"), "\xff" "a");
}

}  // namespace
}  // namespace kavet::sqlite
