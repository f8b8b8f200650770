// Outgoing HTTP(S) over libcurl: the process's default client and the one process-wide proxy
// setting that every client reads. The proxy is captured from the environment once, before
// any thread starts (InitProxyFromEnvironment in main), and changed later only through
// SetHTTPSProxy under a lock; requests never read proxy variables from the environment, so a
// change of HTTPS_PROXY for child processes cannot race with them. Loopback hosts are never
// proxied by the process-wide setting. NewClient makes clients with settings of their own
// (proxy, certificate checks, a body cap, cookies). Every client needs TLS 1.2 or later.
// Thread safety: every function and Client::Do may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavet::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status_code = 0;
  Headers headers;
  std::string body;
};

// Anything that sends a request and gives the response (the whole body read) or an error.
class Client {
 public:
  virtual ~Client() = default;
  // The request is bound to ctx: when it ends, the transfer stops with ctx's error.
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;
};

// The process's default client (libcurl; redirects followed, at most 10; http and https only).
Client& DefaultClient();

// Settings of a client of its own (NewClient).
struct ClientOptions {
  // When set, the proxy of every request, also when empty (direct connections): it replaces
  // the process-wide proxies, and only the process-wide no-proxy hosts are reached directly
  // (loopback included only when listed there). Unset: the process-wide setting.
  std::optional<std::string> proxy;
  // Accept any server certificate and host name.
  bool insecure = false;
  // The most response body bytes a request reads; a longer body fails the request with
  // "response body larger than N bytes". 0: no limit.
  size_t max_body_bytes = 0;
  // Keep the cookies that responses set and send them back on later requests of this client.
  bool cookies = false;
  // Follow no redirect: a 3xx reply is handed to the caller as it came.
  bool no_redirects = false;
};

// A client with its own settings (libcurl as DefaultClient). Failed certificate checks and
// refused TLS versions read as Go's TLS errors ("tls: failed to verify certificate: x509:
// certificate signed by unknown authority", "tls: server selected unsupported protocol
// version"), for every client.
std::unique_ptr<Client> NewClient(ClientOptions options);

// Checks that a request can be built (a known method and an absolute http or https URL).
Status ValidateRequest(const Request& req);

// Proxy settings in the form of the usual environment variables.
struct ProxySettings {
  std::string https_proxy;  // for https URLs (HTTPS_PROXY)
  std::string http_proxy;   // for http URLs (HTTP_PROXY)
  std::string no_proxy;     // hosts that are reached directly (NO_PROXY)
};

// Reads HTTPS_PROXY, HTTP_PROXY and NO_PROXY (or their lower-case forms). Call it once at
// program start, before any thread runs.
void InitProxyFromEnvironment();
// Replaces the proxy of https requests for every client from now on.
void SetHTTPSProxy(std::string url);
ProxySettings CurrentProxy();

}  // namespace kavet::httpclient
