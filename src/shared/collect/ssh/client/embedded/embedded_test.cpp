// The built-in client against Debian's OpenSSH server and microsocks, started by the peer
// scripts inside the namespaces the test launcher (scripts/netns-run.sh) gives every case.
#include "shared/collect/ssh/client/embedded/embedded.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "testing/files.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::embedded {
namespace {

using internalerrors::AuthenticationError;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kScripts = std::string(KAVET_SOURCE_DIR) + "/scripts/peers/";

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// The shell assignments of a peer's env file.
std::map<std::string, std::string> ReadEnv(const std::string& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

// One peer script's server in a folder of its own; stopped when the object goes.
class Peer {
 public:
  Peer(std::string script, std::string dir) : script_(std::move(script)), dir_(std::move(dir)) {}
  ~Peer() {
    if (started_)
      (void)std::system((kScripts + script_ + " --stop '" + dir_ + "' >/dev/null 2>&1").c_str());
  }
  bool Start(const std::string& args = "") {
    // The server goes with this process, also when a case crashes.
    const std::string cmd = kScripts + script_ + " '" + dir_ + "' " + args + " --owner " +
                            std::to_string(::getpid()) + " >'" + dir_ + ".log' 2>&1";
    started_ = std::system(cmd.c_str()) == 0;
    if (started_) env_ = ReadEnv(dir_ + "/env");
    return started_;
  }
  bool Rekey() {
    return std::system((kScripts + script_ + " --rekey '" + dir_ + "' >/dev/null 2>&1").c_str()) ==
           0;
  }
  std::string Log() const { return testtools::ReadAll(dir_ + ".log"); }
  std::string Get(const std::string& k) const {
    auto it = env_.find(k);
    return it == env_.end() ? std::string() : it->second;
  }
  int Port() const { return std::atoi(Get("PEER_PORT").c_str()); }
  std::string File(const std::string& k) const { return testtools::ReadAll(Get(k)); }

 private:
  std::string script_;
  std::string dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

// This process's established TCP connections (IPv4) whose remote port is `port`.
int EstablishedTo(int port) {
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    const size_t colon = remote.find(':');
    if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port &&
        state == "01") {
      ++n;
    }
  }
  return n;
}

// Missing peers fail under CI and skip elsewhere.
#define REQUIRE_PEER(ok, peer)                                                        \
  do {                                                                                \
    if (!(ok)) {                                                                      \
      if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")   \
        FAIL() << "peer did not start: " << (peer).Log();                             \
      GTEST_SKIP() << "peer did not start (run through scripts/netns-run.sh as root " \
                      "with openssh-server and microsocks installed): "               \
                   << (peer).Log();                                                   \
    }                                                                                 \
  } while (0)

class EmbeddedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetApplicationFolder(app_.path());
    sshd_ = std::make_unique<Peer>("sshd.sh", peers_.path() + "/sshd");
  }
  void TearDown() override { SetApplicationFolder(""); }

  // A client for the peer with the peer's port and user, then `extra`.
  std::unique_ptr<Client> For(const Peer& p, std::vector<Option> extra) {
    std::vector<Option> opts = {ServerPort(p.Port()), Username(p.Get("PEER_USER")),
                                SCPTimeout(seconds(300))};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewClient(p.Get("PEER_HOST"), opts);
  }
  Option PeerPassword(const Peer& p) { return Password(p.File("PEER_PASSWORD_FILE")); }
  Option KeyOf(const Peer& p, const char* var) {
    std::string k = p.File(var);
    return PrivateKey(Bytes(k.begin(), k.end()));
  }

  testtools::TempDir app_;
  testtools::TempDir peers_{0755};
  std::unique_ptr<Peer> sshd_;
};

TEST_F(EmbeddedClientTest, ConnectRunAndStateRules) {
  REQUIRE_PEER(sshd_->Start(), *sshd_);
  auto c = For(*sshd_, {PeerPassword(*sshd_)});
  EXPECT_EQ(c->ServerHostname(), "127.0.0.1");
  ASSERT_TRUE(c->Connect(Context())) << c->Connect(Context()).error().Message();

  auto r = c->RunCommand(Context(), "echo out; echo err >&2; whoami");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Stdout, "out\n" + sshd_->Get("PEER_USER") + "\n");
  EXPECT_EQ(r.Stderr, "err\n");

