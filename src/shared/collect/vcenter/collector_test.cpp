// The vCenter inventory collector: the performance history rules on their own, then whole
// collections against the vCenter test peer (scripts/peers/vcsim.sh) into a recording sink.
#include "shared/collect/vcenter/collector.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/vcenter/client/guest.h"

namespace kavet::vcenter {
namespace {

using vsphere::EntityMetric;

// Seconds in one day; the history tests express sample ages in days so the 30-day window of
// kPerformanceHistory reads as 30 * kDay.
constexpr int64_t kDay = 24 * 3600;

// Works in nanoseconds so a sub-second part of now survives; for example, now at 1,800,000,000 s
// and 86,400 seconds ago gives 1,799,913,600 s.
Time At(const Time& now, int64_t seconds_ago) {
  return Time::FromUnixNano(now.UnixNano() - seconds_ago * 1'000'000'000);
}

// Builds one metric for vm-42 with a single series whose value at each sample is that sample's age
// in seconds, so a test can tell which samples a call kept by reading the values back.
EntityMetric Metric(const Time& now, std::vector<int64_t> ages, int32_t interval = 300) {
  EntityMetric m;
  m.Entity = {"VirtualMachine", "vm-42"};
  vsphere::MetricSeries s{"cpu.usage.average", "percent", "", {}};
  for (int64_t age : ages) {
    m.SampleInfo.push_back({At(now, age), interval});
    s.Value.push_back(age);
  }
  m.Value.push_back(s);
  return m;
}

// Checks that NextStart looks at every sample of every metric rather than the first or last one,
// and that it never reaches back past the 30-day floor.
TEST(VCenterPerfHistoryTest, NextStartIsTheLatestSampleWhateverTheOrder) {
  const Time now = Time::FromUnix(1'800'000'000);
  struct Case {
    const char* name;
    std::vector<EntityMetric> stored;
    // For example, newest first has its latest sample 10 days back, so the expected start is
    // 1,800,000,000 − 864,000 + 1 = 1,799,136,001.
    int64_t want_ago;  // seconds before now, then + 1 s unless clamped
    // Set when the result is the floor itself (1,800,000,000 − 2,592,000 = 1,797,408,000), with no
    // extra second: nothing stored, samples all older than 30 days, or a metric with no samples.
    bool clamped;
  } cases[] = {
      {"nothing stored", {}, 30 * kDay, true},
      {"newest first", {Metric(now, {10 * kDay, 11 * kDay, 12 * kDay})}, 10 * kDay, false},
      {"oldest first", {Metric(now, {12 * kDay, 11 * kDay, 10 * kDay})}, 10 * kDay, false},
      {"latest in a later metric",
       {Metric(now, {20 * kDay, 19 * kDay}), Metric(now, {15 * kDay, 3 * kDay, 9 * kDay})},
       3 * kDay,
       false},
      {"40 days old", {Metric(now, {40 * kDay, 41 * kDay})}, 30 * kDay, true},
      {"a metric without samples", {Metric(now, {})}, 30 * kDay, true},
  };
  for (const Case& c : cases) {
    const Time got = perf::NextStart(c.stored, now);
    // Compares whole seconds only, so the clamped and unclamped cases differ by exactly the one
    // added second.
    const int64_t want = At(now, c.want_ago).Unix() + (c.clamped ? 0 : 1);
    EXPECT_EQ(got.Unix(), want) << c.name;
  }
}

// The first metric loses its 31-day sample, the second loses both samples and so the whole metric,
// and the third is untouched. That leaves two metrics, the third now at index 1.
TEST(VCenterPerfHistoryTest, PruneKeepsThirtyDaysAndDropsEmptyMetrics) {
  const Time now = Time::FromUnix(1'800'000'000);
  std::vector<EntityMetric> list = {
      Metric(now, {1 * kDay, 29 * kDay, 31 * kDay, 2 * kDay}),
      Metric(now, {35 * kDay, 40 * kDay}),
      Metric(now, {5 * kDay}),
  };
  // A series shorter than its sample infos keeps what belongs to kept samples.
  list[0].Value.push_back({"mem.usage.average", "percent", "", {7, 8}});
  perf::Prune(list, now);
  // Only the metric with its 35- and 40-day samples is gone.
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(list[0].SampleInfo.size(), 3u);
  // The surviving infos keep their order: 1, 29 and 2 days, so index 2 is the 2-day sample.
  EXPECT_EQ(list[0].SampleInfo[2].Timestamp.Unix(), At(now, 2 * kDay).Unix());
  EXPECT_EQ(list[0].Value[0].Value, (std::vector<int64_t>{1 * kDay, 29 * kDay, 2 * kDay}));
  // The shorter series keeps both values, because positions 0 and 1 line up with the 1-day and
  // 29-day samples, which both stay.
  EXPECT_EQ(list[0].Value[1].Value, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(list[1].SampleInfo.size(), 1u);
}

// Carries a metric through ToXML, a full Marshal/Unmarshal of VSphereVMData and FromXML, then
// checks that a corrupted element is refused.
TEST(VCenterPerfHistoryTest, StoredFormRoundTrips) {
  // A quarter-second fraction checks that timestamps keep nanoseconds across the stored form, not
  // just whole seconds.
  const Time now = Time::FromUnix(1'800'000'000, 250'000'000);
  EntityMetric m = Metric(now, {0, 300, 600});
  // The values −1, 0 and nine billion test the sign and a magnitude beyond 32 bits, and the empty
  // unit and set instance test how the optional fields are written.
  m.Value.push_back({"net.received.average", "", "vmnic0", {-1, 0, 9'000'000'000}});
  sorvicontracts::VSphereVMData d;
  d.Performance.push_back(perf::ToXML(m));
  auto bytes = d.Marshal();
  ASSERT_TRUE(bytes.has_value());
  sorvicontracts::VSphereVMData back;
  ASSERT_TRUE(back.Unmarshal(*bytes).has_value());
  ASSERT_EQ(back.Performance.size(), 1u);
  auto got = perf::FromXML(back.Performance[0]);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Entity, m.Entity);
  ASSERT_EQ(got->SampleInfo.size(), 3u);
  EXPECT_EQ(got->SampleInfo[1].Timestamp.UnixNano(), m.SampleInfo[1].Timestamp.UnixNano());
  EXPECT_EQ(got->SampleInfo[1].Interval, 300);
  ASSERT_EQ(got->Value.size(), 2u);
  EXPECT_EQ(got->Value[1].Name, "net.received.average");
  EXPECT_EQ(got->Value[1].Instance, "vmnic0");
  EXPECT_EQ(got->Value[1].Value, m.Value[1].Value);

  // Children[1] is the first sampleInfo, after the entity element, and its first child is the
  // timestamp; FromXML must fail on text it cannot parse as a time rather than fill in a default.
  sorvicontracts::XMLElement bad = perf::ToXML(m);
  bad.Children[1].Children[0].Text = "yesterday";
  EXPECT_FALSE(perf::FromXML(bad).has_value());
}

TEST(VCenterCollectorTest, SchemesAndVersions) {
  // Registration must come before any URL kinds are parsed or printed below.
  RegisterInventoryCollector();
  auto vc = std::make_shared<URL>();
  vc->Host = "h";
  auto vm = std::make_shared<VMURL>();
  vm->MORefOrName = "vm-1";
  // A two-part URL, a vCenter followed by a VM, is refused; the message shows both parts joined by
  // '|' with all their query fields.
  auto bad = NewCollector(asseturl::NewMultiPartURL(vc, vm), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "unexpected url: vcenter://h?Insecure=false&Proxy=&DC=&Path=|vspherevm://vm-1?"
            "Performance=false&Network=false, expected schemes to be one of: [vcenter]");
  // A single vcenter part is enough to build the collector; building it does not contact the host.
  auto good = NewCollector(asseturl::NewMultiPartURL(vc), false);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->Type(), "VCenter");
  EXPECT_EQ((*good)->Diagnose(Background()).error().Message(), "not implemented");

  // Versions are compared as semver after normalisation, so "5.1" appears as 5.1.0 in the message
  // and "5.5" exactly meets the 5.5.0 minimum.
  struct Case {
    const char* version;
    const char* want;  // "" for accepted
  } cases[] = {
      {"5.1", "minimum supported VC version: 5.5.0, current: 5.1.0"},
      {"5.4.9", "minimum supported VC version: 5.5.0, current: 5.4.9"},
      {"5.5", ""},
      {"6.5.0", ""},
  };
  for (const Case& c : cases) {
    sorvicontracts::HostInfo info;
    info.Version = *semver::NewVersion(c.version);
    Status st = CheckVCVersion(info);
    // An accepted version compares as the empty string, matching the empty want.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want) << c.version;
  }
  // A null URL is refused before any network use.
  EXPECT_EQ(GetClient(Background(), nullptr).error().Message(), "nil vCenter URL");
}

// ---------------------------------------------------------------------------------------------
// Against the peer.

class VCSim {
 public:
  // Starts the peer script in a fresh temporary directory and reads the KEY=VALUE lines it writes
  // to peer/env. It returns false on any failure so the caller can skip the test or fail it.
  bool Start(const std::vector<std::string>& args) {
#ifdef KAVET_VCSIM_BIN
    // An existing KAVET_VCSIM_BIN in the environment wins; the build-time path is exported only
    // when that file exists.
    if (std::getenv("KAVET_VCSIM_BIN") == nullptr && std::filesystem::exists(KAVET_VCSIM_BIN)) {
      setenv("KAVET_VCSIM_BIN", KAVET_VCSIM_BIN, 1);
    }
#endif
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavet-vcc-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place through tmpl.data(), so root_ is set only after the
    // directory really exists.
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    root_ = tmpl;
    std::string cmd = vsphere::QuotePOSIX(std::string(KAVET_SOURCE_DIR) + "/scripts/peers/vcsim.sh") + " " +
                      vsphere::QuotePOSIX(root_ + "/peer");
    for (const std::string& a : args) cmd += " " + vsphere::QuotePOSIX(a);
    // The test process id is passed to the script as --owner.
    cmd += " --owner " + std::to_string(getpid());
    // Any non-zero exit of the script counts as a failed start.
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(root_ + "/peer/env");
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      // Lines without '=' are skipped, and a value keeps everything after the first '=', so it may
      // itself hold '='.
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // An empty or unreadable env file also counts as a failed start, and then the destructor does
    // not run --stop.
    started_ = !env_.empty();
    return started_;
  }
  // Stops the peer only when it started, then always removes the temporary directory; the
  // error_code overload keeps remove_all from throwing inside a destructor.
  ~VCSim() {
    if (started_) {
      std::string cmd = vsphere::QuotePOSIX(std::string(KAVET_SOURCE_DIR) + "/scripts/peers/vcsim.sh") +
                        " --stop " + vsphere::QuotePOSIX(root_ + "/peer");
      (void)!std::system(cmd.c_str());
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  // Missing keys come back as "", so a peer that writes no password file yields a URL with an
  // empty password instead of an exception.
  std::string Env(const std::string& k) const {
    auto it = env_.find(k);
    return it == env_.end() ? "" : it->second;
  }
  // Each call returns a new URL, so a test can set BatchSize, VMIDs or CollectPerformance on it
  // without touching other runs.
  std::shared_ptr<URL> VC() const {
    auto u = std::make_shared<URL>();
    u->Host = Env("PEER_VC_HOST");
    u->User = Env("PEER_VC_USER");
    std::ifstream in(Env("PEER_VC_PASSWORD_FILE"));
    // The password is the whole file, including any trailing newline it may hold.
    u->Password.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return u;
  }

 private:
  std::string root_;
  std::map<std::string, std::string> env_;
  bool started_ = false;
};

// Under CI=true a peer that cannot start fails the test; elsewhere the test is skipped. Both
// macros return from the test body, and the do/while(0) makes the macro one statement.
#define START_PEER(sim, ...)                                                                \
  do {                                                                                      \
    if (!(sim).Start(__VA_ARGS__)) {                                                        \
      const char* ci = std::getenv("CI");                                                   \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "the vCenter peer did not start"; \
      GTEST_SKIP() << "the vCenter peer cannot run here (go and "                           \
                      "golang-github-vmware-govmomi-dev)";                                  \
    }                                                                                       \
  } while (0)

// Keeps what a collection delivers; AddRDI may come from many tasks.
class RecordingSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  // An empty collection id is returned.
  Result<std::string> CollectionID() override { return std::string(); }
  // Records the fingerprint and runs the collection body at once with this sink, so an unset
  // fingerprint means the collection stopped before it delivered anything.
  Status WithFingerprint(const Context&, const std::string& fp, const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    fingerprint = fp;
    return fn(*this);
  }
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  // The collector calls this from one task per VM of a batch, hence the lock around both vectors.
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>& rels) override {
    std::lock_guard lock(mu);
    items.push_back(rdi);
    for (const auto& r : rels) relations.push_back(r);
  }
  // Answers a previous-item lookup with every stored item whose URL JSON contains the query text.
  // Two copies of one item therefore both match, which the duplicate-item test relies on.
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context&, const std::string& text) override {
    // The hook runs before the lock is taken; the cancellation test uses it to end the context at
    // the first lookup.
    if (onQuery) onQuery();
    std::lock_guard lock(mu);
    queries.push_back(text);
    std::vector<dataitem::RawDataItemPtr> found;
    for (const auto& p : previous) {
      auto json = p->URL->MarshalJSON();
      if (json && json->find(text) != std::string::npos) found.push_back(p);
    }
    return found;
  }

  // Filters under the lock because tasks may still be adding items while a test reads.
  std::vector<dataitem::RawDataItemPtr> Of(std::string_view type) {
    std::lock_guard lock(mu);
    std::vector<dataitem::RawDataItemPtr> out;
    for (const auto& i : items) {
      if (i->Type == type) out.push_back(i);
    }
    return out;
  }
  size_t Relations(std::string_view type) {
    std::lock_guard lock(mu);
    return std::count_if(relations.begin(), relations.end(),
                         [&](const auto& r) { return r.Type == type; });
  }

  std::mutex mu;
  // Stays empty until WithFingerprint runs.
  std::optional<std::string> fingerprint;
  std::vector<dataitem::RawDataItemPtr> items;
  std::vector<dataitem::RawDataItemRelation> relations;
  // Query texts in the order the collector sent them.
  std::vector<std::string> queries;
  // Items that lookups can return, standing for an earlier collection's output.
  std::vector<dataitem::RawDataItemPtr> previous;
  std::function<void()> onQuery;
};

// Keeps warnings and infos under a lock, since VM tasks may report at the same time, and drops the
// other kinds of report.
struct Recorder final : reporter::Reporter {
  mutable std::mutex mu;
  mutable std::vector<std::string> warnings, infos;
  void Error(std::string_view) const override {}
  void Info(std::string_view m) const override {
    std::lock_guard lock(mu);
    infos.emplace_back(m);
  }
  void PlainText(std::string_view) const override {}
  void Raw(std::string_view) const override {}
  void Success(std::string_view) const override {}
  void Warning(std::string_view m) const override {
    std::lock_guard lock(mu);
    warnings.emplace_back(m);
  }
  reporter::ReporterPtr WithLogger(const applogger::Logger&) const override {
    // An aliasing pointer with an empty owner: it points at this Recorder without owning it, so
    // the Recorder must outlive every logger-bound copy; Collection's shared_ptr ensures that.
    return std::shared_ptr<const Recorder>(std::shared_ptr<const Recorder>{}, this);
  }
};

struct Collection {
  std::shared_ptr<Recorder> rep = std::make_shared<Recorder>();
  std::shared_ptr<van4::RecordingCollector> analytics = std::make_shared<van4::RecordingCollector>();
  // The context carries both the recording reporter and the analytics recorder, so one
  // collection's warnings and events can be read back after it ends.
  Context ctx = analyticsctx::NewContext(reporter::NewContext(Background(), rep), analytics);
  RecordingSink sink;
  Status st;

  void Collect(std::shared_ptr<URL> vc, bool return_warning = false) {
    // Only a single-part vCenter URL is built here, which is the only shape NewCollector accepts.
    auto c = NewCollector(asseturl::NewMultiPartURL(std::move(vc)), return_warning);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    // The status is kept rather than asserted, so each test decides whether failure or a Warning
    // is expected.
    st = (*c)->Collect(ctx, sink, {});
  }
  // The "discovery_job" parameters, or an empty map when none was sent.
  std::map<std::string, van4::ParamValue> Discovery() const {
    std::map<std::string, van4::ParamValue> out;
    for (const van4::Event& e : analytics->Events()) {
      if (e.Name != "discovery_job") continue;
      // Parameters are merged over all discovery_job events, a later event overwriting an earlier
      // one's keys.
      for (const auto& [k, v] : e.Params) out[k] = v;
    }
    return out;
  }
};

// Keeps the message and error text of every error record.
class ErrorMirror : public applogger::Mirror {
 public:
  // Plain log records are ignored; only error records are kept.
  void Log(int, const std::string&, std::span<const applogger::Value>) override {}
  void LogError(const Error& err, const std::string& message,
                std::span<const applogger::Value>) override {
    std::lock_guard lock(mu);
    // Kept as a pair of the log message and the error's own text, so a test can check the two
    // separately.
    errors.emplace_back(message, err.Message());
  }
  Status Close() override { return Ok(); }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> errors;
};

sorvicontracts::VSphereVMData Decode(const dataitem::RawDataItem& item) {
  sorvicontracts::VSphereVMData d;
  // A failed unmarshal only marks the test failed and still returns the partly filled data.
  EXPECT_TRUE(d.Unmarshal(item.Data).has_value());
  return d;
}

std::string RefOf(const dataitem::RawDataItem& item) {
  // The last URL part read as a VM part; any other kind of part yields "".
  auto part = std::dynamic_pointer_cast<const VMURL>(item.URL->LastPart());
  return part ? part->MORefOrName : "";
}

// The committed VM item the VM data extractor is tested against; it came from this collector
// and the peer, so a collection now must write the same vocabulary.
sorvicontracts::VSphereVMData Fixture() {
  // Read as raw bytes; a missing file gives an empty buffer rather than an exception.
  std::ifstream in(std::string(KAVET_SOURCE_DIR) +
                       "/src/featureextractors/vsphere/vmdata/testdata/vcsim-vm.xml.gz",
                   std::ios::binary);
  const Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sorvicontracts::VSphereVMData d;
  EXPECT_TRUE(d.Unmarshal(raw).has_value());
  return d;
}

std::set<std::string> PropertyNames(const sorvicontracts::VSphereVMData& d) {
  // A set, so property order and repeats do not affect comparisons; no VMInfo gives an empty set.
  std::set<std::string> names;
  if (d.VMInfo) {
    for (const auto& c : d.VMInfo->Children) names.insert(c.Name);
  }
  return names;
}

// Pins the committed fixture to the collector's stored form: the VM's self reference first, the
// core properties present, and every metric round-tripping exactly.
TEST(VCenterStoredFormTest, CommittedFixtureIsTheCollectorsForm) {
  const sorvicontracts::VSphereVMData d = Fixture();
  ASSERT_TRUE(d.VMInfo.has_value());
  namespace x = sorvicontracts::vmxml;
  ASSERT_FALSE(d.VMInfo->Children.empty());
  const auto& self = d.VMInfo->Children[0];
  EXPECT_EQ(self.Name, x::kSelf);
  ASSERT_NE(self.Attr(x::kRefType), nullptr);
  EXPECT_EQ(*self.Attr(x::kRefType), "VirtualMachine");
  // rfind with position 0 is a starts-with test: the text must begin with "vm-".
  EXPECT_EQ(self.Text.rfind("vm-", 0), 0u);
  for (const char* name : {x::kName, x::kConfig, x::kGuest, x::kRuntime, x::kParent}) {
    EXPECT_NE(d.VMInfo->Child(name), nullptr) << name;
  }
  // Every stored entity metric reads back and writes out exactly as stored.
  ASSERT_FALSE(d.Performance.empty());
  for (const auto& e : d.Performance) {
    auto m = perf::FromXML(e);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->Entity.Value, self.Text);
    // Each stored metric holds one series per entry of kCollectionMetrics.
    EXPECT_EQ(m->Value.size(), std::size(vsphere::kCollectionMetrics));
    // Writing the parsed metric again must equal the stored element exactly, so FromXML loses
    // nothing ToXML wrote.
    EXPECT_EQ(perf::ToXML(*m), e);
  }
}

TEST(VCenterCollectorLiveTest, WholeInventoryItemsRelationsAndEvent) {
  VCSim sim;
  START_PEER(sim, {});
  auto vc = sim.VC();
  // With five per batch the peer's VMs span several batches, which exercises concurrent AddRDI.
  vc->BatchSize = 5;
  Collection run;
  run.Collect(vc);
  ASSERT_TRUE(run.st.has_value()) << run.st.error().Message();

  // The peer reports how many VMs it created, so the counts below do not depend on its defaults.
  const size_t vms = std::stoul(sim.Env("PEER_VC_VMS"));
  auto vcItems = run.sink.Of(dataitem::kVCenterInfo);
  auto vmItems = run.sink.Of(dataitem::kVSphereVMData);
  auto hostItems = run.sink.Of(dataitem::kHostInfo);
  ASSERT_EQ(vcItems.size(), 1u);
  ASSERT_EQ(vmItems.size(), vms);
  auto about = ParseJSON(std::string(vcItems[0]->Data.begin(), vcItems[0]->Data.end()));
  ASSERT_TRUE(about.has_value());
  const std::string uuid = about->Find("UUID")->Text();
  EXPECT_EQ(about->Find("Version")->Text(), "6.5.0");
  // UUID--DC--Path with an empty DC and Path leaves the UUID followed by four dashes.
  EXPECT_EQ(run.sink.fingerprint, uuid + "----");
  EXPECT_EQ(vcItems[0]->URL->String(), vc->String());

  // One host item per host that runs a VM, each once, with its vCenter relation.
  std::set<std::string> hosts, refs;
  for (const auto& item : vmItems) {
    const auto d = Decode(*item);
    ASSERT_TRUE(d.VMInfo.has_value());
    // The host reference comes from runtime.host; a VM without it fails the test.
    const auto* host = d.VMInfo->Child("runtime") ? d.VMInfo->Child("runtime")->Child("host")
                                                  : nullptr;
    ASSERT_NE(host, nullptr);
    hosts.insert(host->Text);
    refs.insert(RefOf(*item));
    // The VM's own reference first, then the properties the committed fixture holds.
    ASSERT_FALSE(d.VMInfo->Children.empty());
    EXPECT_EQ(d.VMInfo->Children[0].Name, sorvicontracts::vmxml::kSelf);
    EXPECT_EQ(d.VMInfo->Children[0].Text, RefOf(*item));
    EXPECT_EQ(PropertyNames(d), PropertyNames(Fixture()));
    // Every VM sits under DC0's vm folder.
    EXPECT_EQ(d.InventoryPath.rfind("/DC0/vm/", 0), 0u) << d.InventoryPath;
    // Performance was not asked for, so no VM carries samples.
    EXPECT_TRUE(d.Performance.empty());
  }
  EXPECT_EQ(refs.size(), vms);
  // Host items are counted against the distinct hosts of the VMs, so a host that runs several VMs
  // must be delivered once.
  EXPECT_EQ(hostItems.size(), hosts.size());
  for (const auto& h : hostItems) {
    auto data = ParseJSON(std::string(h->Data.begin(), h->Data.end()));
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(hosts.count(data->Find("MORef")->Text())) << data->Find("MORef")->Text();
    EXPECT_EQ(data->Find("HostInfo")->Find("Hostname")->Text(), "127.0.0.1");
  }
  EXPECT_EQ(run.sink.Relations(dataitem::kVCenterOfVM), vms);
  EXPECT_EQ(run.sink.Relations(dataitem::kESXOfVM), vms);
  EXPECT_EQ(run.sink.Relations(dataitem::kVCenterOfESX), hosts.size());
  {
    std::lock_guard lock(run.sink.mu);
    for (const auto& r : run.sink.relations) {
      // ESX-of-VM relations start at a host item; every other relation starts at the vCenter item
      // itself, compared by pointer.
      if (r.Type == dataitem::kESXOfVM) {
        EXPECT_EQ(r.Source->Type, dataitem::kHostInfo);
      } else {
        EXPECT_EQ(r.Source, vcItems[0]);
      }
    }
  }
  // Previous items are asked for by the compact URL form.
  ASSERT_FALSE(run.sink.queries.empty());
  // The lookup text is a fragment of the URL's JSON, which RecordingSink matches as a substring.
  EXPECT_EQ(run.sink.queries[0].rfind("\"MORefOrName\":\"vm-", 0), 0u) << run.sink.queries[0];

  auto ev = run.Discovery();
  ASSERT_FALSE(ev.empty());
  // total_vms counts the VMs asked for and vms_count those delivered; with no failures they match.
  EXPECT_EQ(std::get<int64_t>(ev["total_vms"]), int64_t(vms));
  EXPECT_EQ(std::get<int64_t>(ev["vms_count"]), int64_t(vms));
  EXPECT_FALSE(std::get<bool>(ev["is_error"]));
  EXPECT_FALSE(std::get<bool>(ev["performance_collection"]));
  EXPECT_TRUE(run.rep->warnings.empty());
  EXPECT_NE(std::find(run.rep->infos.begin(), run.rep->infos.end(), Sprintf("Found %d VMs", vms)),
            run.rep->infos.end());
}

TEST(VCenterCollectorLiveTest, ChosenVMsAndTheOneByOneFallback) {
  VCSim sim;
  START_PEER(sim, {});
  std::vector<std::string> all;
  {
    Collection list;
    list.Collect(sim.VC());
    ASSERT_TRUE(list.st.has_value());
    // A first full collection learns real VM references to choose from.
    for (const auto& i : list.sink.Of(dataitem::kVSphereVMData)) all.push_back(RefOf(*i));
    ASSERT_GE(all.size(), 4u);
  }
  {
    // Batch size 0 counts as 1.
    auto vc = sim.VC();
    // With no BatchSize set, three VMs are fetched one per batch.
    vc->VMIDs = {all[0], all[1], all[2]};
    Collection run;
    run.Collect(vc);
    ASSERT_TRUE(run.st.has_value()) << run.st.error().Message();
    std::set<std::string> got;
    for (const auto& i : run.sink.Of(dataitem::kVSphereVMData)) got.insert(RefOf(*i));
    EXPECT_EQ(got, (std::set<std::string>{all[0], all[1], all[2]}));
    // total_vms counts the chosen VMs, not the whole inventory.
    EXPECT_EQ(std::get<int64_t>(run.Discovery()["total_vms"]), 3);
  }
  // A batch of five with one unknown VM: the batch fetch fails, four are fetched alone.
  const std::string missing =
      "Some VM IDs are missing and could not be retrieved from vCenter. See the logs at ";
  for (bool return_warning : {false, true}) {
    auto vc = sim.VC();
    vc->BatchSize = 5;
    // The unknown reference sits in the middle, so the four known VMs around it must still be
    // fetched after the batch fails.
    vc->VMIDs = {all[0], all[1], "vm-999999", all[2], all[3]};
    Collection run;
    run.Collect(vc, return_warning);
    EXPECT_EQ(run.sink.Of(dataitem::kVSphereVMData).size(), 4u);
    // Exactly one warning is reported either way; return_warning only changes whether Collect also
    // returns it.
    ASSERT_EQ(run.rep->warnings.size(), 1u);
    EXPECT_EQ(run.rep->warnings[0].rfind(missing, 0), 0u) << run.rep->warnings[0];
    if (return_warning) {
      ASSERT_FALSE(run.st.has_value());
      EXPECT_TRUE(Is<Warning>(run.st.error()));
      // The returned Warning carries the same text as the reported one.
      EXPECT_EQ(run.st.error().Message(), run.rep->warnings[0]);
    } else {
      EXPECT_TRUE(run.st.has_value()) << run.st.error().Message();
    }
  }
  {
    auto vc = sim.VC();
    // When no chosen VM exists at all, the collection fails outright whatever return_warning says.
    vc->VMIDs = {"vm-999998", "vm-999999"};
    Collection run;
    run.Collect(vc);
    ASSERT_FALSE(run.st.has_value());
    EXPECT_EQ(run.st.error().Message().rfind(
                  "All VM IDs are missing and could not be retrieved from vCenter. See the logs at ",
                  0),
              0u);
  }
}

TEST(VCenterCollectorLiveTest, OldVCenterAndEmptyInventory) {
  {
    VCSim sim;
    START_PEER(sim, {"--about-version", "5.1"});
    Collection run;
    run.Collect(sim.VC());
    ASSERT_FALSE(run.st.has_value());
    EXPECT_EQ(run.st.error().Message(), "minimum supported VC version: 5.5.0, current: 5.1.0");
    // The version check runs before the fingerprint, so nothing at all is delivered and no
    // discovery event is sent.
    EXPECT_FALSE(run.sink.fingerprint.has_value());
    EXPECT_TRUE(run.sink.items.empty());
    EXPECT_TRUE(run.Discovery().empty());
  }
  {
    VCSim sim;
    START_PEER(sim, {"--vms", "0"});
    Collection run;
    run.Collect(sim.VC());
    ASSERT_FALSE(run.st.has_value());
    EXPECT_EQ(run.st.error().Message(), "No VMs found");
    // With no VMs the vCenter item is still delivered before the "No VMs found" failure, and the
    // event marks an error.
    EXPECT_EQ(run.sink.Of(dataitem::kVCenterInfo).size(), 1u);
    auto ev = run.Discovery();
    ASSERT_FALSE(ev.empty());
    EXPECT_TRUE(std::get<bool>(ev["is_error"]));
  }
}

TEST(VCenterCollectorLiveTest, PerformanceHistoryAcrossRuns) {
  VCSim sim;
  START_PEER(sim, {});
  auto vc = sim.VC();
  vc->BatchSize = 5;
  vc->CollectPerformance = true;
  Collection first;
  first.Collect(vc);
  ASSERT_TRUE(first.st.has_value()) << first.st.error().Message();
  auto items = first.sink.Of(dataitem::kVSphereVMData);
  ASSERT_FALSE(items.empty());
  const Time now = Time::Now();
  int64_t latest = 0;
  for (const auto& item : items) {
    const auto d = Decode(*item);
    ASSERT_EQ(d.Performance.size(), 3u);  // 300, 1800 and 7200 s; 86400 s is not accepted
    for (const auto& e : d.Performance) {
      auto m = perf::FromXML(e);
      ASSERT_TRUE(m.has_value());
      for (const auto& si : m->SampleInfo) {
        // Every sample lies within the 30-day window, with a minute of slack for the time the
        // collection took.
        EXPECT_GE(si.Timestamp.Unix(), now.Unix() - 30 * kDay - 60);
        latest = std::max(latest, si.Timestamp.UnixNano());
      }
    }
  }
  EXPECT_TRUE(first.rep->warnings.empty());
  EXPECT_TRUE(std::get<bool>(first.Discovery()["performance_collection"]));

  // The second run starts after the stored samples: one fresh sample per interval, followed
  // by the stored series.
  Collection second;
  // The second run finds the first run's items as the previous collection.
  second.sink.previous = items;
  second.Collect(vc);
  ASSERT_TRUE(second.st.has_value()) << second.st.error().Message();
  for (const auto& item : second.sink.Of(dataitem::kVSphereVMData)) {
    const auto d = Decode(*item);
    // Three fresh metrics followed by the three stored ones.
    ASSERT_EQ(d.Performance.size(), 6u);
    auto fresh = perf::FromXML(d.Performance[0]);
    ASSERT_TRUE(fresh.has_value());
    ASSERT_EQ(fresh->SampleInfo.size(), 1u);
    // The fresh sample is not earlier than the newest stored one.
    EXPECT_GT(fresh->SampleInfo[0].Timestamp.UnixNano(), latest - 1);
  }

  // Two previous items for one VM.
  Collection twice;
  // The same item twice makes the lookup return two matches for one VM.
  twice.sink.previous = {items[0], items[0]};
  auto one = sim.VC();
  one->VMIDs = {RefOf(*items[0])};
  one->CollectPerformance = true;
  auto mirror = std::make_shared<ErrorMirror>();
  const applogger::Option opts[] = {applogger::WithCloudLogger(mirror)};
  // Error records go to the mirror as well, so the test can read what the collector logged.
  twice.ctx = applogger::NewContext(twice.ctx, applogger::New(filelogger::Handle(), "", {}, opts));
  twice.Collect(one);
  // The VM is left out; nothing else failed, so the collection succeeds.
  EXPECT_TRUE(twice.st.has_value());
  EXPECT_TRUE(twice.sink.Of(dataitem::kVSphereVMData).empty());
  const std::string want = "Got multiple RDI for VM \"" + RefOf(*items[0]) + "\": [";
  std::lock_guard lock(mirror->mu);
  // A single error record, from the one VM that was left out.
  ASSERT_EQ(mirror->errors.size(), 1u);
  EXPECT_EQ(mirror->errors[0].first, "VCenterCollector: collectVM");
  EXPECT_EQ(mirror->errors[0].second.rfind(want, 0), 0u) << mirror->errors[0].second;
}

TEST(VCenterCollectorLiveTest, PowerOffRestrictionAndMissingSamples) {
  {
    // A suspended VM keeps its previous samples (within 30 days) and adds no warning.
    VCSim sim;
    // The named VM is suspended, so the run has no fresh samples to fetch for it.
    START_PEER(sim, {"--suspend", "DC0_H0_VM0"});
    const Time now = Time::Now();
    // Two samples one and two hours old stay inside the window; the 40-day-old metric must be
    // pruned.
    EntityMetric kept = Metric(now, {3600, 7200});
    EntityMetric old = Metric(now, {40 * kDay});
    Collection probe;
    probe.Collect(sim.VC());
    std::shared_ptr<const dataitem::RawDataItem> suspended;
    for (const auto& i : probe.sink.Of(dataitem::kVSphereVMData)) {
      auto d = Decode(*i);
      if (d.VMInfo->Child("name")->Text == "DC0_H0_VM0") suspended = i;
    }
    ASSERT_NE(suspended, nullptr);
    sorvicontracts::VSphereVMData prev = Decode(*suspended);
    // The previous item is the probe's own item with its performance replaced by the two made-up
    // metrics.
    prev.Performance = {perf::ToXML(kept), perf::ToXML(old)};
    auto prevItem = dataitem::NewRawDataItem(suspended->URL, dataitem::kVSphereVMData,
                                             *prev.Marshal());

    auto vc = sim.VC();
    vc->CollectPerformance = true;
    vc->BatchSize = 10;
    Collection run;
    run.sink.previous = {prevItem};
    // Success with return_warning set shows that the suspended VM added no warning.
    run.Collect(vc, true);
    ASSERT_TRUE(run.st.has_value()) << run.st.error().Message();
    for (const auto& i : run.sink.Of(dataitem::kVSphereVMData)) {
      auto d = Decode(*i);
      if (RefOf(*i) != RefOf(*suspended)) continue;
      // One metric remains: the 40-day one is dropped and the kept one has no fresh samples added.
      ASSERT_EQ(d.Performance.size(), 1u);
      EXPECT_EQ(perf::FromXML(d.Performance[0])->SampleInfo.size(), 2u);
    }
  }
  {
    VCSim sim;
    // With the peer's metric query limit at five, performance is dropped for every VM with one
    // warning, yet the collection succeeds.
    START_PEER(sim, {"--max-query-metrics", "5"});
    auto vc = sim.VC();
    vc->CollectPerformance = true;
    Collection run;
    run.Collect(vc);
    ASSERT_TRUE(run.st.has_value());
    ASSERT_EQ(run.rep->warnings.size(), 1u);
    EXPECT_EQ(run.rep->warnings[0],
              std::string("Querying vSphere VMs performance is restricted, performance data will "
                          "not be collected. To solve this issue see: ") +
                  kStatsQueryLimitLink);
    for (const auto& i : run.sink.Of(dataitem::kVSphereVMData)) {
      EXPECT_TRUE(Decode(*i).Performance.empty());
    }
    EXPECT_FALSE(std::get<bool>(run.Discovery()["performance_collection"]));
  }
  {
    // Only a 20-second interval: no VM gets samples.
    VCSim sim;
    // With only a 20-second interval no VM gets samples; the Warning is returned, and every VM
    // item is still delivered.
    START_PEER(sim, {"--intervals", "20"});
    auto vc = sim.VC();
    vc->CollectPerformance = true;
    Collection run;
    run.Collect(vc, true);
    ASSERT_FALSE(run.st.has_value());
    EXPECT_TRUE(Is<Warning>(run.st.error()));
    const std::string want = "All the VMs in " + vc->Host +
                             " are missing the required performance samples. Refer to " +
                             kInventoryDiscoveryLink;
    EXPECT_EQ(run.st.error().Message(), want);
    EXPECT_EQ(run.sink.Of(dataitem::kVSphereVMData).size(), std::stoul(sim.Env("PEER_VC_VMS")));
  }
}

// Ends the context at the first previous-item lookup. The collection must report cancellation,
// still send an error discovery event, and deliver no more than one batch of four VMs.
TEST(VCenterCollectorLiveTest, ContextEndingDuringABatch) {
  VCSim sim;
  START_PEER(sim, {});
  auto vc = sim.VC();
  vc->BatchSize = 4;
  Collection run;
  auto [ctx, cancel] = WithCancel(run.ctx);
  run.ctx = ctx;
  run.sink.onQuery = cancel;
  run.Collect(vc);
  ASSERT_FALSE(run.st.has_value());
  EXPECT_TRUE(IsErr(run.st.error(), ErrCanceled())) << run.st.error().Message();
  auto ev = run.Discovery();
  ASSERT_FALSE(ev.empty());
  EXPECT_TRUE(std::get<bool>(ev["is_error"]));
  EXPECT_LE(run.sink.Of(dataitem::kVSphereVMData).size(), 4u);
}

}  // namespace
}  // namespace kavet::vcenter
