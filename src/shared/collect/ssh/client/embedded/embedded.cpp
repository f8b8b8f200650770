#include "shared/collect/ssh/client/embedded/embedded.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>

#include "base/base64.h"
#include "base/channel.h"
#include "base/task.h"
#include "shared/collect/appfolder/appfolder.h"
#include "shared/collect/ssh/client/embedded/internal/dial.h"
#include "shared/collect/ssh/client/embedded/internal/knownhosts.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::embedded {

// The libssh session over our socket. Tasks use it one at a time (busy); the caller only ever
// shuts the socket down through its own duplicate, which stays open until the Conn goes, so
// the shutdown never reaches a reused descriptor.
struct Client::Conn {
  ssh_session session = nullptr;
  int ctl_fd = -1;
  std::mutex busy;
  bool closed = false;  // guarded by busy

  ~Conn() {
    if (session != nullptr) {
      if (!closed) ssh_disconnect(session);
      ssh_free(session);
    }
    if (ctl_fd >= 0) ::close(ctl_fd);
  }
  void Shutdown() const {
    if (ctl_fd >= 0) ::shutdown(ctl_fd, SHUT_RDWR);
  }
};

namespace {

using Conn = Client::Conn;


struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

std::string SessionError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return (e == nullptr || *e == '\0') ? std::string("unknown error") : std::string(e);
}

// Runs one blocking step in a task that holds the connection, racing the context. When the
// context ends first the socket is shut down so the step returns soon; its late result goes
// into the one-slot queue nobody reads.
template <class T>
std::optional<T> Race(const Context& ctx, const std::shared_ptr<Conn>& conn, WaitGroup& wg,
                      std::move_only_function<T()> step) {
  auto ch = std::make_shared<Channel<T>>(1);
  Go(
      "ssh-step",
      [ch, conn, step = std::move(step)]() mutable {
        std::lock_guard lock(conn->busy);
        try {
          ch->TrySend(step());
        } catch (const std::exception& e) {
          ch->TrySend(T(Errorf("internal error: %s", e.what())));
        }
      },
      wg);
  std::optional<T> got = ch->Receive(ctx);
  if (!got) conn->Shutdown();
  return got;
}

// --- keys --------------------------------------------------------------------------------

uint32_t ReadU32(const Bytes& b, size_t& off, bool& ok) {
  if (off + 4 > b.size()) {
    ok = false;
    return 0;
  }
  uint32_t v = (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) |
               (uint32_t(b[off + 2]) << 8) | uint32_t(b[off + 3]);
  off += 4;
  return v;
}

std::string ReadString(const Bytes& b, size_t& off, bool& ok) {
  uint32_t n = ReadU32(b, off, ok);
  if (!ok || off + n > b.size()) {
    ok = false;
    return {};
  }
  std::string s(b.begin() + off, b.begin() + off + n);
  off += n;
  return s;
}

// Whether the key text is one that needs a passphrase (OpenSSH, PKCS#8 or legacy PEM form).
bool IsEncryptedKey(std::string_view pem) {
  if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != pem.npos) return true;
  if (pem.find("Proc-Type: 4,ENCRYPTED") != pem.npos) return true;
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  size_t b = pem.find(kBegin);
  if (b == pem.npos) return false;
  size_t e = pem.find(kEnd, b);
  if (e == pem.npos) return false;
  std::string body;
  for (char c : pem.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (!std::isspace(static_cast<unsigned char>(c))) body += c;
  }
  auto blob = Base64Decode(body);
  if (!blob) return false;
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (blob->size() < kMagic.size() ||
      std::string_view(reinterpret_cast<const char*>(blob->data()), kMagic.size()) != kMagic) {
    return false;
  }
  size_t off = kMagic.size();
  bool ok = true;
  std::string cipher = ReadString(*blob, off, ok);
  return ok && cipher != "none";
}

