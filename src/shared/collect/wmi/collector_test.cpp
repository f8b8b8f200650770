// The WMI guest collector and Preflight over a pool of the fake guest.
#include "shared/collect/wmi/collector.h"

#include <gtest/gtest.h>

#include "featureextractors/powershell/extractor.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/vcenter/url.h"
#include "shared/collect/wmi/files/zip.h"
#include "shared/collect/wmi/script/commands.h"
#include "shared/collect/wmi/testing/fake_guest.h"
#include "shared/collect/wmi/testutil_test.h"
#include "shared/collect/wmi/url.h"

namespace kavet::wmi {
namespace {

using client::Variant;
using testing::FakeWmiGuest;
using testing::Fault;
using testing::Step;
using testutil::FaultOf;

// The host shared by the fake guests and the URLs; with a different password the guest denies
// access, as a failure test shows.
constexpr char kHost[] = "10.0.0.5";

// A sink that records the fingerprint and every raw item; WithFingerprint calls the function at
// once with this object as the fingerprinted sink.
class keepSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  Result<std::string> CollectionID() override { return std::string(); }
  Status WithFingerprint(const Context&, const std::string& fp,
                         const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    fingerprint = fp;
    // Called synchronously, so items added inside land in rdis before Collect returns.
    return fn(*this);
  }
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>& rel) override {
    rdis.push_back(rdi);
    relations += rel.size();
  }
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context&, const std::string&) override {
    return std::vector<dataitem::RawDataItemPtr>{};
  }
  // Empty until WithFingerprint is called, so a test can tell that no fingerprint was reached.
  std::optional<std::string> fingerprint;
  std::vector<dataitem::RawDataItemPtr> rdis;
  // Count of relations across all added items; the collector passes none.
  size_t relations = 0;
};

// A guest whose archive yields a fingerprint: one physical NIC and the product's UUID.
std::shared_ptr<FakeWmiGuest> identifiableGuest() {
  // Two classes with one instance each are enough for the archive to yield a fingerprint; a guest
  // without them leads to the failure checked later.
  auto g = std::make_shared<FakeWmiGuest>(kHost, "admin", "pw");
  g->AddClass("root\\cimv2", "Win32_NetworkAdapter",
              {"InterfaceIndex", "Index", "MACAddress", "PhysicalAdapter"});
  g->AddInstance("root\\cimv2", "Win32_NetworkAdapter",
                 {{"InterfaceIndex", Variant(7)},
                  {"Index", Variant(1)},
                  {"MACAddress", Variant("00:15:5D:01:02:03")},
                  {"PhysicalAdapter", Variant(true)}});
  g->AddClass("root\\cimv2", "Win32_ComputerSystemProduct", {"IdentifyingNumber"});
  g->AddInstance("root\\cimv2", "Win32_ComputerSystemProduct",
                 {{"IdentifyingNumber", Variant("4C4C4544-0042-3510-8052-B4C04F4E4A31")}});
  return g;
}

// Only the credentials, Remote and Performance vary between tests; LowPriority and CollectStats
// are the same for all.
std::shared_ptr<wmiurl::URL> urlFor(bool remote, bool performance = false,
                                    std::string password = "pw") {
  auto u = std::make_shared<wmiurl::URL>();
  u->ServerHost = kHost;
  u->UserName = "admin";
  u->Password = std::move(password);
  u->Remote = remote;
  u->Performance = performance;
  u->LowPriority = true;
  u->CollectStats = true;
  return u;
}

class CollectorTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before any collection extracts fingerprints.
  static void SetUpTestSuite() { featureextractors::powershell::InitTables(); }
};

