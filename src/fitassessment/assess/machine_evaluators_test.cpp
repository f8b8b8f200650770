/*
 * Tests the machine and container evaluators that addMachineEvaluators registers, along with
 * evalVersion, evaluateLinuxVersion and isOSVersionInRange. Most cases look up a rule ID in one
 * shared evaluator table and feed it feature values through a fake getter. They then compare the
 * whole RuleResult (match flag, error text and evidence) against an expected value. EvidenceGetter
 * serves a single feature together with an evidence string, for rules whose evidence is that
 * feature's own text. One test runs the rules through EvalRulesInternal over two guests built from
 * stored JSON, in alternating order, and checks that each engine answer equals the evaluator
 * called alone.
 */
#include "fitassessment/assess/machine_evaluators.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fitassessment/assess/evaluators.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/types.h"
#include "fitassessment/rules/rules.h"

namespace kavet::assess {
namespace {

using features::AnyValue;
using features::ConnectionInfo;
using features::ConnectionsCollection;
using features::FakeValueMapFeatureGetter;
using features::GuestOSType;
using Values = std::map<features::FeatureID, AnyValue, std::less<>>;

// Builds the expected form of a match: the flag set, an empty error and the given evidence in
// order.
RuleResult Matched(std::vector<std::string> evidence) {
  return RuleResult{true, "", std::move(evidence)};
}
// Builds the expected form of an undecidable rule: not matched, no evidence, and the error text
// the evaluator reports.
RuleResult Failed(std::string error) { return RuleResult{false, std::move(error), {}}; }

// Builds the table once, on the first call, through a function-local static, so every test and
// both Eval overloads share the same evaluators. Its initialisation is thread-safe by the
// language's rules for local statics.
const EvaluatorTable& Table() {
  static const EvaluatorTable t = [] {
    EvaluatorTable table;
    addMachineEvaluators(table);
    return table;
  }();
  return t;
}

// An unknown ID records a non-fatal gtest failure and returns a default RuleResult, so the calling
// test keeps running. Every evaluator is called with the Background context.
RuleResult Eval(std::string_view id, const features::FeatureGetter& getter) {
  auto it = Table().find(std::string(id));
  if (it == Table().end()) {
    ADD_FAILURE() << "no evaluator for " << id;
    return {};
  }
  return it->second(Background(), getter);
}

// The fake getter is a temporary that lives only for this call, which is enough because the
// evaluator returns its result by value.
RuleResult Eval(std::string_view id, Values values) {
  return Eval(id, FakeValueMapFeatureGetter(std::move(values)));
}

// Serves features with their evidence texts, which the fake value getter leaves empty.
class EvidenceGetter : public features::FeatureGetter {
 public:
  // Wraps the value and the evidence in one Feature that every later Get returns, so repeated
  // reads see the same object.
  EvidenceGetter(std::string id, AnyValue value, std::string evidence) : id_(std::move(id)) {
    auto f = std::make_shared<features::Feature>();
    f->Value = std::move(value);
    f->Evidence = std::move(evidence);
    feature_ = f;
  }
  std::vector<features::FeatureID> FeatureIDs() const override { return {id_}; }
  Result<features::FeaturePtr> Get(const Context&, std::string_view id) const override {
    // Any other ID gets the data-missing error, which lets tests ask for a feature the getter does
    // not hold.
    if (id != id_) return features::NewErrorFeatureDataMissing(id);
    return feature_;
  }

