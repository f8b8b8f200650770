// The credentials methods through the router over a real store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "service/webserver/api/handlers_fixture_test.h"

namespace kavet::api {
namespace {

class apicredentials : public testing::HandlerTest {
 protected:
  // Creates password credentials; the new id.
  std::string CreatePassword(const std::string& name, int target = 2,
                             const std::string& password = "pw") {
    // The credentials array as the tests use it: id, name, a user and password pair, a certificate
    // of user, passphrase and key, then the target number. Target 2 reads back as the "vm" record
    // kind and 3 as "aws".
    std::string body = Post("/credentials", Sprintf(R"([[null,%q,["root",%q],null,%d]])", name,
                                                     password, target));
    EXPECT_EQ(last_status_, 200) << body;
    return Decode<CreateCredentialsResponse>(body).id();
  }
  // Key credentials "k" named "key" (key bytes 1 2, passphrase "pp").
  void AddKey() {
    // Written straight to the store, so the key bytes {1, 2} never pass through the request
    // validator.
    credentials::Credentials c;
    c.ID = "k";
    c.Name = "key";
    c.Target = "vm";
    c.User = "root";
    c.Auth = std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1, 2}, "pp");
    ASSERT_TRUE(db_->CreateCredentials(Background(), c));
  }
  credentials::Credentials Stored(const std::string& id) {
    auto c = db_->GetCredentials(Background(), id);
    // A missing record fails the test and returns an empty record, so the checks that follow fail
    // instead of crashing.
    EXPECT_TRUE(c) << id;
    return c ? *c : credentials::Credentials{};
  }
};

TEST_F(apicredentials, CreateAndReadNeverAnswerSecrets) {
  const std::string id = CreatePassword("os1");
  EXPECT_EQ(id.size(), 36u);
  Credentials got = Decode<Credentials>(Call("GET", "/credentials/" + id, ""));
  EXPECT_EQ(got.user_and_password().user(), "root");
  // The password is never answered; the user is.
  EXPECT_EQ(got.user_and_password().password(), "");
  EXPECT_TRUE(got.has_create_time());
  EXPECT_EQ(got.server_count(), 0);
  // A given id is ignored.
  std::string body = Post("/credentials", R"([["mine","os2",["root","pw"],null,3]])");
  const std::string id2 = Decode<CreateCredentialsResponse>(body).id();
  EXPECT_NE(id2, "mine");
  EXPECT_EQ(Stored(id2).Target, "aws");
  EXPECT_EQ(Decode<Credentials>(Call("GET", "/credentials/" + id2, "")).target_type(), AWS_TARGET);
  Call("GET", "/credentials/ghost", "");
  EXPECT_EQ(last_status_, 404);

  // A key record reads back without key bytes or passphrase.
  AddKey();
  // A prefix check: the key record reads back as id, name, no password pair, a certificate holding
  // only the user, and target 2.
  EXPECT_EQ(Call("GET", "/credentials/k", "").rfind(R"(["k","key",null,["root"],2,null,null,[)", 0), 0u);
  Credentials key = Decode<Credentials>(Call("GET", "/credentials/k", ""));
  EXPECT_EQ(key.certificate().user(), "root");
  EXPECT_FALSE(key.certificate().has_passphrase());
  // Neither the passphrase nor the key bytes appear in the answer.
  EXPECT_TRUE(key.certificate().pem_certificate().empty());
}

TEST_F(apicredentials, CreateRefusals) {
  CreatePassword("os1");
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"([[null,"os1",["root","x"],null,2]])", R"([3,"DB.CreateCredentials: UNIQUE constraint failed: credentials.name"])"},
      {R"([[null,"vc1",null,["root"],1]])", R"([3,"Certificate based credentials is not supported"])"},
      {R"([[null,"k",null,["root"],2]])", R"([3,"invalid private key or passphrase: empty private key"])"},
      {R"([[null,"k",null,["root",null,"bm90IGEga2V5"],2]])", R"([3,"invalid private key or passphrase: ssh: no key found"])"},
      {R"([[null,"u",["root","x"],null,0]])", R"([3,"Credentials Target Type must be specified"])"},
      {R"([[null,"u",null,null,2]])", R"([3,"Credentials must contain either user/password or a certificate"])"},
      {R"([])", R"([3,"Credentials Target Type must be specified"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string got = Post("/credentials", c.body);
    // For the duplicate name, only the "[3," code prefix is compared, not the store's exact
    // message.
    if (std::string(c.want).find("UNIQUE") != std::string::npos) {
      EXPECT_EQ(got.substr(0, 3), "[3,");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Only "os1" is stored; every refusal left the count unchanged.
  EXPECT_EQ(*db_->CredentialsCount(), 1);
}

TEST_F(apicredentials, LimitComesFirstAndHoldsUnderConcurrency) {
  // With 195 records stored directly, the cap of 200 leaves room for exactly 5 creates.
  for (int i = 0; i < 195; ++i) {
    credentials::Credentials c;
    c.ID = c.Name = Sprintf("c%d", i);
    c.Target = "vm";
    c.User = "root";
    c.Auth = std::make_shared<const auth::Password>("x");
    ASSERT_TRUE(db_->CreateCredentials(Background(), c));
  }
  std::atomic<int> ok{0};
  {
    // The jthreads join when the vector leaves this scope, so the counts are read only after all
    // 20 requests finish.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] {
        Result<http::Request> r = NewRequest(
            "POST", "/credentials", {}, Sprintf(R"([[null,"x%d",["root","pw"],null,2]])", i));
        ResponseRecorder w;
        mux_->ServeHTTP(w, *r);
        // A recorder status of 0 counts as success together with 200.
        if (w.status == 0 || w.status == 200) {
          ++ok;
        } else {
          EXPECT_EQ(w.body, R"x([8,"creating given credentials exceeds the maximum allowed credentials count (200)"])x");
        }
      });
    }
  }
  // Exactly 5 of the 20 concurrent creates succeed, because the capped insert counts again inside
  // its own transaction.
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(*db_->CredentialsCount(), 200);
  const std::string kFull =
      R"x([8,"creating given credentials exceeds the maximum allowed credentials count (200)"])x";
  EXPECT_EQ(Post("/credentials", R"([[null,"y",["root","pw"],null,2]])"), kFull);
  // An empty, invalid body still gets the limit answer, because the count check comes first.
  EXPECT_EQ(Post("/credentials", R"([[null,"",null,null,0]])"), kFull);  // before validation
  // ListCredentials ignores page_size.
  EXPECT_EQ(Decode<ListCredentialsResponse>(Post("/credentials:list", "[5]")).credentials_size(), 200);
  // The error count of 0 is left out of the answer, so only the total shows.
  EXPECT_EQ(Call("GET", "/credentialsStats", ""), "[200]");
}

