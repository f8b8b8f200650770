/*
 * Builds authenticated HTTP clients and sends JSON REST calls on top of the shared httpclient.
 * NewHTTPClient turns the endpoint, scope and credential options into a checked base URL and an
 * AuthClient, which appends a bearer header and delegates to the process-wide NoRedirectClient.
 * Send expands the call's path template, encodes its query, bounds the call with kCallTimeout and
 * turns non-2xx replies into an APIError through CheckResponse. Environment overrides of base
 * addresses are checked by CheckBaseURL or CheckAddress and cached per variable for the life of
 * the process.
 */
#include "shared/restclient/restclient.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/json.h"
#include "base/time.h"
#include "logging/applogger/applogger.h"
#include "trv/client/auth/signer.h"

namespace kavet::restclient {

namespace {

// The URI unreserved set: letters, digits and "-_.~".
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The URI reserved set (general and sub-delimiters), kept as is only in {+name} expansion.
bool ReservedChar(unsigned char c) {
  return std::string_view(":/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Escapes byte by byte as %XX with uppercase hex digits. keepReserved serves {+name} and
// spaceAsPlus serves query strings. Example: "a b/c" becomes "a+b%2Fc" for a query and "a%20b/c"
// for a reserved expansion.
std::string Escape(std::string_view s, bool keepReserved, bool spaceAsPlus) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || (keepReserved && ReservedChar(c))) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // c is unsigned, so c >> 4 and c & 15 are the high and low nibble, each in 0..15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct URLParts {
  std::string scheme, host, port, user;
  bool ok = false;
};

// A URL that curl rejects, or one without a host, gives ok false. The handle is cleaned up on both
// paths.
URLParts Parse(const std::string& url) {
  URLParts p;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart which) {
      char* v = nullptr;
      std::string out;
      if (curl_url_get(u, which, &v, 0) == CURLUE_OK && v != nullptr) out = v;
      curl_free(v);
      return out;
    };
    p.scheme = part(CURLUPART_SCHEME);
    p.host = part(CURLUPART_HOST);
    p.port = part(CURLUPART_PORT);
    p.user = part(CURLUPART_USER);
    p.ok = !p.host.empty();
  }
  curl_url_cleanup(u);
  return p;
}

// Adds the call's bearer token to every request.
class AuthClient : public httpclient::Client {
 public:
  explicit AuthClient(std::string authorization) : authorization_(std::move(authorization)) {}
  Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& req) override {
    // With no authorization the request is forwarded as given, with no header added.
    if (authorization_.empty()) return NoRedirectClient().Do(ctx, req);
    httpclient::Request r = req;
    // Authorization is appended after any headers the caller set.
    r.headers.emplace_back("Authorization", authorization_);
    return NoRedirectClient().Do(ctx, r);
  }

 private:
  std::string authorization_;
};

}  // namespace

ClientOption WithCredentialsJSON(std::shared_ptr<const Bytes> json) {
  ClientOption o;
  o.kind = ClientOption::Kind::kCredentialsJSON;
  o.credentialsJSON = std::move(json);
  return o;
}
ClientOption WithTokenSource(std::string accessToken) {
  ClientOption o;
  o.kind = ClientOption::Kind::kTokenSource;
  o.text = std::move(accessToken);
  return o;
}
ClientOption WithoutAuthentication() { return ClientOption{}; }
ClientOption WithEndpoint(std::string endpoint) {
  ClientOption o;
  o.kind = ClientOption::Kind::kEndpoint;
  o.text = std::move(endpoint);
  return o;
}
ClientOption WithScopes(std::vector<std::string> scopes) {
  ClientOption o;
  o.kind = ClientOption::Kind::kScopes;
  o.scopes = std::move(scopes);
  return o;
}

