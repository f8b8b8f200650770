#include "platform/debug_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"

namespace kavet::platform {
namespace {

constexpr size_t kMaxRequestHead = 8192;
constexpr int kIoTimeoutSeconds = 5;

std::mutex& PagesMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, DebugPage>& Pages() {
  static std::map<std::string, DebugPage> pages;
  return pages;
}

// Status line text and body for a path.
std::pair<std::string, std::string> Page(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::lock_guard lock(PagesMutex());
  if (path == "/") {
    std::string index = "Debug pages:\n";
    for (const auto& [p, _] : Pages()) index += p + "\n";
    return {"200 OK", index};
  }
  auto it = Pages().find(path);
  if (it == Pages().end()) return {"404 Not Found", "404 page not found\n"};
  return {"200 OK", it->second()};
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads one request head and answers it; the connection is closed by the caller.
void Handle(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) return;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string line = head.substr(0, head.find_first_of("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  std::string status, body;
  std::string method = line.substr(0, sp1);
  if (sp2 == std::string::npos) {
    status = "400 Bad Request";
    body = "Bad Request\n";
  } else if (method != "GET" && method != "HEAD") {
    status = "405 Method Not Allowed";
    body = "Method Not Allowed\n";
  } else {
    std::tie(status, body) = Page(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  std::string resp = "HTTP/1.1 " + status +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (method != "HEAD") resp += body;
  WriteAll(fd, resp);
}

}  // namespace

struct DebugServer::Impl {
  std::string host;
  uint16_t port = 0;
  int listen_fd = -1;
  int wake_fd = -1;
};

void HandleDebugPage(std::string path, DebugPage page) {
  std::lock_guard lock(PagesMutex());
  Pages()[std::move(path)] = std::move(page);
}

DebugServer::DebugServer(std::string host, uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DebugServer::~DebugServer() {
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  if (impl_->wake_fd >= 0) close(impl_->wake_fd);
}

Status DebugServer::Listen() {
  const std::string host = impl_->host == "localhost" ? "127.0.0.1" : impl_->host;
  const std::string where = Sprintf("listen tcp %s:%d", host, impl_->port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(impl_->port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Errorf("%s: not an IPv4 address", where);
  }
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    return Errorf("%s: not a loopback address", where);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("%s: socket: %s", where, std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    return Errorf("%s: bind: %s", where, std::strerror(e));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    close(fd);
    return Errorf("%s: listen: %s", where, std::strerror(e));
  }
  impl_->listen_fd = fd;
  return Ok();
}

uint16_t DebugServer::Port() const {
  if (impl_->listen_fd < 0) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void DebugServer::Serve() {
  if (impl_->listen_fd < 0) return;
  pollfd fds[2] = {{impl_->listen_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;  // Shutdown
    if (fds[0].revents & POLLIN) {
      int c = accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        Handle(c);
        close(c);
      }
    }
  }
}

void DebugServer::Shutdown() {
  uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
}

}  // namespace kavet::platform
