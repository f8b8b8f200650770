// The server behind http.h. Accepting is plain POSIX (one thread polling the listening socket
// and a wake-up descriptor); each accepted connection gets a thread of its own that reads and
// writes with blocking Beast calls and runs the handlers. One watcher thread per server keeps
// an epoll set of every connection: it cancels the running request when the peer hangs up
// (EPOLLRDHUP), and it enforces the deadline of each blocking read or write by shutting the
// socket down (checked four times a second), which makes the blocked call return.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/task.h"

namespace kavet::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

// Builds the error once on first use and returns that same value on every call.
Error ErrServerClosed() {
  static const Error err = NewError("http: Server closed");
  return err;
}

namespace {

constexpr size_t kBufferedBody = 32 << 10;  // answers up to this size get a Content-Length
constexpr int64_t kDrainLimit = 256 << 10;  // unread request body read away to keep the connection
// Bounds both the TLS close_notify exchange and the lingering read before a connection is closed.
constexpr auto kCloseTimeout = std::chrono::seconds(1);
constexpr int64_t kLingerLimit = 4 << 20;  // read away at most this much before a close
constexpr auto kRefusedLogInterval = std::chrono::minutes(1);
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The system's text in lower case ("address already in use").
std::string ErrnoText(int e) {
  // Lowers only the first letter, so "Address already in use" becomes "address already in use" and
  // reads well after a colon.
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

struct ListenAddr {
  std::string host;
  std::string port;
};

// "[::1]:8080" gives host "::1" and port "8080". Otherwise the split is at the last colon, so
// "localhost:80" gives "localhost" and "80", and ":8080" gives an empty host. The port is not
// checked here: Listen parses it.
Result<ListenAddr> SplitHostPort(std::string_view addr) {
  ListenAddr out;
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    // Refuses a bracketed host with no ":port" right after the bracket, such as "[::1]" or
    // "[::1]x".
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return NewError(Sprintf("address %s: missing port in address", addr));
    }
    out.host = addr.substr(1, end - 1);
    out.port = addr.substr(end + 2);
    return out;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return NewError(Sprintf("address %s: missing port in address", addr));
  }
  out.host = addr.substr(0, colon);
  out.port = addr.substr(colon + 1);
  return out;
}

// The Date of an answer, formatted once a second per thread.
const std::string& CurrentDate() {
  // Each thread keeps its own cache, so no lock is needed, and each thread formats the text at
  // most once per second.
  thread_local int64_t sec = -1;
  thread_local std::string text;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != sec) {
    sec = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

// 1xx, 204 and 304 answers never carry a body.
bool StatusAllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Refusals of one kind, logged at most once a minute with the count since the last line.
struct RefusalLog {
  // Example: the first refusal ever returns 1 and is logged. Four more within the minute return 0
  // and pile up. The next one after the minute returns 5, which counts itself.
  int64_t refused = 0;
  std::chrono::steady_clock::time_point last{};
  // Counts one; the count to log now, or 0.
  int64_t Count() {
    ++refused;
    auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{} && now - last < kRefusedLogInterval) return 0;
    last = now;
    return std::exchange(refused, 0);
  }
};

// The client's address as text (an IPv4-mapped IPv6 address as IPv4) and the local port.
std::pair<std::string, uint16_t> Peer(int fd, const sockaddr_storage& ss) {
  // An unknown address family leaves the text empty.
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  uint16_t port = 0;
  // If getsockname fails, the local port stays 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    port = ntohs(local.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
  return {text, port};
}

}  // namespace

// What the hang-up watcher and Shutdown know of one connection.
struct ConnState {
  // A ConnState is shared by the connection thread, the watcher and Shutdown through a shared_ptr.
  // The flags are read and written under `mu`.
  int fd = -1;
  std::string client;      // the peer's address: the key of the per-client count
  uint16_t local_port = 0;
  std::mutex mu;
  bool idle = false;       // waiting for the next request
  bool peer_gone = false;  // the client closed its side
  bool closed = false;     // fd is closed (or about to be): never touch it again
  CancelFunc cancel_request;
  // Steady-clock nanoseconds by which the blocking call in progress must end; 0: none.
  std::atomic<int64_t> deadline{0};