  // Large outputs on both streams at once do not stall each other.
  r = c->RunCommand(
      Context(),
      "head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Stdout.size(), 3000000u);
  EXPECT_EQ(r.Stderr.size(), 3000000u);

  // A non-zero exit: empty outputs; the text holds the command, the status and both outputs.
  r = c->RunCommand(Context(), "echo partial; echo bad >&2; exit 3");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.Err.Message(),
            "running command. Command: echo partial; echo bad >&2; exit 3\nError: Process exited "
            "with status 3\nSTDOUT: partial\n\nSTDERR: bad\n");
  r = c->RunCommand(Context(), "kill -TERM $$");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(Contains(r.Err.Message(), "Process exited with status 143 from signal TERM"))
      << r.Err.Message();

  // The connection carries sessions one after another.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(c->RunCommand(Context(), "echo " + std::to_string(i)).Stdout,
              std::to_string(i) + "\n");

  auto again = c->Connect(Context());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already connected");
  ASSERT_EQ(EstablishedTo(sshd_->Port()), 1);
  EXPECT_TRUE(c->Close());
  // Closed means closed on the wire, while the client object still lives.
  EXPECT_EQ(EstablishedTo(sshd_->Port()), 0);
  EXPECT_EQ(c->Connect(Context()).error().Message(), "already connected");
  EXPECT_TRUE(c->Close());
}

TEST_F(EmbeddedClientTest, CredentialOutcomes) {
  REQUIRE_PEER(sshd_->Start(), *sshd_);
  const std::string enc_passphrase = sshd_->File("PEER_ENC_KEY_PASSPHRASE_FILE");
  const std::string password = sshd_->File("PEER_PASSWORD_FILE");
  const std::string garbage =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::vector<Option> opts;
    bool ok;
    std::string text;   // the whole error text, or a part of it after '~'
    bool config_error;  // inside "getting SSH client's configuration: "
  };
  std::vector<Case> cases;
  cases.push_back({"password", {Password(password)}, true, "", false});
  cases.push_back({"wrong password",
                   {Password("wrong")},
                   false,
                   "connecting via SSH: ssh: handshake failed: ssh: unable to authenticate, "
                   "attempted methods [none password], no supported methods remain",
                   false});
  {
    // The peer's host key is a key the server does not authorize.
    std::string stranger = testtools::ReadAll(peers_.path() + "/sshd/host_key");
    cases.push_back({"refused key",
                     {PrivateKey(Bytes(stranger.begin(), stranger.end())), Password(password)},
                     false,
                     "connecting via SSH: ssh: handshake failed: ssh: unable to authenticate, "
                     "attempted methods [none publickey], no supported methods remain",
                     false});
  }
  cases.push_back({"key wins over a wrong password",
                   {KeyOf(*sshd_, "PEER_KEY_FILE"), Password("wrong")},
                   true,
                   "",
                   false});
  cases.push_back({"key with passphrase",
                   {KeyOf(*sshd_, "PEER_ENC_KEY_FILE"), Passphrase(enc_passphrase)},
                   true,
                   "",
                   false});
  cases.push_back({"plain key with a needless passphrase",
                   {KeyOf(*sshd_, "PEER_KEY_FILE"), Passphrase("x")},
                   true,
                   "",
                   false});
  cases.push_back({"key needs a passphrase",
                   {KeyOf(*sshd_, "PEER_ENC_KEY_FILE")},
                   false,
                   "getting SSH client's configuration: getting SSH client's auth methods: loading "
                   "private key: ssh: this private key is passphrase protected",
                   true});
  cases.push_back({"wrong passphrase",
                   {KeyOf(*sshd_, "PEER_ENC_KEY_FILE"), Passphrase("nope")},
                   false,
                   "getting SSH client's configuration: getting SSH client's auth methods: loading "
                   "private key: x509: decryption password incorrect",
                   true});
  cases.push_back({"unreadable key",
                   {PrivateKey(Bytes(garbage.begin(), garbage.end()))},
                   false,
                   "getting SSH client's configuration: getting SSH client's auth methods: loading "
                   "private key: ssh: no key found",
                   true});
  cases.push_back({"no credential",
                   {},
                   false,
                   "connecting via SSH: ssh: handshake failed: ssh: unable to authenticate, "
                   "attempted methods [none], no supported methods remain",
                   false});
  for (Case& c : cases) {
    auto client = For(*sshd_, std::move(c.opts));
    Status st = client->Connect(Context());
    EXPECT_EQ(st.has_value(), c.ok) << c.name << ": " << (st ? "" : st.error().Message());
    if (c.ok) {
      EXPECT_EQ(client->RunCommand(Context(), "echo ok").Stdout, "ok\n") << c.name;
      continue;
    }
    if (st) continue;
    const Error& err = st.error();
    EXPECT_EQ(err.Message(), c.text) << c.name;
    EXPECT_TRUE(Is<AuthenticationError>(err)) << c.name;
    // The configuration wrapper stays outside the authentication error.
    EXPECT_EQ(dynamic_cast<const AuthenticationError*>(err.Node()) == nullptr, c.config_error)
        << c.name;
    EXPECT_FALSE(Contains(err.Message(), password)) << c.name;
    EXPECT_FALSE(Contains(err.Message(), enc_passphrase)) << c.name;
    // A failed Connect may be tried again.
    EXPECT_NE(client->Connect(Context()).error().Message(), "already connected") << c.name;
  }
}

