// The SSH client interface over the local OpenSSH programs: one background "ssh -M -N" master
// with a control socket in a private folder (mode 0700), and a short-lived ssh or scp run per
// command, upload and download that reuses the master. The context only supplies the
// reporter: a started program runs to its end. A user or host that an ssh program could read
// as an option (a leading "-", blanks, control characters) is refused before anything runs.
// One collection uses a client from one task at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"  // Duration
#include "shared/collect/ssh/client/client.h"

namespace kavet::platform {
class Subprocess;
}

namespace kavet::native {

inline constexpr int defaultSSHPort = 22;
inline constexpr auto sshMainConnectedPollInterval = std::chrono::milliseconds(500);

class Client;
using Option = std::function<void(Client&)>;

Option ServerPort(int port);
Option Username(std::string user);
Option IdentityFile(std::string path);
Option ExtraSSHArgs(std::vector<std::string> args);
Option ConnectTimeout(Duration timeout);
Option Verbose(bool verbose);

// Whether a line of the programs' output is one of their debug lines:
// (?i)^(openssh)|(debug\d+:).
bool isDebugLine(std::string_view line);
// The lines of text that are not debug lines, joined again with line feeds.
std::string stripDebugInfo(std::string_view text);
// The argument between single quotes, each quote inside written as '"'"'.
std::string quote(std::string_view arg);

class Client final : public client::SSHClient {
 public:
  explicit Client(std::string server_host);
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

  // The private local folder; empty before Connect and after Close.
  const std::string& WorkDir() const { return workDir_; }

  // internal: the argument lists, exposed for tests.
  std::vector<std::string> baseSSHCommand() const;
  std::vector<std::string> baseSCPCommand() const;

 private:
  friend Option ServerPort(int);
  friend Option Username(std::string);
  friend Option IdentityFile(std::string);
  friend Option ExtraSSHArgs(std::vector<std::string>);
  friend Option ConnectTimeout(Duration);
  friend Option Verbose(bool);
  friend Result<std::unique_ptr<Client>> NewClient(std::string,
                                                   const std::vector<Option>&);

  struct Master;  // the running master with its captured standard error

  Status waitForSSHMainConnected(const Context& ctx, std::shared_ptr<Master> m);
  Result<client::RunResult> runCommandLocally(const Context& ctx,
                                              const std::vector<std::string>& argv);
  std::string target(const std::string& path) const;

  std::string serverHost_;
  int serverPort_ = 0;
  std::string username_;
  std::string identityFile_;
  std::vector<std::string> extraSSHArgs_;
  Duration connectTimeout_{0};
  bool verbose_ = false;
  std::string sshFileName_;
  std::string scpFileName_;
  std::string workDir_;
  std::string controlSocketPath_;
  std::shared_ptr<Master> controlMainProcessCmd_;
  std::shared_ptr<Master> started_;  // the last master started, until Close
};

// A client for the host with the options applied in order; finds "ssh" and then "scp" on the
// search path. A user or host that is not a plain word is refused here.
Result<std::unique_ptr<Client>> NewClient(std::string server_host,
                                          const std::vector<Option>& opts = {});

}  // namespace kavet::native