  // Example: SetDeadline(5s) at steady time T makes Expire shut the socket down on its first run
  // at or after T+5s.
  void SetDeadline(Duration d) {
    deadline.store((std::chrono::steady_clock::now() + d).time_since_epoch().count(),
                   std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline.store(0, std::memory_order_relaxed); }
  // Shuts the socket down when its deadline has passed.
  void Expire(int64_t now) {
    // This first check runs without the lock, which keeps the common no-deadline case cheap. The
    // check of `closed` under the lock makes sure a descriptor number that was already closed, and
    // maybe reused, is never shut down. Clearing the deadline makes the shutdown happen once.
    int64_t d = deadline.load(std::memory_order_relaxed);
    if (d == 0 || now < d) return;
    std::lock_guard l(mu);
    if (closed) return;
    deadline.store(0, std::memory_order_relaxed);
    ::shutdown(fd, SHUT_RDWR);
  }
  // Must run before the descriptor is closed, so that the watcher and Shutdown stop touching it.
  void MarkClosed() {
    std::lock_guard l(mu);
    closed = true;
  }

  // peer_gone is recorded so that a request that starts later is cancelled at once (see
  // ServeRequests). The cancel function is copied under the lock and called outside it, so `mu` is
  // not held while it runs.
  void PeerGone() {
    CancelFunc c;
    {
      std::lock_guard l(mu);
      peer_gone = true;
      c = cancel_request;
    }
    if (c) c();
  }
};

// Server and every connection thread share this through a shared_ptr, so it outlives the last
// connection thread even after the Server is gone.
struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {}
  // Closes only what is still open. Serve closes the listening sockets itself and sets listen_fd
  // to -1.
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : extra_fds) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  void Log(LogLevel level, std::string msg, Error err = Error(),
           std::vector<std::pair<std::string, int64_t>> values = {}) const {
    if (opts.Log) opts.Log(LogRecord{level, std::move(msg), std::move(err), std::move(values)});
  }

  Status BuildTLS();
  Status Listen();
  Status Serve(const std::shared_ptr<Impl>& self);
  void Watch();
  void ServeConnection(int fd, std::shared_ptr<ConnState> state);
  template <class Stream>
  void ServeRequests(Stream& stream, ConnState& state);

  ServerOptions opts;
  std::unique_ptr<asio::ssl::context> ssl;
  int listen_fd = -1;
  std::vector<int> extra_fds;  // the ExtraHosts' sockets
  int wake_fd = -1;   // wakes the accept loop at shutdown
  int epoll_fd = -1;  // hang-up watch
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  std::atomic<bool> closing{false};  // shutting_down, read without the lock
  // Set once by the first Shutdown. After it, Listen and Serve return ErrServerClosed.
  bool shutdown_called = false;
  // True while Serve's accept loop runs. Shutdown waits for it to turn false and for `conns` to
  // empty.
  bool serving = false;
  // The key is also the epoll data of the connection's descriptor. Id 0 is the watcher's stop
  // signal, which is why next_id starts at 1.
  std::map<uint64_t, std::shared_ptr<ConnState>> conns;
  std::map<std::string, int> per_client;  // open connections by client address
  uint64_t next_id = 1;
  RefusalLog refused_total, refused_client;
  std::jthread watcher;
};

namespace {

// One request's answer and body on a connection of stream type S.
template <class Stream>
class Exchange final : public ResponseWriter, public BodyReader {
 public:
  // declared_body_ is the request's Content-Length, or -1 when there is none (a chunked body or no
  // body).
  Exchange(const ServerOptions& opts, ConnState& state, Stream& s, beast::flat_buffer& buf,
           bhttp::request_parser<bhttp::buffer_body>& parser, bool head, bool expect_continue,
           const std::atomic<bool>& closing)
      : opts_(opts), state_(state), s_(s), buf_(buf), parser_(parser), head_(head),
        expect_continue_(expect_continue), closing_(closing) {
    if (parser_.content_length()) declared_body_ = static_cast<int64_t>(*parser_.content_length());
  }

  Headers& Header() override { return header_; }

  // Only the first status counts. A Write before any WriteHeader fixes it at 200.
  void WriteHeader(int status) override {
    if (status_set_) return;
    status_set_ = true;
    status_ = status;
  }

  // Output is buffered until it passes kBufferedBody. A handler that writes 10 KiB and returns
  // gets one answer with a Content-Length. One that writes 40 KiB has its head sent at that point,
  // chunked unless it set a Content-Length itself, and each later write goes out directly.
  Status Write(std::string_view data) override {
    if (!status_set_) WriteHeader(200);
    if (failed_) return failed_;
    // An empty write is accepted even for statuses that carry no body.
    if (!StatusAllowsBody(status_)) {
      return data.empty() ? Ok() : Status(NewError("http: request method or response status code does not allow body"));
    }
    if (head_) return Ok();
    if (!sent_) {
      pending_.append(data);
      if (pending_.size() <= kBufferedBody) return Ok();
      return SendHead(false);
    }
    return SendBody(data);
  }

  // Sends the head at once, with anything already buffered, then the file in pieces of at most 64
  // KiB. pread leaves the descriptor's own offset untouched. A read failure part-way closes the
  // connection, because the answer is left incomplete.
  Status WriteFromFile(int fd, int64_t offset, int64_t length) override {
    if (!status_set_) WriteHeader(200);
    if (failed_) return failed_;
    if (head_ || !StatusAllowsBody(status_)) return Ok();
    if (!sent_) {
      if (Status st = SendHead(false); !st) return st;
    }
    std::string chunk;
    while (length > 0) {
      chunk.resize(static_cast<size_t>(std::min<int64_t>(length, 64 << 10)));
      ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      // A zero read means the file ended before `length` bytes were sent.
      if (n <= 0) {
        close_after_ = true;
        return NewError(n < 0 ? ErrnoText(errno) : std::string("unexpected end of file"));
      }
      chunk.resize(static_cast<size_t>(n));
      if (Status st = SendBody(chunk); !st) return st;
      offset += n;
      length -= n;
    }
    return Ok();
  }

