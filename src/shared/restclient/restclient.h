// Our support library for the REST clients of the cloud APIs (Trevanta, Holdane, IAM): the client
// option list, the authenticated HTTP client made from it, query encoding, {+name} expansion,
// the API error of a failed reply, and the base-address rule (https, or http to a loopback
// host). Every client follows no redirect, checks certificates and reads at most 16 MiB of a
// reply. Thread safety: free functions are safe anywhere; a Dialed client serves one caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "shared/httpclient/httpclient.h"

namespace kavet::restclient {

// The one access scope of the cloud APIs.
inline constexpr std::string_view kCloudPlatformScope =
    "https://auth.velmora.example/scopes/cloud-platform";
// The most reply bytes a call reads.
inline constexpr size_t kMaxReplyBytes = 16u << 20;

struct ClientOption {
  enum class Kind { kCredentialsJSON, kTokenSource, kWithoutAuthentication, kEndpoint, kScopes };
  Kind kind = Kind::kWithoutAuthentication;
  std::shared_ptr<const Bytes> credentialsJSON;  // kCredentialsJSON
  std::string text;                              // kTokenSource: the token; kEndpoint
  std::vector<std::string> scopes;               // kScopes
  friend bool operator==(const ClientOption&, const ClientOption&) = default;
};
using ClientOptionList = std::vector<ClientOption>;

ClientOption WithCredentialsJSON(std::shared_ptr<const Bytes> json);
// A static token source: always this access token, no expiry, never refreshed.
ClientOption WithTokenSource(std::string accessToken);
ClientOption WithoutAuthentication();
ClientOption WithEndpoint(std::string endpoint);
ClientOption WithScopes(std::vector<std::string> scopes);

// An HTTP client that adds the call's credentials, and the base address it serves.
struct Dialed {
  std::unique_ptr<httpclient::Client> client;
  std::string endpoint;  // absolute, ending in "/"
};

// Builds the client from the options: the first endpoint option wins over defaultEndpoint (a
// bare host name replaces the host of the default); the last authentication option counts. A
// JSON key is signed here into a bearer token for the endpoint's origin (no token endpoint is
// called; a token URI in the key is ignored). Fails for an endpoint that is neither https nor
// http to a loopback host, and for a key that cannot be parsed.
Result<Dialed> NewHTTPClient(const Context& ctx, const ClientOptionList& opts,
                             const std::string& defaultEndpoint);

// The process's client for the cloud APIs without credentials (no redirects, body cap).
httpclient::Client& NoRedirectClient();

// Checks a base address: absolute, https or http to a loopback host, ending in "/".
Status CheckBaseURL(const std::string& url);
bool IsLoopbackHost(std::string_view host);
// The base-address override in the environment variable `var`, read once per process: its
// value when CheckBaseURL accepts it; else "" and, once, the line "Ignoring VAR: only https,
// or http to a loopback host" on stderr.
std::string BaseURLFromEnv(const char* var);
// The same rules for a full address, which need not end in "/" (the latest-version object).
Status CheckAddress(const std::string& url);
std::string AddressFromEnv(const char* var);
// The endpoint overrides of the environment (the Trevanta, IAM and Holdane base addresses and
// the latest-version address): the first one set that the checks above refuse, as an error
// naming the variable. A refused override must stop the program: the clients would otherwise
// reach their production default in its place.
Status CheckEndpointOverrides();
// scheme://host[:port] of an absolute address.
std::string Origin(const std::string& url);

// "k=v&k2=v2" with the keys in sorted order and keys and values escaped.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& query);
// Fills "{name}" (every non-unreserved byte escaped) and "{+name}" (reserved expansion: "/" and
// the other reserved characters stay) from values.
std::string Expand(std::string_view tmpl, const std::map<std::string, std::string>& values);

// The product token of our clients' User-Agent header.
inline constexpr std::string_view kUserAgent = "kavet-restclient/0.5";
// Every call's deadline at most this far away (a shorter one of the caller wins).
inline constexpr auto kCallTimeout = std::chrono::seconds(60);

// One call: the method, the path template below the base address and its values, the
// caller's query (alt=json and prettyPrint=false are added), a JSON body when set.
struct Call {
  std::string serviceName;
  std::string rpcName;
  std::string method = "GET";
  std::string pathTemplate;
  std::map<std::string, std::string> pathValues;
  std::map<std::string, std::vector<std::string>> query;
  std::optional<std::string> body;
  httpclient::Headers header;
  std::string ifNoneMatch;
};

// Sends the call and gives the 2xx reply. 304: an APIError with only the status and headers;
// another status outside 2xx: the APIError of the reply; a transport error unchanged, or the
// context's error once ctx has ended. Logs "api request" and "api response" at debug level
// with the method, the path and the body size only (never a header or a body).
Result<httpclient::Response> Send(const Context& ctx, httpclient::Client& client,
                                  const std::string& basePath, const std::string& userAgent,
                                  const Call& call);

// A GET of basePath + "$discovery/rest" without credentials: "Could not reach %v, status code
// is: %v" outside 2xx.
Status Probe(const Context& ctx, const std::string& basePath);

// A failed reply: Code is the body's error.code when not 0, else the HTTP status.
class APIError : public ErrorNode {
 public:
  int Code = 0;
  std::string BodyMessage;           // the body's error.message
  std::vector<std::string> Details;  // the body's error.details, each as JSON text
  httpclient::Headers Header;
  std::string Body;

  std::string Message() const override;
};

// Nil for 2xx; else an APIError for the reply.
Error CheckResponse(const httpclient::Response& resp);
// An APIError with only the status and headers (304).
Error StatusOnlyError(const httpclient::Response& resp);

}  // namespace kavet::restclient
