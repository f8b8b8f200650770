// The service host: its start-up helpers in-process, and the built program from outside.
#include "service/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/task.h"
#include "base/waitgroup.h"
#include "logging/cloud/shipping/capture_server_test.h"
#include "platform/data_protection.h"
#include "shared/analytics/van4/van4.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/httpclient/httpclient.h"
#include "shared/httpclient/test_server.h"
#include "testing/files.h"
#include "testing/registry.h"

namespace kavet::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Made readable by everyone, as the service's own folders are.
struct TempDir : testtools::TempDir {
  TempDir() : testtools::TempDir(0755) {}
};

using testtools::ReadAll;

std::vector<std::string> CRLFLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no CRLF>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// A logger writing to dir/logs/kavet.log, and the messages (with pairs) of its lines.
struct Log {
  explicit Log(const std::string& dir) : dir(dir) {
    const filelogger::Option fopts[] = {filelogger::DisableLastRun()};
    auto files = filelogger::New(dir, fopts);
    logger = applogger::New(files->handle, dir, files->closers);
    ctx = applogger::NewContext(Background(), logger);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : CRLFLines(ReadAll(dir + "/logs/kavet.log"))) {
      size_t second_tab = l.find('\t', l.find('\t') + 1);
      out.push_back(l.substr(second_tab + 1));
    }
    return out;
  }
  std::string dir;
  applogger::Logger logger;
  Context ctx;
};

// ---- Registry switches ----

class RegistryStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the registry tree must be root-owned";
    key_ = reg_dir_.path() + "/SOFTWARE/Velmora/KAVET";
    fs::create_directories(key_);
    for (auto p : {reg_dir_.path() + "/SOFTWARE", reg_dir_.path() + "/SOFTWARE/Velmora", key_}) {
      chmod(p.c_str(), 0755);
    }
  }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(key_ + "/" + name) << text;
    chmod((key_ + "/" + name).c_str(), 0644);
  }

  TempDir reg_dir_, log_dir_;
  std::string key_;
};

TEST_F(RegistryStepsTest, ConsentValuesAreDeletedAfterReading) {
  struct Case {
    const char* analytics;  // nullptr: no value
    const char* logs;
    bool want_analytics_off, want_logs_off;
  } cases[] = {
      {"dword:00000001", "dword:00000000", true, false},
      {"dword:00000002", nullptr, false, false},
      {"qword:0000000000000001", "dword:00000001", true, true},
      {"sz:1", nullptr, false, false},
  };
  for (const auto& c : cases) {
    if (c.analytics) Put("DisableAnalytics", c.analytics);
    if (c.logs) Put("DisableCloudLogs", c.logs);
    platform::Registry reg(reg_dir_.path());
    Log log(log_dir_.path());
    auto changes = internal::consentValuesFromInstaller(log.ctx, reg);
    EXPECT_EQ(changes.disableAnalytics, c.want_analytics_off) << c.analytics;
    EXPECT_EQ(changes.disableCloudLogs, c.want_logs_off) << c.analytics;
    // Whatever the integer, a value that was read is gone; an unreadable one stays.
    const bool analytics_readable = c.analytics && std::string(c.analytics) != "sz:1";
    EXPECT_EQ(fs::exists(key_ + "/DisableAnalytics"), c.analytics && !analytics_readable);
    EXPECT_FALSE(fs::exists(key_ + "/DisableCloudLogs"));
    fs::remove(key_ + "/DisableAnalytics");
  }
}

TEST_F(RegistryStepsTest, LogLinesOfGetIntRegistryValueAndDelete) {
  Put("DisableAnalytics", "dword:00000001");
  platform::Registry reg(reg_dir_.path());
  Log log(log_dir_.path());
  auto [v, err] =
      internal::getIntRegistryValueAndDelete(log.ctx, reg, kRegistryKey, "DisableAnalytics");
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(err.IsNil());
  auto [missing, merr] =
      internal::getIntRegistryValueAndDelete(log.ctx, reg, kRegistryKey, "DisableAnalytics");
  EXPECT_EQ(missing, -1);
  EXPECT_EQ(merr.Message(), "value not found");
  auto [nokey, kerr] = internal::getIntRegistryValueAndDelete(log.ctx, reg, "SOFTWARE\\Nope", "X");
  EXPECT_EQ(nokey, -1);
  EXPECT_EQ(kerr.Message(), "key not found");
  const auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(
      msgs[0],
      "getIntRegistryValueAndDelete\tRetrieved value\t{\"key\": \"SOFTWARE\\\\Velmora\\\\KAVET\", "
      "\"value\": \"DisableAnalytics\", \"value\": 1}");
  EXPECT_EQ(msgs[1],
            "getIntRegistryValueAndDelete\tReading registry value error\t{\"key\": "
            "\"SOFTWARE\\\\Velmora\\\\KAVET\", \"value\": \"DisableAnalytics\", \"error\": \"The "
            "system cannot find the file specified.\"}");
  EXPECT_TRUE(msgs[2].starts_with("getIntRegistryValueAndDelete\tReading registry key error\t"));
}