TEST_F(CollectorTest, RefusesOtherSchemeListsAndKnowsItsType) {
  auto vc = std::make_shared<vcenter::URL>();
  vc->Host = "vc.velmora.example";
  auto pool = pool::New(1, identifiableGuest()->Factory());
  // A vCenter part in front makes the scheme list two entries long, which the collector refuses.
  auto r = NewCollector(asseturl::NewMultiPartURL(vc, urlFor(true)), pool);
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  EXPECT_EQ(msg.rfind("unexpected uri: ", 0), 0u) << msg;
  EXPECT_TRUE(msg.ends_with(", expected schemes to be one of: [wmi-script]")) << msg;

  // Remote does not change the type; only Performance does.
  struct Case {
    bool remote, performance;
    std::string type;
  } cases[] = {{true, false, "WMIScript"},
               {false, false, "WMIScript"},
               {true, true, "WMIPerformanceScript"},
               {false, true, "WMIPerformanceScript"}};
  for (const Case& c : cases) {
    // All cases share one pool, since constructing a collector only stores it.
    auto col = NewCollector(asseturl::NewMultiPartURL(urlFor(c.remote, c.performance)), pool);
    ASSERT_TRUE(col);
    EXPECT_EQ((*col)->Type(), c.type);
    EXPECT_EQ((*col)->Diagnose(Background()).error().Message(), "not implemented");
  }
}

TEST_F(CollectorTest, BothModesDeliverOneFingerprintedGuestWindowsItem) {
  // Remote true collects by queries and false runs the script; the guest's count of script runs
  // below tells them apart.
  for (bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "queries" : "script");
    auto g = identifiableGuest();
    auto pool = pool::New(2, g->Factory());
    auto u = urlFor(remote);
    auto col = NewCollector(asseturl::NewMultiPartURL(u), pool);
    ASSERT_TRUE(col);
    // The recorder catches the reporter's messages checked below.
    auto rec = testutil::NewRecorder();
    keepSink sink;
    Status st = (*col)->Collect(testutil::WithRecorder(Background(), rec), sink, {});
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(sink.fingerprint);
    EXPECT_FALSE(sink.fingerprint->empty());
    ASSERT_EQ(sink.rdis.size(), 1u);
    EXPECT_EQ(sink.relations, 0u);
    EXPECT_EQ(sink.rdis[0]->Type, "GuestWindows");
    // The item's URL shows the user but no password, and records Performance and Network as false.
    EXPECT_EQ(sink.rdis[0]->URL->String(),
              "wmi-script://admin:@10.0.0.5&Performance=false&Network=false");
    // 36 characters, the length of a hyphenated UUID in text form.
    EXPECT_EQ(sink.rdis[0]->ID.size(), 36u);
    EXPECT_FALSE(sink.rdis[0]->Data.empty());
    EXPECT_TRUE(rec->Has("raw: Connecting to VM \"10.0.0.5\"..."));
    EXPECT_TRUE(rec->Has("success: Connected to VM \"10.0.0.5\""));
    EXPECT_TRUE(g->Problems().empty());
    EXPECT_EQ(g->ScriptRuns().size(), remote ? 0u : 1u);
  }
}