 private:
  std::string id_;
  features::FeaturePtr feature_;
};

// Dereferences the parse result without checking it, so it must only be given valid version
// literals.
semver::Version V(std::string_view text) { return *semver::NewVersion(text); }

// An empty version leaves Version unset, which the tests use for the "version was nil" and
// missing-field failures. Family is always "Linux", including for the Windows rule cases.
GuestOSType OS(std::string_view id, std::string_view version, std::string name = "guest",
               std::string arch = "x86_64") {
  GuestOSType os;
  os.Family = features::OSFamily("Linux");
  os.ID = features::OSID(id);
  os.Name = std::move(name);
  if (!version.empty()) os.Version = V(version);
  os.Architecture = std::move(arch);
  return os;
}

// Fills the ConnectionInfo fields in declaration order. The evidence texts below show protocol,
// the two zeros, the local and foreign addresses, the state and "prog" joined by tabs; the
// trailing "1" does not appear in them.
ConnectionInfo Conn(std::string proto, std::string local, std::string foreign, std::string state) {
  return {std::move(proto), "0",    "0", std::move(local), std::move(foreign),
          std::move(state), "prog", "1"};
}

// Register must run first so that rules::All is filled. The table must hold exactly 81 entries,
// and each entry's ID must be a catalogue rule marked implemented, with a callable evaluator.
TEST(MachineEvaluatorsTest, RegistersTheCatalogueRulesOfItsFamily) {
  rules::Register();
  EXPECT_EQ(Table().size(), 81u);
  for (const auto& [id, eval] : Table()) {
    auto rule = rules::All.find(id);
    ASSERT_NE(rule, rules::All.end()) << id;
    EXPECT_EQ(rule->second.Status, rules::kStatusImplemented) << id;
    EXPECT_TRUE(static_cast<bool>(eval)) << id;
  }
}

TEST(ContainerReadinessTest, CollectorBasedRules) {
  // The evidence below is the collection's string form; the empty fields of this record show up as
  // the double spaces around "0".
  features::ProcessInfo mysqld;
  mysqld.Pid = 7;
  mysqld.Command = "mysqld";
  const features::ProcessesCollection procs = {mysqld};

  // One feature read is enough; the other's failure leaves no trace.
  EXPECT_EQ(Eval("A1L-APP-2", {{"ProcessList", procs}}), Matched({"[{7  0 mysqld  0 0}]"}));
  // When neither feature can be read, the error joins both data-missing messages with ", ", in the
  // order ProcessList then ServiceList.
  EXPECT_EQ(Eval("A2L-APP-2", {}),
            Failed("missing data for feature ProcessList, missing data for feature ServiceList"));
  // The same one-process list that matches A1L-APP-2 leaves A3L-APP-3 unmatched and without error.
  EXPECT_EQ(Eval("A3L-APP-3", {{"ProcessList", procs}}), RuleResult{});

  // Two addresses sharing one port: only the most specific rule (NET-3) is matched.
  const ConnectionsCollection shared = {Conn("tcp", "10.0.0.5:8080", "0.0.0.0:*", "LISTEN"),
                                        Conn("tcp", "10.0.0.6:8080", "0.0.0.0:*", "LISTEN")};
  EXPECT_EQ(Eval("A1L-NET-1", {{"NetStat", shared}}), RuleResult{});
  EXPECT_EQ(Eval("A2L-NET-2", {{"NetStat", shared}}), RuleResult{});
  EXPECT_EQ(Eval("A3L-NET-3", {{"NetStat", shared}}),
            Matched({"tcp\t0\t0\t10.0.0.5:8080\t0.0.0.0:*\tLISTEN\tprog\n"
                     "tcp\t0\t0\t10.0.0.6:8080\t0.0.0.0:*\tLISTEN\tprog"}));
  // ss's dual-stack wildcard is no specific address.
  EXPECT_EQ(Eval("A1L-NET-1",
                 {{"NetStat", ConnectionsCollection{Conn("tcp", "*:8081", "*:*", "LISTEN")}}}),
            RuleResult{});
  // In contrast with the wildcard case above, one listener on a specific address is enough for
  // NET-1. The evidence is the tab-joined line of that connection.
  EXPECT_EQ(
      Eval("A1L-NET-1",
           {{"NetStat", ConnectionsCollection{Conn("tcp", "10.0.0.5:8080", "*:*", "LISTEN")}}}),
      Matched({"tcp\t0\t0\t10.0.0.5:8080\t*:*\tLISTEN\tprog"}));

  features::Mount nfs;
  nfs.Spec = "srv:/d";
  nfs.File = "/mnt/d";
  nfs.VfsType = "nfs4";
  // The evidence is the string form of the whole mount list, not just the NFS entry.
  EXPECT_EQ(Eval("A10N-STO-1", {{"FSTab", features::Mounts{nfs}}}),
            Matched({"[srv:/d /mnt/d nfs4  0 0]"}));

  features::SEStatusInfo se;
  se.Enabled = true;
  se.Mode = features::kEnforcing;
  EXPECT_EQ(Eval("A1L-STO-3", {{"SeStatus", se}}), Matched({"enforcing"}));
  // Without SeStatus the rule cannot be decided, so it fails rather than reporting unmatched.
  EXPECT_EQ(Eval("A1L-STO-3", {}), Failed("missing data for feature SeStatus"));

  EXPECT_EQ(Eval("A2L-STO-7",
                 {{"LsOf", features::OpenFilesCollection{{"qemu", "root", "BLK", "/dev/sdb"}}}}),
            Matched({"[{qemu root BLK /dev/sdb}]"}));
}

TEST(ContainerReadinessTest, StaticHostsAndExports) {
  features::HostEntry db;
  db.IP = net::ParseIP("10.0.0.5");
  db.HostNames["db01"] = true;
  features::HostEntry self;
  self.IP = net::ParseIP("10.0.0.7");
  self.HostNames["vm1"] = true;
  const features::HostEntriesCollection hosts = {db, self};
  // The entry whose host name equals MachineName ("vm1") is dropped from the evidence. Only the
  // db01 line is left, with its trailing newline.
  EXPECT_EQ(Eval("A1L-NET-5", {{"HostsFile", hosts}, {"MachineName", "vm1"}}),
            Matched({"10.0.0.5 db01\n"}));
  // Both HostsFile and MachineName are required: missing either one fails the rule, naming the
  // missing feature.
  EXPECT_EQ(Eval("A2L-NET-5", {{"HostsFile", hosts}}),
            Failed("missing data for feature MachineName"));
  EXPECT_EQ(Eval("A3L-NET-5", {{"MachineName", "vm1"}}),
            Failed("missing data for feature HostsFile"));

  const std::string text = "/srv *(rw)\n";
  const features::NFSExports exports(Bytes(text.begin(), text.end()));
  const features::ModulesCollection nfsd = {{"nfsd", 1, "-"}};
  // With nfsd loaded, the evidence is the raw exports text, byte for byte.
  EXPECT_EQ(Eval("A1L-STO-5", {{"Exports", exports}, {"KernelModules", nfsd}}), Matched({text}));
  // The loaded modules are needed even when the exports are known; the exports are not.
  EXPECT_EQ(Eval("A5N-STO-2", {{"Exports", exports}}),
            Failed("missing data for feature KernelModules"));
  // Modules alone, with no Exports feature, give an unmatched result rather than an error.
  EXPECT_EQ(Eval("A10N-STO-2", {{"KernelModules", nfsd}}), RuleResult{});
}

TEST(GuestDataAndDiskUsageTest, Cases) {
  using List = features::ListOf<std::string>;
  // A list holding only VSphereVMData matches, and adding GuestLinux (next case) makes the list
  // unmatched.
  EXPECT_EQ(Eval("A1N-FIT-1", {{"AvailableRawDataTypes", List{"VSphereVMData"}}}),
            Matched({"VSphereVMData"}));
  EXPECT_EQ(Eval("A2L-FIT-1", {{"AvailableRawDataTypes", List{"VSphereVMData", "GuestLinux"}}}),
            RuleResult{});
  // An empty list matches with empty evidence.
  EXPECT_EQ(Eval("A3L-FIT-1", {{"AvailableRawDataTypes", List::Empty()}}), Matched({}));
  // Only the presence of an error is checked here, not its wording.
  EXPECT_FALSE(Eval("A1N-FIT-1", {}).Error.empty());

  auto df = [](std::string fs, std::string type, int64_t used, std::string on) {
    features::DiskUsageInfo u;
    u.Filesystem = std::move(fs);
    u.Type = std::move(type);
    u.Used = used;
    u.Available = 1000;
    u.MountedOn = std::move(on);
    return u;
  };
  // Root's Used is one above the figure that the exact case sets and shows unmatched. Only the
  // root record appears in the evidence: the /boot, tmpfs, /devices and /running records are left
  // out.
  const features::DiskUsageInfo root = df("/dev/vda1", "ext4", 10'485'761, "/");
  const features::DiskUsageInfoCollection usage = {
      root, df("/dev/vda2", "ext4", 500'000, "/boot"), df("tmpfs", "tmpfs", 900'000, "/tmp"),
      df("/dev/vdb", "ext4", 900'000, "/devices"), df("/dev/vdc", "ext4", 900'000, "/running")};
  EXPECT_EQ(Eval("A1L-APP-5", {{"DiskUsage", usage}}),
            Matched({features::String(features::DiskUsageInfoCollection{root})}));
  features::DiskUsageInfoCollection exact = usage;
  // Lowering root to exactly 10,485,760 leaves the rule unmatched even though the other four
  // records are still present.
  exact[0].Used = 10'485'760;
  EXPECT_EQ(Eval("A2L-APP-7", {{"DiskUsage", exact}}), RuleResult{});
  // Several kept records add up, and each is a line of the one evidence text.
  const features::DiskUsageInfoCollection two = {df("/dev/a", "xfs", 6'000'000, "/"),
                                                 df("/dev/b", "xfs", 6'000'000, "/data")};
  // Each record (6,000,000) is under the 10,485,760 boundary, but their sum of 12,000,000 is over
  // it, so the rule matches with both lines.
  EXPECT_EQ(Eval("A3L-APP-7", {{"DiskUsage", two}}), Matched({features::String(two)}));
}

// A guest from the features' stored JSON forms.
FakeValueMapFeatureGetter Guest(const std::map<std::string, std::string>& json) {
  // Each ID's JSON is parsed into that feature's value type. Parse failures are reported and
  // skipped.
  Values values;
  for (const auto& [id, text] : json) {
    auto v = features::UnmarshalFeatureValueFromJSON(text, id);
    // gtest evaluates the streamed message only when the check fails, so error() is called only
    // when there is no value.
    EXPECT_TRUE(v.has_value()) << id << ": " << v.error().Message();
    if (v) values.emplace(id, std::move(*v));
  }
  return FakeValueMapFeatureGetter(std::move(values));
}

// Through the engine, the rules that run one collection over the same feature value (nine
// read NetStat, six ProcessList) collect it once per asset. Each must still answer what it
// answers alone, and nothing may carry over from one asset to the next.
TEST(ContainerReadinessTest, EngineAnswersAsEachRuleAlone) {
  // The engine walks rules::All, so the catalogue must be registered before EvalRulesInternal
  // runs.
  rules::Register();
  const std::map<std::string, std::string> common = {
      {"GuestOS", R"({"Family":"Linux","ID":"Ubuntu","Name":"Ubuntu 20.04","Version":"20.4.0"})"},
      {"Platform", R"("VMware")"},
      {"MachineName", R"("app01")"},
      {"KernelModules", R"([{"Name":"nfsd","Size":1,"UsedBy":"-"}])"},
  };
  auto withCommon = [&](std::map<std::string, std::string> json) {
    // std::map::insert keeps keys that are already present, so a guest's own value would win over
    // the common one.
    json.insert(common.begin(), common.end());
    return Guest(json);
  };
  // Builds one LISTEN record in JSON; the local address is the only part that varies.
  const auto listener = [](const char* local) {
    return std::string(R"({"Protocol":"tcp","LocalAddress":")") + local +
           R"(","ForeignAddress":"*:*","State":"LISTEN"})";
  };
  // Two addresses on one port, a database and a container runtime, an NFS mount, SELinux
  // enforcing, an open block device, a static host, an NFS export and 20 GiB of data.
  const FakeValueMapFeatureGetter busy = withCommon({
      {"NetStat", "[" + listener("10.0.0.5:8080") + "," + listener("10.0.0.6:8080") + "," +
                      listener("*:22") + "]"},
      {"ProcessList", R"([{"Pid":1,"Command":"postgres"},{"Pid":2,"Command":"dockerd"}])"},
      {"ServiceList", R"([{"ServiceName":"cassandra.service"}])"},
      {"FSTab", R"([{"Spec":"srv:/x","File":"/mnt/x","VfsType":"nfs4"}])"},
      {"SeStatus", R"({"Enabled":true,"Mode":"enforcing"})"},
      {"LsOf", R"([{"Command":"dd","FileType":"BLK","FilePath":"/dev/sda"}])"},
      {"HostsFile", R"([{"IP":"10.0.0.9","HostNames":{"db01":true}}])"},
      {"Exports", R"("L3NydiAqKHJvKQo=")"},
      {"DiskUsage", R"([{"Filesystem":"/dev/sda1","Used":20971520,"MountedOn":"/"}])"},
  });
  // One address, nothing else in the way.
  const FakeValueMapFeatureGetter quiet = withCommon({
      {"NetStat", "[" + listener("10.0.0.5:8080") + "]"},
      {"ProcessList", R"([{"Pid":1,"Command":"bash"}])"},
      {"FSTab", R"([{"Spec":"/dev/sda1","File":"/","VfsType":"ext4"}])"},
      {"SeStatus", R"({"Enabled":true,"Mode":"permissive"})"},
      {"LsOf", R"([{"Command":"bash","FileType":"REG","FilePath":"/tmp/x"}])"},
      {"HostsFile", R"([{"IP":"127.0.0.1","HostNames":{"localhost":true}}])"},
      {"DiskUsage", R"([{"Filesystem":"/dev/sda1","Used":1024,"MountedOn":"/"}])"},
  });
  // Adapts the evaluator table to the engine's callback form. A rule ID missing from the table
  // yields ErrNoEvaluator instead of a result.
  const RuleEvaluationFunc machineRules = [](const Context& ctx, const rules::RuleID& id,
                                             const features::FeatureGetter& g) {
    auto it = Table().find(id);
    if (it == Table().end()) return Result<RuleResult>(ErrNoEvaluator());
    return Result<RuleResult>(it->second(ctx, g));
  };

