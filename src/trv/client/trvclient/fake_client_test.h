// For tests: a Trevanta client in the test's own process whose answers the test scripts (HTTP
// codes as API errors), recording what it was asked. Thread safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/trevanta/asset_frame.h"
#include "shared/restclient/restclient.h"
#include "trv/client/trvclient/trvclient.h"

namespace kavet::trvclient::testing {

// Wraps an HTTP status as a restclient::APIError, so code under test sees the same error type as
// from a real call; for example, APIErr(503).
inline Error APIErr(int code) {
  auto e = std::make_shared<restclient::APIError>();
  e->Code = code;
  return Error(e);
}

class FakeClient final : public Client {
 public:
  // Guards every field below. Tests that read the recorded vectors while calls may still run must
  // lock it too.
  std::mutex mu;
  // Report answers: the script first, then `always`.
  std::deque<int> script;
  // Code used once script is empty. With script {500, 200} and always 200, the first report fails
  // and every later one succeeds.
  int always = 200;
  // Empty by default, so CheckConnectivity succeeds; set it to make the check return this error.
  Error connectivity;
  // Discovery client answers: `dcCode` other than 200 fails; `beforeDCReply` runs first.
  int dcCode = 200;
  trevanta::DiscoveryClient dc;
  std::function<void()> beforeDCReply;
  int heartbeatCode = 200;

  std::vector<std::vector<std::string>> requests;  // trace tokens per report
  std::vector<std::string> sources, parents;
  std::vector<std::string> dcGets;
  std::vector<std::pair<std::string, std::string>> heartbeats;  // name, version
  // Appended by CheckConnectivity, GetDiscoveryClient and SendDiscoveryClientHeartbeat, in call
  // order.
  std::vector<bool> deadlines;  // per discovery-client or heartbeat call: had a deadline

  Status CheckConnectivity(const Context& ctx, const ClientOptions*) override {
    std::lock_guard lock(mu);
    deadlines.push_back(ctx.Deadline().has_value());
    return connectivity ? Status(connectivity) : Ok();
  }
  Result<trevanta::Operation> CreateDiscoveryClient(const Context&, const ClientOptions*,
                                                    const trevanta::DiscoveryClient&,
                                                    const std::string&, const std::string&,
                                                    const std::string&) override {
    // Calls the tests do not script fail at once with a fixed error and record nothing.
    return NewError("unused");
  }
  Result<trevanta::Operation> CreateSource(const Context&, const ClientOptions*,
                                           const trevanta::Source&, const std::string&,
                                           const std::string&, const std::string&) override {
    return NewError("unused");
  }
  Result<trevanta::DiscoveryClient> GetDiscoveryClient(const Context& ctx, const ClientOptions*,
                                                       const std::string& name) override {
    // beforeDCReply is copied under the lock and run without it. The hook may therefore lock mu
    // itself, change dcCode or dc, or block, and the reply then reflects those changes.
    std::function<void()> before;
    {
      std::lock_guard lock(mu);
      dcGets.push_back(name);
      deadlines.push_back(ctx.Deadline().has_value());
      before = beforeDCReply;
    }
    if (before) before();
    std::lock_guard lock(mu);
    if (dcCode != 200) return APIErr(dcCode);
    trevanta::DiscoveryClient out = dc;
    // The reply echoes the requested name over whatever name dc held.
    out.Name = name;
    return out;
  }
  Result<trevanta::Operation> GetOperation(const Context&, const ClientOptions*,
                                           const std::string&) override {
    return NewError("unused");
  }
  Result<trevanta::Source> GetSource(const Context&, const ClientOptions*,
                                     const std::string&) override {
    return NewError("unused");
  }
  Result<trevanta::ReportAssetFramesResponse> ReportAssetFrames(
      const Context& ctx, const ClientOptions*, const std::string& parent,
      const std::string& source, const trevanta::Frames& frames) override {
    int code;
    {
      std::lock_guard lock(mu);
      std::vector<std::string> tokens;
      // Only each frame's trace token is kept, one vector per call, with source and parent stored
      // at the same index.
      for (const auto& f : frames.FramesData) tokens.push_back(f.TraceToken);
      requests.push_back(tokens);
      sources.push_back(source);
      parents.push_back(parent);
      if (!script.empty()) {
        code = script.front();
        script.pop_front();
      } else {
        code = always;
      }
    }
    // The scripted code is consumed before the context check, so a cancelled call still uses up
    // one entry of script.
    if (Error err = ctx.Err()) return err;
    if (code == 200) return trevanta::ReportAssetFramesResponse{};
    return APIErr(code);
  }
  Result<trevanta::Operation> SendDiscoveryClientHeartbeat(
      const Context& ctx, const ClientOptions*, const std::string& name,
      const trevanta::SendDiscoveryClientHeartbeatRequest& req) override {
    std::lock_guard lock(mu);
    heartbeats.emplace_back(name, req.Version);
    deadlines.push_back(ctx.Deadline().has_value());
    if (heartbeatCode != 200) return APIErr(heartbeatCode);
    return trevanta::Operation{};
  }
  Result<trevanta::Operation> UpdateDiscoveryClient(const Context&, const ClientOptions*,
                                                    const std::string&,
                                                    const trevanta::DiscoveryClient&,
                                                    const std::string&) override {
    return NewError("unused");
  }
};

}  // namespace kavet::trvclient::testing
