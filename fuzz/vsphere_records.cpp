// A vSphere VM data record (its stored form, a complete gzip stream or plain XML): the record
// reader and every provider of the VM data extractor.
#include <span>

#include "featureextractors/vsphere/vmdata/vmdata.h"
#include "fuzz/fuzz_target.h"
#include "logging/applogger/applogger.h"

using namespace kavet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    featureextractors::vmdata::InitTables();
    return true;
  }();
  (void)init;
  (void)featureextractors::vmdata::ExtractFeatures(std::span<const uint8_t>(data, size),
                                                    applogger::Discard());
  return 0;
}
