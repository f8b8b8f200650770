// How the web server's report job reaches the report formats: by format name, through the
// format registry. The server holds one Formatter and hands it to every report job; the
// default one has no state.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "reports/types/types.h"

namespace kavet::formatter {

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Status Format(const Context& ctx, std::string_view format,
                        const assess::Assessments& assessments, const rules::Map& ruleMap,
                        types::Writer& out, const types::Options& opts) const = 0;
};

// Looks the name up in the registry and calls that formatter with the arguments as given. An
// unknown name returns the registry's error and writes nothing; a formatter's error is
// returned unchanged.
const Formatter& DefaultFormatter();

}  // namespace kavet::formatter