TEST_F(CollectorTest, FailuresKeepTheirKindAndDeliverNothing) {
  {
    auto g = identifiableGuest();
    // A wrong password fails at connection, so the factory's error comes back wrapped by Collect
    // and still of the connection kind.
    auto col = NewCollector(asseturl::NewMultiPartURL(urlFor(true, false, "wrong")),
                            pool::New(1, g->Factory()));
    keepSink sink;
    Status st = (*col)->Collect(Background(), sink, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "WMI collection failed: WMI connectivity failure: Access is denied.");
    EXPECT_TRUE(Is<contract::ConnectionError>(st.error()));
    EXPECT_TRUE(sink.rdis.empty());
  }
  {
    // Every query fails: the archive holds only the markers, so no fingerprint.
    auto g = std::make_shared<FakeWmiGuest>(kHost, "admin", "pw");
    auto col = NewCollector(asseturl::NewMultiPartURL(urlFor(true)), pool::New(1, g->Factory()));
    keepSink sink;
    Status st = (*col)->Collect(Background(), sink, {});
    ASSERT_FALSE(st);
    // Not a connection failure, since the guest accepted the credentials.
    EXPECT_FALSE(Is<contract::ConnectionError>(st.error()));
    EXPECT_FALSE(sink.fingerprint);
    EXPECT_TRUE(sink.rdis.empty());
  }
  {
    // The script's result is an archive without the "windows" marker.
    auto g = identifiableGuest();
    wmifiles::ZipInMemory z;
    ASSERT_TRUE(z.WriteFile("wmi/os.csv", "Caption\r\nx\r\n"));
    ASSERT_TRUE(z.Close());
    const std::string foreign = *z.Bytes();
    // A fault on the script's result step; together with the hook below, the registry value the
    // collector reads holds the foreign archive.
    g->AddFault(FaultOf("CreateProcess").step(Step::kResultToRegistry).guestFailure());
    auto u = urlFor(false);
    auto col = NewCollector(asseturl::NewMultiPartURL(u), pool::New(1, g->Factory()));
    // Runs for each command sent to the guest, and acts only on the one that writes under the
    // PowerShell form of the registry path.
    g->SetCommandHook([&](const Context&, const std::string& cmd) {
      const std::string marker =
          "Set-ItemProperty -Path '" + std::string(wmiscript::kPSRegistryKey) + "' -Name '";
      const size_t at = cmd.find(marker);
      if (at == std::string::npos) return;
      const size_t start = at + marker.size();
      // The value name runs from just after the marker up to the next single quote: for a command
      // continuing "abc' -Value ...", value is "abc".
      const std::string value = cmd.substr(start, cmd.find('\'', start) - start);
      g->SetValue(wmiscript::kRegistryKey, value,
                  testing::RegValue{testing::RegValue::Type::kBinary, foreign});
    });
    keepSink sink;
    Status st = (*col)->Collect(Background(), sink, {});
    ASSERT_FALSE(st);
    // There is no "WMI collection failed" prefix because the pool call succeeded; this error comes
    // from the steps after it.
    EXPECT_EQ(st.error().Message(), "unrecognized wdt archive format");
    EXPECT_TRUE(sink.rdis.empty());
  }
  {
    auto g = identifiableGuest();
    // An RPC failure while making the folder; the expected message shows it wrapped by the
    // folder-and-key step, by Win32_Process::Create and finally by Collect.
    g->AddFault(
        FaultOf("CreateProcess").step(Step::kMakeFolder).error("The RPC server is unavailable."));
    auto col = NewCollector(asseturl::NewMultiPartURL(urlFor(false)), pool::New(1, g->Factory()));
    keepSink sink;
    Status st = (*col)->Collect(Background(), sink, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "WMI collection failed: failed to create temp folder and volatile registry key: "
              "Win32_Process::Create: The RPC server is unavailable.");
  }
}

TEST_F(CollectorTest, PreflightProvesTheTransferChannel) {
  auto g = identifiableGuest();
  auto pool = pool::New(1, g->Factory());
  // Runs Preflight through the pool, as collector.h directs, with a fresh client from this pool's
  // guest each time.
  auto preflight = [&] {
    return pool->WaitAndRunWithClient(Background(), kHost, "admin", "pw", [](contract::Client& c) {
      return Preflight(Background(), c);
    });
  };
  ASSERT_TRUE(preflight());
  ASSERT_TRUE(preflight());  // the key and the value are made or overwritten
  // The written data reads back as its own name.
  auto v = g->Value(wmiscript::kRegistryKey, "ConnectivityCheck");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, "ConnectivityCheck");

  // Each case starts from a fresh guest with a single fault, so no fault carries over between
  // cases.
  struct Case {
    Fault fault;
    std::string want;
  } cases[] = {
      {FaultOf("CreateProcess").step(Step::kCreateKey).guestFailure(),
       "failed executing powershell on target machine"},
      {FaultOf("CreateProcess").error("Access is denied."),
       "failed creating a process on target machine: Win32_Process::Create: Access is denied."},
      {FaultOf("EnumKey").ret(5),
       "failed accessing target machine registry: Could not access registry. Error (5) Access is "
       "denied."},
      {FaultOf("SetBinaryValue").ret(5),
       "failed writing to target machine registry: Set registry value error (5) Access is "
       "denied."},
  };
  for (const Case& c : cases) {
    auto fresh = identifiableGuest();
    Fault f = c.fault;
    fresh->AddFault(f);
    auto p = pool::New(1, fresh->Factory());
    Status st =
        p->WaitAndRunWithClient(Background(), kHost, "admin", "pw",
                                [](contract::Client& cl) { return Preflight(Background(), cl); });
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kavet::wmi