// The key, tried without the passphrase first, then with it; the last attempt counts.
Result<KeyPtr> ParseKey(const Bytes& key, const std::string& passphrase) {
  std::string pem(key.begin(), key.end());
  ssh_key k = nullptr;
  int rc = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &k);
  bool with_passphrase = false;
  if (rc != SSH_OK && !passphrase.empty()) {
    with_passphrase = true;
    k = nullptr;
    rc = ssh_pki_import_privkey_base64(pem.c_str(), passphrase.c_str(), nullptr, nullptr, &k);
  }
  const bool encrypted = IsEncryptedKey(pem);
  explicit_bzero(pem.data(), pem.size());
  if (rc == SSH_OK && k != nullptr) return KeyPtr(k);
  if (k != nullptr) ssh_key_free(k);
  if (!encrypted) return NewError("ssh: no key found");
  if (with_passphrase) return NewError("x509: decryption password incorrect");
  return NewError("ssh: this private key is passphrase protected");
}

// The key type written at the start of a public key blob.
std::string BlobType(std::string_view b64) {
  auto blob = Base64Decode(b64);
  if (!blob) return {};
  size_t off = 0;
  bool ok = true;
  std::string t = ReadString(*blob, off, ok);
  return ok ? t : std::string();
}

// --- handshake ---------------------------------------------------------------------------

enum class Method { kNone, kPublicKey, kPassword };

struct Plan {
  Method method = Method::kNone;
  KeyPtr key;
  std::string password;
  std::string host;
  int port = 0;
  std::string known_hosts;
};

// libssh's "kex error : no match for method kex algos: server [...], client [...]" in the
// words callers look for.
Error HandshakeError(ssh_session s) {
  std::string e = SessionError(s);
  if (e.find("no match for method kex algos") != e.npos) {
    std::string detail;
    if (size_t p = e.find("server ["); p != e.npos) detail = "; " + e.substr(p);
    return Errorf("ssh: handshake failed: ssh: no common algorithm for key exchange%s", detail);
  }
  if (e.find("no match for method") != e.npos) {
    return Errorf("ssh: handshake failed: ssh: no common algorithm: %s", e);
  }
  return Errorf("ssh: handshake failed: %s", e);
}

Status CheckServerKey(ssh_session s, const Plan& plan) {
  ssh_key srv = nullptr;
  if (ssh_get_server_publickey(s, &srv) != SSH_OK || srv == nullptr) {
    return Errorf("ssh: handshake failed: no host key: %s", SessionError(s));
  }
  KeyPtr holder(srv);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(srv, &b64) != SSH_OK || b64 == nullptr) {
    return NewError("ssh: handshake failed: cannot read the host key");
  }
  internal::HostKey hk{.type = "", .base64 = b64};
  ssh_string_free_char(b64);
  hk.type = BlobType(hk.base64);
  if (hk.type.empty()) return NewError("ssh: handshake failed: cannot read the host key");
  if (plan.known_hosts.empty()) {
    return NewError(
        "ssh: handshake failed: no application folder for the host key record (known_hosts)");
  }
  Status st = internal::CheckHostKey(plan.known_hosts, plan.host, plan.port, hk);
  if (!st) return Errorf("ssh: handshake failed: %v", st.error());
  return Ok();
}

Status Handshake(ssh_session s, Plan plan) {
  if (ssh_connect(s) != SSH_OK) return HandshakeError(s);
  if (Status st = CheckServerKey(s, plan); !st) return st;

  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Ok();
  if (rc == SSH_AUTH_ERROR) return Errorf("ssh: handshake failed: %s", SessionError(s));
  const int offered = ssh_userauth_list(s, nullptr);
  std::string attempted = "none";
  rc = SSH_AUTH_DENIED;
  if (plan.method == Method::kPublicKey && (offered & SSH_AUTH_METHOD_PUBLICKEY) != 0) {
    attempted += " publickey";
    rc = ssh_userauth_publickey(s, nullptr, plan.key.get());
  } else if (plan.method == Method::kPassword && (offered & SSH_AUTH_METHOD_PASSWORD) != 0) {
    attempted += " password";
    rc = ssh_userauth_password(s, nullptr, plan.password.c_str());
  }
  plan.key.reset();
  explicit_bzero(plan.password.data(), plan.password.size());
  if (rc == SSH_AUTH_SUCCESS) return Ok();
  if (rc == SSH_AUTH_ERROR) return Errorf("ssh: handshake failed: %s", SessionError(s));
  return Errorf(
      "ssh: handshake failed: ssh: unable to authenticate, attempted methods [%s], no supported "
      "methods remain",
      attempted);
}

