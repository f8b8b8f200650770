// The network providers of the Linux VM extractor: the network cards (from `ip addr`, with the
// physical ones picked from the /sys/class/net listings) and the open sockets.
#include "featureextractors/bash/artifacts/network.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "featureextractors/bash/providers.h"
#include "fitassessment/assess/bash/physical_nics.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "util/net/mac.h"

namespace kavet::featureextractors::bash {

using features::Artifact;

namespace {

std::string contentText(const Artifact& art) {
  return std::string(reinterpret_cast<const char*>(art.Content.data()), art.Content.size());
}

// The physical cards, down ones included; false when either listing is missing.
bool getHardwareNICNames(const ArtifactsCollection& artifacts, std::vector<std::string>& names) {
  const Artifact* links = firstArtifact(artifacts, features::kLDTNICsSymlinks);
  const Artifact* states = firstArtifact(artifacts, features::kLDTNICsOperstate);
  if (links == nullptr || states == nullptr) return false;
  names = assess::bash::PhysicalNICNames(contentText(*links), contentText(*states), true);
  return true;
}

}  // namespace

Result<FeaturePtr> nics(const ArtifactsCollection& artifacts, const applogger::Logger& log) {
  const Artifact* ipAddr = firstArtifact(artifacts, features::kLDTNICsIPAddr);
  const auto* listed = ipAddr ? ipAddr->Parsed.Get<artifacts::IPAddrNICCollection>() : nullptr;
  if (listed == nullptr) return missingData(features::kNICs);
  std::vector<std::string> hardware;
  if (!getHardwareNICNames(artifacts, hardware)) return missingData(features::kNICs);

  auto nicsList = features::NICsCollection::Empty();
  for (const artifacts::IPAddrNIC& card : *listed) {
    Result<net::HardwareAddr> mac = net::ParseMAC(card.MACAddress);
    if (!mac) {
      // A card without a link-layer address (a tunnel, say) has nothing to identify it by.
      log.Warning("Invalid MACAddress", "MACAddress", card.MACAddress, "error", mac.error());
      continue;
    }
    features::NIC nic;
    nic.Index = card.Index;
    nic.IsHardware = std::find(hardware.begin(), hardware.end(), card.Name) != hardware.end();
    nic.MACAddress = std::move(*mac);
    nic.IsUp = card.State != "DOWN";  // "UNKNOWN" (lo, tunnels) counts as up
    nic.IPs = card.IPs;
    nicsList.push_back(std::move(nic));
  }
  return newFeature(std::move(nicsList), "ip addr command", 5);
}

Result<FeaturePtr> networkConnections(const ArtifactsCollection& artifacts,
                                      const applogger::Logger&) {
  const features::ConnectionsCollection* chosen = nullptr;
  std::vector<Error> errs;
  for (const features::InputType* type : {&features::kLDTNetStat, &features::kLDTSS}) {
    const Artifact* art = firstArtifact(artifacts, *type);
    if (art == nullptr) continue;
    if (art->ParseError) errs.push_back(art->ParseError);
    const auto* list = art->Parsed.Get<features::ConnectionsCollection>();
    // The longer listing wins; on a tie netstat's stays.
    if (list != nullptr && list->size() > (chosen ? chosen->size() : 0)) chosen = list;
  }
  if (chosen != nullptr && !chosen->empty()) return newFeature(*chosen, "", 5);
  if (!errs.empty()) return Join(std::move(errs));
  return missingData(features::kNetStat);
}

}  // namespace kavet::featureextractors::bash
