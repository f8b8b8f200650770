// A Windows collection archive (zip, tar or gzip tar): every feature and the WMI collector's
// fingerprints.
#include <string_view>

#include "base/context.h"
#include "featureextractors/powershell/extractor.h"
#include "fuzz/fuzz_target.h"
#include "logging/applogger/applogger.h"

using namespace kavet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  (void)featureextractors::powershell::ExtractFeatures(archive, applogger::Discard());
  (void)featureextractors::powershell::ExtractFingerprints(Context(), archive, "");
  return 0;
}