// --- channels ----------------------------------------------------------------------------

// One channel of the connection with what its callbacks record. Freed with the connection
// held, so no task uses the session meanwhile. The last owner may be a step task that ends
// after the caller has closed the connection: ssh_disconnect has freed the channel then.
struct ChannelBox {
  std::shared_ptr<Conn> conn;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::string exit_signal;

  ~ChannelBox() {
    if (ch == nullptr) return;
    std::lock_guard lock(conn->busy);
    if (conn->closed) return;
    // libssh keeps a freed channel until the server's close arrives and would then call the
    // callbacks that live in this box.
    ssh_remove_channel_callbacks(ch, &callbacks);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
};

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  static_cast<ChannelBox*>(userdata)->exit_signal = signal != nullptr ? signal : "";
}

// Opens a session channel and starts `command` on it (exec). Runs in a step task.
Status OpenExec(ChannelBox& box, const std::string& command) {
  ssh_session s = box.conn->session;
  if (box.conn->closed) return NewError("the SSH connection is closed");
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return NewError(SessionError(s));
  if (ssh_channel_open_session(ch) != SSH_OK) {
    std::string e = SessionError(s);
    ssh_channel_free(ch);
    return NewError(e);
  }
  box.ch = ch;
  ssh_callbacks_init(&box.callbacks);
  box.callbacks.userdata = &box;
  box.callbacks.channel_exit_signal_function = OnExitSignal;
  ssh_set_channel_callbacks(ch, &box.callbacks);
  if (!command.empty() && ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    return NewError(SessionError(s));
  }
  return Ok();
}

int SignalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"ABRT", 6},  {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},  {"ILL", 4},
      {"INT", 2},   {"KILL", 9},  {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11},
      {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
  for (const auto& [n, v] : kSignals) {
    if (n == name) return v;
  }
  return 0;
}

// Both outputs and how the command ended; the outputs are kept on failure too, for the error
// text.
struct ExecResult {
  ExecResult() = default;
  ExecResult(Error e) : err(std::move(e)) {}  // NOLINT: a failed step
  std::string out;
  std::string err_out;
  Error err;
};

// Starts the command, reads both streams until the remote end, then the exit status.
ExecResult RunExec(ChannelBox& box, const std::string& cmd) {
  ssh_session s = box.conn->session;
  ExecResult r;
  if (ssh_channel_request_exec(box.ch, cmd.c_str()) != SSH_OK) {
    r.err = NewError(SessionError(s));
    return r;
  }
  char buf[32768];
  for (;;) {
    bool got = false;
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      int n = ssh_channel_read_nonblocking(box.ch, buf, sizeof buf, is_stderr);
      if (n == SSH_ERROR) {
        r.err = NewError(SessionError(s));
        return r;
      }
      if (n > 0) {
        (is_stderr ? r.err_out : r.out).append(buf, static_cast<size_t>(n));
        got = true;
      }
    }
    if (got) continue;
    if (ssh_channel_is_eof(box.ch)) break;
    if (ssh_channel_poll_timeout(box.ch, 50, 0) == SSH_ERROR) {
      r.err = NewError(SessionError(s));
      return r;
    }
  }
  int status = ssh_channel_get_exit_status(box.ch);
  if (status > 0) {
    r.err = Errorf("Process exited with status %d", status);
  } else if (status < 0 && !box.exit_signal.empty()) {
    r.err = Errorf("Process exited with status %d from signal %s",
                   128 + SignalNumber(box.exit_signal), box.exit_signal);
  } else if (status < 0) {
    r.err = NewError("wait: remote command exited without exit status or exit signal");
  }
  return r;
}

