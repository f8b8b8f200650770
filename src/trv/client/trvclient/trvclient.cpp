/*
 * Implements the Trevanta client. Each call builds a fresh service from the caller's options,
 * filling in the client's default endpoint when the options have none, and then issues one
 * generated-API call bound to the caller's context. CleanJoin builds parent paths from ids.
 * WaitForOperation polls an operation by name with backoff until it is done, it reports an error,
 * or the timeout ends. It hands back the last operation it saw together with the error.
 */
#include "trv/client/trvclient/trvclient.h"

#include "base/status.h"
#include "cloud/trevanta/service.h"
#include "util/retry/retry.h"

namespace kavet::trvclient {

namespace {

using trevanta::Operation;

// Splits each part on '/' and keeps only non-empty segments other than ".", joined by single
// slashes. For example, {"projects", "p1/", "locations", "./us"} gives "projects/p1/locations/us";
// ".." is kept as a segment.
std::string CleanJoin(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    size_t i = 0;
    // The <= lets the segment after the last slash, or a part with no slash at all, be read.
    // Afterwards i steps past the end and the loop stops; an empty part yields nothing.
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      std::string seg = p.substr(i, j - i);
      if (!seg.empty() && seg != ".") out += (out.empty() ? "" : "/") + seg;
      i = j + 1;
    }
  }
  return out;
}

// Code 0 means success and yields an empty Error; any other code is cast directly to StatusCode
// and carries the message.
Error OperationError(const trevanta::Status& s) {
  if (s.Code == 0) return Error();
  return NewStatusError(static_cast<StatusCode>(s.Code), s.Message);
}

class client : public Client {
 public:
  explicit client(std::string defaultEndpoint) : defaultEndpoint_(std::move(defaultEndpoint)) {}

  ::kavet::Status CheckConnectivity(const Context& ctx, const ClientOptions* opts) override {
    // With a default endpoint containing "staging" or "autopush", the check succeeds without any
    // network probe.
    if (defaultEndpoint_.find("staging") != std::string::npos ||
        defaultEndpoint_.find("autopush") != std::string::npos) {
      return Ok();
    }
    auto s = service(ctx, opts);
    if (!s) return s.error();
    return restclient::Probe(ctx, (*s)->BasePath);
  }

  Result<Operation> CreateDiscoveryClient(const Context& ctx, const ClientOptions* opts,
                                          const trevanta::DiscoveryClient& dc,
                                          const std::string& projectID,
                                          const std::string& location,
                                          const std::string& clientID) override {
    auto s = service(ctx, opts);
    if (!s) return s.error();
    auto call = (*s)->Projects.Locations.DiscoveryClients.Create(
        CleanJoin({"projects", projectID, "locations", location}), dc);
    call.Set("discoveryClientId", clientID);
    call.SetContext(ctx);
    return call.Do();
  }

  Result<Operation> CreateSource(const Context& ctx, const ClientOptions* opts,
                                 const trevanta::Source& src, const std::string& projectID,
                                 const std::string& location,
                                 const std::string& sourceID) override {
    auto s = service(ctx, opts);
    if (!s) return s.error();
    auto call = (*s)->Projects.Locations.Sources.Create(
        CleanJoin({"projects", projectID, "locations", location}), src);
    call.Set("sourceId", sourceID);
    call.SetContext(ctx);
    return call.Do();
  }

  Result<trevanta::DiscoveryClient> GetDiscoveryClient(const Context& ctx,
                                                       const ClientOptions* opts,
                                                       const std::string& name) override {
    auto s = service(ctx, opts);
    if (!s) return s.error();
    auto call = (*s)->Projects.Locations.DiscoveryClients.Get(name);
    call.SetContext(ctx);
    return call.Do();
  }

  Result<Operation> GetOperation(const Context& ctx, const ClientOptions* opts,
                                 const std::string& name) override {
    auto s = service(ctx, opts);
    if (!s) return s.error();
    auto call = (*s)->Projects.Locations.Operations.Get(name);
    call.SetContext(ctx);
    return call.Do();
  }

  Result<trevanta::Source> GetSource(const Context& ctx, const ClientOptions* opts,
                                     const std::string& name) override {
    auto s = service(ctx, opts);
    if (!s) return s.error();
    auto call = (*s)->Projects.Locations.Sources.Get(name);
    call.SetContext(ctx);
    return call.Do();
  }

