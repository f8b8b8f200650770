// For tests: the Holdane, IAM and Trevanta clients in the test's own process, answering from
// what the test sets (HTTP codes as API errors) and recording each call with the kind of
// authentication it carried. Thread safe.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "logging/applogger/applogger.h"
#include "shared/restclient/restclient.h"
#include "trv/client/auth/auth.h"
#include "trv/client/hldnclient/hldnclient.h"
#include "trv/client/iamclient/iamclient.h"
#include "trv/client/trvclient/trvclient.h"

namespace kavet::registration::testing {

// Wraps a rest client APIError with the given code and body message, so code under test can read
// Code and BodyMessage from the error. For example, APIErr(503) carries Code 503 and the message
// refused.
inline Error APIErr(int code, const std::string& message = "refused") {
  auto e = std::make_shared<restclient::APIError>();
  e->Code = code;
  e->BodyMessage = message;
  return Error(e);
}

// "token:<t>", "key", "none" or "" (no options).
inline std::string AuthOf(const request::ClientOptions* opts) {
  // Null options and options without Auth both give the empty string, so an unauthenticated call
  // shows as a trailing space in the recorded call text.
  if (opts == nullptr || !opts->Auth) return "";
  // The checks run in this order: an access token shows as token: followed by its text, a JSON key
  // shows as key, and any other auth kind falls through to none.
  if (auto* t = dynamic_cast<const auth::AccessToken*>(opts->Auth.get())) {
    return "token:" + t->AccessToken_;
  }
  if (dynamic_cast<const auth::JSONKey*>(opts->Auth.get())) return "key";
  return "none";
}

// Fake project policy client. Each call appends a line with its name, project and auth to calls
// while holding mu, and the public fields set beforehand decide its answer. A test that reads the
// vectors while calls may still run should take mu too.
class FakeHoldane final : public hldnclient::Client {
 public:
  // Guards every field below, and each method locks it for its whole body.
  std::mutex mu;
  // testIamPermissions: every asked permission but these; testCode other than 0 fails.
  std::set<std::string> missing;
  int testCode = 0;
  hldnclient::Policy policy;
  int getFailures = 0;  // the next calls of getIamPolicy fail (500)
  int setFailures = 0;  // the next calls of setIamPolicy fail (503); -1: every call
  // GetProject returns these labels for every project it is asked about.
  std::map<std::string, std::string> labels = {{"trevanta-store-region", "region-1"}};
  // When set, CheckConnectivity returns it instead of Ok.
  Error connectivity;

  std::vector<std::string> calls;                 // "<name> <project> <auth>"
  std::vector<std::vector<std::string>> asked;    // per permission test
  std::vector<hldnclient::Policy> written;        // per setIamPolicy

  Status CheckConnectivity(const Context&, const request::ClientOptions* o) override {
    std::lock_guard l(mu);
    // Probe entries carry no project, only the auth, as in probe key.
    calls.push_back("probe " + AuthOf(o));
    return connectivity ? Status(connectivity) : Ok();
  }
  Result<hldnclient::Policy> GetIamPolicy(const Context&, const request::ClientOptions* o,
                                          const std::string& project,
                                          const hldnclient::GetIamPolicyRequest&) override {
    std::lock_guard l(mu);
    calls.push_back("getIamPolicy " + project + " " + AuthOf(o));
    // Counts down. With 2, the first two reads return 500 and the third returns policy.
    if (getFailures > 0) {
      --getFailures;
      return APIErr(500, "policy read failed");
    }
    return policy;
  }
  Result<hldnclient::Project> GetProject(const Context&, const request::ClientOptions* o,
                                         const std::string& project) override {
    std::lock_guard l(mu);
    calls.push_back("getProject " + project + " " + AuthOf(o));
    hldnclient::Project p;
    p.ProjectId = project;
    p.Labels = labels;
    return p;
  }
  Result<hldnclient::Policy> SetIamPolicy(const Context&, const request::ClientOptions* o,
                                          const std::string& project,
                                          const hldnclient::SetIamPolicyRequest& req) override {
    std::lock_guard l(mu);
    calls.push_back("setIamPolicy " + project + " " + AuthOf(o));
    // A positive count fails that many writes. At -1 the count never changes, so every write
    // fails. A failed write leaves policy and written untouched.
    if (setFailures != 0) {
      if (setFailures > 0) --setFailures;
      return APIErr(503, "policy write failed");
    }
    // A successful write replaces policy, so a later GetIamPolicy returns what was written.
    written.push_back(req.Policy_);
    policy = req.Policy_;
    return policy;
  }
  Result<hldnclient::TestIamPermissionsResponse> TestIamPermissions(
      const Context&, const request::ClientOptions* o, const std::string& project,
      const hldnclient::TestIamPermissionsRequest& req) override {
    std::lock_guard l(mu);
    calls.push_back("testIamPermissions " + project + " " + AuthOf(o));
    // Recorded before testCode is checked, so asked also lists refused tests.
    asked.push_back(req.Permissions);
    if (testCode != 0) return APIErr(testCode, "permission test refused");
    hldnclient::TestIamPermissionsResponse r;
    // Grants each asked permission unless it is in missing. For example, asking for a and b with
    // missing {b} returns a plus the unrelated entry.
    for (const std::string& p : req.Permissions) {
      if (!missing.contains(p)) r.Permissions.push_back(p);
    }
    // A permission that was never asked is always added, so callers must ignore entries outside
    // their request.
    r.Permissions.push_back("unrelated.permission");
    return r;
  }
};

// Fake service-account client. It uses the same lock and recording scheme: mu guards every field
// and each call appends to calls.
class FakeIAM final : public iamclient::Client {
 public:
  std::mutex mu;
  int createCode = 0;   // other than 0: account creation fails
  int keyFailures = 0;  // the next key creations fail (500)
  // Any non-empty text is returned unchanged, without encoding.
  std::string keyData;  // base64 of the key file; empty: a key naming the account
  Error connectivity;