TEST_F(RegistryStepsTest, AnonymousAuthentication) {
  struct Case {
    const char* value;  // nullptr: none
    bool want_auth;
  } cases[] = {{"dword:00000001", false},
               {"dword:00000000", true},
               {"qword:5", false},
               {"sz:1", true},
               {nullptr, true}};
  for (const auto& c : cases) {
    fs::remove(key_ + "/AllowAnonymousAuthentication");
    if (c.value) Put("AllowAnonymousAuthentication", c.value);
    Log log(log_dir_.path());
    EXPECT_EQ(internal::isAuthenticationEnabled(log.ctx, platform::Registry(reg_dir_.path())),
              c.want_auth)
        << (c.value ? c.value : "none");
    // The value is never deleted.
    EXPECT_EQ(fs::exists(key_ + "/AllowAnonymousAuthentication"), c.value != nullptr);
  }
  Log log(log_dir_.path());
  EXPECT_TRUE(internal::isAuthenticationEnabled(log.ctx, platform::Registry("/nonexistent")));
}

// ---- Proxy, sync period, application folder ----

TEST(ProxyTest, URLsAndMasking) {
  // Written back as parsed (no "/" added), with the user information the settings give.
  struct Case {
    internal::ProxySettings in;
    const char* want_url;
    const char* want_shown;
  } cases[] = {
      {{true, "http://proxy:3128", "", ""}, "http://proxy:3128", "http://proxy:3128"},
      {{true, "http://proxy:3128", "bob", ""},
       "http://bob:@proxy:3128",
       "http://bob:xxxxx@proxy:3128"},
      {{true, "http://proxy:3128/", "dom\\bob", "p@ss:w/rd!"},
       "http://dom%5Cbob:p%40ss%3Aw%2Frd%21@proxy:3128/",
       "http://dom%5Cbob:xxxxx@proxy:3128/"},
      {{true, "http://old:secret@proxy:3128", "", ""},
       "http://old:secret@proxy:3128",
       "http://old:xxxxx@proxy:3128"},
      {{true, "http://old:secret@proxy:3128", "new", "pw"},
       "http://new:pw@proxy:3128",
       "http://new:xxxxx@proxy:3128"},
      {{true, "proxy.example:8080", "u", "p"},
       "http://u:p@proxy.example:8080",
       "http://u:xxxxx@proxy.example:8080"},
      {{true, "HTTPS://Proxy.Example:443/base?x=1", "", ""},
       "https://Proxy.Example:443/base?x=1",
       "https://Proxy.Example:443/base?x=1"},
      {{true, "http://%C3%A9:3128", "", ""}, "http://%C3%A9:3128", "http://%C3%A9:3128"},
      {{true, "http://[::1]:3128", "", ""}, "http://[::1]:3128", "http://[::1]:3128"},
  };
  for (const auto& c : cases) {
    auto urls = internal::ProxyURLs(c.in);
    ASSERT_TRUE(urls.has_value()) << c.in.ProxyURL << ": " << urls.error().Message();
    EXPECT_EQ(urls->first, c.want_url);
    EXPECT_EQ(urls->second, c.want_shown);
  }
  // Refused as the URL parser of the reference refuses them; user information stays masked.
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"http://%zz:3128",
       R"(failed to parse proxy URL "http://%zz:3128": parse "http://%zz:3128": )"
       R"(invalid URL escape "%zz")"},
      {"http://%41:3128",
       R"(failed to parse proxy URL "http://%41:3128": parse "http://%41:3128": )"
       R"(invalid URL escape "%41")"},
      {"%zz:3128",
       R"(failed to parse proxy URL "%zz:3128": parse "http://%zz:3128": )"
       R"(invalid URL escape "%zz")"},
      {"http://u:p%zz@proxy:3128",
       R"(failed to parse proxy URL "http://xxxxx@proxy:3128": parse "http://xxxxx@proxy:3128": )"
       R"(invalid URL escape "%zz")"},
      {"http://u:topsecret@[::1",
       R"(failed to parse proxy URL "http://xxxxx@[::1": parse "http://xxxxx@[::1": )"
       R"(missing ']' in host)"},
      {"http://proxy:31x8",
       R"(failed to parse proxy URL "http://proxy:31x8": parse "http://proxy:31x8": )"
       R"(invalid port ":31x8" after host)"},
      {"http://pro xy:3128",
       R"(failed to parse proxy URL "http://pro xy:3128": parse "http://pro xy:3128": )"
       R"(invalid character " " in host name)"},
  };
  for (const auto& b : bad) {
    auto urls = internal::ProxyURLs({true, b.in, "bob", "hunter2"});
    ASSERT_FALSE(urls.has_value()) << b.in;
    EXPECT_EQ(urls.error().Message(), b.want);
  }
}

TEST(ProxyTest, SetupProxy) {
  TempDir dir;
  Log log(dir.path());
  const auto before = httpclient::CurrentProxy();
  setenv("HTTPS_PROXY", "http://inherited:1", 1);
  ASSERT_TRUE(internal::setupProxy(log.ctx, {false, "http://ignored:1", "", ""}).has_value());
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://inherited:1");
  ASSERT_TRUE(
      internal::setupProxy(log.ctx, {true, "http://proxy:3128", "bob", "hunter2"}).has_value());
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://bob:hunter2@proxy:3128");
  EXPECT_EQ(httpclient::CurrentProxy().https_proxy, "http://bob:hunter2@proxy:3128");
  // A URL that does not parse changes neither the variable nor the clients' proxy.
  for (const char* bad : {"http://[", "http://%zz:3128"}) {
    EXPECT_FALSE(internal::setupProxy(log.ctx, {true, bad, "", ""}).has_value()) << bad;
    EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://bob:hunter2@proxy:3128");
    EXPECT_EQ(httpclient::CurrentProxy().https_proxy, "http://bob:hunter2@proxy:3128");
  }
  const auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Proxy is disabled");
  EXPECT_EQ(msgs[1],
            "Set HTTPS_PROXY environment variable\t{\"url\": \"http://bob:xxxxx@proxy:3128\"}");
  EXPECT_EQ(ReadAll(dir.path() + "/logs/kavet.log").find("hunter2"), std::string::npos);
  httpclient::SetHTTPSProxy(before.https_proxy);
  unsetenv("HTTPS_PROXY");
}

