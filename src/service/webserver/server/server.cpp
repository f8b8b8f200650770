#include "service/webserver/server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

Error NotLocal(const std::string& name) {
  return NewError(Sprintf("path %q is not local", name));
}

}  // namespace

bool IsLocalWindows(std::string_view name) {
  if (name.empty() || IsSeparator(name.front())) return false;
  if (name.find(':') != std::string_view::npos) return false;
  std::vector<std::string_view> kept;
  bool climbs = false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && !IsSeparator(name[j])) ++j;
    std::string_view part = name.substr(i, j - i);
    if (IsReservedName(part)) return false;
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

bool isFilename(std::string_view path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (last.empty()) last = path.empty() ? "." : "\\";
  return std::count(last.begin(), last.end(), '.') == 1;
}

Result<std::unique_ptr<http::File>> secureDirFS::Open(const std::string& requested) {
  std::string name = requested.starts_with("files/") ? requested.substr(6) : requested;
  if (name.empty()) name.push_back('.');
  if (!IsLocalWindows(name)) return NotLocal(name);
  Result<safeopen::File> f = safeopen::OpenFileBeneath(relativePath_, name, 0, 0);
  if (!f) {
    const safeopen::PathError* pe = As<safeopen::PathError>(f.error());
    const int e = pe != nullptr ? pe->Errno() : 0;
    // The folder itself and its sub-folders are never listed.
    if (e == ENOENT || e == ENOTDIR || e == EISDIR) {
      return MakeError<http::NotExistError>(f.error().Message());
    }
    if (e == EACCES || e == EPERM) return MakeError<http::PermissionError>(f.error().Message());
    return f.error();
  }
  int fd = ::dup(f->Fd());
  if (fd < 0) return NewError(Sprintf("dup: %s", std::strerror(errno)));
  return http::NewDescriptorFile(fd, name);
}

std::span<const embed::File> embeddedFiles() {
  return {embedded::kEmbeddedFiles, embedded::kEmbeddedFileCount};
}

std::span<const embed::File> fontsFiles() { return {fonts::kEmbeddedFiles, fonts::kEmbeddedFileCount}; }

http::Handler withRequestUUID(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    next(w, r.WithContext(uuidctx::NewContext(r.ctx(), NewUUID())));
  };
}

http::Handler withLogging(applogger::Logger logger, std::shared_ptr<van4::Collector> collector,
                          http::Handler next) {
  return [logger = std::move(logger), collector = std::move(collector), next = std::move(next)](
             http::ResponseWriter& w, const http::Request& r) {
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
  if (!app) return Errorf("Failed to locate statics directory, err = %v", app.error());
  auto fonts = http::NewEmbeddedFS(fontsFiles());
  if (!fonts) return fonts.error();
  if (!args.authenticator) return NewError("CreateHTTPHandler: no authenticator");

  http::Handler gateway = args.gateway;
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
    gateway = [mux, apiServer](http::ResponseWriter& w, const http::Request& r) {
      mux->ServeHTTP(w, r);
    };
  }
  const applogger::Logger logger = applogger::FromContextOrDiscard(ctx);
  const std::shared_ptr<van4::Collector> collector =
      args.analytics ? args.analytics : analyticsctx::FromContextOrDiscard(ctx);

  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("/", appRoutesAndFilesHandler(http::FileServer(*app)));
  mux->Handle("/fonts.css", http::FileServer(*fonts));
  mux->Handle("/login", args.authenticator->WithAuth(withRequestUUID(
                            withLogging(logger, collector, session->AddCookie(loginHandler)))));
  mux->Handle("/api/",
              session->ValidateToken(withRequestUUID(withLogging(
                  logger, collector, http::StripPrefix("/api", apiHandler(std::move(gateway)))))));
  mux->Handle("/files/", session->ValidateToken(http::FileServer(
                             std::make_shared<secureDirFS>(objectsPath))));
  mux->Handle("/healthz", healthzHandler);
  // The chains hold the session by reference: the table keeps it alive.
  return http::Handler([mux, session](http::ResponseWriter& w, const http::Request& r) {
    mux->ServeHTTP(w, r);
  });
}

std::shared_ptr<SessionManager> NewSessionManager(bool secureCookie) {
  std::vector<session::Option> opts;
  opts.push_back(session::WithSecureCookie(secureCookie));
  return std::make_shared<sessionAdapter>(session::New(std::move(opts)));
}

Result<std::unique_ptr<Server>> NewServer(const Context& ctx, ServerArgs args) {
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // 1. The one session of the process and a task manager with no tasks.
  std::shared_ptr<SessionManager> sess = NewSessionManager(args.enableTLS);
  auto taskManager = std::make_shared<taskmanager::TaskManager>();

  // 2. The objects folder, made on the first start so that "/files/" serves at once.
  const std::string objectsPath =
      (std::filesystem::path(args.homePath) / kObjectsFolder).string();
  if (::mkdir(objectsPath.c_str(), 0750) != 0 && errno != EEXIST) {
    return NewError(Sprintf("mkdir %s: %s", objectsPath, std::strerror(errno)));
  }

  // 3. The API server's options.
  std::vector<api::ServerOption> options;
  if (args.trvClient) options.push_back(api::WithTRVClient(args.trvClient));
  options.push_back(api::WithSSHPort(static_cast<int>(args.sshPort)));
  if (args.restartService) options.push_back(api::WithRestartService(args.restartService));

  // 4. The route table.
  auto handler = CreateHTTPHandler(ctx, args, sess, objectsPath, taskManager, std::move(options));
  if (!handler) return handler.error();

  // 5. The certificate.
  std::shared_ptr<const http::TLSConfig> tlsConfig;
  if (args.enableTLS) {
    auto c = tls::Config(ctx, args.homePath);
    if (!c) {
      log.Error(c.error(), "Failed to generate TLS config");
      return c.error();
    }
    tlsConfig = *c;
  }

  // 6, 7. Every address of the machine, IPv4 mapped; no time-outs of the Part's own, the
  // server's limits hold.
  http::ServerOptions opts;
  opts.Addr = "[::]:" + Port.value;
  opts.handler = std::move(*handler);
  opts.tls = tlsConfig;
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
  if (shutdown_.exchange(true)) return;
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  log.Info("Shutting down local web server...");
  if (taskManager_) {
    if (Status st = taskManager_->Shutdown(ctx); !st) {
      log.Error(st.error(), "Failed to shutdown task manager");
    }
  }
  if (Status st = srv_->Shutdown(ctx); !st) log.Error(st.error(), "Failed to shutdown HTTP server");
}

}  // namespace kavet::server
