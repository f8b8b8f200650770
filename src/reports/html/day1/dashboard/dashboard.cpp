/*
 * Builds the dashboard counts from the assessments. New folds component scores into their VMs,
 * keeps only assets whose metadata is VM metadata, and collects the journeys those VMs reference.
 * Two builders then count over that VM list: one per journey target, one per journey. Journey
 * codes come from common, so Register must have run. Both result lists are sorted by their counts,
 * and ranks only break ties.
 */
#include "reports/html/day1/dashboard/dashboard.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "reports/swc/swc.h"
#include "reports/utils/utils.h"
#include "sorvicontracts/metadata.h"

namespace kavet::day1::dashboard {
namespace {

// Sets the tie-break order for targets with equal totals; a target missing here ranks 0, like
// none.
const std::map<rules::JourneyTarget, int>& journeyTargetRanks() {
  static const std::map<rules::JourneyTarget, int> ranks = {
      {"containerize", 4}, {"hvx", 3}, {"selk", 2}, {"none", 0}};
  return ranks;
}

int targetRank(const rules::JourneyTarget& t) {
  auto it = journeyTargetRanks().find(t);
  return it == journeyTargetRanks().end() ? 0 : it->second;
}

// The family text is compared exactly, so an empty or unrecognised family counts as Other.
void countOS(OSBreakdown& b, const sorvicontracts::VMMetadata& vm) {
  const std::string& family = vm.OS.Family.String();
  if (family == "Linux") {
    ++b.Linux;
  } else if (family == "Windows") {
    ++b.Windows;
  } else {
    ++b.Other;
  }
}

// Folds the fit scores into the four dashboard classes; any other value is an error instead of a
// class.
Result<SquashedFitScore> squashFitScore(assess::FitScore s) {
  switch (s) {
    case assess::ExcellentFit:
    case assess::NoEffortNeeded:
      return Fit;
    case assess::NeedsMinimalEffort:
    case assess::NeedsModerateEffort:
    case assess::NeedsMajorEffort:
      return FitWithEffort;
    case assess::NoFit:
      return NoFit;
    case assess::InsufficientData:
      return InsufficientData;
    default:
      return Errorf("unknown fit score %d", int(s));
  }
}

using vmList = std::vector<std::pair<const sorvicontracts::VMMetadata*, const assess::Assessment*>>;

// Every target of a referenced journey gets a row, even at zero. A VM fit for several journeys of
// one target counts once for it, because its fit targets are gathered in a set first. Rows sort by
// total, largest first, then by target rank: at equal totals containerize (4) comes before hvx
// (3).
std::vector<journeyTargetOSBreakdown> newJourneyTargetsOSBreakdown(
    const vmList& vms, const rules::Journeys& referenced) {
  std::map<rules::JourneyTarget, OSBreakdown> counts;
  for (const rules::JourneyTarget& t : common::JourneyTargets(referenced)) counts[t] = {};
  for (const auto& [vm, a] : vms) {
    std::set<rules::JourneyTarget> fit;
    for (const assess::JourneyScore& s : a->Scores) {
      if (!assess::IsFit(s.Fit)) continue;
      std::string t = s.Journey.Target();
      if (!t.empty()) fit.insert(std::move(t));
    }
    for (const rules::JourneyTarget& t : fit) countOS(counts[t], *vm);
  }
  std::vector<journeyTargetOSBreakdown> out;
  out.reserve(counts.size());
  for (auto& [t, b] : counts) out.push_back(journeyTargetOSBreakdown{t, b});
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    if (x.OSBreakdown.Total() != y.OSBreakdown.Total()) {
      return x.OSBreakdown.Total() > y.OSBreakdown.Total();
    }
    return targetRank(x.JourneyTarget) > targetRank(y.JourneyTarget);
  });
  return out;
}

// A score adds one to its journey's class, and a referenced journey the VM has no score for adds
// one to InsufficientData. With one score per journey, a journey's four counters therefore add up
// to the VMs. Rows compare their counters in order, larger first, then by rank: [1,0,0,0] precedes
// [0,0,1,0], and of two [1,0,0,0] rows the one of rank 6 comes before the one of rank 3.
Result<std::vector<journeyFitBreakdown>> newJourneysFitBreakdown(
    const vmList& vms, const rules::Journeys& referenced) {
  std::map<common::JourneyCode, journeyFitBreakdown> counts;
  std::map<common::JourneyCode, int> ranks;
  for (const rules::Journey& j : referenced) {
    auto code = common::Code(j);
    if (!code) return code.error();
    counts[*code].Journey = *code;
    ranks[*code] = j.Rank();
  }
  for (const auto& [vm, a] : vms) {
    std::set<rules::Journey> scored;
    for (const assess::JourneyScore& s : a->Scores) {
      auto cls = squashFitScore(s.Fit);
      if (!cls) return cls.error();
      auto code = common::Code(s.Journey);
      if (!code) return code.error();
      ++counts[*code].FitBreakdown[*cls];
      scored.insert(s.Journey);
    }
    // A journey the VM was not assessed for is no verdict: it lacks the data, it is no "No fit".
    for (const rules::Journey& j : referenced) {
      if (scored.contains(j)) continue;
      auto code = common::Code(j);
      if (!code) return code.error();
      ++counts[*code].FitBreakdown[InsufficientData];
    }
  }
  std::vector<journeyFitBreakdown> out;
  out.reserve(counts.size());
  for (auto& [c, b] : counts) out.push_back(b);
  std::stable_sort(out.begin(), out.end(), [&](const auto& x, const auto& y) {
    for (size_t i = 0; i < 4; ++i) {
      if (x.FitBreakdown[i] != y.FitBreakdown[i]) return x.FitBreakdown[i] > y.FitBreakdown[i];
    }
    return ranks[x.Journey] > ranks[y.Journey];
  });
  return out;
}

}  // namespace

Result<Dashboard> New(const assess::Assessments& assessments) {
  // From here on, component results count for their VMs; the caller's map is taken as const.
  const assess::Assessments merged = swc::AddComponentJourneysToVMs(assessments);
  assess::Assessments vmsOnly;
  vmList vms;
  for (const auto& [id, a] : merged) {
    if (!a->Metadata || a->Metadata->AssetType() != "VM") continue;
    const auto* vm = dynamic_cast<const sorvicontracts::VMMetadata*>(a->Metadata.get());
    if (vm == nullptr) continue;
    vmsOnly.emplace(id, a);
    vms.emplace_back(vm, a.get());
  }
  // This is checked before any journey lookup, so with no VM an unknown journey cannot give its
  // own error instead.
  if (vms.empty()) return Errorf("no VM assessments");
  Dashboard d;
  d.VMs = int64_t(vms.size());
  for (const auto& [vm, a] : vms) countOS(d.OSBreakdown, *vm);
  const rules::Journeys referenced = utils::GetAllReferencedJourneys(vmsOnly);
  d.JourneyTargetsOSBreakdown = newJourneyTargetsOSBreakdown(vms, referenced);
  auto fits = newJourneysFitBreakdown(vms, referenced);
  if (!fits) return fits.error();
  d.JourneysFitBreakdown = std::move(*fits);
  return d;
}

}  // namespace kavet::day1::dashboard