TEST_F(apicredentials, UpdateRules) {
  const std::string pw = CreatePassword("pw");
  AddKey();
  // An empty password keeps the stored one while name, user and target change.
  EXPECT_EQ(Post("/credentials/" + pw, R"([[null,"pw2",["admin",""],null,3]])"), "[]");
  credentials::Credentials s = Stored(pw);
  EXPECT_EQ(s.Name, "pw2");
  EXPECT_EQ(s.User, "admin");
  EXPECT_EQ(s.Target, "aws");
  EXPECT_EQ(dynamic_cast<const auth::Password&>(*s.Auth).Secret(), "pw");
  // A new passphrase without a key keeps key and passphrase.
  EXPECT_EQ(Post("/credentials/k", R"([[null,"key",null,["root","new"],2]])"), "[]");
  const credentials::Credentials keyRecord = Stored("k");
  const auto& key = dynamic_cast<const auth::PrivateKey&>(*keyRecord.Auth);
  EXPECT_EQ(key.Key, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(key.Passphrase, "pp");
  // Kind changes need the new secret.
  EXPECT_EQ(Post("/credentials/" + pw, R"([[null,"pw2",null,["root"],2]])"),
            R"([3,"certificate is missing"])");
  EXPECT_EQ(Post("/credentials/k", R"([[null,"key",["root",""],null,2]])"),
            R"([3,"user and password are missing"])");
  // A password replaces a key.
  EXPECT_EQ(Post("/credentials/k", R"([[null,"key",["root","fresh"],null,2]])"), "[]");
  EXPECT_EQ(dynamic_cast<const auth::Password&>(*Stored("k").Auth).Secret(), "fresh");
  // Missing record, taken name.
  std::string body = Post("/credentials/ghost", R"([[null,"g",["root","x"],null,2]])");
  EXPECT_EQ(body.substr(0, 3), "[5,");
  body = Post("/credentials/k", R"([[null,"pw2",["root","x"],null,2]])");
  EXPECT_EQ(body.substr(0, 4), "[13,");
  EXPECT_EQ(Stored("k").Name, "key");
}

TEST_F(apicredentials, ListFilterNamesStatsAndDelete) {
  const std::string a = CreatePassword("a", 2);
  const std::string b = CreatePassword("b", 3);
  CreatePassword("c", 1);
  // Two servers use credentials "a", and only one of them has an error job set. This gives "a" a
  // server count of 2 and an error count of 1.
  Exec("INSERT INTO servers (id, name, credentials_id, last_full_collection_job_if_error) "
       "VALUES ('s1', 'x', ?, 'j'), ('s2', 'y', ?, NULL)",
       a, a);
  ListCredentialsResponse all = Decode<ListCredentialsResponse>(Post("/credentials:list", "[]"));
  ASSERT_EQ(all.credentials_size(), 3);
  // "a" comes first in the list.
  EXPECT_EQ(all.credentials(0).name(), "a");
  EXPECT_EQ(all.credentials(0).server_count(), 2);
  EXPECT_EQ(all.credentials(0).error_count(), 1);
  // Filter target 3 selects only the AWS record "b".
  ListCredentialsResponse aws = Decode<ListCredentialsResponse>(Post("/credentials:list", "[null,[3]]"));
  ASSERT_EQ(aws.credentials_size(), 1);
  EXPECT_EQ(aws.credentials(0).id(), b);
  // Total 3 and error count 1, from the one server whose last full collection job has an error
  // set.
  EXPECT_EQ(Call("GET", "/credentialsStats", ""), "[3,1]");
  EXPECT_EQ(Post("/credentialsNameExists", R"(["a"])"), "[true]");
  // The lookup is case-sensitive here. A false answer reads as an empty array.
  EXPECT_EQ(Post("/credentialsNameExists", R"(["A"])"), "[]");
  EXPECT_EQ(Post("/credentials:delete", "[]"), "[]");
  // The unknown "ghost" beside a real id does not stop the real one from being deleted.
  EXPECT_EQ(Post("/credentials:delete", Sprintf(R"([[%q,"ghost"]])", a)), "[]");
  EXPECT_EQ(*db_->CredentialsCount(), 2);
}

}  // namespace
}  // namespace kavet::api