  // Whether the rule matched, for the busy and the quiet guest.
  const std::map<std::string, std::pair<bool, bool>> expected = {
      {"A1L-NET-1", {false, true}}, {"A2L-NET-2", {false, false}}, {"A3L-NET-3", {true, false}},
      {"A1L-APP-2", {true, false}}, {"A2L-APP-3", {true, false}},  {"A3L-STO-1", {true, false}},
      {"A1L-STO-3", {true, false}}, {"A2L-STO-7", {true, false}},  {"A3L-NET-5", {true, false}},
      {"A1L-STO-5", {true, false}}, {"A2L-APP-7", {true, false}},
  };
  // Alternating busy and quiet guests twice means any state kept between assets would change the
  // second pass's answers.
  for (const FakeValueMapFeatureGetter* guest : {&busy, &quiet, &busy, &quiet}) {
    const bool isBusy = guest == &busy;
    // The results come grouped first by journey, then by rule ID.
    auto got = EvalRulesInternal(Background(), "VM", *guest, rules::All, machineRules);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    size_t compared = 0;
    std::map<std::string, bool> matchedByRule;
    for (const auto& [journey, byRule] : *got) {
      for (const auto& [id, result] : byRule) {
        // Each engine answer must equal a fresh direct call on the same guest, including the error
        // text and the evidence.
        EXPECT_EQ(result, Eval(id, *guest)) << id << (isBusy ? " busy" : " quiet");
        // Reading with operator[] further down gives false for a rule that never appeared, so an
        // absent rule fails every expected match.
        matchedByRule[id] = result.IsMatched;
        ++compared;
      }
    }
    // A lower bound on how many results were compared, so the per-rule check above cannot pass
    // vacuously on an empty result.
    EXPECT_GE(compared, 40u);
    for (const auto& [id, matched] : expected) {
      EXPECT_EQ(matchedByRule[id], isBusy ? matched.first : matched.second)
          << id << (isBusy ? " busy" : " quiet");
    }
  }
}

