#include "fitassessment/assess/bash/physical_nics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavet::assess::bash {
namespace {

using Names = std::vector<std::string>;

// The listings as the collection script writes them (`find /sys/class/net/* -type l -ls` and
// `grep "" /sys/class/net/*/operstate`).
constexpr const char* kLinks =
    "     5097      0 lrwxrwxrwx   1 root     root            0 Dec 17 04:07 /sys/class/net/lo -> "
    "../../devices/virtual/net/lo\n"
    "     8979      0 lrwxrwxrwx   1 root     root            0 Dec 17 04:02 /sys/class/net/eth0 "
    "-> "
    "../../devices/pci0000:00/0000:00:03.0/virtio2/net/eth0\n"
    "     8980      0 lrwxrwxrwx   1 root     root            0 Dec 17 04:02 /sys/class/net/eth1 "
    "-> "
    "../../devices/pci0000:00/0000:00:04.0/virtio3/net/eth1\n"
    "     8981      0 lrwxrwxrwx   1 root     root            0 Dec 17 04:02 /sys/class/net/eth2 "
    "-> "
    "../../devices/pci0000:00/0000:00:05.0/virtio4/net/eth2";  // no final line feed
constexpr const char* kStates =
    "/sys/class/net/eth0/operstate:up\n"
    "/sys/class/net/eth1/operstate:down\n"
    "/sys/class/net/lo/operstate:unknown\n";

TEST(PhysicalNICNamesTest, VirtualDownAndStatelessCards) {
  EXPECT_EQ(PhysicalNICNames(kLinks, kStates, false), Names({"eth0"}));
  EXPECT_EQ(PhysicalNICNames(kLinks, kStates, true), Names({"eth0", "eth1"}));
  // The last line (no line feed) is read too: with a state it is taken.
  constexpr const char* kWithEth2 =
      "/sys/class/net/eth0/operstate:up\n/sys/class/net/eth2/operstate:up";
  EXPECT_EQ(PhysicalNICNames(kLinks, kWithEth2, false), Names({"eth0", "eth2"}));
}

TEST(PhysicalNICNamesTest, StateMatching) {
  const std::string link =
      "1 0 lrwxrwxrwx 1 root root 0 Dec 1 00:00 /sys/class/net/eth0 -> "
      "../../devices/pci/net/eth0\n";
  struct Case {
    std::string states;
    bool includeDown;
    Names want;
  };
  const std::vector<Case> cases = {
      // A state that is not "down" (also unknown, dormant or none at all) takes the card.
      {"/sys/class/net/eth0/operstate:unknown\n", false, {"eth0"}},
      {"/sys/class/net/eth0/operstate:\n", false, {"eth0"}},
      // Only lower-case letters are the state: "DOWN" reads as an empty state.
      {"/sys/class/net/eth0/operstate:DOWN\n", false, {"eth0"}},
      // The name is matched whole: eth00's line is not eth0's.
      {"/sys/class/net/eth00/operstate:up\n", true, {}},
      // The first line of the card decides.
      {"/sys/class/net/eth0/operstate:down\n/sys/class/net/eth0/operstate:up\n", false, {}},
      {"", true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PhysicalNICNames(link, c.states, c.includeDown), c.want) << c.states;
  }
}

TEST(PhysicalNICNamesTest, LinesWithoutACard) {
  // Lines without a /sys/class/net/ path are passed over.
  const std::string links =
      "find: '/sys/class/net/*': No such file or directory\n"
      "\n"
      "garbage\n"
      "x /sys/class/net/ens3 -> ../../devices/pci0000:00/net/ens3\n";
  EXPECT_EQ(PhysicalNICNames(links, "/sys/class/net/ens3/operstate:up\n", false), Names({"ens3"}));
  EXPECT_EQ(PhysicalNICNames("", "/sys/class/net/ens3/operstate:up\n", true), Names{});
}

}  // namespace
}  // namespace kavet::assess::bash
