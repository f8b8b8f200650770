#include "platform/process.h"

#include <cstdio>
#include <cstdlib>

namespace kavet::platform {

void ExitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace kavet::platform
