/*
 * Sends query-, XML- and JSON-protocol calls to one AWS service and decodes the answers through
 * the shape table. CallQuery and CallJSON build the body and headers and hand them to call, which
 * resolves the endpoint. On each attempt call retrieves credentials, signs with SigV4, posts and
 * passes the answer to decode. decode turns non-2xx answers into an APIError, whose code and
 * status IsRetryable judges; retryable failures back off with jitter until the attempt limit.
 */
#include "shared/collect/aws/api/client.h"

#include <pugixml.hpp>
#include <cmath>
#include <random>
#include <set>

#include "base/format.h"
#include "shared/collect/aws/api/shapes.h"
#include "shared/collect/aws/api/sigv4.h"
#include "shared/httpclient/httpclient.h"

namespace kavet::awsapi {

namespace {

// A failure to reach the service at all.
class TransportError final : public WrappingError {
 public:
  using WrappingError::WrappingError;
};

// These codes are retried whatever the status; any other code is retried only for status 500, 502,
// 503 or 504.
const std::set<std::string>& RetryableCodes() {
  static const std::set<std::string> codes = {
      // throttling
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
      "EC2ThrottledException",
      // transient
      "RequestTimeout", "RequestTimeoutException", "InternalError", "InternalFailure",
      "ServiceUnavailable"};
  return codes;
}

// Case-insensitive header lookup that returns the first match, or empty text when none matches.
std::string HeaderValue(const httpclient::Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

}  // namespace

// Message is the service and operation followed by Detail; call reuses Detail alone when the
// attempts run out.
std::string APIError::Message() const {
  return Sprintf("operation error %s: %s, %s", Service, Operation, Detail());
}

std::string APIError::Detail() const {
  return Sprintf("https response error StatusCode: %d, RequestID: %s, api error %s: %s", StatusCode,
                 RequestID, Code, Msg);
}

std::string ErrorCode(const Error& err) {
  const APIError* e = As<APIError>(err);
  return e ? e->Code : "";
}

bool IsRetryable(const Error& err) {
  // Cancellation and deadline are checked first, so they override every rule below.
  if (IsErr(err, ErrCanceled()) || IsErr(err, ErrDeadlineExceeded())) return false;
  if (Is<TransportError>(err)) return true;
  const APIError* e = As<APIError>(err);
  if (!e) return false;
  // A listed code retries on any status, e.g. Throttling with 400; otherwise only server and
  // gateway statuses retry.
  if (RetryableCodes().contains(e->Code)) return true;
  return e->StatusCode == 500 || e->StatusCode == 502 || e->StatusCode == 503 ||
         e->StatusCode == 504;
}

// Full jitter, uniform in [0, min(20, 2^attempt)) seconds with the exponent capped at 10: attempt
// 1 waits up to 2 s, attempts 5 and later up to 20 s. call caps this further by RetryMaxBackoff.
Duration RetryBackoff(int attempt) {
  // One generator per thread, so concurrent callers share no state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  double cap = std::min(20.0, std::pow(2.0, std::min(attempt, 10)));
  std::uniform_real_distribution<double> d(0, cap);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d(rng)));
}

// Keeps the order of params; empty params give empty text.
std::string EncodeForm(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += URIEncode(k) + "=" + URIEncode(v);
  }
  return out;
}

Client::Client(awsconfig::Config cfg, const ServiceInfo& svc)
    : cfg_(std::move(cfg)), svc_(svc), attempts_(cfg_.RetryMaxAttempts > 0 ? cfg_.RetryMaxAttempts : awsconfig::maxRetryAttempts) {}