  // An error is sticky: once the body fails, every later Read returns the same error. A declared
  // Content-Length above MaxBodyBytes is refused before a single byte is read.
  Result<size_t> Read(char* buf, size_t n) override {
    if (body_err_) return body_err_;
    const int64_t cap = opts_.MaxBodyBytes;
    if (declared_body_ > cap) return BodyTooLarge();
    if (parser_.is_done() || n == 0) return size_t{0};
    // "100 Continue" goes out only on the first Read, and only if the answer's head has not been
    // sent yet. A handler that answers without reading the body therefore never asks the client to
    // send it.
    if (expect_continue_ && !sent_) {
      expect_continue_ = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (Status st = SendRaw({asio::buffer(kContinue)}); !st) return st.error();
    }
    // One byte past the cap tells an oversized body from one that just fits.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), cap - body_read_ + 1));
    for (;;) {
      // buffer_body makes the parser write straight into the caller's buffer. It lowers `size` as
      // it fills it, so n minus the remaining size is the count received.
      parser_.get().body().data = buf;
      parser_.get().body().size = n;
      parser_.get().body().more = true;
      error_code ec;
      state_.SetDeadline(opts_.IdleTimeout);
      bhttp::read_some(s_, buf_, parser_, ec);
      state_.ClearDeadline();
      // need_buffer only means the caller's buffer is full; it is not an error.
      if (ec == bhttp::error::need_buffer) ec = {};
      const size_t got = n - parser_.get().body().size;
      if (ec) {
        close_after_ = true;
        body_err_ = NewError(Sprintf("read body: %s", ec.message()));
        return body_err_;
      }
      body_read_ += static_cast<int64_t>(got);
      if (body_read_ > cap) return BodyTooLarge();
      // The loop goes round again when a read consumed only framing, such as a chunk-size line,
      // and no body bytes.
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  // Sends what is still owed after the handler returned; false: close the connection.
  bool Finish() {
    // A handler that wrote nothing still sends a 200 with an empty body.
    if (!status_set_) WriteHeader(200);
    if (!failed_) {
      if (!sent_) (void)SendHead(true);
      // A chunked answer ends with the zero-length last chunk.
      if (chunked_ && !failed_) {
        static const std::string kLast = "0\r\n\r\n";
        (void)SendRaw({asio::buffer(kLast)});
      }
    }
    // The handler wrote less than its own Content-Length. The client would wait for the rest, so
    // the connection closes.
    if (declared_length_ >= 0 && written_ < declared_length_ && !head_) close_after_ = true;
    if (failed_) return false;
    // The rest of the body, when small, so that the connection can serve the next request.
    if (!close_after_ && !body_err_ && !parser_.is_done()) {
      // A body declared larger than kDrainLimit is not read at all and the connection closes. A
      // chunked body is read until it passes the limit.
      if (declared_body_ > kDrainLimit) return false;
      char scratch[16 << 10];
      int64_t drained = 0;
      // Finish calls the exchange's Read directly, not through the BodyRef the handler held.
      while (!parser_.is_done()) {
        const int64_t before = body_read_;
        Result<size_t> got = Read(scratch, sizeof scratch);
        if (!got) return false;
        drained += body_read_ - before;
        if (drained > kDrainLimit) return false;
      }
    }
    return !close_after_;
  }

  void CloseAfter() { close_after_ = true; }
  // A handler that failed: nothing more is sent and the connection closes.
  void Abort() {
    if (!failed_) failed_ = NewError("http: handler failed");
    close_after_ = true;
  }

 private:
  // Unread body bytes remain on the wire, so the connection cannot serve another request.
  Error BodyTooLarge() {
    close_after_ = true;
    body_err_ = NewError(Sprintf("request body larger than %d bytes", opts_.MaxBodyBytes));
    return body_err_;
  }

  // All the buffers go out in one blocking write, bounded by IdleTimeout through the watcher. A
  // failure is kept in failed_, so every later write returns it.
  Status SendRaw(std::vector<asio::const_buffer> bufs) {
    error_code ec;
    state_.SetDeadline(opts_.IdleTimeout);
    asio::write(s_, bufs, ec);
    state_.ClearDeadline();
    if (ec) {
      failed_ = NewError(Sprintf("write: %s", ec.message()));
      close_after_ = true;
      return failed_;
    }
    return Ok();
  }

  // The status line and header, with the buffered body (all of it when `final`).
  Status SendHead(bool final) {
    // `final` means the handler has returned. Then the whole answer is known and can get a
    // Content-Length instead of chunked coding.
    sent_ = true;
    const bool body_ok = StatusAllowsBody(status_);
    // The Content-Type is guessed from the buffered bytes, and only when there are any and the
    // status allows a body.
    if (!header_.Has("Content-Type") && body_ok && !pending_.empty()) {
      header_.Set("Content-Type", DetectContentType(pending_));
    }
    if (!header_.Has("Date")) header_.Set("Date", CurrentDate());
    // A Content-Length that is not a whole non-negative number, such as "12x" or "-1", is removed
    // rather than sent.
    if (std::string cl = header_.Get("Content-Length"); !cl.empty()) {
      int64_t v = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      // Parsing must consume the whole value: "12 " fails on the trailing space.
      if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) {
        declared_length_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
    // Which framing is used: a Transfer-Encoding of chunked set by the handler is kept. A finished
    // answer of 5 buffered bytes gets "Content-Length: 5". An answer still being written goes
    // chunked. A HEAD answer gets a Content-Length only when something was buffered.
    if (declared_length_ < 0 && body_ok && !head_ &&
        EqualFoldASCII(header_.Get("Transfer-Encoding"), "chunked")) {
      chunked_ = true;  // the handler asked for a chunked answer
    } else if (declared_length_ < 0 && body_ok) {
      if (final) {
        if (!head_ || !pending_.empty()) {
          header_.Set("Content-Length", std::to_string(pending_.size()));
          declared_length_ = static_cast<int64_t>(pending_.size());
        }
      } else if (!head_) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      }
    }
    // Statuses without a body lose any framing headers, even ones the handler set.
    if (!body_ok) {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    }
    if (closing_) close_after_ = true;  // the server shuts down: no next request
    if (close_after_) header_.Set("Connection", "close");
    std::string text = StatusText(status_);
    // A status with no known text, such as 599, gets the phrase "status code 599".
    head_text_ = Sprintf("HTTP/1.1 %03d %s\r\n", status_, text.empty() ? "status code " + std::to_string(status_) : text);
    head_text_.reserve(512);
    // Fields are written in the order Fields() yields them.
    for (const auto& [k, v] : header_.Fields()) {
      head_text_.append(k).append(": ");
      const size_t start = head_text_.size();
      head_text_.append(v);
      // Header values never carry line breaks onto the wire.
      if (v.find_first_of("\r\n") != std::string::npos) {
        std::replace(head_text_.begin() + start, head_text_.end(), '\r', ' ');
        std::replace(head_text_.begin() + start, head_text_.end(), '\n', ' ');
      }
      head_text_.append("\r\n");
    }
    head_text_ += "\r\n";
    // After the move, clear() puts pending_ in a known empty state for any later use.
    std::string body = std::move(pending_);
    pending_.clear();
    if (head_ || !body_ok) body.clear();
    // The buffered part becomes the first chunk. Example: 33000 bytes get the size line
    // "80e8\r\n".
    if (chunked_ && !body.empty()) {
      chunk_head_ = Sprintf("%x\r\n", body.size());
      written_ += static_cast<int64_t>(body.size());
      static const std::string kCRLF = "\r\n";
      return SendRaw({asio::buffer(head_text_), asio::buffer(chunk_head_), asio::buffer(body),
                      asio::buffer(kCRLF)});
    }
    written_ += static_cast<int64_t>(body.size());
    return SendRaw({asio::buffer(head_text_), asio::buffer(body)});
  }

  // written_ counts body bytes only, not chunk framing. An empty write sends nothing, so it can
  // never be mistaken for the last chunk.
  Status SendBody(std::string_view data) {
    if (data.empty()) return Ok();
    // A write that would go past the declared Content-Length is refused whole, before any of it is
    // counted or sent.
    if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
      return NewError("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (chunked_) {
      chunk_head_ = Sprintf("%x\r\n", data.size());
      static const std::string kCRLF = "\r\n";
      return SendRaw({asio::buffer(chunk_head_), asio::buffer(data.data(), data.size()),
                      asio::buffer(kCRLF)});
    }
    return SendRaw({asio::buffer(data.data(), data.size())});
  }

  const ServerOptions& opts_;
  ConnState& state_;
  Stream& s_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  const bool head_;
  bool expect_continue_;
  const std::atomic<bool>& closing_;

  Headers header_;
  int status_ = 200;
  bool status_set_ = false;
  bool sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  std::string head_text_;
  std::string chunk_head_;
  Error failed_;

  int64_t declared_body_ = -1;
  int64_t body_read_ = 0;
  Error body_err_;
};

// A non-owning view of the exchange as the request's body.
class BodyRef final : public BodyReader {
 public:
  // The request holds this view, not the Exchange itself, which lives on ServeRequests' stack.
  explicit BodyRef(BodyReader* r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (r_ == nullptr) return NewError("http: request body read after the handler returned");
    return r_->Read(buf, n);
  }
  // After Detach, a body the handler kept past its return gets an error instead of reaching the
  // finished exchange.
  void Detach() { r_ = nullptr; }

 private:
  BodyReader* r_;
};

// Answers a head that is not served (400, 414 or 431) and ends the connection.
template <class Stream>
void WriteRefusal(ConnState& state, Stream& s, int status) {
  // The status line's text is also the body. The write gets a 5-second deadline, and its error is
  // ignored because the connection ends in any case.
  const std::string line = Sprintf("%d %s", static_cast<int64_t>(status), StatusText(status));
  const std::string text = "HTTP/1.1 " + line +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Connection: close\r\n\r\n" + line;
  error_code ec;
  state.SetDeadline(std::chrono::seconds(5));
  asio::write(s, asio::buffer(text), ec);
  state.ClearDeadline();
}

}  // namespace

// Serves requests on one connection until one of them cannot keep it open. Returns on a close, a
// timeout, a refused head, Shutdown, or an answer marked to close.
template <class Stream>
void Server::Impl::ServeRequests(Stream& stream, ConnState& state) {
  beast::flat_buffer buf;
  const bool tls = ssl != nullptr;
  std::string remote;
  {
    error_code ec;
    auto ep = beast::get_lowest_layer(stream).remote_endpoint(ec);
    if (!ec) remote = Sprintf("%s:%d", ep.address().to_string(), ep.port());
  }
  // The first request's whole head is due ReadHeaderTimeout after the connection is ready.
  bool first = true;
  // The first deadline covers both the wait for the first byte and the whole head.
  state.SetDeadline(opts.ReadHeaderTimeout);
  for (;;) {
    // Idle until the first byte of the next request.
    if (buf.size() == 0) {
      {
        // Shutdown sets `closing` before it looks for idle connections under their locks.
        std::lock_guard s(state.mu);
        if (closing) return;
        // idle is set under the same lock Shutdown takes. Either this loop sees `closing` and
        // returns, or Shutdown sees the connection idle and shuts its socket down.
        state.idle = true;
      }
      error_code ec;
      // Later requests get IdleTimeout until their first byte arrives, then ReadHeaderTimeout for
      // the rest of the head.
      if (!first) state.SetDeadline(opts.IdleTimeout);
      // The first bytes are read straight from the stream (through TLS when enabled) into the
      // shared buffer, which the parser then continues from.
      size_t n = stream.read_some(buf.prepare(16 << 10), ec);
      if (!first) state.ClearDeadline();
      {
        std::lock_guard s(state.mu);
        state.idle = false;
      }
      // A zero read or an error ends the connection: the peer closed, the deadline passed, or
      // Shutdown shut the socket down.
      if (ec || n == 0) return;
      buf.commit(n);
    }
    bhttp::request_parser<bhttp::buffer_body> parser;
    // Heads over MaxHeaderBytes end with header_limit, which is answered below with 414 or 431.
    parser.header_limit(static_cast<uint32_t>(opts.MaxHeaderBytes));
    // The cap is the body reader's (Beast 1.74 compares boost::none as below any length).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    if (!first) state.SetDeadline(opts.ReadHeaderTimeout);
    first = false;
    bhttp::read_header(stream, buf, parser, ec);
    state.ClearDeadline();
    if (ec) {
      // A malformed or oversized head is answered; a timeout or a lost peer is not.
      if (ec == bhttp::error::header_limit) {
        // The parser takes the request line as soon as it is whole: without it, the line alone
        // is over the limit.
        WriteRefusal(state, stream, parser.get().target().empty() ? 414 : 431);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        WriteRefusal(state, stream, 400);
      }
      return;
    }
    auto& msg = parser.get();
    // The target length is checked on its own, apart from the header limit, so a long line that
    // fits within MaxHeaderBytes still gets 414.
    if (msg.target().size() > opts.MaxRequestLineBytes) {
      WriteRefusal(state, stream, 414);
      return;
    }
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    req.RemoteAddr = remote;
    req.LocalPort = state.local_port;
    req.TLS = tls;
    for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    std::string_view target = req.Target;
    if (size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // The query is split off before unescaping, so an escaped "%3F" stays part of the path.
    if (size_t q = target.find('?'); q != std::string_view::npos) {
      req.RawQuery = std::string(target.substr(q + 1));
      target = target.substr(0, q);
    }
    Result<std::string> path = PathUnescape(target);
    // Only OPTIONS may use "*". Every other path must start with "/", and only HTTP/1.0 and 1.1
    // are served.
    const bool bad_target = !path || (!path->starts_with("/") && !(req.Method == "OPTIONS" && *path == "*"));
    if (bad_target || (msg.version() != 11 && msg.version() != 10)) {
      WriteRefusal(state, stream, 400);
      return;
    }
    req.Path = *path;

    // Expect: 100-continue is honoured only on HTTP/1.1.
    const bool expect_continue =
        msg.version() == 11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
    Exchange<Stream> ex(opts, state, stream, buf, parser, req.Method == "HEAD", expect_continue,
                        closing);
    // Covers HTTP/1.0 without keep-alive and any "Connection: close".
    if (!msg.keep_alive()) ex.CloseAfter();
    auto body = std::make_shared<BodyRef>(&ex);
    req.SetBody(body);

    // Each request gets its own context. It is cancelled when the peer hangs up or after the
    // handler has returned.
    auto [ctx, cancel] = WithCancel(Background());
    req.SetContext(ctx);
    {
      std::lock_guard l(state.mu);
      state.cancel_request = cancel;
      // A hang-up seen before the request started cancels it at once.
      if (state.peer_gone) cancel();
    }
    // A handler that throws is reported. The connection then closes without any further output.
    try {
      opts.handler(ex, req);
    } catch (...) {
      ReportPanic("http handler");
      ex.Abort();
    }
    // Detach comes before Finish, so only the server reads the rest of the body.
    body->Detach();
    bool keep = ex.Finish();
    {
      std::lock_guard l(state.mu);
      state.cancel_request = nullptr;
    }
    cancel();
    if (!keep) return;
  }
}

// Takes ownership of `fd`. On every path it is marked closed and then closed before the function
// returns.
void Server::Impl::ServeConnection(int fd, std::shared_ptr<ConnState> state) {
  // The io_context only owns the socket objects: every call below is a blocking one.
  asio::io_context ioc(1);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The protocol is taken from the local address family, so asio adopts the descriptor with a
  // matching family.
  const auto proto = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::ip::tcp::socket sock(ioc);
  error_code ec;
  sock.assign(proto, fd, ec);
  // If asio cannot adopt the descriptor, it is marked closed before it is closed, as on every
  // other path.
  if (ec) {
    state->MarkClosed();
    ::close(fd);
    return;
  }
  try {
    if (ssl) {
      beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(sock), *ssl);
      // The handshake is bounded by HandshakeTimeout through the watcher's shutdown of the socket.
      state->SetDeadline(opts.HandshakeTimeout);
      stream.handshake(asio::ssl::stream_base::server, ec);
      state->ClearDeadline();
      if (ec) {
        Log(LogLevel::kDebug, "TLS handshake failed", NewError(ec.message()));
      } else {
        ServeRequests(stream, *state);
        state->SetDeadline(kCloseTimeout);
        stream.shutdown(ec);
        state->ClearDeadline();
      }
      // Takes the TCP socket back out of the TLS stream, so the lingering close below works on the
      // raw socket in both cases.
      sock = std::move(stream.next_layer());
    } else {
      ServeRequests(sock, *state);
    }
  } catch (...) {
    ReportPanic("http connection");
  }
  // A lingering close: the client may still be sending (a body the server refused), and closing
  // with unread data resets the connection, which can lose the answer it has not read yet.
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Lingering is bounded by kCloseTimeout and by kLingerLimit bytes read in total.
  state->SetDeadline(kCloseTimeout);
  char scratch[16 << 10];
  for (int64_t read = 0; read < kLingerLimit;) {
    const size_t n = sock.read_some(asio::buffer(scratch), ec);
    if (ec) break;
    read += int64_t(n);
  }
  state->ClearDeadline();
  // Marked closed before the close, so that neither the watcher nor Shutdown touches a descriptor
  // number that could be reused.
  state->MarkClosed();
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// Builds the TLS context once, before listening. Without TLS options, ssl stays null and
// connections are served in plain text.
Status Server::Impl::BuildTLS() {
  if (!opts.tls) return Ok();
  try {
    auto c = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // TLS 1.2 with forward secrecy and AEAD ciphers only; TLS 1.3 with OpenSSL's own suites.
    SSL_CTX* native = c->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTLS12Ciphers) != 1) {
      return NewError("tls: the protocol versions or cipher suites cannot be set");
    }
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                                    SSL_OP_NO_COMPRESSION);
    // A bad certificate or key throws inside asio. The exception is caught below and returned as
    // "tls: ...".
    c->use_certificate(asio::buffer(opts.tls->CertificatePEM), asio::ssl::context::pem);
    c->use_private_key(asio::buffer(opts.tls->PrivateKeyPEM), asio::ssl::context::pem);
    ssl = std::move(c);
  } catch (const std::exception& e) {
    return NewError(Sprintf("tls: %s", e.what()));
  }
  return Ok();
}

