// The event record of an IP range or address list created through the API, sent through
// Collector::CollectEvent (the collector adds its context parameters). A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "shared/analytics/van4/van4.h"

namespace kavet::van4 {

struct IPRangeScanCreatedEvent {
  std::string ActionID;
  int64_t RangeSize = 0;
  bool IsAddressList = false;
  Event ToEvent() const {
    return {"ip_range_scan_created",
            {{"action_id", ActionID}, {"range_size", RangeSize}, {"is_address_list", IsAddressList}}};
  }
};

}  // namespace kavet::van4