Result<std::string> Client::Endpoint() const {
  // A per-service override keyed by the upper-cased ID wins, then BaseEndpoint, then a URL built
  // from the region.
  if (auto it = cfg_.ServiceEndpoints.find(
          [&] {
            std::string id = svc_.ID;
            for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return id;
          }());
      it != cfg_.ServiceEndpoints.end()) {
    return it->second;
  }
  if (!cfg_.BaseEndpoint.empty()) return cfg_.BaseEndpoint;
  if (cfg_.Region.empty()) return NewError("Invalid Configuration: Missing Region");
  // Only letters, digits and '-' pass, since the region becomes part of the host name.
  for (char c : cfg_.Region) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      return Errorf("invalid input region %s", cfg_.Region);
    }
  }
  const char* suffix = cfg_.Region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
  return Sprintf("https://%s.%s.%s", svc_.EndpointPrefix, cfg_.Region, suffix);
}

Result<JsonValue> Client::CallQuery(const Context& ctx, const std::string& op, const Params& params) {
  // Action and Version come first, then the caller's params in their given order.
  Params all = {{"Action", op}, {"Version", svc_.APIVersion}};
  all.insert(all.end(), params.begin(), params.end());
  return call(ctx, op, "application/x-www-form-urlencoded; charset=utf-8", EncodeForm(all), "");
}

Result<JsonValue> Client::CallJSON(const Context& ctx, const std::string& op, const std::string& body) {
  // The content type carries the service's JSON version, and X-Amz-Target is the target prefix, a
  // dot, then the operation.
  return call(ctx, op, std::string("application/x-amz-json-") + svc_.JSONVersion, body,
              std::string(svc_.TargetPrefix) + "." + op);
}

Result<JsonValue> Client::call(const Context& ctx, const std::string& op, std::string contentType,
                               std::string body, const std::string& target) {
  auto opErr = [&](const std::string& what, const Error& cause) {
    return Errorf("operation error %s: %s, %s: %w", svc_.ID, op, what, cause);
  };
  Result<std::string> endpoint = Endpoint();
  if (!endpoint) return opErr("resolve endpoint", endpoint.error());
  if (!cfg_.Credentials) return opErr("failed to sign request", NewError("no credentials provider"));
  httpclient::Client& http = cfg_.HTTPClient ? *cfg_.HTTPClient : httpclient::DefaultClient();
  Clock& clock = cfg_.clock ? *cfg_.clock : RealClock();
  std::string url = *endpoint;
  if (url.find('/', url.find("://") + 3) == std::string::npos) url += "/";

  Error last;
  // Credentials are retrieved and the request signed afresh on each attempt, so retries use
  // current credentials and a new signing time.
  for (int attempt = 1; attempt <= attempts_; ++attempt) {
    if (Error e = ctx.Err()) return opErr("canceled", e);
    Result<awsconfig::Credentials> creds = cfg_.Credentials->Retrieve(ctx);
    if (!creds) return opErr("failed to sign request: failed to retrieve credentials", creds.error());
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.headers.emplace_back("Content-Type", contentType);
    if (!target.empty()) req.headers.emplace_back("X-Amz-Target", target);
    SignV4(req, {creds->AccessKeyID, creds->SecretAccessKey, creds->SessionToken}, svc_.SigningName,
           cfg_.Region, clock.Now());
    Result<httpclient::Response> resp = http.Do(ctx, req);
    if (!resp) {
      // A transport failure while the context is done is reported as cancellation and not retried.
      if (Error e = ctx.Err()) return opErr("canceled", resp.error());
      last = MakeError<TransportError>(Sprintf("https response error: %v", resp.error()),
                                       std::vector<Error>{resp.error()});
    } else {
      // The request ID comes from either header name; for XML answers decode also looks in the
      // body.
      std::string rid = HeaderValue(resp->headers, "x-amzn-RequestId");
      if (rid.empty()) rid = HeaderValue(resp->headers, "x-amz-request-id");
      Result<JsonValue> out = decode(op, resp->status_code, resp->body, rid);
      if (out) return out;
      last = out.error();
      // A body that fails to decode as an answer is returned at once, without retry.
      if (!Is<APIError>(last)) return opErr("deserialization failed", last);
    }
    // Non-retryable errors are returned as decode built them, with no extra wrapping.
    if (!IsRetryable(last)) return last;
    // No pause follows the last attempt.
    if (attempt == attempts_) break;
    Duration pause = std::min(RetryBackoff(attempt), cfg_.RetryMaxBackoff);
    // A true result from WaitFor means the context ended during the pause.
    if (ctx.WaitFor(pause)) return opErr("canceled", ctx.Err());
  }
  // For an API error the exhausted-attempts text embeds its Detail, giving the exact message
  // RetryRule expects; other causes are wrapped with %w instead.
  if (const APIError* e = As<APIError>(last)) {
    return WrapError(Sprintf("operation error %s: %s, exceeded maximum number of attempts, %d, %s",
                             svc_.ID, op, attempts_, e->Detail()),
                     {last});
  }
  return opErr(Sprintf("exceeded maximum number of attempts, %d", attempts_), last);
}