  Result<trevanta::ReportAssetFramesResponse> ReportAssetFrames(
      const Context& ctx, const ClientOptions* opts, const std::string& parent,
      const std::string& source, const trevanta::Frames& frames) override {
    auto s = service(ctx, opts);
    if (!s) return s.error();
    // An empty Frames is passed to the constructor. The caller's frames reach the call only
    // through framesRef, which points at the argument for the length of this method.
    auto call = (*s)->Projects.Locations.Assets.ReportAssetFrames(parent, trevanta::Frames{});
    call.framesRef = &frames;
    call.Set("source", source);
    call.SetContext(ctx);
    return call.Do();
  }

  Result<Operation> SendDiscoveryClientHeartbeat(
      const Context& ctx, const ClientOptions* opts, const std::string& name,
      const trevanta::SendDiscoveryClientHeartbeatRequest& req) override {
    auto s = service(ctx, opts);
    if (!s) return s.error();
    auto call = (*s)->Projects.Locations.DiscoveryClients.SendHeartbeat(name, req);
    call.SetContext(ctx);
    return call.Do();
  }

  Result<Operation> UpdateDiscoveryClient(const Context& ctx, const ClientOptions* opts,
                                          const std::string& name,
                                          const trevanta::DiscoveryClient& dc,
                                          const std::string& updateMask) override {
    auto s = service(ctx, opts);
    if (!s) return s.error();
    auto call = (*s)->Projects.Locations.DiscoveryClients.Patch(name, dc);
    call.Set("updateMask", updateMask);
    call.SetContext(ctx);
    return call.Do();
  }

 private:
  Result<std::unique_ptr<trevanta::Service>> service(const Context& ctx,
                                                     const ClientOptions* opts) const {
    // The caller's options are copied, so filling in the default endpoint never changes them. A
    // null opts means no Auth and the default endpoint.
    ClientOptions o;
    if (opts != nullptr) o = *opts;
    // New() passes an empty default, so the endpoint can stay empty and is then left out of the
    // option list.
    if (o.Endpoint.empty()) o.Endpoint = defaultEndpoint_;
    auto list = o.VelmoraAPIClientOpts(ctx);
    if (!list) return list.error();
    return trevanta::NewService(ctx, *list);
  }

  const std::string defaultEndpoint_;
};

}  // namespace

std::unique_ptr<Client> New() { return std::make_unique<client>(""); }

std::unique_ptr<Client> NewWithEndpoint(std::string defaultEndpoint) {
  return std::make_unique<client>(std::move(defaultEndpoint));
}

// An operation that already carries an error, or is already done, returns at once without polling.
// Otherwise GetOperation runs under a context limited to timeout. The backoff policy has 100 ms
// and 1 s bounds and unlimited attempts.
std::pair<std::optional<Operation>, Error> WaitForOperation(const Context& parent,
                                                            const ClientOptions* opts, Client& c,
                                                            const Operation& op,
                                                            Duration timeout) {
  // op.Error is checked before op.Done, so an operation with both set reports its error.
  if (op.Error) return {op, OperationError(*op.Error)};
  if (op.Done) return {op, Error()};
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  std::optional<Operation> last = op;
  // The retry predicate returns this flag, and only an operation error clears it. Fetch failures
  // and unfinished operations keep being retried until the timeout.
  bool retry = true;
  retry::BackoffPolicy policy{std::chrono::milliseconds(100), std::chrono::seconds(1),
                              retry::UnlimitedAttempts};
  ::kavet::Status st = retry::WithPolicy(
      ctx, [&](const Error&) { return retry; }, policy, [&]() -> ::kavet::Status {
        auto got = c.GetOperation(ctx, opts, op.Name);
        if (!got) {
          // A failed fetch clears last, so a wait that ends on a fetch error returns no operation
          // even if an earlier poll got one.
          last.reset();
          return got.error();
        }
        last = *got;
        if (got->Error) {
          retry = false;
          return OperationError(*got->Error);
        }
        // An unfinished operation is reported as an error so that the policy tries again.
        if (!got->Done) return Errorf("operation %q in progress", op.Name);
        return Ok();
      });
  // Releases the timeout context once polling ends. st.err() is empty on success, giving the
  // finished operation with no error.
  cancel();
  return {last, st.err()};
}

}  // namespace kavet::trvclient
