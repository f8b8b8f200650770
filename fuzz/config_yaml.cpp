// config.yaml of the application folder, read as the service reads it at start-up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "fuzz/fuzz_target.h"
#include "service/configuration/configuration.h"

using namespace kavet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept for the whole run (never destroyed, so the exit handler may still read it).
  static const std::string* const dir = [] {
    auto* d = new std::string((std::filesystem::temp_directory_path() /
                               ("kavet-fuzz-config-" + std::to_string(::getpid())))
                                  .string());
    std::filesystem::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return d;
  }();
  const std::string path = *dir + "/config.yaml";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  (void)configuration::FromFile(Context(), *dir);
  return 0;
}
