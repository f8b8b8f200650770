/*
 * Checks the report utilities against fixed inputs. The first test covers VM long names and
 * console links per platform; the second covers the vCenter and ESX link rules and the exact query
 * bytes. Another test covers the journey order and the rule-result walk, including early stop and
 * the unscored case; the last covers the fit-score texts, the minimum version and the metadata
 * copied from options. The suite runs reporttest::RegisterReports once before any test, so the
 * version-gated links have their minimum to compare against.
 */
#include "reports/utils/utils.h"

#include <gtest/gtest.h>

#include "reports/testutil_test.h"
#include "sorvicontracts/metadata.h"

namespace kavet::utils {
namespace {

using reporttest::Assessed;
using reporttest::Matched;
using reporttest::VM;

// nullptr stands for an absent vCenter version. Any other text is parsed and dereferenced, so it
// must be a valid version.
features::VersionRef V(const char* text) {
  if (text == nullptr) return std::nullopt;
  return *semver::NewVersion(text);
}

class Utils : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reporttest::RegisterReports(); }
};

TEST_F(Utils, VMLongNamesAndConsoleLinksByPlatform) {
  const std::string selfLink =
      "https://compute.velmora.example/compute/v1/projects/p1/zones/eu-1a/instances/web-3";
  // set fills a fresh VM named "web"; longName and url are what MakeVMLongName and
  // MakeVMExternalURL must return.
  struct Case {
    std::string name;
    std::function<void(sorvicontracts::VMMetadata&)> set;
    std::string longName;
    std::string url;
  } cases[] = {
      {"vmware with full path",
       [](auto& m) {
         m.Platform = features::kPlatformVMware;
         // The long name is FullPath, "/" and the VM name: "/dc-1/vm/folder/web".
         m.VSphere.FullPath = "/dc-1/vm/folder";
         // 6.7 equals the minimum, so the link is made.
         m.VSphere.VCVersion = V("6.7");
         m.VSphere.VCHost = "vc.velmora.internal";
         m.VSphere.VCUUID = "0a1b";
         m.VSphere.MORef = "vm-12";
       },
       "/dc-1/vm/folder/web",
       "https://vc.velmora.internal/ui/?extensionId=vsphere.core.vm.summary&navigator=vsphere."
       "core.viTree.hostsAndClustersView&objectId=urn%3Avmomi%3AVirtualMachine%3Avm-12%3A0a1b&"
       "forceNavigate"},
      {"vmware without full path, vCenter 6.5",
       [](auto& m) {
         m.Platform = features::kPlatformVMware;
         // 6.5 is below the minimum, so there is no link. No FullPath means no long name either.
         m.VSphere.VCVersion = V("6.5");
         m.VSphere.VCHost = "vc.velmora.internal";
         m.VSphere.VCUUID = "0a1b";
         m.VSphere.MORef = "vm-12";
       },
       "", ""},
      {"vmware without a vCenter version",
       [](auto& m) {
         // No version at all never qualifies, even with host, UUID and MORef set.
         m.Platform = features::kPlatformVMware;
         m.VSphere.VCHost = "vc.velmora.internal";
         m.VSphere.VCUUID = "0a1b";
         m.VSphere.MORef = "vm-12";
       },
       "", ""},
      {"vmware without MORef",
       [](auto& m) {
         m.Platform = features::kPlatformVMware;
         // 7.0 qualifies, but the missing MORef alone empties the link.
         m.VSphere.VCVersion = V("7.0");
         m.VSphere.VCHost = "vc.velmora.internal";
         m.VSphere.VCUUID = "0a1b";
       },
       "", ""},
      {"velmora cloud self-link",
       [&](auto& m) {
         m.Platform = features::kPlatformVelmoraCloud;
         // The long name is group 1 of the self-link. The console link reorders the parts to zone,
         // instance, then the project as the query.
         m.HVX.InventoryPath = selfLink;
       },
       "projects/p1/zones/eu-1a/instances/web-3",
       "https://console.velmora.example/compute/instancesDetail/zones/eu-1a/instances/"
       "web-3?project=p1"},
      {"self-link inside a longer text",
       [&](auto& m) {
         m.Platform = features::kPlatformVelmoraCloud;
         // A partial match finds the link inside the text. The instance group stops at the next
         // '/', so "/disks/0" is dropped.
         m.HVX.InventoryPath = "inventory: " + selfLink + "/disks/0";
       },
       "projects/p1/zones/eu-1a/instances/web-3",
       "https://console.velmora.example/compute/instancesDetail/zones/eu-1a/instances/"
       "web-3?project=p1"},
      {"not a self-link",
       [](auto& m) {
         m.Platform = features::kPlatformVelmoraCloud;
         // The empty zone segment fails the pattern, so the whole text is kept as the long name
         // and no link is made.
         m.HVX.InventoryPath = "https://compute.velmora.example/compute/v1/projects/p1/zones//x";
       },
       "https://compute.velmora.example/compute/v1/projects/p1/zones//x", ""},
      {"aws",
       [](auto& m) {
         m.Platform = features::kPlatformAWS;
         m.AWS.Region = "eu-west-1";
         m.AWS.AccountID = "123456789012";
         m.PlatformVMID = "i-0abc";
       },
       "arn:aws:ec2:eu-west-1:123456789012:instance/i-0abc",
       "https://eu-west-1.console-aws.velmora.example/ec2/home?region=eu-west-1#InstanceDetails:"
       "instanceId=i-0abc"},
      {"aws without account ID",
       [](auto& m) {
         m.Platform = features::kPlatformAWS;
         m.AWS.Region = "eu-west-1";
         // Without an account ID there is no ARN, but the console link needs only the region and
         // the VM ID.
         m.PlatformVMID = "i-0abc";
       },
       "",
       "https://eu-west-1.console-aws.velmora.example/ec2/home?region=eu-west-1#InstanceDetails:"
       "instanceId=i-0abc"},
      {"other platform",
       [](auto& m) {
         // Azure is none of the three handled platforms, so both results are empty even though
         // VMware and AWS fields are set.
         m.Platform = features::kPlatformAzure;
         m.VSphere.FullPath = "/dc/vm";
         m.AWS.Region = "eu-west-1";
         m.PlatformVMID = "i-0abc";
       },
       "", ""},
  };
  for (const Case& c : cases) {
    // A fresh VM for each case keeps one case's fields out of the next.
    auto vm = VM("web");
    c.set(*vm);
    EXPECT_EQ(MakeVMLongName(*vm), c.longName) << c.name;
    EXPECT_EQ(MakeVMExternalURL(*vm), c.url) << c.name;
  }
}

