/*
 * Runs commands and copies files over SSH by driving the system ssh and scp programs. NewClient
 * applies options, rejects user and host names that could pass for options, and resolves both
 * programs on PATH. Connect then starts a master ssh process in a private temporary folder and
 * polls "ssh -O check" on its control socket until it answers, ends or times out. RunCommand,
 * UploadFile and DownloadFile reuse that socket through ControlPath, each as a child process whose
 * output is checked and stripped of the -v debug lines. Close asks the master to exit, ends it and
 * deletes the folder.
 */
#include "shared/collect/ssh/client/native/native.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

#include "base/format.h"
#include "platform/process.h"
#include "re2/re2.h"
#include "reporter/reporter.h"

namespace kavet::native {

namespace {

// Matching is case-insensitive. It takes a line that starts with "openssh" or that holds "debug"
// followed by digits and a colon anywhere, e.g. "debug1: Reading configuration".
const RE2& debugLinePattern() {
  static const RE2 re("(?i)^(openssh)|(debug\\d+:)");
  return re;
}

std::string ErrnoText(int e) { return std::strerror(e); }

// The full path of the program on PATH, as exec would find it.
Result<std::string> lookPath(const std::string& name) {
  // An unset PATH behaves like an empty one, and an empty entry means the current folder, so both
  // search ".".
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = '.';
    std::string full = dir + "/" + name;
    struct stat st {};
    // Only regular files this process may execute qualify; the first such entry in PATH order
    // wins.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) {
      return full;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Errorf("exec: %q: executable file not found in $PATH", name);
}

// A user or host name that no ssh program could take for an option or split into words.
Status checkWord(std::string_view what, const std::string& v) {
  // An empty value passes. Bytes 0x00 to 0x20 and 0x7f are refused, while bytes from 0x80 up pass.
  if (!v.empty() && v[0] == '-') return Errorf("invalid %s %q: it must not begin with \"-\"", what, v);
  for (unsigned char c : v) {
    if (c <= 0x20 || c == 0x7f) {
      return Errorf("invalid %s %q: it must not hold white space or control characters", what, v);
    }
  }
  return Ok();
}

bool shouldShowLineToUser(std::string_view line) { return !isDebugLine(line); }

// The line without carriage returns and with a line feed; empty when nothing but blanks stays.
std::string crRemover(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c != '\r') out.push_back(c);
  }
  bool blank = true;
  for (char c : out) {
    if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
  }
  if (blank) return {};
  return std::string(line) + "\n";
}

// One write of a program's output, cut at line feeds; the lines that pass go to stderr.
void writeFiltered(std::string_view chunk) {
  size_t start = 0;
  while (true) {
    // Each piece between line feeds is judged alone; the empty piece after a final line feed is
    // dropped as blank by crRemover.
    size_t nl = chunk.find('\n', start);
    std::string_view line =
        chunk.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (shouldShowLineToUser(line)) {
      std::string out = crRemover(line);
      if (!out.empty()) (void)!std::fwrite(out.data(), 1, out.size(), stderr);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += " ";
    out += argv[i];
  }
  return out;
}

void reportCmdStart(const Context& ctx, const std::vector<std::string>& argv) {
  std::string list = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) list += " ";
    // Each argument is shell-quoted for the report, so an argument with spaces still reads as one.
    list += quote(argv[i]);
  }
  list += "]";
  reporter::FromContextOrDiscard(ctx)->PlainText("STARTED " + list);
}

void reportCmdFinish(const Context& ctx, const Error& err) {
  reporter::FromContextOrDiscard(ctx)->PlainText(
      Sprintf("FINISHED => %s", err ? err.Message() : std::string("SUCCESS")));
}

std::string exitText(const platform::ExitStatus& s) {
  // A signal, when set, is reported instead of the exit code.
  if (s.Signal != 0) return Sprintf("signal: %s", std::string(::strsignal(s.Signal)));
  return Sprintf("exit status %d", s.ExitCode);
}

