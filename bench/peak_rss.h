// Peak-RSS and CPU-time probes for the one-run benchmarks: the peak is reset through
// /proc/self/clear_refs before a run and read back from VmHWM after it. Bench-only.
#pragma once

#include <malloc.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kavet::benchrss {

// A "Vm...:" figure of /proc/self/status in KiB; -1 when absent.
inline int64_t statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Hands free heap back to the system, resets the peak RSS to the current RSS and returns the
// current RSS in KiB.
inline int64_t resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKiB("VmRSS");
}

inline double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kavet::benchrss
