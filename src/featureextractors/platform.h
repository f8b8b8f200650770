// The platform a machine runs on, told from its hardware vendor text; the Linux and Windows
// machine extractors use it for the "Platform" feature. Stateless.
#pragma once

#include "base/error.h"
#include "fitassessment/features/feature.h"

namespace kavet::featureextractors {

// "VMware" when the vendor text contains "vmware" in any case (tested first), else
// "Velmora Cloud" when it contains "velmora"; the vendor's evidence, confidence 3. Any other
// text gives ErrorFeatureDataMissing for "Platform"; a value that is not text a type error.
Result<features::FeaturePtr> ExtractPlatformFromHardwareVendor(
    const features::Feature& hardwareVendor);

}  // namespace kavet::featureextractors
