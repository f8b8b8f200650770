/*
 * Builds the display texts, journey lists, rule-result walk, VM long names and console links that
 * several report formats share. Most functions read only their arguments. The vCenter, ESX and
 * vSphere VM links also compare against minVersion, which Register fills once, so Register must
 * run before they are built. Velmora Cloud names and links both come from one self-link pattern,
 * and both vSphere summary links come from summaryURL.
 */
#include "reports/utils/utils.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "base/format.h"
#include "fitassessment/rules/rulesutils/rulesutils.h"
#include "sorvicontracts/metadata.h"

namespace kavet::utils {
namespace {

// Filled by Register and only read afterwards, by versionQualifies and vcURLMinVersion.
semver::Version minVersion;

// The instance self-link of the compute API, anywhere inside a text.
const RE2& selfLinkPattern() {
  // QuoteMeta makes the dots of the host match literally. Group 1 is the whole
  // "projects/.../instances/..." path and groups 2–4 are its three parts. Because of [^/]+, an
  // empty segment such as "zones//x" does not match, and a trailing "/disks/0" stays outside the
  // instance name.
  static const RE2 re("https://" + RE2::QuoteMeta(std::string(kComputeAPIHost)) +
                      "/compute/v1/(projects/([^/]+)/zones/([^/]+)/instances/([^/]+))");
  return re;
}

bool versionQualifies(const features::VersionRef& v) {
  // An absent version never qualifies. Otherwise the version must be at least minVersion, so 6.7
  // and 7.0 pass and 6.5 does not.
  return v.has_value() && v->Compare(minVersion) >= 0;
}

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Letters, digits and "-_.~" are kept as they are.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Each other byte becomes '%' and two uppercase hex digits, so ':' (0x3A) becomes "%3A". A
      // multi-byte UTF-8 character is escaped byte by byte.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The vCenter link with a summary page's query: parameters form-encoded in key order, then the
// bare "forceNavigate" flag.
std::string summaryURL(std::string_view host, std::string_view extensionID,
                       std::string objectID) {
  // std::map orders the keys, so the query always reads extensionId, navigator, objectId.
  const std::map<std::string, std::string> params = {
      {"extensionId", std::string(extensionID)},
      {"objectId", std::move(objectID)},
      {"navigator", "vsphere.core.viTree.hostsAndClustersView"},
  };
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  // forceNavigate is a bare flag with no "=".
  return Sprintf("https://%s/ui/?%s&forceNavigate", host, query);
}

}  // namespace

const std::map<assess::FitScore, std::string> FitScoreNames = {
    {assess::ExcellentFit, "Excellent fit"},
    {assess::NoEffortNeeded, "No effort needed"},
    {assess::NeedsMinimalEffort, "Needs minimal effort"},
    {assess::NeedsModerateEffort, "Needs moderate effort"},
    {assess::NeedsMajorEffort, "Needs major effort"},
    {assess::NoFit, "No fit"},
    {assess::InsufficientData, "Insufficient Data"},
};

std::string RuleResultOutcome(const assess::RuleResult& result) {
  // The error is checked first, so a matched result that also has an error shows "Error".
  if (!result.Error.empty()) return "Error";
  if (result.IsMatched) return "Fail";
  return "";
}

const semver::Version& vcURLMinVersion() { return minVersion; }

void Register() {
  static std::once_flag once;
  // Only the first call parses. Later calls, even concurrent ones, return after it without parsing
  // again.
  std::call_once(once, [] {
    auto v = semver::NewVersion("6.7");
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().Message().c_str());
      // The process stops rather than leaving minVersion unset.
      std::exit(1);
    }
    minVersion = std::move(*v);
  });
}

ReportMetadata ReportMetadataFromOptions(const types::Options& opts) {
  return ReportMetadata{opts.CreatedAt, opts.CreatedBy, opts.ToolVersion, opts.TargetPlatform};
}

rules::Journeys GetAllReferencedJourneys(const assess::Assessments& assessments) {
  // The set drops duplicate journeys and orders them, so the result is sorted and holds each
  // journey once.
  std::set<rules::Journey> seen;
  for (const auto& [id, a] : assessments) {
    for (const assess::JourneyScore& s : a->Scores) seen.insert(s.Journey);
  }
  return rules::Journeys(seen.begin(), seen.end());
}

Status IterateRuleResults(const assess::Assessments& assessments, const rules::Map& ruleMap,
                          const RuleResultVisitor& visit) {
  // Journeys are gathered across all assets once. A journey that appears only in Results and no
  // asset scored (C9 in the test) is never visited.
  const rules::Journeys journeys = GetAllReferencedJourneys(assessments);
  // Static, so the reference handed to the visitor stays valid after the call.
  static const rules::Rule kEmptyRule;
  // Assessments is keyed by asset ID in byte order: its own order is SortedAssetIDs order.
  for (const auto& [assetID, a] : assessments) {
    for (const rules::Journey& journey : journeys) {
      auto jr = a->Results.find(journey);
      if (jr == a->Results.end()) continue;
      // The IDs come from this journey's results, so the at() below finds each one. A rule missing
      // from ruleMap is still visited, with kEmptyRule.
      for (const rules::RuleID& id : rulesutils::SortedRuleIDs(jr->second, ruleMap)) {
        auto rule = ruleMap.find(id);
        const rules::Rule& r = rule == ruleMap.end() ? kEmptyRule : rule->second;
        // The first non-Ok status ends the whole walk.
        if (Status st = visit(assetID, *a, journey, r, jr->second.at(id)); !st) return st;
      }
    }
  }
  return Ok();
}

