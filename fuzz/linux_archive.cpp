// A Linux collection archive (tar or gzip tar) read into artifacts with every parser run, then
// extracted whole and fingerprinted, as the GuestLinux chain and the SSH collector do.
#include <string_view>

#include "base/context.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/bash/extractor.h"
#include "fuzz/fuzz_target.h"
#include "logging/applogger/applogger.h"

using namespace kavet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const applogger::Logger log = applogger::Discard();
  if (auto c = artifacts::ReadTarFromReader(archive, log)) {
    for (auto& [type, list] : *c) {
      auto p = artifacts::ParsersByType().find(type);
      if (p == artifacts::ParsersByType().end()) continue;
      for (auto& art : list) {
        std::string_view content(reinterpret_cast<const char*>(art->Content.data()), art->Content.size());
        p->second(log, *art, content);
      }
    }
  }
  (void)featureextractors::bash::ExtractFeatures(archive, log);
  (void)featureextractors::bash::ExtractFingerprints(Context(), archive, "fuzz");
  return 0;
}
