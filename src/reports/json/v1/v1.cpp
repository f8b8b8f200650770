/*
 * Turns assessments into the schema-1 JSON report: one asset record per assessment, each with its
 * journeys, rule results, insights and type-specific attributes. makeAsset builds a record from
 * the assessment's results and then lets a metadata visitor fill the external ID, URL and
 * attributes; the attributes are stored as encoded JSON text, checked against a table keyed by
 * asset type. FormatWholeText encodes the whole report at once, while Format writes the report
 * head, then each asset as it is built, then the tail, flushing a buffer at kStreamChunk bytes.
 */
#include "reports/json/v1/v1.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "base/format.h"
#include "fitassessment/assess/bash/issues.h"
#include "reports/internal/text.h"
#include "sorvicontracts/metadata.h"

namespace kavet::jsonreport::v1 {
namespace {

using sorvicontracts::Metadata;

// Pairs the attributes type name a record must report with a factory for an empty record of that
// type.
struct attributesType {
  std::string typeName;
  std::function<std::unique_ptr<AttributesRecord>()> make;
};

template <class T>
attributesType entry() {
  // A default-constructed T supplies the type name, so the name stored here is whatever T reports.
  return attributesType{T().TypeName(), [] { return std::make_unique<T>(); }};
}

const std::map<std::string, attributesType>& assetAttributesTypes() {
  // Built once on first use; the keys are asset types, and the same table serves both encoding and
  // decoding of attributes.
  static const std::map<std::string, attributesType> table = {
      {"VM", entry<VMAssetAttributes>()},
      {"VCenter", entry<VCenterAssetAttributes>()},
      {"ESX", entry<ESXAssetAttributes>()},
      {"TomcatServer", entry<TomcatServerAssetAttributes>()},
      {"TomcatApp", entry<TomcatAppAssetAttributes>()},
      {"IISSite", entry<IISSiteAssetAttributes>()},
      {"IISApp", entry<IISAppAssetAttributes>()},
      {"InstalledSoftware", entry<InstalledSoftwareAssetAttributes>()},
      {"ApacheServer", entry<ApacheServerAssetAttributes>()},
      {"ApacheVirtualHost", entry<ApacheVirtualHostAssetAttributes>()},
      {"WordPressSite", entry<WordPressSiteAssetAttributes>()},
      {"JBossServer", entry<JBossServerAssetAttributes>()},
      {"JBossApp", entry<JBossAppAssetAttributes>()},
      {"WebSphereAppServer", entry<WebSphereAppServerAssetAttributes>()},
  };
  return table;
}

// Splits at each newline and keeps every piece, so a trailing newline gives a final empty string:
// a, newline, b, newline yields "a", "b" and ""; an empty text yields one empty string.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<RuleResult> makeRuleResults(const assess::JourneyResults& results) {
  std::vector<RuleResult> out;
  out.reserve(results.size());
  // JourneyResults is keyed by rule ID in byte order.
  for (const auto& [id, r] : results) {
    RuleResult rr;
    rr.Rule = id;
    // An error outranks the match flag: a result with a non-empty Error is reported as Error even
    // when it also matched.
    rr.Result = !r.Error.empty() ? "Error" : r.IsMatched ? "Fail" : "Pass";
    // Evidence lines are joined with newlines into one string.
    rr.Evidence = reportsinternal::JoinTexts(r.Evidence, "\n");
    rr.Errors = r.Error;
    out.push_back(std::move(rr));
  }
  return out;
}

std::vector<std::string> makeInsights(const assess::JourneyResults& results,
                                      const rules::Map& ruleMap) {
  std::vector<std::string> out;
  for (const auto& [id, r] : results) {
    // Only matched rules whose entry in ruleMap has InsufficientData severity produce an insight;
    // rules absent from ruleMap are skipped.
    if (!r.IsMatched) continue;
    auto rule = ruleMap.find(id);
    if (rule == ruleMap.end() || rule->second.Severity != rules::InsufficientData) continue;
    // The insight is the rule's summary and recommendation joined by one space.
    out.push_back(Sprintf("%s %s", rule->second.Summary, rule->second.Recommendation));
  }
  return out;
}

Result<std::vector<JourneyResults>> makeJourneys(const assess::Assessment& a,
                                                 const rules::Map& ruleMap) {
  std::vector<JourneyResults> out;
  // RulesResults is keyed by journey code in byte order.
  for (const auto& [journey, results] : a.Results) {
    const assess::JourneyScore* score = nullptr;
    // The first score with the same journey is used; later duplicates are ignored.
    for (const assess::JourneyScore& s : a.Scores) {
      if (s.Journey == journey) {
        score = &s;
        break;
      }
    }
    if (score == nullptr) {
      return Errorf("scores should always contain fitscore for all journeys in assessment");
    }
    JourneyResults jr;
    jr.Journey = journey.String();
    // Scores above NoFit leave JourneyFitScore and Confidence at their defaults; others get the
    // score with confidence 100.
    if (score->Fit <= assess::NoFit) {
      jr.JourneyFitScore = score->Fit;
      jr.Confidence = 100;
    }
    jr.Results = makeRuleResults(results);
    jr.Insights = makeInsights(results, ruleMap);
    out.push_back(std::move(jr));
  }
  return out;
}

// Double dispatch over the metadata kinds: each Visit method fills the asset's external ID, URL or
// long name where that kind has one, and then stores one attributes record through set.
class assetInformationPopulator final : public sorvicontracts::MetadataVisitor {
 public:
  assetInformationPopulator(AssetInformation& info, const assess::Assessment* parent)
      : assetInformation(info), parent(parent) {}

