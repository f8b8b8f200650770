// Test peers of the log-shipping client: an HTTP server on 127.0.0.1 that keeps every request,
// and a service-account key file with a fresh RSA key. Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace kavet::shippingtest {

using namespace std::chrono_literals;

// An HTTP/1.1 server on 127.0.0.1 that keeps every request (headers and body) and answers with
// the status it is given. One connection at a time, closed after each answer.
class CaptureServer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };
  CaptureServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~CaptureServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Respond(int status) { status_ = status; }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string data;
      char buf[8192];
      size_t head_end = std::string::npos;
      size_t want = 0;
      for (;;) {
        if (head_end == std::string::npos) {
          head_end = data.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            std::string lower = data.substr(0, head_end);
            for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
            size_t cl = lower.find("content-length:");
            want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
          }
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      if (head_end != std::string::npos) {
        std::lock_guard lock(mu_);
        requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4)});
        cv_.notify_all();
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status_.load()) +
                         " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{200};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::thread thread_;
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
