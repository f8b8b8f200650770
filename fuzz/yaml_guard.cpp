// The guest YAML guard and the decoders behind it (the IIS summaries).
#include <string_view>

#include "featureextractors/powershell/guest_yaml.h"
#include "fuzz/fuzz_target.h"

using namespace kavet::featureextractors::powershell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)checkGuestYAML(text);
  (void)decodeYAMLTextMap(text);
  (void)decodePathsInfo(text);
  return 0;
}
