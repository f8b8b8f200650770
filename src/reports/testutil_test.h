// Shared set-up of the report tests: the registration the program does at start-up, and small
// builders of assessments.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/cmds/report/common/common.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "reports/html/day1/common/common.h"
#include "reports/types/types.h"
#include "reports/utils/utils.h"
#include "sorvicontracts/metadata.h"

namespace kavet::reporttest {

// The start-up order: catalogue, journey sort and codes, link version, registry.
inline void RegisterReports() {
  rules::Register();
  day1::common::Register();
  utils::Register();
  common::Register();
}

inline std::shared_ptr<sorvicontracts::VMMetadata> VM(std::string name) {
  auto vm = std::make_shared<sorvicontracts::VMMetadata>();
  vm->Name = std::move(name);
  return vm;
}

// A component's metadata record under `parent`.
template <class T>
std::shared_ptr<T> Child(std::string parent) {
  auto m = std::make_shared<T>();
  m->ParentAssetIDField = std::move(parent);
  return m;
}

// An assessment of `md` with the given scores and results.
inline std::shared_ptr<assess::Assessment> Assessed(
    std::shared_ptr<const sorvicontracts::Metadata> md, assess::JourneyScores scores = {},
    assess::RulesResults results = {}) {
  auto a = std::make_shared<assess::Assessment>();
  a->Metadata = std::move(md);
  a->Scores = std::move(scores);
  a->Results = std::move(results);
  return a;
}

inline assess::RuleResult Matched(std::vector<std::string> evidence = {}) {
  return assess::RuleResult{true, "", std::move(evidence)};
}
inline assess::RuleResult Passed() { return assess::RuleResult{}; }
inline assess::RuleResult Errored(std::string err) {
  return assess::RuleResult{false, std::move(err), {}};
}

// The JSON text of `v`; a failure fails the test.
template <class T>
std::string Encoded(const T& v) {
  auto text = ToJSON(v);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// The report `f` writes of `as` with the whole catalogue; a failure fails the test.
inline std::string Formatted(const types::Formatter& f, const assess::Assessments& as, bool full) {
  types::StringWriter out;
  types::Options opts;
  opts.Full = full;
  Status st = f.Format(Background(), as, rules::All, out, opts);
  EXPECT_TRUE(st) << st.error().Message();
  return out.Take();
}

}  // namespace kavet::reporttest
