// The asset methods through the router over a real store.
#include <gtest/gtest.h>

#include <set>

#include "base/format.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/webserver/api/handlers_fixture_test.h"

namespace kavet::api {
namespace {

using testing::apiassets;


// Each case posts one request body and compares the whole reply text; a reply opens with a status
// code and its message, where 3 is the invalid-argument code and 5 the not-found code, as the
// credential test handler's messages show.
TEST_F(apiassets, RequestChecksAndTheirTexts) {
  const struct {
    const char* path;
    const char* body;
    const char* want;
  } cases[] = {
      {"/assets", R"([[null,"",""]])", R"([3,"'Name' is a required field"])"},
      {"/assets", R"([])", R"([3,"'Name' is a required field"])"},
      {"/assets", R"([[null,"a"]])", R"([3,"Asset Type must be specified"])"},
      {"/assets", R"([[null,"a","",2]])", R"([3,"'IP' is a required field"])"},
      {"/assets", R"([[null,"a","010.0.0.1",2]])", R"([3,"invalid IPv4 format: 010.0.0.1"])"},
      {"/assets", R"([[null,"a","10.0.0.1",2,null,null,null,null,null,null,true]])",
       R"([3,"VMware Tools is invalid for servers not discovered via vCenter collection"])"},
      {"/assets", R"([[null,"a","10.0.0.2",2,["nope"]]])",
       R"([3,"DB.GetCredentials: record not found"])"},
      {"/assets", R"([[null,"a","10.0.0.2",2,null,["nope"]]])", nullptr},
      {"/assets", R"([[null,"w","10.0.0.3",1,["key"]]])",
       R"([3,"only User-Password credentials are supported for Windows Assets."])"},
      {"/assets:list", "[101]", R"([3,"maximum page size exceeded"])"},
      {"/assets:list", R"([101,null,null,"{}"])", R"([3,"maximum page size exceeded"])"},
      {"/assets:list", R"([10,null,null,"{\"order\":{\"field\":\"Bogus\"}}"])",
       R"([3,"db.ListServers: unknown column Bogus"])"},
      {"/assets:updateOptOutSchedules", "[]", R"([3,"'Optout Schedule ID' is a required field"])"},
      {"/assets:updateOptOutSchedules", R"([null,"o"])", R"([3,"'Asset IDs' is a required field"])"},
      {"/assets:updateCredentials", "[]", R"([3,"'Asset IDs' is a required field"])"},
      {"/assets:updateCredentials", R"([["x"]])", R"([3,"'Credentials' is a required field"])"},
      {"/assets:updateCredentials", R"([["x"],[""]])", R"([3,"'Credentials ID' is a required field"])"},
      {"/assets:updateCredentials", R"([["x"],["nope"]])", R"([5,"DB.GetCredentials: record not found"])"},
      {"/collectionsReports:list", R"(["nope",[2]])", nullptr},
      {"/assets:bulkCreate", R"(["eA=="])", "[]"},
      {"/assets:delete", "[]", "[]"},
  };
  // SCOPED_TRACE puts the path and body into any failure message, so a failing row can be told
  // apart from the others in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    std::string got = Post(c.path, c.body);
    // A null want means the message text is not fixed, so only the code is checked: 3 for the
    // create path and 5 for every other path.
    if (c.want) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got.substr(0, 3), std::string(c.path) == "/assets" ? "[3," : "[5,") << got;
    }
  }
  EXPECT_EQ(Post("/assets:list", "[]"), "[]");  // nothing was stored
  // The three tokens are text that is not JSON, a cursor with no values, and a cursor with two
  // values but one value type; each must be refused.
  for (const char* bad : {"not json", R"({"cursor":{"values":[],"valueTypes":[],"id":"x"}})",
                          R"({"cursor":{"values":["a","b"],"valueTypes":[0],"id":"x"}})"}) {
    // The token is set on a request message and encoded, so its quotes need no escaping by hand in
    // the body.
    std::string got = Post("/assets:list", Encode([&] {
                             ListAssetsRequest r;
                             r.set_page_token(bad);
                             return r;
                           }()));
    // rfind with position 0 is a starts-with test: only the message prefix is fixed, and the rest
    // carries the parse detail.
    EXPECT_EQ(got.rfind(R"([3,"invalid paged query token: )", 0), 0u) << got;
  }
}