namespace {

// A listening socket on host:port ("" or "::": every address, IPv4 mapped, or every IPv4
// address where the kernel has no IPv6). On failure, the error and the errno behind it.
struct Listener {
  int fd = -1;
  Error err;
  int errnum = 0;
};

// Hosts are literal addresses only. Any name other than "localhost" is refused with "no such
// host", without a lookup.
Listener OpenListener(const std::string& where, std::string host, unsigned p) {
  // "localhost" means the IPv4 loopback only.
  if (host == "localhost") host = "127.0.0.1";
  Listener out;
  int fd = -1;
  sockaddr_storage sa{};
  socklen_t salen = 0;
  auto v4 = [&](in_addr addr) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(p));
    s4->sin_addr = addr;
    salen = sizeof *s4;
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  };
  in_addr a4{};
  in6_addr a6{};
  // With IPV6_V6ONLY off, one IPv6 socket also takes IPv4 connections, which arrive as mapped
  // addresses.
  if (host.empty() || host == "::") {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(p));
      s6->sin6_addr = in6addr_any;
      salen = sizeof *s6;
    } else if (errno == EAFNOSUPPORT) {
      // A kernel without IPv6 falls back to every IPv4 address.
      a4.s_addr = htonl(INADDR_ANY);
      fd = v4(a4);
    }
  } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    fd = v4(a4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    // An IPv6 literal gets IPV6_V6ONLY, so it does not also claim the IPv4 side of the port.
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(p));
    s6->sin6_addr = a6;
    salen = sizeof *s6;
  } else {
    out.err = NewError(Sprintf("%s: lookup %s: no such host", where, host));
    return out;
  }
  // errnum is kept so that Listen can tell a missing address family from other failures.
  if (fd < 0) {
    out.errnum = errno;
    out.err = NewError(Sprintf("%s: socket: %s", where, ErrnoText(errno)));
    return out;
  }
  // SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
    out.errnum = errno;
    ::close(fd);
    out.err = NewError(Sprintf("%s: bind: %s", where, ErrnoText(out.errnum)));
    return out;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    out.errnum = errno;
    ::close(fd);
    out.err = NewError(Sprintf("%s: listen: %s", where, ErrnoText(out.errnum)));
    return out;
  }
  out.fd = fd;
  return out;
}

}  // namespace