std::string MakeVMLongName(const sorvicontracts::VMMetadata& vm) {
  const std::string& platform = vm.Platform.String();
  if (platform == "VMware") {
    // Without FullPath there is no long name, rather than a bare "/name".
    if (vm.VSphere.FullPath.empty()) return "";
    return Sprintf("%s/%s", vm.VSphere.FullPath, vm.Name);
  }
  if (platform == "Velmora Cloud") return HVXLongName(vm.HVX.InventoryPath);
  if (platform == "AWS") return AWSLongName(vm);
  return "";
}

std::string HVXLongName(std::string_view inventoryPath) {
  re2::StringPiece whole;
  // whole takes group 1, so a matching text yields only "projects/p1/zones/eu-1a/instances/web-3".
  if (!RE2::PartialMatch(re2::StringPiece(inventoryPath.data(), inventoryPath.size()),
                         selfLinkPattern(), &whole)) {
    // A text without a self-link is returned unchanged as the long name.
    return std::string(inventoryPath);
  }
  return std::string(whole.data(), whole.size());
}

std::string AWSLongName(const sorvicontracts::VMMetadata& vm) {
  // The ARN needs all three parts, while CreateAWSURL needs only the region and the VM ID.
  if (vm.AWS.Region.empty() || vm.AWS.AccountID.empty() || vm.PlatformVMID.empty()) return "";
  return Sprintf("arn:aws:ec2:%s:%s:instance/%s", vm.AWS.Region, vm.AWS.AccountID,
                 vm.PlatformVMID);
}

std::string MakeVMExternalURL(const sorvicontracts::VMMetadata& vm) {
  const std::string& platform = vm.Platform.String();
  if (platform == "VMware") return CreateVCenterVMURL(vm);
  if (platform == "Velmora Cloud") return CreateHVXURL(vm.HVX.InventoryPath);
  if (platform == "AWS") return CreateAWSURL(vm);
  return "";
}

std::string CreateHVXURL(std::string_view inventoryPath) {
  std::string project, zone, instance;
  // nullptr skips group 1. The three parts are used as matched, without escaping.
  if (!RE2::PartialMatch(re2::StringPiece(inventoryPath.data(), inventoryPath.size()),
                         selfLinkPattern(), nullptr, &project, &zone,
                         &instance)) {
    return "";
  }
  return Sprintf("https://%s/compute/instancesDetail/zones/%s/instances/%s?project=%s",
                 kCloudConsoleHost, zone, instance, project);
}

std::string CreateAWSURL(const sorvicontracts::VMMetadata& vm) {
  if (vm.AWS.Region.empty() || vm.PlatformVMID.empty()) return "";
  return Sprintf("https://%s.%s/ec2/home?region=%s#InstanceDetails:instanceId=%s", vm.AWS.Region,
                 kAWSConsoleHostSuffix, vm.AWS.Region, vm.PlatformVMID);
}

std::string CreateVCenterURL(const sorvicontracts::VCMetadata& vc) {
  // The vCenter link needs no UUID, unlike the ESX and VM links.
  if (!versionQualifies(vc.Version) || vc.Host.empty()) return "";
  return Sprintf("https://%s/ui/", vc.Host);
}

std::string CreateESXURL(const sorvicontracts::VCMetadata& vc,
                         const sorvicontracts::ESXMetadata& esx) {
  // Every part of the objectId and a qualifying version are needed. With any of them missing, the
  // link is empty.
  if (!versionQualifies(vc.Version) || vc.Host.empty() || vc.UUID.empty() || esx.MORef.empty()) {
    return "";
  }
  // For MORef "host-12" and UUID "0a1b", the objectId is "urn:vmomi:HostSystem:host-12:0a1b",
  // which the query escapes to "urn%3Avmomi%3AHostSystem%3Ahost-12%3A0a1b".
  return summaryURL(vc.Host, "vsphere.core.host.summary",
                    Sprintf("urn:vmomi:HostSystem:%s:%s", esx.MORef, vc.UUID));
}

std::string CreateVCenterVMURL(const sorvicontracts::VMMetadata& vm) {
  const sorvicontracts::VSphereMetadata& vs = vm.VSphere;
  if (!versionQualifies(vs.VCVersion) || vs.VCHost.empty() || vs.VCUUID.empty() ||
      vs.MORef.empty()) {
    return "";
  }
  // Built the same way as the ESX link, with the vm.summary extension and a VirtualMachine object
  // ID.
  return summaryURL(vs.VCHost, "vsphere.core.vm.summary",
                    Sprintf("urn:vmomi:VirtualMachine:%s:%s", vs.MORef, vs.VCUUID));
}

}  // namespace kavet::utils