  std::vector<iamclient::CreateServiceAccountRequest> accounts;
  std::vector<std::string> parents, keyNames, calls;

  Status CheckConnectivity(const Context&, const request::ClientOptions* o) override {
    std::lock_guard l(mu);
    calls.push_back("probe " + AuthOf(o));
    return connectivity ? Status(connectivity) : Ok();
  }
  Result<iamclient::ServiceAccount> CreateServiceAccount(
      const Context&, const request::ClientOptions* o, const std::string& parent,
      const iamclient::CreateServiceAccountRequest& req) override {
    std::lock_guard l(mu);
    calls.push_back("createServiceAccount " + AuthOf(o));
    // The request and parent are recorded before createCode is checked, so refused creations are
    // listed too.
    accounts.push_back(req);
    parents.push_back(parent);
    if (createCode != 0) return APIErr(createCode, "account refused");
    iamclient::ServiceAccount sa;
    // Joins the account ID with the last path segment of parent. For example, AccountId sa with
    // parent projects/p gives sa@p plus the fixed suffix. Without a slash, npos plus one wraps to
    // zero and the whole parent is used.
    sa.Email = req.AccountId + "@" + parent.substr(parent.rfind('/') + 1) +
               ".iam.velmora.internal";
    return sa;
  }
  Result<iamclient::ServiceAccountKey> CreateServiceAccountKey(
      const Context&, const request::ClientOptions* o, const std::string& name,
      const iamclient::CreateServiceAccountKeyRequest&) override {
    std::lock_guard l(mu);
    calls.push_back("createKey " + AuthOf(o));
    // Recorded before the failure count is checked, so failed attempts appear in keyNames.
    keyNames.push_back(name);
    if (keyFailures > 0) {
      --keyFailures;
      return APIErr(500, "key refused");
    }
    iamclient::ServiceAccountKey k;
    // Without keyData, the key is the base64 of a small JSON object whose client_email is the last
    // segment of name, so decoding the key yields that account.
    k.PrivateKeyData = !keyData.empty()
                           ? keyData
                           : Base64Encode("{\"client_email\":\"" +
                                          name.substr(name.rfind('/') + 1) + "\"}");
    return k;
  }
};

// Fake discovery service client. Client creation, source creation and client updates are recorded
// under mu. GetOperation returns a finished operation, and the other getters and calls return an
// unused error without recording anything.
class FakeTrevanta final : public trvclient::Client {
 public:
  std::mutex mu;
  int createCode = 0;  // other than 0: source creation fails
  int updateCode = 0;  // other than 0: the discovery-client change fails
  std::optional<trevanta::Status> updateOpError;  // the change's operation ends with it
  Error connectivity;

  std::vector<std::string> calls;  // "<call> <resource> <auth>"
  std::vector<trevanta::DiscoveryClient> created, updated;
  std::vector<std::string> updateMasks;

