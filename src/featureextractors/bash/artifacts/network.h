// Parsers of the network artifacts of a Linux collection archive: the socket listings of
// netstat and ss, the interface listing of `ip addr`, the counters of /proc/net/dev and
// /etc/hosts. The socket, interface and host parsers never fail (lines they cannot read are
// skipped); the counter parser stops at its first bad line. Stateless; the patterns are built
// once and only read, so any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/named.h"
#include "fitassessment/features/types.h"

namespace kavet::artifacts {

// One interface of the `ip addr` listing.
struct IPAddrNIC {
  static constexpr const char* kGoTypeName = "artifacts.IPAddrNIC";
  uint8_t Index = 0;  // the interface number's low 8 bits
  std::string Name;   // cut at its first character that is not a letter or digit
  std::string State;
  std::string MACAddress;
  features::ListOf<features::IPDetails> IPs;
};
KAVET_JSON_FIELDS(IPAddrNIC, Index, Name, State, MACAddress, IPs)

// The interfaces in listing order.
KAVET_LIST_TYPE_IN("artifacts", IPAddrNICCollection, IPAddrNIC);

// Byte counters of one interface since boot.
struct NetDev {
  static constexpr const char* kGoTypeName = "artifacts.NetDev";
  uint64_t ReceivedBytes = 0;
  uint64_t SentBytes = 0;
};
KAVET_JSON_FIELDS(NetDev, ReceivedBytes, SentBytes)

// The parsed value of "NetDev": interface name to its counters.
using NetDevs = features::MapOf<std::string, NetDev>;

// The sockets of a `netstat -tuanp` listing (two title lines first).
features::ConnectionsCollection ParseNetstatContent(std::string_view content,
                                                    const applogger::Logger& log);
// The sockets of an `ss -tuanp` listing (one title line first).
features::ConnectionsCollection parseSSContent(std::string_view content,
                                               const applogger::Logger& log);
// The interfaces of an `ip addr` listing with their parsed addresses.
IPAddrNICCollection ParseIPAddr(std::string_view content, const applogger::Logger& log);
// The address lines of a hosts file.
features::HostEntriesCollection ParseHostsFileContent(std::string_view content,
                                                      const applogger::Logger& log);

// The parsers of the parser table.
void parseNetstat(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseSS(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseIPAddr(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseNetDev(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseHosts(const applogger::Logger& log, Artifact& art, std::string_view content);

}  // namespace kavet::artifacts
