/*
 * Checks the schema-1 JSON report byte for byte. It covers Format over many kinds of assessment,
 * the registered formatter's use of the report options, and a missing journey score that fails
 * before any write. It also covers a write failure that comes back as an encoding error, and the
 * round trip of attribute records through AssetInformation. Each DocumentCases case supplies only
 * the "assets" array, so every case also checks the shared head and closing brace.
 */
#include "reports/json/v1/v1.h"

#include <gtest/gtest.h>

#include "reports/json/json.h"
#include "reports/testutil_test.h"

namespace kavet::jsonreport::v1 {
namespace {

using reporttest::Assessed;
using reporttest::Errored;
using reporttest::Matched;
using reporttest::Passed;
using reporttest::VM;
using sorvicontracts::Metadata;

// The document up to the assets array as Metadata() produces it: no preparedBy or toolVersion,
// since both are empty, and the created time 14:05:09.120 printed as .12, without the trailing
// zero.
constexpr std::string_view kHead =
    R"({"schemaVersion":1,"assessmentInformation":{"assessmentDate":"2024-03-07T14:05:09.12+01:00"},"assets":)";

// Every rule built here belongs to journey A1. In the insight case the severity-6 rule yields the
// insight "No <data>. Collect & retry.", which is its summary and recommendation joined by a
// space; the severity-5 rule yields none.
rules::Rule ruleOf(rules::Severity severity, std::string summary, std::string recommendation) {
  rules::Rule r;
  r.Journey = "A1";
  r.Severity = severity;
  r.Summary = std::move(summary);
  r.Recommendation = std::move(recommendation);
  return r;
}

// Dereferences the parse result unchecked, so each text passed must be a version the parser
// accepts; the report prints it normalized, as "7.0" becomes "7.0.0".
features::VersionRef V(const char* text) { return *semver::NewVersion(text); }

// Builds a metadata object, lets the caller fill it, and returns it shared, so that one object,
// such as esx or vc below, can back several assessments.
template <class T>
std::shared_ptr<T> With(std::function<void(T&)> set) {
  auto m = std::make_shared<T>();
  set(*m);
  return m;
}

class JsonReport : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the registered formatter used below is present.
  static void SetUpTestSuite() { reporttest::RegisterReports(); }