// --- SCP over an exec channel --------------------------------------------------------------

// The shell word for a path: single-quoted, so the guest's shell expands nothing in it.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

Status WriteChannel(ssh_channel ch, ssh_session s, const char* data, size_t len) {
  size_t off = 0;
  while (off < len) {
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(len - off, 32768));
    int n = ssh_channel_write(ch, data + off, chunk);
    if (n == SSH_ERROR || n < 0) return NewError(SessionError(s));
    off += static_cast<size_t>(n);
  }
  return Ok();
}

Result<char> ReadByte(ssh_channel ch, ssh_session s) {
  char c = 0;
  int n = ssh_channel_read_timeout(ch, &c, 1, 0, -1);
  if (n == SSH_ERROR) return NewError(SessionError(s));
  if (n <= 0) return NewError("unexpected EOF");
  return c;
}

// Up to and without the line feed; at most 64 KiB, so a guest cannot make it unbounded.
Result<std::string> ReadLine(ssh_channel ch, ssh_session s) {
  std::string line;
  for (;;) {
    auto c = ReadByte(ch, s);
    if (!c) return c.error();
    if (*c == '\n') return line;
    if (line.size() >= 65536) return NewError("scp: response line too long");
    line += *c;
  }
}

// The remote scp's answer: 0 is fine; 1 and 2 are followed by its message.
Status ReadAck(ssh_channel ch, ssh_session s) {
  auto c = ReadByte(ch, s);
  if (!c) return c.error();
  if (*c == 0) return Ok();
  if (*c == 1 || *c == 2) {
    auto msg = ReadLine(ch, s);
    if (!msg) return msg.error();
    return NewError(*msg);
  }
  return Errorf("scp: unexpected response %q", std::string(1, *c));
}

bool ValidPermissions(std::string_view p) {
  if (p.size() < 3 || p.size() > 4) return false;
  return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '7'; });
}

Status ScpSend(ChannelBox& box, const std::string& perms, const std::string& name,
               const std::string& data) {
  ssh_session s = box.conn->session;
  if (Status st = ReadAck(box.ch, s); !st) return st;
  std::string mode = perms.size() == 3 ? "0" + perms : perms;
  std::string header = Sprintf("C%s %d %s\n", mode, static_cast<int64_t>(data.size()), name);
  if (Status st = WriteChannel(box.ch, s, header.data(), header.size()); !st) return st;
  if (Status st = ReadAck(box.ch, s); !st) return st;
  if (Status st = WriteChannel(box.ch, s, data.data(), data.size()); !st) return st;
  if (Status st = WriteChannel(box.ch, s, "\0", 1); !st) return st;
  if (Status st = ReadAck(box.ch, s); !st) return st;
  ssh_channel_send_eof(box.ch);
  return Ok();
}

Result<std::string> ScpReceive(ChannelBox& box, uint64_t max_bytes) {
  ssh_session s = box.conn->session;
  if (Status st = WriteChannel(box.ch, s, "\0", 1); !st) return st.error();
  for (;;) {
    auto kind = ReadByte(box.ch, s);
    if (!kind) return kind.error();
    auto line = ReadLine(box.ch, s);
    if (!line) return line.error();
    if (*kind == 1 || *kind == 2) return NewError(*line);
    if (*kind == 'T') {  // times: acknowledged and skipped
      if (Status st = WriteChannel(box.ch, s, "\0", 1); !st) return st.error();
      continue;
    }
    if (*kind == 'D') return NewError("scp: the source is a folder, not a file");
    if (*kind != 'C') return Errorf("scp: unexpected response %q", std::string(1, *kind) + *line);
    // "C<mode> <size> <name>"
    std::istringstream in(*line);
    std::string mode;
    unsigned long long size = 0;
    if (!(in >> mode >> size)) return Errorf("scp: malformed file line %q", "C" + *line);
    if (max_bytes > 0 && size > max_bytes) {
      return Errorf("the file is larger than the limit of %d bytes (%d bytes)", max_bytes, size);
    }
    if (Status st = WriteChannel(box.ch, s, "\0", 1); !st) return st.error();
    std::string data;
    data.reserve(static_cast<size_t>(std::min<unsigned long long>(size, 64ull << 20)));
    char buf[32768];
    while (data.size() < size) {
      uint32_t want =
          static_cast<uint32_t>(std::min<unsigned long long>(size - data.size(), sizeof buf));
      int n = ssh_channel_read_timeout(box.ch, buf, want, 0, -1);
      if (n == SSH_ERROR) return NewError(SessionError(s));
      if (n <= 0) return NewError("unexpected EOF");
      data.append(buf, static_cast<size_t>(n));
    }
    if (Status st = ReadAck(box.ch, s); !st) return st.error();
    if (Status st = WriteChannel(box.ch, s, "\0", 1); !st) return st.error();
    return data;
  }
}