// Settings read from memory, or a read error.
class MemorySettings final : public internal::SettingsStore {
 public:
  Result<settings::InstalledModeSettings> GetInstalledModeSettings() override {
    if (fail) return NewError("disk I/O error");
    return s;
  }
  Status UpdateInstalledModeSettings(
      const Context&, const std::function<void(settings::InstalledModeSettings&)>& fn) override {
    fn(s);
    return Ok();
  }
  settings::InstalledModeSettings s;
  bool fail = false;
};

TEST(AnalyticsCollectorTest, StartUpChoosesTheSender) {
  httpclient::TestServer srv;
  setenv("KAVET_OVERRIDE_ANALYTICS_ENDPOINT", srv.URL("/mp/collect").c_str(), 1);
  struct Case {
    const char* name;
    bool release, consent, readError;
    std::string saKey, clientID;
    std::string wantClient;  // "nop" or the start of the collect URL
    std::string wantMode;
    std::string wantLog;
  } cases[] = {
      {"not a release build", false, true, false, "", "dc-1", "nop", "", ""},
      {"consent off", true, false, false, "", "dc-1", "nop", "", ""},
      {"settings unreadable", true, true, true, "", "dc-1", "nop", "",
       "GetInstalledModeSettings\t{\"error\": \"disk I/O error\"}"},
      {"no client ID", true, true, false, "", "", "nop", "",
       "Initializing VAN4 collector\t{\"error\": \"client ID cannot be empty\"}"},
      {"offline", true, true, false, "", "dc-1", "http://127.0.0.1:", "offline", ""},
      {"online", true, true, false, "{}", "dc-1", "http://127.0.0.1:", "online", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Log log(dir.path());
    MemorySettings store;
    store.fail = c.readError;
    store.s.CollectAnalytics = c.consent;
    store.s.DiscoveryClientID = c.clientID;
    store.s.SAKey = Bytes(c.saKey.begin(), c.saKey.end());
    auto collector = internal::newKAVETServiceCollector(log.ctx, store, c.release);
    ASSERT_NE(collector, nullptr);
    EXPECT_TRUE(collector->clientString().starts_with(c.wantClient)) << c.name;
    EXPECT_EQ(collector->contextParams().Entrypoint, "service") << c.name;
    EXPECT_EQ(collector->contextParams().Mode, c.wantMode) << c.name;
    (void)collector->Close();
    const auto msgs = log.Messages();
    if (c.wantLog.empty()) {
      EXPECT_TRUE(msgs.empty() || msgs == std::vector<std::string>{"Close"}) << c.name;
    } else {
      ASSERT_FALSE(msgs.empty()) << c.name;
      EXPECT_EQ(msgs[0], c.wantLog) << c.name;
    }
  }
  EXPECT_EQ(srv.Requests(), 0);
  unsetenv("KAVET_OVERRIDE_ANALYTICS_ENDPOINT");
}

TEST(SyncFrequencyTest, Parses) {
  TempDir dir;
  Log log(dir.path());
  EXPECT_EQ(internal::syncFrequency(log.ctx, ""), std::nullopt);
  EXPECT_EQ(internal::syncFrequency(log.ctx, "60"), std::optional<Duration>(60s));
  EXPECT_EQ(internal::syncFrequency(log.ctx, "+5"), std::optional<Duration>(5s));
  EXPECT_EQ(internal::syncFrequency(log.ctx, "abc"), std::nullopt);
  const auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0],
            "Parsing Env:abc\t{\"error\": \"strconv.Atoi: parsing \\\"abc\\\": invalid syntax\"}");
}

TEST(AppDirTest, FromProgramData) {
  const char* old = std::getenv("ProgramData");
  std::string saved = old ? old : "";
  setenv("ProgramData", "/srv/data/", 1);
  EXPECT_EQ(*AppDir(), "/srv/data/Velmora/kavet");
  unsetenv("ProgramData");
  EXPECT_EQ(AppDir().error().Message(), "Failed obtaining home dir: %ProgramData% is not defined");
  auto svc = Service::Create(Background(), true, true, "/override");
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ((*svc)->appDir(), "/override");
  if (old) setenv("ProgramData", saved.c_str(), 1);
}

// ---- Start and stop in-process ----

// The login off for an in-process start (the registry root is read when the service is made):
// without a keytab the login's start-up step would end the test process.
void LoginOffFor(const TempDir& dir) {
  setenv("KAVET_REGISTRY_ROOT",
         testtools::AnonymousLoginRegistry(dir.path() + "/registry").c_str(), 1);
}

