// A tiny HTTP/1.1 server on 127.0.0.1 for tests: keeps every request (head and body, read by
// its Content-Length) and answers each with the status, body and delay it is given. One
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavet::httpclient {

class TestServer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  TestServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  void Respond(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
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
      int status;
      std::string body;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu_);
        size_t sp1 = data.find(' ');
        size_t sp2 = data.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) {
          target_ = data.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        if (head_end != std::string::npos) {
          requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4)});
          cv_.notify_all();
        }
        status = status_;
        body = body_;
        delay = delay_;
      }
      ++count_;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      std::string resp = "HTTP/1.1 " + std::to_string(status) +
                         " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  std::string target_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace kavet::httpclient