void EnsureInit() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace

// --- options ---------------------------------------------------------------------------------

Option ServerPort(int port) {
  return [port](Client& c) { c.serverPort_ = port; };
}
Option Username(std::string user) {
  return [user = std::move(user)](Client& c) { c.username_ = user; };
}
Option Password(std::string password) {
  return [password = std::move(password)](Client& c) { c.password_ = password; };
}
Option Passphrase(std::string passphrase) {
  return [passphrase = std::move(passphrase)](Client& c) { c.passphrase_ = passphrase; };
}
Option PrivateKey(Bytes key) {
  return [key = std::move(key)](Client& c) { c.privateKey_ = key; };
}
Option ProxyAddress(std::string address) {
  return [address = std::move(address)](Client& c) { c.proxyAddress_ = address; };
}
Option ConnectionTimeout(Duration timeout) {
  return [timeout](Client& c) { c.connectionTimeout_ = timeout; };
}
Option SCPTimeout(Duration timeout) {
  return [timeout](Client& c) { c.scpTimeout_ = timeout; };
}
Option MaxDownloadBytes(uint64_t limit) {
  return [limit](Client& c) { c.maxDownloadBytes_ = limit; };
}

std::unique_ptr<Client> NewClient(std::string server_host, const std::vector<Option>& opts) {
  auto c = std::make_unique<Client>(std::move(server_host));
  for (const Option& o : opts) {
    if (o) o(*c);
  }
  return c;
}

void SetApplicationFolder(std::string dir) { appfolder::SetApplicationFolder(std::move(dir)); }

std::string KnownHostsFile() {
  const std::string dir = appfolder::ApplicationFolder();
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / "ssh" / "known_hosts").lexically_normal().string();
}

// --- Client ----------------------------------------------------------------------------------

Client::~Client() { tasks_.Wait(); }

Error Client::ExplainConnectError(const Error& err, bool tried_key) const {
  Error e = err;
  if (e.Message().find("unable to authenticate, attempted methods [none], no supported methods "
                       "remain") != std::string::npos) {
    // The hint follows the method that was tried: a key wins over a password.
    if (!tried_key && !password_.empty()) {
      e = Errorf(
          "password authentication might not supported by the ssh server, please check if "
          "PasswordAuthentication is disabled in `/etc/ssh/sshd_config`: %w",
          e);
    } else if (tried_key) {
      e = Errorf(
          "public key authentication might not supported by the ssh server, please check if "
          "PubkeyAuthentication is disabled in `/etc/ssh/sshd_config`: %w",
          e);
    }
  }
  Error wrapped = Errorf("connecting via SSH: %v", e);
  std::string lower = wrapped.Message();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view sub : authenticationErrorSubstrings) {
    if (lower.find(sub) != std::string::npos) {
      return internalerrors::NewAuthenticationError(wrapped);
    }
  }
  return wrapped;
}

