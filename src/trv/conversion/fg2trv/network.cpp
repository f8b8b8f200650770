// The network member of the full machine details and the primary identity: the primary card,
// MAC and address, the adapters and the public address.
#include <cstdint>
#include <optional>
#include <string>

#include "logging/applogger/applogger.h"
#include "trv/conversion/fg2trv/fg2trv.h"
#include "trv/conversion/fg2trv/internal.h"

namespace kavet::fg2trv {

namespace {

// Network-load-balancing MACs: 02:bf / 03:bf, or 01:00:5e:7f.
bool isNLB(const net::HardwareAddr& mac) {
  // Only 6-byte addresses can match, so a malformed MAC is never taken for a load-balancing one
  // and stays eligible for PrimaryNIC.
  const Bytes& b = mac.bytes();
  if (b.size() != 6) return false;
  if ((b[0] == 0x02 || b[0] == 0x03) && b[1] == 0xbf) return true;
  return b[0] == 0x01 && b[1] == 0x00 && b[2] == 0x5e && b[3] == 0x7f;
}

// The 16-byte form's bytes, or nothing for an empty or odd address.
bool V4(const net::IP& ip, uint8_t out[4]) {
  // To4 also reduces an IPv4 address held in 16-byte form to 4 bytes, so callers give IPv4-mapped
  // addresses the IPv4 rules; any other size returns false and leaves out untouched.
  net::IP v4 = ip.To4();
  if (v4.size() != 4) return false;
  for (int i = 0; i < 4; ++i) out[i] = v4.bytes()[i];
  return true;
}

bool IsPrivate(const net::IP& ip) {
  uint8_t b[4];
  if (V4(ip, b)) {
    // 10/8, 172.16/12 (the high nibble of the second byte is 1, so 172.16 to 172.31) and
    // 192.168/16; for IPv6 only fc00::/7 (first byte fc or fd) counts as private.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return ip.size() == 16 && (ip.bytes()[0] & 0xfe) == 0xfc;
}

// Link-local, unspecified and multicast addresses are no public address either.
bool IsLinkLocalUnspecifiedOrMulticast(const net::IP& ip) {
  uint8_t b[4];
  if (V4(ip, b)) {
    return (b[0] == 169 && b[1] == 254) || (b[0] | b[1] | b[2] | b[3]) == 0 ||
           (b[0] & 0xf0) == 224;
  }
  if (ip.size() != 16) return false;
  const Bytes& v = ip.bytes();
  // fe80::/10 link-local, then ff00::/8 multicast, then the all-zero unspecified address; other
  // sizes count as none of these.
  if (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) return true;
  if (v[0] == 0xff) return true;
  for (uint8_t c : v) {
    if (c) return false;
  }
  return true;
}

std::string Assignment(const std::string& a) {
  // Only the exact texts "DHCP" and "static" map; any other assignment, including an empty one,
  // leaves the field empty.
  if (a == "DHCP") return "ADDRESS_ASSIGNMENT_DHCP";
  if (a == "static") return "ADDRESS_ASSIGNMENT_STATIC";
  return {};
}

// The prefix length of a mask of leading one-bits; 0 otherwise.
int PrefixLength(const Bytes& mask) {
  int n = 0;
  bool ended = false;
  for (uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (byte >> bit) & 1;
      if (one && ended) return 0;
      if (one) {
        ++n;
      } else {
        ended = true;
      }
    }
  }
  return n;
}

std::string SubnetMask(const net::IP& ip, const net::IPNet& subnet) {
  if (ip.To4().size() == 4) return net::IP(subnet.Mask.bytes()).String();
  return std::to_string(PrefixLength(subnet.Mask.bytes()));
}

std::optional<trevanta::NetworkAdapterList> Adapters(const features::NICsCollection& nics) {
  // An absent or empty NIC list gives no adapter list, but a list whose NICs are all skipped gives
  // an empty one.
  if (nics.empty()) return std::nullopt;
  trevanta::NetworkAdapterList out;
  for (const features::NIC& nic : nics) {
    bool loopback = false;
    // One loopback address anywhere on a NIC drops the whole NIC, with all its other addresses.
    for (const features::IPDetails& d : nic.IPs) loopback = loopback || internal::IsLoopback(d.IP);
    if (loopback) continue;
    trevanta::NetworkAdapterDetails a;
    a.MacAddress = nic.MACAddress.String();
    trevanta::NetworkAddressList addrs;
    for (const features::IPDetails& d : nic.IPs) {
      // Empty addresses are skipped; an address without a subnet keeps an empty SubnetMask.
      if (d.IP.empty()) continue;
      trevanta::NetworkAddress addr;
      addr.IpAddress = internal::AddressText(d.IP);
      addr.Assignment = Assignment(d.Assignment.String());
      if (d.Subnet) addr.SubnetMask = SubnetMask(d.IP, *d.Subnet);
      addrs.Entries.push_back(std::move(addr));
    }
    a.Addresses = std::move(addrs);
    out.Entries.push_back(std::move(a));
  }
  return out;
}

std::string PublicAddress(const features::NICsCollection& nics) {
  // The first address in NIC order that passes every filter wins; private, loopback, link-local,
  // unspecified and multicast are skipped, so an empty result means none qualified.
  for (const features::NIC& nic : nics) {
    for (const features::IPDetails& d : nic.IPs) {
      if (d.IP.empty() || IsPrivate(d.IP) || internal::IsLoopback(d.IP) ||
          IsLinkLocalUnspecifiedOrMulticast(d.IP)) {
        continue;
      }
      return internal::AddressText(d.IP);
    }
  }
  return {};
}

}  // namespace

// Picks, among NICs with a MAC that are hardware and not load-balancing, the one with the lowest
// Index; a missing NIC feature returns nothing without a warning.
std::optional<features::NIC> PrimaryNIC(const Context& ctx, const features::FeatureGetter& fg) {
  auto nics = features::TypedValueRef<features::NICsCollection>(ctx, fg, features::kNICs);
  if (!nics) return std::nullopt;
  const features::NIC* best = nullptr;
  for (const features::NIC& nic : **nics) {
    if (nic.MACAddress.empty() || !nic.IsHardware || isNLB(nic.MACAddress)) continue;
    // The strict comparison keeps the earlier NIC when two share an Index.
    if (!best || nic.Index < best->Index) best = &nic;
  }
  if (!best) {
    applogger::FromContextOrDiscard(ctx).Warning("Primary NIC was not found", "Error", Error());
    return std::nullopt;
  }
  return *best;
}

namespace internal {

bool IsLoopback(const net::IP& ip) {
  uint8_t b[4];
  // IPv4 (including the mapped form) is loopback for any 127/8 address; IPv6 only for ::1, fifteen
  // zero bytes then 1.
  if (V4(ip, b)) return b[0] == 127;
  if (ip.size() != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes()[i]) return false;
  }
  return ip.bytes()[15] == 1;
}

std::string AddressText(const net::IP& ip) {
  if (ip.empty()) return {};
  return ip.String();
}

std::string primaryMAC(const Context& ctx, const features::FeatureGetter& fg) {
  // An explicit primary-MAC feature wins; only without it does the MAC come from PrimaryNIC.
  if (auto mac = features::TypedValue<net::HardwareAddr>(ctx, fg, features::kPrimaryMACAddress)) {
    return mac->String();
  }
  auto nic = PrimaryNIC(ctx, fg);
  return nic ? nic->MACAddress.String() : std::string();
}

std::string primaryIP(const Context& ctx, const features::FeatureGetter& fg) {
  if (auto ip = features::TypedValue<net::IP>(ctx, fg, features::kPrimaryIPAddress)) {
    return AddressText(*ip);
  }
  auto nic = PrimaryNIC(ctx, fg);
  // Falls back to the first address of the primary NIC as it stands, without the loopback or
  // empty-address filtering used elsewhere.
  if (!nic || nic->IPs.empty()) return {};
  return AddressText(nic->IPs.front().IP);
}

std::optional<trevanta::MachineNetworkDetails> networkDetails(const Context& ctx,
                                                              const features::FeatureGetter& fg) {
  trevanta::MachineNetworkDetails out;
  if (auto nics = features::TypedValueRef<features::NICsCollection>(ctx, fg, features::kNICs)) {
    out.NetworkAdapters = Adapters(**nics);
    out.PublicIpAddress = PublicAddress(**nics);
  }
  out.PrimaryIpAddress = primaryIP(ctx, fg);
  out.PrimaryMacAddress = primaryMAC(ctx, fg);
  // Returns nothing when every member is still at its default, so a machine without network data
  // gets no network member at all.
  if (out == trevanta::MachineNetworkDetails{}) return std::nullopt;
  return out;
}

}  // namespace internal
}  // namespace kavet::fg2trv