// A file below dir named prefix plus a random suffix; its path, or the error.
Result<std::string> makeTempFile(const std::string& dir, const std::string& prefix, int* fd_out) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Errorf("open %s: %s", dir + "/" + prefix, ErrnoText(errno));
  // With no fd_out the descriptor is closed and only the empty file remains, for a later program
  // to write over.
  if (fd_out) {
    *fd_out = fd;
  } else {
    ::close(fd);
  }
  return tmpl;
}

}  // namespace

bool isDebugLine(std::string_view line) {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), debugLinePattern());
}

// Keeps the non-debug lines joined by line feeds, and the empty last piece is kept too, so
// "debug1: x\nPermission denied\n" gives "Permission denied\n".
std::string stripDebugInfo(std::string_view text) {
  std::string out;
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!isDebugLine(line)) {
      if (!first) out += "\n";
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Wraps the argument in single quotes for a POSIX shell and turns each quote into '"'"' (close,
// quoted quote, reopen), so it's becomes 'it'"'"'s'.
std::string quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Each option is a setter that NewClient runs on the new Client, in the order given.
Option ServerPort(int port) {
  return [port](Client& c) { c.serverPort_ = port; };
}
Option Username(std::string user) {
  return [user = std::move(user)](Client& c) { c.username_ = user; };
}
Option IdentityFile(std::string path) {
  return [path = std::move(path)](Client& c) { c.identityFile_ = path; };
}
Option ExtraSSHArgs(std::vector<std::string> args) {
  return [args = std::move(args)](Client& c) { c.extraSSHArgs_ = args; };
}
Option ConnectTimeout(Duration timeout) {
  return [timeout](Client& c) { c.connectTimeout_ = timeout; };
}
Option Verbose(bool verbose) {
  return [verbose](Client& c) { c.verbose_ = verbose; };
}

// The master process, the tasks that drain its output and the one that waits for its end.
struct Client::Master {
  std::unique_ptr<platform::Subprocess> proc;
  std::mutex mu;  // guards stderrBuf and exit
  std::string stderrBuf;
  std::optional<Result<platform::ExitStatus>> exit;
  std::thread errReader, outReader, waiter;

  // The process is killed before the joins, because the readers stop only at the end of its output
  // and the waiter only when Wait returns.
  ~Master() {
    if (proc) proc->Kill();
    if (errReader.joinable()) errReader.join();
    if (outReader.joinable()) outReader.join();
    if (waiter.joinable()) waiter.join();
  }
  std::string Stderr() {
    std::lock_guard lock(mu);
    return stderrBuf;
  }
  // Copies the exit result into out once the waiter has stored it; returns false while the process
  // still runs.
  bool Ended(std::optional<Result<platform::ExitStatus>>* out) {
    std::lock_guard lock(mu);
    if (!exit) return false;
    *out = exit;
    return true;
  }
};

Client::Client(std::string server_host) : serverHost_(std::move(server_host)) {}

Client::~Client() { (void)Close(); }

// The command is user@host, then -p only for a non-default port, the control socket, the extra
// arguments and always -v. Callers append -O commands or the remote command after -v.
std::vector<std::string> Client::baseSSHCommand() const {
  std::vector<std::string> argv = {sshFileName_, Sprintf("%s@%s", username_, serverHost_)};
  if (serverPort_ != defaultSSHPort) {
    argv.push_back("-p");
    argv.push_back(std::to_string(serverPort_));
  }
  argv.push_back("-o");
  argv.push_back("ControlPath=" + controlSocketPath_);
  argv.insert(argv.end(), extraSSHArgs_.begin(), extraSSHArgs_.end());
  argv.push_back("-v");
  return argv;
}

// Like the ssh command, but scp takes the port as -P and gets no user@host; target() adds that to
// the remote path.
std::vector<std::string> Client::baseSCPCommand() const {
  std::vector<std::string> argv = {scpFileName_};
  if (serverPort_ != defaultSSHPort) {
    argv.push_back("-P");
    argv.push_back(std::to_string(serverPort_));
  }
  argv.push_back("-o");
  argv.push_back("ControlPath=" + controlSocketPath_);
  argv.insert(argv.end(), extraSSHArgs_.begin(), extraSSHArgs_.end());
  argv.push_back("-v");
  return argv;
}

std::string Client::target(const std::string& path) const {
  return Sprintf("%s@%s:%s", username_, serverHost_, path);
}

Status Client::Connect(const Context& ctx) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "kavet-sshXXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Errorf("creating work dir: %v", Errorf("mkdtemp: %s", ErrnoText(errno)));
  }
  workDir_ = tmpl;
  controlSocketPath_ = workDir_ + "/controlmain.sock";

  std::vector<std::string> argv = baseSSHCommand();
  if (!identityFile_.empty()) {
    argv.push_back("-i");
    argv.push_back(identityFile_);
  }
  // -M makes this process the control master and -N runs no remote command, so it only holds the
  // connection.
  argv.push_back("-M");
  argv.push_back("-N");
  if (verbose_) reportCmdStart(ctx, argv);

  // The master outlives this call, so it does not run under the caller's context.
  platform::SpawnOptions so;
  so.SearchPath = false;
  auto proc = platform::Subprocess::Start(Background(), argv, so);
  if (!proc) return Errorf("starting main ssh process: %v", proc.error());
  auto m = std::make_shared<Master>();
  m->proc = std::move(*proc);
  m->proc->CloseStdin();
  const bool verbose = verbose_;
  Master* raw = m.get();
  // The tasks hold no reference: the Master joins them when it goes.
  auto drain = [raw, verbose](int fd, bool keep) {
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (keep) {
        std::lock_guard lock(raw->mu);
        raw->stderrBuf.append(buf, static_cast<size_t>(n));
      }
      if (verbose) writeFiltered(std::string_view(buf, static_cast<size_t>(n)));
    }
  };
  m->errReader = std::thread([drain, fd = raw->proc->StderrFd()] { drain(fd, true); });
  m->outReader = std::thread([drain, fd = raw->proc->StdoutFd()] { drain(fd, false); });
  m->waiter = std::thread([raw] {
    Result<platform::ExitStatus> r = raw->proc->Wait();
    std::lock_guard lock(raw->mu);
    raw->exit = std::move(r);
  });
  // Stored before the wait, so Close can end and reap the master even when connecting fails.
  started_ = m;
  return waitForSSHMainConnected(ctx, m);
}

