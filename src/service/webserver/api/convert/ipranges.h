// Conversion of stored IP ranges and their scan results into the API's messages. Pure
// functions; the sample addresses of an address list are added by the handlers afterwards.
// Heavy (the API messages): include it only in the web server's own units.
#pragma once

#include "service/internal/ipranges/ipranges.h"
#include "service/internal/ipranges/scans/scans.h"
#include "service/webserver/api/messages.h"

namespace kavet::convert {

// A range with its statistics: a plain range carries its pair and size, an address list its
// result count as size and no pair (total_scanned 0); scan_duration is always present.
api::IPRange ToAPIRange(const ipranges::Out& out);
api::RangeScanResult ToAPIRangeScanResult(const scans::Result& result);

}  // namespace kavet::convert
