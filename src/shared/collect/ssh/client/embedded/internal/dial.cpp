#include "shared/collect/ssh/client/embedded/internal/dial.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/task.h"

namespace kavet::embedded::internal {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Closes the socket unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string Errno(int e) { return std::strerror(e); }

// Waits until fd is ready for `events`, the context ends (its error) or the deadline passes
// ("i/o timeout").
Status WaitFd(const Context& ctx, int fd, short events, std::optional<SteadyTime> deadline) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Errorf("eventfd: %s", Errno(errno));
  FdGuard wake_guard(wake);
  AfterFuncHandle h = ctx.AfterFunc([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  Status st;
  for (;;) {
    if (ctx.IsDone()) {
      st = ctx.Err();
      break;
    }
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        st = NewError("i/o timeout");
        break;
      }
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Errorf("poll: %s", Errno(errno));
      break;
    }
    if (fds[0].revents != 0) break;
  }
  h.Stop();
  return st;
}

Result<std::vector<Endpoint>> ResolveBlocking(const std::string& host, int port, bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    out.push_back(e);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Errorf("lookup %s: no such host", host);
  return out;
}

// Literals at once; names in a task of their own that the context races (a lookup cannot be
// interrupted, and its late answer is dropped).
Result<std::vector<Endpoint>> Resolve(const Context& ctx, const std::string& host, int port) {
  if (auto literal = ResolveBlocking(host, port, true)) return literal;
  auto ch = std::make_shared<Channel<Result<std::vector<Endpoint>>>>(1);
  Go("ssh-resolve", [ch, host, port] { ch->TrySend(ResolveBlocking(host, port, false)); });
  auto got = ch->Receive(ctx);
  if (!got) return ctx.Err();
  return std::move(*got);
}

Result<int> ConnectOne(const Context& ctx, const Endpoint& e, std::optional<SteadyTime> deadline) {
  int fd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", Errno(errno));
  FdGuard guard(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0) {
    if (errno != EINPROGRESS) return Errorf("connect: %s", Errno(errno));
    Status st = WaitFd(ctx, fd, POLLOUT, deadline);
    if (!st) return st.error();
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return Errorf("connect: %s", Errno(soerr));
  }
  return guard.release();
}

Status WriteAll(const Context& ctx, int fd, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Status st = WaitFd(ctx, fd, POLLOUT, std::nullopt);
      if (!st) return st;
      continue;
    }
    return Errorf("write: %s", Errno(errno));
  }
  return Ok();
}

Result<std::vector<uint8_t>> ReadFull(const Context& ctx, int fd, size_t count) {
  std::vector<uint8_t> buf(count);
  size_t off = 0;
  while (off < count) {
    ssize_t n = ::recv(fd, buf.data() + off, count - off, 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return NewError("unexpected EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Status st = WaitFd(ctx, fd, POLLIN, std::nullopt);
      if (!st) return st.error();
      continue;
    }
    return Errorf("read: %s", Errno(errno));
  }
  return buf;
}

std::string SocksReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return Sprintf("unknown code: %d", static_cast<int>(code));
  }
}

// The SOCKS5 exchange on a connected socket: no authentication, then CONNECT to host:port.
Status SocksConnect(const Context& ctx, int fd, const std::string& host, int port) {
  if (Status st = WriteAll(ctx, fd, {5, 1, 0}); !st) return st;
  auto hello = ReadFull(ctx, fd, 2);
  if (!hello) return hello.error();
  if ((*hello)[0] != 5) return Errorf("unexpected protocol version %d", (*hello)[0]);
  if ((*hello)[1] != 0) return NewError("no acceptable authentication methods");

  std::vector<uint8_t> req = {5, 1, 0};
  // Room for the longest request (a 255-byte name): g++ 12 takes the growth of the vector
  // while it is built for an overflow (-Wstringop-overflow).
  req.reserve(3 + 2 + 255 + 2);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&a4);
    req.insert(req.end(), b, b + 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req.push_back(4);
    auto* b = reinterpret_cast<const uint8_t*>(&a6);
    req.insert(req.end(), b, b + 16);
  } else {
    if (host.empty() || host.size() > 255)
      return Errorf("host name %q is not valid for SOCKS5", host);
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (Status st = WriteAll(ctx, fd, req); !st) return st;

  auto head = ReadFull(ctx, fd, 4);
  if (!head) return head.error();
  if ((*head)[0] != 5) return Errorf("unexpected protocol version %d", (*head)[0]);
  if ((*head)[1] != 0) return NewError(SocksReplyText((*head)[1]));
  size_t rest = 0;
  switch ((*head)[3]) {
    case 1:
      rest = 4;
      break;
    case 4:
      rest = 16;
      break;
    case 3: {
      auto n = ReadFull(ctx, fd, 1);
      if (!n) return n.error();
      rest = (*n)[0];
      break;
    }
    default:
      return Errorf("unknown address type %d", (*head)[3]);
  }
  auto bound = ReadFull(ctx, fd, rest + 2);
  if (!bound) return bound.error();
  return Ok();
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return Sprintf("[%s]:%d", host, port);
  }
  return Sprintf("%s:%d", host, port);
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') {
      return Errorf("address %s: missing port in address", address);
    }
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return Errorf("address %s: missing port in address", address);
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Errorf("address %s: too many colons in address", address);
    }
    port = address.substr(colon + 1);
  }
  int p = 0;
  if (port.empty() || port.size() > 5) return Errorf("address %s: invalid port", address);
  for (char c : port) {
    if (c < '0' || c > '9') return Errorf("address %s: invalid port", address);
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Errorf("address %s: invalid port", address);
  return std::pair<std::string, int>(std::string(host), p);
}

Result<int> DialTCP(const Context& ctx, const std::string& address, Duration timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return Errorf("dial tcp %s: %v", address, hp.error());
  std::optional<SteadyTime> deadline;
  if (timeout > Duration::zero()) deadline = std::chrono::steady_clock::now() + timeout;
  auto eps = Resolve(ctx, hp->first, hp->second);
  if (!eps) {
    if (ctx.IsDone()) return ctx.Err();
    return Errorf("dial tcp: %v", eps.error());
  }
  Error first;
  for (const Endpoint& e : *eps) {
    auto fd = ConnectOne(ctx, e, deadline);
    if (fd) return *fd;
    if (ctx.IsDone()) return ctx.Err();
    if (!first) first = fd.error();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
  }
  return Errorf("dial tcp %s: %v", address, first);
}

Result<int> DialSOCKS5(const Context& ctx, const std::string& proxy, const std::string& address) {
  auto target = SplitHostPort(address);
  if (!target) return Errorf("socks connect tcp %s->%s: %v", proxy, address, target.error());
  auto fd = DialTCP(ctx, proxy, Duration::zero());
  if (!fd) return fd.error();
  FdGuard guard(*fd);
  Status st = SocksConnect(ctx, *fd, target->first, target->second);
  if (!st) {
    if (ctx.IsDone()) return ctx.Err();
    return Errorf("socks connect tcp %s->%s: %v", proxy, address, st.error());
  }
  return guard.release();
}

}  // namespace kavet::embedded::internal
