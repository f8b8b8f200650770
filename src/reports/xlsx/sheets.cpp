// The data sheets of the XLSX report: "VMs", "App Components", "Journeys" and one rule sheet
// per journey, filled VM by VM with each VM's components after it.
#include <algorithm>

#include "base/format.h"
#include "fitassessment/rules/rulesutils/rulesutils.h"
#include "logging/applogger/applogger.h"
#include "reports/internal/text.h"
#include "reports/utils/utils.h"
#include "reports/xlsx/internal.h"

namespace kavet::xlsxreport {
namespace {

xlsx::Cell text(std::string s) { return xlsx::Cell::Text(std::move(s)); }

std::string boolText(bool b) { return b ? "true" : "false"; }

// Gives empty text when the version reference is unset, so the cell stays blank.
std::string versionText(const features::VersionRef& v) { return v ? v->String() : ""; }

// "true" when a journey that counts (per `counts`) is reachable, "false" when none is, "N/A"
// without any journey score.
template <class Pred>
std::string reachable(const assess::JourneyScores& journeys, Pred counts) {
  if (journeys.empty()) return "N/A";
  for (const assess::JourneyScore& s : journeys) {
    // A score counts only when its fit is neither NoFit nor InsufficientData and the predicate
    // accepts it, and the first such score ends the scan. For example, scores with fits NoFit and
    // InsufficientData give "false", while one more accepted score with any other fit gives
    // "true".
    if (s.Fit != assess::NoFit && s.Fit != assess::InsufficientData && counts(s)) return "true";
  }
  return "false";
}

// Applies reachable with a predicate that accepts only journeys whose string form begins with 'A'.
// The emptiness check comes first, so an empty journey string is never indexed.
std::string canBeContainerized(const assess::JourneyScores& journeys) {
  return reachable(journeys, [](const assess::JourneyScore& s) {
    return !s.Journey.String().empty() && s.Journey.String()[0] == 'A';
  });
}

// Finishes the three asset sheets when the step ends, failures unreported.
struct finishWriters {
  // Filled in creation order by the create lambda in populateAssetsAndJourneysSheets.
  std::vector<xlsx::SheetWriter*> writers;
  ~finishWriters() {
    // Flushes in reverse creation order (Journeys, App Components, then VMs) and discards each
    // result. It runs on every exit from the step, early error returns included, and never
    // replaces the error being returned.
    for (auto it = writers.rbegin(); it != writers.rend(); ++it) (void)(*it)->Flush();
  }
};

}  // namespace

// Rvalue-qualified, so each string is moved into its cell and the row must not be read afterwards.
// The array order is the cell order of the written row, starting at column A.
std::array<xlsx::Cell, 9> vmAssetRow::cells() && {
  return {text(std::move(AssetID)),
          text(std::move(AssetName)),
          text(std::move(AssetLongName)),
          text(std::move(AssetType)),
          text(std::move(OSType)),
          text(std::move(OSName)),
          text(std::move(GuestToolsInstalled)),
          text(std::move(CanBeMigrated)),
          text(std::move(CanBeContainerized))};
}

// Follows the same moving pattern. VMAssetID comes first, so each component row names the VM it
// was grouped under before its direct parent.
std::array<xlsx::Cell, 9> swcAssetRow::cells() && {
  return {text(std::move(VMAssetID)),
          text(std::move(ParentAssetID)),
          text(std::move(AssetID)),
          text(std::move(AssetName)),
          text(std::move(AssetType)),
          text(std::move(CanBeContainerized)),
          text(std::move(Version)),
          text(std::move(Path)),
          text(std::move(IsRunning))};
}

std::array<xlsx::Cell, 5> journeyRow::cells() && {
  return {text(std::move(AssetID)),
          text(std::move(AssetName)),
          text(std::move(AssetType)),
          text(std::move(JourneyName)),
          text(std::move(FitScore))};
}

// Severity is the only cell written as a number, cast to double, so sorting and filtering in the
// sheet treat it numerically. Every other cell is text.
std::array<xlsx::Cell, 12> journeyRulesRow::cells() && {
  return {text(std::move(AssetID)),
          text(std::move(AssetName)),
          text(std::move(AssetType)),
          text(std::move(RuleID)),
          text(std::move(RuleCategory)),
          text(std::move(TestedFeature)),
          xlsx::Cell::Number(static_cast<double>(Severity)),
          text(std::move(Summary)),
          text(std::move(Result)),
          text(std::move(Recommendation)),
          text(std::move(Evidence)),
          text(std::move(Error))};
}

// Groups the assessments per VM. A VM assessment fills its group's own slot, and any other asset
// joins the group of the VM that assess::ParentVM resolves for it. The std::map keys the groups by
// VM ID, and sortByParentIDs then fixes the order of the children.
std::vector<assessmentsByVM> vmsIDsToAssessments(const assess::Assessments& assessments) {
  std::map<sorvicontracts::AssetID, assessmentsByVM> groups;
  for (const auto& [id, a] : assessments) {
    // Assessments without metadata are left out. This also means every child kept below has
    // non-null Metadata, which sortByParentIDs dereferences.
    if (!a || !a->Metadata) continue;
    if (a->Metadata->AssetType() == "VM") {
      // operator[] finds or creates the group, so a VM seen after some of its children lands in
      // the group those children already started.
      assessmentsByVM& g = groups[id];
      g.vmID = id;
      g.vmAssessment = a;
      continue;
    }
    const sorvicontracts::AssetID vm = assess::ParentVM(*a, assessments);
    // A component whose VM cannot be resolved gets no group and so appears on no sheet.
    if (vm.empty()) continue;
    groups[vm].childAssets.push_back(childAssetAssessment{id, a});
  }
  std::vector<assessmentsByVM> out;
  out.reserve(groups.size());
  for (auto& [id, g] : groups) out.push_back(std::move(g));
  sortByParentIDs(out);
  return out;
}

// Orders the groups by VM ID. Within each group the VM's direct children come first, then the rest
// by parent ID ascending, and by asset ID within one parent. For example, with VM v and children c
// (parent v), b (parent x) and a (parent v), the result is a, c, b. Stable sorts keep equal keys
// in their input order.
void sortByParentIDs(std::vector<assessmentsByVM>& groups) {
  std::stable_sort(groups.begin(), groups.end(),
                   [](const assessmentsByVM& a, const assessmentsByVM& b) { return a.vmID < b.vmID; });
  for (assessmentsByVM& g : groups) {
    const sorvicontracts::AssetID& v = g.vmID;
    std::stable_sort(g.childAssets.begin(), g.childAssets.end(),
                     [&v](const childAssetAssessment& a, const childAssetAssessment& b) {
                       const sorvicontracts::AssetID pa = a.assessment->Metadata->ParentAssetID();
                       const sorvicontracts::AssetID pb = b.assessment->Metadata->ParentAssetID();
                       if (pa == pb) return a.id < b.id;
                       if (pa == v) return true;
                       if (pb == v) return false;
                       return pa < pb;
                     });
  }
}

// Each Visit method fills only the swcData fields its metadata type carries. Fields left unset
// show later as "N/A" for Version and blank for IsRunning.
void softwareComponentsVisitor::VisitApacheServer(const sorvicontracts::ApacheServerMetadata& m) {
  swcData.Version = versionText(m.Version);
  swcData.Path = m.ServerDirectory;
}
void softwareComponentsVisitor::VisitApacheVirtualHost(
    const sorvicontracts::ApacheVirtualHostMetadata& m) {
  // Joins address and document root with a colon: address host and root /srv/site give
  // host:/srv/site. No version is set for a virtual host.
  swcData.Path = Sprintf("%s:%s", m.ServerAddress, m.DocumentRoot);
}
// ESX, IIS site, vCenter and VM metadata set nothing, so their rows keep every default.
void softwareComponentsVisitor::VisitESX(const sorvicontracts::ESXMetadata&) {}
void softwareComponentsVisitor::VisitIISApp(const sorvicontracts::IISAppMetadata& m) {
  swcData.Path = m.Path;
}
void softwareComponentsVisitor::VisitIISSite(const sorvicontracts::IISSiteMetadata&) {}
void softwareComponentsVisitor::VisitInstalledSoftware(
    const sorvicontracts::InstalledSoftwareMetadata& m) {
  swcData.Version = versionText(m.Version);
  swcData.IsRunning = m.IsRunning;
  swcData.Path = m.InstallPath;
}
void softwareComponentsVisitor::VisitJBossApp(const sorvicontracts::JBossAppMetadata& m) {
  swcData.Path = m.Path;
}
void softwareComponentsVisitor::VisitJBossServer(const sorvicontracts::JBossServerMetadata& m) {
  swcData.Version = versionText(m.Version);
  // JBoss and Tomcat servers are marked running unconditionally, without reading any flag from the
  // metadata.
  swcData.IsRunning = true;
  swcData.Path = m.Directory;
}
void softwareComponentsVisitor::VisitTomcatApp(const sorvicontracts::TomcatAppMetadata& m) {
  swcData.Path = m.Path;
}
void softwareComponentsVisitor::VisitTomcatServer(const sorvicontracts::TomcatServerMetadata& m) {
  swcData.Version = versionText(m.Version);
  swcData.IsRunning = true;
  swcData.Path = m.Directory;
}
void softwareComponentsVisitor::VisitVCenter(const sorvicontracts::VCMetadata&) {}
void softwareComponentsVisitor::VisitVM(const sorvicontracts::VMMetadata&) {}
void softwareComponentsVisitor::VisitWebSphereAppServer(
    const sorvicontracts::WebSphereAppServerMetadata& m) {
  swcData.Version = versionText(m.Version);
  swcData.Path = m.InstallationPath;
}
void softwareComponentsVisitor::VisitWordPressSite(const sorvicontracts::WordPressSiteMetadata& m) {
  // WordPress sites set only a version, and Path stays at its default.
  swcData.Version = versionText(m.Version);
}

// CanBeMigrated accepts any reachable journey, while CanBeContainerized accepts only those passing
// canBeContainerized's filter. Both are "N/A" when the VM has no journey scores.
vmAssetRow vmAssetData(const sorvicontracts::VMMetadata& vm, const assess::JourneyScores& journeys,
                       const sorvicontracts::AssetID& assetID) {
  vmAssetRow r;
  r.AssetID = assetID;
  r.AssetName = vm.Name;
  r.AssetLongName = utils::MakeVMLongName(vm);
  r.AssetType = vm.AssetType();
  r.OSType = vm.OS.Family.String();
  r.OSName = vm.OS.Name;
  r.GuestToolsInstalled = boolText(vm.VSphere.GuestToolsInstalled);
  r.CanBeMigrated = reachable(journeys, [](const assess::JourneyScore&) { return true; });
  r.CanBeContainerized = canBeContainerized(journeys);
  return r;
}

// Version falls back to "N/A" when the visitor set none, and IsRunning is "true" or "false" only
// when known, otherwise blank. vmID is the grouping VM, which differs from parentAssetID when the
// component sits under another component.
swcAssetRow swcAssetData(const sorvicontracts::Metadata& metadata,
                         const assess::JourneyScores& journeys,
                         const sorvicontracts::AssetID& assetID,
                         const sorvicontracts::AssetID& parentAssetID,
                         const softwareComponent& swc, const sorvicontracts::AssetID& vmID) {
  swcAssetRow r;
  r.VMAssetID = vmID;
  r.ParentAssetID = parentAssetID;
  r.AssetID = assetID;
  r.AssetName = metadata.DisplayName();
  r.AssetType = metadata.AssetType();
  r.CanBeContainerized = canBeContainerized(journeys);
  r.Version = swc.Version.value_or("N/A");
  r.Path = swc.Path;
  r.IsRunning = swc.IsRunning ? boolText(*swc.IsRunning) : "";
  return r;
}

// Creates the three asset sheets, then walks the VM groups. Each VM's row and journeys are written
// before each of its components and theirs, so the Journeys sheet interleaves VMs and components
// in group order. Rule sheets are created lazily along the way.
Status xlsxFormatter::populateAssetsAndJourneysSheets(const Context& ctx) {
  finishWriters finish;
  // Creates a sheet, records its name as its own original name for the Contents table and queues
  // its writer for finishWriters. Nothing is recorded on failure.
  const auto create = [&](std::string_view name,
                          const std::vector<xlsx::Cell>& header) -> Result<xlsx::SheetWriter*> {
    Result<xlsx::SheetWriter*> sw = createSheetWithHeader(*file, name, header, styles.heading);
    if (!sw) return sw;
    actualToOriginalSheetNames[std::string(name)] = std::string(name);
    finish.writers.push_back(*sw);
    return sw;
  };
  // This creation order is the order these sheets follow Contents, and so the order of the table
  // of contents.
  Result<xlsx::SheetWriter*> vms = create("VMs", titleNames<vmAssetRow>());
  if (!vms) return vms.error();
  Result<xlsx::SheetWriter*> swcs = create("App Components", titleNames<swcAssetRow>());
  if (!swcs) return swcs.error();
  Result<xlsx::SheetWriter*> journeys = create("Journeys", titleNames<journeyRow>());
  if (!journeys) return journeys.error();
  // All three counters start at row 2 because row 1 of each sheet holds the header.
  currentRows = rowIndices{2, 2, 2};

  for (const assessmentsByVM& g : vmsIDsToAssessments(assessments)) {
    if (Status st = populateVMDataAndJourneys(ctx, **vms, **journeys, *g.vmAssessment, g.vmID);
        !st) {
      return st;
    }
    for (const childAssetAssessment& c : g.childAssets) {
      if (Status st =
              populateSWCDataAndJourneys(ctx, **swcs, **journeys, *c.assessment, c.id, g.vmID);
          !st) {
        return st;
      }
    }
  }
  // Runs only after every rule sheet exists, since the table lists file->SheetNames(). The asset
  // sheets are flushed after it, when finish leaves scope.
  return populateContentsTable();
}

Status xlsxFormatter::populateVMDataAndJourneys(const Context& ctx, xlsx::SheetWriter& assetsSW,
                                                xlsx::SheetWriter& journeysSW,
                                                const assess::Assessment& assessment,
                                                const sorvicontracts::AssetID& assetID) {
  // Scores are ordered by assess::SortedJourneyScores using the rule map, and that order drives
  // both the Journeys rows and the rule sheets.
  const assess::JourneyScores journeys = assess::SortedJourneyScores(assessment.Results, rm);
  const auto* vm = dynamic_cast<const sorvicontracts::VMMetadata*>(assessment.Metadata.get());
  // A group whose assessment has no VM metadata stops the whole report with an error instead of
  // writing a VM row.
  if (vm == nullptr) return Errorf("asset %s has no VM metadata", assetID);
  if (Status st = populateData(assetsSW, currentRows.vm, values(vmAssetData(*vm, journeys, assetID)),
                               *assessment.Metadata);
      !st) {
    return st;
  }
  return populateJourneys(ctx, journeysSW, *assessment.Metadata, assessment, journeys, assetID);
}

Status xlsxFormatter::populateSWCDataAndJourneys(const Context& ctx, xlsx::SheetWriter& assetsSW,
                                                 xlsx::SheetWriter& journeysSW,
                                                 const assess::Assessment& assessment,
                                                 const sorvicontracts::AssetID& assetID,
                                                 const sorvicontracts::AssetID& vmID) {
  const assess::JourneyScores journeys = assess::SortedJourneyScores(assessment.Results, rm);
  const sorvicontracts::Metadata& md = *assessment.Metadata;
  const sorvicontracts::AssetID parent = md.ParentAssetID();
  // The visitor dispatches on the metadata's concrete type and leaves the Version, Path and
  // IsRunning it found in swcData.
  softwareComponentsVisitor visitor;
  md.Accept(visitor);
  if (Status st = populateData(
          assetsSW, currentRows.swc,
          values(swcAssetData(md, journeys, assetID, parent, visitor.swcData, vmID)), md);
      !st) {
    return st;
  }
  return populateJourneys(ctx, journeysSW, md, assessment, journeys, assetID);
}

// Writes the row starting at column A of rowNum, which refers into currentRows, and advances it.
// For example, rowNum 2 writes at A2 and leaves 3. Write errors are wrapped with the asset's
// display name.
Status xlsxFormatter::populateData(xlsx::SheetWriter& assetsSW, int64_t& rowNum,
                                   std::vector<rowValue> assetRow,
                                   const sorvicontracts::Metadata& metadata) {
  Result<std::string> cell = xlsx::JoinCellName("A", rowNum);
  if (!cell) return cell.error();
  ++rowNum;
  if (Status st = safeSetRow(assetsSW, *cell, std::move(assetRow)); !st) {
    return Errorf("could not write asset %v : %v", metadata.DisplayName(), st.error());
  }
  return Ok();
}

Status xlsxFormatter::populateJourneys(const Context& ctx, xlsx::SheetWriter& journeysSW,
                                       const sorvicontracts::Metadata& metadata,
                                       const assess::Assessment& assessment,
                                       const assess::JourneyScores& journeys,
                                       const sorvicontracts::AssetID& assetID) {
  if (Status st = writeJourneysForAsset(ctx, journeysSW, assessment, metadata, journeys, assetID);
      !st) {
    return Errorf("could not write journeys for asset %v : %v", metadata.DisplayName(), st.error());
  }
  return Ok();
}

// Writes one Journeys row per score and then that journey's rule rows for the asset on the
// journey's own sheet.
Status xlsxFormatter::writeJourneysForAsset(const Context& ctx, xlsx::SheetWriter& journeysSW,
                                            const assess::Assessment& assessment,
                                            const sorvicontracts::Metadata& metadata,
                                            const assess::JourneyScores& scores,
                                            const sorvicontracts::AssetID& assetID) {
  for (const assess::JourneyScore& score : scores) {
    journeyRow row;
    row.AssetID = assetID;
    row.AssetName = metadata.DisplayName();
    row.AssetType = metadata.AssetType();
    row.JourneyName = score.Journey.Name();
    auto name = utils::FitScoreNames.find(score.Fit);
    // Pairs the numeric fit with its name from utils::FitScoreNames: a fit of 3 named N gives "3 -
    // N", and a fit missing from the table gives "3 - ".
    row.FitScore = Sprintf("%d - %s", score.Fit,
                           name == utils::FitScoreNames.end() ? std::string() : name->second);
    Result<std::string> cell = xlsx::JoinCellName("A", currentRows.journey);
    if (!cell) return cell.error();
    if (Status st = safeSetRow(journeysSW, *cell, values(row)); !st) return st;
    // The journey counter moves only after a successful write.
    ++currentRows.journey;
    // A score whose journey has no entry in Results passes nullptr, which writes no rule rows.
    auto jr = assessment.Results.find(score.Journey);
    if (Status st = writeRulesForAsset(ctx, jr == assessment.Results.end() ? nullptr : &jr->second,
                                       metadata, score, assetID);
        !st) {
      return st;
    }
  }
  return Ok();
}

Status xlsxFormatter::writeRulesForAsset(const Context& ctx, const assess::JourneyResults* jr,
                                         const sorvicontracts::Metadata& metadata,
                                         const assess::JourneyScore& journey,
                                         const sorvicontracts::AssetID& assetID) {
  if (jr == nullptr) return Ok();
  // Used when rm lacks the rule ID. The result still gets a row, with the rule columns at
  // kEmptyRule's default values, and a warning is logged.
  static const rules::Rule kEmptyRule;
  // The rows in rule order, so that one set of assessments always gives the same workbook;
  // only the results that get a row are sorted.
  std::vector<rules::RuleID> ids;
  for (const auto& [id, result] : *jr) {
    if (!utils::RuleResultOutcome(result).empty()) ids.push_back(id);
  }
  rulesutils::SortRuleIDs(ids, rm);
  for (const rules::RuleID& id : ids) {
    // at() cannot throw here, because every ID came from iterating jr.
    const assess::RuleResult& result = jr->at(id);
    std::string outcome = utils::RuleResultOutcome(result);
    const rules::Rule* rule = &kEmptyRule;
    if (auto it = rm.find(id); it != rm.end()) {
      rule = &it->second;
    } else {
      applogger::FromContextOrDiscard(ctx).Warning("Rule not found in rules map", "Rule ID", id);
    }
    journeyRulesRow row;
    row.AssetID = assetID;
    row.AssetName = metadata.DisplayName();
    row.AssetType = metadata.AssetType();
    row.RuleID = rule->RuleID();
    row.RuleCategory = rule->Category.Name();
    row.TestedFeature = rule->TestedFeature;
    row.Severity = rule->Severity;
    row.Summary = rule->Summary;
    row.Result = std::move(outcome);
    row.Recommendation = rule->Recommendation;
    row.Evidence = reportsinternal::JoinTexts(result.Evidence, "; ");
    row.Error = result.Error;

    // Looks the sheet up for each row by the full journey name and creates it on its first row. An
    // error here stops the report.
    Result<xlsx::SheetWriter*> sheet = journeySheet(journey.Journey.Name());
    if (!sheet) return sheet.error();
    // A row counter per sheet, keyed by sheet ID and seeded to 2 by journeySheet when the sheet is
    // created.
    int64_t& next = currentRulesSheetRow[(*sheet)->ID()];
    Result<std::string> cell = xlsx::JoinCellName("A", next);
    if (!cell) return cell.error();
    ++next;
    if (Status st = safeSetRow(**sheet, *cell, values(row)); !st) {
      return Errorf("could not write rules of asset %v : %v", metadata.DisplayName(), st.error());
    }
  }
  return Ok();
}

// Cuts sheet names to kSheetNameLimit bytes. Journey names sharing that prefix resolve to one
// sheet, and actualToOriginalSheetNames keeps the last full name seen. New sheets get the rule
// header, join streamWriters so createReport flushes them, and start their counter at 2.
Result<xlsx::SheetWriter*> xlsxFormatter::journeySheet(const std::string& journeyName) {
  const std::string name = truncate(journeyName, kSheetNameLimit);
  actualToOriginalSheetNames[name] = journeyName;
  if (auto it = streamWriters.find(name); it != streamWriters.end()) return it->second;
  Result<xlsx::SheetWriter*> sw =
      createSheetWithHeader(*file, name, titleNames<journeyRulesRow>(), styles.heading);
  if (!sw) return sw.error();
  streamWriters[name] = *sw;
  currentRulesSheetRow[(*sw)->ID()] = 2;
  return *sw;
}

}  // namespace kavet::xlsxreport
