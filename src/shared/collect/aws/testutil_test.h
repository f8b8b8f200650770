// The checkout's top folder for the AWS tests, which run its scripts (the botocore oracle, the
// shape generator, the moto peer): KAVET_SOURCE_DIR when set, else found from the test binary.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace kavet::awstest {

inline std::string SourceDir() {
  if (const char* d = std::getenv("KAVET_SOURCE_DIR")) return d;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, n);
  return exe.substr(0, exe.rfind('/')) + "/" + KAVET_SOURCE_FROM_TEST;
}

}  // namespace kavet::awstest
