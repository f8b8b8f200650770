// The machine's network records of an asset frame: adapters, their addresses, the primary
// identity. Plain values; codecs in the package's .cpp files (see record_base.h).
#pragma once

#include "cloud/trevanta/record_base.h"

namespace kavet::trevanta {

KAVET_TRV_RECORD(NetworkAddress,
    std::string Assignment;
    std::string Bcast;
    std::string Fqdn;
    std::string IpAddress;
    std::string SubnetMask;)
KAVET_TRV_RECORD(NetworkAddressList,
    std::vector<NetworkAddress> Addresses;
    std::vector<NetworkAddress> Entries;)
KAVET_TRV_RECORD(NetworkAdapterDetails,
    std::string AdapterType;
    std::optional<NetworkAddressList> Addresses;
    std::string MacAddress;)
KAVET_TRV_RECORD(NetworkAdapterList,
    std::vector<NetworkAdapterDetails> Entries;
    std::vector<NetworkAdapterDetails> NetworkAdapters;)
KAVET_TRV_RECORD(MachineNetworkDetails,
    std::string DefaultGateway;
    std::optional<NetworkAdapterList> NetworkAdapters;
    std::string PrimaryIpAddress;
    std::string PrimaryMacAddress;
    std::string PublicIpAddress;)

#define KAVET_TRV_NETWORK_RECORDS(X) \
  X(NetworkAddress) \
  X(NetworkAddressList) \
  X(NetworkAdapterDetails) \
  X(NetworkAdapterList) \
  X(MachineNetworkDetails)

KAVET_TRV_NETWORK_RECORDS(KAVET_TRV_DECLARE_CODEC)

}  // namespace kavet::trevanta
