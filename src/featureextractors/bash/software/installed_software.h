// The installed-software extractor: every workload the detectors find in a Linux collection
// archive becomes one "InstalledSoftware" item tied to the machine by the self relation
// "VMOfInstalledSoftware". It is registered for "GuestLinux" under the name "func1". Stateless;
// safe from any thread.
#pragma once

#include <functional>
#include <map>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "featureextractors/bash/software/workloads.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "logging/applogger/applogger.h"

namespace kavet::featureextractors::bash {

using DetectorFunc =
    std::function<workloads::WorkloadCollection(const features::ArtifactsCollection&)>;
using installedSoftwareProvider =
    std::function<Result<features::FeaturePtr>(const workloads::Workload&)>;

// Feature ID to provider, 4 entries: name, running, version (lenient parse) and path.
const std::map<features::FeatureID, installedSoftwareProvider, std::less<>>&
installedSoftwareFeatureExtractors();

// Parses the archive, runs the detector function and adds one item per workload. Fails only
// with the archive reader's error.
Status installedSoftwareExtractor(const DetectorFunc& detect, const dataitem::RawDataItem& rdi,
                                  ExtractionResult& result, const applogger::Logger& log);

// The registered form ("func1"): the context's logger and the built-in detectors.
Status InstalledSoftwareExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                                  ExtractionResult& result);

}  // namespace kavet::featureextractors::bash
