/*
 * Checks the JSON keys of the list queries. The reports query writes an unset cursor as null and
 * its order under "field" and "desc". The credentials query reads a target filter, an order and a
 * cursor.
 */
#include "service/internal/reports/reports.h"

#include <gtest/gtest.h>

#include "service/internal/credentials/credentials.h"

namespace kavet::reports {
namespace {

TEST(ListQueriesTest, JSONKeys) {
  PagedQuery q;
  q.Order.Field = kSortCreatedAt;
  EXPECT_EQ(*ToJSON(q), R"({"cursor":null,"order":{"field":"CreatedAt","desc":false}})");

  credentials::PagedQuery cq;
  ASSERT_TRUE(FromJSON(R"({"target":"aws","order":{"field":"Target","desc":true},)"
                       R"("cursor":{"values":[null],"valueTypes":[2],"id":"c9"}})",
                       cq)
                  .has_value());
  EXPECT_EQ(cq.TargetFilter, credentials::kTargetAWS);
  EXPECT_EQ(cq.Order.Field, credentials::kSortTarget);
  EXPECT_TRUE(cq.Order.Descending);
  ASSERT_TRUE(cq.Cursor.has_value());
  EXPECT_EQ(cq.Cursor->ID, "c9");
  // On output the keys come out as cursor, order, target, whatever order they were read in.
  EXPECT_EQ(*ToJSON(cq), R"({"cursor":{"values":[null],"valueTypes":[2],"id":"c9"},)"
                         R"("order":{"field":"Target","desc":true},"target":"aws"})");
}

}  // namespace
}  // namespace kavet::reports