// Holds `mu` for the whole call. A second call after a successful one returns Ok and changes
// nothing.
Status Server::Impl::Listen() {
  std::lock_guard l(mu);
  if (listen_fd >= 0) return Ok();
  if (shutdown_called) return ErrServerClosed();
  if (Status st = BuildTLS(); !st) return st;
  const std::string where = "listen tcp " + opts.Addr;
  auto hp = SplitHostPort(opts.Addr);
  if (!hp) return Errorf("listen tcp: %v", hp.error());
  unsigned p = 0;
  {
    // The port must be a whole number up to 65535: "", "80x" and "70000" are refused. "0" lets the
    // kernel choose, and the choice is read back below.
    auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), p);
    if (hp->port.empty() || ec != std::errc() || end != hp->port.data() + hp->port.size() ||
        p > 65535) {
      return NewError(Sprintf("listen tcp: address %s: invalid port", opts.Addr));
    }
  }
  Listener first = OpenListener(where, hp->host, p);
  if (first.fd < 0) return first.err;
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(first.fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  // The bound port is read back, so port 0 works and every extra host listens on the same port.
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::vector<int> more;
  for (const std::string& h : opts.ExtraHosts) {
    // An IPv6 host is bracketed in the error text: "::1" on port 8080 gives "[::1]:8080".
    const std::string addr = h.find(':') != std::string::npos
                                 ? Sprintf("[%s]:%d", h, static_cast<int64_t>(port))
                                 : Sprintf("%s:%d", h, static_cast<int64_t>(port));
    Listener x = OpenListener("listen tcp " + addr, h, port);
    if (x.fd >= 0) {
      more.push_back(x.fd);
      continue;
    }
    // A family the kernel (or the namespace) lacks: no IPv6 at all, or no ::1 on lo.
    if (x.errnum == EAFNOSUPPORT || x.errnum == EADDRNOTAVAIL) continue;
    ::close(first.fd);
    // Any other failure undoes every socket opened so far.
    for (int fd : more) ::close(fd);
    return x.err;
  }
  listen_fd = first.fd;
  extra_fds = std::move(more);
  // The wake eventfd and the epoll set are created only once listening has succeeded, and the Impl
  // destructor closes them.
  wake_fd = ::eventfd(0, EFD_CLOEXEC);
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  return Ok();
}