// A stop that comes at any moment of start-up cancels it, waits for it and skips what was not
// built; nothing runs after Stop returned.
TEST(ServiceTest, StopDuringStartUp) {
  platform::BlockStopSignals();
  for (int delay_us : {0, 50, 200, 1000, 5000, 20000}) {
    TempDir dir;
    LoginOffFor(dir);
    auto svc = Service::Create(Background(), true, true, dir.path() + "/app");
    ASSERT_TRUE(svc.has_value());
    auto wrapper = platform::ServiceWrapper::New("KAVET", "Trevanta Discovery Client", **svc);
    ASSERT_TRUE(wrapper.has_value()) << wrapper.error().Message();
    ASSERT_TRUE((*svc)->Start(**wrapper).has_value());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ASSERT_TRUE((*svc)->Stop(**wrapper).has_value());
    ASSERT_TRUE((*svc)->Stop(**wrapper).has_value());  // a second stop does nothing
    const std::string log = ReadAll(dir.path() + "/app/logs/kavet.log");
    size_t finished = log.find("Finished starting KAVET service");
    size_t stopping = log.find("Stopping KAVET service.");
    if (finished != std::string::npos) {
      ASSERT_NE(stopping, std::string::npos);
      EXPECT_LT(finished, stopping);
    }
    if (stopping != std::string::npos) {
      EXPECT_NE(log.find("Close application logger", stopping), std::string::npos);
      // Only the cloud log sink's own closing lines follow.
      const size_t close = log.find("Close application logger", stopping);
      for (const auto& l : CRLFLines(log.substr(log.find("\r\n", close) + 2))) {
        EXPECT_NE(l.find("\tCloudLogger\t"), std::string::npos) << l;
      }
    }
    svc->reset();
  }
}

// Panics of background tasks reach the service log once the service logger exists.
TEST(ServiceTest, PanicsAreLogged) {
  platform::BlockStopSignals();
  TempDir dir;
  LoginOffFor(dir);
  auto svc = Service::Create(Background(), true, true, dir.path() + "/app");
  ASSERT_TRUE(svc.has_value());
  auto wrapper = platform::ServiceWrapper::New("KAVET", "Trevanta Discovery Client", **svc);
  ASSERT_TRUE(wrapper.has_value());
  ASSERT_TRUE((*svc)->Start(**wrapper).has_value());
  const std::string log = dir.path() + "/app/logs/kavet.log";
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 1000 && ReadAll(log).find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return ReadAll(log).find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_for("Finished starting KAVET service"));
  WaitGroup wg;
  Go(
      "exploding", [] { throw std::runtime_error("boom"); }, wg);
  wg.Wait();
  EXPECT_TRUE(wait_for("\tPanic in background task\t{\"task\": \"exploding\", \"stack\": "));
  EXPECT_TRUE(wait_for("\"error\": \"boom\"}\r\n"));
  ASSERT_TRUE((*svc)->Stop(**wrapper).has_value());
}

// ---- The built program ----

// The built program, found from this test executable.
const std::string& KavetBinary() {
  static const std::string path =
      (fs::read_symlink("/proc/self/exe").parent_path() / KAVET_BINARY_FROM_TEST)
          .lexically_normal()
          .string();
  return path;
}

struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;
};