Status Client::Connect(const Context& ctx) {
  if (sshClient_) return NewError("already connected");
  EnsureInit();

  Plan plan;
  if (!privateKey_.empty()) {
    auto key = ParseKey(privateKey_, passphrase_);
    if (!key) {
      return Errorf("getting SSH client's configuration: %w",
                    internalerrors::NewAuthenticationError(
                        Errorf("getting SSH client's auth methods: %v",
                               Errorf("loading private key: %v", key.error()))));
    }
    plan.method = Method::kPublicKey;
    plan.key = std::move(*key);
  } else if (!password_.empty()) {
    plan.method = Method::kPassword;
    plan.password = password_;
  }
  const bool tried_key = plan.method == Method::kPublicKey;
  plan.host = serverHost_;
  plan.port = serverPort_;
  plan.known_hosts = KnownHostsFile();

  if (ctx.IsDone()) return ctx.Err();
  const std::string address = internal::JoinHostPort(serverHost_, serverPort_);
  Result<int> fd = proxyAddress_.empty() ? internal::DialTCP(ctx, address, connectionTimeout_)
                                         : internal::DialSOCKS5(ctx, proxyAddress_, address);
  if (!fd) {
    if (ctx.IsDone()) return ctx.Err();
    return ExplainConnectError(Errorf("dialing: %v", fd.error()), tried_key);
  }

  auto conn = std::make_shared<Conn>();
  conn->ctl_fd = ::dup(*fd);
  if (conn->ctl_fd < 0) {
    ::close(*fd);
    return ExplainConnectError(Errorf("dialing: dup: %s", strerror(errno)), tried_key);
  }
  conn->session = ssh_new();
  if (conn->session == nullptr) {
    ::close(*fd);
    return ExplainConnectError(NewError("ssh: cannot make a session"), tried_key);
  }
  ssh_session s = conn->session;
  socket_t sock = *fd;
  bool no = false;
  int port = serverPort_;
  long timeout = 7L * 24 * 3600;  // the context is the limit; libssh's own must not end first
  ssh_options_set(s, SSH_OPTIONS_HOST, serverHost_.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, username_.c_str());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (!plan.known_hosts.empty()) {
    // Lets libssh prefer the recorded key's type; the check itself is ours.
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, plan.known_hosts.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, plan.known_hosts.c_str());
  }
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);  // libssh owns and closes this descriptor

  auto outcome = Race<Status>(ctx, conn, tasks_, [s, plan = std::move(plan)]() mutable {
    return Handshake(s, std::move(plan));
  });
  if (!outcome) return ctx.Err();
  if (!*outcome) {
    conn->Shutdown();
    return ExplainConnectError(outcome->error(), tried_key);
  }
  sshClient_ = std::move(conn);
  return Ok();
}

client::RunResult Client::RunCommand(const Context& ctx, const std::string& cmd) {
  if (!sshClient_) return {"", "", NewError("creating SSH session: not connected")};
  if (ctx.IsDone()) return {"", "", ctx.Err()};
  auto box = std::make_shared<ChannelBox>();
  box->conn = sshClient_;
  auto opened = Race<Status>(ctx, sshClient_, tasks_, [box] { return OpenExec(*box, ""); });
  if (!opened) return {"", "", ctx.Err()};
  if (!*opened) return {"", "", Errorf("creating SSH session: %v", opened->error())};

  auto ran = Race<ExecResult>(ctx, sshClient_, tasks_, [box, cmd] { return RunExec(*box, cmd); });
  if (!ran) return {"", "", ctx.Err()};
  if (ran->err) {
    return {"", "",
            Errorf("running command. Command: %s\nError: %v\nSTDOUT: %s\nSTDERR: %s", cmd, ran->err,
                   ran->out, ran->err_out)};
  }
  return {std::move(ran->out), std::move(ran->err_out), Error()};
}

