// Inclusive IPv4 address ranges for the IP range scanner, the store and the API: parsing from
// text, membership, address counts and a walk over every address that stops when the caller's
// context ends. Ranges are plain values; the functions are reentrant and keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/scanner/ip/ip.h"

namespace kavet::ranges {

// Both ends belong to the range. NewIPRange guarantees Start <= End; NewIPRangeFromInt does not.
struct IPRange {
  ip::IPv4Addr Start;
  ip::IPv4Addr End;

  friend bool operator==(const IPRange&, const IPRange&) = default;
};

// Trims both texts, then parses start, end and checks their order.
Result<IPRange> NewIPRange(std::string_view start, std::string_view end);

// A range rebuilt from stored integers, taken as it is.
IPRange NewIPRangeFromInt(uint32_t start, uint32_t end);

// Whether the address lies in any of the ranges; an address that is not IPv4 lies in none.
bool InRanges(const net::IP& address, const std::vector<IPRange>& ranges);

// The number of addresses of all ranges (End - Start + 1 each, 0 for End < Start). 64-bit, so a
// range over the whole IPv4 space counts 4,294,967,296.
uint64_t AddressesSize(const std::vector<IPRange>& ranges);

// Calls fn with every address of every range, in list order (overlaps are visited twice). Checks
// the context before every address and stops at once when it has ended.
void IterateRanges(const Context& ctx, const std::vector<IPRange>& ranges,
                   const std::function<void(ip::IPv4Addr)>& fn);

}  // namespace kavet::ranges
