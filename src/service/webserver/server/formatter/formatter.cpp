/*
 * Adapts the format registry to the Formatter interface: the default formatter looks up a format
 * name on each call and passes the other arguments to whatever formatter the registry returns.
 */
#include "service/webserver/server/formatter/formatter.h"

#include "cli/cmds/report/common/common.h"

namespace kavet::formatter {
namespace {

class defaultFormatter final : public Formatter {
 public:
  Status Format(const Context& ctx, std::string_view format,
                const assess::Assessments& assessments, const rules::Map& ruleMap,
                types::Writer& out, const types::Options& opts) const override {
    auto f = common::GetFormatter(format);
    if (!f) return f.error();
    return (*f)->Format(ctx, assessments, ruleMap, out, opts);
  }
};

}  // namespace

const Formatter& DefaultFormatter() {
  // Built on the first call and shared by every caller; it holds no state.
  static const defaultFormatter f;
  return f;
}

}  // namespace kavet::formatter