Status Client::waitForSSHMainConnected(const Context& ctx, std::shared_ptr<Master> m) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> check = baseSSHCommand();
  check.push_back("-O");
  check.push_back("check");
  platform::RunOptions ro;
  ro.Spawn.SearchPath = false;
  ro.MaxOutputBytes = 1 << 20;
  // Polls "ssh -O check" until it succeeds, the master ends or connectTimeout_ passes. A zero
  // timeout skips the loop and reports a timeout at once. ctx is used only for reporting.
  while (std::chrono::steady_clock::now() - start < connectTimeout_) {
    Result<platform::ProcessResult> r = platform::RunProcess(Background(), check, ro);
    if (r && r->Status.Success()) {
      // Only a master that passed the check becomes controlMainProcessCmd_, which Close later
      // tells to exit.
      controlMainProcessCmd_ = m;
      if (verbose_) {
        reporter::FromContextOrDiscard(ctx)->PlainText(
            Sprintf("main SSH process is connected: &{Pid:%d}", int64_t(m->proc->Pid())));
      }
      return Ok();
    }
    std::optional<Result<platform::ExitStatus>> exit;
    if (m->Ended(&exit)) {
      std::string result = "<nil>";
      // The result is "<nil>" when the master exited with success, its exit text when it failed,
      // and the Wait error when waiting failed.
      if (*exit && !(*exit)->Success()) result = exitText(**exit);
      if (!*exit) result = exit->error().Message();
      return Errorf("connecting to %s@%s. Error: %s\nSTDERR: %s", username_, serverHost_, result,
                    stripDebugInfo(m->Stderr()));
    }
    std::this_thread::sleep_for(sshMainConnectedPollInterval);
  }
  const std::string errText = stripDebugInfo(m->Stderr());
  // Killed on timeout; the waiter and readers finish when the Master is released.
  m->proc->Kill();
  return Errorf("timed out connecting to %s@%s. STDERR: %s", username_, serverHost_, errText);
}