Child Spawn(const std::vector<std::string>& env, const std::string& dir,
            const std::vector<std::string>& args = {}) {
  Child r;
  r.out_path = dir + "/stdout.txt";
  r.err_path = dir + "/stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, r.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, r.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_s{KavetBinary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child starts with no signal blocked, whatever this process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  EXPECT_EQ(posix_spawn(&r.pid, KavetBinary().c_str(), &fa, &attr, argv.data(), envp.data()), 0);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

// The exit code, or -1 when the program did not end within the timeout (it is then killed).
int Wait(pid_t pid, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

bool WaitForLog(const std::string& file, const std::string& text,
                std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadAll(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> BaseEnv(const std::string& app_dir) {
  // HOME beside the application folder keeps the data-protection master key in the test's folder.
  // Analytics (on in a fresh store) go to a loopback port where nothing listens.
  // The login is off through a registry tree beside it (a start with the login on needs a
  // keytab).
  const std::string parent = fs::path(app_dir).parent_path().string();
  return {"PATH=/usr/bin:/bin", "KAVET_APP_DIR=" + app_dir, "TZ=UTC", "HOME=" + parent,
          "KAVET_OVERRIDE_ANALYTICS_ENDPOINT=http://127.0.0.1:9/mp/collect",
          "KAVET_REGISTRY_ROOT=" + testtools::AnonymousLoginRegistry(parent + "/registry")};
}

// Starts the program on app_dir, waits for the end of start-up, stops it with SIGTERM and gives
// the log's lines and the exit code.
std::pair<std::vector<std::string>, int> StartAndStop(const TempDir& dir, const std::string& app,
                                                      std::vector<std::string> extra_env = {}) {
  auto env = BaseEnv(app);
  for (const std::string& e : extra_env) {
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(key); });
    env.push_back(e);
  }
  Child r = Spawn(env, dir.path());
  const std::string log = app + "/logs/kavet.log";
  EXPECT_TRUE(WaitForLog(log, "Finished starting KAVET service")) << ReadAll(r.err_path);
  kill(r.pid, SIGTERM);
  int code = Wait(r.pid);
  return {CRLFLines(ReadAll(log)), code};
}

std::string Message(const std::string& line) {
  size_t second_tab = line.find('\t', line.find('\t') + 1);
  return line.substr(second_tab + 1);
}

TEST(ProgramTest, NoApplicationFolder) {
  TempDir dir;
  Child r = Spawn({"PATH=/usr/bin:/bin"}, dir.path());
  EXPECT_EQ(Wait(r.pid), 1);
  EXPECT_EQ(ReadAll(r.err_path), "Failed obtaining home dir: %ProgramData% is not defined");
}

TEST(ProgramTest, StartsAndStopsInOrder) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  auto [lines, code] = StartAndStop(dir, app);
  EXPECT_EQ(code, 0);
  struct stat st;
  ASSERT_EQ(stat((app + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  const RE2 line_format(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)\thigh\t([^\t]+\t)?[^\t{]+(\t\{.*\})?)");
  std::vector<std::string> messages;
  for (const auto& l : lines) {
    EXPECT_TRUE(RE2::FullMatch(l, line_format)) << l;
    messages.push_back(Message(l));
  }
  auto find = [&](const std::string& prefix) {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  };
  const int starting = find("Starting KAVET service.\t");
  ASSERT_GE(starting, 0);
  EXPECT_TRUE(RE2::FullMatch(
      messages[starting], RE2(R"(Starting KAVET service\.\t\{"Version": "[^"]+", "Build": \d+\})")))
      << messages[starting];
  const std::vector<std::string> order = {
      "Failed loading configuration from file, using default values.",
      "KAVET configuration",
      "Starting KAVET service.",
      "Starting cron scheduler",
      "Finished starting KAVET service",
      "Stopping KAVET service.",
      "Stopping cron scheduler",
      "Close DB...",
      "Close application logger"};
  int last = -1;
  for (const auto& m : order) {
    int at = find(m);
    EXPECT_GT(at, last) << m;
    last = at;
  }
}

// One text result of a query on a database file, "" on any failure.
std::string QueryText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

TEST(ProgramTest, DatabaseIsCreatedOpenedAndClosed) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  auto [lines, code] = StartAndStop(dir, app);
  ASSERT_EQ(code, 0);
  const std::string db = app + "/db/db.sqlite";
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((app + "/db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(QueryText(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(db, "SELECT schema_version FROM db_version"), "6.3.8");
  EXPECT_EQ(QueryText(db, "SELECT length(encryption_key) > 0 FROM db_version"), "1");
  EXPECT_EQ(QueryText(db, "PRAGMA integrity_check"), "ok");

  // A second start opens the same database without upgrading it again.
  fs::remove(app + "/logs/kavet.log");
  auto [again, code2] = StartAndStop(dir, app);
  EXPECT_EQ(code2, 0);
  for (const auto& l : again) EXPECT_EQ(l.find("Upgrading schema"), std::string::npos) << l;
}

TEST(ProgramTest, ReportsLeftInProgressAreFailedAtStart) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  ASSERT_EQ(StartAndStop(dir, app).second, 0);
  const std::string db = app + "/db/db.sqlite";
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "INSERT INTO reports (id, name, report_type, report_status, "
                           "report_creation_error) VALUES "
                           "('r1', 'a', 'CSV', 'IN_PROGRESS', ''), ('r2', 'b', 'CSV', 'DONE', '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  fs::remove(app + "/logs/kavet.log");
  ASSERT_EQ(StartAndStop(dir, app).second, 0);
  EXPECT_EQ(QueryText(db, "SELECT report_status FROM reports WHERE id = 'r1'"), "FAILED");
  EXPECT_EQ(QueryText(db, "SELECT report_status FROM reports WHERE id = 'r2'"), "DONE");
}

TEST(ProgramTest, NewerSchemaStopsStartUp) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  ASSERT_EQ(StartAndStop(dir, app).second, 0);
  fs::remove(app + "/logs/kavet.log");
  const std::string db = app + "/db/db.sqlite";
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "UPDATE db_version SET schema_version = '99.0.0'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  const std::string before = ReadAll(db);
  Child r = Spawn(BaseEnv(app), dir.path());
  EXPECT_EQ(Wait(r.pid), 1);
  EXPECT_EQ(ReadAll(db), before);
  const std::string log = ReadAll(app + "/logs/kavet.log");
  EXPECT_NE(log.find("Open DB: %v"), std::string::npos) << log;
  EXPECT_NE(log.find("unsupported schema version"), std::string::npos) << log;
  EXPECT_TRUE(ReadAll(r.err_path).starts_with("Open DB: ")) << ReadAll(r.err_path);
  EXPECT_NE(ReadAll(r.err_path).find("unsupported schema version"), std::string::npos);
}

// An endpoint override that is refused stops the start with the variable named, before the
// store is opened, instead of reaching the production host in its place.
TEST(ProgramTest, RefusedEndpointOverrideStopsTheStart) {
  struct Case {
    std::string var, value;
  } cases[] = {{"KAVET_TRV_BASE_URL", "http://trv.velmora.example/"},
               {"KAVET_TRV_BASE_URL", "https://trv.velmora.example/v1"},
               {"KAVET_IAM_BASE_URL", "ftp://iam.velmora.example/"},
               {"KAVET_HOLDANE_BASE_URL", "http://hldn.velmora.example/"},
               {"KAVET_LATEST_VERSION_URL", "http://version.velmora.example/latest"}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string app = dir.path() + "/app";
    fs::create_directory(app);
    auto env = BaseEnv(app);
    env.push_back(c.var + "=" + c.value);
    Child r = Spawn(env, dir.path());
    EXPECT_EQ(Wait(r.pid), 1) << c.var;
    const std::string err = ReadAll(r.err_path);
    EXPECT_TRUE(err.starts_with("Refused endpoint override: " + c.var + ": ")) << err;
    EXPECT_NE(err.find(c.value), std::string::npos) << err;
    EXPECT_NE(ReadAll(app + "/logs/kavet.log").find("Refused endpoint override"), std::string::npos);
    EXPECT_FALSE(fs::exists(app + "/db/db.sqlite")) << c.var;
  }
}

TEST(ProgramTest, ConfigurationFile) {
  struct Case {
    std::function<void(const std::string& app)> setup;
    std::string want;
  };
  const Case cases[] = {
      {[](const std::string& app) {
         std::ofstream(app + "/config.yaml") << "dispatcher_frequency: 30s\n";
       },
       "dispacher_frequency should be greater or equal to 1m\t{\"value\": 30}"},
      {[](const std::string& app) { std::ofstream(app + "/config.yaml") << "ssh_port: abc\n"; },
       "Failed parsing configuration file, using default values.\t"},
      {[](const std::string& app) {
         std::ofstream(app + "/../real.yaml") << "dispatcher_frequency: 2m\n";
         fs::create_symlink(app + "/../real.yaml", app + "/config.yaml");
       },
       "Failed loading configuration from file, using default values.\t"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string app = dir.path() + "/app";
    fs::create_directory(app);
    c.setup(app);
    auto [lines, code] = StartAndStop(dir, app);
    EXPECT_EQ(code, 0);
    bool found = false;
    std::string conf_line;
    for (const auto& l : lines) {
      if (Message(l).starts_with(c.want)) found = true;
      if (Message(l).starts_with("KAVET configuration")) conf_line = l;
    }
    EXPECT_TRUE(found) << c.want;
    // The default stays in use.
    EXPECT_NE(conf_line.find("\"DispatcherFrequency\":60000000000"), std::string::npos)
        << conf_line;
  }
}

TEST(ProgramTest, VersionOverride) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  auto env = BaseEnv(app);
  env.push_back("KAVET_OVERRIDE_VERSION=bogus");
  Child r = Spawn(env, dir.path());
  EXPECT_EQ(Wait(r.pid), 1);
  EXPECT_NE(
      ReadAll(r.err_path).find("Failed parsing KAVET_OVERRIDE_VERSION: Malformed version: bogus"),
      std::string::npos)
      << ReadAll(r.err_path);

  TempDir dir2;
  const std::string app2 = dir2.path() + "/app";
  fs::create_directory(app2);
  auto [lines, code] = StartAndStop(dir2, app2, {"KAVET_OVERRIDE_VERSION=7.0.0"});
  EXPECT_EQ(code, 0);
  bool found = false;
  for (const auto& l : lines) {
    if (Message(l).starts_with("Starting KAVET service.\t{\"Version\": \"7.0.0\", \"Build\": "))
      found = true;
  }
  EXPECT_TRUE(found);
}

// Listening sockets on a port from /proc/net/tcp and tcp6: their local addresses (hex).
std::vector<std::string> Listeners(uint16_t port) {
  std::vector<std::string> out;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      size_t colon = local.find(':');
      if (state == "0A" && local.substr(colon + 1) == port_hex)
        out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

TEST(ProgramTest, DebugServerOnLoopbackOnly) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  Child r = Spawn(BaseEnv(app), dir.path(), {"-port", "7001"});
  const std::string log = app + "/logs/kavet.log";
  ASSERT_TRUE(WaitForLog(log, "Finished starting KAVET service")) << ReadAll(r.err_path);
  std::this_thread::sleep_for(100ms);
  const bool listening = ReadAll(log).find("Failed to start debug server") == std::string::npos;
  for (const auto& addr : Listeners(kDebugServerPort)) {
    EXPECT_TRUE(addr == "0100007F" || addr == "00000000000000000000000001000000") << addr;
  }
  if (listening) {
    EXPECT_FALSE(Listeners(kDebugServerPort).empty());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kDebugServerPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req = "GET /debug/kavet HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(kDebugServerPort) + "\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string resp;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_NE(resp.find("KAVET service\nversion: "), std::string::npos) << resp;
  }
  kill(r.pid, SIGTERM);
  EXPECT_EQ(Wait(r.pid), 0);
}

TEST(ProgramTest, LogFolderCannotBeMade) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  std::ofstream(app + "/logs") << "a file, not a folder";
  Child r = Spawn(BaseEnv(app), dir.path());
  EXPECT_EQ(Wait(r.pid), 1);
  EXPECT_EQ(ReadAll(r.out_path),
            "Error creating loggers: mkdir " + app + "/logs: Not a directory");
}

// The service wrapper locks the application folder before anything else touches it.
TEST(ProgramTest, ApplicationFolderCannotBeMade) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  std::ofstream(app) << "a file, not a folder";
  Child r = Spawn(BaseEnv(app), dir.path());
  EXPECT_EQ(Wait(r.pid), 1);
  EXPECT_EQ(ReadAll(r.err_path), "Error starting service: mkdir " + app + ": Not a directory");
  EXPECT_EQ(ReadAll(r.out_path), "");
}

TEST(ProgramTest, OneInstancePerApplicationFolder) {
  TempDir dir, second_out;
  const std::string app = dir.path() + "/app";  // made by the first instance
  const std::string log = app + "/logs/kavet.log";
  Child first = Spawn(BaseEnv(app), dir.path());
  ASSERT_TRUE(WaitForLog(log, "Finished starting KAVET service")) << ReadAll(first.err_path);
  EXPECT_EQ(ReadAll(app + "/kavet.lock"), std::to_string(first.pid) + "\n");
  const std::string db_before = ReadAll(app + "/db/db.sqlite");

  Child second = Spawn(BaseEnv(app), second_out.path());
  EXPECT_EQ(Wait(second.pid), 1);
  EXPECT_EQ(ReadAll(second.err_path),
            "Error starting service: another instance of the service is running on the "
            "application folder " + app + " (PID " + std::to_string(first.pid) + ", kavet)");
  // The refused instance wrote nothing of its own.
  int starts = 0;
  for (const auto& l : CRLFLines(ReadAll(log))) starts += Message(l).starts_with("Starting KAVET");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ReadAll(app + "/db/db.sqlite"), db_before);
  EXPECT_EQ(ReadAll(app + "/kavet.lock"), std::to_string(first.pid) + "\n");

  // A killed instance leaves no lock behind.
  kill(first.pid, SIGKILL);
  EXPECT_EQ(Wait(first.pid), 128 + SIGKILL);
  fs::remove(log);
  auto [lines, code] = StartAndStop(dir, app);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(lines.empty());
}

// The reason of a fatal start-up error reaches the console as well as the log.
TEST(ProgramTest, MasterKeyMismatchIsReportedOnStandardError) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  ASSERT_EQ(StartAndStop(dir, app).second, 0);
  const std::string key = dir.path() + "/.local/share/kavet/master.key";
  const std::string old_key = ReadAll(key);
  ASSERT_FALSE(old_key.empty());
  {
    std::string other(old_key.size(), '\x5a');
    std::ofstream(key, std::ios::binary | std::ios::trunc) << other;
  }
  fs::remove(app + "/logs/kavet.log");
  Child r = Spawn(BaseEnv(app), dir.path());
  EXPECT_EQ(Wait(r.pid), 1);
  const std::string err = ReadAll(r.err_path);
  ASSERT_TRUE(err.starts_with("Open DB: ")) << err;
  ASSERT_TRUE(err.ends_with("\n")) << err;
  const std::string reason = err.substr(9, err.size() - 10);
  EXPECT_FALSE(reason.empty());
  const std::string log = ReadAll(app + "/logs/kavet.log");
  EXPECT_NE(log.find("\tOpen DB: %v\t{\"error\": \"" + reason + "\"}"), std::string::npos)
      << log << "\n" << err;
}

TEST(ProgramTest, UnknownFlag) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  Child r = Spawn(BaseEnv(app), dir.path(), {"-bogus"});
  EXPECT_EQ(Wait(r.pid), 2);
  EXPECT_TRUE(ReadAll(r.err_path).starts_with("flag provided but not defined: -bogus\n"))
      << ReadAll(r.err_path);
  EXPECT_FALSE(fs::exists(app + "/logs"));
}


