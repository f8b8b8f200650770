/*
 * Builds and runs the local web server. The route table serves the embedded web application, its
 * fonts, the login, the API through a gateway, and report files from the objects folder. Handlers
 * are wrapped in session checks, a same-origin check, a per-request UUID and logger, and security
 * headers on every answer. NewServer makes the sessions, task manager and objects folder, then the
 * TLS configuration, whose certificate names join the server's own names before the route table is
 * built, and finally the listener options. The path helpers keep requests under "/files/" inside
 * the objects folder. Shutdown stops the task manager before the HTTP server, once only.
 */
#include "service/webserver/server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/ascii.h"
#include "base/embed.h"
#include "base/format.h"
#include "base/uuid.h"
#include "jsonarray/lattix/lattix.h"
#include "logging/cloud/logger/logger.h"
#include "security/safeopen/safeopen.h"
#include "service/webserver/api/routes.h"
#include "service/webserver/api/server.h"
#include "service/webserver/gateway/mux.h"
#include "service/webserver/server/lattixmarshaler/lattixmarshaler.h"
#include "service/internal/session/session.h"
#include "service/webserver/server/authenticator/authenticator.h"
#include "service/webserver/server/tls/tls.h"
#include "service/webserver/taskmanager/taskmanager.h"
#include "shared/analytics/context/context.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::server::embedded {
extern const embed::File kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace kavet::server::embedded
namespace kavet::server::fonts {
extern const embed::File kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace kavet::server::fonts

namespace kavet::server {

TextFlag Port{"port", "7000", "The port the local web server will listen on"};

namespace {

// The web application's folder inside the built-in tree.
constexpr std::string_view kStaticsDir = "kavetui/static";

// A request with neither Origin nor Referer passes the same-origin check only with exactly this
// content type.
constexpr std::string_view kAPIContentType = "application/json+protobuf";
// Sent on every answer outside "/files".
constexpr std::string_view kPagePolicy = "default-src 'self'; frame-ancestors 'none'";

// Forwards both middlewares to the session it owns.
class sessionAdapter final : public SessionManager {
 public:
  explicit sessionAdapter(std::unique_ptr<session::Session> s) : s_(std::move(s)) {}
  http::Handler AddCookie(http::Handler next) override { return s_->AddCookie(std::move(next)); }
  http::Handler ValidateToken(http::Handler next) override {
    return s_->ValidateToken(std::move(next));
  }

 private:
  std::unique_ptr<session::Session> s_;
};

// Both separators count, so a name using backslashes is split just like one using slashes.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A device name of Windows, whatever follows a dot or colon, trailing blanks ignored.
bool IsReservedName(std::string_view part) {
  std::string_view base = part.substr(0, part.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view n : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualFoldASCII(base, n)) return true;
  }
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9' &&
      (EqualFoldASCII(base.substr(0, 3), "COM") || EqualFoldASCII(base.substr(0, 3), "LPT"))) {
    return true;
  }
  return false;
}

// The cloud log sink as the API server's LoggerUpdater.
class loggerUpdater final : public api::LoggerUpdater {
 public:
  explicit loggerUpdater(std::shared_ptr<cloudlogger::ConfigurableLogger> l) : l_(std::move(l)) {}
  void TriggerUpdate() override { l_->TriggerUpdate(); }