TEST(ConnectionEvaluatorsTest, DatabaseAndWebServerPeers) {
  const ConnectionsCollection conns = {
      Conn("tcp6", "[::1]:40000", "[2001:db8::5]:5432", "ESTABLISHED"),
      Conn("tcp", "10.0.0.5:40001", "10.0.0.9:8443", "ESTABLISHED"),
      Conn("tcp", "0.0.0.0:5432", "0.0.0.0:*", "LISTEN"),
      Conn("udp", "10.0.0.5:40002", "10.0.0.9:1434", "ESTABLISHED")};
  // The matches are the connections whose foreign ports are 5432 and 1434. The evidence is each
  // connection's String(), in input order.
  EXPECT_EQ(Eval("A5N-APP-10", {{"NetStat", conns}}),
            Matched({conns[0].String(), conns[3].String()}));
  // Only the connection to foreign port 8443 is reported for A7N-APP-10.
  EXPECT_EQ(Eval("A7N-APP-10", {{"NetStat", conns}}), Matched({conns[1].String()}));
  // A single LISTEN socket on local port 5432, with no peer, does not match A10N-APP-1.
  EXPECT_EQ(Eval("A10N-APP-1", {{"NetStat", ConnectionsCollection{conns[2]}}}), RuleResult{});
  // NetStat is required; without it the rule fails.
  EXPECT_EQ(Eval("A8N-APP-6", {}), Failed("missing data for feature NetStat"));
}

