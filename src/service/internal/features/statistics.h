// Per-feature extraction counts of the stored VM items, by raw data type, as the statistics job
// reads them from the store. Kept in its own namespace (`internalfeatures`) so that it does not
// collide with the feature registry's `features` namespace. Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace kavet::internalfeatures {

struct Statistics {
  std::string FeatureID;
  std::string RDIType;  // a raw data type
  int64_t ErrorCount = 0;
  int64_t SuccessCount = 0;
};

}  // namespace kavet::internalfeatures
