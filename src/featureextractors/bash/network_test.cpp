/*
 * Tests the network-card and socket providers on artifacts built from captured command text. The
 * card cases pair an `ip addr` listing with the /sys/class/net symlink and operstate listings.
 * They check, for each card, its index, MAC, hardware flag, up state and address count, which
 * cards are dropped for an unusable address, and that all three listings are needed. The socket
 * cases build netstat and ss listings whose first port (1000 against 2000) shows which source the
 * provider chose, and cover ties, parse errors and empty input.
 */
#include "featureextractors/bash/artifacts/network.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "featureextractors/bash/artifacts/testing/parsers_testutil.h"
#include "featureextractors/bash/provider_testutil.h"
#include "featureextractors/bash/providers.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::bash {
namespace {

using testing::Collection;
using testing::IsMissing;
using testing::MustFeature;

// Four cards in index order 1, 2, 4, 5. eth0's MAC is mixed case while the expected values are
// lower-case, so the output text comes from the parsed address. eth1 has no inet line, so it
// carries zero IPs.
constexpr const char* kIPAddr =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "    inet 127.0.0.1/8 scope host lo\n"
    "       valid_lft forever preferred_lft forever\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default\n"
    "    link/ether 52:54:00:AB:cd:01 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 192.168.1.23/24 brd 192.168.1.255 scope global dynamic noprefixroute eth0\n"
    "       valid_lft 85000sec preferred_lft 85000sec\n"
    "4: docker0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue state DOWN\n"
    "    link/ether 02:42:7a:00:00:01 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 172.17.0.1/16 brd 172.17.255.255 scope global docker0\n"
    "       valid_lft forever preferred_lft forever\n"
    "5: eth1: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN group default\n"
    "    link/ether 52:54:00:AB:cd:02 brd ff:ff:ff:ff:ff:ff\n";

// eth0 and eth1 resolve under a PCI device and count as physical; lo, tun0 and docker0 resolve
// under devices/virtual. tun0 has no card in kIPAddr, and nics walks only the `ip addr` cards, so
// a name found only here adds nothing.
constexpr const char* kLinks =
    " 5097 0 lrwxrwxrwx 1 root root 0 Dec 17 04:07 /sys/class/net/lo -> "
    "../../devices/virtual/net/lo\n"
    " 8979 0 lrwxrwxrwx 1 root root 0 Dec 17 04:02 /sys/class/net/eth0 -> "
    "../../devices/pci0000:00/0000:00:03.0/virtio2/net/eth0\n"
    " 8980 0 lrwxrwxrwx 1 root root 0 Dec 17 04:02 /sys/class/net/eth1 -> "
    "../../devices/pci0000:00/0000:00:04.0/virtio3/net/eth1\n"
    " 8981 0 lrwxrwxrwx 1 root root 0 Dec 17 04:07 /sys/class/net/tun0 -> "
    "../../devices/virtual/net/tun0\n"
    " 8982 0 lrwxrwxrwx 1 root root 0 Dec 17 04:07 /sys/class/net/docker0 -> "
    "../../devices/virtual/net/docker0\n";
// eth1's operstate is down, yet the test expects it as hardware, matching the true that
// getHardwareNICNames passes to PhysicalNICNames.
constexpr const char* kStates =
    "/sys/class/net/docker0/operstate:down\n"
    "/sys/class/net/eth0/operstate:up\n"
    "/sys/class/net/eth1/operstate:down\n"
    "/sys/class/net/lo/operstate:unknown\n"
    "/sys/class/net/tun0/operstate:unknown\n";

TEST(NICsProvider, CardsWithStateAndHardwareFlag) {
  artifacts::testing::Logged logged;
  auto c = Collection({{features::kLDTNICsIPAddr, kIPAddr},
                       {features::kLDTNICsSymlinks, kLinks},
                       {features::kLDTNICsOperstate, kStates}});
  // nics always gives this fixed evidence and confidence, whatever the cards.
  FeaturePtr f = MustFeature(nics(c, logged.log));
  EXPECT_EQ(f->Evidence, "ip addr command");
  EXPECT_EQ(f->Confidence, 5u);
  const auto* list = f->Value.Get<features::NICsCollection>();
  ASSERT_NE(list, nullptr) << f->Value.TypeName();
  struct Want {
    uint8_t index;
    std::string mac;
    bool hardware, up;
    size_t ips;
  };
  // lo: not up or down, so up; eth1 is physical though down; docker0 is virtual and down.
  const std::vector<Want> want = {{1, "00:00:00:00:00:00", false, true, 1},
                                  {2, "52:54:00:ab:cd:01", true, true, 1},
                                  {4, "02:42:7a:00:00:01", false, false, 1},
                                  {5, "52:54:00:ab:cd:02", true, false, 0}};
  // The output keeps the `ip addr` order, so index i of want lines up with the i-th card in the
  // listing.
  ASSERT_EQ(list->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const features::NIC& n = (*list)[i];
    EXPECT_EQ(n.Index, want[i].index) << i;
    EXPECT_EQ(n.MACAddress.String(), want[i].mac) << i;
    EXPECT_EQ(n.IsHardware, want[i].hardware) << i;
    EXPECT_EQ(n.IsUp, want[i].up) << i;
    EXPECT_EQ(n.IPs.size(), want[i].ips) << i;
  }
  EXPECT_EQ((*list)[1].IPs[0].IP.String(), "192.168.1.23");
  // Every card here, the all-zero loopback address included, has a MAC that parses, so nothing is
  // logged.
  EXPECT_TRUE(logged.rec->Find("Invalid MACAddress").empty());
}

// The cards are built as parsed values rather than `ip addr` text, so address forms the text would
// never carry still reach ParseMAC.
TEST(NICsProvider, CardWithoutAHardwareAddressIsLeftOut) {
  // A tunnel has no link-layer address; the other forms of Go's reader are accepted.
  auto card = [](uint8_t index, std::string name, std::string mac) {
    artifacts::IPAddrNIC n;
    n.Index = index;
    n.Name = std::move(name);
    n.State = "UNKNOWN";
    n.MACAddress = std::move(mac);
    return n;
  };
  artifacts::IPAddrNICCollection listed = {
      card(1, "tun0", ""), card(2, "eth0", "52-54-00-ab-cd-01"),
      card(3, "ib0", "0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001"),
      card(4, "gre0", "0.0.0.0")};
  ArtifactsCollection c =
      Collection({{features::kLDTNICsSymlinks, kLinks}, {features::kLDTNICsOperstate, kStates}});
  // The symlink and operstate listings come from text, while the ip-addr entry is pushed as a
  // prebuilt parsed artifact.
  c[features::kLDTNICsIPAddr].push_back(
      features::NewParsedArtifact(features::kLDTNICsIPAddr, listed));
  artifacts::testing::Logged logged;
  FeaturePtr f = MustFeature(nics(c, logged.log));
  const auto* list = f->Value.Get<features::NICsCollection>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].MACAddress.String(), "52:54:00:ab:cd:01");
  EXPECT_TRUE((*list)[0].IsHardware);
  // ib0's 40 hex digits give a 20-byte hardware address, which the provider keeps as it is.
  EXPECT_EQ((*list)[1].MACAddress.size(), 20u);
  auto warnings = logged.rec->Find("Invalid MACAddress");
  ASSERT_EQ(warnings.size(), 2u);
  // Warnings come in card order, and each carries the raw address text exactly as listed.
  EXPECT_EQ(warnings[0].pairs,
            std::vector<std::string>({"MACAddress", "", "error", "invalid MAC address"}));
  EXPECT_EQ(warnings[1].pairs, std::vector<std::string>({"MACAddress", "0.0.0.0", "error",
                                                         "address 0.0.0.0: invalid MAC address"}));
}