  static utils::ReportMetadata Metadata() {
    // Only CreatedAt is set, which is why the shared head carries just the assessment date.
    utils::ReportMetadata md;
    md.CreatedAt = *ParseRFC3339("2024-03-07T14:05:09.120+01:00");
    return md;
  }
};

// Assets come out in internal-ID order and journeys in name order. Rule results follow the string
// order of their IDs, so A1N-APP-10 sorts between A1N-APP-1 and A1N-APP-2. A VM with nothing
// collected still writes osType, osFriendlyName, a listeningPorts of one empty string and
// guestToolsInstalled false.
TEST_F(JsonReport, DocumentCases) {
  const rules::Map ruleMap = {
      {"A1N-APP-1", ruleOf(6, "No <data>.", "Collect & retry.")},
      {"A1N-APP-2", ruleOf(5, "Blocked.", "Move.")},
  };
  auto esx = With<sorvicontracts::ESXMetadata>([](auto& m) {
    m.MORef = "host-1";
    m.ParentAssetIDField = "vc";
    m.Version = V("7.0");
  });
  auto vc = With<sorvicontracts::VCMetadata>([](auto& m) {
    m.Host = "vc.velmora.internal";
    m.UUID = "u1";
    m.Version = V("6.7");
  });
  // The fit scores can be read off the expected texts: ExcellentFit is written as 0, NoFit as 5,
  // and InsufficientData as no journeyFitScore with confidence 0. A journey given no results still
  // writes "results":[].
  struct Case {
    std::string name;
    assess::Assessments as;
    std::string assets;  // the "assets" array
  } cases[] = {
      {"no assessments", {}, "[]"},
      {"asset without results, VM defaults",
       {{"vm", Assessed(VM("web"))}},
       R"([{"assetInternalID":"vm","assetShortName":"web","assetType":"VM","assetAttributes":{"osType":"","osFriendlyName":"","listeningPorts":[""],"guestToolsInstalled":false}}])"},
      {"journey without rule results; fit 6; fit 0",
       {{"vm", Assessed(VM("w"), {{"A1", assess::ExcellentFit}, {"A2", assess::InsufficientData}},
                        {{"A2", {}}, {"A1", {{"A1N-APP-2", Passed()}}}})}},
       R"([{"assetInternalID":"vm","assetShortName":"w","assetType":"VM","assetAttributes":{"osType":"","osFriendlyName":"","listeningPorts":[""],"guestToolsInstalled":false},)"
       R"("journeys":[{"journey":"A1","journeyFitScore":0,"confidence":100,"results":[{"rule":"A1N-APP-2","result":"Pass","evidence":""}]},)"
       R"({"journey":"A2","confidence":0,"results":[]}]}])"},
      {"error wins over a match; evidence lines; insights of severity 6 only",
       {{"vm", Assessed(VM("w"), {{"A1", assess::NoFit}},
                        {{"A1", {{"A1N-APP-1", Matched({"a", "b"})},
                                 {"A1N-APP-2", Matched()},
                                 {"A1N-APP-10", [] {
                                    // A matched result that also carries an error is written as
                                    // "Error", keeping its evidence and adding "errors".
                                    // A1N-APP-10 and A1N-XXX-9 are outside the map: they are
                                    // written but give no insight, and the insight text has <, >
                                    // and & escaped.
                                    auto r = Matched({"x"});
                                    r.Error = "failed";
                                    return r;
                                  }()},
                                 {"A1N-XXX-9", Matched()}}}})}},
       R"([{"assetInternalID":"vm","assetShortName":"w","assetType":"VM","assetAttributes":{"osType":"","osFriendlyName":"","listeningPorts":[""],"guestToolsInstalled":false},)"
       R"("journeys":[{"journey":"A1","journeyFitScore":5,"confidence":100,"results":[)"
       R"({"rule":"A1N-APP-1","result":"Fail","evidence":"a\nb"},)"
       R"({"rule":"A1N-APP-10","result":"Error","evidence":"x","errors":"failed"},)"
       R"({"rule":"A1N-APP-2","result":"Fail","evidence":""},)"
       R"({"rule":"A1N-XXX-9","result":"Fail","evidence":""}],)"
       R"("insights":["No \u003cdata\u003e. Collect \u0026 retry."]}]}])"},
      {"VM attributes and links",
       {{"vm", Assessed(With<sorvicontracts::VMMetadata>([](auto& m) {
           // An AWS VM: PlatformVMID becomes assetExternalID and, with the region, the console
           // link in assetExternalURL; the OS family and name fill osType and osFriendlyName.
           m.Name = "db";
           m.Platform = features::kPlatformAWS;
           m.PlatformVMID = "i-1";
           m.AWS.Region = "eu-west-1";
           m.OS.Family = features::OSFamily("Linux");
           m.OS.Name = "Debian 12";
           m.VSphere.GuestToolsInstalled = true;
           // Each listening-port line is the connection's first seven fields joined by tabs; the
           // eighth, here "1" and "2", is not written.
           features::ConnectionInfo c1{"tcp", "0", "0", "0.0.0.0:22", "0.0.0.0:*", "LISTEN", "sshd", "1"};
           features::ConnectionInfo c2{"tcp", "0", "0", ":::80", ":::*", "LISTEN", "nginx", "2"};
           m.OS.NetworkConnections = features::ConnectionsCollection{c1, c2};
           // Written as "/dev/sda1 / ext4 rw,noatime 0 1": device, mount point, type, the options
           // joined by commas, then the two numbers.
           features::Mount root{"/dev/sda1", "/", "ext4", {}, 0, 1};
           root.MntOps = features::ListOf<std::string>(std::vector<std::string>{"rw", "noatime"});
           // The proc and sysfs mounts are left out of diskMounts, so only the root mount appears.
           features::Mount proc{"proc", "/proc", "proc", {}, 0, 0};
           features::Mount sys{"sysfs", "/sys/x", "sysfs", {}, 0, 0};
           m.OS.Mounts = features::Mounts{root, proc, sys};
         }))}},
       R"([{"assetInternalID":"vm","assetExternalID":"i-1","assetShortName":"db",)"
       R"("assetExternalURL":"https://eu-west-1.console-aws.velmora.example/ec2/home?region=eu-west-1#InstanceDetails:instanceId=i-1",)"
       R"("assetType":"VM","assetAttributes":{"osType":"Linux","osFriendlyName":"Debian 12",)"
       R"("listeningPorts":["tcp\t0\t0\t0.0.0.0:22\t0.0.0.0:*\tLISTEN\tsshd","tcp\t0\t0\t:::80\t:::*\tLISTEN\tnginx"],)"
       R"("diskMounts":["/dev/sda1 / ext4 rw,noatime 0 1"],"guestToolsInstalled":true,"platform":"AWS"}}])"},
      {"ESX under its vCenter, ESX with a missing parent, ESX under a VM",
       {{"vc", Assessed(vc)},
        {"esx-1", Assessed(esx)},
        {"esx-2", Assessed(With<sorvicontracts::ESXMetadata>([](auto& m) {
           // A parent ID with no assessment behind it: parentAssetInternalID is still written, but
           // there is no external URL. With no version set, the version is null.
           m.MORef = "host-2";
           m.ParentAssetIDField = "gone";
         }))},
        {"esx-3", Assessed(With<sorvicontracts::ESXMetadata>([](auto& m) {
           // A parent that is a VM rather than a vCenter gives no host link either; only esx-1,
           // under vc, gets the vSphere URL built from the vCenter host and UUID.
           m.MORef = "host-3";
           m.ParentAssetIDField = "vm";
         }))},
        {"vm", Assessed(VM("v"))}},
       R"([{"assetInternalID":"esx-1","assetExternalID":"host-1","assetShortName":"",)"
       R"("assetExternalURL":"https://vc.velmora.internal/ui/?extensionId=vsphere.core.host.summary\u0026navigator=vsphere.core.viTree.hostsAndClustersView\u0026objectId=urn%3Avmomi%3AHostSystem%3Ahost-1%3Au1\u0026forceNavigate",)"
       R"("assetType":"ESX","parentAssetInternalID":"vc","assetAttributes":{"version":"7.0.0"}},)"
       R"({"assetInternalID":"esx-2","assetExternalID":"host-2","assetShortName":"","assetType":"ESX","parentAssetInternalID":"gone","assetAttributes":{"version":null}},)"
       R"({"assetInternalID":"esx-3","assetExternalID":"host-3","assetShortName":"","assetType":"ESX","parentAssetInternalID":"vm","assetAttributes":{"version":null}},)"
       R"({"assetInternalID":"vc","assetShortName":"vc.velmora.internal","assetExternalURL":"https://vc.velmora.internal/ui/","assetType":"VCenter","assetAttributes":{"version":"6.7.0"}},)"
       R"({"assetInternalID":"vm","assetShortName":"v","assetType":"VM","assetAttributes":{"osType":"","osFriendlyName":"","listeningPorts":[""],"guestToolsInstalled":false}}])"},
      {"application assets",
       {{"a-app", Assessed(With<sorvicontracts::TomcatAppMetadata>([](auto& m) { m.Path = "/shop"; }))},
        {"b-vhost", Assessed(With<sorvicontracts::ApacheVirtualHostMetadata>([](auto& m) {
           // The virtual host has no external ID; its short name is ServerAddress and DocumentRoot
           // joined by a colon, "*:80:/var/www".
           m.DocumentRoot = "/var/www";
           m.ServerAddress = "*:80";
         }))},
        {"c-wp", Assessed(With<sorvicontracts::WordPressSiteMetadata>([](auto& m) { m.Version = V("6.4.1"); }))},
        {"d-sw", Assessed(With<sorvicontracts::InstalledSoftwareMetadata>([](auto& m) {
           // Name fills both the external ID and the short name. With no version set, the record
           // writes "version":null, while the types with empty records write {}.
           m.Name = "nginx";
           m.InstallPath = "/usr/sbin";
           m.IsRunning = true;
         }))},
        {"e-jb", Assessed(With<sorvicontracts::JBossServerMetadata>([](auto& m) {
           // Directory, not Bind, becomes the JBoss server's external ID and short name.
           m.Directory = "/opt/jboss";
           m.Bind = "0.0.0.0";
           m.Version = V("7.1-beta+b2");
         }))},
        {"f-iis", Assessed(With<sorvicontracts::IISSiteMetadata>([](auto& m) { m.Name = "Default"; }))}},
       R"([{"assetInternalID":"a-app","assetExternalID":"/shop","assetShortName":"/shop","assetType":"TomcatApp","assetAttributes":{}},)"
       R"({"assetInternalID":"b-vhost","assetShortName":"*:80:/var/www","assetType":"ApacheVirtualHost","assetAttributes":{}},)"
       R"({"assetInternalID":"c-wp","assetShortName":"","assetType":"WordPressSite","assetAttributes":{"version":"6.4.1"}},)"
       R"({"assetInternalID":"d-sw","assetExternalID":"nginx","assetShortName":"nginx","assetType":"InstalledSoftware","assetAttributes":{"version":null,"installPath":"/usr/sbin","isRunning":true}},)"
       R"({"assetInternalID":"e-jb","assetExternalID":"/opt/jboss","assetShortName":"/opt/jboss","assetType":"JBossServer","assetAttributes":{"version":"7.1.0-beta+b2","bind":"0.0.0.0"}},)"
       R"({"assetInternalID":"f-iis","assetExternalID":"Default","assetShortName":"Default","assetType":"IISSite","assetAttributes":{}}])"},
  };
  for (const Case& c : cases) {
    // A fresh writer per case, so each comparison covers exactly one document; ASSERT ends the
    // test at the first failing case and names it.
    types::StringWriter out;
    Status st = Format(c.as, ruleMap, out, Metadata());
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    // The whole output is the shared head, the case's assets array, and the closing brace with one
    // line feed.
    EXPECT_EQ(out.View(), std::string(kHead) + c.assets + "}\n") << c.name;
  }
}

TEST_F(JsonReport, MetadataAndTheRegisteredFormatter) {
  // The registered formatter turns these options into the metadata: CreatedBy becomes preparedBy,
  // ToolVersion becomes toolVersion, and CreatedAt is written in its Z form. TargetPlatform has no
  // visible effect on this output.
  types::Options opts;
  opts.Full = false;  // ignored
  opts.CreatedBy = "ann";
  opts.CreatedAt = *ParseRFC3339("2024-03-07T13:05:09Z");
  opts.ToolVersion = "6.3.14";
  opts.TargetPlatform = "all";
  types::StringWriter out;
  // No assessments, so the assets array is written empty rather than left out.
  ASSERT_TRUE(jsonreport::Formatter.Format(Background(), {}, rules::All, out, opts));
  EXPECT_EQ(out.View(),
            R"({"schemaVersion":1,"assessmentInformation":{"preparedBy":"ann","assessmentDate":"2024-03-07T13:05:09Z","toolVersion":"6.3.14"},"assets":[]})"
            "\n");
}

TEST_F(JsonReport, MissingScoreFailsAndWritesNothing) {
  // Only journey A1 has a score entry, but the results also name A2. The check fails before the
  // first write, so the writer stays empty.
  assess::Assessments as = {
      {"vm", Assessed(VM("w"), {{"A1"}}, {{"A1", {}}, {"A2", {{"A2N-APP-1", Passed()}}}})}};
  types::StringWriter out;
  Status st = Format(as, rules::All, out, Metadata());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "scores should always contain fitscore for all journeys in assessment");
  EXPECT_TRUE(out.View().empty());
}

