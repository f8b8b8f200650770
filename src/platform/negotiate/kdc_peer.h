// Test-only: the Kerberos test peer (scripts/peers/kdc.sh) for the login's tests. Start runs it
// in DIR (the test must run as root inside scripts/netns-run.sh), reads DIR/env and exports
// KRB5_CONFIG, KRB5_KTNAME and KRB5RCACHEDIR into this process, so that the acceptor finds the
// peer's keytab; the destructor stops the peer and removes the account overlay.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::negotiatetest {

class KDCPeer {
 public:
  // Why the peer cannot run here ("" when it can): not root, not isolated, packages missing.
  static std::string CannotRun() {
    if (::geteuid() != 0 || !testtools::NetworkIsolated()) {
      return "needs root inside scripts/netns-run.sh";
    }
    if (::access("/usr/sbin/krb5kdc", X_OK) != 0 || ::access("/usr/bin/kinit", X_OK) != 0) {
      return "the Kerberos peer needs krb5-kdc, krb5-admin-server and krb5-user "
             "(scripts/install-deps.sh)";
    }
    return "";
  }

  // The running peer, or none with the reason in *why.
  static std::unique_ptr<KDCPeer> Start(const std::string& dir, std::string* why) {
    auto p = std::unique_ptr<KDCPeer>(new KDCPeer(dir));
    testtools::Proc r = testtools::RunProc(
        {Script(), dir, "--owner", std::to_string(::getpid())});
    if (r.status != 0) {
      *why = "kdc.sh: " + r.err;
      return nullptr;
    }
    for (std::string line : testtools::Lines(testtools::ReadAll(dir + "/env"))) {
      if (line.starts_with("export ")) line.erase(0, 7);
      const size_t eq = line.find('=');
      if (eq != std::string::npos) p->env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const char* k : {"KRB5_CONFIG", "KRB5_KTNAME", "KRB5RCACHEDIR"}) {
      ::setenv(k, p->Env(k).c_str(), 1);
    }
    p->started_ = true;
    return p;
  }

  ~KDCPeer() {
    if (started_) (void)testtools::RunProc({Script(), "--stop", dir_});
  }

  // A value of DIR/env (passwords are plain text: random letters, digits and "x", "y").
  std::string Env(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
  }
  // A ticket for the user in FILE:DIR/cc.<user>; gives that cache's name.
  std::string Kinit(const std::string& user) const {
    testtools::Proc r = testtools::RunProc({Script(), "--kinit", dir_, user});
    return r.status == 0 ? Cc(user) : std::string();
  }
  std::string Cc(const std::string& user) const { return "FILE:" + dir_ + "/cc." + user; }
  const std::string& Dir() const { return dir_; }

  static std::string Script() { return std::string(KAVET_SOURCE_DIR) + "/scripts/peers/kdc.sh"; }

 private:
  explicit KDCPeer(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::map<std::string, std::string> env_;
  bool started_ = false;
};

}  // namespace kavet::negotiatetest
