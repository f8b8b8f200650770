// AWS Signature Version 4 for requests with their whole body in hand: the canonical request,
// the string to sign and the Authorization header, with HMAC-SHA256 through util/hash. Adds
// X-Amz-Date and, for temporary credentials, X-Amz-Security-Token. Pure; any thread.
#pragma once

#include <string>

#include "base/time.h"
#include "shared/httpclient/httpclient.h"

namespace kavet::awsapi {

struct SigningKeys {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // may be empty
};

// RFC 3986 percent-encoding of everything but unreserved characters ("/" too unless keepSlash).
std::string URIEncode(std::string_view s, bool keepSlash = false);

// The pieces of one signature, for tests and logs (the secret is in none of them).
struct Signature {
  std::string CanonicalRequest;
  std::string StringToSign;
  std::string Authorization;
};

// Signs req in place for service and region at time t (UTC): adds X-Amz-Date, the token
// header when there is a token, and Authorization. Every header of req is signed, plus host
// (from the URL, without a default port), except User-Agent and Expect.
Signature SignV4(httpclient::Request& req, const SigningKeys& keys, const std::string& service,
                 const std::string& region, const Time& t);

}  // namespace kavet::awsapi