  AssetInformation& assetInformation;
  // The parent's assessment, or null; only ESX metadata reads it.
  const assess::Assessment* parent;
  // Holds the status of the latest set call; makeAsset reads it after Accept returns.
  Status err = Ok();

  void VisitApacheServer(const sorvicontracts::ApacheServerMetadata& m) override {
    assetInformation.AssetExternalID = m.ServerDirectory;
    ApacheServerAssetAttributes attrs;
    attrs.Version = m.Version;
    set(attrs);
  }
  void VisitApacheVirtualHost(const sorvicontracts::ApacheVirtualHostMetadata&) override {
    set(ApacheVirtualHostAssetAttributes());
  }
  void VisitESX(const sorvicontracts::ESXMetadata& m) override {
    assetInformation.AssetExternalID = m.MORef;
    // The ESX URL needs the parent's vCenter metadata; with no parent, or a parent of another
    // kind, the URL stays unset.
    if (parent != nullptr) {
      if (const auto* vc = dynamic_cast<const sorvicontracts::VCMetadata*>(parent->Metadata.get())) {
        assetInformation.AssetExternalURL = utils::CreateESXURL(*vc, m);
      }
    }
    ESXAssetAttributes attrs;
    attrs.Version = m.Version;
    set(attrs);
  }
  void VisitIISApp(const sorvicontracts::IISAppMetadata& m) override {
    assetInformation.AssetExternalID = m.Path;
    set(IISAppAssetAttributes());
  }
  void VisitIISSite(const sorvicontracts::IISSiteMetadata& m) override {
    assetInformation.AssetExternalID = m.Name;
    set(IISSiteAssetAttributes());
  }
  void VisitInstalledSoftware(const sorvicontracts::InstalledSoftwareMetadata& m) override {
    assetInformation.AssetExternalID = m.Name;
    InstalledSoftwareAssetAttributes attrs;
    attrs.Version = m.Version;
    attrs.InstallPath = m.InstallPath;
    attrs.IsRunning = m.IsRunning;
    set(attrs);
  }
  void VisitJBossApp(const sorvicontracts::JBossAppMetadata& m) override {
    assetInformation.AssetExternalID = m.Path;
    set(JBossAppAssetAttributes());
  }
  void VisitJBossServer(const sorvicontracts::JBossServerMetadata& m) override {
    assetInformation.AssetExternalID = m.Directory;
    JBossServerAssetAttributes attrs;
    attrs.Version = m.Version;
    attrs.Bind = m.Bind;
    set(attrs);
  }
  void VisitTomcatApp(const sorvicontracts::TomcatAppMetadata& m) override {
    assetInformation.AssetExternalID = m.Path;
    set(TomcatAppAssetAttributes());
  }
  void VisitTomcatServer(const sorvicontracts::TomcatServerMetadata& m) override {
    assetInformation.AssetExternalID = m.Directory;
    TomcatServerAssetAttributes attrs;
    attrs.Version = m.Version;
    set(attrs);
  }
  void VisitVCenter(const sorvicontracts::VCMetadata& m) override {
    // vCenter metadata sets a URL but no external ID.
    assetInformation.AssetExternalURL = utils::CreateVCenterURL(m);
    VCenterAssetAttributes attrs;
    attrs.Version = m.Version;
    set(attrs);
  }
  void VisitVM(const sorvicontracts::VMMetadata& m) override {
    assetInformation.AssetExternalID = m.PlatformVMID;
    assetInformation.AssetLongName = utils::MakeVMLongName(m);
    assetInformation.AssetExternalURL = utils::MakeVMExternalURL(m);
    VMAssetAttributes attrs;
    attrs.OSType = m.OS.Family.String();
    attrs.OSFriendlyName = m.OS.Name;
    // The network connections text becomes one list entry per line.
    attrs.ListeningPorts = splitLines(features::String(m.OS.NetworkConnections));
    for (const auto& mount : assess::bash::InterestingDiskMounts(m.OS.Mounts)) {
      // Null entries from InterestingDiskMounts are skipped.
      if (mount) attrs.DiskMounts.push_back(mount->String());
    }
    attrs.GuestToolsInstalled = m.VSphere.GuestToolsInstalled;
    attrs.Platform = m.Platform.String();
    set(attrs);
  }
  void VisitWebSphereAppServer(const sorvicontracts::WebSphereAppServerMetadata& m) override {
    assetInformation.AssetExternalID = m.InstallationPath;
    WebSphereAppServerAssetAttributes attrs;
    attrs.Version = m.Version;
    set(attrs);
  }
  void VisitWordPressSite(const sorvicontracts::WordPressSiteMetadata& m) override {
    WordPressSiteAssetAttributes attrs;
    attrs.Version = m.Version;
    set(attrs);
  }

