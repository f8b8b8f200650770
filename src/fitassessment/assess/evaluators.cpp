/*
 * Fills the shared evaluator table once from the platform, workload and machine families, then
 * moves it into ruleEvaluatorsMap.
 */
#include "fitassessment/assess/evaluators.h"

#include <mutex>

namespace kavet::assess {

void RegisterEvaluators() {
  static std::once_flag once;
  std::call_once(once, [] {
    EvaluatorTable table;
    addPlatformEvaluators(table);
    addWorkloadEvaluators(table);
    addMachineEvaluators(table);
    ruleEvaluatorsMap = std::move(table);
  });
}

}  // namespace kavet::assess