  Status CheckConnectivity(const Context&, const request::ClientOptions* o) override {
    std::lock_guard l(mu);
    calls.push_back("probe " + AuthOf(o));
    return connectivity ? Status(connectivity) : Ok();
  }
  Result<trevanta::Operation> CreateDiscoveryClient(const Context&,
                                                    const request::ClientOptions* o,
                                                    const trevanta::DiscoveryClient& dc,
                                                    const std::string& project,
                                                    const std::string& location,
                                                    const std::string& id) override {
    std::lock_guard l(mu);
    // The recorded resource is built as projects/<project>/locations/<location>/<id>, followed by
    // the auth.
    calls.push_back("createDC projects/" + project + "/locations/" + location + "/" + id + " " +
                    AuthOf(o));
    created.push_back(dc);
    // Client creation never fails here; createCode applies only to CreateSource.
    return done();
  }
  Result<trevanta::Operation> CreateSource(const Context&, const request::ClientOptions* o,
                                           const trevanta::Source&, const std::string& project,
                                           const std::string& location,
                                           const std::string& id) override {
    std::lock_guard l(mu);
    calls.push_back("createSource projects/" + project + "/locations/" + location + "/" + id +
                    " " + AuthOf(o));
    if (createCode != 0) return APIErr(createCode, "source refused");
    return done();
  }
  Result<trevanta::DiscoveryClient> GetDiscoveryClient(const Context&,
                                                       const request::ClientOptions*,
                                                       const std::string&) override {
    return NewError("unused");
  }
  Result<trevanta::Operation> GetOperation(const Context&, const request::ClientOptions*,
                                           const std::string&) override {
    // Every poll returns the same finished operation whatever name is asked for, so a poll never
    // sees an unfinished one.
    return done();
  }
  Result<trevanta::Source> GetSource(const Context&, const request::ClientOptions*,
                                     const std::string&) override {
    return NewError("unused");
  }
  Result<trevanta::ReportAssetFramesResponse> ReportAssetFrames(
      const Context&, const request::ClientOptions*, const std::string&, const std::string&,
      const trevanta::Frames&) override {
    return NewError("unused");
  }
  Result<trevanta::Operation> SendDiscoveryClientHeartbeat(
      const Context&, const request::ClientOptions*, const std::string&,
      const trevanta::SendDiscoveryClientHeartbeatRequest&) override {
    return NewError("unused");
  }
  Result<trevanta::Operation> UpdateDiscoveryClient(const Context&,
                                                    const request::ClientOptions* o,
                                                    const std::string& name,
                                                    const trevanta::DiscoveryClient& dc,
                                                    const std::string& mask) override {
    std::lock_guard l(mu);
    calls.push_back("updateDC " + name + " " + AuthOf(o));
    // The client and mask are recorded before updateCode is checked, so refused updates are listed
    // too.
    updated.push_back(dc);
    updateMasks.push_back(mask);
    if (updateCode != 0) return APIErr(updateCode, "update refused");
    // When the call succeeds, updateOpError is carried in the finished operation, so a failure can
    // come either from the call or from its operation.
    trevanta::Operation op = done();
    op.Error = updateOpError;
    return op;
  }

 private:
  // Every operation returned by this fake has this name and is already done.
  static trevanta::Operation done() {
    trevanta::Operation op;
    op.Name = "operations/op-1";
    op.Done = true;
    return op;
  }
};

}  // namespace kavet::registration::testing

namespace kavet::registration::testing {

// Keeps every record a logger passes on: "name: message" and the pairs as text.
class LogMirror final : public applogger::Mirror {
 public:
  // One logged entry: the message and every key and value as text, flattened in order.
  struct Record {
    std::string message;
    std::vector<std::string> pairs;
  };
  void Log(int, const std::string& message, std::span<const applogger::Value> kv) override {
    add(message, kv);
  }
  void LogError(const Error& err, const std::string& message,
                std::span<const applogger::Value> kv) override {
    // The error's message is put first as an error pair, ahead of the caller's own pairs.
    std::vector<applogger::Value> all = {"error", err.Message()};
    all.insert(all.end(), kv.begin(), kv.end());
    add(message, all);
  }
  Status Close() override { return Ok(); }
  std::vector<Record> Records() {
    std::lock_guard l(mu_);
    return records_;
  }
  // A context whose logger copies to this mirror.
  Context With(const Context& ctx) {
    // The new logger takes this mirror through the shared pointer, so the mirror must be created
    // through Make.
    const applogger::Option opts[] = {applogger::WithCloudLogger(shared_from_this())};
    return applogger::NewContext(ctx, applogger::New(filelogger::Handle(), "", {}, opts));
  }
  // Returns the pointer Make stored. For a mirror made any other way it is empty.
  std::shared_ptr<LogMirror> shared_from_this() { return self_.lock(); }
  // Keeps only a weak pointer to itself, so the mirror does not keep itself alive.
  static std::shared_ptr<LogMirror> Make() {
    auto m = std::make_shared<LogMirror>();
    m->self_ = m;
    return m;
  }

 private:
  // The texts are built before locking, so the lock covers only the push onto records_.
  void add(const std::string& message, std::span<const applogger::Value> kv) {
    Record r{message, {}};
    for (const applogger::Value& v : kv) r.pairs.push_back(v.Text());
    std::lock_guard l(mu_);
    records_.push_back(std::move(r));
  }
  std::mutex mu_;
  std::vector<Record> records_;
  std::weak_ptr<LogMirror> self_;
};

}  // namespace kavet::registration::testing
