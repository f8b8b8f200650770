/*
 * Accessors of Out that return empty values or zero when the range or stats record is missing.
 */
#include "service/internal/ipranges/ipranges.h"

namespace kavet::ipranges {

std::string Out::ID() const { return Range ? Range->ID : std::string(); }

Status Out::Status() const { return Range ? Range->Status : ipranges::Status(); }

std::optional<ranges::IPRange> Out::IPRange() const {
  if (!Range) return std::nullopt;
  return Range->Range;
}

int64_t Out::Size() const {
  if (Range && Range->Range) return static_cast<int64_t>(ranges::AddressesSize({*Range->Range}));
  return Stats ? Stats->ResultEntriesCount : 0;
}

}  // namespace kavet::ipranges
