// The SSH clients of the credential test: one for a private key (decrypted with the passphrase
// when it does not parse without one) and one for a password, both over the built-in client and
// set up with nothing but host, port, user and secret (no proxy, no time-outs of their own).
// The factory has no state; any thread may use it.
#pragma once

#include <memory>
#include <string>

#include "base/format.h"  // Bytes
#include "shared/collect/ssh/client/client.h"

namespace kavet::ssh {

class Factory {
 public:
  virtual ~Factory() = default;
  virtual std::unique_ptr<client::SSHClient> SSHCertificates(const std::string& host, int port,
                                                             const std::string& user,
                                                             const std::string& passphrase,
                                                             const Bytes& privateKey) const = 0;
  virtual std::unique_ptr<client::SSHClient> SSHUserPassword(const std::string& host, int port,
                                                             const std::string& user,
                                                             const std::string& password) const = 0;
};

// The built-in client's factory.
std::shared_ptr<const Factory> defaultFactory();

}  // namespace kavet::ssh
