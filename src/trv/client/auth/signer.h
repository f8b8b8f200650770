// RS256 bearer tokens signed with a service-account key (JSON with type, client_email,
// private_key_id and private_key). The key is parsed once into a Signer; the PEM text is
// cleansed after parsing and never appears in an error. No token endpoint is ever called: the
// signed token itself is the bearer. Thread safety: a Signer is immutable once made.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kavet::auth {

class Signer {
 public:
  // Fails with fixed texts ("the service-account key is not valid JSON", "... lacks
  // client_email or private_key", "... holds no RSA private key") that never quote the key.
  static Result<std::shared_ptr<const Signer>> Parse(std::span<const uint8_t> keyJSON);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // A token {"alg":"RS256","typ":"JWT","kid":...} with iss = sub = client_email, aud,
  // iat = now, exp = now + 3600 and, when not empty, scope.
  Result<std::string> Token(const std::string& audience, std::string_view scope,
                            int64_t now) const;
  const std::string& Email() const { return email_; }
  const std::string& KeyID() const { return keyID_; }

 private:
  Signer() = default;
  EVP_PKEY* pkey_ = nullptr;
  std::string email_;
  std::string keyID_;
};

// The lifetime of a token (exp - iat), in seconds.
inline constexpr int64_t kTokenLifetimeSeconds = 3600;

}  // namespace kavet::auth
