#include "service/webserver/server/assesor/assesor.h"

#include "shared/assets/assess/assess.h"

namespace kavet::assesor {

Result<assess::Assessments> DefaultAssesor::AssessAll(const Context& ctx,
                                                      dataaccess::SORVIDALReader& reader,
                                                      const rules::Map& ruleMap) const {
  return assetassess::AssessAll(ctx, reader, ruleMap);
}

}  // namespace kavet::assesor