 private:
  // The record must match the asset's type, so a visit for a kind other than AssetType records an
  // error in err.
  void set(const AttributesRecord& attrs) { err = assetInformation.SetAssetAttributes(attrs); }
};

Result<AssetInformation> makeAsset(const std::string& id, const assess::Assessment& a,
                                   const assess::Assessment* parent, const rules::Map& ruleMap) {
  AssetInformation info;
  info.AssetInternalID = id;
  info.AssetShortName = a.Metadata->DisplayName();
  info.AssetType = a.Metadata->AssetType();
  info.ParentAssetInternalID = a.Metadata->ParentAssetID();
  // Journeys are built before the visitor runs, so a missing score fails before any attribute
  // work.
  auto journeys = makeJourneys(a, ruleMap);
  if (!journeys) return journeys.error();
  info.Journeys = std::move(*journeys);
  assetInformationPopulator populator(info, parent);
  a.Metadata->Accept(populator);
  // A failed attributes record fails the whole asset.
  if (!populator.err) return populator.err.error();
  return info;
}

// The assessment of the asset's parent, or none.
const assess::Assessment* parentOf(const assess::Assessments& assessments,
                                   const assess::Assessment& a) {
  // An empty parent ID, or one that is not in the assessment set, gives no parent.
  if (const std::string pid = a.Metadata->ParentAssetID(); !pid.empty()) {
    if (auto it = assessments.find(pid); it != assessments.end()) return it->second.get();
  }
  return nullptr;
}

Result<std::vector<AssetInformation>> makeAssets(const assess::Assessments& assessments,
                                                 const rules::Map& ruleMap) {
  std::vector<AssetInformation> out;
  out.reserve(assessments.size());
  // Assessments is keyed by asset ID in byte order.
  for (const auto& [id, a] : assessments) {
    auto asset = makeAsset(id, *a, parentOf(assessments, *a), ruleMap);
    if (!asset) return asset.error();
    out.push_back(std::move(*asset));
  }
  return out;
}

// The broken invariant makeJourneys reports, found before anything is written.
Status checkScores(const assess::Assessments& assessments) {
  // Same test as makeJourneys, with any_of in place of the explicit search; the first journey
  // missing a score stops the check.
  for (const auto& [id, a] : assessments) {
    for (const auto& [journey, results] : a->Results) {
      const bool scored = std::any_of(a->Scores.begin(), a->Scores.end(),
                                      [&](const assess::JourneyScore& s) { return s.Journey == journey; });
      if (!scored) {
        return Errorf("scores should always contain fitscore for all journeys in assessment");
      }
    }
  }
  return Ok();
}

// Past this many bytes the text gathered so far goes to the writer.
constexpr size_t kStreamChunk = 256 * 1024;

}  // namespace

// Creates an empty record of the kind registered for AssetType and decodes the stored JSON text
// into it; an unknown type or a decode failure is returned as the error.
Result<std::unique_ptr<AttributesRecord>> AssetInformation::AssetAttributes() const {
  const auto& table = assetAttributesTypes();
  auto it = table.find(AssetType);
  if (it == table.end()) return Errorf("unsupported asset type %q", AssetType);
  std::unique_ptr<AttributesRecord> rec = it->second.make();
  if (Status st = rec->Decode(RawAssetAttributes.text); !st) return st.error();
  return rec;
}

