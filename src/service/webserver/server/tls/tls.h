// The web server's certificate from the folder "certs" of the application folder (mode 0700),
// the stand-in for the machine's certificate store. The PEM pairs NAME.crt and NAME.key are read
// in byte order of NAME; the first certificate whose issuer names "localhost" (any case) and
// whose key usage, when present, allows digital signatures is served, its leaf alone. A folder
// without any .crt first gets a self-signed localhost certificate. Read once per start; called
// from start-up only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"

namespace kavet::tls {

inline constexpr std::string_view kCertsFolder = "certs";

// The TLS configuration from `appDir`/certs.
Result<std::shared_ptr<const http::TLSConfig>> Config(const Context& ctx, const std::string& appDir);

// The DNS names and IP addresses a PEM certificate's subject alternative names hold, in order;
// none when it does not parse.
std::vector<std::string> CertificateNames(std::string_view pem);

}  // namespace kavet::tls
