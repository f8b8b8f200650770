// The transport every AWS client of this program shares: the endpoint of a service, SigV4
// signing with the configuration's credentials, the request body of the Query/EC2 and JSON
// protocols, the decoding of the answer through the shape table, and the retry rule (up to
// RetryMaxAttempts attempts inside one call, with jittered exponential pauses, for throttling,
// transient codes, HTTP 5xx and transport failures). One Client per service; safe for use from
// several threads. Errors of the service are APIError; their text is the SDKs'.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "shared/collect/aws/config/config.h"

namespace kavet::awsapi {

enum class Protocol { kEC2, kQuery, kJSON };

struct ServiceInfo {
  const char* ID;            // "EC2": error texts and AWS_ENDPOINT_URL_<ID>
  const char* SigningName;   // credential scope: "ec2", "ssm", "monitoring", "sts"
  const char* EndpointPrefix;
  const char* ShapesName;    // the shape table's service
  Protocol Proto;
  const char* APIVersion;
  const char* TargetPrefix;  // JSON protocol: X-Amz-Target prefix
  const char* JSONVersion;   // "1.1" / "1.0"
};

inline constexpr ServiceInfo kEC2Service{"EC2", "ec2", "ec2", "ec2", Protocol::kEC2, "2016-11-15", "", ""};
inline constexpr ServiceInfo kSSMService{"SSM", "ssm", "ssm", "ssm", Protocol::kJSON, "2014-11-06", "AmazonSSM", "1.1"};
inline constexpr ServiceInfo kCloudWatchService{"CloudWatch", "monitoring", "monitoring", "monitoring", Protocol::kQuery, "2010-08-01", "", ""};
inline constexpr ServiceInfo kSTSService{"STS", "sts", "sts", "sts", Protocol::kQuery, "2011-06-15", "", ""};

// An error answer of the service.
class APIError final : public ErrorNode {
 public:
  APIError(std::string service, std::string operation, int status, std::string requestID,
           std::string code, std::string message)
      : Service(std::move(service)), Operation(std::move(operation)), StatusCode(status),
        RequestID(std::move(requestID)), Code(std::move(code)), Msg(std::move(message)) {}
  // "operation error EC2: DescribeInstances, https response error StatusCode: 403, RequestID:
  // R, api error AuthFailure: M"
  std::string Message() const override;
  // The part after the operation: "https response error StatusCode: ..., api error C: M".
  std::string Detail() const;

  std::string Service, Operation;
  int StatusCode;
  std::string RequestID, Code, Msg;
};

// The code of the APIError in err's chain; "" when there is none.
std::string ErrorCode(const Error& err);

// Whether a failed attempt is worth another: throttling and transient codes, HTTP 5xx and
// transport failures; never a context's end.
bool IsRetryable(const Error& err);

using Params = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  Client(awsconfig::Config cfg, const ServiceInfo& svc);

  // Query and EC2 protocols: Action and Version are added; the decoded output shape.
  Result<JsonValue> CallQuery(const Context& ctx, const std::string& op, const Params& params);
  // JSON protocol: the body is the operation's input as JSON text.
  Result<JsonValue> CallJSON(const Context& ctx, const std::string& op, const std::string& body);

  // The endpoint requests go to: the service's override, AWS_ENDPOINT_URL's, or the regional
  // https://PREFIX.REGION.amazonaws.com.
  Result<std::string> Endpoint() const;
  int Attempts() const { return attempts_; }
  const awsconfig::Config& Config() const { return cfg_; }

 private:
  Result<JsonValue> call(const Context& ctx, const std::string& op, std::string contentType,
                         std::string body, const std::string& target);
  Result<JsonValue> decode(const std::string& op, int status, const std::string& body,
                           const std::string& requestID) const;

  awsconfig::Config cfg_;
  const ServiceInfo& svc_;
  int attempts_;
};

// The pause before attempt n+1 (n >= 1): a random share of min(20 s, 2^n s) (the SDKs' rule).
Duration RetryBackoff(int attempt);

// Form-encoding of Query parameters ("a=b&c=d", RFC 3986).
std::string EncodeForm(const Params& params);

}  // namespace kavet::awsapi