// ---- Housekeeping on the running program ----

int CountLines(const std::string& file, const std::string& text) {
  int n = 0;
  for (const auto& l : CRLFLines(ReadAll(file))) n += Message(l).starts_with(text);
  return n;
}

TEST(ProgramTest, HousekeepingJobsAndCloudTrigger) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  std::ofstream(app + "/config.yaml") << "cleanup_frequency: 1s\nstatistics_frequency: 1s\n";
  Child r = Spawn(BaseEnv(app), dir.path());
  const std::string log = app + "/logs/kavet.log";
  ASSERT_TRUE(WaitForLog(log, "Finished starting KAVET service")) << ReadAll(r.err_path);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (CountLines(log, "cleanup\tDone") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  kill(r.pid, SIGTERM);
  EXPECT_EQ(Wait(r.pid), 0);
  EXPECT_GE(CountLines(log, "cleanup\tDone"), 3);
  EXPECT_EQ(CountLines(log, "CloudLogger\tTriggerUpdate"), 1);
  // The configuration keeps statistics_frequency at one minute or more.
  EXPECT_EQ(CountLines(log, "statistics_frequency should be greater or equal to 1m"), 1);
  EXPECT_EQ(CountLines(log, "CloudLogger\tDone handling configurations"), 1);
}

// The names of the events the fake endpoint received, in order, and the client IDs sent.
std::pair<std::vector<std::string>, std::set<std::string>> PostedEvents(httpclient::TestServer& srv) {
  std::vector<std::string> names;
  std::set<std::string> clients;
  for (const auto& req : srv.Captured()) {
    JsonValue v;
    if (!FromJSON(req.body, v)) continue;
    clients.insert(v.Find("client_id")->Text());
    for (const JsonValue& e : v.Find("events")->Items()) names.push_back(e.Find("name")->Text());
  }
  return {names, clients};
}

