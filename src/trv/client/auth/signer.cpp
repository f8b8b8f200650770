/*
 * Turns a service-account key file into a Signer and signs RS256 JWTs with it. Parse decodes the
 * JSON into a local record and reads the PEM private key through an in-memory BIO into an
 * EVP_PKEY, which the Signer owns and frees. It cleanses the PEM text after a failed decode and
 * after the key read. Token writes the header and claims with JsonWriter, joins their unpadded
 * base64url forms with a dot, signs that text with SHA-256 and appends the signature as a third
 * part.
 */
#include "trv/client/auth/signer.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/base64.h"
#include "base/json.h"

namespace kavet::auth {

namespace {

struct ServiceAccountKey {
  std::string type;
  std::string client_email;
  std::string private_key_id;
  std::string private_key;
};
KAVET_JSON_FIELDS(ServiceAccountKey, type, client_email, private_key_id, private_key)

}  // namespace

Signer::~Signer() { EVP_PKEY_free(pkey_); }

Result<std::shared_ptr<const Signer>> Signer::Parse(std::span<const uint8_t> keyJSON) {
  ServiceAccountKey key;
  // The decoder's messages may quote the input: keep only a fixed text.
  Status st = FromJSON(std::string_view(reinterpret_cast<const char*>(keyJSON.data()), keyJSON.size()), key);
  if (!st) {
    OPENSSL_cleanse(key.private_key.data(), key.private_key.size());
    return NewError("the service-account key is not valid JSON");
  }
  if (key.client_email.empty() || key.private_key.empty()) {
    return NewError("the service-account key lacks client_email or private_key");
  }
  std::shared_ptr<Signer> s(new Signer());
  // A failed BIO allocation leaves pkey_ null, which the check below reports as "no RSA private
  // key".
  BIO* bio = BIO_new_mem_buf(key.private_key.data(), static_cast<int>(key.private_key.size()));
  s->pkey_ = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // Done before the type check, so the PEM text is wiped whether or not loading worked.
  OPENSSL_cleanse(key.private_key.data(), key.private_key.size());
  // Only RSA is accepted because Token always signs as RS256; an EC key, for example, is rejected
  // here.
  if (s->pkey_ == nullptr || EVP_PKEY_base_id(s->pkey_) != EVP_PKEY_RSA) {
    return NewError("the service-account key holds no RSA private key");
  }
  s->email_ = key.client_email;
  s->keyID_ = key.private_key_id;
  return std::shared_ptr<const Signer>(std::move(s));
}

// now is in seconds: with now = 1000 the claims carry iat 1000 and exp 4600. kid is left out when
// the key file had no private_key_id.
Result<std::string> Signer::Token(const std::string& audience, std::string_view scope,
                                  int64_t now) const {
  JsonWriter h;
  h.BeginObject();
  h.Key("alg");
  h.String("RS256");
  h.Key("typ");
  h.String("JWT");
  if (!keyID_.empty()) {
    h.Key("kid");
    h.String(keyID_);
  }
  h.EndObject();
  JsonWriter c;
  c.BeginObject();
  c.Key("iss");
  c.String(email_);
  c.Key("sub");
  c.String(email_);
  c.Key("aud");
  c.String(audience);
  c.Key("iat");
  c.Int(now);
  c.Key("exp");
  c.Int(now + kTokenLifetimeSeconds);
  if (!scope.empty()) {
    c.Key("scope");
    c.String(std::string(scope));
  }
  c.EndObject();
  std::string input = Base64Encode(h.Take(), kRawURLEncoding) + "." +
                      Base64Encode(c.Take(), kRawURLEncoding);
  // The first EVP_DigestSign, with a null buffer, only reports the maximum signature size. The
  // second writes the signature, and the final resize trims the string to the length actually
  // written.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey_) == 1 &&
            EVP_DigestSign(md, nullptr, &len, in, input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                        input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return NewError("signing the access token failed");
  return input + "." + Base64Encode(sig, kRawURLEncoding);
}

}  // namespace kavet::auth