TEST_F(EmbeddedClientTest, MethodsTheServerDoesNotOfferGetAHint) {
  Peer nopw("sshd.sh", peers_.path() + "/nopw");
  Peer nokey("sshd.sh", peers_.path() + "/nokey");
  REQUIRE_PEER(nopw.Start("--port 2231 --no-password-auth"), nopw);
  REQUIRE_PEER(nokey.Start("--port 2232 --no-pubkey-auth"), nokey);
  struct Case {
    const char* name;
    Peer* peer;
    bool key;
    bool password;
    const char* hint;  // empty: none
  };
  const Case cases[] = {
      {"password refused", &nopw, false, true,
       "password authentication might not supported by the ssh server, please check if "
       "PasswordAuthentication is disabled in `/etc/ssh/sshd_config`: "},
      {"key refused", &nokey, true, false,
       "public key authentication might not supported by the ssh server, please check if "
       "PubkeyAuthentication is disabled in `/etc/ssh/sshd_config`: "},
      // The key is what was tried, so the hint is about keys.
      {"key and password, key refused", &nokey, true, true,
       "public key authentication might not supported by the ssh server, please check if "
       "PubkeyAuthentication is disabled in `/etc/ssh/sshd_config`: "},
  };
  for (const Case& c : cases) {
    std::vector<Option> opts;
    if (c.key) opts.push_back(KeyOf(*c.peer, "PEER_KEY_FILE"));
    if (c.password) opts.push_back(PeerPassword(*c.peer));
    auto client = For(*c.peer, std::move(opts));
    Status st = client->Connect(Context());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(),
              std::string("connecting via SSH: ") + c.hint +
                  "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none], "
                  "no supported methods remain")
        << c.name;
    EXPECT_TRUE(Is<AuthenticationError>(st.error())) << c.name;
  }
  // The methods the server does offer still work.
  auto ok = For(nopw, {KeyOf(nopw, "PEER_KEY_FILE")});
  EXPECT_TRUE(ok->Connect(Context()));
}