 private:
  std::shared_ptr<cloudlogger::ConfigurableLogger> l_;
};

// Answered 404 like a missing file: nothing about the folder shows through.
Error NotLocal(const std::string& name) {
  return MakeError<http::NotExistError>(Sprintf("path %q is not local", name));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsUnder(std::string_view path, std::string_view root) {
  // "/files" and "/files/x" match, "/filesx" does not; indexing is in range because a path that
  // starts with root and differs from it is longer.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// Scheme, host and port of an origin or URL text ("https://[::1]:7000/x"); none when it has
// no such parts. The host is in lower case, without brackets; an absent port is the scheme's.
struct Origin {
  std::string scheme, host;
  unsigned port = 0;
};
std::optional<Origin> ParseOrigin(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = Lower(url.substr(0, sep));
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // An origin with user information ("@") is refused outright.
  if (auth.empty() || auth.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (auth.front() == '[') {
    const size_t end = auth.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    o.host = Lower(auth.substr(1, end - 1));
    std::string_view rest = auth.substr(end + 1);
    // After the closing bracket only ":port" may follow; "[::1]x" and "[::1]:" are refused.
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // Without a colon the whole authority is the host, since substr up to npos takes everything.
    const size_t colon = auth.rfind(':');
    o.host = Lower(auth.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (o.host.empty()) return std::nullopt;
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
  } else {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
    // Every character must be a digit and the value at most 65535: "70a" and "70000" are refused,
    // and so is a value too large for unsigned.
    if (ec != std::errc() || end != port.data() + port.size() || o.port > 65535) return std::nullopt;
  }
  return o;
}

// Whether the text names this server's own origin for the request: its scheme, the port the
// request came in on and one of the server's names.
bool IsOwnOrigin(std::string_view text, const http::Request& r,
                 const std::vector<std::string>& names) {
  std::optional<Origin> o = ParseOrigin(text);
  if (!o || o->scheme != (r.TLS ? "https" : "http") || o->port != r.LocalPort) return false;
  return std::find(names.begin(), names.end(), o->host) != names.end();
}

// The media type of a Content-Type value in lower case, without parameters.
std::string MediaType(std::string_view v) {
  // "Application/JSON; charset=utf-8" becomes "application/json".
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return Lower(v);
}

// The types a page of any site may send without asking the server first.
bool IsFormType(std::string_view type) {
  // Plain text, URL-encoded forms and any multipart type; a page may send these cross-site without
  // a preflight, so they are refused even from the server's own origin.
  return type == "text/plain" || type == "application/x-www-form-urlencoded" ||
         type.starts_with("multipart/");
}

// The names the server answers to: loopback, the machine's name and the given ones.
std::vector<std::string> ServerNames(const std::vector<std::string>& more) {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  char host[256] = "";
  // The buffer starts zeroed and one byte is held back, so the name always ends in a NUL.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') names.push_back(Lower(host));
  for (const std::string& n : more) names.push_back(Lower(n));
  std::sort(names.begin(), names.end());
  // Sorted and deduplicated, so a certificate name equal to the host name appears once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

bool IsLocalWindows(std::string_view name) {
  // An empty name, one starting with a separator, and any colon (drive letters, stream names) are
  // refused before the parts are checked.
  if (name.empty() || IsSeparator(name.front())) return false;
  if (name.find(':') != std::string_view::npos) return false;
  std::vector<std::string_view> kept;
  bool climbs = false;
  size_t i = 0;
  // Running to size() inclusive handles the last part even when it is empty, e.g. after a trailing
  // separator.
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && !IsSeparator(name[j])) ++j;
    std::string_view part = name.substr(i, j - i);
    if (IsReservedName(part)) return false;
    // A ".." above the starting folder marks the name as climbing: "a/../b" is local, "../a" and
    // "a/../../b" are not; kept only tracks depth.
    if (part == "..") {
      if (kept.empty()) {
        climbs = true;
      } else {
        kept.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    i = j + 1;
  }
  return !climbs;
}

// Whether the last path element has exactly one dot, trailing separators ignored: "/app/main.js"
// yes; "/reports", "/a.b.c" and "/" no; an empty path counts as "." and so yes.
bool isFilename(std::string_view path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (last.empty()) last = path.empty() ? "." : "\\";
  return std::count(last.begin(), last.end(), '.') == 1;
}

Result<std::unique_ptr<http::File>> secureDirFS::Open(const std::string& requested) {
  // The "files/" prefix is dropped; an empty name becomes "." and opens the folder itself.
  std::string name = requested.starts_with("files/") ? requested.substr(6) : requested;
  if (name.empty()) name.push_back('.');
  if (!IsLocalWindows(name) || name.find('\0') != std::string::npos) return NotLocal(name);
  Result<safeopen::File> f = safeopen::OpenFileBeneath(relativePath_, name, 0, 0);
  if (!f) {
    const safeopen::PathError* pe = As<safeopen::PathError>(f.error());
    const int e = pe != nullptr ? pe->Errno() : 0;
    // Access denials become a permission error; every other failure is reported as a missing file.
    if (e == EACCES || e == EPERM) return MakeError<http::PermissionError>(f.error().Message());
    // The folder itself and its sub-folders are never listed; a link, a name too long or too
    // deep is no report file either.
    return MakeError<http::NotExistError>(f.error().Message());
  }
  // The returned file gets a descriptor of its own, separate from the one held by f.
  int fd = ::dup(f->Fd());
  if (fd < 0) return NewError(Sprintf("dup: %s", std::strerror(errno)));
  return http::NewDescriptorFile(fd, name);
}

std::span<const embed::File> embeddedFiles() {
  return {embedded::kEmbeddedFiles, embedded::kEmbeddedFileCount};
}

std::span<const embed::File> fontsFiles() { return {fonts::kEmbeddedFiles, fonts::kEmbeddedFileCount}; }

http::Handler withRequestUUID(http::Handler next) {
  // A new UUID for every request; withLogging, inside it, reads the UUID from the context.
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    next(w, r.WithContext(uuidctx::NewContext(r.ctx(), NewUUID())));
  };
}

http::Handler withLogging(applogger::Logger logger, std::shared_ptr<van4::Collector> collector,
                          http::Handler next) {
  return [logger = std::move(logger), collector = std::move(collector), next = std::move(next)](
             http::ResponseWriter& w, const http::Request& r) {
    // Each request's logger is named after its path and carries its UUID; the collector is
    // attached to the same context.
    applogger::Logger log = logger.WithName(r.Path).WithValues(
        "Request UUID", uuidctx::FromContextOrEmpty(r.ctx()));
    Context ctx = analyticsctx::NewContext(applogger::NewContext(r.ctx(), log), collector);
    next(w, r.WithContext(std::move(ctx)));
  };
}

http::Handler apiHandler(http::Handler gateway) {
  return [gateway = std::move(gateway)](http::ResponseWriter& w, const http::Request& r) {
    gateway(w, r);
  };
}

http::Handler appRoutesAndFilesHandler(http::Handler fileServer) {
  return [fileServer = std::move(fileServer)](http::ResponseWriter& w, const http::Request& r) {
    // "/main.js" is served as a file; "/reports" has no dot, so it is a client-side route and the
    // folder root (index.html) is served instead.
    if (isFilename(r.Path)) {
      fileServer(w, r);
      return;
    }
    // A client-side route of the application: the folder's root, its index.html.
    http::Request root = r;
    root.Path.clear();
    fileServer(w, root);
  };
}

http::Handler withSecurityHeaders(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    http::Headers& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "same-origin");
    // HSTS only on TLS connections.
    if (r.TLS) h.Set("Strict-Transport-Security", "max-age=31536000");
    const bool files = IsUnder(r.Path, "/files");
    if (!files) h.Set("Content-Security-Policy", kPagePolicy);
    // Answers under "/files" and "/api" are never cached; pages under "/files" get no page policy.
    if (files || IsUnder(r.Path, "/api")) h.Set("Cache-Control", "no-store");
    next(w, r);
  };
}

http::Handler withSameOrigin(std::vector<std::string> serverNames, http::Handler next) {
  return [names = ServerNames(serverNames), next = std::move(next)](http::ResponseWriter& w,
                                                                     const http::Request& r) {
    if (r.Method == "GET" || r.Method == "HEAD") {
      next(w, r);
      return;
    }
    const std::string type = MediaType(r.Header.Get("Content-Type"));
    const bool hasOrigin = r.Header.Has("Origin");
    // The Origin header wins whenever it is present; Referer is used only in its absence.
    const std::string from = hasOrigin ? r.Header.Get("Origin") : r.Header.Get("Referer");
    if (!from.empty() || hasOrigin) {
      if (!IsOwnOrigin(from, r, names)) {
        http::WriteError(w, "Cross-site request refused: the API answers only pages of this server", 403);
        return;
      }
      if (!IsFormType(type)) {
        next(w, r);
        return;
      }
    } else if (type == kAPIContentType) {
      next(w, r);
      return;
    }
    http::WriteError(w, Sprintf("Unsupported content type: send the request as %s", kAPIContentType), 415);
  };
}

void loginHandler(http::ResponseWriter& w, const http::Request&) { w.WriteHeader(200); }

void healthzHandler(http::ResponseWriter& w, const http::Request&) {
  w.WriteHeader(200);
  (void)w.Write("ok");
}

Result<http::Handler> CreateHTTPHandler(const Context& ctx, const ServerArgs& args,
                                        std::shared_ptr<SessionManager> session,
                                        const std::string& objectsPath,
                                        std::shared_ptr<taskmanager::TaskManager> taskManager,
                                        std::vector<api::ServerOption> options) {
  auto app = http::NewEmbeddedFS(embeddedFiles(), std::string(kStaticsDir));
  // The embedded folder and its fonts must exist, and an authenticator is required, before
  // anything is registered.
  if (!app) return Errorf("Failed to locate statics directory, err = %v", app.error());
  auto fonts = http::NewEmbeddedFS(fontsFiles());
  if (!fonts) return fonts.error();
  if (!args.authenticator) return NewError("CreateHTTPHandler: no authenticator");

  http::Handler gateway = args.gateway;
  // The router and API server are built only when no gateway is passed in.
  if (!gateway) {
    // 2. The router: the JSON-array marshaler for every media type, nothing else.
    auto mux = std::make_shared<gateway::ServeMux>(std::vector<gateway::ServeMuxOption>{
        gateway::WithMarshalerOption(std::string(gateway::kMIMEWildcard),
                                     lattixmarshaler::NewLattixMarshaler(lattix::NewLattixEncoder()))});
    // 3. The API server, registered on the router.
    std::shared_ptr<api::LoggerUpdater> updater;
    if (args.loggerUpdater) updater = std::make_shared<loggerUpdater>(args.loggerUpdater);
    std::shared_ptr<api::Server> apiServer = api::NewServer(
        args.db, args.ipScanner, objectsPath, std::move(updater), args.awsScanner, args.exporter,
        std::move(taskManager), args.collectionManager, options);
    (void)api::RegisterKavetServiceHandlerServer(ctx, *mux, apiServer);
    // The closure also holds apiServer, keeping it alive as long as the router that dispatches to
    // it.
    gateway = [mux, apiServer](http::ResponseWriter& w, const http::Request& r) {
      mux->ServeHTTP(w, r);
    };
  }
  const applogger::Logger logger = applogger::FromContextOrDiscard(ctx);
  // A collector given in args wins over the one in the context.
  const std::shared_ptr<van4::Collector> collector =
      args.analytics ? args.analytics : analyticsctx::FromContextOrDiscard(ctx);

  auto mux = std::make_shared<http::ServeMux>();
  // "/" catches every path that no other route matches, including the application's client-side
  // routes.
  mux->Handle("/", appRoutesAndFilesHandler(http::FileServer(*app)));
  mux->Handle("/fonts.css", http::FileServer(*fonts));
  // Login order: authentication first, then UUID, logging and the session cookie around a bare 200
  // answer.
  mux->Handle("/login", args.authenticator->WithAuth(withRequestUUID(
                            withLogging(logger, collector, session->AddCookie(loginHandler)))));
  // API order: token check, then the same-origin check, then UUID and logging; the gateway sees
  // the path with "/api" stripped.
  mux->Handle("/api/", session->ValidateToken(withSameOrigin(
                          args.serverNames,
                          withRequestUUID(withLogging(
                              logger, collector,
                              http::StripPrefix("/api", apiHandler(std::move(gateway))))))));
  // Report files need a valid token only; requests arrive as GET, so no same-origin check applies.
  mux->Handle("/files/", session->ValidateToken(http::FileServer(
                             std::make_shared<secureDirFS>(objectsPath))));
  mux->Handle("/healthz", healthzHandler);
  // The chains hold the session by reference: the table keeps it alive.
  return withSecurityHeaders([mux, session](http::ResponseWriter& w, const http::Request& r) {
    mux->ServeHTTP(w, r);
  });
}

std::shared_ptr<SessionManager> NewSessionManager(bool secureCookie,
                                                  std::shared_ptr<auth::Authenticator> a) {
  std::vector<session::Option> opts;
  opts.push_back(session::WithSecureCookie(secureCookie));
  // Without an authenticator the sessions get no login callback.
  if (a) {
    opts.push_back(session::WithLogin([a](const http::Request& r) {
      return session::Login{a->ExtractUsername(r), a->Recheck(r)};
    }));
  }
  return std::make_shared<sessionAdapter>(session::New(std::move(opts)));
}

Result<std::unique_ptr<Server>> NewServer(const Context& ctx, ServerArgs args) {
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // 1. The sessions (one per login) and a task manager with no tasks.
  std::shared_ptr<SessionManager> sess = NewSessionManager(args.enableTLS, args.authenticator);
  auto taskManager = std::make_shared<taskmanager::TaskManager>();

  // 2. The objects folder, made on the first start so that "/files/" serves at once.
  const std::string objectsPath =
      (std::filesystem::path(args.homePath) / kObjectsFolder).string();
  // An existing folder is accepted and keeps its mode; any other mkdir failure stops the start.
  if (::mkdir(objectsPath.c_str(), 0750) != 0 && errno != EEXIST) {
    return NewError(Sprintf("mkdir %s: %s", objectsPath, std::strerror(errno)));
  }

  // 3. The API server's options.
  std::vector<api::ServerOption> options;
  if (args.trvClient) options.push_back(api::WithTRVClient(args.trvClient));
  options.push_back(api::WithSSHPort(static_cast<int>(args.sshPort)));
  if (args.restartService) options.push_back(api::WithRestartService(args.restartService));

  // 5. The certificate, before the route table: the names it serves are the server's own
  // origins.
  std::shared_ptr<const http::TLSConfig> tlsConfig;
  if (args.enableTLS) {
    auto c = tls::Config(ctx, args.homePath);
    if (!c) {
      log.Error(c.error(), "Failed to generate TLS config");
      return c.error();
    }
    tlsConfig = *c;
    // Every name in the certificate becomes a server name, so the same-origin check accepts pages
    // reached by those names.
    for (std::string& n : tls::CertificateNames(tlsConfig->CertificatePEM)) {
      args.serverNames.push_back(std::move(n));
    }
  }

  // 4. The route table.
  auto handler = CreateHTTPHandler(ctx, args, sess, objectsPath, taskManager, std::move(options));
  if (!handler) return handler.error();

  // 6, 7. Every address of the machine, IPv4 mapped; with the login off, loopback alone (an
  // unauthenticated management API must not reach the network). Bounds that keep a few
  // clients from holding every connection: 16 per address, 256 in all, 10 s for the TLS
  // handshake and 10 s more for the first request head, 30 s idle between requests.
  http::ServerOptions opts;
  opts.MaxConnections = 256;
  opts.MaxConnectionsPerClient = 16;
  opts.HandshakeTimeout = std::chrono::seconds(10);
  opts.ReadHeaderTimeout = std::chrono::seconds(10);
  opts.IdleTimeout = std::chrono::seconds(30);
  if (auth::IsDisabled(*args.authenticator)) {
    log.Info("Login is off: the web server listens on loopback only");
    opts.Addr = "127.0.0.1:" + Port.value;
    opts.ExtraHosts = {"::1"};
  } else {
    opts.Addr = "[::]:" + Port.value;
  }
  opts.handler = std::move(*handler);
  opts.tls = tlsConfig;
  // Turns the HTTP server's records into the application log: an error first, then the record's
  // key/value pairs; error-level records go through LogError with their error.
  opts.Log = [log](const http::LogRecord& rec) {
    std::vector<applogger::Value> kv;
    if (rec.Err) {
      kv.emplace_back("error");
      kv.emplace_back(rec.Err);
    }
    for (const auto& [k, v] : rec.Values) {
      kv.emplace_back(k);
      kv.emplace_back(v);
    }
    switch (rec.Level) {
      case http::LogLevel::kDebug: log.Log(applogger::kSeverityDebug, rec.Message, kv); break;
      case http::LogLevel::kInfo: log.Log(applogger::kSeverityInfo, rec.Message, kv); break;
      case http::LogLevel::kWarning: log.Log(applogger::kSeverityWarning, rec.Message, kv); break;
      case http::LogLevel::kError: log.LogError(rec.Err, rec.Message, kv); break;
    }
  };
  return std::make_unique<Server>(std::make_unique<http::Server>(std::move(opts)),
                                  std::move(taskManager));
}

Server::Server(std::unique_ptr<http::Server> srv, std::shared_ptr<taskmanager::TaskManager> tm)
    : srv_(std::move(srv)), taskManager_(std::move(tm)) {}

Server::~Server() = default;

// Blocks until the server stops; the exit is always logged at error level, a clean stop as
// ErrServerClosed.
void Server::ListenAndServe(const Context& ctx) {
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  const std::string& addr = srv_->Options().Addr;
  if (srv_->Options().tls) {
    log.Info("Local TLS web server starting", "url", addr);
  } else {
    log.Info("Local dev web server starting", "url", addr);
  }
  Status st = srv_->ListenAndServe();
  log.Error(st ? http::ErrServerClosed() : st.error(), "Local web server exit");
}

void Server::Shutdown(const Context& ctx) {
  if (!srv_) return;
  // Only the first call proceeds, so repeated or concurrent shutdowns run the steps once.
  if (shutdown_.exchange(true)) return;
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  log.Info("Shutting down local web server...");
  // The task manager is stopped before the HTTP server; failures of either are logged, not
  // returned.
  if (taskManager_) {
    if (Status st = taskManager_->Shutdown(ctx); !st) {
      log.Error(st.error(), "Failed to shutdown task manager");
    }
  }
  if (Status st = srv_->Shutdown(ctx); !st) log.Error(st.error(), "Failed to shutdown HTTP server");
}

}  // namespace kavet::server