TEST(ProgramTest, AnalyticsConsentAtStart) {
  httpclient::TestServer srv;
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  auto setConsent = [&](bool on) {
    sqlite::Options opts;
    opts.protector = std::make_shared<platform::FileKeyDataProtection>(
        fs::path(dir.path()) / ".local/share/kavet/master.key");
    auto db = sqlite::DB::New(app + "/db", opts);
    EXPECT_TRUE(db->Open(Background()));
    EXPECT_TRUE(db->UpdateInstalledModeSettings(
        Background(), [&](settings::InstalledModeSettings& s) { s.CollectAnalytics = on; }));
    std::string id = db->GetInstalledModeSettings()->DiscoveryClientID;
    db->Close(Background());
    return id;
  };
  auto run = [&](std::vector<std::string> extra) {
    auto env = BaseEnv(app);
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("KAVET_OVERRIDE_ANALYTICS_ENDPOINT=");
    });
    env.push_back("KAVET_OVERRIDE_ANALYTICS_ENDPOINT=" + srv.URL("/mp/collect"));
    env.insert(env.end(), extra.begin(), extra.end());
    fs::remove(app + "/logs/kavet.log");
    Child r = Spawn(env, dir.path());
    EXPECT_TRUE(WaitForLog(app + "/logs/kavet.log", "Finished starting KAVET service"))
        << ReadAll(r.err_path);
    kill(r.pid, SIGTERM);
    EXPECT_EQ(Wait(r.pid), 0);
    return ReadAll(app + "/logs/kavet.log");
  };

  setConsent(false);
  run({});
  EXPECT_EQ(srv.Requests(), 0);

  const std::string id = setConsent(true);
  // A broken override: logged, and the service runs with the no-op collector.
  std::string log = run({"KAVET_OVERRIDE_ANALYTICS_API_SECRET="});
  EXPECT_NE(log.find("Initializing VAN4 collector\t{\"error\": \"API secret cannot be empty\"}"),
            std::string::npos)
      << log;
  EXPECT_EQ(srv.Requests(), 0);

  log = run({"KAVET_OVERRIDE_ANALYTICS_API_SECRET=Zq8sK2mW9xY4pL7nB3vT5r"});
  auto [names, clients] = PostedEvents(srv);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "service_start");
  EXPECT_EQ(names.back(), "service_stop");
  EXPECT_EQ(clients, std::set<std::string>{id});
  EXPECT_LT(log.find("Stopping KAVET service."), log.find("Closing analytics collector"));
  EXPECT_EQ(log.find("Zq8sK2mW9xY4pL7nB3vT5r"), std::string::npos);
}