Result<client::RunResult> Client::runCommandLocally(const Context& ctx,
                                                    const std::vector<std::string>& argv) {
  if (verbose_) reportCmdStart(ctx, argv);
  platform::RunOptions ro;
  ro.Spawn.SearchPath = false;
  Result<platform::ProcessResult> r = platform::RunProcess(Background(), argv, ro);
  Error err;
  std::string out, errout;
  if (!r) {
    err = r.error();
  } else {
    out = r->Stdout;
    errout = r->Stderr;
    // A non-zero exit or a signal is an error even though the process ran.
    if (!r->Status.Success()) err = NewError(exitText(r->Status));
  }
  if (verbose_) {
    writeFiltered(out);
    writeFiltered(errout);
    reportCmdFinish(ctx, err);
  }
  if (err) {
    // The error text carries the raw output, debug lines included; only a successful result has
    // its stderr stripped.
    return Errorf("running command. Command: %s\nError: %v\nSTDOUT: %s\nSTDERR: %s",
                  joinArgs(argv), err, out, errout);
  }
  return client::RunResult{out, stripDebugInfo(errout), Error()};
}

client::RunResult Client::RunCommand(const Context& ctx, const std::string& cmd) {
  std::vector<std::string> argv = baseSSHCommand();
  // The remote command is one argument after -v. ssh hands it to the remote shell, so callers
  // quote inside it as UploadFile does.
  argv.push_back(cmd);
  Result<client::RunResult> r = runCommandLocally(ctx, argv);
  if (!r) return client::RunResult{"", "", r.error()};
  return *r;
}

Status Client::UploadFile(const Context& ctx, std::istream& src, const std::string& targetPath,
                          const std::string& permissions) {
  int fd = -1;
  // The temporary file lives in workDir_, so Connect must have run. The file is not deleted here
  // but goes with the folder on Close.
  Result<std::string> tmp = makeTempFile(workDir_, "uploadFile", &fd);
  if (!tmp) {
    return Errorf("dumping src into a file for uploading: %v",
                  Errorf("creating temp file: %v", tmp.error()));
  }
  Status wrote = Ok();
  char buf[65536];
  while (wrote && src) {
    // The last read is short and sets failbit, which ends the loop after its gcount bytes are
    // written; bad() below tells a read error from the end of input.
    src.read(buf, sizeof buf);
    std::streamsize n = src.gcount();
    for (std::streamsize off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        wrote = Errorf("writing to temp file: %v", Errorf("write %s: %s", *tmp, ErrnoText(errno)));
        break;
      }
      off += w;
    }
  }
  if (wrote && src.bad()) wrote = Errorf("writing to temp file: %v", NewError("reading the source failed"));
  if (wrote && ::fsync(fd) != 0) {
    wrote = Errorf("syncing tempfile: %v", Errorf("sync %s: %s", *tmp, ErrnoText(errno)));
  }
  ::close(fd);
  if (!wrote) return Errorf("dumping src into a file for uploading: %v", wrote.error());

  std::vector<std::string> argv = baseSCPCommand();
  argv.push_back(*tmp);
  argv.push_back(target(targetPath));
  if (Result<client::RunResult> r = runCommandLocally(ctx, argv); !r) {
    return Errorf("running SCP upload command. Command: %s\nError: %v", joinArgs(argv), r.error());
  }
  // Both arguments are single-quoted so the remote shell takes each as one word, e.g. chmod '0644'
  // '/tmp/my file'.
  const std::string chmod = "chmod " + quote(permissions) + " " + quote(targetPath);
  if (client::RunResult r = RunCommand(ctx, chmod); r.Err) {
    return Errorf("setting file permissions. Command: %s\nError: %v", chmod, r.Err);
  }
  return Ok();
}

