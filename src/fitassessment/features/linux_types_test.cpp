/*
 * Checks the Linux value types against tables of inputs and expected texts: size rounding at unit
 * and half boundaries, the disk, socket, mount, hosts and module renderings, the listening filter,
 * address splitting and its errors, the Tomcat directory lookup and parsed artifacts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fitassessment/features/linux_artifacts.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/value.h"

namespace kavet::features {
namespace {

// Below 10 the count prints as is, so -5 gives "-5 B". 9949 is 9.949 kB, and 99.49 tenths plus a
// half floors to 99, "9.9 kB". 9950 reaches 100 tenths and loses its decimal, "10 kB". 999999 gets
// exponent 1 and 10000 tenths, hence "1000 kB".
TEST(LinuxTypesTest, HumanReadableSize) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {7, "7 B"},           {9, "9 B"},
      {10, "10 B"},        {999, "999 B"},       {1000, "1.0 kB"},
      {1500, "1.5 kB"},    {9949, "9.9 kB"},     {9950, "10 kB"},
      {999999, "1000 kB"}, {1000000, "1.0 MB"},  {83000000, "83 MB"},
      {-5, "-5 B"},        {INT64_MAX, "9.2 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanReadableSize(c.n), c.want) << c.n;
}

// 10188 / 1024 is 9.949, which floors to 99 tenths, "9.9 KiB", while 10189 reaches 100 tenths, "10
// KiB". 10.5 GiB is 105 tenths and 10 is even, so it stays "10"; 11.5 GiB becomes "12".
// 989560464998 is about 921.6 GiB, 9216 tenths, rounded up to "922 GiB". INT64_MAX becomes 2^63 as
// a double, "8.0 EiB".
TEST(LinuxTypesTest, HumanReadableBinarySize) {
  constexpr int64_t KiB = 1024, GiB = KiB * KiB * KiB, TiB = GiB * KiB;
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {GiB, "1.0 GiB"},
      {GiB * 3 / 2, "1.5 GiB"},
      {16 * GiB, "16 GiB"},
      {32 * GiB + 1, "32 GiB"},
      // "%.0f" rounds an exact half to even.
      {GiB * 21 / 2, "10 GiB"},
      {GiB * 23 / 2, "12 GiB"},
      // Half up at the first decimal.
      {10188, "9.9 KiB"},
      {10189, "10 KiB"},
      {TiB, "1.0 TiB"},
      {5 * TiB, "5.0 TiB"},
      {12 * TiB, "12 TiB"},
      {989560464998, "922 GiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanReadableBinarySize(c.n), c.want) << c.n;
}

TEST(LinuxTypesTest, DiskUsageRendering) {
  // Sizes are df's 1024-byte blocks; the text shows bytes.
  DiskUsageInfo d{"/dev/sda1", "ext4", 0, 1, 123, "/"};
  // Available 1 is 1024 bytes: 10.24 tenths of a kB floor to 10 after the half is added, "1.0 kB".
  EXPECT_EQ(d.String(), R"(/: "/dev/sda1" filesystem, type: "ext4", used: "0 B", available: "1.0 kB")");
  // 26246832 blocks are 26876755968 bytes, or 269 tenths of a GB, and the last digit 9 rounds up
  // to "27 GB". 81055 blocks are 83000320 bytes, "83 MB". Quote escapes the quote, backslash and
  // tab.
  DiskUsageInfo q{"//srv/\"share\"\\x", "cifs\t", 26246832, 81055, 0, "/mnt/s"};
  EXPECT_EQ(q.String(),
            R"(/mnt/s: "//srv/\"share\"\\x" filesystem, type: "cifs\t", used: "27 GB", available: "83 MB")");
  DiskUsageInfoCollection c{d, q};
  // Joined with line feeds and with no final one.
  EXPECT_EQ(String(c), d.String() + "\n" + q.String());
  EXPECT_EQ(String(DiskUsageInfoCollection{}), "");
}

TEST(LinuxTypesTest, ConnectionsRenderingAndListening) {
  ConnectionsCollection all{
      {"tcp", "0", "0", "0.0.0.0:22", "0.0.0.0:*", "LISTEN", "sshd", "1"},
      {"TCP6", "0", "0", "[::]:80", "[::]:*", "LISTEN", "nginx", "2"},
      {"tcp", "0", "36", "10.0.0.5:22", "10.0.0.9:5000", "ESTABLISHED", "sshd", "3"},
      {"udp", "0", "0", "0.0.0.0:68", "0.0.0.0:*", "UNCONN", "dhclient", "4"},
      {"udp", "0", "0", "0.0.0.0:69", "0.0.0.0:*", "listen", "tftpd", "5"},
      {"udp6", "0", "0", "[::]:53", "[::]:*", "UNCONN", "named", "6"},
      {"tcp", "0", "0", "0.0.0.0:25", "0.0.0.0:*", "UNCONN", "x", "7"},
      {"raw", "0", "0", "0.0.0.0:1", "0.0.0.0:*", "LISTEN", "y", "8"},
  };
  // Kept: tcp LISTEN, "TCP6" matched in any case, and udp or udp6 UNCONN. Dropped: an established
  // socket, udp in state "listen", tcp in UNCONN, and raw.
  ConnectionsCollection listening = GetListeningConnections(all);
  std::vector<std::string> programs;
  for (const ConnectionInfo& c : listening) programs.push_back(c.ProgramName);
  EXPECT_EQ(programs, (std::vector<std::string>{"sshd", "nginx", "dhclient", "named"}));

  // PID, the eighth field, is not in the text.
  EXPECT_EQ(all[0].String(), "tcp\t0\t0\t0.0.0.0:22\t0.0.0.0:*\tLISTEN\tsshd");
  ConnectionsCollection two{all[0], all[1]};
  EXPECT_EQ(String(two), all[0].String() + "\n" + all[1].String());
  // %v and the feature value's text use the collection's rendering.
  EXPECT_EQ(Sprintf("%v", two), String(two));
  EXPECT_EQ(AnyValue(two).String(), String(two));
}

TEST(LinuxTypesTest, SplitIPAndPort) {
  struct Case {
    const char* in;
    const char* ip;  // nullptr: error
    int64_t port;
    const char* err;
  } cases[] = {
      {"0.0.0.0:22", "0.0.0.0", 22, nullptr},
      {"[::1]:8080", "::1", 8080, nullptr},
      {"fe80::1%eth0:123", "fe80::1", 123, nullptr},
      {"[[fe80::1%lo]]:-1", "fe80::1", -1, nullptr},
      {"127.0.0.1:+70000", "127.0.0.1", 70000, nullptr},
      {":::22", "::", 22, nullptr},
      {"*:22", nullptr, 0, "bad ip address: *"},
      {"10.0.0.1", nullptr, 0, "missing network address delimiter"},
      {"010.0.0.1:22", nullptr, 0, "bad ip address: 010.0.0.1"},
      {"10.0.0.1:x", nullptr, 0, R"(bad port: strconv.Atoi: parsing "x": invalid syntax)"},
      {"10.0.0.1:", nullptr, 0, R"(bad port: strconv.Atoi: parsing "": invalid syntax)"},
      {"10.0.0.1:99999999999999999999", nullptr, 0,
       R"(bad port: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
  };
  // Brackets are stripped repeatedly before the zone is cut, so "[[fe80::1%lo]]:-1" gives fe80::1
  // and port -1. An empty or 20-digit port fails in the decimal parser, the latter beyond 64 bits.
  for (const Case& c : cases) {
    Result<IPAndPort> got = SplitIPAndPort(c.in);
    if (c.ip) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->IP.String(), c.ip) << c.in;
      // Every parsed address comes back in 16-byte form, IPv4 included.
      EXPECT_EQ(got->IP.size(), 16u) << c.in;
      EXPECT_EQ(got->Port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

TEST(LinuxTypesTest, Mounts) {
  struct Case {
    const char* type;
    bool nfs;
  } cases[] = {{"nfs", true}, {"nfs4", true}, {"NFS", false}, {"nfs3", false}, {"", false}};
  // The type is compared exactly: "NFS" and "nfs3" are not NFS.
  for (const Case& c : cases) {
    Mount m;
    m.VfsType = c.type;
    EXPECT_EQ(m.IsNFS(), c.nfs) << c.type;
  }
  Mount m{"srv:/export", "/mnt/x", "nfs4", {"rw", "noatime"}, 0, 2};
  EXPECT_EQ(m.MntOpsString(), "rw,noatime");
  EXPECT_EQ(m.String(), "srv:/export /mnt/x nfs4 rw,noatime 0 2");
  // A zero Mount prints four empty fields, so four blanks come before "0 0".
  EXPECT_EQ(Mount{}.String(), "    0 0");
}

TEST(LinuxTypesTest, HostEntriesRendering) {
  HostEntry e{net::ParseIP("127.0.0.1"), {{"localhost", true}, {"box", true}, {"a.box", true}}};
  EXPECT_EQ(e.String(), "127.0.0.1 a.box box localhost");  // names sorted
  HostEntry bare{net::ParseIP("::1"), {}};
  // No names still leaves the blank after the address.
  EXPECT_EQ(bare.String(), "::1 ");
  EXPECT_EQ(String(HostEntriesCollection{}), "");
  // Here every line ends with a line feed, the last one included.
  EXPECT_EQ(String(HostEntriesCollection{bare}), "::1 \n");
  EXPECT_EQ(String(HostEntriesCollection{e, bare}), e.String() + "\n::1 \n");
}

TEST(LinuxTypesTest, SmallRenderings) {
  EXPECT_EQ((SEStatusInfo{false, kEnforcing}).String(), "disabled");
  EXPECT_EQ((SEStatusInfo{true, kPermissive}).String(), "permissive");
  ModulesCollection mods{{"xfs", 1961984, "1"}, {"nfsd", -1, ""}};
  // An empty UsedBy leaves a trailing blank.
  EXPECT_EQ(String(mods), "xfs 1961984 1\nnfsd -1 ");
  EXPECT_EQ(NFSExports(Bytes{'/', 'x', ' ', '*'}).String(), "/x *");
}

TEST(LinuxTypesTest, TomcatServerDir) {
  struct Case {
    std::optional<StringMap> props;  // nullopt: no process
    const char* dir;                 // nullptr: error
    const char* err;
  } cases[] = {
      {std::nullopt, nullptr, "serverInfo.PsInfo is nil"},
      {StringMap{}, nullptr, "no catalinaBase and catalinaHome"},
      {StringMap{{"catalina.base", ""}, {"catalina.home", ""}}, nullptr,
       "no catalinaBase and catalinaHome"},
      {StringMap{{"catalina.base", ""}, {"catalina.home", "/opt/tomcat"}}, "/opt/tomcat", nullptr},
      {StringMap{{"catalina.base", "/srv/b"}, {"catalina.home", "/opt/tomcat"}}, "/srv/b",
       nullptr},
  };
  // String shows the directory, or nothing when the lookup fails.
  for (const Case& c : cases) {
    TomcatServerInfo info;
    if (c.props) {
      info.PsInfo.emplace();
      info.PsInfo->CliKeywords = *c.props;
    }
    Result<std::string> dir = info.GetServerDir();
    if (c.dir) {
      ASSERT_TRUE(dir) << c.dir;
      EXPECT_EQ(*dir, c.dir);
      EXPECT_EQ(info.String(), std::string("TomcatServer<") + c.dir + ">");
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().Message(), c.err);
      EXPECT_EQ(info.String(), "TomcatServer<>");
    }
  }
}

TEST(LinuxTypesTest, InputTypesAndArtifacts) {
  EXPECT_EQ(kLDTRPM.String(), "Rpm");
  EXPECT_EQ(kLDTSS.String(), "SS");
  EXPECT_EQ(kLDTLsblkFallback.String(), "LsblkFallback");
  EXPECT_EQ(kLDTDriversKernelConfiguration.String(), "DriversKernelConfiguration");
  // A kind's text can differ in case from the constant's name.
  EXPECT_EQ(kLDTFsTab.String(), "FSTab");

  std::shared_ptr<Artifact> a = NewParsedArtifact(kLDTNetStat, ConnectionsCollection{});
  EXPECT_EQ(a->InputType, kLDTNetStat);
  // A parsed artifact sets only its kind and value.
  EXPECT_TRUE(a->OriginalPath.empty());
  EXPECT_TRUE(a->Content.empty());
  EXPECT_FALSE(a->ParseError);
  EXPECT_NE(a->Parsed.Get<ConnectionsCollection>(), nullptr);

  ArtifactsCollection by_kind;
  by_kind[a->InputType].push_back(a);
  EXPECT_EQ(by_kind.at(kLDTNetStat).size(), 1u);
}

}  // namespace
}  // namespace kavet::features
