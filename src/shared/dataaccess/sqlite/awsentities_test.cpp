/*
 * Tests the AWS entity store on the StoreTest fixture. One test runs two threads of
 * read-modify-write updates against one entity and checks that neither thread's changes are lost.
 * The other walks through create, read, update, list and delete, and checks the stored JSON, the
 * kept created_at, error messages and their wrapping, and which statements run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "service/internal/aws/aws.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::sqlite {
namespace {

class AWSEntitiesTest : public testing::StoreTest {};

// An API update and a finishing collection at the same time: each update reads, changes and saves
// in one transaction, so neither overwrites the other's fields.
TEST_F(AWSEntitiesTest, ConcurrentUpdatesKeepEachOthersFields) {
  aws::Entity e;
  e.ID = "acct";
  e.UseHostConfig = true;
  ASSERT_TRUE(db_->CreateAWSEntity(Background(), e));
  constexpr int kRounds = 100;
  // Counts failed updates from both threads; the test expects none.
  std::atomic<int> failed{0};
  std::thread api([&] {
    for (int i = 0; i < kRounds; ++i) {
      Status st = db_->UpdateAWSEntity(Background(), "acct", [&](aws::Out& o) {
        o.AWSEntity->Tags.push_back("k" + std::to_string(i));
        // The two threads touch different fields, tags here and TotalVMs there, so a lost update
        // would leave fewer than kRounds of one or the other.
        o.LastCollection.reset();
      });
      if (!st) ++failed;
    }
  });
  std::thread job([&] {
    for (int i = 0; i < kRounds; ++i) {
      Status st = db_->UpdateAWSEntity(Background(), "acct", [&](aws::Out& o) {
        ++o.TotalVMs;
        o.InProgress = false;
      });
      if (!st) ++failed;
    }
  });
  api.join();
  job.join();
  EXPECT_EQ(failed.load(), 0);
  auto got = db_->GetAWSEntity(Background(), "acct");
  ASSERT_TRUE(got) << got.error().Message();
  // 100 tags and a TotalVMs of 100 show that all 200 updates kept the other thread's work.
  EXPECT_EQ(got->AWSEntity->Tags.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(got->TotalVMs, kRounds);
}

TEST_F(AWSEntitiesTest, CreateReadUpdateListDelete) {
  // rec_ records executed statements; clearing it lets the empty-ID check prove that no SQL ran.
  rec_.Clear();
  auto st = db_->CreateAWSEntity(Background(), aws::Entity{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "DB.CreateAWSEntity: AWS Entity ID is empty");
  EXPECT_TRUE(Statements().empty());

  AddCredentials("key", "aws-key");
  aws::Entity e;
  e.ID = "acct";
  e.CredentialsID = "key";
  e.Regions = {"us-east-1"};
  e.Tags = {"env=<prod>&"};
  ASSERT_TRUE(db_->CreateAWSEntity(Background(), e));
  auto rows = Query("SELECT regions, tags FROM aws_entities");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text("regions"), R"(["us-east-1"])");
  EXPECT_EQ(rows[0].Text("tags"), R"(["env=\u003cprod\u003e\u0026"])");

  auto got = db_->GetAWSEntity(Background(), "acct");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->AWSEntity->CredentialsName, "aws-key");
  EXPECT_EQ(got->AWSEntity->Regions, e.Regions);
  EXPECT_EQ(got->AWSEntity->Tags, e.Tags);
  EXPECT_FALSE(got->InProgress);
  EXPECT_FALSE(got->CollectionError);
  EXPECT_EQ(got->TotalVMs, 0);
  ASSERT_TRUE(got->CreatedAt.has_value());
  const Time created = *got->CreatedAt;

  ASSERT_TRUE(db_->UpdateAWSEntity(Background(), "acct", [](aws::Out& o) {
    o.InProgress = true;
    o.TotalVMs = 3;
    o.CollectionWarning = NewError("partial");
    o.ErrorType = "AuthenticationError";
    o.AWSEntity->Regions.clear();
    // CreatedAt is changed here, but the upsert never writes it, so the read below still returns
    // the first timestamp.
    o.CreatedAt = Time::FromDate(1999, 1, 1, 0, 0, 0, 0);
  }));
  got = db_->GetAWSEntity(Background(), "acct");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->InProgress);
  EXPECT_EQ(got->TotalVMs, 3);
  EXPECT_EQ(got->CollectionWarning.Message(), "partial");
  EXPECT_EQ(got->ErrorType, "AuthenticationError");
  EXPECT_TRUE(got->AWSEntity->Regions.empty());
  EXPECT_TRUE(got->CreatedAt->Equal(created));
  // An emptied region list is stored as NULL rather than as an empty JSON array.
  EXPECT_TRUE(Query("SELECT regions FROM aws_entities")[0].IsNull("regions"));

  // Unparsable lists read as none.
  Exec("UPDATE aws_entities SET tags = 'not json'");
  EXPECT_TRUE(db_->GetAWSEntity(Background(), "acct")->AWSEntity->Tags.empty());

  // The callback fails the test if it runs; a missing id must stop at the read, and the NotFound
  // type must survive both wrappings.
  auto missing = db_->UpdateAWSEntity(Background(), "none", [](aws::Out&) { FAIL(); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is<domainerrors::NotFound>(missing.error()));
  EXPECT_EQ(missing.error().Message(), "DB.UpdateAWSEntity: DB.GetAWSEntity: record not found");

  aws::Entity host;
  host.ID = "host";
  host.UseHostConfig = true;
  ASSERT_TRUE(db_->CreateAWSEntity(Background(), host));
  auto list = db_->ListAWSEntities(Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, std::string> names;
  for (const auto& o : *list) names[o.AWSEntity->ID] = o.AWSEntity->CredentialsName;
  // The entity without credentials lists with an empty name, from the LEFT JOIN's NULL.
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"acct", "aws-key"}, {"host", ""}}));

  // Deleting the credentials clears the id; the entity then reads without a name.
  Exec("DELETE FROM credentials WHERE id = 'key'");
  got = db_->GetAWSEntity(Background(), "acct");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AWSEntity->CredentialsID, "");
  EXPECT_EQ(got->AWSEntity->CredentialsName, "");

  // A credentials id that names no row fails the read.
  Exec("PRAGMA foreign_keys = OFF");
  Exec("UPDATE aws_entities SET credentials_id = 'ghost' WHERE id = 'host'");
  Exec("PRAGMA foreign_keys = ON");
  auto ghost = db_->GetAWSEntity(Background(), "host");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().Message(),
            "db.conn.First: failed to get AWS entity credentials: record not found");

  rec_.Clear();
  // An empty id list runs no statement at all.
  EXPECT_TRUE(db_->DeleteAWSEntities(Background(), {}));
  EXPECT_TRUE(Statements().empty());
  ASSERT_TRUE(db_->DeleteAWSEntities(Background(), {"acct", "host"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM aws_entities"), 0);
}

}  // namespace
}  // namespace kavet::sqlite
