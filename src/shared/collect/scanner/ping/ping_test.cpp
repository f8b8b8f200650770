// The pinger on a real raw socket inside the launcher's namespace, where every address of
// 127.0.0.0/8 answers and icmp_echo_ignore_all silences them (the namespace's own setting).
#include "shared/collect/scanner/ping/ping.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/format.h"

namespace kavet::ping {
namespace {

using std::chrono::milliseconds;

// A deadline d from now in nanoseconds: 500 ms adds 500,000,000.
Time In(milliseconds d) { return Time::FromUnixNano(Time::Now().UnixNano() + d.count() * 1'000'000); }

std::string Text(const IPv4& a) { return Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

// Whether this process's network namespace differs from an ancestor's (PID 1 may not be
// readable here).
bool InOwnNetNamespace() {
  // Reads the target of a process's namespace link; an empty result means it could not be read.
  auto ns = [](const std::string& pid) {
    char buf[256] = {};
    ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, n) : std::string();
  };
  const std::string self = ns("self");
  std::string pid = std::to_string(::getppid());
  // Walks up the parent chain through each /proc status PPid line. It stops at PID 0 or 1, at an
  // unreadable ancestor, or at the first ancestor whose link differs from this process's.
  while (!self.empty() && pid != "0" && pid != "1") {
    const std::string other = ns(pid);
    if (other.empty()) break;
    if (other != self) return true;
    std::ifstream st("/proc/" + pid + "/status");
    std::string line, next;
    while (std::getline(st, line)) {
      if (line.rfind("PPid:", 0) == 0) next = line.substr(5);
    }
    // Leading blanks after "PPid:" are stripped before the value is used as the next PID.
    next.erase(0, next.find_first_not_of(" \t"));
    if (next.empty()) break;
    pid = next;
  }
  return false;
}

void SetIgnoreAll(bool on) {
  // The write affects only the current network namespace; TearDown writes 0 again after every
  // fixture test.
  std::ofstream f("/proc/sys/net/ipv4/icmp_echo_ignore_all");
  f << (on ? "1" : "0");
}

class PingerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside a separate namespace the tests would change the host's setting, so they skip locally
    // and fail when CI is "true".
    if (!InOwnNetNamespace()) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
        FAIL() << "run through scripts/netns-run.sh";
      }
      GTEST_SKIP() << "needs the namespace of scripts/netns-run.sh";
    }
    auto p = PingerFactoryImpl().Create(Context());
    ASSERT_TRUE(p) << p.error().Message();
    pinger_ = *p;
  }
  void TearDown() override {
    SetIgnoreAll(false);
    // The close result is ignored; CloseWakesABlockedRead resets pinger_, so no second close
    // happens here.
    if (pinger_) (void)pinger_->Close();
  }
  std::shared_ptr<Pinger> pinger_;
};

TEST(PingMessageTest, TenFixedBytesWithValidChecksum) {
  const auto& m = pingMessage();
  const uint16_t id = static_cast<uint16_t>(::getpid() & 0xffff);
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[1], 0);
  EXPECT_EQ(m[4], id >> 8);
  EXPECT_EQ(m[5], id & 0xff);
  EXPECT_EQ(m[6], 0);
  EXPECT_EQ(m[7], 1);
  EXPECT_EQ(m[8], 'h');
  EXPECT_EQ(m[9], 'i');
  // Summing a message that already holds its own checksum gives zero.
  EXPECT_EQ(icmpChecksum(m.data(), m.size()), 0) << "a valid checksum sums to zero";
  // The measured request of a process with ID 0x39b9.
  const uint8_t measured[] = {0x08, 0x00, 0x00, 0x00, 0x39, 0xb9, 0x00, 0x01, 0x68, 0x69};
  EXPECT_EQ(icmpChecksum(measured, sizeof measured), 0x55dc);
  // The same address on a second call shows the static is not rebuilt.
  EXPECT_EQ(&pingMessage(), &m) << "built once";
}

