// A fixture for the handler suites: a fresh store in a temporary folder, the API server over it
// and the real router with the JSON-array marshaler, so requests go through routing, binding,
// the handler, the store and the status mapping as in the running service.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jsonarray/lattix/lattix.h"
#include "service/webserver/api/recording_server.h"
#include "service/webserver/api/routes.h"
#include "service/webserver/api/server.h"
#include "service/webserver/gateway/mux.h"
#include "service/webserver/server/lattixmarshaler/lattixmarshaler.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::api::testing {

class HandlerTest : public sqlite::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Rebuild();
  }
  // The server and router again, from opts_.
  void Rebuild() {
    srv_ = NewServer(db_.get(), ipScanner_, "", nullptr, awsScanner_, nullptr, nullptr, manager_,
                     opts_);
    mux_ = std::make_shared<gateway::ServeMux>(std::vector<gateway::ServeMuxOption>{
        gateway::WithMarshalerOption(
            "*", lattixmarshaler::NewLattixMarshaler(lattix::NewLattixEncoder()))});
    ASSERT_TRUE(RegisterKavetServiceHandlerServer(Context(), *mux_, srv_));
  }

  // One request below "/api"; the answer's body.
  std::string Call(const std::string& method, const std::string& path, const std::string& body) {
    Result<http::Request> r = NewRequest(method, path, {}, body);
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    if (requestContext_) *r = r->WithContext(requestContext_(r->ctx()));
    ResponseRecorder w;
    mux_->ServeHTTP(w, *r);
    last_status_ = w.status == 0 ? 200 : w.status;
    return w.body;
  }
  std::string Post(const std::string& path, const std::string& body) {
    return Call("POST", path, body);
  }
  // Decodes an answer into a message; fails the test on a decoding error.
  template <class M>
  M Decode(const std::string& body) {
    M m;
    Status st = lattix::NewLattixEncoder().Unmarshal(body, &m);
    EXPECT_TRUE(st) << body;
    return m;
  }
  template <class M>
  std::string Encode(const M& m) {
    auto t = lattix::NewLattixEncoder().Marshal(m);
    return t ? *t : std::string();
  }

  std::vector<ServerOption> opts_;
  // The scanners handed to the server (none unless a suite sets them before Rebuild), and
  // what each request's context is given (as the web server gives it the analytics collector).
  std::shared_ptr<IPRangeScanner> ipScanner_;
  std::shared_ptr<AWSScanner> awsScanner_;
  std::function<Context(const Context&)> requestContext_;
  periodiccollector::Manager* manager_ = nullptr;  // the collection manager, when a test runs one
  std::shared_ptr<Server> srv_;
  std::shared_ptr<gateway::ServeMux> mux_;
  int last_status_ = 0;
};

// The asset suites' fixture: password credentials "pw" and key credentials "key" for VMs.
class apiassets : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    AddPassword("pw", "os1");
    credentials::Credentials k;
    k.ID = k.Name = "key";
    k.Target = "vm";
    k.User = "root";
    k.Auth = std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1}, "");
    ASSERT_TRUE(db_->CreateCredentials(Background(), k));
  }
  void AddPassword(const std::string& id, const std::string& name,
                   const std::string& user = "root", const std::string& password = "x") {
    credentials::Credentials c;
    c.ID = id;
    c.Name = name;
    c.Target = "vm";
    c.User = user;
    c.Auth = std::make_shared<const auth::Password>(password);
    ASSERT_TRUE(db_->CreateCredentials(Background(), c));
  }
  std::string Create(const std::string& asset) {
    std::string body = Post("/assets", "[" + asset + "]");
    EXPECT_EQ(last_status_, 200) << body;
    return Decode<CreateAssetResponse>(body).id();
  }
  std::vector<std::string> Names(const ListAssetsResponse& r) {
    std::vector<std::string> out;
    for (const Asset& a : r.items()) out.push_back(a.name());
    return out;
  }
};

}  // namespace kavet::api::testing
