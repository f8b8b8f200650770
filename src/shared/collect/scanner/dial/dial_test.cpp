// The TCP check against real listeners on loopback inside the launcher's namespace.
#include "shared/collect/scanner/dial/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kavet::dial {
namespace {

using std::chrono::milliseconds;

TEST(DialTargetTest, BracketsIPv6Literals) {
  struct Case {
    const char* address;
    const char* port;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "22", "10.1.2.3:22"},
      {"fe80::1", "22", "[fe80::1]:22"},
      {"::1", "2222", "[::1]:2222"},
      {"guest.velmora.example", "135", "guest.velmora.example:135"},
  };
  for (const Case& c : cases) EXPECT_EQ(dialTarget(c.address, c.port), c.want) << c.address;
}

// A listener on 127.0.0.1 with a port the kernel chose.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  int port;
};

TEST(NetDialerTest, OpenRefusedAndIPv6) {
  NetDialer d;
  Listener l;
  EXPECT_TRUE(d.CheckAvailability(Context(), "127.0.0.1", std::to_string(l.port), milliseconds(500)));

  const int closed = l.port;
  ::close(l.fd);
  l.fd = -1;
  const auto start = std::chrono::steady_clock::now();
  Status st = d.CheckAvailability(Context(), "127.0.0.1", std::to_string(closed), std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "refused at once";
  EXPECT_NE(st.error().Message().find("connection refused"), std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("127.0.0.1:" + std::to_string(closed)), std::string::npos);

  // The IPv6 literal is dialled in brackets; ::1 refuses on a port nobody listens on.
  Status v6 = d.CheckAvailability(Context(), "::1", std::to_string(closed), milliseconds(500));
  ASSERT_FALSE(v6);
  EXPECT_NE(v6.error().Message().find("[::1]:" + std::to_string(closed)), std::string::npos)
      << v6.error().Message();
}

}  // namespace
}  // namespace kavet::dial