TEST_F(EmbeddedClientTest, NoCommonKeyExchangeIsAnAuthenticationError) {
  // libssh 0.10 has no sntrup761.
  REQUIRE_PEER(sshd_->Start("--kex sntrup761x25519-sha512@openssh.com"), *sshd_);
  auto c = For(*sshd_, {PeerPassword(*sshd_)});
  Status st = c->Connect(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "connecting via SSH: ssh: handshake failed: ssh: no common algorithm for key exchange"))
      << st.error().Message();
  EXPECT_TRUE(Is<AuthenticationError>(st.error()));
}

TEST_F(EmbeddedClientTest, FileTransfers) {
  REQUIRE_PEER(sshd_->Start(), *sshd_);
  auto c = For(*sshd_, {PeerPassword(*sshd_)});
  ASSERT_TRUE(c->Connect(Context()));
  const std::string home = sshd_->Get("PEER_HOME");

  std::string blob(1 << 20, '\0');
  std::mt19937 rng(7);
  for (char& ch : blob) ch = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string path;
    std::string perms;
    std::string data;
    std::string want_mode;
  };
  const Case cases[] = {
      {"binary, 0750", home + "/blob", "0750", blob, "750"},
      {"empty file, three digits", home + "/empty", "644", "", "644"},
      // Quotes, blanks and shell syntax in the path reach the guest as plain text.
      {"awkward name", home + "/a b'c $(touch pwned)", "0600", "x\n", "600"},
  };
  for (const Case& k : cases) {
    std::istringstream in(k.data);
    Status up = c->UploadFile(Context(), in, k.path, k.perms);
    ASSERT_TRUE(up) << k.name << ": " << up.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(k.path.c_str(), &st), 0) << k.name;
    EXPECT_EQ(Sprintf("%o", st.st_mode & 0777), k.want_mode) << k.name;
    std::ostringstream out;
    Status down = c->DownloadFile(Context(), k.path, out);
    ASSERT_TRUE(down) << k.name << ": " << down.error().Message();
    EXPECT_TRUE(out.str() == k.data) << k.name;
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/pwned"));

  // A missing remote file carries the remote scp's message.
  std::ostringstream sink;
  Status missing = c->DownloadFile(Context(), home + "/nothing", sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            Sprintf("downloading from %q: scp: %s/nothing: No such file or directory",
                    home + "/nothing", home));

  // A permission text that is not octal is refused before anything is sent.
  for (const char* bad : {"0789", "rwx", "", "07500", "0x1"}) {
    std::istringstream in("data");
    Status st = c->UploadFile(Context(), in, home + "/refused", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(Contains(st.error().Message(),
                         Sprintf("uploading to %q: invalid permissions", home + "/refused")))
        << st.error().Message();
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/refused"));
  // A refused upload target (a folder that does not exist) gives the remote message.
  std::istringstream in("data");
  Status nodir = c->UploadFile(Context(), in, home + "/no/such/dir/f", "0644");
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(Contains(nodir.error().Message(), "No such file or directory"))
      << nodir.error().Message();
  // The connection still serves.
  EXPECT_EQ(c->RunCommand(Context(), "echo still").Stdout, "still\n");

  // A download limit refuses a larger file from the size the server announces.
  auto capped = For(*sshd_, {PeerPassword(*sshd_), MaxDownloadBytes(1000)});
  ASSERT_TRUE(capped->Connect(Context()));
  std::ostringstream big;
  Status refused = capped->DownloadFile(Context(), home + "/blob", big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Contains(refused.error().Message(),
                       "the file is larger than the limit of 1000 bytes (1048576 bytes)"))
      << refused.error().Message();
  EXPECT_TRUE(big.str().empty());
  std::ostringstream small;
  ASSERT_TRUE(capped->DownloadFile(Context(), home + "/a b'c $(touch pwned)", small));
  EXPECT_EQ(small.str(), "x\n");
}

TEST_F(EmbeddedClientTest, WithoutSCPTimeoutEveryTransferFails) {
  REQUIRE_PEER(sshd_->Start(), *sshd_);
  auto c = NewClient(
      sshd_->Get("PEER_HOST"),
      {ServerPort(sshd_->Port()), Username(sshd_->Get("PEER_USER")), PeerPassword(*sshd_)});
  ASSERT_TRUE(c->Connect(Context()));
  const std::string path = sshd_->Get("PEER_HOME") + "/f";
  std::istringstream in("data");
  Status up = c->UploadFile(Context(), in, path, "0644");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(),
            Sprintf("uploading to %q: scp timed out: context deadline exceeded", path));
  EXPECT_TRUE(IsErr(up.error(), ErrDeadlineExceeded()));
  std::ostringstream out;
  Status down = c->DownloadFile(Context(), "/etc/hostname", out);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(),
            "downloading from \"/etc/hostname\": scp timed out: context deadline exceeded");
  // Nothing was sent, and the connection is still there.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(c->RunCommand(Context(), "echo alive").Stdout, "alive\n");
}

