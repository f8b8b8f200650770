// The one way the program talks to Trevanta: Client, whose calls take the caller's context
// and ClientOptions each time (a new REST service and token per call, nothing cached), and
// WaitForOperation, which polls a long-running operation. The client holds only its default
// endpoint and is safe to share between threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "cloud/trevanta/asset_frame.h"
#include "cloud/trevanta/service_records.h"
#include "trv/client/request/request.h"

namespace kavet::trvclient {

using request::ClientOptions;

class Client {
 public:
  virtual ~Client() = default;
  virtual ::kavet::Status CheckConnectivity(const Context& ctx, const ClientOptions* opts) = 0;
  virtual Result<trevanta::Operation> CreateDiscoveryClient(const Context& ctx,
                                                            const ClientOptions* opts,
                                                            const trevanta::DiscoveryClient& dc,
                                                            const std::string& projectID,
                                                            const std::string& location,
                                                            const std::string& clientID) = 0;
  virtual Result<trevanta::Operation> CreateSource(const Context& ctx, const ClientOptions* opts,
                                                   const trevanta::Source& src,
                                                   const std::string& projectID,
                                                   const std::string& location,
                                                   const std::string& sourceID) = 0;
  virtual Result<trevanta::DiscoveryClient> GetDiscoveryClient(const Context& ctx,
                                                               const ClientOptions* opts,
                                                               const std::string& name) = 0;
  virtual Result<trevanta::Operation> GetOperation(const Context& ctx, const ClientOptions* opts,
                                                   const std::string& name) = 0;
  virtual Result<trevanta::Source> GetSource(const Context& ctx, const ClientOptions* opts,
                                             const std::string& name) = 0;
  virtual Result<trevanta::ReportAssetFramesResponse> ReportAssetFrames(
      const Context& ctx, const ClientOptions* opts, const std::string& parent,
      const std::string& source, const trevanta::Frames& frames) = 0;
  virtual Result<trevanta::Operation> SendDiscoveryClientHeartbeat(
      const Context& ctx, const ClientOptions* opts, const std::string& name,
      const trevanta::SendDiscoveryClientHeartbeatRequest& req) = 0;
  virtual Result<trevanta::Operation> UpdateDiscoveryClient(const Context& ctx,
                                                            const ClientOptions* opts,
                                                            const std::string& name,
                                                            const trevanta::DiscoveryClient& dc,
                                                            const std::string& updateMask) = 0;
};

// The REST client's own default (the production address, or KAVET_TRV_BASE_URL).
std::unique_ptr<Client> New();
// defaultEndpoint: a host name or a base address, used when a call's options name none.
std::unique_ptr<Client> NewWithEndpoint(std::string defaultEndpoint);

// Polls op until it is done, carries an error (code 0: success) or the timeout passes (the
// deadline error); polls from 100 ms up to 1 s apart. The last operation seen is returned.
std::pair<std::optional<trevanta::Operation>, Error> WaitForOperation(
    const Context& ctx, const ClientOptions* opts, Client& c, const trevanta::Operation& op,
    Duration timeout);

}  // namespace kavet::trvclient
