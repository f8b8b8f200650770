// The built-in SSH and SCP client (libssh underneath). We dial ourselves (direct, or through a
// SOCKS5 proxy) and hand the socket to libssh; each blocking protocol step runs in a task of
// its own that races the caller's context, and when the context ends first the socket is shut
// down so libssh returns and the step's late result is dropped (the connection is then gone).
// Error texts are the adapter's own, written by outcome, so that callers and users see the
// same words whatever the library says. Host keys: the first key an address presents is
// recorded in <application folder>/ssh/known_hosts and a different one later is refused.
// Passwords, keys and passphrases never reach an error text. One caller uses a Client at a
// time; the host-key record is shared by every client of the process.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"  // Bytes, Duration
#include "base/waitgroup.h"
#include "shared/collect/ssh/client/client.h"

namespace kavet::embedded {

// Texts of an error that mark a login failure (compared in lower case).
inline constexpr std::array<std::string_view, 6> authenticationErrorSubstrings = {
    "unable to authenticate",
    "this private key is passphrase protected",
    "common algorithm for key exchange",
    "no key found",
    "decryption password incorrect",
    "x509"};

// The application folder whose ssh/known_hosts holds the host keys. Until it is set, the folder
// is $KAVET_APP_DIR, else %ProgramData%/Velmora/kavet. Call before clients connect.
void SetApplicationFolder(std::string dir);
// The record's path; empty when no application folder is known.
std::string KnownHostsFile();

class Client;
using Option = std::function<void(Client&)>;

Option ServerPort(int port);
Option Username(std::string user);
Option Password(std::string password);
Option Passphrase(std::string passphrase);
Option PrivateKey(Bytes key);
Option ProxyAddress(std::string address);
Option ConnectionTimeout(Duration timeout);
Option SCPTimeout(Duration timeout);
// Downloads of more bytes than this are refused from the size the server announces, before any
// data is read (0: no limit).
Option MaxDownloadBytes(uint64_t limit);

class Client final : public client::SSHClient {
 public:
  explicit Client(std::string server_host) : serverHost_(std::move(server_host)) {}
  // Waits for the client's tasks, which end soon after a step's context ended.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Close() override;
  Status Connect(const Context& ctx) override;
  Status DownloadFile(const Context& ctx, const std::string& src, std::ostream& dest) override;
  client::RunResult RunCommand(const Context& ctx, const std::string& cmd) override;
  std::string ServerHostname() const override { return serverHost_; }
  Status UploadFile(const Context& ctx, std::istream& src, const std::string& target,
                    const std::string& permissions) override;

  struct Conn;  // the open connection, shared with the step tasks

 private:
  friend Option ServerPort(int);
  friend Option Username(std::string);
  friend Option Password(std::string);
  friend Option Passphrase(std::string);
  friend Option PrivateKey(Bytes);
  friend Option ProxyAddress(std::string);
  friend Option ConnectionTimeout(Duration);
  friend Option SCPTimeout(Duration);
  friend Option MaxDownloadBytes(uint64_t);

  Error ExplainConnectError(const Error& err, bool tried_key) const;

  std::string serverHost_;
  int serverPort_ = 0;
  std::string username_;
  std::string password_;
  std::string passphrase_;
  Bytes privateKey_;
  std::string proxyAddress_;
  Duration scpTimeout_{0};
  uint64_t maxDownloadBytes_ = 0;
  Duration connectionTimeout_{0};
  std::shared_ptr<Conn> sshClient_;  // set by the first successful Connect, kept after Close
  WaitGroup tasks_;
};

// A client for the host with the options applied in order; nothing else has a default.
// Whether a private key's text needs a passphrase (OpenSSH, PKCS#8 or legacy PEM form).
bool KeyNeedsPassphrase(std::string_view pem);

std::unique_ptr<Client> NewClient(std::string server_host, const std::vector<Option>& opts = {});

}  // namespace kavet::embedded
