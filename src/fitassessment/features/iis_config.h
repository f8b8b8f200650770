// The model of a guest's IIS configuration file (applicationHost.config) as the IIS extractor
// reads it: sites with their applications, virtual directories and bindings, the application
// pools and the defaults. ParseIISAppsConfiguration reads it from XML text coming from a guest:
// through LoadGuestXML (guest_xml.h): no DTD processing, no entity expansion beyond the
// predefined ones, a size cap, and a declared encoding other than UTF-8 refused.
// Plain data; the parser is reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fitassessment/features/types.h"

namespace kavet::features {

struct IISBinding {
  ::kavet::features::Protocol Protocol;  // attribute "protocol"
  std::string BindingInformation;        // attribute "bindingInformation"
};

struct IISApplication {
  std::string Path;                                    // attribute "path"
  std::string ApplicationPool;                         // attribute "applicationPool"
  std::vector<IISVirtualDirectory> VirtualDirectories;  // elements "virtualDirectory"
};

struct IISSite {
  std::string Name;                           // attribute "name"
  std::vector<IISApplication> Applications;   // elements "application"
  std::vector<IISBinding> Bindings;           // "bindings>binding"
  IISApplication ApplicationDefaults;         // "applicationDefaults"
};

struct IISApplicationHost {
  std::vector<IISSite> Sites;                            // "sites>site"
  std::vector<IISApplicationPool> ApplicationPools;      // "applicationPools>add"
  IISApplicationPool ApplicationPoolDefaults;            // "applicationPools>applicationPoolDefaults"
  IISApplication ApplicationDefaults;                    // "sites>applicationDefaults"
};

struct IISAppsConfiguration {
  IISApplicationHost ApplicationHost;  // "system.applicationHost" below the root element
};

// Larger texts are refused before parsing.
inline constexpr size_t kMaxIISConfigurationBytes = 64 << 20;

// Reads the configuration. Element and attribute names match exactly; other elements,
// attributes and text are skipped. An element that fills a single record and occurs more than
// once fills the same record again (its attributes replace, its lists grow).
Result<IISAppsConfiguration> ParseIISAppsConfiguration(std::string_view xml);

}  // namespace kavet::features
