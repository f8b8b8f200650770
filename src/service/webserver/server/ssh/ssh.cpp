#include "service/webserver/server/ssh/ssh.h"

#include "shared/collect/ssh/client/embedded/embedded.h"

namespace kavet::ssh {

namespace {

class embeddedFactory final : public Factory {
 public:
  std::unique_ptr<client::SSHClient> SSHCertificates(const std::string& host, int port,
                                                     const std::string& user,
                                                     const std::string& passphrase,
                                                     const Bytes& privateKey) const override {
    return embedded::NewClient(host, {embedded::ServerPort(port), embedded::Username(user),
                                      embedded::Passphrase(passphrase),
                                      embedded::PrivateKey(privateKey)});
  }
  std::unique_ptr<client::SSHClient> SSHUserPassword(const std::string& host, int port,
                                                     const std::string& user,
                                                     const std::string& password) const override {
    return embedded::NewClient(
        host, {embedded::ServerPort(port), embedded::Username(user), embedded::Password(password)});
  }
};

}  // namespace

std::shared_ptr<const Factory> defaultFactory() {
  static const auto factory = std::make_shared<const embeddedFactory>();
  return factory;
}

}  // namespace kavet::ssh