TEST_F(JsonReport, WriteFailureIsAnEncodingError) {
  // A writer whose every write fails. Even an empty report reaches it, and the failure comes back
  // prefixed with "encoding JSON: ".
  class broken final : public types::Writer {
   public:
    Status Write(std::string_view) override { return NewError("broken pipe"); }
  } out;
  Status st = Format({}, rules::All, out, Metadata());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encoding JSON: broken pipe");
}

TEST_F(JsonReport, AssetAttributesReadBackWhatWasStored) {
  EXPECT_EQ(AttributeAssetTypes().size(), 14u);
  AssetInformation info;
  info.AssetType = "JBossServer";
  JBossServerAssetAttributes in;
  in.Version = V("7.4.2");
  in.Bind = "10.0.0.1";
  // The record's type matches the JBossServer asset type, so it is encoded compactly, in field
  // order, into the raw text.
  ASSERT_TRUE(info.SetAssetAttributes(in));
  EXPECT_EQ(info.RawAssetAttributes.text, R"({"version":"7.4.2","bind":"10.0.0.1"})");
  // Decoding picks the record type from AssetType again and returns a new object, so the cast
  // below checks that it is the JBoss record and not just any record.
  auto back = info.AssetAttributes();
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  auto* jb = dynamic_cast<JBossServerAssetAttributes*>(back->get());
  ASSERT_NE(jb, nullptr);
  EXPECT_EQ(jb->Version->String(), "7.4.2");
  EXPECT_EQ(jb->Bind, "10.0.0.1");

  // A record of another type, and a type without a record: errors, the stored text unchanged.
  Status st = info.SetAssetAttributes(VMAssetAttributes());
  // A VM record against a JBossServer asset fails with both type names, and the earlier text is
  // kept.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "expected attributes to be of type *json.JBossServerAssetAttributes but was of type "
            "*json.VMAssetAttributes");
  EXPECT_EQ(info.RawAssetAttributes.text, R"({"version":"7.4.2","bind":"10.0.0.1"})");
  // Database has no record type, so setting and reading both fail with the same message.
  info.AssetType = "Database";
  st = info.SetAssetAttributes(in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported asset type \"Database\"");
  EXPECT_EQ(info.AssetAttributes().error().Message(), "unsupported asset type \"Database\"");

  // An empty record reads back from {}.
  info.AssetType = "IISApp";
  // A record with no fields is stored as {} and decodes back without error.
  ASSERT_TRUE(info.SetAssetAttributes(IISAppAssetAttributes()));
  EXPECT_EQ(info.RawAssetAttributes.text, "{}");
  EXPECT_TRUE(info.AssetAttributes().has_value());
}

}  // namespace
}  // namespace kavet::jsonreport::v1