TEST_F(apiassets, CreateReadUpdateAndStatus) {
  // Given id and source are ignored; tools from vCenter pass and are stored as Manual.
  const std::string id =
      Create(R"(["given","vm","10.0.0.9",2,null,null,null,null,1,null,true,1])");
  // The server assigns its own id of 36 characters and ignores the one in the body.
  EXPECT_NE(id, "given");
  EXPECT_EQ(id.size(), 36u);
  auto s = db_->GetServer(Background(), id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Source, "Manual");
  EXPECT_EQ(s->GuestCollectionMethod, "VMwareTools");
  EXPECT_EQ(s->VMwareToolsStatus, "Installed");
  // No credentials were given, so the stored status is MissingCredentials even though the guest
  // method is VMware Tools.
  EXPECT_EQ(s->Status, "MissingCredentials");
  EXPECT_EQ(Call("GET", "/assets/" + id, ""),
            Sprintf(R"([%q,"vm","10.0.0.9",2,null,null,[5],null,3,3,true,1])", id));

  // A Windows server with key credentials: refused on create, accepted by the bulk update.
  const std::string win = Create(R"([null,"win","10.0.0.10",1])");
  // The create for win sent no credentials, so the key credentials reach it only through this bulk
  // update, which does not refuse them; both ids get the same credentials in one call.
  EXPECT_EQ(Post("/assets:updateCredentials", Sprintf(R"([[%q,%q],["key"]])", win, id)), "[]");
  EXPECT_EQ(db_->GetServer(Background(), win)->CredentialsID, "key");
  EXPECT_EQ(Decode<Asset>(Call("GET", "/assets/" + id, "")).last_collection_result().status(),
            SUCCESS);  // the status follows the credentials at once

  // An update keeps source and statistics, clears the last attempt, and may drop credentials.
  Exec("UPDATE servers SET source = 'VCenter', last_full_collection_attempt = ?, "
       "last_full_collection_success = ? WHERE id = ?",
       Time::Now(), Time::Now(), id);
  // An empty credentials id drops the credentials, and the address is given in IPv4-mapped IPv6
  // form, which the later IP checks rely on.
  EXPECT_EQ(Post("/assets/" + id, R"([[null,"renamed","::ffff:10.0.0.9",2,[""]]])"), "[]");
  s = db_->GetServer(Background(), id);
  EXPECT_EQ(s->Name, "renamed");
  EXPECT_EQ(s->Source, "VCenter");
  EXPECT_TRUE(s->FullCollection.LastSuccessfulCollectionTime);
  EXPECT_FALSE(s->FullCollection.LastCollectionAttemptTime);
  // The update body leaves out the VMware Tools flag, so the guest method falls back to SSH.
  EXPECT_EQ(s->GuestCollectionMethod, "SSH");
  EXPECT_EQ(s->Status, "MissingCredentials");
  // Updating an unknown id is a not-found error (code 5), while a read of it shows up at the HTTP
  // level as 404.
  EXPECT_EQ(Post("/assets/ghost", R"([[null,"g","10.0.0.1",2]])").substr(0, 3), "[5,");
  Call("GET", "/assets/ghost", "");
  EXPECT_EQ(last_status_, 404);

  // Addresses are compared as text.
  EXPECT_EQ(Post("/assetIPExists", R"(["10.0.0.9"])"), "[]");
  EXPECT_EQ(Post("/assetIPExists", R"(["::ffff:10.0.0.9"])"), "[true]");

  // Counts: all servers, per credentials, without credentials over all.
  EXPECT_EQ(Post("/assetsStats", "[]"), "[2,null,1]");
  // Filtered by "key" only win counts as 1; the count of servers without credentials stays over
  // all servers, so it is still 1.
  EXPECT_EQ(Post("/assetsStats", R"(["key"])"), "[1,null,1]");
  EXPECT_EQ(Post("/optOutSchedule:assetsCount", "[]"), "[2]");
  EXPECT_EQ(Post("/debugServersStats", "[]"), "[2,null,1]");

  // Collection reports: the filter's checks come after the server is found.
  EXPECT_EQ(Post("/collectionsReports:list", Sprintf("[%q]", id)),
            R"([3,"Collection history type must be specified"])");
  EXPECT_EQ(Post("/collectionsReports:list", Sprintf("[%q,[0]]", id)),
            R"([3,"unknown collection type: UNSPECIFIED"])");
  EXPECT_EQ(Post("/collectionsReports:list", Sprintf("[%q,[2]]", id)), "[]");

  // The unknown id "ghost" in the list does not fail the call; only win is deleted, leaving one
  // server.
  EXPECT_EQ(Post("/assets:delete", Sprintf(R"([[%q,"ghost"]])", win)), "[]");
  EXPECT_EQ(Decode<ListAssetsResponse>(Post("/assets:list", "[]")).total_assets_count(), 1);
}

