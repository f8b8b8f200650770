// Tests of the service host's stand-ins: registry tree, debugging server, console.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/console.h"
#include "platform/debug_server.h"
#include "platform/registry.h"
#include "testing/files.h"

namespace kavet::platform {
namespace {

namespace fs = std::filesystem;

// Made readable by everyone, as the service's own folders are.
struct TempDir : testtools::TempDir {
  // The folder is made with mode 0755, so group and others cannot write it, as the registry
  // requires of the tree.
  TempDir() : testtools::TempDir(0755) {}
};

// Backslash-separated key path; each part matches a folder under the registry root, as SetUp lays
// out.
constexpr char kKey[] = "SOFTWARE\\Velmora\\KAVET";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-root runs are skipped, since the files made here would be owned by the user running the
    // tests.
    if (geteuid() != 0) GTEST_SKIP() << "the registry tree must be root-owned";
    key_dir_ = dir_.path() + "/SOFTWARE/Velmora/KAVET";
    fs::create_directories(key_dir_);
    // Each folder on the way is set to 0755 explicitly, because create_directories follows the
    // umask.
    for (auto p : {dir_.path() + "/SOFTWARE", dir_.path() + "/SOFTWARE/Velmora", key_dir_}) {
      chmod(p.c_str(), 0755);
    }
  }
  void Put(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::ofstream(key_dir_ + "/" + name) << text;
    // The mode is set after writing, so a test can make a value file writable by others.
    chmod((key_dir_ + "/" + name).c_str(), mode);
  }

  TempDir dir_;
  std::string key_dir_;
};

// Each value is a text file of the form "type:hex". Only dword and qword with hex digits are read,
// and "dword:0" reads as zero.
TEST_F(RegistryTest, ReadsOnlyIntegerValues) {
  Put("Dword", "dword:00000001\n");
  Put("Qword", "qword:0000000100000000");
  Put("Zero", "dword:0");
  Put("Text", "sz:1");
  // Nine hex digits do not fit in 32 bits, so this dword is refused as the wrong type.
  Put("TooWide", "dword:100000000");
  Put("Garbage", "dword:xyz");
  Registry reg(dir_.path());
  auto key = reg.OpenKey(kKey, RegistryAccess::kQueryValue);
  ASSERT_TRUE(key.has_value()) << key.error().Message();

  struct Case {
    const char* name;
    uint64_t want;
    Error want_err;
  } cases[] = {
      {"Dword", 1, {}},
      {"Qword", 1ULL << 32, {}},
      {"Zero", 0, {}},
      {"Text", 0, ErrRegistryUnexpectedType()},
      {"TooWide", 0, ErrRegistryUnexpectedType()},
      {"Garbage", 0, ErrRegistryUnexpectedType()},
      {"Missing", 0, ErrRegistryNotExist()},
      {"../KAVET/Dword", 0, ErrRegistryNotExist()},
  };
  // The name with ".." must not reach a value file, even though the path would lead back to the
  // same key.
  for (const auto& c : cases) {
    auto v = key->GetIntegerValue(c.name);
    if (c.want_err) {
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_TRUE(IsErr(v.error(), c.want_err)) << c.name << ": " << v.error().Message();
    } else {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Message();
      EXPECT_EQ(*v, c.want) << c.name;
    }
  }
}

TEST_F(RegistryTest, DeletesWithSetAccessOnly) {
  Put("DisableAnalytics", "dword:00000001");
  Registry reg(dir_.path());
  auto read = reg.OpenKey(kKey, RegistryAccess::kQueryValue);
  ASSERT_TRUE(read.has_value());
  // Deleting with query access fails. With set access it removes the file, and a second delete
  // reports not-exist.
  EXPECT_FALSE(read->DeleteValue("DisableAnalytics").has_value());
  auto write = reg.OpenKey(kKey, RegistryAccess::kSetValue);
  ASSERT_TRUE(write.has_value());
  EXPECT_TRUE(write->DeleteValue("DisableAnalytics").has_value());
  EXPECT_FALSE(fs::exists(key_dir_ + "/DisableAnalytics"));
  auto again = write->DeleteValue("DisableAnalytics");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsErr(again.error(), ErrRegistryNotExist()));
}

TEST_F(RegistryTest, RefusesTreesOthersCanWrite) {
  Put("Value", "dword:00000001");
  Registry reg(dir_.path());
  // A value file that group or others can write is not honoured.
  chmod((key_dir_ + "/Value").c_str(), 0666);
  auto key = reg.OpenKey(kKey, RegistryAccess::kQueryValue);
  ASSERT_TRUE(key.has_value());
  // The same key object checks the mode again at each read, so restoring 0644 makes the value
  // readable again.
  EXPECT_FALSE(key->GetIntegerValue("Value").has_value());
  chmod((key_dir_ + "/Value").c_str(), 0644);
  EXPECT_TRUE(key->GetIntegerValue("Value").has_value());

  // Nor is a folder on the way, nor a link in place of a folder.
  chmod((dir_.path() + "/SOFTWARE/Velmora").c_str(), 0777);
  EXPECT_FALSE(reg.OpenKey(kKey, RegistryAccess::kQueryValue).has_value());
  chmod((dir_.path() + "/SOFTWARE/Velmora").c_str(), 0755);

  fs::rename(key_dir_, dir_.path() + "/elsewhere");
  // The key folder is moved and replaced by a symbolic link to it; opening must refuse the link.
  fs::create_directory_symlink(dir_.path() + "/elsewhere", key_dir_);
  EXPECT_FALSE(reg.OpenKey(kKey, RegistryAccess::kQueryValue).has_value());
}