TEST_F(Utils, VCenterAndESXLinksNeedVersion67AndAllParts) {
  struct Case {
    // nullptr means no version.
    const char* version;
    std::string host, uuid, moRef;
    std::string vcURL, esxURL;
  } cases[] = {
      {"6.7", "vc.velmora.internal", "0a1b", "host-12", "https://vc.velmora.internal/ui/",
       "https://vc.velmora.internal/ui/?extensionId=vsphere.core.host.summary&navigator=vsphere."
       "core.viTree.hostsAndClustersView&objectId=urn%3Avmomi%3AHostSystem%3Ahost-12%3A0a1b&"
       "forceNavigate"},
      {"7.0", "vc.velmora.internal", "0a1b", "host-12", "https://vc.velmora.internal/ui/",
       "https://vc.velmora.internal/ui/?extensionId=vsphere.core.host.summary&navigator=vsphere."
       "core.viTree.hostsAndClustersView&objectId=urn%3Avmomi%3AHostSystem%3Ahost-12%3A0a1b&"
       "forceNavigate"},
      {"6.5", "vc.velmora.internal", "0a1b", "host-12", "", ""},
      {nullptr, "vc.velmora.internal", "0a1b", "host-12", "", ""},
      {"6.7", "", "0a1b", "host-12", "", ""},
      {"6.7", "vc.velmora.internal", "", "host-12", "https://vc.velmora.internal/ui/", ""},
      {"6.7", "vc.velmora.internal", "0a1b", "", "https://vc.velmora.internal/ui/", ""},
  };
  for (const Case& c : cases) {
    sorvicontracts::VCMetadata vc;
    vc.Version = V(c.version);
    vc.Host = c.host;
    vc.UUID = c.uuid;
    sorvicontracts::ESXMetadata esx;
    esx.MORef = c.moRef;
    // Names the failing case in the expectation messages, since the table rows have no names.
    const std::string what = Sprintf("%v %q %q %q", c.version ? c.version : "none", c.host,
                                     c.uuid, c.moRef);
    EXPECT_EQ(CreateVCenterURL(vc), c.vcURL) << what;
    EXPECT_EQ(CreateESXURL(vc, esx), c.esxURL) << what;
  }
  // The query of the documented example, byte for byte.
  sorvicontracts::VCMetadata vc;
  // "6.7.0" equals the minimum and qualifies.
  vc.Version = V("6.7.0");
  vc.Host = "h";
  vc.UUID = "0a1b";
  sorvicontracts::ESXMetadata esx;
  esx.MORef = "host-12";
  const std::string url = CreateESXURL(vc, esx);
  // Everything after the first '?'. The keys are in map order, and each ':' of the objectId is
  // escaped as %3A.
  EXPECT_EQ(url.substr(url.find('?') + 1),
            "extensionId=vsphere.core.host.summary&navigator=vsphere.core.viTree."
            "hostsAndClustersView&objectId=urn%3Avmomi%3AHostSystem%3Ahost-12%3A0a1b&"
            "forceNavigate");
  // The self-link's three parts are not escaped.
  EXPECT_EQ(CreateHVXURL("https://compute.velmora.example/compute/v1/projects/a&b/zones/z "
                         "1/instances/i?x"),
            "https://console.velmora.example/compute/instancesDetail/zones/z 1/instances/"
            "i?x?project=a&b");
}

