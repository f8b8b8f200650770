// How the web server's report job reaches the fit assessment. The server holds one Assesor and
// hands it to every report job; DefaultAssesor has no state.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"

namespace kavet::dataaccess {
class SORVIDALReader;
}  // namespace kavet::dataaccess

namespace kavet::assesor {

class Assesor {
 public:
  virtual ~Assesor() = default;
  virtual Result<assess::Assessments> AssessAll(const Context& ctx,
                                                dataaccess::SORVIDALReader& reader,
                                                const rules::Map& ruleMap) const = 0;
};

// Forwards to the asset assessment unchanged, results and error alike.
class DefaultAssesor final : public Assesor {
 public:
  Result<assess::Assessments> AssessAll(const Context& ctx, dataaccess::SORVIDALReader& reader,
                                        const rules::Map& ruleMap) const override;
};

}  // namespace kavet::assesor