TEST_F(EmbeddedClientTest, ContextEndsWhileACommandRuns) {
  REQUIRE_PEER(sshd_->Start(), *sshd_);
  auto c = For(*sshd_, {PeerPassword(*sshd_)});
  ASSERT_TRUE(c->Connect(Context()));
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = c->RunCommand(ctx, "sleep 30");
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(IsErr(r.Err, ErrDeadlineExceeded())) << r.Err.Message();
  EXPECT_EQ(r.Err.Message(), "context deadline exceeded");
  // Cancelled before the start: the context's error at once.
  auto [done, cancel2] = WithCancel(Context());
  cancel2();
  EXPECT_TRUE(IsErr(c->RunCommand(done, "true").Err, ErrCanceled()));
  std::istringstream in("x");
  EXPECT_TRUE(IsErr(c->UploadFile(done, in, "/tmp/x", "0644").error(), ErrCanceled()));
  // The client's tasks end: destroying it does not wait long.
  start = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

// A listener that takes connections and answers with `greeting` (nothing: it stalls).
class FakeServer {
 public:
  explicit FakeServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!greeting_.empty()) {
      thread_ = std::thread([this] {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)!::write(c, greeting_.data(), greeting_.size());
        ::close(c);
      });
    }
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(EmbeddedClientTest, BadPeersAndClosedPorts) {
  {
    // A server that never speaks: the handshake returns when the context ends.
    FakeServer stalled("");
    auto c = NewClient("127.0.0.1", {ServerPort(stalled.port()), Username("u"), Password("p")});
    auto [ctx, cancel] = WithTimeout(Context(), milliseconds(400));
    auto start = std::chrono::steady_clock::now();
    Status st = c->Connect(ctx);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsErr(st.error(), ErrDeadlineExceeded())) << st.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    c.reset();  // its task has ended
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  }
  {
    // A server that is not SSH: an error, no hang, no authentication error.
    FakeServer http("HTTP/1.0 400 Bad Request\r\n\r\n");
    auto c = NewClient("127.0.0.1", {ServerPort(http.port()), Username("u"), Password("p")});
    auto [ctx, cancel] = WithTimeout(Context(), seconds(20));
    Status st = c->Connect(ctx);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("connecting via SSH: ssh: handshake failed: "))
        << st.error().Message();
    EXPECT_FALSE(IsErr(st.error(), ErrDeadlineExceeded()));
    EXPECT_FALSE(Is<AuthenticationError>(st.error()));
  }
  {
    // A closed port: bound, never listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    auto c = NewClient("127.0.0.1", {ServerPort(port), Username("u"), Password("p"),
                                     ConnectionTimeout(seconds(2))});
    Status st = c->Connect(Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().Message(),
        Sprintf("connecting via SSH: dialing: dial tcp 127.0.0.1:%d: connect: Connection refused",
                port));
    EXPECT_FALSE(Is<AuthenticationError>(st.error()));
    ::close(fd);
  }
}

