/*
 * Sends ICMP echo requests and reads ICMP replies over one raw IPv4 socket, paired with an eventfd
 * used only to wake blocked calls. Create opens both descriptors and hands them to a connector
 * owned by an ip4Pinger. Ping and ReadResponse each register with the connector and try a
 * non-blocking sendto or recvfrom. When the socket would block, they poll both descriptors until
 * ready, woken or past the deadline, then unregister. Close refuses new operations, signals the
 * eventfd, waits for running ones to unregister and only then closes the descriptors; failures
 * become NetError values whose timeout and closed flags IsTimeout and IsClosed read.
 */
#include "shared/collect/scanner/ping/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "logging/applogger/applogger.h"

namespace kavet::ping {

namespace {

// The system's text in lower case at the start, as error chains read ("connect: connection
// refused").
std::string ErrnoText(int e) {
  std::string t = std::strerror(e);
  // Only an ASCII capital first letter is lowered: "Operation not permitted" becomes "operation
  // not permitted", the text the factory test expects.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

std::string AddrText(const IPv4& a) { return Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

// The socket and a wake-up event that Close signals, so that a task blocked in poll returns.
// Operations register themselves; Close waits until none runs before it closes the
// descriptors, so no operation ever uses a descriptor number that was reused.
class connector {
 public:
  connector(int conn, int wake) : conn_(conn), wake_(wake) {}
  ~connector() { closeFds(); }

  // Marks an operation as running; false once closed.
  bool enter() {
    // The same mutex guards closed_ and running_, so once close has set closed_ no enter can
    // succeed and running_ only falls.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++running_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    // Wakes close, which sleeps on cv_ until the last running operation leaves.
    if (--running_ == 0) cv_.notify_all();
  }

  // Waits until the socket is ready for `events` before the deadline. 0: ready; else the
  // reason (ETIMEDOUT, or -1 when closed, or a poll errno).
  int wait(short events, const Time& deadline) {
    for (;;) {
      // The remaining time is recomputed on every pass, so EINTR retries and early returns from
      // poll never extend the deadline.
      const int64_t left_ns = deadline.Sub(Time::Now()).count();
      if (left_ns <= 0) return ETIMEDOUT;
      // Rounds up to whole milliseconds, so a deadline 1 ns away still waits 1 ms instead of
      // polling with a zero timeout; 1,500,000 ns gives 2 ms.
      int64_t ms = (left_ns + 999'999) / 1'000'000;
      if (ms > INT_MAX) ms = INT_MAX;
      pollfd fds[2] = {{conn_, events, 0}, {wake_, POLLIN, 0}};
      // One call watches the socket for the asked events and the eventfd for readability.
      int rc = ::poll(fds, 2, static_cast<int>(ms));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // The wake descriptor is checked first, so a closed pinger wins even when the socket is also
      // ready. Nothing reads the eventfd, so after close it stays readable and wakes every waiter,
      // sender and reader alike.
      if (fds[1].revents != 0) return -1;
      // A poll timeout (rc 0) loops back, where the recomputed remaining time returns ETIMEDOUT.
      if (rc > 0 && fds[0].revents != 0) return 0;
    }
  }

  Status close() {
    std::unique_lock lock(mu_);
    // A second close reports an error and leaves the descriptors alone.
    if (closed_) return NewError("close: use of closed network connection");
    closed_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Waits, with the lock released, until every running operation has left, so the descriptors
    // are not closed under a sendto, recvfrom or poll.
    cv_.wait(lock, [&] { return running_ == 0; });
    return closeFds();
  }

  int conn() const { return conn_; }

 private:
  Status closeFds() {
    Status st = Ok();
    // Only a failing close of the socket is reported; the eventfd's close result is ignored.
    if (conn_ >= 0 && ::close(conn_) != 0) st = Errorf("close: %s", ErrnoText(errno));
    if (wake_ >= 0) ::close(wake_);
    // Both are -1 afterwards, so the destructor, which also calls closeFds, closes nothing a
    // second time after close.
    conn_ = wake_ = -1;
    return st;
  }

  int conn_;
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

class ip4Pinger final : public Pinger {
 public:
  explicit ip4Pinger(std::unique_ptr<connector> c) : c_(std::move(c)) {}

  Status Close() override { return c_->close(); }

  Status Ping(const Context& ctx, const IPv4& addr, const Time& deadline) override {
    const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
    const auto& msg = pingMessage();
    // Registering first keeps the descriptor open for the whole send; a closed pinger gets a
    // closed error at once.
    if (!c_->enter()) {
      log.Info("Pinger.ping", "unknown length", int64_t(msg.size()));
      return closedError("write", addr);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The address bytes are copied in order, which is already network byte order.
    std::memcpy(&to.sin_addr, addr.data(), 4);
    ssize_t n = -1;
    Status st = Ok();
    for (;;) {
      // MSG_DONTWAIT keeps the send from blocking past the deadline; a full send buffer goes to
      // the wait below instead.
      n = ::sendto(c_->conn(), msg.data(), msg.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        const int e = errno;
        st = MakeError<NetError>(Sprintf("write ip4 %s: sendto: %s", AddrText(addr), ErrnoText(e)),
                                 e, false, false);
        break;
      }
      // Any wait result other than ready ends the loop: -1 becomes a closed error, ETIMEDOUT a
      // timeout, any other value a poll error.
      const int w = c_->wait(POLLOUT, deadline);
      if (w == 0) continue;
      st = waitError("write", addr, w);
      break;
    }
    // Pairs with the successful enter on every path out of the loop.
    c_->leave();
    // n stays -1 when the send failed, so this logs in that case too.
    if (n < static_cast<ssize_t>(msg.size())) {
      log.Info("Pinger.ping", "unknown length", int64_t(msg.size()));
    }
    return st;
  }

  Result<IPv4> ReadResponse(const Context&, const Time& deadline) override {
    if (!c_->enter()) return closedError("read", std::nullopt);
    Result<IPv4> out = IPv4{};
    for (;;) {
      // The raw socket delivers any ICMP datagram, including copies of this pinger's own requests
      // on loopback. Only the source address is used, and a datagram longer than the buffer still
      // counts as a response.
      uint8_t buf[100];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(c_->conn(), buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        IPv4 a;
        std::memcpy(a.data(), &from.sin_addr, 4);
        out = a;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        const int e = errno;
        out = MakeError<NetError>(Sprintf("read ip4 0.0.0.0: recvfrom: %s", ErrnoText(e)), e,
                                  false, false);
        break;
      }
      const int w = c_->wait(POLLIN, deadline);
      if (w == 0) continue;
      out = waitError("read", std::nullopt, w);
      break;
    }
    c_->leave();
    return out;
  }

 private:
  static Error closedError(const char* op, std::optional<IPv4> addr) {
    return MakeError<NetError>(
        Sprintf("%s ip4 %s: use of closed network connection", op,
                addr ? AddrText(*addr) : std::string("0.0.0.0")),
        0, false, true);
  }
  static Error waitError(const char* op, std::optional<IPv4> addr, int w) {
    // Maps connector::wait results: -1 is a closed pinger, ETIMEDOUT a passed deadline with the
    // timeout flag, anything else an errno from poll.
    if (w < 0) return closedError(op, addr);
    const std::string where = addr ? AddrText(*addr) : std::string("0.0.0.0");
    if (w == ETIMEDOUT) {
      return MakeError<NetError>(Sprintf("%s ip4 %s: i/o timeout", op, where), ETIMEDOUT, true,
                                 false);
    }
    return MakeError<NetError>(Sprintf("%s ip4 %s: poll: %s", op, where, ErrnoText(w)), w, false,
                               false);
  }

  std::unique_ptr<connector> c_;
};

}  // namespace

uint16_t icmpChecksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  // Adds big-endian 16-bit words; an odd last byte counts as the high byte of a word padded with
  // zero. For {0x01, 0x02, 0x03}: 0x0102 + 0x0300 = 0x0402, and the result is ~0x0402 = 0xfbfd.
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (len % 2 == 1) sum += uint32_t(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

const std::array<uint8_t, 10>& pingMessage() {
  // A function-local static is built on the first call only, even under concurrent calls, so the
  // identifier is the process ID at that moment.
  static const std::array<uint8_t, 10> msg = [] {
    const uint16_t id = static_cast<uint16_t>(::getpid() & 0xffff);
    std::array<uint8_t, 10> m = {8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id & 0xff), 0, 1, 'h', 'i'};
    // The checksum is taken while its field is still zero, then stored big-endian in bytes 2 and
    // 3; the finished message then sums to zero.
    const uint16_t sum = icmpChecksum(m.data(), m.size());
    m[2] = uint8_t(sum >> 8);
    m[3] = uint8_t(sum & 0xff);
    return m;
  }();
  return msg;
}

std::string FailedToEstablishICMPConnection::Message() const {
  return Sprintf("failed to establish ICMP connection: %s", RC.Message());
}

bool IsTimeout(const Error& err) {
  const NetError* e = As<NetError>(err);
  return e != nullptr && e->Timeout();
}

bool IsClosed(const Error& err) {
  const NetError* e = As<NetError>(err);
  return e != nullptr && e->Closed();
}

Result<std::shared_ptr<Pinger>> PingerFactoryImpl::Create(const Context&) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    const int e = errno;
    Error err = Errorf("listen ip4:1 0.0.0.0: socket: %s", ErrnoText(e));
    // Missing rights get the administrator text wrapping the socket error; any other errno becomes
    // a FailedToEstablishICMPConnection.
    if (e == EPERM || e == EACCES) {
      return Errorf("failed to establish ICMP connection, please run the session as administor: %v",
                    err);
    }
    return MakeError<FailedToEstablishICMPConnection>(err);
  }
  // Non-blocking, so the write in close never blocks on the counter.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return MakeError<FailedToEstablishICMPConnection>(Errorf("eventfd: %s", ErrnoText(e)));
  }
  // Shared, so the sending and reading tasks can hold the same pinger.
  return std::shared_ptr<Pinger>(
      std::make_shared<ip4Pinger>(std::make_unique<connector>(fd, wake)));
}

}  // namespace kavet::ping