// Each case leaves out at least one listing. A missing ip-addr value and a missing symlink or
// operstate listing both end as missing kNICs.
TEST(NICsProvider, NeedsAllThreeListings) {
  const auto log = applogger::Discard();
  const std::vector<std::vector<testing::Entry>> cases = {
      {{features::kLDTNICsSymlinks, kLinks}, {features::kLDTNICsOperstate, kStates}},
      {{features::kLDTNICsIPAddr, kIPAddr}},
      {{features::kLDTNICsIPAddr, kIPAddr}, {features::kLDTNICsSymlinks, kLinks}},
      {{features::kLDTNICsIPAddr, kIPAddr}, {features::kLDTNICsOperstate, kStates}},
  };
  for (const auto& entries : cases) {
    EXPECT_TRUE(IsMissing(nics(Collection(entries), log), features::kNICs));
  }
  // An interface listing without cards gives an empty list.
  auto none = Collection({{features::kLDTNICsIPAddr, ""},
                          {features::kLDTNICsSymlinks, kLinks},
                          {features::kLDTNICsOperstate, kStates}});
  // Empty `ip addr` text still yields a parsed, empty collection, so nics returns a feature with
  // no cards rather than missing data.
  FeaturePtr f = MustFeature(nics(none, log));
  const auto* list = f->Value.Get<features::NICsCollection>();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->empty());
}

constexpr const char* kNetstatTitles =
    "Active Internet connections (servers and established)\n"
    "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program "
    "name    \n";
constexpr const char* kSSHeader =
    "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n";

