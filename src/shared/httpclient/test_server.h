// A tiny HTTP/1.1 server on 127.0.0.1 for tests: keeps every request (head and body, read by
// its Content-Length) and answers each with the status, headers, body and delay it is given,
// or with the handler registered for the request's path (metadata-service fakes). One
// connection at a time; the connection is closed after each answer. Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavet::httpclient {

class TestServer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;

    // Everything before the first space, or the whole head when it has no space.
    std::string Method() const { return head.substr(0, head.find(' ')); }
    // The request target without its query.
    std::string Path() const {
      size_t sp1 = head.find(' ');
      if (sp1 == std::string::npos) return "";
      size_t sp2 = head.find(' ', sp1 + 1);
      // With no second space, npos makes substr take the rest of the head. Example: "GET /a?b=1
      // HTTP/1.1" gives the target "/a?b=1" and the Path "/a".
      std::string target = head.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
      return target.substr(0, target.find('?'));
    }
    // The value of the first header of that name (any case), blanks trimmed; "" when absent.
    std::string Header(const std::string& name) const {
      auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
      };
      const std::string want = lower(name);
      // Starts at the first CRLF, so the request line itself is never tested as a header.
      size_t pos = head.find("\r\n");
      while (pos != std::string::npos) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        std::string line = head.substr(start, end == std::string::npos ? end : end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == want) {
          std::string v = line.substr(colon + 1);
          v.erase(0, v.find_first_not_of(" \t"));
          // For an all-blank value the first erase leaves "", and find_last_not_of gives npos,
          // whose +1 wraps to 0, so nothing more is erased.
          v.erase(v.find_last_not_of(" \t") + 1);
          return v;
        }
        pos = end;
      }
      return "";
    }
  };

  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  using Handler = std::function<Response(const Request&)>;

  TestServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, which getsockname reads back into port_.
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The accept thread starts last, once port_ is set.
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    // shutdown wakes the accept4 blocked in Loop, so Loop sees stop_ and returns. The thread is
    // joined before the socket is closed.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  // The answer to every request whose path has no handler.
  void Respond(int status, std::string body, std::chrono::milliseconds delay = {},
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    fallback_ = Response{status, std::move(headers), std::move(body), delay};
  }
  // Answers requests for exactly this path (query ignored) with the handler.
  void Handle(std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    // A later Handle for the same path replaces the earlier handler.
    handlers_[std::move(path)] = std::move(handler);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests() const { return count_.load(); }
  std::string LastTarget() {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::vector<Request> Captured() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits (up to 10 s) until at least n requests came in.
  bool WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    // Returns false when 10 s pass with fewer than n captured requests.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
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
        // The Content-Length header is looked up in a lowercased copy of the head. When it is
        // absent, the body length is 0.
        if (head_end == std::string::npos) {
          head_end = data.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            std::string lower = data.substr(0, head_end);
            for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
            size_t cl = lower.find("content-length:");
            want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
          }
        }
        // Stops once the blank line and Content-Length body bytes are in. Example: head_end 40 and
        // length 5 stop at 49 bytes.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
        ssize_t n = read(c, buf, sizeof buf);
        // When the peer closes or the read fails, the request is taken as whatever has arrived.
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      Request req;
      Handler handler;
      Response resp;
      {
        std::lock_guard lock(mu_);
        size_t sp1 = data.find(' ');
        size_t sp2 = data.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) {
          // target_ is recorded even when the head never completed.
          target_ = data.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        if (head_end != std::string::npos) {
          req = {data.substr(0, head_end), data.substr(head_end + 4)};
          requests_.push_back(req);
          cv_.notify_all();
        } else {
          req.head = data;
        }
        auto it = handlers_.find(req.Path());
        if (it != handlers_.end()) handler = it->second;
        resp = fallback_;
      }
      // The handler runs outside the lock, so it can call the server's locked methods without
      // deadlocking.
      if (handler) resp = handler(req);
      // count_ counts every answered connection, including incomplete ones, so it can exceed
      // requests_.size().
      ++count_;
      if (resp.delay.count() > 0) std::this_thread::sleep_for(resp.delay);
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      // Content-Length and Connection: close come after the response's own headers. The connection
      // is closed right after the write.
      out += "Content-Length: " + std::to_string(resp.body.size()) +
             "\r\nConnection: close\r\n\r\n" + resp.body;
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  Response fallback_;
  std::map<std::string, Handler> handlers_;
  std::string target_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace kavet::httpclient
