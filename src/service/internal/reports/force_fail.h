// Start-up's clean-up of reports left behind by an earlier run: every report still
// "IN_PROGRESS" can no longer finish, so it is marked "FAILED". Called once by start-up with
// the open store (anything with BatchUpdateReportsStatus, e.g. the InstalledModeDAL).
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "service/internal/reports/reports.h"

namespace kavet::reports {

template <class Store>
Status ForceFailAllInProgressReports(const Context& ctx, Store& db) {
  return db.BatchUpdateReportsStatus(ctx, kStatusInProgress, kStatusFailed);
}

}  // namespace kavet::reports
