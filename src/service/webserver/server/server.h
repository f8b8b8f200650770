// The service's local HTTPS web server: the built-in web application at "/", "/fonts.css", the
// login with the session cookie on "/login", the management API below "/api/", report files
// below "/files/" and "/healthz". The service host builds it once at start-up (NewServer), runs
// ListenAndServe on a task of its own and calls Shutdown from its stop path, which stops the
// report tasks and then the HTTP server. The chains keep no state between requests; the session
// and the task manager guard themselves.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/embed.h"
#include "base/error.h"
#include "base/http/fileserver.h"
#include "base/http/http.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/api/server_config.h"
#include "shared/analytics/van4/van4.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}  // namespace kavet::dataaccess
namespace kavet::cloudlogger {
class ConfigurableLogger;
}  // namespace kavet::cloudlogger
namespace kavet::auth {
class Authenticator;
}  // namespace kavet::auth
namespace kavet::taskmanager {
class TaskManager;
}  // namespace kavet::taskmanager

namespace kavet::server {

// One text flag of the command line ("-name value").
struct TextFlag {
  std::string name;
  std::string value;
  std::string usage;
};

// The flag "port": the port the web server listens on. The entry point parses it.
extern TextFlag Port;

// The objects folder below the application folder: report files and frame exports.
inline constexpr std::string_view kObjectsFolder = "files";

// What the server uses through its session (the process's one session token).
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  virtual http::Handler AddCookie(http::Handler next) = 0;
  virtual http::Handler ValidateToken(http::Handler next) = 0;
};

// The sessions (one per login, default duration) behind the interface; "; Secure" cookies with
// TLS on. With an authenticator, each session keeps the user's name and its group check is
// made again while it lives.
std::shared_ptr<SessionManager> NewSessionManager(
    bool secureCookie, std::shared_ptr<auth::Authenticator> authenticator = nullptr);

// What NewServer is built from; the scanners, the Trevanta client, the exporter and the
// collection manager go to the API server unchanged (none: its defaults, or no such feature).
struct ServerArgs {
  dataaccess::InstalledModeDAL* db = nullptr;
  std::shared_ptr<auth::Authenticator> authenticator;
  bool enableTLS = true;
  std::string homePath;  // the application folder
  std::shared_ptr<cloudlogger::ConfigurableLogger> loggerUpdater;
  int64_t sshPort = 22;
  std::function<Error()> restartService;
  // The service's analytics collector, put into every "/login" and "/api/" request's context;
  // none: the collector the start-up context carries.
  std::shared_ptr<van4::Collector> analytics;
  std::shared_ptr<api::IPRangeScanner> ipScanner;
  std::shared_ptr<trvclient::Client> trvClient;  // none: the API server's default client
  std::shared_ptr<api::AWSScanner> awsScanner;
  std::shared_ptr<exporter::Exporter> exporter;
  periodiccollector::Manager* collectionManager = nullptr;
  // Replaces the management API's gateway router (tests); it gets requests with "/api"
  // removed. None: the router over the API server.
  http::Handler gateway;
  // Further host names the server is reached by, besides localhost, 127.0.0.1, ::1 and the
  // machine's name (NewServer adds the certificate's names): requests below "/api/" that
  // change something must come from a page of one of them.
  std::vector<std::string> serverNames;
};

class Server {
 public:
  Server(std::unique_ptr<http::Server> srv, std::shared_ptr<taskmanager::TaskManager> tm);
  ~Server();

  // Serves until Shutdown; a listen failure is logged ("Local web server exit") and returns.
  void ListenAndServe(const Context& ctx);
  // Stops the report tasks, then the HTTP server (stop accepting, close idle connections, wait
  // for the requests in progress). A second call does nothing.
  void Shutdown(const Context& ctx);

  http::Server* httpServer() const { return srv_.get(); }
  const std::shared_ptr<taskmanager::TaskManager>& taskManager() const { return taskManager_; }

 private:
  std::unique_ptr<http::Server> srv_;
  std::shared_ptr<taskmanager::TaskManager> taskManager_;
  std::atomic<bool> shutdown_{false};
};

Result<std::unique_ptr<Server>> NewServer(const Context& ctx, ServerArgs args);

// The route table (see the .cpp for its six entries).
// `options` are the API server's (NewServer passes WithTRVClient, WithSSHPort and
// WithRestartService).
Result<http::Handler> CreateHTTPHandler(const Context& ctx, const ServerArgs& args,
                                        std::shared_ptr<SessionManager> session,
                                        const std::string& objectsPath,
                                        std::shared_ptr<taskmanager::TaskManager> taskManager,
                                        std::vector<api::ServerOption> options = {});

// The handlers and wrappers of the route table.
http::Handler withRequestUUID(http::Handler next);
http::Handler withLogging(applogger::Logger logger, std::shared_ptr<van4::Collector> collector,
                          http::Handler next);
http::Handler apiHandler(http::Handler gateway);
// The browser's security headers on every answer: nosniff, no framing, same-origin referrers,
// HSTS over TLS; the page's Content-Security-Policy everywhere but "/files/" (report files
// bring their own); no caching of "/api" and "/files" answers.
http::Handler withSecurityHeaders(http::Handler next);
// Refuses an API request that is not GET or HEAD unless it comes from one of this server's own
// origins (Origin, else Referer: 403) and carries the API's content type (415); a request with
// neither header must carry that type.
http::Handler withSameOrigin(std::vector<std::string> serverNames, http::Handler next);
http::Handler appRoutesAndFilesHandler(http::Handler fileServer);
void loginHandler(http::ResponseWriter& w, const http::Request& r);
void healthzHandler(http::ResponseWriter& w, const http::Request& r);

// Whether the last element of the path (both "/" and "\" separate) holds exactly one dot.
bool isFilename(std::string_view path);

// A read-only view of the objects folder: names must be local by Windows rules and are opened
// beneath the folder without following links.
class secureDirFS final : public http::FileSystem {
 public:
  explicit secureDirFS(std::string relativePath) : relativePath_(std::move(relativePath)) {}
  Result<std::unique_ptr<http::File>> Open(const std::string& name) override;

 private:
  std::string relativePath_;
};

// Windows' rule for a local name: not empty, not rooted, no ":", no reserved device name as an
// element, no climb above the start after cleaning.
bool IsLocalWindows(std::string_view name);

// The built-in trees: the web application's folder "kavetui/static" and the fonts style sheet.
std::span<const embed::File> embeddedFiles();
std::span<const embed::File> fontsFiles();

}  // namespace kavet::server
