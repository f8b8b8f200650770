/*
 * Builds inclusive IPv4 ranges from text or stored integers and answers questions over lists of
 * them. NewIPRange trims, parses through ip::Parse and rejects a start above the end. The other
 * functions scan the list in order and never modify it.
 */
#include "shared/collect/scanner/ranges/ranges.h"

#include "base/format.h"
#include "base/strings.h"

namespace kavet::ranges {

Result<IPRange> NewIPRange(std::string_view start, std::string_view end) {
  // Unicode white space too: ranges are often pasted with a no-break space.
  start = TrimSpace(start);
  end = TrimSpace(end);
  auto s = ip::Parse(start);
  // The error repeats the trimmed text.
  if (!s) return Errorf("cannot create IP range, invalid start IPv4 %s", start);
  auto e = ip::Parse(end);
  if (!e) return Errorf("cannot create IP range, invalid end IPv4 %s", end);
  if (*s > *e) {
    return Errorf("cannot create IP range, start IPv4 (%s) is greater than end IPv4 (%s)", start,
                  end);
  }
  return IPRange{*s, *e};
}

IPRange NewIPRangeFromInt(uint32_t start, uint32_t end) {
  return IPRange{ip::IPv4Addr(start), ip::IPv4Addr(end)};
}

bool InRanges(const net::IP& address, const std::vector<IPRange>& ranges) {
  auto a = ip::FromNetIP(address);
  if (!a) return false;
  for (const IPRange& r : ranges) {
    if (r.Start <= *a && *a <= r.End) return true;
  }
  return false;
}

uint64_t AddressesSize(const std::vector<IPRange>& ranges) {
  uint64_t total = 0;
  for (const IPRange& r : ranges) {
    if (r.End < r.Start) continue;
    total += uint64_t{r.End.Uint32()} - r.Start.Uint32() + 1;
  }
  return total;
}

void IterateRanges(const Context& ctx, const std::vector<IPRange>& ranges,
                   const std::function<void(ip::IPv4Addr)>& fn) {
  for (const IPRange& r : ranges) {
    ip::IPv4Addr cur = r.Start;
    while (cur <= r.End) {
      if (ctx.IsDone()) return;
      fn(cur);
      auto next = cur.Next();
      if (!next) break;
      cur = *next;
    }
  }
}

}  // namespace kavet::ranges
