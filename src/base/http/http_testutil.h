// Helpers for tests of the HTTP server: a libcurl client (one request, or several over one
// reused handle for keep-alive) giving the status, header fields and body; a raw socket to speak
// malformed HTTP; a recorder of a handler's answer. Test-only.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/http/http.h"

namespace kavet::httptest {

// Records the answer of one handler call made without a server.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header; }
  // Keeps only the first status. A later call changes nothing, and neither does a call after
  // Write, since Write has already set 200.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Status Write(std::string_view d) override {
    // A Write before any WriteHeader counts as status 200, as a server answer would.
    if (status == 0) status = 200;
    body += d;
    return Ok();
  }
  Status WriteFromFile(int, int64_t, int64_t) override { return Ok(); }
  http::Headers header;
  int status = 0;
  std::string body;
};

// What Client::Do collected from one exchange. status stays 0 when curl got no answer at all.
struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;
  std::string error;  // curl's error text, "" on success
  long connects = 0;  // new connections the request made

  // Finds the first field with that name, ignoring case. It returns "" when the field is absent,
  // so a missing field and an empty value look the same.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFoldASCII(k, name)) return v;
    }
    return "";
  }
};

struct RequestOptions {
  std::string method = "GET";
  // Each entry is a whole "Name: value" line, handed to curl unchanged.
  std::vector<std::string> headers = {};
  std::optional<std::string> body = std::nullopt;
  long timeout_ms = 10000;
  bool chunked = false;  // send the body with chunked transfer coding
  std::string from = {};  // the local address to connect from ("127.0.0.3"); "": any
};

// Wraps one curl easy handle that every Do reuses, so curl can keep a connection open between
// calls. Response::connects shows whether a call had to open a new one.
class Client {
 public:
  // `ca_file`: the certificate to trust ("" for plain HTTP).
  explicit Client(std::string ca_file = "") : ca_(std::move(ca_file)), h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response Do(const std::string& url, const RequestOptions& o = {}) {
    Response r;
    // The reset drops the previous request's options but keeps the handle's open connections,
    // which is what lets a later Do reuse one.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    // Stops curl from using signals, so its timeouts work from any test thread.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, o.timeout_ms);
    // An empty proxy disables any proxy taken from the environment, so requests go straight to the
    // server under test.
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    if (!ca_.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    // A HEAD set only through CUSTOMREQUEST would still make curl wait for a body. NOBODY tells it
    // none follows.
    if (o.method == "HEAD") curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    // The "host!" prefix makes curl treat the value as an address to bind to rather than an
    // interface name. The string must live until the perform call, so it is kept as a local.
    const std::string from = "host!" + o.from;
    if (!o.from.empty()) curl_easy_setopt(h_, CURLOPT_INTERFACE, from.c_str());
    curl_slist* hs = nullptr;
    for (const std::string& h : o.headers) hs = curl_slist_append(hs, h.c_str());
    // With this header and no INFILESIZE set below, curl sends the upload in chunks.
    if (o.chunked) hs = curl_slist_append(hs, "Transfer-Encoding: chunked");
    if (o.body) {
      // The body is copied into the client because ReadBody hands it to curl piece by piece during
      // curl_easy_perform.
      body_ = *o.body;
      offset_ = 0;
      curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h_, CURLOPT_READFUNCTION, &Client::ReadBody);
      curl_easy_setopt(h_, CURLOPT_READDATA, this);
      if (!o.chunked) {
        // The known size becomes the request's Content-Length.
        curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      }
      // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting before
      // the body.
      hs = curl_slist_append(hs, "Expect:");
    }
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::WriteBody);
    // Both callbacks write into the local `r`, which only lives until Do returns.
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Client::WriteHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r);
    CURLcode rc = curl_easy_perform(h_);
    // The header list is freed only after the transfer, because curl reads it while the request
    // runs.
    curl_slist_free_all(hs);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    // The status and connection count are read even on failure. An error after the head still
    // leaves the status that was seen.
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.connects);
    return r;
  }

 private:
  static size_t WriteBody(char* p, size_t s, size_t n, void* ud) {
    static_cast<Response*>(ud)->body.append(p, s * n);
    return s * n;
  }
  static size_t WriteHeader(char* p, size_t s, size_t n, void* ud) {
    auto* r = static_cast<Response*>(ud);
    std::string line(p, s * n);
    // Each status line (an interim 100, a redirect) starts the list over, so headers hold only the
    // final answer's fields.
    if (line.starts_with("HTTP/")) r->headers.clear();
    // Lines without a colon are skipped: the status line and the blank line that ends the head.
    // Values are trimmed, so "Content-Length:  5\r\n" gives "5".
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r\n") + 1);
      r->headers.emplace_back(line.substr(0, colon), v);
    }
    return s * n;
  }
  static size_t ReadBody(char* p, size_t s, size_t n, void* ud) {
    auto* c = static_cast<Client*>(ud);
    // Copies at most what curl's buffer holds. Returning 0 once the body is used up ends the
    // upload. For example, a 10-byte body read through a 4-byte buffer comes out as 4, 4, 2, then
    // 0.
    size_t k = std::min(s * n, c->body_.size() - c->offset_);
    std::memcpy(p, c->body_.data() + c->offset_, k);
    c->offset_ += k;
    return k;
  }

  std::string ca_;
  CURL* h_;
  std::string body_;
  size_t offset_ = 0;
};

// Builds a fresh client on each call, so every Fetch opens its own connection.
inline Response Fetch(const std::string& url, const RequestOptions& o = {},
                      const std::string& ca = "") {
  Client c(ca);
  return c.Do(url, o);
}

// A plain TCP connection to 127.0.0.1:port, from the IPv4 address `from` when given; -1 on
// failure.
inline int Dial(uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. On an error or a zero return,
// the rest of the data is dropped silently.
inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the peer sends until it closes or `timeout` passes; `closed` tells which.
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each turn, so all the waits together stay within `timeout`.
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error returns what arrived so far, with `closed` still false.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close (0) and a receive error both count as closed.
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace kavet::httptest
