/*
 * Serves registered text pages over HTTP on a loopback address. Pages live in a process-wide map
 * with its own mutex. Page looks up a path, builds the index at "/" and answers the fixed
 * profiling notice. Impl::Serve checks the Host header against the bound port, allows only GET and
 * HEAD, and writes the page as uncached plain text. Listen checks the address and builds the
 * http::Server, Serve runs it, and Shutdown stops it. The shutdown flag under Impl::mu stops Serve
 * from starting, and Listen from installing a server, after Shutdown.
 */
#include "platform/debug_server.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>

#include "base/ascii.h"
#include "base/format.h"
#include "base/http/http.h"

namespace kavet::platform {
namespace {

constexpr std::string_view kProfilingPage =
    "No profiling pages are built into this program.\n"
    "\n"
    "What it offers instead:\n"
    "  /              the list of its status pages\n"
    "  /debug/kavet   the service's version, build, start time and uptime\n"
    "\n"
    "To profile the running service, use perf as root:\n"
    "  perf top -p PID\n"
    "  perf record -g -p PID -- sleep 30 && perf report\n"
    "where PID is the service's process ID (the file kavet.lock in the application folder).\n";

// Function-local statics are built on first use, whatever the order of static initialization.
std::mutex& PagesMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, DebugPage>& Pages() {
  static std::map<std::string, DebugPage> pages;
  return pages;
}

// Status and body for a path.
std::pair<int, std::string> Page(const std::string& path) {
  // Answered before the lookup, so a page registered at this path is never served.
  if (path == "/debug/pprof/") return {200, std::string(kProfilingPage)};
  std::lock_guard lock(PagesMutex());
  if (path == "/") {
    std::string index = "Debug pages:\n";
    // The map keeps the index sorted by path; the profiling notice is listed last.
    for (const auto& [p, _] : Pages()) index += p + "\n";
    index += "/debug/pprof/\n";
    return {200, index};
  }
  auto it = Pages().find(path);
  if (it == Pages().end()) return {404, "404 page not found\n"};
  // The page function runs while the table lock is held, so it must not call HandleDebugPage.
  return {200, it->second()};
}

// Whether the Host header names the server by a loopback name with its port. A page of another
// site whose name resolves to 127.0.0.1 (DNS rebinding) sends its own name and is refused.
bool IsLoopbackHost(std::string_view host, uint16_t port) {
  // For port 6060 the host must end in ":6060", so "localhost" with no port fails at this check.
  const std::string suffix = Sprintf(":%d", static_cast<int64_t>(port));
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  // The name "localhost" may be in any case; the two addresses must match exactly.
  return EqualFoldASCII(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

struct DebugServer::Impl {
  std::string host;
  uint16_t port = 0;
  std::mutex mu;
  bool shutdown = false;
  std::unique_ptr<http::Server> srv;

  void Serve(http::ResponseWriter& w, const http::Request& r) const {
    // The server's real port is used, so with port 0 the check follows the port the system chose.
    const uint16_t bound = srv->Port();
    if (!IsLoopbackHost(r.Header.Get("Host"), bound)) {
      http::WriteError(w,
                       Sprintf("Forbidden: ask for localhost:%d, 127.0.0.1:%d or [::1]:%d",
                               static_cast<int64_t>(bound), static_cast<int64_t>(bound),
                               static_cast<int64_t>(bound)),
                       403);
      return;
    }
    if (r.Method != "GET" && r.Method != "HEAD") {
      http::WriteError(w, "Method Not Allowed", 405);
      return;
    }
    // A 404 gets the same headers as a found page.
    auto [status, body] = Page(r.Path);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(status);
    (void)w.Write(body);
  }
};

void HandleDebugPage(std::string path, DebugPage page) {
  std::lock_guard lock(PagesMutex());
  Pages()[std::move(path)] = std::move(page);
}

DebugServer::DebugServer(std::string host, uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

DebugServer::~DebugServer() { Shutdown(); }

Status DebugServer::Listen() {
  // "localhost" is bound as 127.0.0.1. IPv6 literals fail the IPv4 parse below.
  const std::string host = impl_->host == "localhost" ? "127.0.0.1" : impl_->host;
  const std::string addr = Sprintf("%s:%d", host, impl_->port);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
    return Errorf("listen tcp %s: not an IPv4 address", addr);
  }
  if ((ntohl(a.s_addr) >> 24) != 127) return Errorf("listen tcp %s: not a loopback address", addr);
  http::ServerOptions o;
  o.Addr = addr;
  // The handler keeps a raw Impl pointer. The server is owned by that Impl, so the Impl outlives
  // it.
  o.handler = [impl = impl_.get()](http::ResponseWriter& w, const http::Request& r) {
    impl->Serve(w, r);
  };
  // Small pages for a few local readers: tight bounds, several connections at once.
  o.MaxConnections = 32;
  o.HandshakeTimeout = o.ReadHeaderTimeout = std::chrono::seconds(5);
  o.IdleTimeout = std::chrono::seconds(30);
  o.MaxHeaderBytes = 8 << 10;
  o.MaxRequestLineBytes = 4 << 10;
  o.MaxBodyBytes = 64 << 10;
  auto srv = std::make_unique<http::Server>(std::move(o));
  // Binding happens outside the lock, so a failure leaves no server installed.
  if (Status st = srv->Listen(); !st) return st;
  std::lock_guard l(impl_->mu);
  // A Shutdown during binding wins: the new server is dropped and the closed-server error is
  // returned.
  if (impl_->shutdown) return http::ErrServerClosed();
  impl_->srv = std::move(srv);
  return Ok();
}

uint16_t DebugServer::Port() const {
  std::lock_guard l(impl_->mu);
  return impl_->srv ? impl_->srv->Port() : 0;
}

void DebugServer::Serve() {
  http::Server* srv = nullptr;
  {
    std::lock_guard l(impl_->mu);
    // Returns at once without a server, that is with no successful Listen, or after Shutdown.
    if (impl_->shutdown || !impl_->srv) return;
    srv = impl_->srv.get();
  }
  (void)srv->Serve();
}

void DebugServer::Shutdown() {
  http::Server* srv = nullptr;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->shutdown) return;
    impl_->shutdown = true;
    srv = impl_->srv.get();
  }
  // The server's Shutdown is called outside the lock, so Port and Serve are not held up while it
  // runs.
  if (srv != nullptr) (void)srv->Shutdown(Background());
}

}  // namespace kavet::platform