// The three newest jobs' frames in the store's order; a frame without an asset frame is left out.
TEST_F(apiassets, CollectionReportsOfTheNewestJobs) {
  const std::string id = Create(R"([null,"vm","10.0.0.9",2])");
  const Time base = Time::FromUnix(1700000000);
  std::vector<collectionjobs::Job> jobs;
  std::vector<frames::Frame> list;
  for (int i = 1; i <= 6; ++i) {
    collectionjobs::Job j;
    j.ID = Sprintf("j%d", i);
    j.AssetID = id;
    j.Mode = collectionjobs::kModePerformance;
    j.CollectedAt = base.Add(std::chrono::hours(i));
    // Jobs run hourly, so j6 is the newest; it failed, so it is not counted among the newest
    // three, which are j5, j4 and j3.
    if (i == 6) j.Error = NewError("failed");  // the newest job failed: none of its frames
    jobs.push_back(j);
    frames::Frame f;
    f.ID = Sprintf("f%d", i);
    f.CollectionJobID = j.ID;
    f.CollectedAt = j.CollectedAt;
    f.Type = frames::kTypePerformance;
    // Frame f5 has no asset frame and is dropped, so of j5, j4 and j3 only f4 and f3 come back,
    // newest first.
    if (i != 5) f.Frame = std::make_shared<trevanta::AssetFrame>();
    list.push_back(f);
  }
  ASSERT_TRUE(db_->CreateCollectionJobs(Background(), jobs));
  ASSERT_TRUE(db_->CreateFrames(Background(), list));
  auto r = Decode<ListCollectionsScanReportsResponse>(
      Post("/collectionsReports:list", Sprintf("[%q,[3]]", id)));
  ASSERT_EQ(r.scan_reports_size(), 2);
  EXPECT_EQ(r.scan_reports(0).id(), "f4");
  EXPECT_EQ(r.scan_reports(1).id(), "f3");
  EXPECT_EQ(r.scan_reports(0).send_status(), CollectionsScanReport::PENDING);
  // All six frames are performance frames, so asking for type 2 returns nothing.
  EXPECT_EQ(Post("/collectionsReports:list", Sprintf("[%q,[2]]", id)), "[]");
  // The frame statistics count all six stored frames, including the ones the report left out.
  EXPECT_EQ(Post("/debugFramesStats", "[]"), R"([[["Performance",6]]])");
}

TEST_F(apiassets, PagingByTokens) {
  for (int i = 0; i < 25; ++i) {
    // Odd indexes (1, 3, …, 23) get "pw" credentials, which is 12 servers; the 13 even ones have
    // none.
    Create(Sprintf(R"([null,"n%02d","10.1.0.%d",2%s])", i, i, i % 2 ? R"(,["pw"])" : ""));
  }
  // Only the first request differs; each following page sends just the size and the token, yet
  // must still cover all 25 names once, so the first request's settings have to travel inside the
  // token.
  for (const char* first : {"[10]", "[10,null,[5]]", "[10,null,[5,true]]", "[10,null,[3,true]]"}) {
    SCOPED_TRACE(first);
    std::vector<std::vector<std::string>> pages;
    std::set<std::string> seen;
    std::vector<std::string> prevTokens;
    ListAssetsResponse r = Decode<ListAssetsResponse>(Post("/assets:list", first));
    EXPECT_FALSE(r.has_prev_page_token());
    while (true) {
      EXPECT_EQ(r.total_assets_count(), 25);
      pages.push_back(Names(r));
      for (const std::string& n : pages.back()) EXPECT_TRUE(seen.insert(n).second) << n;
      prevTokens.push_back(r.has_prev_page_token() ? r.prev_page_token() : "");
      if (!r.has_next_page_token()) break;
      // This guards against a token loop; 25 items in pages of 10 should take exactly 3 pages.
      ASSERT_LT(pages.size(), 5u);
      ListAssetsRequest next;
      next.set_page_size(10);
      next.set_page_token(r.next_page_token());
      r = Decode<ListAssetsResponse>(Post("/assets:list", Encode(next)));
    }
    EXPECT_EQ(seen.size(), 25u);
    ASSERT_EQ(pages.size(), 3u);
    // The previous token of page 2 gives page 1 again.
    ListAssetsRequest back;
    back.set_page_size(10);
    // prevTokens[1] is the previous-page token that page 2 returned.
    back.set_page_token(prevTokens[1]);
    EXPECT_EQ(Names(Decode<ListAssetsResponse>(Post("/assets:list", Encode(back)))), pages[0]);
  }
  // By name: ascending.
  ListAssetsResponse byName = Decode<ListAssetsResponse>(Post("/assets:list", "[10]"));
  // The names are zero-padded, so ascending text order matches the numeric order.
  EXPECT_EQ(byName.items(0).name(), "n00");
  EXPECT_EQ(byName.items(9).name(), "n09");
  // The token's filter wins over the request's.
  ListAssetsRequest filtered;
  filtered.set_page_size(5);
  filtered.mutable_filter()->set_has_no_credentials(true);
  ListAssetsResponse f = Decode<ListAssetsResponse>(Post("/assets:list", Encode(filtered)));
  // The filter leaves the 13 even-indexed servers that have no credentials.
  EXPECT_EQ(f.total_assets_count(), 13);
  filtered.set_page_token(f.next_page_token());
  // The second request asks for the "pw" credentials instead, but the total stays 13 and no item
  // has credentials, which shows the token's filter was used.
  filtered.mutable_filter()->set_has_no_credentials(false);
  filtered.mutable_filter()->set_credentials_id("pw");
  f = Decode<ListAssetsResponse>(Post("/assets:list", Encode(filtered)));
  EXPECT_EQ(f.total_assets_count(), 13);
  for (const Asset& a : f.items()) EXPECT_FALSE(a.has_credentials());
  // Page size 0: the total only.
  EXPECT_EQ(Post("/assets:list", "[0]"), "[null,null,null,25]");
}

}  // namespace
}  // namespace kavet::api
