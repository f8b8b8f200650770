// Test-only: a registry tree that turns the service's login off (AllowAnonymousAuthentication
// = 1), for tests that start the service. The service honours only a tree owned by root and
// writable by nobody else, so the switch works when the test runs as root (or as the mapped
// root of scripts/netns-run.sh).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kavet::testtools {

// Makes the tree below `root` (created as needed) and gives `root`, the value of
// KAVET_REGISTRY_ROOT.
inline std::string AnonymousLoginRegistry(const std::string& root) {
  const std::string key = root + "/SOFTWARE/Velmora/KAVET";
  std::filesystem::create_directories(key);
  for (const std::string& p : {root, root + "/SOFTWARE", root + "/SOFTWARE/Velmora", key}) {
    ::chmod(p.c_str(), 0755);
  }
  const std::string value = key + "/AllowAnonymousAuthentication";
  std::ofstream(value) << "dword:00000001";
  ::chmod(value.c_str(), 0644);
  return root;
}

}  // namespace kavet::testtools