// A netstat header plus n LISTEN rows on ports 1000 upward, all owned by sshd pid 812; for
// example, NetstatRows(2) lists ports 1000 and 1001.
std::string NetstatRows(int n) {
  std::string s = kNetstatTitles;
  for (int i = 0; i < n; ++i) {
    s += "tcp        0      0 0.0.0.0:" + std::to_string(1000 + i) +
         "            0.0.0.0:*               LISTEN      812/sshd\n";
  }
  return s;
}
// The ss counterpart of NetstatRows, with ports starting at 2000, so the first port tells the two
// sources apart.
std::string SSRows(int n) {
  std::string s = kSSHeader;
  for (int i = 0; i < n; ++i) {
    s += "tcp   LISTEN 0      128          0.0.0.0:" + std::to_string(2000 + i) +
         "        0.0.0.0:*    users:((\"sshd\",pid=812,fd=3))\n";
  }
  return s;
}

// An artifact with only a ParseError and no parsed value: networkConnections records its error,
// but it has no listing to compete.
std::shared_ptr<features::Artifact> Failed(const features::InputType& type, std::string text) {
  auto art = std::make_shared<features::Artifact>();
  art->InputType = type;
  art->ParseError = NewError(std::move(text));
  return art;
}

// The first local port of the chosen list, which tells netstat (1000) from ss (2000).
std::string Chosen(const Result<FeaturePtr>& r) {
  FeaturePtr f = MustFeature(r);
  const auto* list = f->Value.Get<features::ConnectionsCollection>();
  if (list == nullptr || list->empty()) return "none";
  EXPECT_TRUE(f->Evidence.empty());
  EXPECT_EQ(f->Confidence, 5u);
  return std::to_string(list->size()) + "@" + list->front().LocalAddress;
}

TEST(NetStatProvider, LongerListingWins) {
  const auto log = applogger::Discard();
  auto both = [](int netstat, int ss) {
    return Collection(
        {{features::kLDTNetStat, NetstatRows(netstat)}, {features::kLDTSS, SSRows(ss)}});
  };
  EXPECT_EQ(Chosen(networkConnections(both(5, 7), log)), "7@0.0.0.0:2000");
  EXPECT_EQ(Chosen(networkConnections(both(7, 5), log)), "7@0.0.0.0:1000");
  // On a tie netstat stays, because ss replaces it only when strictly longer.
  EXPECT_EQ(Chosen(networkConnections(both(3, 3), log)), "3@0.0.0.0:1000");
  // netstat's empty list never gets chosen, since size 0 is not greater than 0, so ss's two rows
  // win.
  EXPECT_EQ(Chosen(networkConnections(both(0, 2), log)), "2@0.0.0.0:2000");
  // Only the first artifact of each type counts.
  ArtifactsCollection twoSS =
      Collection({{features::kLDTSS, SSRows(1)}, {features::kLDTSS, SSRows(4)}});
  // firstArtifact takes only the first ss artifact, so the four-row listing behind it is never
  // looked at.
  EXPECT_EQ(Chosen(networkConnections(twoSS, log)), "1@0.0.0.0:2000");
}

TEST(NetStatProvider, ParseErrorsAndMissingData) {
  const auto log = applogger::Discard();
  ArtifactsCollection netstatFailed = Collection({{features::kLDTSS, SSRows(3)}});
  // netstat's error is recorded, but a non-empty ss listing exists, so the feature is returned and
  // the error is dropped.
  netstatFailed[features::kLDTNetStat].push_back(Failed(features::kLDTNetStat, "netstat broke"));
  EXPECT_EQ(Chosen(networkConnections(netstatFailed, log)), "3@0.0.0.0:2000");

  ArtifactsCollection bothFailed;
  bothFailed[features::kLDTNetStat].push_back(Failed(features::kLDTNetStat, "netstat broke"));
  bothFailed[features::kLDTSS].push_back(Failed(features::kLDTSS, "ss broke"));
  auto r = networkConnections(bothFailed, log);
  ASSERT_FALSE(r);
  // With no listing, the errors are joined in loop order, netstat before ss, separated by a
  // newline.
  EXPECT_EQ(r.error().Message(), "netstat broke\nss broke");

  // Empty listings and no listings: missing data.
  EXPECT_TRUE(IsMissing(networkConnections(Collection({{features::kLDTNetStat, NetstatRows(0)},
                                                       {features::kLDTSS, SSRows(0)}}),
                                           log),
                        features::kNetStat));
  // With no artifacts there are neither listings nor errors, so the result is missing data.
  EXPECT_TRUE(IsMissing(networkConnections({}, log), features::kNetStat));
}

}  // namespace
}  // namespace kavet::featureextractors::bash
