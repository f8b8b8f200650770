// The local ssh/scp program client: its argument lists and output filters, and a collection
// through the preinstalled OpenSSH programs against the sshd peer (see ssh_test.cpp).
#include "shared/collect/ssh/client/native/native.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace kavet::native {
namespace {

// For user "admin" on port 22 the ssh list has five entries and no "-p" pair: the program path,
// user@host, a ControlPath that is empty because no work folder exists before Connect, and "-v"
// last.
TEST(NativeClientTest, ArgumentLists) {
  auto c22 = NewClient("10.0.0.5", {ServerPort(22), Username("admin")});
  ASSERT_TRUE(c22) << c22.error().Message();
  auto ssh = (*c22)->baseSSHCommand();
  ASSERT_EQ(ssh.size(), 5u);
  EXPECT_TRUE(ssh[0].ends_with("/ssh"));
  EXPECT_EQ(ssh[1], "admin@10.0.0.5");
  EXPECT_EQ(ssh[2], "-o");
  EXPECT_EQ(ssh[3], "ControlPath=") << "no work folder before Connect";
  EXPECT_EQ(ssh[4], "-v");

  // With port 2222 the ssh list gains "-p 2222" and the scp list "-P 2222" right after the target.
  // The extra arguments sit after the ControlPath option and before the closing "-v" in both
  // lists.
  auto c = NewClient("h", {ServerPort(2222), Username("u"),
                           ExtraSSHArgs({"-oBatchMode=yes", "-q"})});
  ASSERT_TRUE(c);
  auto s = (*c)->baseSSHCommand();
  EXPECT_EQ(std::vector<std::string>(s.begin() + 1, s.end()),
            (std::vector<std::string>{"u@h", "-p", "2222", "-o", "ControlPath=",
                                      "-oBatchMode=yes", "-q", "-v"}));
  auto scp = (*c)->baseSCPCommand();
  EXPECT_TRUE(scp[0].ends_with("/scp"));
  EXPECT_EQ(std::vector<std::string>(scp.begin() + 1, scp.end()),
            (std::vector<std::string>{"-P", "2222", "-o", "ControlPath=",
                                      "-oBatchMode=yes", "-q", "-v"}));
}

// A user or host an ssh program would read as an option, or split, is refused at once.
TEST(NativeClientTest, RefusesOptionLikeUsersAndHosts) {
  // Each case puts a leading "-", a blank, a tab, a line feed or a DEL byte into the user or the
  // host. Every one must fail with a message that starts with "invalid ".
  struct Case {
    const char* user;
    const char* host;
  } cases[] = {{"-oProxyCommand=x", "h"}, {"u", "-oProxyCommand=x"}, {"a b", "h"},
               {"u", "h\tx"},           {"u\n", "h"},                {"u", "h\x7f"}};
  for (const Case& tc : cases) {
    auto c = NewClient(tc.host, {Username(tc.user)});
    ASSERT_FALSE(c) << tc.user << " " << tc.host;
    EXPECT_TRUE(c.error().Message().starts_with("invalid ")) << c.error().Message();
  }
}

// "debugN:" counts anywhere in a line, and "openssh" counts at the start in any case. "debug:"
// without digits and an empty line do not count.
TEST(NativeClientTest, DebugLineFilters) {
  struct Case {
    const char* line;
    bool debug;
  } cases[] = {
      {"debug1: Reading configuration data", true},
      {"  note debug12: in the middle", true},
      {"OpenSSH_9.2p1 Debian-2", true},
      {"openssh something", true},
      {"Warning: Permanently added", false},
      {"debug: no digits", false},
      {"", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(isDebugLine(tc.line), tc.debug) << tc.line;
  EXPECT_EQ(stripDebugInfo("first\ndebug2: noise\nthird"), "first\nthird");
  // Empty lines and a trailing line feed survive, since only debug lines are dropped.
  EXPECT_EQ(stripDebugInfo("a\n\nb\n"), "a\n\nb\n");
  EXPECT_EQ(quote("it's"), "'it'\"'\"'s'");
}

// Close before Connect succeeds and leaves the work folder empty.
TEST(NativeClientTest, CloseWithoutConnectDoesNothing) {
  auto c = NewClient("h", {Username("u")});
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->WorkDir().empty());
}

}  // namespace
}  // namespace kavet::native
