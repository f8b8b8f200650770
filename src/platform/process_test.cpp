/*
 * Tests RunProcess and Subprocess against real programs such as sh, cat and sleep. One table of
 * cases checks input feeding, both outputs, exit codes, environment, working folder and output
 * limits. Other tests check signal exits and start failures, and that a context that ends kills
 * the whole process group and turns into the context's error. Gone reads /proc to tell whether a
 * grandchild that the test never reaps has ended.
 */
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace kavet::platform {
namespace {

using std::chrono::milliseconds;

TEST(RunProcess, FeedsInputAndCollectsBothOutputs) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    RunOptions opts;
    std::string wantOut, wantErr;
    int wantCode;
  };
  // 3 << 20 is 3,145,728 bytes. That is more than a pipe holds, so the cat case passes only if
  // RunProcess writes the input and reads the output at the same time; writing all input first
  // would block both processes.
  std::string big(3 << 20, 'x');  // larger than any pipe buffer, both ways
  auto input = [](std::string in) {
    RunOptions o;
    o.Stdin = std::move(in);
    return o;
  };
  RunOptions envAndDir;
  // Two entries for the same name: the later one wins, so the shell prints "two".
  envAndDir.Spawn.ExtraEnv = {"KAVET_T=one", "KAVET_T=two"};
  envAndDir.Spawn.Dir = "/";
  RunOptions onlyEnv;
  // Env replaces the whole environment, so env prints only A=1; the slash in "/usr/bin/env" means
  // no PATH lookup is done.
  onlyEnv.Spawn.Env = std::vector<std::string>{"A=1"};
  RunOptions limited;
  // The script writes 100000 'a' bytes. Only the first 10 are kept, the rest are read and dropped,
  // and the "done" on stderr still arrives.
  limited.MaxOutputBytes = 10;
  Case cases[] = {
      {"streams and exit code",
       {"sh", "-c", "cat; echo oops >&2; exit 3"},
       input("hello\n"),
       "hello\n",
       "oops\n",
       3},
      {"input larger than the pipes", {"cat"}, input(big), big, "", 0},
      {"environment and folder",
       {"sh", "-c", "printf '%s %s' \"$KAVET_T\" \"$(pwd)\""},
       envAndDir,
       "two /",
       "",
       0},
      {"only the given environment", {"/usr/bin/env"}, onlyEnv, "A=1\n", "", 0},
      // The program never reads its input: no signal ends this process.
      {"unread input", {"true"}, input(big), "", "", 0},
      {"output kept up to the limit",
       {"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a; echo done >&2"},
       limited,
       "aaaaaaaaaa",
       "done\n",
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(Background(), c.argv, c.opts);
    ASSERT_TRUE(r) << r.error().Message();
    // The sizes are compared first, and the contents with a plain bool, so a mismatch on the 3 MiB
    // case does not print the whole string.
    EXPECT_EQ(r->Stdout.size(), c.wantOut.size());
    EXPECT_TRUE(r->Stdout == c.wantOut);
    EXPECT_EQ(r->Stderr, c.wantErr);
    EXPECT_EQ(r->Status.ExitCode, c.wantCode);
    // Only the limited case sets a limit, and its output is larger than the limit, so the flag is
    // expected exactly when a limit is set.
    EXPECT_EQ(r->StdoutTruncated, c.opts.MaxOutputBytes > 0);
  }
}

TEST(RunProcess, ReportsSignalsAndStartFailures) {
  // The shell kills itself with SIGTERM. That is a result, not an error: ExitCode is -1 and Signal
  // holds the signal.
  auto r = RunProcess(Background(), {"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status.ExitCode, -1);
  EXPECT_EQ(r->Status.Signal, SIGTERM);

  auto missing = RunProcess(Background(), {"kavet-no-such-program"});
  ASSERT_FALSE(missing);
  // The message follows the "starting %s: %s" form, with the program name and the system error
  // text.
  EXPECT_EQ(missing.error().Message(), "starting kavet-no-such-program: No such file or directory");
  // An empty argv cannot be started and fails.
  EXPECT_FALSE(RunProcess(Background(), {}));

  RunOptions nowhere;
  nowhere.Spawn.Dir = "/kavet-no-such-folder";
  auto badDir = RunProcess(Background(), {"true"}, nowhere);
  ASSERT_FALSE(badDir);
  // A missing working folder is reported with "folder" and the path inside the start error.
  EXPECT_EQ(badDir.error().Message(),
            "starting true: folder /kavet-no-such-folder: No such file or directory");
}

// Whether the process is gone (or only a zombie left for whoever reaps orphans).
bool Gone(pid_t pid) {
  // If /proc/<pid>/stat cannot be read, the process counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter comes two characters after the last ')', so a ')' inside the command name
  // does not confuse it; for example, in "42 (sleep) Z ..." the letter is 'Z', a zombie.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST(Subprocess, ContextEndKillsTheWholeProcessGroup) {
  auto [ctx, cancel] = WithCancel(Background());
  // The shell starts a child that would outlive it, and tells us the child's pid.
  auto p = Subprocess::Start(ctx, {"sh", "-c", "sleep 60 & echo $!; wait"});
  ASSERT_TRUE(p) << p.error().Message();
  std::string line;
  // The pid line is read one byte at a time up to the newline, so nothing past that line is taken
  // from the pipe.
  char ch;
  while (::read((*p)->StdoutFd(), &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t child = static_cast<pid_t>(std::stol(line));
  const auto start = std::chrono::steady_clock::now();
  cancel();
  auto st = (*p)->Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErr(st.error(), ErrCanceled())) << st.error().Message();
  // The kill has to end Wait quickly; the shell's own wait would otherwise last 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  bool gone = false;
  // The grandchild is polled up to 100 times at 20 ms intervals (2 s in all), because it is killed
  // with the group but is not reaped by this test.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = Gone(child);
    if (!gone) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(gone) << "child " << child << " survived";
}

TEST(Subprocess, DeadlineEndsRunProcess) {
  // The 200 ms deadline ends the 30 s sleep, and the error is deadline exceeded rather than
  // canceled.
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(200));
  auto r = RunProcess(ctx, {"sleep", "30"});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsErr(r.error(), ErrDeadlineExceeded())) << r.error().Message();

  auto [done, cancel2] = WithCancel(Background());
  cancel2();
  // The context has ended before the call, so Start fails at once with the context's error.
  auto late = RunProcess(done, {"true"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsErr(late.error(), ErrCanceled()));
}

}  // namespace
}  // namespace kavet::platform
