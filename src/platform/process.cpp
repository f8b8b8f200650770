/*
 * Starts programs through posix_spawn with three pipes, a process group of their own and an
 * environment built from this process's or a given list. Subprocess owns the pid and the parent's
 * pipe ends. A context callback, Kill, Wait and the destructor share mu_, reaped_ and killed_, so
 * that no signal goes out once the pid may be reused. RunProcess drives one Subprocess from start
 * to exit: it feeds Stdin and collects both outputs in one poll loop with SIGPIPE blocked, then
 * waits once for the exit status.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/format.h"

// The environment of this process, copied when no Env is given.
extern char** environ;

namespace kavet::platform {
namespace {

// Leaves fd at -1, so a later close, as in CloseStdin followed by the destructor, does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// "PATH=/bin" gives "PATH"; an entry without '=' is its own name.
std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Env, when set, replaces the inherited list. Each ExtraEnv entry removes entries of the same name
// and is then appended: {"A=1","B=2"} with extra {"A=3"} gives {"B=2","A=3"}, and a later extra
// overrides an earlier one.
std::vector<std::string> buildEnv(const SpawnOptions& opts) {
  std::vector<std::string> env;
  if (opts.Env) {
    env = *opts.Env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const std::string& extra : opts.ExtraEnv) {
    std::erase_if(env, [&](const std::string& e) { return envName(e) == envName(extra); });
    env.push_back(extra);
  }
  return env;
}

// Owns a spawn attribute and file-action object for the length of one start.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// _Exit runs no atexit handlers and flushes no streams, so stdout and stderr are flushed here
// first.
void ExitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

Subprocess::Subprocess(Context ctx, pid_t pid, int in, int out, int err)
    : ctx_(std::move(ctx)), pid_(pid), stdin_(in), stdout_(out), stderr_(err) {}

// Checks run before anything is created: the program, the context, then the folder, so a failure
// leaves no pipe or process behind.
Result<std::unique_ptr<Subprocess>> Subprocess::Start(const Context& ctx,
                                                      const std::vector<std::string>& argv,
                                                      const SpawnOptions& opts) {
  if (argv.empty() || argv[0].empty()) return NewError("starting a program: no program given");
  if (Error err = ctx.Err()) return err;
  // Checked here: a missing folder would otherwise read like a missing program.
  if (!opts.Dir.empty()) {
    struct stat st {};
    if (::stat(opts.Dir.c_str(), &st) != 0) {
      return Errorf("starting %s: folder %s: %s", argv[0], opts.Dir, std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Errorf("starting %s: folder %s: %s", argv[0], opts.Dir, std::strerror(ENOTDIR));
    }
  }

  // The -1 entries let closeAll run after only some of the pipes were made.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, errp}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // O_CLOEXEC: a program started by another thread at the same time inherits none of them.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(errp, O_CLOEXEC) != 0) {
    const int e = errno;
    closeAll();
    return Errorf("starting %s: %s", argv[0], std::strerror(e));
  }

  SpawnSetup setup;
  // The child gets the read end of in and the write ends of out and errp. dup2 onto 0, 1 and 2
  // clears close-on-exec on those copies, so these are the only pipe descriptors the program
  // keeps.
  posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, errp[1], STDERR_FILENO);
  if (!opts.Dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.Dir.c_str());

  // Its own process group, so that killing it reaches its children; no signal blocked or
  // ignored by this process carries over.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SIGKILL and SIGSTOP are taken out because their disposition cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Process group 0 makes the child's group id its own pid, so kill(-pid_) reaches the program and
  // everything it starts.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<std::string> env = buildEnv(opts);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copies argv because exec wants mutable char pointers and argv is const.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  argp.reserve(args.size() + 1);
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  // PATH is searched only when asked for and the name has no slash: "ls" is searched, while
  // "./tool" and "/bin/ls" run as given.
  const bool search = opts.SearchPath && argv[0].find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, argp[0], &setup.actions, &setup.attr, argp.data(),
                                         envp.data())
                        : ::posix_spawn(&pid, argp[0], &setup.actions, &setup.attr, argp.data(),
                                        envp.data());
  // The child's ends are closed in the parent whether or not the start succeeded; with out[1]
  // still open, reading stdout would never see end of file.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(errp[1]);
  if (rc != 0) {
    closeAll();
    // posix_spawn returns its error number instead of setting errno.
    return Errorf("starting %s: %s", argv[0], std::strerror(rc));
  }

  std::unique_ptr<Subprocess> p(new Subprocess(ctx, pid, in[1], out[0], errp[0]));
  Subprocess* self = p.get();
  // Runs when the context ends. Under mu_ it does nothing once the pid is reaped, and it sets
  // killed_ so that Wait reports the context's error; the destructor calls Stop on it first.
  p->onDone_ = ctx.AfterFunc([self] {
    std::lock_guard lock(self->mu_);
    if (self->reaped_) return;
    self->killed_ = true;
    ::kill(-self->pid_, SIGKILL);
  });
  return p;
}

// An unreaped program is killed and reaped here, so no zombie or running group outlives the
// object; EINTR only repeats the wait.
Subprocess::~Subprocess() {
  onDone_.Stop();
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

void Subprocess::CloseStdin() { closeFd(stdin_); }
void Subprocess::CloseStdout() { closeFd(stdout_); }
void Subprocess::CloseStderr() { closeFd(stderr_); }

// Kill does not set killed_, so a later Wait returns an ExitStatus whose Signal is SIGKILL rather
// than an error.
void Subprocess::Kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

// Wait may be called only once; a second call is an error.
Result<ExitStatus> Subprocess::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return NewError("the program was waited for already");
  }
  // Wait without reaping first: until the pid is reaped it cannot be reused, so the
  // context's kill never reaches another process.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid stays taken while reaped_ is set below under the
  // lock; only after that is it reaped.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return Errorf("waiting for process %d: %s", pid_, std::strerror(errno));
  }
  bool killed;
  {
    std::lock_guard lock(mu_);
    reaped_ = true;
    killed = killed_;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("waiting for process %d: %s", pid_, std::strerror(errno));
  }
  onDone_.Stop();
  if (killed) {
    Error err = ctx_.Err();
    return err ? err : NewError("the program was killed");
  }
  // Without WUNTRACED the status is either a normal exit or a signal, so exactly one of the two
  // fields is set.
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.Signal = WTERMSIG(status);
  }
  return st;
}

Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const RunOptions& opts) {
  auto started = Subprocess::Start(ctx, argv, opts.Spawn);
  if (!started) return started.error();
  Subprocess& p = **started;

  // A program that stops reading its input makes our write fail with EPIPE: the signal that
  // comes with it is blocked here and taken back afterwards instead of ending this process.
  sigset_t pipeSet, oldMask, pendingBefore;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // Blocks SIGPIPE for this thread. pendingBefore records whether one was already pending, so that
  // only a SIGPIPE raised by this run is consumed.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  sigpending(&pendingBefore);

  ProcessResult res;
  size_t written = 0;
  // Empty input closes stdin at once, so the program reads end of file instead of waiting.
  if (opts.Stdin.empty()) {
    p.CloseStdin();
  } else {
    ::fcntl(p.StdinFd(), F_SETFL, ::fcntl(p.StdinFd(), F_GETFL) | O_NONBLOCK);
  }
  // With MaxOutputBytes 10, 8 kept and 5 read, 2 more bytes are kept and truncated is set. A cap
  // of 0 means no limit. Reading goes on after the cap, so the program never blocks on a full
  // pipe.
  auto keep = [&](std::string& into, bool& truncated, const char* data, size_t n) {
    if (opts.MaxOutputBytes > 0 && into.size() + n > opts.MaxOutputBytes) {
      into.append(data, opts.MaxOutputBytes - into.size());
      truncated = true;
      return;
    }
    into.append(data, n);
  };
  char buf[65536];
  Error ioErr;
  // The loop ends when both outputs are closed by end of file or an error; stdin may still be open
  // then.
  while (p.StdoutFd() >= 0 || p.StderrFd() >= 0) {
    pollfd fds[3];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (p.StdinFd() >= 0) {
      inIdx = n;
      fds[n++] = {p.StdinFd(), POLLOUT, 0};
    }
    if (p.StdoutFd() >= 0) {
      outIdx = n;
      fds[n++] = {p.StdoutFd(), POLLIN, 0};
    }
    if (p.StderrFd() >= 0) {
      errIdx = n;
      fds[n++] = {p.StderrFd(), POLLIN, 0};
    }
    // There is no timeout. A context that ends kills the group, which closes the pipes and ends
    // the loop.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      ioErr = Errorf("reading from %s: %s", argv[0], std::strerror(errno));
      break;
    }
    // revents also reports POLLERR or POLLHUP once the reader is gone; the write then fails and
    // stdin is closed.
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(p.StdinFd(), opts.Stdin.data() + written, opts.Stdin.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // The program may end without reading everything; that is its business.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == opts.Stdin.size()) {
        p.CloseStdin();
      }
    }
    for (auto [idx, into, trunc] : {std::tuple{outIdx, &res.Stdout, &res.StdoutTruncated},
                                    std::tuple{errIdx, &res.Stderr, &res.StderrTruncated}}) {
      if (idx < 0 || fds[idx].revents == 0) continue;
      ssize_t r = ::read(fds[idx].fd, buf, sizeof buf);
      if (r > 0) {
        keep(*into, *trunc, buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (idx == outIdx) {
          p.CloseStdout();
        } else {
          p.CloseStderr();
        }
      }
    }
  }
  // Closes stdin in case the loop ended before all the input was written.
  p.CloseStdin();

  sigset_t pendingAfter;
  sigpending(&pendingAfter);
  // A zero timeout consumes a SIGPIPE left pending by this run before the old mask is restored, so
  // it is never delivered.
  if (sigismember(&pendingAfter, SIGPIPE) && !sigismember(&pendingBefore, SIGPIPE)) {
    const timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  // Kills and reaps the program, so that an I/O failure leaves no child behind.
  if (ioErr) {
    p.Kill();
    (void)p.Wait();
    return ioErr;
  }
  auto st = p.Wait();
  if (!st) return st.error();
  res.Status = *st;
  return res;
}

}  // namespace kavet::platform
