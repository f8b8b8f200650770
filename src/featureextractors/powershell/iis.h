// The IIS extractor of "GuestWindows" items: when the collection archive shows IIS installed,
// its applicationHost.config copy becomes one "IISSite" item per site and one "IISApp" item per
// application, with the application pool, the virtual directories' web.config copies and the
// collector's path summaries as features. Items come in the order site, its applications, next
// site; each application is tied to its site, and the machine to the sites by one self relation.
// Guest-given names (copy names in the YAML summaries) are only looked up as archive entries,
// never opened as files. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/powershell/archive.h"
#include "fitassessment/features/iis_config.h"

namespace kavet::featureextractors::powershell {

// The registered extractor ("iisFeatureExtractor", the second of "GuestWindows").
Status iisFeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                           ExtractionResult& result);

// The configuration from iis/configs/applicationHost.config.
Result<features::IISAppsConfiguration> extractAppsConfiguration(const archive& files);
// Errors are wrapped as "parsing iis/applicationHost.config: %w".
Result<features::IISAppsConfiguration> parseIISApplicationHost(std::string_view text);

// The decoded web.config copy: whether root>location>system.webServer>aspNetCore is present.
struct webConfig {
  bool AspNetCore = false;
};
Result<webConfig> parseWebConfig(std::string_view text);

// The web.config path of a physical path: joined with "/", cleaned as a slash-separated path,
// then every "/" turned into "\" (a backslash is an ordinary character to the join).
std::string webConfigPath(std::string_view physicalPath);

// The application item's pool: from the application, else the site's applicationDefaults,
// else the server's; the identity type falls back to applicationPoolDefaults.
Result<features::FeaturePtr> appApplicationPool(const features::IISApplication& app,
                                                const features::IISAppsConfiguration& cfg,
                                                const features::IISSite& site);
Result<features::FeaturePtr> webConfigs(const archive& files, const features::IISApplication& app);
Result<features::FeaturePtr> pathInfos(const archive& files, const features::IISApplication& app);

// Registers iisFeatureExtractor for "GuestWindows".
void RegisterIIS();

}  // namespace kavet::featureextractors::powershell