Status Client::UploadFile(const Context& ctx, std::istream& src, const std::string& target,
                          const std::string& permissions) {
  if (!ValidPermissions(permissions)) {
    return Errorf("uploading to %q: invalid permissions %q: want 3 or 4 octal digits", target,
                  permissions);
  }
  std::string name = std::filesystem::path(target).filename().string();
  if (name.empty() || name.find('\n') != std::string::npos) {
    return Errorf("uploading to %q: the target names no file", target);
  }
  auto data = std::make_shared<std::string>(std::istreambuf_iterator<char>(src),
                                            std::istreambuf_iterator<char>());
  if (src.bad()) return Errorf("uploading to %q: reading the source failed", target);
  if (!sshClient_)
    return Errorf("creating an SCP client for upload: %v", NewError("not connected"));
  if (ctx.IsDone()) return ctx.Err();

  auto box = std::make_shared<ChannelBox>();
  box->conn = sshClient_;
  const std::string command = "scp -t -- " + ShellQuote(target);
  auto opened =
      Race<Status>(ctx, sshClient_, tasks_, [box, command] { return OpenExec(*box, command); });
  if (!opened) return ctx.Err();
  if (!*opened) return Errorf("creating an SCP client for upload: %v", opened->error());

  auto [tctx, cancel] = WithTimeoutCause(ctx, scpTimeout_, NewError("scp timed out"));
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_guard{cancel};
  if (tctx.IsDone()) {
    if (ctx.IsDone()) return ctx.Err();
    return Errorf("uploading to %q: %v: %w", target, tctx.Cause(), tctx.Err());
  }
  auto sent = Race<Status>(tctx, sshClient_, tasks_, [box, permissions, name, data] {
    return ScpSend(*box, permissions, name, *data);
  });
  if (!sent) {
    if (ctx.IsDone()) return ctx.Err();
    return Errorf("uploading to %q: %v: %w", target, tctx.Cause(), tctx.Err());
  }
  if (!*sent) return Errorf("uploading to %q: %v", target, sent->error());
  return Ok();
}

Status Client::DownloadFile(const Context& ctx, const std::string& src, std::ostream& dest) {
  if (!sshClient_)
    return Errorf("creating an SCP client for download: %v", NewError("not connected"));
  if (ctx.IsDone()) return ctx.Err();
  auto box = std::make_shared<ChannelBox>();
  box->conn = sshClient_;
  const std::string command = "scp -f -- " + ShellQuote(src);
  auto opened =
      Race<Status>(ctx, sshClient_, tasks_, [box, command] { return OpenExec(*box, command); });
  if (!opened) return ctx.Err();
  if (!*opened) return Errorf("creating an SCP client for download: %v", opened->error());

  auto [tctx, cancel] = WithTimeoutCause(ctx, scpTimeout_, NewError("scp timed out"));
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_guard{cancel};
  if (tctx.IsDone()) {
    if (ctx.IsDone()) return ctx.Err();
    return Errorf("downloading from %q: %v: %w", src, tctx.Cause(), tctx.Err());
  }
  auto got =
      Race<Result<std::string>>(tctx, sshClient_, tasks_, [box, max = maxDownloadBytes_] { return ScpReceive(*box, max); });
  if (!got) {
    if (ctx.IsDone()) return ctx.Err();
    return Errorf("downloading from %q: %v: %w", src, tctx.Cause(), tctx.Err());
  }
  if (!*got) return Errorf("downloading from %q: %v", src, got->error());
  dest.write((*got)->data(), static_cast<std::streamsize>((*got)->size()));
  dest.flush();
  if (!dest) return Errorf("downloading from %q: writing the destination failed", src);
  return Ok();
}

Status Client::Close() {
  if (!sshClient_) return Ok();
  std::lock_guard lock(sshClient_->busy);
  if (!sshClient_->closed) {
    ssh_disconnect(sshClient_->session);
    sshClient_->closed = true;
    // The duplicate keeps the connection open until the Conn goes: end it on the wire now.
    sshClient_->Shutdown();
  }
  return Ok();
}

bool KeyNeedsPassphrase(std::string_view pem) { return IsEncryptedKey(pem); }

}  // namespace kavet::embedded