class ProgramRegistryTest : public RegistryStepsTest {};

TEST_F(ProgramRegistryTest, InstallerConsentValues) {
  Put("DisableAnalytics", "dword:00000001");
  Put("DisableCloudLogs", "dword:00000002");
  Put("AllowAnonymousAuthentication", "dword:00000001");
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  auto [lines, code] = StartAndStop(dir, app, {"KAVET_REGISTRY_ROOT=" + reg_dir_.path()});
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(key_ + "/DisableAnalytics"));
  EXPECT_FALSE(fs::exists(key_ + "/DisableCloudLogs"));
  const std::string db = app + "/db/db.sqlite";
  EXPECT_EQ(QueryText(db, "SELECT collect_analytics FROM installed_mode_settings"), "0");
  EXPECT_EQ(QueryText(db, "SELECT collect_cloud_logging FROM installed_mode_settings"), "1");
}

TEST(ProgramTest, LogCopiesReachTheHostedLog) {
  shippingtest::CaptureServer srv;
  shippingtest::TestKey key;
  TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  std::string clientID;
  {
    // A registered client: the key and the tenant project in the settings, consent on.
    sqlite::Options opts;
    opts.protector = std::make_shared<platform::FileKeyDataProtection>(
        fs::path(dir.path()) / ".local/share/kavet/master.key");
    auto db = sqlite::DB::New(app + "/db", opts);
    ASSERT_TRUE(db->Open(Background()));
    ASSERT_TRUE(db->UpdateInstalledModeSettings(Background(), [&](settings::InstalledModeSettings& s) {
      s.SAKey = *key.json;
      s.TenantProjectID = "tenant-project";
      s.CollectCloudLogging = true;
    }));
    clientID = db->GetInstalledModeSettings()->DiscoveryClientID;
    db->Close(Background());
  }
  auto env = BaseEnv(app);
  env.push_back("KAVET_CLOUD_LOGGING_ENDPOINT=" + srv.Endpoint());
  Child r = Spawn(env, dir.path());
  const std::string log = app + "/logs/kavet.log";
  ASSERT_TRUE(WaitForLog(log, "Finished starting KAVET service")) << ReadAll(r.err_path);
  ASSERT_TRUE(WaitForLog(log, "CloudLogger\tNew cloud logger")) << ReadAll(log);
  kill(r.pid, SIGTERM);
  EXPECT_EQ(Wait(r.pid), 0);
  const auto lines = CRLFLines(ReadAll(log));
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  const std::string key_body = key.pem.substr(40, 64);
  std::vector<std::string> payloads;
  for (const auto& req : reqs) {
    const std::string auth = shippingtest::Header(req.head, "Authorization");
    ASSERT_TRUE(auth.starts_with("Bearer ")) << req.head;
    EXPECT_TRUE(key.Verify(auth.substr(7)));
    EXPECT_EQ(req.head.find(key_body), std::string::npos);
    EXPECT_EQ(req.body.find(key_body), std::string::npos);
    EXPECT_EQ(req.body.find("PRIVATE KEY"), std::string::npos);
    JsonValue v;
    ASSERT_TRUE(FromJSON(req.body, v)) << req.body;
    EXPECT_EQ(v.Find("logName")->Text(), "projects/tenant-project/logs/KAVET-" + clientID);
    for (const auto& e : v.Find("entries")->Items()) {
      const std::string sev = e.Find("severity")->Text();
      EXPECT_TRUE(sev == "DEBUG" || sev == "INFO" || sev == "WARNING" || sev == "ERROR") << sev;
      const std::string payload = e.Find("textPayload")->Text();
      payloads.push_back(payload);
      if (payload == "Starting KAVET service.") {
        EXPECT_EQ(sev, "INFO");
        EXPECT_NE(e.Find("labels")->Find("Version"), nullptr);
        EXPECT_NE(e.Find("labels")->Find("Build"), nullptr);
      }
    }
  }
  // Lines from before the first configuration are replayed, later ones follow (those of the
  // moment of the switch are dropped); the sink's own lines never go.
  for (const char* want : {"Starting KAVET service.", "Stopping KAVET service.",
                           "Close application logger"}) {
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), want), payloads.end())
        << want << "\n" << ::testing::PrintToString(payloads);
  }
  for (const auto& p : payloads) EXPECT_EQ(p.find("TriggerUpdate"), std::string::npos) << p;
  for (const auto& l : lines) EXPECT_EQ(l.find(key_body), std::string::npos) << l;
}

}  // namespace
}  // namespace kavet::service
