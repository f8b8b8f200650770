/*
 * Checks that no text or log form of a credentials record shows a password or private key; this
 * covers the WithStats form and slices. The typed accessors must still return the secrets.
 */
#include "service/internal/credentials/credentials.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "logging/filelogger/value.h"

namespace kavet::credentials {
namespace {

TEST(CredentialsTest, TextFormsNeverShowTheSecret) {
  Credentials c;
  c.ID = "c1";
  c.Name = "linux admins";
  c.Target = kTargetVM;
  c.User = "root";
  c.Auth = std::make_shared<auth::Password>("hunter2-secret");
  WithStats ws;
  // Copies only the Credentials base into ws, so its Stats stay zero.
  static_cast<Credentials&>(ws) = c;

  const std::string texts[] = {
      c.String(), Sprintf("%v", c), Sprintf("%s", c), Sprintf("%+v", c), Sprintf("%q", c),
      Sprintf("%v", *c.Auth), Sprintf("%v", std::vector<Credentials>{c}), Sprintf("%v", ws),
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
  }
  // Only the masked form appears; CreatedAt is unset, so it prints "<nil>".
  EXPECT_EQ(c.String(), "{c1 linux admins vm <nil> root ******}");

  auto* pw = dynamic_cast<const auth::Password*>(c.Auth.get());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->Secret(), "hunter2-secret");
  EXPECT_EQ(pw->AuthMethod(), "password");

  Credentials key = c;
  key.Auth = std::make_shared<auth::PrivateKey>(std::vector<uint8_t>{'K', 'E', 'Y'}, "phrase");
  EXPECT_EQ(key.Auth->AuthMethod(), "certificate");
  EXPECT_EQ(key.String().find("phrase"), std::string::npos);
  EXPECT_EQ(key.String().find("KEY"), std::string::npos);
}

TEST(CredentialsTest, LogPairsNeverShowTheSecret) {
  Credentials c;
  c.Name = "vc";
  c.Target = kTargetVCenter;
  c.Auth = std::make_shared<auth::Password>("hunter2-secret");
  WithStats ws;
  static_cast<Credentials&>(ws) = c;
  // Both the JSON log writer and the plain text of a log value are checked, for the plain record
  // and for the one with stats.
  for (const filelogger::Value& v : {filelogger::Value(c), filelogger::Value(ws)}) {
    JsonWriter w(JsonStyle::kLogLine);
    v.WriteJSON(w);
    EXPECT_EQ(std::string(w.View()).find("hunter2"), std::string::npos) << w.View();
    EXPECT_EQ(v.Text().find("hunter2"), std::string::npos) << v.Text();
  }
}

}  // namespace
}  // namespace kavet::credentials