httpclient::Client& NoRedirectClient() {
  // Built once on first use and released from its unique_ptr, so it lives for the whole process.
  // Function-local static initialization runs once even with concurrent callers.
  static auto* client = [] {
    httpclient::ClientOptions o;
    o.no_redirects = true;
    o.max_body_bytes = kMaxReplyBytes;
    return httpclient::NewClient(o).release();
  }();
  return *client;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

Status CheckAddress(const std::string& url) {
  URLParts p = Parse(url);
  // A URL with user info is refused even when its scheme and host pass.
  if (!p.ok || !p.user.empty() ||
      !(p.scheme == "https" || (p.scheme == "http" && IsLoopbackHost(p.host)))) {
    return Errorf("base address %q: only https, or http to a loopback host", url);
  }
  return Ok();
}

Status CheckBaseURL(const std::string& url) {
  // The trailing-slash rule is checked before the scheme and host rules.
  if (!url.ends_with('/')) {
    return Errorf("base address %q: only https, or http to a loopback host", url);
  }
  return CheckAddress(url);
}

namespace {

// Caches each variable's first result, accepted or emptied. The warning therefore prints once, and
// later changes to the environment are not seen.
std::string fromEnv(const char* var, Status (*check)(const std::string&)) {
  static std::mutex mu;
  static std::map<std::string, std::string> seen;
  std::lock_guard lock(mu);
  auto it = seen.find(var);
  if (it != seen.end()) return it->second;
  const char* v = std::getenv(var);
  std::string value = v != nullptr ? v : "";
  if (!value.empty() && !check(value)) {
    std::fprintf(stderr, "%s\n", Sprintf("Ignoring %s: only https, or http to a loopback host", var).c_str());
    value.clear();
  }
  seen[var] = value;
  return value;
}

}  // namespace

std::string BaseURLFromEnv(const char* var) { return fromEnv(var, CheckBaseURL); }

Status CheckEndpointOverrides() {
  static constexpr struct {
    const char* var;
    Status (*check)(const std::string&);
  } kOverrides[] = {
      {"KAVET_TRV_BASE_URL", CheckBaseURL},
      {"KAVET_IAM_BASE_URL", CheckBaseURL},
      {"KAVET_HOLDANE_BASE_URL", CheckBaseURL},
      {"KAVET_LATEST_VERSION_URL", CheckAddress},
  };
  for (const auto& o : kOverrides) {
    const char* v = std::getenv(o.var);
    if (v == nullptr || *v == '\0') continue;
    // The first refused override is returned, prefixed with its variable's name. Unset and empty
    // variables were skipped above.
    if (Status st = o.check(v); !st) return Errorf("%s: %v", o.var, st.error());
  }
  return Ok();
}
std::string AddressFromEnv(const char* var) { return fromEnv(var, CheckAddress); }

std::string Origin(const std::string& url) {
  URLParts p = Parse(url);
  std::string o = p.scheme + "://" + p.host;
  if (!p.port.empty()) o += ":" + p.port;
  return o;
}

Result<Dialed> NewHTTPClient(const Context& ctx, const ClientOptionList& opts,
                             const std::string& defaultEndpoint) {
  // A context that has already ended fails the call before any option is read.
  if (ctx.IsDone()) return ctx.Err();
  const ClientOption* auth = nullptr;
  std::string endpoint;
  std::vector<std::string> scopes;
  for (const ClientOption& o : opts) {
    switch (o.kind) {
      case ClientOption::Kind::kEndpoint:
        // Only the first endpoint option counts.
        if (endpoint.empty()) endpoint = o.text;
        break;
      case ClientOption::Kind::kScopes:
        // A later scopes option replaces an earlier one.
        scopes = o.scopes;
        break;
      default:
        // Credentials, token and without-authentication options each replace an earlier one, so
        // the last one counts. A final WithoutAuthentication leaves the client unauthenticated.
        auth = &o;
    }
  }
  if (endpoint.empty()) {
    endpoint = defaultEndpoint;
  } else if (endpoint.find("://") == std::string::npos) {
    // A bare host replaces the host of the default address.
    URLParts d = Parse(defaultEndpoint);
    size_t start = defaultEndpoint.find("://") + 3;
    size_t end = defaultEndpoint.find('/', start);
    endpoint = defaultEndpoint.substr(0, start) + endpoint +
               (end == std::string::npos ? "/" : defaultEndpoint.substr(end));
    (void)d;
  }
  // The slash is added first, so CheckBaseURL can refuse only on scheme, host or user info.
  if (!endpoint.ends_with('/')) endpoint += "/";
  if (Status st = CheckBaseURL(endpoint); !st) return st.error();
  std::string authorization;
  if (auth != nullptr && auth->kind == ClientOption::Kind::kTokenSource) {
    authorization = "Bearer " + auth->text;
  } else if (auth != nullptr && auth->kind == ClientOption::Kind::kCredentialsJSON) {
    if (auth->credentialsJSON == nullptr) return NewError("credentials: no key given");
    auto signer = auth::Signer::Parse(*auth->credentialsJSON);
    if (!signer) return Errorf("credentials: %w", signer.error());
    // Only the first scope is used. With no scope, kCloudPlatformScope is used.
    std::string scope = scopes.empty() ? std::string(kCloudPlatformScope) : scopes.front();
    // The token's audience is the endpoint's origin, and it is signed at the current Unix time.
    auto token = (*signer)->Token(Origin(endpoint), scope, Time::Now().Unix());
    if (!token) return Errorf("credentials: %w", token.error());
    authorization = "Bearer " + *token;
  }
  Dialed d;
  d.client = std::make_unique<AuthClient>(std::move(authorization));
  d.endpoint = std::move(endpoint);
  return d;
}

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& query) {
  std::string out;
  for (const auto& [k, values] : query) {
    for (const std::string& v : values) {
      // Map order gives sorted keys, and each value repeats its key. Example: {"a":["1","2"],"b
      // c":["x"]} gives "a=1&a=2&b+c=x". A key with no values adds nothing.
      if (!out.empty()) out += "&";
      out += Escape(k, false, true) + "=" + Escape(v, false, true);
    }
  }
  return out;
}

