// Helpers for tests that run real programs or need the namespace launcher: running a program,
// skipping (locally) or failing (under CI=true) when a peer is missing, and telling whether the
// test runs isolated. Test-only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "testing/files.h"

namespace kavet::testtools {

struct Proc {
  int status = -1;  // exit code, 128 + signal, or -1 when the program did not start
  std::string out;
  std::string err;
};

inline Proc RunProc(const std::vector<std::string>& argv,
                    const std::vector<std::string>& env = {}) {
  platform::RunOptions opts;
  opts.Spawn.ExtraEnv = env;
  Result<platform::ProcessResult> r = platform::RunProcess(Context(), argv, opts);
  if (!r) return {-1, "", r.error().Message()};
  const platform::ExitStatus& st = r->Status;
  return {st.ExitCode >= 0 ? st.ExitCode : 128 + st.Signal, r->Stdout, r->Stderr};
}

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Only loopback routes, IPv4 and IPv6 (link-local and multicast routes aside).
inline bool NetworkIsolated() {
  if (Lines(ReadAll("/proc/net/route")).size() > 1) return false;
  for (const std::string& line : Lines(ReadAll("/proc/net/ipv6_route"))) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 10 || f.back() == "lo") continue;
    if (f[0].starts_with("fe80") || f[0].starts_with("ff00")) continue;
    return false;
  }
  return true;
}

inline std::string MountNamespace(pid_t pid) {
  char buf[64] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
  return ::readlink(link.c_str(), buf, sizeof buf - 1) < 0 ? std::string() : std::string(buf);
}

inline pid_t ParentOf(pid_t pid) {
  // "pid (comm) state ppid ...": the command may hold blanks, so read after the last ')'.
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

// A mount namespace of its own: the one scripts/netns-run.sh started from (it names it, as its
// PID namespace hides the ancestors) or one of this process's ancestors is outside it (PID 1 may
// not be readable), so that mounts made by the test stay in it.
inline bool MountIsolated() {
  const std::string self = MountNamespace(::getpid());
  if (self.empty()) return false;
  if (const char* outer = std::getenv("KAVET_NETNS_OUTER_MNT"); outer && *outer && self != outer)
    return true;
  for (pid_t p = ::getppid(); p > 1; p = ParentOf(p)) {
    const std::string ns = MountNamespace(p);
    if (!ns.empty() && ns != self) return true;
  }
  return false;
}

}  // namespace kavet::testtools

// Skips the test with a message when cond is false; fails it instead under CI=true, where
// every peer must be installed.
#define REQUIRE_PEER(cond, what)                    \
  do {                                              \
    if (!(cond)) {                                  \
      if (::kavet::testtools::InCI()) FAIL() << what; \
      GTEST_SKIP() << what;                         \
    }                                               \
  } while (0)
