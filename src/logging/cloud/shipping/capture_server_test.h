// Test peers of the log-shipping client: an HTTP server on 127.0.0.1 that keeps every request,
// and a service-account key file with a fresh RSA key. Test-only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "shared/httpclient/test_server.h"

namespace kavet::shippingtest {

using namespace std::chrono_literals;

// The loopback test server answering "{}" with the status it is given, named as the shipping
// tests use it.
class CaptureServer : public httpclient::TestServer {
 public:
  CaptureServer() { Respond(200); }
  std::string Endpoint() const { return URL(""); }
  void Respond(int status) { TestServer::Respond(status, "{}"); }
  std::vector<Request> Requests() { return Captured(); }
};

// A service-account key file with a fresh RSA key, and the key's public half.
struct TestKey {
  TestKey() {
    pkey = EVP_RSA_gen(2048);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    pem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    JsonWriter w;
    w.BeginObject();
    w.Key("type");
    w.String("service_account");
    w.Key("client_email");
    w.String("sa@tenant.example");
    w.Key("private_key_id");
    w.String("kid-1");
    w.Key("private_key");
    w.String(pem);
    w.EndObject();
    std::string text = w.Take();
    json = std::make_shared<const Bytes>(text.begin(), text.end());
  }
  ~TestKey() { EVP_PKEY_free(pkey); }
  bool Verify(const std::string& jwt) const {
    size_t dot = jwt.rfind('.');
    auto sig = Base64Decode(jwt.substr(dot + 1), kRawURLEncoding);
    if (!sig) return false;
    std::string input = jwt.substr(0, dot);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestVerify(md, sig->data(), sig->size(),
                               reinterpret_cast<const unsigned char*>(input.data()),
                               input.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }
  EVP_PKEY* pkey = nullptr;
  std::string pem;
  std::shared_ptr<const Bytes> json;
};

inline std::string Header(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace kavet::shippingtest