// Example: "v1/{+name}:get" with name "projects/p 1" gives "v1/projects/p%201:get". A name missing
// from values expands to nothing, and a "{" without a later "}" is copied as text.
std::string Expand(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    size_t close = open == std::string_view::npos ? open : tmpl.find('}', open);
    if (close == std::string_view::npos) {
      out += tmpl.substr(i);
      break;
    }
    out += tmpl.substr(i, open - i);
    std::string_view name = tmpl.substr(open + 1, close - open - 1);
    bool reserved = name.starts_with('+');
    if (reserved) name.remove_prefix(1);
    auto it = values.find(std::string(name));
    if (it != values.end()) out += Escape(it->second, reserved, false);
    i = close + 1;
  }
  return out;
}

std::string APIError::Message() const {
  if (!BodyMessage.empty()) return Sprintf("api error %d: %s", Code, BodyMessage);
  return Sprintf("api error: got HTTP response code %d with body: %s", Code, Body);
}

namespace {

struct CallRecord {
  std::string method;
  std::string path;
  int64_t bodyBytes = 0;
};
KAVET_JSON_FIELDS(CallRecord, method, path, bodyBytes)

}  // namespace

Result<httpclient::Response> Send(const Context& parent, httpclient::Client& client,
                                  const std::string& basePath, const std::string& userAgent,
                                  const Call& call) {
  auto [ctx, cancel] = WithTimeout(parent, kCallTimeout);
  httpclient::Request req;
  req.method = call.method;
  std::string ua(kUserAgent);
  if (!userAgent.empty()) ua += " " + userAgent;
  req.headers.emplace_back("User-Agent", ua);
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *call.body;
  }
  for (const auto& h : call.header) req.headers.push_back(h);
  if (!call.ifNoneMatch.empty()) req.headers.emplace_back("If-None-Match", call.ifNoneMatch);
  auto query = call.query;
  // These two keys replace any caller values under the same names, so the query is never empty.
  query["alt"] = {"json"};
  query["prettyPrint"] = {"false"};
  std::string path = Expand(call.pathTemplate, call.pathValues);
  req.url = basePath + path + "?" + EncodeQuery(query);
  // The logger comes from the parent context, not the timed child.
  const auto log = applogger::FromContextOrDiscard(parent);
  log.Debug("api request", "serviceName", call.serviceName, "rpcName", call.rpcName, "request",
            CallRecord{call.method, "/" + path, static_cast<int64_t>(req.body.size())});
  auto resp = client.Do(ctx, req);
  cancel();
  if (!resp) {
    // When the parent has ended, its error replaces the transport error. When only the 60 s call
    // deadline passed, the transport error is returned.
    if (parent.IsDone()) return parent.Err();
    return resp.error();
  }
  // Handled before CheckResponse, so this APIError carries no body.
  if (resp->status_code == 304) return StatusOnlyError(*resp);
  if (Error err = CheckResponse(*resp)) return err;
  log.Debug("api response", "serviceName", call.serviceName, "rpcName", call.rpcName,
            "response",
            CallRecord{call.method, "/" + path, static_cast<int64_t>(resp->body.size())});
  return resp;
}

Status Probe(const Context& parent, const std::string& basePath) {
  auto [ctx, cancel] = WithTimeout(parent, kCallTimeout);
  httpclient::Request req;
  req.url = basePath + "$discovery/rest";
  // Goes through NoRedirectClient directly, so no credentials are added.
  auto resp = NoRedirectClient().Do(ctx, req);
  cancel();
  if (!resp) return resp.error();
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Errorf("Could not reach %v, status code is: %v", req.url, resp->status_code);
  }
  return Ok();
}

Error StatusOnlyError(const httpclient::Response& resp) {
  auto e = std::make_shared<APIError>();
  e->Code = resp.status_code;
  e->Header = resp.headers;
  return Error(std::move(e));
}

Error CheckResponse(const httpclient::Response& resp) {
  // An empty Error means success.
  if (resp.status_code >= 200 && resp.status_code <= 299) return Error();
  auto e = std::make_shared<APIError>();
  e->Code = resp.status_code;
  e->Header = resp.headers;
  e->Body = resp.body;
  // Only a JSON object body with an "error" object is mined. Otherwise Code stays the HTTP status
  // and BodyMessage stays empty, so Message shows the whole body.
  if (auto v = ParseJSON(resp.body); v && v->Kind() == JsonKind::kObject) {
    if (const JsonValue* err = v->Find("error"); err != nullptr && err->Kind() == JsonKind::kObject) {
      if (const JsonValue* c = err->Find("code"); c != nullptr && c->Kind() == JsonKind::kNumber) {
        // Example: HTTP 400 with {"error":{"code":403}} gives Code 403. Text that atoi reads as 0
        // keeps the HTTP status.
        int code = std::atoi(c->Text().c_str());
        if (code != 0) e->Code = code;
      }
      if (const JsonValue* m = err->Find("message"); m != nullptr && m->Kind() == JsonKind::kString) {
        e->BodyMessage = m->Text();
      }
      if (const JsonValue* d = err->Find("details"); d != nullptr && d->Kind() == JsonKind::kArray) {
        for (const JsonValue& item : d->Items()) {
          // Each detail is serialized back to JSON text. Items that fail to serialize are skipped.
          if (auto text = ToJSON(item); text) e->Details.push_back(*text);
        }
      }
    }
  }
  return Error(std::move(e));
}

}  // namespace kavet::restclient