TEST_F(EmbeddedClientTest, HostKeysAreRecordedAndAChangeIsRefused) {
  REQUIRE_PEER(sshd_->Start("--port 2240"), *sshd_);
  ASSERT_TRUE(For(*sshd_, {PeerPassword(*sshd_)})->Connect(Context()));
  const std::string file = app_.path() + "/ssh/known_hosts";
  const std::string host_pub = testtools::ReadAll(peers_.path() + "/sshd/host_key.pub");
  std::istringstream pub(host_pub);
  std::string type, b64;
  pub >> type >> b64;
  EXPECT_EQ(testtools::ReadAll(file), "[127.0.0.1]:2240 " + type + " " + b64 + "\n");
  EXPECT_EQ(KnownHostsFile(), file);
  // The same key again, from a new client (a new process would read the same file).
  ASSERT_TRUE(For(*sshd_, {PeerPassword(*sshd_)})->Connect(Context()));

  ASSERT_TRUE(sshd_->Rekey());
  Status st = For(*sshd_, {PeerPassword(*sshd_)})->Connect(Context());
  ASSERT_FALSE(st);
  const std::string msg = st.error().Message();
  EXPECT_TRUE(
      msg.starts_with("connecting via SSH: ssh: handshake failed: host key mismatch for "
                      "127.0.0.1:2240: the server presents SHA256:"))
      << msg;
  EXPECT_TRUE(Contains(msg, ", but " + file + " records SHA256:")) << msg;
  EXPECT_FALSE(Is<AuthenticationError>(st.error()));
  EXPECT_EQ(testtools::ReadAll(file), "[127.0.0.1]:2240 " + type + " " + b64 + "\n");
}

TEST_F(EmbeddedClientTest, IPv6LiteralAndProxy) {
  Peer v6("sshd.sh", peers_.path() + "/v6");
  REQUIRE_PEER(v6.Start("--listen ::1 --port 2250"), v6);
  auto c = For(v6, {PeerPassword(v6)});
  Status st = c->Connect(Context());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(c->RunCommand(Context(), "echo v6").Stdout, "v6\n");
  EXPECT_TRUE(Contains(testtools::ReadAll(app_.path() + "/ssh/known_hosts"), "[::1]:2250 "));

  REQUIRE_PEER(sshd_->Start(), *sshd_);
  Peer socks("socks.sh", peers_.path() + "/socks");
  REQUIRE_PEER(socks.Start(), socks);
  // With a proxy only the context limits the dial: a connection timeout that no dial could
  // meet does not apply.
  auto p = For(*sshd_, {PeerPassword(*sshd_), ProxyAddress(socks.Get("PEER_SOCKS")),
                        ConnectionTimeout(std::chrono::nanoseconds(1))});
  st = p->Connect(Context());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(p->RunCommand(Context(), "echo proxied").Stdout, "proxied\n");
  // Also to an IPv6 literal through the proxy.
  auto p6 = For(v6, {PeerPassword(v6), ProxyAddress(socks.Get("PEER_SOCKS"))});
  st = p6->Connect(Context());
  EXPECT_TRUE(st) << st.error().Message();

  // The proxy cannot reach the server: its refusal, as a dial error.
  auto refused = NewClient("127.0.0.1", {ServerPort(1), Username("u"), Password("p"),
                                         ProxyAddress(socks.Get("PEER_SOCKS"))});
  st = refused->Connect(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(Sprintf(
      "connecting via SSH: dialing: socks connect tcp %s->127.0.0.1:1: ", socks.Get("PEER_SOCKS"))))
      << st.error().Message();
  // No proxy listening.
  auto noproxy = NewClient("127.0.0.1", {ServerPort(sshd_->Port()), Username("u"), Password("p"),
                                         ProxyAddress("127.0.0.1:1")});
  st = noproxy->Connect(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "connecting via SSH: dialing: dial tcp 127.0.0.1:1: connect: Connection refused");
}

}  // namespace
}  // namespace kavet::embedded
