// The Tomcat extractor of "GuestLinux" items: the servers that the archive's inner tomcat.tar
// describes (artifact "Tomcat") become "TomcatServer" items, each deployed application a
// "TomcatApplication" item below its server. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "featureextractors/bash/providers.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/linux_artifacts.h"

namespace kavet::featureextractors::bash {

// The registered extractor ("TomcatFeatureExtractor").
Status TomcatFeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                              ExtractionResult& result);

// The features of one server: TomcatServerDir, TomcatProcess, TomcatVersion, TomcatServerConf.
dataitem::FeatureOrErrorMap tomcatServerFeatures(const features::TomcatServerInfo& server);

}  // namespace kavet::featureextractors::bash
