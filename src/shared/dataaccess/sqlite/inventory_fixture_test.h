// A test fixture that opens a fresh store in a temporary folder (a real database file with its
// own key) and runs raw statements on the file for set-up and checks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/data_protection.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/testutil_test.h"

namespace kavet::sqlite::testing {

// A manual Linux server named after its ID.
inline servers::Server MakeServer(std::string id, std::string ip, std::string creds = "") {
  servers::Server s;
  s.ID = std::move(id);
  s.Name = "srv-" + s.ID;
  s.IP = std::move(ip);
  s.OS = servers::kOSLinux;
  s.CredentialsID = std::move(creds);
  s.Source = servers::kSourceManual;
  return s;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.protector = std::make_shared<platform::FileKeyDataProtection>(keys_.path() / "master.key");
    o.log = rec_.Log();
    o.sql_log_level = LogAdapter::kInfo;
    db_ = DB::New((dir_.path() / "db").string(), o);
    auto st = db_->Open(Background());
    ASSERT_TRUE(st) << st.error().Message();
  }
  void TearDown() override {
    if (db_) db_->Close(Background());
  }

  // Runs a statement on the writer connection.
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto st = db_->WithWriter([&](Conn& c) { return c.Exec(sql, args...); });
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }
  template <class... A>
  std::vector<Row> Query(std::string_view sql, const A&... args) {
    auto rows = db_->WithReader([&](Conn& c) { return c.Query(sql, args...); });
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    return rows ? std::move(*rows) : std::vector<Row>{};
  }
  int64_t Count(std::string_view sql) {
    auto rows = Query(sql);
    return rows.empty() ? -1 : rows[0].Int64(rows[0].Columns()[0]);
  }
  // Stores plain credentials rows (no encrypted columns needed for these tests).
  void AddCredentials(const std::string& id, const std::string& name) {
    Exec(
        "INSERT INTO credentials (id, name, type, target) VALUES (?, ?, 'UserPassword', "
        "'VMTarget')",
        id, name);
  }
  // The statements traced since the last Clear (SQL text only).
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const LogRecord& r : rec_.Records()) {
      if (r.HasKey("sql")) out.push_back(r.Value("sql"));
    }
    return out;
  }

  TempDir dir_;
  TempDir keys_;
  Recorder rec_;
  std::unique_ptr<DB> db_;
};

}  // namespace kavet::sqlite::testing