Status AssetInformation::SetAssetAttributes(const AttributesRecord& attributes) {
  const auto& table = assetAttributesTypes();
  auto it = table.find(AssetType);
  if (it == table.end()) return Errorf("unsupported asset type %q", AssetType);
  // Example: a VM asset accepts only a record whose TypeName equals that of VMAssetAttributes; any
  // other record is refused before encoding.
  if (attributes.TypeName() != it->second.typeName) {
    return Errorf("expected attributes to be of type %s but was of type %s", it->second.typeName,
                  attributes.TypeName());
  }
  auto encoded = attributes.Encode();
  if (!encoded) return encoded.error();
  // The stored text is replaced only after encoding succeeds; on any error it keeps its old value.
  RawAssetAttributes.text = std::move(*encoded);
  return Ok();
}

std::vector<std::string> AttributeAssetTypes() {
  std::vector<std::string> out;
  // The map keeps keys in byte order, so the list is sorted.
  for (const auto& [type, e] : assetAttributesTypes()) out.push_back(type);
  return out;
}

Result<Report> toReport(const assess::Assessments& assessments, const rules::Map& ruleMap,
                        const utils::ReportMetadata& metadata) {
  // Assets are built first, so any asset error returns before the report is filled.
  auto assets = makeAssets(assessments, ruleMap);
  if (!assets) return assets.error();
  Report r;
  r.AssessmentInformation.PreparedBy = metadata.CreatedBy;
  r.AssessmentInformation.AssessmentDate = metadata.CreatedAt;
  r.AssessmentInformation.ToolVersion = metadata.ToolVersion;
  r.Assets = std::move(*assets);
  return r;
}

Status FormatWholeText(const assess::Assessments& assessments, const rules::Map& ruleMap,
                       types::Writer& out, const utils::ReportMetadata& metadata) {
  auto report = toReport(assessments, ruleMap, metadata);
  if (!report) return report.error();
  auto text = ToJSON(*report);
  if (!text) return Errorf("encoding JSON: %v", text.error());
  // The document ends with one newline, as the streamed form does.
  text->push_back('\n');
  // Write failures are wrapped with the same prefix as encoding failures.
  if (Status st = out.Write(*text); !st) return Errorf("encoding JSON: %v", st.error());
  return Ok();
}

Status Format(const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const utils::ReportMetadata& metadata) {
  // Checked up front so this error comes before any byte is written.
  if (Status st = checkScores(assessments); !st) return st;
  // The document without assets ends in the empty list: "...,"assets":[]}".
  auto head = toReport({}, ruleMap, metadata);
  if (!head) return head.error();
  auto text = ToJSON(*head);
  if (!text) return Errorf("encoding JSON: %v", text.error());
  constexpr std::string_view kEmptyTail = "]}";
  // The cut below assumes the assets list is the last member; any other ending is refused before
  // writing.
  if (!std::string_view(*text).ends_with(kEmptyTail)) {
    return Errorf("encoding JSON: unexpected document head");
  }
  // Drops the closing bracket and brace, leaving the text open inside the assets list.
  std::string buf = text->substr(0, text->size() - kEmptyTail.size());
  auto flush = [&]() -> Status {
    // On a failed write the buffer is left as is and the wrapped error returned.
    if (Status st = out.Write(buf); !st) return Errorf("encoding JSON: %v", st.error());
    buf.clear();
    return Ok();
  };
  JsonWriter w;
  bool first = true;
  for (const auto& [id, a] : assessments) {
    auto asset = makeAsset(id, *a, parentOf(assessments, *a), ruleMap);
    if (!asset) return asset.error();
    w.Clear();
    w.Value(*asset);
    if (w.Failed()) return Errorf("encoding JSON: %v", w.Err());
    // Commas go between records only, never before the first.
    if (!first) buf.push_back(',');
    first = false;
    buf.append(w.View());
    // Example: with a small head and records of about 100 KiB each, the buffer is written after
    // the third record, when it first reaches 256 KiB.
    if (buf.size() >= kStreamChunk) {
      if (Status st = flush(); !st) return st;
    }
  }
  // The tail closes the list and the document, followed by the newline; the last flush writes the
  // rest.
  buf.append(kEmptyTail);
  buf.push_back('\n');
  return flush();
}

}  // namespace kavet::jsonreport::v1