// Runs on its own thread for as long as Serve runs. Each turn, it expires deadlines on every
// connection, then cancels the requests of peers that hung up.
void Server::Impl::Watch() {
  epoll_event events[64];
  std::vector<std::shared_ptr<ConnState>> all;
  for (;;) {
    // The 250 ms timeout drives the deadline checks, so a deadline can pass by up to about a
    // quarter of a second before the socket is shut down.
    int n = ::epoll_wait(epoll_fd, events, 64, 250);
    if (n < 0) {
      if (errno != EINTR) return;
      n = 0;
    }
    {
      std::lock_guard l(mu);
      all.clear();
      // Works on a snapshot, so Expire and PeerGone run without holding the server's lock.
      for (const auto& [id, c] : conns) all.push_back(c);
    }
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (const auto& c : all) c->Expire(now);
    for (int i = 0; i < n; ++i) {
      // Data 0 is the stop eventfd, which Serve writes only after every connection is gone.
      if (events[i].data.u64 == 0) return;  // the stop signal
      std::shared_ptr<ConnState> c;
      {
        std::lock_guard l(mu);
        auto it = conns.find(events[i].data.u64);
        if (it != conns.end()) c = it->second;
      }
      // An id that is no longer in `conns` belongs to a connection that has already finished, and
      // is skipped.
      if (c) c->PeerGone();
    }
  }
}

