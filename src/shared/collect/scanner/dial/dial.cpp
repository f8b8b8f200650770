/*
 * Checks whether a TCP port is reachable. The address is resolved and each resolved address is
 * tried in turn with a non-blocking connect, and the socket is closed as soon as the outcome is
 * known. Connect polls for writability in slices of at most 50 ms, so it stops soon after the
 * context ends or the optional deadline passes. CheckAvailability computes one deadline up front,
 * shares it across all addresses, and stops at the first success. Errors read "dial tcp host:port:
 * ...".
 */
#include "shared/collect/scanner/dial/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace kavet::dial {

namespace {

using Clock = std::chrono::steady_clock;

// The system's text in lower case at the start, as error chains read.
std::string ErrnoText(int e) {
  std::string t = std::strerror(e);
  // Lowers only the first letter, e.g. "Connection refused" becomes "connection refused".
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// Polls in short slices so that the context's end is noticed quickly.
constexpr int kSliceMs = 50;

Status Connect(const Context& ctx, const addrinfo& ai, const std::string& target,
               std::optional<Clock::time_point> deadline) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai.ai_protocol);
  if (fd < 0) return Errorf("dial tcp %s: socket: %s", target, ErrnoText(errno));
  Status st = Ok();
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    // EINPROGRESS means the connect is pending and is finished by polling; any other error fails
    // at once.
    if (errno != EINPROGRESS) {
      st = Errorf("dial tcp %s: connect: %s", target, ErrnoText(errno));
    } else {
      for (;;) {
        if (Error e = ctx.Err()) {
          st = Errorf("dial tcp %s: %w", target, e);
          break;
        }
        int ms = kSliceMs;
        if (deadline) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
          if (left.count() <= 0) {
            st = Errorf("dial tcp %s: i/o timeout", target);
            break;
          }
          // The +1 keeps a poll from ending just before the deadline: with 1.5 ms left, count is 1
          // and the poll waits 2 ms, so the next pass sees the timeout rather than spinning.
          ms = static_cast<int>(std::min<int64_t>(ms, left.count() + 1));
        }
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, ms);
        // EINTR falls through and the loop retries after re-checking the context and deadline.
        if (rc < 0 && errno != EINTR) {
          st = Errorf("dial tcp %s: poll: %s", target, ErrnoText(errno));
          break;
        }
        // Writable means the connect has finished, and SO_ERROR tells success from failure. When
        // rc is 0 the slice simply ended and the loop goes round again.
        if (rc > 0) {
          int soerr = 0;
          socklen_t len = sizeof soerr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
          if (soerr != 0) st = Errorf("dial tcp %s: connect: %s", target, ErrnoText(soerr));
          break;
        }
      }
    }
  }
  ::close(fd);
  return st;
}

}  // namespace

// Brackets IPv6 literals: ("::1", "22") gives "[::1]:22", while ("h", "22") gives "h:22".
std::string dialTarget(std::string_view address, std::string_view port) {
  std::string out;
  if (address.find(':') != std::string_view::npos) {
    out.append("[").append(address).append("]");
  } else {
    out.append(address);
  }
  out.append(":").append(port);
  return out;
}

Status NetDialer::CheckAvailability(const Context& ctx, const std::string& address,
                                    const std::string& port, Duration dialTimeout) {
  const std::string target = dialTarget(address, port);
  std::optional<Clock::time_point> deadline;
  // A zero or negative timeout sets no deadline, so only the context's end stops the wait.
  if (dialTimeout.count() > 0) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(dialTimeout);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("dial tcp %s: lookup %s: %s", target, address, ::gai_strerror(rc));
  // Stays the result when resolution returns no addresses; otherwise it is the last address's
  // error.
  Error last = Errorf("dial tcp %s: no address", target);
  bool connected = false;
  for (addrinfo* ai = res; ai != nullptr && !connected; ai = ai->ai_next) {
    Status st = Connect(ctx, *ai, target, deadline);
    connected = st.has_value();
    if (!connected) last = st.error();
    // Once the context has ended, the remaining addresses are not tried, and last holds the
    // context error from Connect.
    if (ctx.Err()) break;
  }
  ::freeaddrinfo(res);
  if (connected) return Ok();
  return last;
}

}  // namespace kavet::dial