TEST(ContainerLimitsTest, NivoraAndFenrow) {
  auto cpus = [](int32_t n) { return Values{{"LogicalCPUCount", AnyValue(n)}}; };
  auto ram = [](int64_t n) { return Values{{"RAMSize", AnyValue(n)}}; };
  constexpr int64_t k110GiB = 118'111'600'640;
  // The thresholds are strict: A2L-APP-5 matches at 31 CPUs but not 30, and A3L-APP-5 matches at 9
  // but not 8.
  EXPECT_EQ(Eval("A2L-APP-5", cpus(31)), Matched({"31 CPUs detected."}));
  EXPECT_EQ(Eval("A2L-APP-5", cpus(30)), RuleResult{});
  EXPECT_EQ(Eval("A3L-APP-5", cpus(9)), Matched({"9 CPUs detected."}));
  EXPECT_EQ(Eval("A3L-APP-5", cpus(8)), RuleResult{});
  // Exactly 110 GiB does not match and one byte more does. The message states the size in whole
  // GiB.
  EXPECT_EQ(Eval("A2L-APP-6", ram(k110GiB)), RuleResult{});
  EXPECT_EQ(Eval("A2L-APP-6", ram(k110GiB + 1)), Matched({"Memory size is 110 GiB"}));
  // 34,359,738,369 is 32 GiB plus one byte, so it is just over the limit, and the message shows
  // "32 GiB".
  EXPECT_EQ(Eval("A3L-APP-6", ram(34'359'738'369)), Matched({"Memory size is 32 GiB"}));
}

TEST(HardwareTest, ArchitectureNicsNumaMediaAndDisks) {
  for (std::string arch : {"ARM64", "armv7l", "aarch64", "AArch64"}) {
    // Every spelling of the ARM architecture matches, and the evidence keeps the spelling as
    // given.
    EXPECT_EQ(Eval("D1N-HRD-5", {{"GuestOS", OS("Ubuntu", "22.04", "u", arch)}}), Matched({arch}))
        << arch;
  }
  EXPECT_EQ(Eval("A1L-HRD-3", {{"GuestOS", OS("Ubuntu", "22.04", "u", "x86_64")}}), RuleResult{});
  // GuestOS is required by C1N-HRD-4; without it the rule fails.
  EXPECT_EQ(Eval("C1N-HRD-4", {}), Failed("missing data for feature GuestOS"));
  // An OS record without the architecture falls back to CPUArchitecture.
  EXPECT_EQ(Eval("A1L-HRD-3", {{"GuestOS", OS("Ubuntu", "22.04", "u", "")},
                               {"CPUArchitecture", AnyValue(std::string("aarch64"))}}),
            Matched({"aarch64"}));
  // C2N-HRD-3 decides from CPUArchitecture alone, with no GuestOS feature present.
  EXPECT_EQ(Eval("C2N-HRD-3", {{"CPUArchitecture", AnyValue(std::string("ARM64"))}}),
            Matched({"ARM64"}));
  // When the OS record has an architecture, it takes precedence over CPUArchitecture.
  EXPECT_EQ(Eval("A1L-HRD-3", {{"GuestOS", OS("Ubuntu", "22.04", "u", "x86_64")},
                               {"CPUArchitecture", AnyValue(std::string("aarch64"))}}),
            RuleResult{});

  // Only the last byte of the MAC address differs, so each NIC can be told apart in the evidence.
  auto nic = [](uint8_t last, bool up, bool hw) {
    features::NIC n;
    n.MACAddress = net::HardwareAddr({0x00, 0x50, 0x56, 0xAA, 0xBB, last});
    n.IsUp = up;
    n.IsHardware = hw;
    return n;
  };
  // The NIC that is down (last byte 3) is left out. The evidence lists the other MACs in
  // lowercase, colon-separated form, in input order.
  EXPECT_EQ(Eval("A1L-NET-4",
                 {{"NICs", features::NICsCollection{nic(1, true, true), nic(2, true, true),
                                                    nic(3, false, true), nic(4, true, true)}}}),
            Matched({"00:50:56:aa:bb:01", "00:50:56:aa:bb:02", "00:50:56:aa:bb:04"}));
  // One up hardware NIC plus one up non-hardware NIC does not match D1N-NET-1.
  EXPECT_EQ(Eval("D1N-NET-1",
                 {{"NICs", features::NICsCollection{nic(1, true, true), nic(2, true, false)}}}),
            RuleResult{});

  auto numa = [](uint32_t n) { return Values{{"NUMANodeCount", AnyValue(n)}}; };
  // A count of 0 is undecidable and fails; 1 is unmatched; 2 or more matches.
  EXPECT_EQ(Eval("D1N-HRD-6", numa(0)),
            Failed("Found 0 NUMA nodes, which suggest a collection error"));
  EXPECT_EQ(Eval("D1N-HRD-6", numa(1)), RuleResult{});
  EXPECT_EQ(Eval("D1N-HRD-6", numa(2)), Matched({"NUMANodeCount = 2"}));

  const features::MediaDevicesCollection media = {
      {"cdrom-3002", "CD/DVD drive 1", features::MediaType("cdrom")},
      {"floppy-8000", "Floppy 1", features::MediaType("floppy")}};
  // All devices go into a single evidence string, in input order.
  EXPECT_EQ(Eval("C1N-HRD-1", {{"MediaDevices", media}}),
            Matched({"MediaDevices = [{ID:cdrom-3002 Name:CD/DVD drive 1 Type:cdrom} "
                     "{ID:floppy-8000 Name:Floppy 1 Type:floppy}]"}));
  // An unreadable list counts as no media devices.
  EXPECT_EQ(Eval("D1N-HRD-7", {}), RuleResult{});
  // A feature that holds an error value is treated the same as a missing one.
  EXPECT_EQ(Eval("D1N-HRD-7", {{"MediaDevices", AnyValue::OfError(NewError("broken"))}}),
            RuleResult{});

  // Returns an optional so that a null entry can be placed in the disk list.
  auto disk = [](std::string name, int64_t size, std::string iface = "scsi") {
    features::DiskInfo d;
    d.Name = std::move(name);
    d.SizeBytes = size;
    d.InterfaceType = features::DiskInterfaceType(iface);
    return std::optional<features::DiskInfo>(d);
  };
  // Only the ide disk is reported. The scsi disk, the disk with an empty interface and the null
  // entry are passed over without error.
  EXPECT_EQ(
      Eval("D1N-HRD-4",
           {{"Disks", features::DiskInfosCollection{disk("d0", 1, "scsi"), disk("d1", 1, "ide"),
                                                    disk("d2", 1, ""), std::nullopt}}}),
      Matched({"Disk \"d1\" has type: \"ide\""}));

  constexpr int64_t kTiB = 1'099'511'627'776;
  // The 5 TiB disk stays under the threshold, and the 6 and 12 TiB disks are reported. As the
  // expected texts show, 6 TiB prints with one decimal and 12 TiB with none.
  EXPECT_EQ(
      Eval("D1N-STO-1",
           {{"Disks", features::DiskInfosCollection{disk("five", 5 * kTiB), disk("six", 6 * kTiB),
                                                    disk("twelve", 12 * kTiB)}}}),
      Matched({"Disk \"six\" size=\"6.0 TiB\"", "Disk \"twelve\" size=\"12 TiB\""}));
  // A zero-size disk fails the whole rule, even though the 6 TiB disk alone would match.
  EXPECT_EQ(
      Eval("D1N-STO-1",
           {{"Disks", features::DiskInfosCollection{disk("six", 6 * kTiB), disk("zero", 0)}}}),
      Failed("Disk \"zero\" has invalid size: 0"));
  // A negative size fails in the same way, with the value quoted in the error.
  EXPECT_EQ(Eval("D1N-STO-1", {{"Disks", features::DiskInfosCollection{disk("neg", -5)}}}),
            Failed("Disk \"neg\" has invalid size: -5"));
}

TEST(VMMigrationOSTest, LDSTRanges) {
  struct Case {
    std::string id, version;
    RuleResult want;
  };
  // Versions print padded to three parts (6.4 as 6.4.0). For example, 6.1 and 6.3 are unmatched,
  // while 6.4, 10.1 and 5.2 match.
  const Case windows[] = {
      {"", "6.1", {}},
      {"", "6.3", {}},
      {"", "6.4", Matched({"Guest OS \"w\" version 6.4.0 is not supported"})},
      {"", "10.1", Matched({"Guest OS \"w\" version 10.1.0 is not supported"})},
      {"", "10.0.20348", {}},
      {"", "5.2", Matched({"Guest OS \"w\" version 5.2.0 is not supported"})},
      {"", "", Failed("guestOS version was nil")},
  };
  for (const Case& c : windows) {
    EXPECT_EQ(Eval("C1W-APP-1", {{"GuestOS", OS(c.id, c.version, "w")}}), c.want) << c.version;
  }
  // The ID selects the range that is checked. AmazonLinux matches with a message that leaves out
  // the version.
  const Case linux[] = {
      {"Ubuntu", "20.04", {}},
      // 22.04 compares as 22.4, past the range's end 22.1: kept so.
      {"Ubuntu", "22.04", Matched({"Guest OS \"g\" version 22.4.0 is not supported"})},
      {"Ubuntu", "14.04", {}},
      {"RedHat", "9.1", {}},
      {"RedHat", "9.2", Matched({"Guest OS \"g\" version 9.2.0 is not supported"})},
      {"RedHat", "6.0", {}},
      {"RockyLinux", "8.6", Matched({"Guest OS \"g\" version 8.6.0 is not supported"})},
      {"AmazonLinux", "2", Matched({"Guest OS \"g\" is not supported"})},
      {"", "9.1", Failed("missing data in field ID for feature GuestOS")},
      {"RedHat", "", Failed("missing data in field Version for feature GuestOS")},
  };
  // A missing ID or a missing version fails the rule, and the error names the missing field.
  for (const Case& c : linux) {
    EXPECT_EQ(Eval("C1L-APP-1", {{"GuestOS", OS(c.id, c.version, "g")}}), c.want)
        << c.id << " " << c.version;
  }
}

TEST(VMMigrationOSTest, WindowsVersionRules) {
  // Uses EvidenceGetter because a match reports the GuestOS feature's own evidence text.
  auto hrbl = [](std::string_view version) {
    return Eval("A6N-APP-1", EvidenceGetter("GuestOS", OS("", version, "w"), "os evidence"));
  };
  // 6.0 matches while 6.1 and 10.0 do not.
  EXPECT_EQ(hrbl("6.0"), Matched({"os evidence"}));
  EXPECT_EQ(hrbl("6.1"), RuleResult{});
  EXPECT_EQ(hrbl("10.0"), RuleResult{});
  EXPECT_EQ(hrbl(""), Failed("guestOS version was nil"));

  auto lwyh = [](std::string_view version) {
    return Eval("D1W-APP-1", {{"GuestOS", OS("", version, "w")}});
  };
  EXPECT_EQ(lwyh("10.0.17763"), RuleResult{});
  // A fourth part makes 10.0.17763.1 compare above 10.0.17763, so it matches. The evidence keeps
  // the version text as given, without padding.
  EXPECT_EQ(lwyh("10.0.17763.1"), Matched({"10.0.17763.1"}));
  EXPECT_EQ(lwyh("10.0.20348"), Matched({"10.0.20348"}));
  EXPECT_EQ(lwyh(""), Failed("guestOS version was nil"));
}

TEST(VMMigrationTest, VirtIODriversAndBitLocker) {
  // Turns (ID, status) pairs into a Drivers feature.
  auto drivers = [](std::vector<std::pair<const char*, int64_t>> list) {
    features::DriversCollection out;
    for (auto [id, status] : list) {
      out.push_back({features::DriverID(id), features::DriverStatus{status}});
    }
    return Values{{"Drivers", out}};
  };
  // Status 2 (module file present) is accepted here, 1 (configured as a module) is not.
  EXPECT_EQ(Eval("C1L-APP-2", drivers({{"VirtIO-NET", 4}, {"VirtIO-SCSI", 2}})), RuleResult{});
  // Any driver in the inconclusive state fails the rule, and the error names that driver.
  EXPECT_EQ(Eval("C1L-APP-2", drivers({{"VirtIO-NET", 4}, {"VirtIO-SCSI", 1}})),
            Failed("inconclusive data for drivers: VirtIO-SCSI"));
  // VirtIO-NET, which is absent from the list, is reported as "Missing" and VirtIO-SCSI with
  // status 3 as "OK". VirtIO-BLK with status 0 does not appear in the evidence.
  EXPECT_EQ(Eval("C1L-APP-2", drivers({{"VirtIO-SCSI", 3}, {"VirtIO-BLK", 0}})),
            Matched({"Driver VirtIO-NET - Missing", "Driver VirtIO-SCSI - OK"}));

  auto vols = [](std::vector<std::pair<const char*, const char*>> list) {
    features::BitLockerVolumesCollection out;
    for (auto [mount, status] : list) out.push_back({mount, status});
    return out;
  };
  // Only the system drive's status counts: an encrypted D: does not match while C: is decrypted.
  EXPECT_EQ(Eval("C1W-STO-1", {{"SystemDrive", "C:"},
                               {"BitLockerVolumes",
                                vols({{"C:", "FullyDecrypted"}, {"D:", "FullyEncrypted"}})}}),
            RuleResult{});
  // EncryptionInProgress counts as encrypted for D1W-STO-1, and the evidence quotes both the drive
  // and its status.
  EXPECT_EQ(Eval("D1W-STO-1", {{"SystemDrive", "C:"},
                               {"BitLockerVolumes", vols({{"C:", "EncryptionInProgress"}})}}),
            Matched({"System drive \"C:\" is encrypted with BitLocker, status: "
                     "\"EncryptionInProgress\""}));
  // A non-empty list that lacks the system drive is undecidable. The error quotes the whole list.
  EXPECT_EQ(Eval("D1W-STO-1", {{"SystemDrive", "C:"},
                               {"BitLockerVolumes",
                                vols({{"D:", "FullyEncrypted"}, {"E:", "FullyDecrypted"}})}}),
            Failed("system drive \"C:\" is missing from BitLockerVolumes list: "
                   "[{MountPoint:D: VolumeStatus:FullyEncrypted} "
                   "{MountPoint:E: VolumeStatus:FullyDecrypted}]"));
  // A missing or empty volume list is unmatched rather than failed, unlike the list without C:
  // above.
  EXPECT_EQ(Eval("C1W-STO-1", {{"SystemDrive", "C:"}}), RuleResult{});
  EXPECT_EQ(Eval("C1W-STO-1", {{"SystemDrive", "C:"}, {"BitLockerVolumes", vols({})}}),
            RuleResult{});
  // SystemDrive is required; without it the rule fails.
  EXPECT_EQ(Eval("C1W-STO-1", {}), Failed("missing data for feature SystemDrive"));
}

TEST(VersionHelpersTest, EvalVersionHalfOpen) {
  struct Case {
    const char* version;
    bool matched;
  } cases[] = {
      {"5.4.9", true},       {"5.5", false},      {"8.0.2", false}, {"8.1", true},
      {"8.1.0-beta", false}, {"8.0.9-rc1", false}};  // plain comparison: a pre-release sorts first
  for (const Case& c : cases) {
    EvidenceGetter g("VCVersion", features::VersionRef(V(c.version)), "VC version evidence");
    RuleResult want = c.matched ? Matched({"VC version evidence"}) : RuleResult{};
    EXPECT_EQ(evalVersion(Background(), g, "VCVersion", V("5.5"), V("8.1")), want) << c.version;
  }
  // A present feature without a version, or none at all: failed, never a crash.
  EvidenceGetter none("VCVersion", features::VersionRef(), "ev");
  EXPECT_EQ(evalVersion(Background(), none, "VCVersion", V("5.5"), V("8.1")),
            Failed("missing data for feature VCVersion"));
  // Asking for an ID the getter does not hold gives the data-missing error under that ID.
  EXPECT_EQ(evalVersion(Background(), none, "ESXVersion", V("5.5"), V("8.1")),
            Failed("missing data for feature ESXVersion"));
  // A string where a version is expected still fails; only the presence of an error is checked.
  EvidenceGetter wrong("VCVersion", AnyValue(std::string("8.0")), "ev");
  EXPECT_FALSE(evalVersion(Background(), wrong, "VCVersion", V("5.5"), V("8.1")).Error.empty());
}

TEST(VersionHelpersTest, EvaluateLinuxVersion) {
  // Two single-entry tables that differ only in the minor version: 8.0 and 8.4.
  const SupportedLinuxVersions rh80 = {{features::OSID("RedHat"), {V("8.0")}}};
  const SupportedLinuxVersions rh84 = {{features::OSID("RedHat"), {V("8.4")}}};
  auto eval = [](const SupportedLinuxVersions& table, GuestOSType os, LinuxVersionComparison kind) {
    return evaluateLinuxVersion(Background(), FakeValueMapFeatureGetter({{"GuestOS", os}}), table,
                                kind);
  };
  using K = LinuxVersionComparison;
  // Major 7 has no RedHat entry in rh80, so kMajor matches with the ID and the padded version
  // text.
  EXPECT_EQ(eval(rh80, OS("RedHat", "7.9"), K::kMajor), Matched({"RedHat", "7.9.0"}));
  EXPECT_EQ(eval(rh80, OS("RedHat", "8.6"), K::kMajor), RuleResult{});
  // With the major supported, the minor 6 is not below the entry's 0, so kMinor is unmatched as
  // well.
  EXPECT_EQ(eval(rh80, OS("RedHat", "8.6"), K::kMinor), RuleResult{});
  EXPECT_EQ(eval(rh84, OS("RedHat", "8.2"), K::kMajor), RuleResult{});
  // 8.2 has a supported major but is below the entry's 8.4, so only kMinor matches.
  EXPECT_EQ(eval(rh84, OS("RedHat", "8.2"), K::kMinor), Matched({"RedHat", "8.2.0"}));
  // A distribution without an entry matches neither major nor minor.
  EXPECT_EQ(eval(rh80, OS("CentOS", "7.9"), K::kMajor), Matched({"CentOS", "7.9.0"}));
  EXPECT_EQ(eval(rh80, OS("CentOS", "7.9"), K::kMinor), RuleResult{});
  EXPECT_EQ(eval(rh80, OS("", "7.9"), K::kMajor),
            Failed("missing data in field ID for feature GuestOS"));
  EXPECT_EQ(eval(rh80, OS("RedHat", ""), K::kMinor),
            Failed("missing data in field Version for feature GuestOS"));
  // The start is inclusive and the end exclusive: 8.4 lies in [8.4, 8.6) and 8.6 does not.
  EXPECT_TRUE(isOSVersionInRange(V("8.4"), V("8.4"), V("8.6")));
  EXPECT_FALSE(isOSVersionInRange(V("8.6"), V("8.4"), V("8.6")));
}

}  // namespace
}  // namespace kavet::assess
