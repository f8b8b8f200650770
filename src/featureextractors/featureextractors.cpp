#include "featureextractors/featureextractors.h"

#include <algorithm>
#include <set>

#include "fitassessment/features/registry.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"

namespace kavet::featureextractors {

namespace {

bool HasFingerprint(const dataitem::ParsedDataItem& pdi) {
  for (auto it = pdi.Features.lower_bound(features::kFingerprintPrefix); it != pdi.Features.end();
       ++it) {
    if (!it->first.starts_with(features::kFingerprintPrefix)) break;
    if (it->second && it->second->Get().first) return true;
  }
  return false;
}

}  // namespace

void ExtractionResult::AddSelfRDIRelation(std::string_view type) {
  if (std::find(selfRDIRelations_.begin(), selfRDIRelations_.end(), type) ==
      selfRDIRelations_.end())
    selfRDIRelations_.emplace_back(type);
}

void ExtractionResult::RemovePDIsWithoutFingerprint() {
  std::set<const dataitem::ParsedDataItem*> removed;
  std::erase_if(pdis_, [&](const dataitem::ParsedDataItemPtr& p) {
    if (p && HasFingerprint(*p)) return false;
    removed.insert(p.get());
    return true;
  });
  if (removed.empty()) return;
  std::erase_if(pdiRelations_, [&](const dataitem::ParsedDataItemRelation& r) {
    return removed.contains(r.Source.get()) || removed.contains(r.Target.get());
  });
}

void Registry::Register(std::string_view raw_type, std::string name, FeatureExtractorFunc fn) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{std::string(raw_type), std::move(name), std::move(fn)});
}

bool Registry::HasExtractors(std::string_view raw_type) const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.raw_type == raw_type; });
}

std::vector<ExtractionResultPtr> Registry::Extract(const Context& ctx,
                                                   const dataitem::RawDataItemPtr& rdi) const {
  std::vector<ExtractionResultPtr> out;
  if (!rdi) return out;
  std::vector<Entry> matching;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.raw_type == rdi->Type) matching.push_back(e);
    }
  }
  for (const Entry& e : matching) {
    auto result = std::make_shared<ExtractionResult>(rdi);
    Context ectx = applogger::ContextWithName(ctx, e.name);
    Status st = e.fn(ectx, *rdi, *result);
    if (!st) {
      reporter::FromContextOrDiscard(ctx)->Error(
          Sprintf("Failed extracting assets from collected data item %v: %v",
                  rdi->URL ? rdi->URL->String() : std::string("<nil>"), st.error()));
      continue;
    }
    result->RemovePDIsWithoutFingerprint();
    out.push_back(std::move(result));
  }
  return out;
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();
  return *r;
}

void Register(std::string_view raw_type, std::string name, FeatureExtractorFunc fn) {
  DefaultRegistry().Register(raw_type, std::move(name), std::move(fn));
}

std::vector<ExtractionResultPtr> Extract(const Context& ctx, const dataitem::RawDataItemPtr& rdi) {
  return DefaultRegistry().Extract(ctx, rdi);
}

}  // namespace kavet::featureextractors
