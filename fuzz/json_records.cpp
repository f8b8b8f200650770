// The five JSON inventory records (EC2, RDS, Azure, the hypervisor export's VM and the
// discovery tool's VM): the first byte picks the record type, the rest is the record.
#include <span>

#include "base/context.h"
#include "featureextractors/aws/ec2/ec2.h"
#include "featureextractors/aws/rds/rds.h"
#include "featureextractors/azure/azure.h"
#include "featureextractors/ldst/ldstvm/ldstvm.h"
#include "featureextractors/vclp/hvxvm/hvxvm.h"
#include "fuzz/fuzz_target.h"

using namespace kavet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> record(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: (void)featureextractors::ec2::ExtractFeatures(Context(), record); break;
    case 1: (void)featureextractors::rds::ExtractFeatures(Context(), record); break;
    case 2: (void)featureextractors::azure::ExtractFeatures(Context(), record); break;
    case 3: (void)featureextractors::hvxvm::ExtractFeatures(record); break;
    default: (void)featureextractors::ldstvm::ExtractFeatures(record); break;
  }
  return 0;
}