Status Client::DownloadFile(const Context& ctx, const std::string& src, std::ostream& dest) {
  // Only the name is needed: scp writes into the empty file, which is then copied to dest.
  Result<std::string> tempFileName = makeTempFile(workDir_, "downloadFile", nullptr);
  if (!tempFileName) return Errorf("creating temp file: %v", tempFileName.error());
  std::vector<std::string> argv = baseSCPCommand();
  argv.push_back(target(src));
  argv.push_back(*tempFileName);
  if (Result<client::RunResult> r = runCommandLocally(ctx, argv); !r) {
    return Errorf("running SCP download command. Command: %s\nError: %v", joinArgs(argv),
                  r.error());
  }
  std::ifstream in(*tempFileName, std::ios::binary);
  if (!in) {
    return Errorf("reading the downloaded file: %v",
                  Errorf("opening source file: %v", Errorf("open %s: %s", *tempFileName,
                                                           ErrnoText(errno))));
  }
  dest << in.rdbuf();
  dest.flush();
  if (!dest) {
    return Errorf("reading the downloaded file: %v",
                  Errorf("copying file into writer: %v", NewError("write failed")));
  }
  return Ok();
}

Status Client::Close() {
  std::vector<std::string> msgs;
  if (controlMainProcessCmd_) {
    // Asks the master over the control socket to exit. A failure is noted, but the master is
    // killed anyway.
    std::vector<std::string> argv = baseSSHCommand();
    argv.push_back("-O");
    argv.push_back("exit");
    platform::RunOptions ro;
    ro.Spawn.SearchPath = false;
    ro.MaxOutputBytes = 1 << 20;
    Result<platform::ProcessResult> r = platform::RunProcess(Background(), argv, ro);
    if (!r || !r->Status.Success()) {
      msgs.push_back(Sprintf("failed sending \"exit\" ctl code to ssh main: %s",
                             r ? exitText(r->Status) : r.error().Message()));
    }
    controlMainProcessCmd_->proc->Kill();
    controlMainProcessCmd_.reset();
  }
  // Ends and reaps a master that never connected too.
  started_.reset();
  if (!workDir_.empty()) {
    std::error_code ec;
    // Removes the control socket and any upload or download temporary files along with the folder.
    std::filesystem::remove_all(workDir_, ec);
    if (ec) {
      msgs.push_back(Sprintf("failed removing local working directory %q: %s", workDir_,
                             ec.message()));
    }
    workDir_.clear();
  }
  if (msgs.empty()) return Ok();
  std::string text;
  // All failures are returned together, one per line.
  for (size_t i = 0; i < msgs.size(); ++i) text += (i ? "\n" : "") + msgs[i];
  return NewError(text);
}

Result<std::unique_ptr<Client>> NewClient(std::string server_host, const std::vector<Option>& opts) {
  auto c = std::unique_ptr<Client>(new Client(std::move(server_host)));
  // Options run in order, so a later one overrides an earlier one; empty options are skipped.
  for (const Option& o : opts) {
    if (o) o(*c);
  }
  if (Status st = checkWord("user", c->username_); !st) return st.error();
  if (Status st = checkWord("host", c->serverHost_); !st) return st.error();
  // Both programs are resolved once here, which is why every spawn uses SearchPath false.
  Result<std::string> ssh = lookPath("ssh");
  if (!ssh) return ssh.error();
  Result<std::string> scp = lookPath("scp");
  if (!scp) return scp.error();
  c->sshFileName_ = *ssh;
  c->scpFileName_ = *scp;
  return c;
}

}  // namespace kavet::native