TEST_F(PingerTest, LoopbackAnswersAndOwnRequestsComeBack) {
  const IPv4 target = {127, 1, 0, 9};
  ASSERT_TRUE(pinger_->Ping(Context(), target, In(milliseconds(1000))));
  std::set<std::string> sources;
  // Up to four reads, stopping at the first error, so extra ICMP traffic cannot keep the loop
  // going.
  for (int i = 0; i < 4; ++i) {
    Result<IPv4> r = pinger_->ReadResponse(Context(), In(milliseconds(500)));
    if (!r) break;
    sources.insert(Text(*r));
  }
  EXPECT_TRUE(sources.contains("127.1.0.9")) << "the echo reply";
  EXPECT_TRUE(sources.contains("127.0.0.1")) << "the copy of the socket's own request";
}

TEST_F(PingerTest, SilentAddressesGiveTheDeadlineError) {
  // With echo replies off, the only arrival is the copy of the request, from 127.0.0.1.
  SetIgnoreAll(true);
  ASSERT_TRUE(pinger_->Ping(Context(), {127, 1, 0, 10}, In(milliseconds(1000))));
  // The copy of the request itself still arrives; after it nothing does.
  Result<IPv4> r;
  for (int i = 0; i < 3; ++i) {
    // Each read waits at most 300 ms; the loop stops at the first error, which must be the
    // timeout.
    r = pinger_->ReadResponse(Context(), In(milliseconds(300)));
    if (!r) break;
    EXPECT_EQ(Text(*r), "127.0.0.1");
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
  EXPECT_FALSE(IsClosed(r.error()));
}

TEST_F(PingerTest, CloseWakesABlockedRead) {
  SetIgnoreAll(true);
  Result<IPv4> r;
  std::thread reader([&] { r = pinger_->ReadResponse(Context(), In(milliseconds(30000))); });
  // Gives the reader time to block in poll before Close signals the eventfd.
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pinger_->Close());
  reader.join();
  // The read must end long before its 30 s deadline, which shows the eventfd woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsClosed(r.error())) << r.error().Message();
  // After close, enter fails, so Ping returns a closed error without touching the socket.
  EXPECT_FALSE(pinger_->Ping(Context(), {127, 0, 0, 1}, In(milliseconds(100))));
  EXPECT_FALSE(pinger_->Close()) << "a second close is an error";
  // Dropped so TearDown skips its Close.
  pinger_.reset();
}

// Without the raw-socket right the error names the administrator (typo kept: users search
// for the text). The child drops the capability as capsh --drop=cap_net_raw does.
TEST(PingerFactoryTest, NoRawSocketRightGivesTheAdministratorText) {
  // As root the child starts with the raw-socket right, so the failure it sees comes from dropping
  // it.
  if (::geteuid() != 0) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "needs root";
    GTEST_SKIP() << "needs root";
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Only the child drops the right, so the test process keeps it for the other tests; the outcome
  // comes back through the pipe.
  if (pid == 0) {
    ::close(fds[0]);
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] = {};
    ::syscall(SYS_capget, &h, d);
    // CAP_NET_RAW is below 32, so its bit lies in the first of the two 32-bit data words.
    const uint32_t bit = 1u << CAP_NET_RAW;
    d[0].effective &= ~bit;
    // Clearing permitted as well keeps the child from raising the right again.
    d[0].permitted &= ~bit;
    d[0].inheritable &= ~bit;
    ::syscall(SYS_capset, &h, d);
    auto p = PingerFactoryImpl().Create(Context());
    // "opened" would mean the socket still opened, which fails the comparison.
    const std::string text = p ? std::string("opened") : p.error().Message();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes once the child exits, because the parent's own write end
  // is already closed.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The errno text is lowered by ErrnoText before the message is built.
  EXPECT_EQ(out,
            "failed to establish ICMP connection, please run the session as administor: listen "
            "ip4:1 0.0.0.0: socket: operation not permitted");
}

}  // namespace
}  // namespace kavet::ping