Result<JsonValue> Client::decode(const std::string& op, int status, const std::string& body,
                                 const std::string& requestID) const {
  const ServiceShapes* shapes = ShapesOf(svc_.ShapesName);
  if (!shapes) return Errorf("no shapes for %s", svc_.ShapesName);
  auto outName = shapes->Outputs.find(op);
  if (outName == shapes->Outputs.end()) return Errorf("no output shape for %s", op);
  const Shape& out = shapes->Get(outName->second);

  if (svc_.Proto == Protocol::kJSON) {
    // An empty body is treated as an empty object.
    Result<JsonValue> v = body.empty() ? Result<JsonValue>(JsonValue::Object()) : ParseJSON(body);
    if (status / 100 != 2) {
      std::string code, msg;
      if (v) {
        // message is read first and Message after it, so when both are strings, Message wins.
        if (const JsonValue* t = v->Find("__type"); t && t->Kind() == JsonKind::kString) code = t->Text();
        for (const char* k : {"message", "Message"}) {
          if (const JsonValue* m = v->Find(k); m && m->Kind() == JsonKind::kString) msg = m->Text();
        }
      }
      // Keeps the text after the last '#' and before the first ':', so com.amazon#Bad becomes Bad.
      if (size_t h = code.rfind('#'); h != std::string::npos) code = code.substr(h + 1);
      if (size_t c = code.find(':'); c != std::string::npos) code = code.substr(0, c);
      // An answer in no known form (a proxy's or server's error page) is not shown.
      if (code.empty()) code = "UnknownError";
      if (msg.empty()) msg = code;
      return MakeError<APIError>(svc_.ID, op, status, requestID, code, msg);
    }
    // A 2xx answer that is not valid JSON fails here.
    if (!v) return v.error();
    return DecodeJSONValue(*shapes, out, *v);
  }

  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (status / 100 != 2) {
    std::string code, msg, rid = requestID;
    if (parsed) {
      pugi::xml_node root = doc.document_element();
      // A missing node yields empty text, which then becomes UnknownError.
      pugi::xml_node e = root.child("Errors").child("Error");  // EC2
      if (!e) e = root.child("Error");                           // Query
      code = e.child("Code").text().as_string();
      msg = e.child("Message").text().as_string();
      // The header request ID wins; otherwise the body's RequestID or RequestId element fills it.
      if (rid.empty()) rid = root.child("RequestID").text().as_string();
      if (rid.empty()) rid = root.child("RequestId").text().as_string();
    }
    if (code.empty()) code = "UnknownError";
    if (msg.empty()) msg = code;
    return MakeError<APIError>(svc_.ID, op, status, rid, code, msg);
  }
  if (!parsed) return Errorf("failed to decode response body: %s", parsed.description());
  pugi::xml_node root = doc.document_element();
  // Query-protocol answers wrap the output in an element named after the operation plus Result;
  // other XML answers are decoded from the root.
  if (svc_.Proto == Protocol::kQuery) root = root.child((op + "Result").c_str());
  return DecodeXML(*shapes, out, root);
}

}  // namespace kavet::awsapi
