// The RVTools test workbook written through libxlsxwriter: the same content as
// scripts/fixtures/rvtools_gen.py (N VMs web00... on 2 ESX hosts of 1 vCenter, nine sheets, an
// empty row and an unread row at the end of vInfo) in the other writer's style: shared strings,
// a custom "#,##0" format (164) and left-out rows. Used by the driver's rvtools-fixture command,
// the tests and the benchmark. Keep it in step with the script.
#pragma once

#include <string>

#include "base/error.h"

namespace kavet::featureextractors::rvtools::testing {

struct FixtureOptions {
  int vms = 3;
  std::string badMac;  // a VM whose last vNetwork row has no "Mac Address"
};

// Writes the workbook to `path` (replaced when it exists).
Status WriteFixture(const std::string& path, const FixtureOptions& opts = {});

}  // namespace kavet::featureextractors::rvtools::testing
