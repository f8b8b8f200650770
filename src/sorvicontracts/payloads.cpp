/*
 * Converts LDSTInventoryData to and from JSON through the shared ToJSON and FromJSON helpers.
 */
#include "sorvicontracts/payloads.h"

namespace kavet::sorvicontracts {

Result<std::string> LDSTInventoryData::Marshal() const { return ToJSON(*this); }

Status LDSTInventoryData::Unmarshal(std::string_view data) { return FromJSON(data, *this); }

}  // namespace kavet::sorvicontracts
