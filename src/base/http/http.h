// The project's one HTTP/1.1 server: handlers, requests, responses and the server itself (TLS or
// plain, keep-alive, a task per connection, graceful shutdown). Every server of the program is
// built on it; Boost.Beast and Asio stay inside server.cpp. Each connection runs on its own
// thread; a handler may block. A request's Context ends when its answer has been written or the
// client goes away. Thread safety: Server methods may be called from any thread; a Request and
// its ResponseWriter belong to the handler call they are given to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavet::http {

// Header fields in arrival (or insertion) order; names compare ignoring case.
class Headers {
 public:
  // The first value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Cookie {
  std::string Name;
  std::string Value;
};

// Streams the body of one request. Read gives 0 at the end; bodies over the server's cap fail
// with "request body larger than N bytes".
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  Result<std::string> ReadAll();
};

class Request {
 public:
  std::string Method;
  std::string Target;    // the raw request target
  std::string Path;      // its path, percent-decoded
  std::string RawQuery;  // after "?", not decoded
  Headers Header;
  std::string RemoteAddr;
  uint16_t LocalPort = 0;  // the server's port the request came in on
  bool TLS = false;

  const Context& ctx() const { return ctx_; }
  // A copy with another context (the body stays shared).
  Request WithContext(Context ctx) const;
  // The cookies of every "Cookie" header, in order.
  std::vector<Cookie> Cookies() const;
  BodyReader& Body() const;

  // For the server and for tests.
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
  void SetBody(std::shared_ptr<BodyReader> body) { body_ = std::move(body); }

 private:
  Context ctx_;
  std::shared_ptr<BodyReader> body_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields of the answer, until it is sent.
  virtual Headers& Header() = 0;
  // Sends the status line and the header (once; later calls do nothing). Without it, the first
  // Write sends 200.
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Streams `length` bytes of the descriptor from `offset` (the caller keeps the descriptor).
  virtual Status WriteFromFile(int fd, int64_t offset, int64_t length) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Reason phrase of a status ("Not Found"); "" for unknown codes.
std::string StatusText(int status);
// Answers `status` with a plain-text body: the text and a line break, "text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff".
void WriteError(ResponseWriter& w, std::string_view text, int status);
// "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);
// Answers a redirect to `location` (relative references resolve against the request's path).
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);
// The MIME type judged from the first 512 bytes of content.
std::string DetectContentType(std::string_view data);
// RFC 7231 date in GMT ("Mon, 02 Jan 2006 15:04:05 GMT") of Unix seconds.
std::string FormatHTTPDate(int64_t unix_seconds);
// Unix seconds of an HTTP date (the three forms of RFC 7231); none when it does not parse.
std::optional<int64_t> ParseHTTPDate(std::string_view text);
// Decodes %XX escapes; fails on a malformed escape.
Result<std::string> PathUnescape(std::string_view s);

// A plain route table: exact patterns, and subtrees for patterns that end in "/"; the longest
// matching pattern wins, for any method. A request for a subtree's root without its slash is
// redirected (301) there, and a path with "." or ".." elements or doubled slashes to its clean
// form. No match: 404. Fill it before serving; lookups are then read-only.
class ServeMux {
 public:
  void Handle(std::string pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> entries_;
};

// Serves the request with `prefix` removed from its path (404 when it does not start with it).
Handler StripPrefix(std::string prefix, Handler next);

// A PEM certificate (the leaf alone is served) and its private key.
struct TLSConfig {
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
};

enum class LogLevel { kDebug, kInfo, kWarning, kError };
struct LogRecord {
  LogLevel Level = LogLevel::kInfo;
  std::string Message;
  Error Err;
  std::vector<std::pair<std::string, int64_t>> Values;
};

struct ServerOptions {
  // "[::]:7000", "127.0.0.1:0", ":8080". A host "::" also accepts IPv4 (mapped); where the
  // kernel has no IPv6 it falls back to 0.0.0.0.
  std::string Addr = {};
  // Further hosts served alike on Addr's (bound) port ("::1"); one whose address family the
  // kernel or the namespace lacks (no IPv6, no ::1) is left out.
  std::vector<std::string> ExtraHosts = {};
  Handler handler = {};
  std::shared_ptr<const TLSConfig> tls = {};  // none: plain HTTP
  std::function<void(const LogRecord&)> Log = {};
  // A connection's TLS handshake must end within HandshakeTimeout; its first request head must
  // arrive within ReadHeaderTimeout after that (or after the accept, without TLS), each later
  // one within ReadHeaderTimeout of its first byte; between requests it may idle IdleTimeout.
  Duration HandshakeTimeout = std::chrono::seconds(10);
  Duration ReadHeaderTimeout = std::chrono::seconds(30);
  Duration IdleTimeout = std::chrono::seconds(120);
  // Open connections in all and per client address (0: no limit per address); one over
  // either limit is closed at once.
  int MaxConnections = 256;
  int MaxConnectionsPerClient = 0;
  // A request line over MaxRequestLineBytes is answered 414, a head over MaxHeaderBytes 431.
  size_t MaxRequestLineBytes = 8 << 10;
  int64_t MaxBodyBytes = 16 << 20;
  size_t MaxHeaderBytes = 64 << 10;
};

// "http: Server closed": what ListenAndServe returns after Shutdown.
Error ErrServerClosed();

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens ("listen tcp [::]:7000: address already in use").
  Status Listen();
  // The bound port, after Listen.
  uint16_t Port() const;
  // Accepts and serves until Shutdown; returns ErrServerClosed() then, or the failure.
  Status Serve();
  // Listen, then Serve.
  Status ListenAndServe();
  // Stops accepting, closes idle connections and waits for the requests in progress (until ctx
  // ends: its error is returned then). A second call does nothing.
  Status Shutdown(const Context& ctx);

  const ServerOptions& Options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavet::http
