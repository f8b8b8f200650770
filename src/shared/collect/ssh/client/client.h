// The SSH client interface through which the SSH guest collector reaches a guest: connect, run
// a command, copy a file to and from the guest, close. Implemented by the built-in client
// (embedded/) and the local ssh/scp program client. One caller uses a client at a time; every
// operation that takes a context returns the context's error as soon as it ends.
#pragma once

#include <iosfwd>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kavet::client {

// What RunCommand gives back: both outputs and the error (a non-zero exit status is one).
struct RunResult {
  std::string Stdout;
  std::string Stderr;
  Error Err;
};

class SSHClient {
 public:
  virtual ~SSHClient() = default;

  virtual Status Close() = 0;
  // Opens and authenticates the connection; needed before the other operations. A login
  // failure is an internalerrors::AuthenticationError somewhere in the error's chain.
  virtual Status Connect(const Context& ctx) = 0;
  // Copies the remote file's bytes into dest.
  virtual Status DownloadFile(const Context& ctx, const std::string& src, std::ostream& dest) = 0;
  // Runs the command line through the guest's login shell and waits for its end.
  virtual RunResult RunCommand(const Context& ctx, const std::string& cmd) = 0;
  // The host the client was made for.
  virtual std::string ServerHostname() const = 0;
  // Creates or replaces the remote file with src's bytes and the permissions (octal digits,
  // such as "0750").
  virtual Status UploadFile(const Context& ctx, std::istream& src, const std::string& target,
                            const std::string& permissions) = 0;
};

}  // namespace kavet::client
