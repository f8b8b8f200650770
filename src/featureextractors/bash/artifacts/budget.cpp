/*
 * Holds each thread's pointer to the running parse's budget. BudgetScope swaps its budget in and
 * restores the previous pointer on exit, so scopes can nest.
 */
#include "featureextractors/bash/artifacts/budget.h"

#include "base/format.h"

namespace kavet::artifacts {

namespace {
thread_local ParseBudget* current = nullptr;
}  // namespace

Error ParseBudget::Err() const {
  return Errorf("parsed data of %s exceeds the limit of %d bytes", what_, limit_);
}

ParseBudget* CurrentBudget() { return current; }

BudgetScope::BudgetScope(ParseBudget& budget) : previous_(current) { current = &budget; }

BudgetScope::~BudgetScope() { current = previous_; }

}  // namespace kavet::artifacts
