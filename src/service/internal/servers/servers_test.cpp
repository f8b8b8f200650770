/*
 * Table tests of a server record's error flags across its full and performance collections, and of
 * PagedQuery: its cursor set through the page::QueryWithCursor interface, and its JSON form in
 * both directions. Each case builds a fresh Server and sets only the four error fields, so the
 * expectations rest on those alone.
 */
#include "service/internal/servers/servers.h"

#include <gtest/gtest.h>

namespace kavet::servers {
namespace {

TEST(ServerTest, ErrorFlags) {
  struct Case {
    const char* full_job;
    const char* full_type;
    const char* perf_job;
    const char* perf_type;
    bool auth;
    bool has_error;
    const char* error_job;
  };
  const char* kAuth = collectionjobs::kAuthenticationError;
  // A failed full collection decides both the job ID and the authentication flag, even when the
  // performance collection failed with an authentication error. The performance collection's job
  // counts only when the full collection has no failed job. An error type with no failed job
  // raises no flag.
  const Case cases[] = {
      {"", "", "", "", false, false, ""},
      {"", "", "p1", kAuth, true, true, "p1"},
      {"f1", "", "p1", kAuth, false, true, "f1"},  // the full collection decides
      {"f1", kAuth, "", "", true, true, "f1"},
      {"f1", kAuth, "p1", "", true, true, "f1"},
      {"", kAuth, "", kAuth, false, false, ""},  // a type without a failed job counts nothing
      {"", "", "p1", "", false, true, "p1"},
  };
  for (const Case& c : cases) {
    Server s;
    s.FullCollection.LastCollectionJobIDIfError = c.full_job;
    s.FullCollection.ErrorType = c.full_type;
    s.PerformanceCollection.LastCollectionJobIDIfError = c.perf_job;
    s.PerformanceCollection.ErrorType = c.perf_type;
    SCOPED_TRACE(testing::Message() << c.full_job << "/" << c.full_type << " " << c.perf_job
                                    << "/" << c.perf_type);
    EXPECT_EQ(s.AuthenticationError(), c.auth);
    EXPECT_EQ(s.HasError(), c.has_error);
    EXPECT_EQ(s.ErrorJobID(), c.error_job);
  }
}

TEST(ServerTest, PagedQuerySetCursor) {
  PagedQuery q;
  // Calling through the base interface checks that PagedQuery's override stores the cursor and
  // that nullopt clears it.
  page::QueryWithCursor& iface = q;
  page::Cursor c;
  c.ID = "row-7";
  iface.SetCursor(c);
  ASSERT_TRUE(q.Cursor.has_value());
  EXPECT_EQ(q.Cursor->ID, "row-7");
  iface.SetCursor(std::nullopt);
  EXPECT_FALSE(q.Cursor.has_value());
}

TEST(ServerTest, PagedQueryJSON) {
  PagedQuery q;
  q.Order.Field = kSortLastRun;
  q.Order.Descending = true;
  q.TextSearch = "db";
  q.HasError = true;
  EXPECT_EQ(*ToJSON(q),
            R"({"cursor":null,"order":{"field":"LastRun","desc":true},"credentialsId":"",)"
            R"("optOutScheduleId":"","textSearch":"db","hasError":true,"hasNoCredentials":false})");

  PagedQuery back;
  // These keys differ in case from the ones ToJSON writes, so reading is expected to match names
  // regardless of case; absent fields such as desc keep their defaults.
  ASSERT_TRUE(FromJSON(R"({"Cursor":{"values":["b"],"valueTypes":[0],"id":"x"},)"
                       R"("ORDER":{"Field":"Name"},"hasnocredentials":true})",
                       back)
                  .has_value());
  ASSERT_TRUE(back.Cursor.has_value());
  EXPECT_EQ(back.Cursor->ID, "x");
  EXPECT_EQ(back.Order.Field, "Name");
  EXPECT_FALSE(back.Order.Descending);
  EXPECT_TRUE(back.HasNoCredentials);
}

}  // namespace
}  // namespace kavet::servers