TEST_F(RegistryTest, MissingKeyIsNotExist) {
  Registry reg(dir_.path());
  auto key = reg.OpenKey("SOFTWARE\\Other", RegistryAccess::kQueryValue);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(IsErr(key.error(), ErrRegistryNotExist()));
  // A ".." part in the key path is refused.
  EXPECT_FALSE(reg.OpenKey("SOFTWARE\\..\\x", RegistryAccess::kQueryValue).has_value());
}

// Returns -1 when the connection fails; otherwise the caller owns the socket.
int DialLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET over a plain socket with the given Host ("" : the server's own); the whole answer.
std::string Get(uint16_t port, const std::string& path, std::string host = "") {
  if (host.empty()) host = "localhost:" + std::to_string(port);
  int fd = DialLoopback(port);
  if (fd < 0) return "";
  // Connection: close makes the server end the connection after its answer, so the read loop stops
  // at end of file.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(DebugServerTest, ServesRegisteredPagesOnLoopback) {
  // Registered in the process-wide table, so it also shows up in the index below.
  HandleDebugPage("/debug/test", [] { return std::string("hello\n"); });
  // Port 0 lets the system pick a free port, which Port then returns.
  DebugServer srv("localhost", 0);
  ASSERT_TRUE(srv.Listen().has_value());
  ASSERT_NE(srv.Port(), 0);
  std::thread t([&] { srv.Serve(); });

  // An idle client does not hold the server up.
  const int idle = DialLoopback(srv.Port());
  ASSERT_GE(idle, 0);
  std::string page = Get(srv.Port(), "/debug/test");
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("\r\n\r\nhello\n")) << page;
  std::string index = Get(srv.Port(), "/");
  EXPECT_NE(index.find("/debug/test"), std::string::npos) << index;
  // Only the bare /debug/pprof/ path has a page; paths below it get 404.
  EXPECT_NE(Get(srv.Port(), "/debug/pprof/heap").find("404"), std::string::npos);
  const std::string pprof = Get(srv.Port(), "/debug/pprof/");
  EXPECT_NE(pprof.find("200 OK"), std::string::npos) << pprof;
  EXPECT_NE(pprof.find("No profiling pages are built into this program."), std::string::npos);
  EXPECT_NE(pprof.find("perf record -g -p PID"), std::string::npos);

  // Only loopback names with the port: a rebound name or a missing port is refused.
  const std::string port = std::to_string(srv.Port());
  struct Case {
    std::string host;
    bool served;
  } cases[] = {
      {"localhost:" + port, true},        {"LOCALHOST:" + port, true},
      {"127.0.0.1:" + port, true},        {"[::1]:" + port, true},
      {"localhost", false},               {"127.0.0.1", false},
      {"evil.velmora.example:" + port, false}, {"localhost:1" + port, false},
      {"127.0.0.2:" + port, false},       {"localhost.velmora.example:" + port, false},
  };
  for (const Case& c : cases) {
    const std::string got = Get(srv.Port(), "/debug/test", c.host);
    // Position 9 comes just after "HTTP/1.1 ", so the expected status must open the status line.
    EXPECT_EQ(got.find(c.served ? "200 OK" : "403 Forbidden"), 9u) << c.host << "\n" << got;
    EXPECT_EQ(got.find("hello") != std::string::npos, c.served) << c.host;
  }
  close(idle);
  srv.Shutdown();
  t.join();
}

TEST(DebugServerTest, RefusesOtherAddressesAndBusyPorts) {
  DebugServer any("0.0.0.0", 0);
  auto st = any.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "listen tcp 0.0.0.0:0: not a loopback address");

  DebugServer first("127.0.0.1", 0);
  ASSERT_TRUE(first.Listen().has_value());
  // Binding the port the first server already holds fails inside the http server's Listen, and the
  // message keeps the "listen tcp" form.
  DebugServer second("127.0.0.1", first.Port());
  auto busy = second.Listen();
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Message().starts_with("listen tcp 127.0.0.1:"))
      << busy.error().Message();

  // Shutdown before Serve: Serve returns at once.
  first.Shutdown();
  // This would block forever if Serve did not see the shutdown flag.
  first.Serve();
}

TEST(ConsoleTest, ProgressBarCounts) {
  ProgressBar bar(4, true, stderr);
  bar.Add(1);
  bar.Add(1);
  // 2 of 4 renders as " 50%", with %3d padding 50 to three places, followed by the counts.
  EXPECT_TRUE(bar.Render().ends_with(" 50% 2/4")) << bar.Render();
  bar.SetTotal(10);
  bar.SetCurrent(10);
  // A new total takes effect on the next Render.
  EXPECT_TRUE(bar.Render().ends_with("100% 10/10")) << bar.Render();
  EXPECT_EQ(WindowsBuildNumber(), 0u);
  // Linux has no console modes, so reading one fails.
  EXPECT_FALSE(GetConsoleMode(stderr).has_value());
}

}  // namespace
}  // namespace kavet::platform