// Runs the accept loop on the caller's thread. It returns ErrServerClosed after Shutdown, or the
// poll or accept error that stopped it, but only once every connection has finished.
Status Server::Impl::Serve(const std::shared_ptr<Impl>& self) {
  {
    std::lock_guard l(mu);
    if (shutdown_called) return ErrServerClosed();
    if (listen_fd < 0) return NewError("http: Serve before Listen");
    serving = true;
  }
  // The stop eventfd is registered with data 0, the value Watch treats as its signal to return.
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u64 = 0;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd, &stop);
  watcher = std::jthread([this] { Watch(); });

  Status result = ErrServerClosed();
  for (;;) {
    // The wake descriptor comes first, so a Shutdown is seen before any connection still waiting
    // in a backlog.
    std::vector<pollfd> pfds{{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    for (int x : extra_fds) pfds.push_back({x, POLLIN, 0});
    int r = ::poll(pfds.data(), pfds.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result = NewError(Sprintf("poll: %s", ErrnoText(errno)));
      break;
    }
    // Any event on the wake descriptor ends the loop, even if connections are still waiting in the
    // backlog.
    if (pfds[0].revents != 0) break;
    int ready = -1;
    // Only the first ready listener is accepted from in each round. The others are still ready on
    // the next poll.
    for (size_t i = 1; i < pfds.size() && ready < 0; ++i) {
      if (pfds[i].revents != 0) ready = pfds[i].fd;
    }
    if (ready < 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(ready, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Transient failures are retried at once.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // When descriptors or memory run out, the loop waits 10 ms instead of spinning on poll.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = NewError(Sprintf("accept: %s", ErrnoText(errno)));
      break;
    }
    auto state = std::make_shared<ConnState>();
    state->fd = fd;
    std::tie(state->client, state->local_port) = Peer(fd, peer);
    uint64_t id = 0;
    const char* refusal = nullptr;
    int64_t limit = 0, refused_now = 0;
    {
      std::lock_guard l(mu);
      // A connection accepted while shutting down is closed unserved.
      if (shutting_down) {
        ::close(fd);
        break;
      }
      // The global limit is checked first, then the per-client one. A MaxConnectionsPerClient of 0
      // or less means no per-client limit.
      if (static_cast<int>(conns.size()) >= opts.MaxConnections) {
        refusal = "Connections refused at the connection limit";
        limit = opts.MaxConnections;
        refused_now = refused_total.Count();
      } else if (int& open = per_client[state->client];
                 opts.MaxConnectionsPerClient > 0 && open >= opts.MaxConnectionsPerClient) {
        refusal = "Connections refused at the per-client limit";
        limit = opts.MaxConnectionsPerClient;
        refused_now = refused_client.Count();
      } else {
        // The connection is counted under the lock before its thread starts, so the limits see it
        // at once.
        ++open;
        id = next_id++;
        conns.emplace(id, state);
      }
    }
    if (refusal != nullptr) {
      ::close(fd);
      if (refused_now > 0) {
        Log(LogLevel::kWarning, refusal, Error(), {{"limit", limit}, {"refused", refused_now}});
      }
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    epoll_event ev{};
    // Only a peer hang-up is watched. Edge-triggered mode reports it once rather than on every
    // wait.
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    // The thread holds `self`, so the Impl lives until the thread's cleanup is done.
    Go("http-conn", [self, fd, id, state] {
      self->ServeConnection(fd, state);
      std::lock_guard l(self->mu);
      // The descriptor is closed by now, which also drops it from the epoll set.
      self->conns.erase(id);
      // The per-client entry is removed when its count reaches 0, so the map holds only clients
      // with open connections.
      if (auto it = self->per_client.find(state->client); it != self->per_client.end() && --it->second <= 0) {
        self->per_client.erase(it);
      }
      self->cv.notify_all();
    });
  }
  {
    // Closes the listeners, then waits for every connection thread to finish. The watcher must
    // keep running meanwhile, since it enforces their deadlines.
    std::unique_lock l(mu);
    ::close(listen_fd);
    listen_fd = -1;
    for (int x : extra_fds) ::close(x);
    extra_fds.clear();
    serving = false;
    cv.notify_all();
    // Waits for connection threads, which notify the condition variable as each one leaves
    // `conns`.
    cv.wait(l, [&] { return conns.empty(); });
  }
  // Stops the watcher only once `conns` is empty.
  uint64_t one = 1;
  (void)::write(stop_fd, &one, sizeof one);
  watcher.join();
  ::close(stop_fd);
  return result;
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

// Destroying a Server waits, with no time limit, until Serve and every connection have finished.
Server::~Server() { (void)Shutdown(Background()); }

Status Server::Listen() { return impl_->Listen(); }

// The port the kernel bound. It is 0 before a successful Listen.
uint16_t Server::Port() const { return impl_->port; }

Status Server::Serve() { return impl_->Serve(impl_); }

Status Server::ListenAndServe() {
  if (Status st = Listen(); !st) return st;
  return Serve();
}

const ServerOptions& Server::Options() const { return impl_->opts; }

// Stops accepting and shuts down idle connections at once. Busy ones finish their current request,
// and the answer carries "Connection: close". It waits until Serve has returned and every
// connection is gone, or until ctx is done, in which case it returns ctx's error.
Status Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  std::unique_lock l(s.mu);
  // Only the first call acts. Later calls return Ok without waiting.
  if (s.shutdown_called) return Ok();
  s.shutdown_called = true;
  s.shutting_down = true;
  s.closing = true;
  if (s.wake_fd >= 0) {
    uint64_t one = 1;
    (void)::write(s.wake_fd, &one, sizeof one);
  }
  // Only connections idle between requests are shut down here, under their own lock, which pairs
  // with the idle check in ServeRequests.
  for (auto& [id, c] : s.conns) {
    std::lock_guard cl(c->mu);
    if (c->idle && !c->closed) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Wakes the wait below when ctx is done, so a deadline on ctx is honoured.
  AfterFuncHandle h = ctx.AfterFunc([&s] {
    std::lock_guard ll(s.mu);
    s.cv.notify_all();
  });
  s.cv.wait(l, [&] { return (!s.serving && s.conns.empty()) || ctx.IsDone(); });
  const bool done = !s.serving && s.conns.empty();
  l.unlock();
  h.Stop();
  // When ctx ended first, the connections are left running and the context's error is returned.
  if (!done) return ctx.Err();
  return Ok();
}

}  // namespace kavet::http