TEST_F(Utils, JourneysInByteOrderAndTheRuleResultWalk) {
  rules::Map ruleMap = {{"A1N-APP-2", rules::Rule{}}, {"A1N-APP-10", rules::Rule{}},
                        {"A10N-APP-1", rules::Rule{}}};
  // parseRuleID fills journey, category and index from the ID. Summary holds the ID so that each
  // visit shows which rule it received.
  for (auto& [id, r] : ruleMap) {
    auto parts = rules::parseRuleID(id);
    r.Journey = parts->Journey;
    r.Category = parts->Category;
    r.Index = parts->Index;
    r.Summary = id;
  }
  // Asset "b" scores A1 and A10 and has an A1 result for ZZZ-1, which the map lacks, plus C9
  // results it never scored. Asset "a" scores A2 but has no results.
  assess::Assessments as = {
      {"b", Assessed(VM("b"), {{"A1"}, {"A10"}},
                     {{"A1", {{"A1N-APP-10", Matched()}, {"A1N-APP-2", Matched()},
                              {"ZZZ-1", Matched()}}},
                      {"A10", {{"A10N-APP-1", Matched()}}},
                      {"C9", {{"C9N-APP-1", Matched()}}}})},  // C9: never scored
      {"a", Assessed(VM("a"), {{"A2"}}, {})},
  };
  std::vector<std::string> journeys;
  for (const rules::Journey& j : GetAllReferencedJourneys(as)) journeys.push_back(j.String());
  // Byte order puts "A10" before "A2".
  EXPECT_EQ(journeys, (std::vector<std::string>{"A1", "A10", "A2"}));

  std::vector<std::string> seen;
  // "a" comes first by ID but has no results, so it is never visited, and "b" has no A2 results.
  ASSERT_TRUE(IterateRuleResults(
      as, ruleMap,
      [&](const sorvicontracts::AssetID& id, const assess::Assessment&, const rules::Journey& j,
          const rules::Rule& rule, const assess::RuleResult&) -> Status {
        // "-" marks the empty rule given for an ID the map lacks.
        seen.push_back(id + "/" + j.String() + "/" + (rule.Summary.empty() ? "-" : rule.Summary));
        return Ok();
      }));
  // By index within the journey; the ID the map lacks last, with an empty rule.
  EXPECT_EQ(seen, (std::vector<std::string>{"b/A1/A1N-APP-2", "b/A1/A1N-APP-10", "b/A1/-",
                                            "b/A10/A10N-APP-1"}));

  // The visitor always fails, so exactly one call proves the walk stops at the first error.
  int calls = 0;
  Status st = IterateRuleResults(as, ruleMap,
                                 [&](const auto&, const auto&, const auto&, const auto&,
                                     const auto&) -> Status {
                                   ++calls;
                                   return NewError("stop");
                                 });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop");
  EXPECT_EQ(calls, 1);

  // No scores anywhere: no journeys, nothing visited.
  assess::Assessments unscored = {{"a", Assessed(VM("a"), {}, {{"A1", {{"A1N-APP-2", Matched()}}}})}};
  EXPECT_TRUE(GetAllReferencedJourneys(unscored).empty());
  // This visitor fails when called, so an Ok status shows it was never called.
  ASSERT_TRUE(IterateRuleResults(unscored, ruleMap,
                                 [&](const auto&, const auto&, const auto&, const auto&,
                                     const auto&) -> Status { return NewError("visited"); }));
}

TEST_F(Utils, FitScoreNamesAndReportMetadata) {
  ASSERT_EQ(FitScoreNames.size(), 7u);
  EXPECT_EQ(FitScoreNames.at(assess::ExcellentFit), "Excellent fit");
  EXPECT_EQ(FitScoreNames.at(assess::InsufficientData), "Insufficient Data");
  // The parsed "6.7" prints with its patch part as "6.7.0".
  EXPECT_EQ(vcURLMinVersion().String(), "6.7.0");

  types::Options opts;
  // Full is not part of the metadata and must not change it.
  opts.Full = true;
  opts.CreatedBy = "ann";
  opts.CreatedAt = *ParseRFC3339("2024-03-07T14:05:09.12+01:00");
  opts.ToolVersion = "1.2.3";
  opts.TargetPlatform = "all";
  const ReportMetadata md = ReportMetadataFromOptions(opts);
  // Fractional seconds and the offset survive the copy unchanged.
  EXPECT_EQ(FormatRFC3339Nano(md.CreatedAt), "2024-03-07T14:05:09.12+01:00");
  EXPECT_EQ(md.CreatedBy, "ann");
  EXPECT_EQ(md.ToolVersion, "1.2.3");
  EXPECT_EQ(md.TargetPlatform, "all");
}

}  // namespace
}  // namespace kavet::utils
