// The vCenter test peer (scripts/peers/vcsim.sh) for one test: started in a scratch folder of
// its own, stopped with the test (and with this process, should it die), its env file read into
// Env. Test-only; the test target defines KAVET_SOURCE_DIR, and KAVET_VCSIM_BIN when CMake
// builds the peer.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::testtools {

class VCSimPeer {
 public:
  VCSimPeer() = default;
  VCSimPeer(const VCSimPeer&) = delete;
  VCSimPeer& operator=(const VCSimPeer&) = delete;

  // False when the peer did not start (the caller fails under CI and skips elsewhere).
  bool Start(const std::vector<std::string>& args = {"--tls"}) {
#ifdef KAVET_VCSIM_BIN
    if (std::getenv("KAVET_VCSIM_BIN") == nullptr && std::filesystem::exists(KAVET_VCSIM_BIN)) {
      setenv("KAVET_VCSIM_BIN", KAVET_VCSIM_BIN, 1);
    }
#endif
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavet-vcsim-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    root_ = tmpl;
    std::vector<std::string> argv = {script(), root_ + "/peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--owner", std::to_string(getpid())});
    if (RunProc(argv).status != 0) return false;
    for (const std::string& line : Lines(ReadAll(root_ + "/peer/env"))) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    started_ = !env_.empty();
    return started_;
  }
  ~VCSimPeer() {
    if (started_) (void)RunProc({script(), "--stop", root_ + "/peer"});
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  std::string Env(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
  }
  std::string Password() const { return ReadAll(Env("PEER_VC_PASSWORD_FILE")); }
  // The open vSphere sessions; -1 when the peer does not answer.
  int Sessions() const {
    Proc p = RunProc({"curl", "-sfk", "--max-time", "10", Env("PEER_VC_SESSIONS_URL")});
    if (p.status != 0 || p.out.empty()) return -1;
    return std::stoi(p.out);
  }

 private:
  static std::string script() { return std::string(KAVET_SOURCE_DIR) + "/scripts/peers/vcsim.sh"; }

  std::string root_;
  std::map<std::string, std::string> env_;
  bool started_ = false;
};

}  // namespace kavet::testtools
