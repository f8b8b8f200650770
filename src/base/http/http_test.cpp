/*
 * Runs the HTTP server end to end over real loopback sockets. Each test starts a Server through
 * Running on a port of its own, then talks to it with the httptest client or with raw descriptors,
 * and checks status lines, headers, bodies, timings and log records. The raw-socket tests send
 * hand-written heads and read until the server closes, so they see exactly what reaches the wire.
 * LogSink is the only helper with state: a locked list of log records. Timing checks use upper
 * bounds set well around each configured time-out, so they fail only when a deadline is missed,
 * not when it is met early.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/http/fileserver.h"
#include "base/http/http.h"
#include "base/http/http_testutil.h"
#include "base/task.h"
#include "base/waitgroup.h"
#include "service/webserver/server/tls/tls.h"
#include "testing/files.h"

namespace kavet::http {
namespace {

using namespace std::chrono_literals;
using httptest::Fetch;
using httptest::RequestOptions;

// A server on 127.0.0.1 with a port of its own, serving on a task until the test ends.
class Running {
 public:
  // An empty Addr becomes port 0 on loopback, so the kernel picks a free port and tests can run
  // side by side. Listen runs before Serve starts on its own task, so Port() and URL() work as
  // soon as the constructor returns.
  explicit Running(ServerOptions opts) {
    if (opts.Addr.empty()) opts.Addr = "127.0.0.1:0";
    srv_ = std::make_unique<Server>(std::move(opts));
    EXPECT_TRUE(srv_->Listen().has_value());
    Go("serve", [this] { result_ = srv_->Serve(); }, wg_);
  }
  // Shutdown has to come before Wait, because Serve returns only after Shutdown; waiting first
  // would hang. The result is ignored because a test may already have shut the server down, and a
  // second call does nothing.
  ~Running() {
    (void)srv_->Shutdown(Background());
    wg_.Wait();
  }
  Server& server() { return *srv_; }
  std::string URL(const std::string& path, bool tls = false) const {
    return Sprintf("%s://127.0.0.1:%d%s", tls ? "https" : "http", srv_->Port(), path);
  }
  // Blocks until Serve has returned, which happens only after a Shutdown; result() is meaningful
  // only after this.
  void WaitServed() { wg_.Wait(); }
  const Status& result() const { return result_; }

 private:
  std::unique_ptr<Server> srv_;
  WaitGroup wg_;
  // Written by the serve task and read by the test; WaitServed's Wait is what orders that write
  // before the read.
  Status result_;
};

// The log records a server writes.
struct LogSink {
  // The server calls Log from connection threads while the test reads the records, so both sides
  // take mu.
  std::mutex mu;
  std::vector<LogRecord> records;
  std::function<void(const LogRecord&)> Func() {
    return [this](const LogRecord& r) {
      std::lock_guard l(mu);
      records.push_back(r);
    };
  }
  // Returns a copy, so the caller can inspect the records without holding the lock while the
  // server may still log.
  std::vector<LogRecord> Get() {
    std::lock_guard l(mu);
    return records;
  }
};

// Reads the whole body first. A body over MaxBodyBytes fails here and is answered 400 with the
// reader's own message, which BodyCap compares word for word. The method, decoded path and raw
// query are echoed as headers, so tests can see how the server parsed the target.
void Echo(ResponseWriter& w, const Request& r) {
  Result<std::string> body = r.Body().ReadAll();
  if (!body) return WriteError(w, body.error().Message(), 400);
  w.Header().Set("X-Method", r.Method);
  w.Header().Set("X-Path", r.Path);
  w.Header().Set("X-Query", r.RawQuery);
  (void)w.Write(*body);
}

TEST(httpserver, RequestsAnswersAndKeepAlive) {
  ServerOptions o;
  o.handler = Echo;
  Running s(o);
  httptest::Client c;
  // The %20 in the path must reach the handler decoded as a space, while the query after "?" stays
  // raw.
  auto r1 = c.Do(s.URL("/a%20b/c?x=1"), {.method = "POST", .body = std::string("hello")});
  EXPECT_EQ(r1.error, "");
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello");
  EXPECT_EQ(r1.Header("X-Path"), "/a b/c");
  EXPECT_EQ(r1.Header("X-Query"), "x=1");
  EXPECT_EQ(r1.Header("Content-Length"), "5");
  EXPECT_EQ(r1.Header("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_FALSE(r1.Header("Date").empty());
  // connects counts the connections the client newly opened for one call: 1 for the first request,
  // then 0 while keep-alive reuses the connection.
  EXPECT_EQ(r1.connects, 1);
  // The second request reuses the connection; a chunked body arrives whole.
  auto r2 = c.Do(s.URL("/"), {.method = "PUT", .body = std::string(100000, 'x'), .chunked = true});
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body.size(), 100000u);
  EXPECT_EQ(r2.connects, 0);
  // HEAD gets the header only.
  auto r3 = c.Do(s.URL("/"), {.method = "HEAD"});
  EXPECT_EQ(r3.status, 200);
  EXPECT_EQ(r3.body, "");
  EXPECT_EQ(r3.connects, 0);
}

TEST(httpserver, LargeAnswersAreStreamedChunked) {
  ServerOptions o;
  // Writes 100 pieces of 10000 bytes each, with the letter cycling through a..z. With no length
  // known up front, the server must stream chunked. Worked example: offset 990000 starts the write
  // with i = 99; 99 % 26 = 21, and 'a' + 21 = 'v'.
  o.handler = [](ResponseWriter& w, const Request&) {
    for (int i = 0; i < 100; ++i) (void)w.Write(std::string(10000, static_cast<char>('a' + i % 26)));
  };
  Running s(o);
  auto r = Fetch(s.URL("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1000000u);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body.substr(990000, 3), "vvv");
}

// A handler may ask for a chunked answer however small it is; the connection stays usable.
TEST(httpserver, HandlerAskedChunkedAnswer) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, const Request&) {
    // A Transfer-Encoding set by the handler must stop the server adding a Content-Length, even
    // for a two-byte body. The second round on the same connection proves the chunked framing was
    // ended correctly; otherwise the client could not parse the next answer.
    w.Header().Set("Transfer-Encoding", "chunked");
    (void)w.Write("[]");
  };
  Running s(o);
  httptest::Client c;
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do(s.URL("/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.Header("Content-Length"), "");
    if (i == 1) {
      EXPECT_EQ(r.connects, 0);
    }
  }
}

TEST(httpserver, BodyCap) {
  ServerOptions o;
  o.handler = Echo;
  o.MaxBodyBytes = 1000;
  Running s(o);
  // Bodies at or just over the 1000-byte cap, with and without chunked framing. Exactly 1000 bytes
  // passes, so the cap is inclusive. 1001 declared bytes fail. A chunked body of 5000 must also be
  // stopped, though its length is never declared up front.
  struct Case {
    size_t size;
    bool chunked;
    long status;
  } cases[] = {{1000, false, 200}, {1001, false, 400}, {1000, true, 200}, {5000, true, 400}};
  for (const Case& c : cases) {
    auto r = Fetch(s.URL("/"), {.method = "POST", .body = std::string(c.size, 'b'), .chunked = c.chunked});
    EXPECT_EQ(r.status, c.status) << c.size << " " << c.chunked;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "request body larger than 1000 bytes\n");
    }
  }
}

// Malformed and oversized heads are answered at once (not left to the connection's time-out)
// and the connection closes.
TEST(httpserver, BadHeadsAreAnsweredAtOnceAndTheConnectionCloses) {
  ServerOptions o;
  o.handler = Echo;
  Running s(o);
  // Each malformed or oversized head must get its status and a closed connection within a second,
  // far below the default 30 s header time-out. Any request line over MaxRequestLineBytes (8 KiB)
  // is answered 414. This holds even at 70 KB, past the 64 KiB head limit, and even before the
  // line end has arrived; a big header field instead gives 431.
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", "400 "},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "400 "},
      {"relative target", "GET abc HTTP/1.1\r\nHost: x\r\n\r\n", "400 "},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 "},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nab\r\n", "400 "},
      {"URL of 10 KB", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414 "},
      {"URL of 40 KB", "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414 "},
      {"URL of 70 KB", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414 "},
      {"URL of 70 KB, line end not sent", "GET /" + std::string(70000, 'a'), "414 "},
      {"header block over 64 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431 "},
  };
  for (const Case& c : cases) {
    int fd = httptest::Dial(s.server().Port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    httptest::SendAll(fd, c.request);
    bool closed = false;
    std::string got = httptest::ReadUntilClosed(fd, 5s, &closed);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << got.substr(0, 80);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
  }
  // The request line is "GET " (4) + "/" (1) + 8000 + " HTTP/1.1" (9) = 8014 bytes, just under the
  // 8192-byte limit, so it is served.
  EXPECT_EQ(Fetch(s.URL("/" + std::string(8000, 'a'))).status, 200) << "a URL within the limit";
}

// The first head is due ReadHeaderTimeout after the connection opened, however it is sent
// (part of it, nothing, a byte every 100 ms); between requests the connection may idle
// IdleTimeout.
TEST(httpserver, HeaderTimeoutClosesTheConnection) {
  ServerOptions o;
  o.handler = Echo;
  o.ReadHeaderTimeout = 300ms;
  o.IdleTimeout = 3s;
  Running s(o);
  // Three ways to miss the 300 ms head deadline: a partial head, nothing at all, or one byte every
  // 100 ms, which must not push the deadline back. The loop polls for at most 15 × 100 ms. The
  // 1200 ms bound proves the close came from the head deadline and not from the 3 s IdleTimeout.
  struct Case {
    std::string first, each;
  } cases[] = {{"GET / HTTP/1.1\r\nHo", ""}, {"", ""}, {"", "G"}};
  for (const Case& c : cases) {
    int fd = httptest::Dial(s.server().Port());
    const auto start = std::chrono::steady_clock::now();
    httptest::SendAll(fd, c.first);
    bool closed = false;
    for (int i = 0; i < 15 && !closed; ++i) {
      httptest::SendAll(fd, c.each);
      httptest::ReadUntilClosed(fd, 100ms, &closed);
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "'" << c.first << "' then '" << c.each << "'";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms) << c.first << c.each;
  }
  // After a served request, the connection idles past 300 ms during the 1 s read and is not
  // closed: between requests only IdleTimeout applies. The second request then proves the
  // connection is still usable.
  int fd = httptest::Dial(s.server().Port());
  httptest::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_NE(httptest::ReadUntilClosed(fd, 1s, &closed).find("200 OK"), std::string::npos);
  EXPECT_FALSE(closed) << "kept alive past the head time-out";
  httptest::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(httptest::ReadUntilClosed(fd, 500ms, &closed).find("200 OK"), std::string::npos);
  ::close(fd);
}

// Two connections from `from`, each served once and left open.
std::pair<int, int> HoldTwo(uint16_t port, const char* from) {
  // `from` is the client address passed to Dial. Each connection is served once, so the server has
  // surely counted both as open before the test dials more. The 300 ms read only collects the
  // answer; the connection stays open.
  int a = httptest::Dial(port, from), b = httptest::Dial(port, from);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  for (int fd : {a, b}) {
    httptest::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_NE(httptest::ReadUntilClosed(fd, 300ms, &closed).find("200 OK"), std::string::npos);
  }
  return {a, b};
}

// A connection from `from` is closed without an answer.
void ExpectClosedAtOnce(uint16_t port, const char* from) {
  // An empty read with closed set means the server dropped the connection without writing
  // anything, not even an error status.
  int c = httptest::Dial(port, from);
  bool closed = false;
  EXPECT_EQ(httptest::ReadUntilClosed(c, 2s, &closed), "") << from;
  EXPECT_TRUE(closed) << from;
  ::close(c);
}

TEST(httpserver, AbandonedRequestCancelsTheHandlersContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, cancelled = false;
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, const Request& r) {
    {
      std::lock_guard l(mu);
      entered = true;
      cv.notify_all();
    }
    // WaitFor is true once the context ends. The client gives up after 300 ms, and the server must
    // notice the abandoned connection and cancel the handler's context long before the 10 s wait
    // runs out. The later Write goes to a gone client, and the test only requires that it returns.
    bool done = r.ctx().WaitFor(10s);
    std::lock_guard l(mu);
    cancelled = done && IsErr(r.ctx().Err(), ErrCanceled());
    cv.notify_all();
    (void)w.Write("late");
  };
  Running s(o);
  auto start = std::chrono::steady_clock::now();
  auto r = Fetch(s.URL("/slow"), {.timeout_ms = 300});
  EXPECT_NE(r.error, "");
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return cancelled; }));
  EXPECT_TRUE(entered);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(httpserver, AHandlerThatThrowsGetsNoAnswer) {
  // The handler throws on purpose, so a panic handler that does nothing is installed for the
  // length of the test, and the previous one is put back at the end.
  PanicHandler old = SetPanicHandler([](const PanicInfo&) {});
  ServerOptions o;
  o.handler = [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); };
  Running s(o);
  auto r = Fetch(s.URL("/"));
  EXPECT_NE(r.error, "") << "the connection closes without a reply, never a 200";
  SetPanicHandler(old);
}

TEST(httpserver, ContextEndsWhenTheAnswerIsWritten) {
  Context seen;
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, const Request& r) {
    // Keeps a copy of the context so its end can be observed after the handler has returned and
    // the answer has been written.
    seen = r.ctx();
    EXPECT_FALSE(r.ctx().IsDone());
    (void)w.Write("x");
  };
  Running s(o);
  EXPECT_EQ(Fetch(s.URL("/")).status, 200);
  EXPECT_TRUE(seen.WaitFor(2s));
}

TEST(httpserver, ShutdownWaitsForRunningRequestsAndClosesIdleOnes) {
  std::atomic<bool> release{false}, entered{false};
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.Path == "/slow") {
      entered = true;
      while (!release) std::this_thread::sleep_for(5ms);
    }
    (void)w.Write("done");
  };
  Running s(o);
  // An idle keep-alive connection.
  int idle = httptest::Dial(s.server().Port());
  // One served request leaves this connection idle between requests. Shutdown must close it at
  // once, not after the 120 s IdleTimeout.
  httptest::SendAll(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_NE(httptest::ReadUntilClosed(idle, 300ms, &closed).find("done"), std::string::npos);
  EXPECT_FALSE(closed);

  httptest::Response slow;
  WaitGroup wg;
  Go("client", [&] { slow = Fetch(s.URL("/slow")); }, wg);
  while (!entered) std::this_thread::sleep_for(5ms);

  std::atomic<bool> shut{false};
  WaitGroup sw;
  // Shutdown runs on its own task because it blocks until /slow finishes. Meanwhile the test
  // checks three things before releasing the handler: the idle connection closes, Shutdown has not
  // returned, and new connections are refused.
  Go("shutdown", [&] {
    EXPECT_TRUE(s.server().Shutdown(Background()).has_value());
    shut = true;
  }, sw);
  httptest::ReadUntilClosed(idle, 2s, &closed);
  EXPECT_TRUE(closed) << "the idle connection is closed at once";
  ::close(idle);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shut) << "Shutdown waits for the running request";
  // Dial gives -1 when the connection is refused, which shows the listener is already closed.
  EXPECT_EQ(httptest::Dial(s.server().Port()), -1) << "no longer accepting";
  release = true;
  sw.Wait();
  wg.Wait();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "done");
  // An answer finished during shutdown carries Connection: close, so the client does not try to
  // reuse the connection.
  EXPECT_EQ(slow.Header("Connection"), "close");
  s.WaitServed();
  // Serve's result after Shutdown is ErrServerClosed, not a failure.
  EXPECT_TRUE(IsErr(s.result().error(), ErrServerClosed()));
  // A second Shutdown does nothing.
  EXPECT_TRUE(s.server().Shutdown(Background()).has_value());
}

TEST(httpserver, ShutdownGivesUpWhenItsContextEnds) {
  std::atomic<bool> release{false}, entered{false};
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, const Request&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(5ms);
    (void)w.Write("x");
  };
  Running s(o);
  WaitGroup wg;
  Go("client", [&] { Fetch(s.URL("/")); }, wg);
  while (!entered) std::this_thread::sleep_for(5ms);
  // The handler is held until released, so Shutdown cannot finish. After 100 ms it must return its
  // context's deadline error. release is set only after that check; otherwise Shutdown could
  // finish in time and return success.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  Status st = s.server().Shutdown(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsErr(st.error(), ErrDeadlineExceeded()));
  release = true;
  wg.Wait();
}

// Over the limit in all, or over the one per address (where another address is still served),
// a connection is closed at once; the refusals are logged once a minute; a freed place is
// given again.
TEST(httpserver, ConnectionsOverTheLimitsAreClosedAndCounted) {
  struct Case {
    int total, perClient;
    const char* holder;
    std::vector<const char*> refused;
    const char* served;  // nullptr: none
    std::string message;
  } cases[] = {
      {2, 0, "127.0.0.1", {"127.0.0.1", "127.0.0.1", "127.0.0.3"}, nullptr,
       "Connections refused at the connection limit"},
      {256, 2, "127.0.0.2", {"127.0.0.2", "127.0.0.2"}, "127.0.0.3",
       "Connections refused at the per-client limit"},
  };
  for (const Case& c : cases) {
    LogSink sink;
    ServerOptions o;
    o.handler = Echo;
    o.MaxConnections = c.total;
    o.MaxConnectionsPerClient = c.perClient;
    o.Log = sink.Func();
    Running s(o);
    auto [a, b] = HoldTwo(s.server().Port(), c.holder);
    for (const char* from : c.refused) ExpectClosedAtOnce(s.server().Port(), from);
    if (c.served != nullptr) {
      auto other = Fetch(s.URL("/other"), {.from = c.served});
      EXPECT_EQ(other.status, 200) << other.error;
    }
    ::close(a);
    // Closing a frees a place, but the server sees the close asynchronously. So the fetch from the
    // same address is retried up to 50 times, 20 ms apart, until it is served.
    long again = 0;
    for (int i = 0; i < 50 && again != 200; ++i) {
      again = Fetch(s.URL("/again"), {.from = c.holder}).status;
      if (again != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(again, 200) << c.message;
    ::close(b);
    auto records = sink.Get();
    ASSERT_EQ(records.size(), 1u) << "one warning a minute";
    EXPECT_EQ(records[0].Level, LogLevel::kWarning);
    EXPECT_EQ(records[0].Message, c.message);
    EXPECT_EQ(records[0].Values,
              (std::vector<std::pair<std::string, int64_t>>{{"limit", 2}, {"refused", 1}}));
  }
}

// Echo over TLS with a new localhost certificate in `dir`.
ServerOptions TLSEcho(const testtools::TempDir& dir) {
  // Makes a localhost certificate under dir. If that fails, the options stay plain HTTP and the
  // test's expectations fail instead of crashing.
  auto cfg = tls::Config(Background(), dir.path());
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  ServerOptions o;
  o.handler = Echo;
  if (cfg) o.tls = *cfg;
  return o;
}

TEST(httpserver, TLSAndAFailedHandshake) {
  testtools::TempDir dir;
  LogSink sink;
  ServerOptions o = TLSEcho(dir);
  o.Log = sink.Func();
  Running s(o);
  const std::string ca = dir.path() + "/certs/localhost.crt";
  // The client trusts only the generated certificate and checks the name, so a successful request
  // also proves the server presented that certificate.
  httptest::Client c(ca);
  // The certificate names localhost (the client checks the name).
  auto r = c.Do(Sprintf("https://localhost:%d/x", s.server().Port()),
                {.method = "POST", .body = std::string("tls")});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "tls");
  // A second request over TLS reuses the connection; no new handshake is made.
  EXPECT_EQ(c.Do(Sprintf("https://localhost:%d/y", s.server().Port())).connects, 0);
  // Plain HTTP to the TLS port: the connection is closed, logged at debug level only.
  int fd = httptest::Dial(s.server().Port());
  // Plain HTTP sent to the TLS port fails the handshake. The test expects the connection closed
  // and exactly one record, at debug level.
  httptest::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  httptest::ReadUntilClosed(fd, 5s, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  auto records = sink.Get();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Level, LogLevel::kDebug);
  EXPECT_EQ(records[0].Message, "TLS handshake failed");
}

// OpenSSL's client with one protocol version and one cipher (TLS 1.2 and below) or suite
// (TLS 1.3): whether the handshake succeeds.
bool Handshakes(uint16_t port, int version, const char* cipher) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // let the client offer what the server must refuse
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  // TLS 1.3 suites and the cipher lists of older versions are set through different OpenSSL calls.
  // Only the call matching the version restricts what the client offers.
  if (version == TLS1_3_VERSION) {
    SSL_CTX_set_ciphersuites(ctx, cipher);
  } else {
    SSL_CTX_set_cipher_list(ctx, cipher);
  }
  int fd = httptest::Dial(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const bool ok = SSL_connect(ssl) == 1;
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  // Clears the error queue OpenSSL keeps per thread after a failed handshake, so old errors do not
  // carry into the next case.
  ERR_clear_error();
  return ok;
}

// TLS 1.2 with ECDHE and AEAD ciphers only, TLS 1.3; and a connection that never finishes its
// handshake is closed after HandshakeTimeout.
TEST(httpserver, TLSVersionsCiphersAndHandshakeTimeout) {
  testtools::TempDir dir;
  ServerOptions o = TLSEcho(dir);
  o.HandshakeTimeout = 1s;
  o.ReadHeaderTimeout = 5s;
  Running s(o);
  // Under TLS 1.2 only ECDHE with AES-GCM or ChaCha20-Poly1305 may succeed. The CBC suites with
  // SHA-1 or SHA-384 MACs must be refused, and so must every cipher of TLS 1.0 and 1.1.
  struct Case {
    int version;
    const char* cipher;
    bool ok;
  } cases[] = {
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
      {TLS1_1_VERSION, "ALL", false},
      {TLS1_VERSION, "ALL", false},
      {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
      {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Handshakes(s.server().Port(), c.version, c.cipher), c.ok) << c.version << " " << c.cipher;
  }
  // A connection that sends nothing never completes its handshake. It must be closed after the 1 s
  // HandshakeTimeout: under the 3 s bound and before the 5 s ReadHeaderTimeout could apply.
  int fd = httptest::Dial(s.server().Port());
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  httptest::ReadUntilClosed(fd, 5s, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(httpserver, ListenAddresses) {
  // "[::]" takes IPv4 too (mapped addresses).
  ServerOptions o;
  o.handler = Echo;
  o.Addr = "[::]:0";
  Running s(o);
  EXPECT_EQ(Fetch(s.URL("/v4")).status, 200);
  EXPECT_EQ(Fetch(Sprintf("http://[::1]:%d/v6", s.server().Port())).status, 200);

  struct Case {
    std::string addr;
    std::string err;
  } cases[] = {
      {Sprintf("127.0.0.1:%d", s.server().Port()), "bind: address already in use"},
      {"127.0.0.1:http", "invalid port"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:70000", "invalid port"},
  };
  for (const Case& c : cases) {
    // Each address must fail inside ListenAndServe with a message that contains the given text.
    // The first case uses the running server's port, so bind fails because that port is already in
    // use.
    Server other(ServerOptions{.Addr = c.addr, .handler = Echo});
    Status st = other.ListenAndServe();
    ASSERT_FALSE(st.has_value()) << c.addr;
    EXPECT_NE(st.error().Message().find(c.err), std::string::npos) << st.error().Message();
  }
}

TEST(httpserver, ServeMuxMatching) {
  // tag makes a handler that writes its label and the path it received, so the body shows which
  // pattern won.
  auto tag = [](std::string t) {
    return [t](ResponseWriter& w, const Request& r) { (void)w.Write(t + " " + r.Path); };
  };
  ServeMux mux;
  mux.Handle("/", tag("root"));
  mux.Handle("/api/", tag("api"));
  mux.Handle("/api/deep/", tag("deep"));
  mux.Handle("/login", tag("login"));
  ServerOptions o;
  o.handler = [&mux](ResponseWriter& w, const Request& r) { mux.ServeHTTP(w, r); };
  Running s(o);
  // Worked examples. /api/deep/x matches "/", "/api/" and "/api/deep/", and the longest wins.
  // /login/ does not match the exact pattern /login, so it falls to "/". /api is a subtree root
  // without its slash and is redirected, keeping its query. /a/../api/x and //api/x are redirected
  // to their clean forms instead of being served.
  struct Case {
    std::string path;
    long status;
    std::string body_or_location;
  } cases[] = {
      {"/", 200, "root /"},
      {"/anything/else", 200, "root /anything/else"},
      {"/api/", 200, "api /api/"},
      {"/api/x:list", 200, "api /api/x:list"},
      {"/api/deep/x", 200, "deep /api/deep/x"},
      {"/login", 200, "login /login"},
      {"/login/", 200, "root /login/"},
      {"/api", 301, "/api/"},
      {"/api/deep", 301, "/api/deep/"},
      {"/api?q=1", 301, "/api/?q=1"},
      {"/a/../api/x", 301, "/api/x"},
      {"//api/x", 301, "/api/x"},
  };
  for (const Case& c : cases) {
    int fd = httptest::Dial(s.server().Port());
    // Connection: close makes the server end the connection after one answer, so reading until
    // closed yields exactly that answer.
    httptest::SendAll(fd, "GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string got = httptest::ReadUntilClosed(fd, 5s, &closed);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(Sprintf("HTTP/1.1 %d ", c.status))) << c.path << ": " << got;
    if (c.status == 301) {
      EXPECT_NE(got.find("\r\nLocation: " + c.body_or_location + "\r\n"), std::string::npos)
          << c.path << ": " << got;
    } else {
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body_or_location)) << c.path << ": " << got;
    }
  }
}

// A tree of three files and a folder built into the test.
const embed::File kTree[] = {
    {"site/index.html", {reinterpret_cast<const unsigned char*>("<html>home</html>"), 17}},
    {"site/data.bin", {reinterpret_cast<const unsigned char*>("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"), 10}},
    {"site/sub/notes", {reinterpret_cast<const unsigned char*>("just text"), 9}},
    {"other/x.txt", {reinterpret_cast<const unsigned char*>("x"), 1}},
};

TEST(httpserver, FileServerOverABuiltInTree) {
  // The tree is seen from "site", so other/x.txt lies outside it. A root with no file below it
  // fails.
  auto fs = NewEmbeddedFS(kTree, "site");
  ASSERT_TRUE(fs.has_value());
  EXPECT_FALSE(NewEmbeddedFS(kTree, "missing").has_value());
  ServerOptions o;
  o.handler = FileServer(*fs);
  Running s(o);
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
    std::string type;
    std::string extra;  // "Name: value" expected in the answer
  } cases[] = {
      {"/", {}, 200, "<html>home</html>", "text/html; charset=utf-8", ""},
      {"/index.html", {}, 301, "", "", "Location: ./"},
      {"/sub", {}, 301, "", "", "Location: sub/"},
      {"/sub/", {}, 200, "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n<a href=\"notes\">notes</a>\n</pre>\n", "text/html; charset=utf-8", ""},
      {"/sub/notes", {}, 200, "just text", "text/plain; charset=utf-8", ""},
      {"/data.bin", {}, 200, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"), "application/octet-stream", "Accept-Ranges: bytes"},
      {"/data.bin", {"Range: bytes=2-4"}, 206, "\x03\x04\x05", "application/octet-stream", "Content-Range: bytes 2-4/10"},
      {"/data.bin", {"Range: bytes=-2"}, 206, "\x09\x0a", "application/octet-stream", "Content-Range: bytes 8-9/10"},
      {"/data.bin", {"Range: bytes=20-"}, 416, "invalid range: failed to overlap\n", "text/plain; charset=utf-8", "Content-Range: bytes */10"},
      {"/data.bin", {"Range: bytes=0-1,4-5"}, 200, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"), "application/octet-stream", ""},
      {"/data.bin", {"If-None-Match: *"}, 304, "", "", ""},
      {"/nothing.js", {}, 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/../other/x.txt", {}, 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    int fd = httptest::Dial(s.server().Port());
    std::string req = "GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& h : c.headers) req += h + "\r\n";
    httptest::SendAll(fd, req + "\r\n");
    bool closed = false;
    std::string got = httptest::ReadUntilClosed(fd, 5s, &closed);
    ::close(fd);
    const std::string where = c.path + (c.headers.empty() ? "" : " " + c.headers[0]);
    EXPECT_TRUE(got.starts_with(Sprintf("HTTP/1.1 %d ", c.status))) << where << ": " << got;
    // The body is everything after the first blank line. A 304 or a redirect expects nothing
    // there.
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << where;
    EXPECT_EQ(got.substr(end + 4), c.body) << where;
    if (!c.type.empty()) {
      EXPECT_NE(got.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << where << got;
    }
    if (!c.extra.empty()) {
      EXPECT_NE(got.find("\r\n" + c.extra + "\r\n"), std::string::npos) << where << got;
    }
  }
}

TEST(httpserver, ContentTypes) {
  // These are judged by content alone. Spaces before a doctype are allowed, a zero byte makes data
  // binary, and empty data counts as text.
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"  <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {std::string("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {"%PDF-1.7", "application/pdf"},
      {"PK\x03\x04rest", "application/zip"},
      {"a,b\n1,2\n", "text/plain; charset=utf-8"},
      {std::string("ab\x00" "cd", 5), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
  // Extensions compare ignoring case, and only the last path element counts, so "a.d/noext" has no
  // extension despite the dot in its folder.
  EXPECT_EQ(TypeByExtension("a/b/app_bundle.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("REPORT.CSV"), "text/csv; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.d/noext"), "");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // All three date forms of RFC 7231 must give the same Unix seconds. A word that is not a date
  // gives none.
  for (const char* d : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(d), std::optional<int64_t>(784111777)) << d;
  }
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
}

TEST(httpserver, CookiesInOrder) {
  Request r;
  // Cookies from two headers, the second with its name in lower case, come back in order with the
  // duplicate name kept. Quotes around a value are removed. The pair whose name holds a space and
  // the pair with an empty name are dropped.
  r.Header.Add("Cookie", "a=1; kavet-session=first; b=\"q\"");
  r.Header.Add("cookie", "kavet-session=second;bad name=x; =y");
  std::vector<std::pair<std::string, std::string>> got;
  for (const Cookie& c : r.Cookies()) got.emplace_back(c.Name, c.Value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"kavet-session", "first"}, {"b", "q"}, {"kavet-session", "second"}}));
}

}  // namespace
}  // namespace kavet::http
