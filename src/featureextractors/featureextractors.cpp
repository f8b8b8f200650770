/*
 * Keeps a list of named extractor functions for each raw data type and runs them over raw items.
 * Register copies the current list, inserts the new entry at its fixed place or at the end, and
 * publishes the copy under the mutex, so a caller of Extract keeps working on the snapshot it
 * took. Extract gives every extractor of one item the same ExtractionRun through the context,
 * which lets them share values made on demand. It runs each extractor into a fresh result and
 * merges computed fingerprints into each parsed item. Items that get no fingerprint are removed
 * from the result. Failures are reported through the context's reporter, not thrown; only a null
 * item or a type without extractors throws.
 */
#include "featureextractors/featureextractors.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>

#include "base/format.h"
#include "featureextractors/fingerprints/fingerprints.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"

namespace kavet::featureextractors {

namespace {

// A null URL prints as "<nil>", so the report messages still format; the tests expect "Asset URL
// is <nil>.".
std::string urlText(const dataitem::URLPtr& url) { return url ? url->String() : "<nil>"; }

// Typed key for Context::WithValue/Value; Type fixes the stored value as a shared ExtractionRun.
struct RunKey {
  using Type = std::shared_ptr<ExtractionRun>;
};

// The place of an extractor in its raw type's fixed order; names outside it go last.
size_t slotOf(std::string_view raw_type, std::string_view name) {
  // Every name outside the table maps to this one maximum, so those names compare equal among
  // themselves and keep their registration order.
  constexpr size_t kLast = std::numeric_limits<size_t>::max();
  std::span<const std::string_view> order;
  if (raw_type == dataitem::kGuestLinux) {
    order = guestlinux::kOrder;
  } else if (raw_type == dataitem::kGuestWindows) {
    order = guestwindows::kOrder;
  } else {
    return kLast;
  }
  // For example, ("GuestLinux", "TomcatFeatureExtractor") gives 4. "Extractor" gives 1 under
  // "GuestLinux" but 2 under "GuestWindows", so the raw type decides. Any other raw type gives
  // kLast for every name.
  const auto it = std::find(order.begin(), order.end(), name);
  return it == order.end() ? kLast : static_cast<size_t>(it - order.begin());
}

// A computed fingerprint replaces an entry that is missing, holds an error or has lower
// confidence; an entry the extractor trusts at least as much stays.
void mergeFeatures(dataitem::FeatureOrErrorMap& existing, const features::Map& fingerprints) {
  for (const auto& [id, feature] : fingerprints) {
    auto it = existing.find(id);
    // A null entry counts as missing and is replaced. An entry with neither an error nor a feature
    // is replaced too.
    if (it != existing.end() && it->second) {
      auto [old, err] = it->second->Get();
      // Ties keep the existing entry: an own fingerprint of confidence 5 beats a computed one of
      // 5, but one of 4 is replaced.
      if (!err && old && old->Confidence >= feature->Confidence) continue;
    }
    existing.insert_or_assign(id, dataitem::NewFeaturesOrError(feature, Error()));
  }
}

// Whether the item got at least one fingerprint; one without is reported to the user.
bool addFingerprintsToPDI(const Context& ctx, dataitem::ParsedDataItem& pdi) {
  Context fpCtx = applogger::ContextWithName(ctx, "fingerprints");
  // The fingerprints depend on the item's asset type; the derived logger logs below the
  // extractor's name, as "<extractor>.fingerprints".
  features::Map fps = fingerprints::ExtractFingerprints(fpCtx, pdi, pdi.AssetType);
  if (!fps.empty()) {
    mergeFeatures(pdi.Features, fps);
    return true;
  }
  reporter::FromContextOrDiscard(fpCtx)->Error(
      Sprintf("Could not find any fingerprints for discovered %s asset. The asset will be "
              "ignored. Make sure you are running collection using credentials with sufficient "
              "privileges. Asset URL is %v.",
              pdi.AssetType, urlText(pdi.URL)));
  return false;
}

}  // namespace

ExtractionRun* RunOf(const Context& ctx, const dataitem::RawDataItem& rdi) {
  const std::shared_ptr<ExtractionRun>* run = ctx.Value<RunKey>();
  // The item is matched by address, so a copy of the very item being extracted gets null as well.
  if (run == nullptr || !*run || &(*run)->RDI() != &rdi) return nullptr;
  return run->get();
}

void ExtractionResult::AddSelfRDIRelation(std::string_view type) {
  // Linear scan: a repeated type is ignored and the first-added order is kept.
  if (std::find(selfRDIRelations_.begin(), selfRDIRelations_.end(), type) ==
      selfRDIRelations_.end())
    selfRDIRelations_.emplace_back(type);
}

void ExtractionResult::RemovePDI(const dataitem::ParsedDataItemPtr& pdi) {
  // Compares shared pointers, so only the very object matches; only its first occurrence is
  // erased.
  auto it = std::find(pdis_.begin(), pdis_.end(), pdi);
  // Returning here leaves the relations alone even when some of them name this object.
  if (it == pdis_.end()) return;
  pdis_.erase(it);
  // Every relation with the item at either end goes, even if a second entry of the item stays in
  // pdis_.
  std::erase_if(pdiRelations_, [&](const dataitem::ParsedDataItemRelation& r) {
    return r.Source == pdi || r.Target == pdi;
  });
}

ExtractionResultPtr NewExtractionResult(dataitem::RawDataItemPtr rdi) {
  return std::make_shared<ExtractionResult>(std::move(rdi));
}

void Registry::Register(std::string_view raw_type, std::string_view name,
                        FeatureExtractorFunc fn) {
  std::lock_guard lock(mu_);
  // operator[] creates a null slot for a new raw type, which the copy below treats as an empty
  // list.
  auto& slot = lists_[std::string(raw_type)];
  List next = slot ? *slot : List();
  if (std::any_of(next.begin(), next.end(), [&](const Entry& e) { return e.name == name; })) {
    return;
  }
  const size_t place = slotOf(raw_type, name);
  // The new entry goes before the first entry with a strictly later place. Example: [Tomcat(4),
  // custom(kLast)] plus Apache(0) inserts at the front. A second unknown name finds nothing
  // greater than kLast and goes last.
  auto pos = std::find_if(next.begin(), next.end(),
                          [&](const Entry& e) { return slotOf(raw_type, e.name) > place; });
  next.insert(pos, Entry{std::string(name), std::move(fn)});
  // Publishing a new list instead of editing in place leaves older snapshots held by running
  // Extract calls unchanged.
  slot = std::make_shared<const List>(std::move(next));
}

std::shared_ptr<const Registry::List> Registry::list(std::string_view raw_type) const {
  std::lock_guard lock(mu_);
  // std::less<> lets the string_view be looked up without building a std::string.
  auto it = lists_.find(raw_type);
  return it == lists_.end() ? nullptr : it->second;
}

bool Registry::HasExtractors(std::string_view raw_type) const {
  auto l = list(raw_type);
  return l && !l->empty();
}

std::vector<std::string> Registry::Names(std::string_view raw_type) const {
  std::vector<std::string> out;
  if (auto l = list(raw_type)) {
    for (const Entry& e : *l) out.push_back(e.name);
  }
  return out;
}

std::vector<std::string> Registry::RawTypes() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [type, l] : lists_) {
    // lists_ is a std::map keyed by std::string, hence byte order.
    if (l && !l->empty()) out.push_back(type);
  }
  return out;
}

std::vector<ExtractionResultPtr> Registry::Extract(const Context& ctx,
                                                   const dataitem::RawDataItemPtr& rdi) const {
  if (!rdi) throw ProgrammingError("no raw data item to extract");
  auto extractors = list(rdi->Type);
  if (!extractors || extractors->empty()) {
    throw ProgrammingError(
        Sprintf("no feature extractors registered for data type: %q", rdi->Type));
  }
  // What the extractors share of this item; gone with runCtx when the item is done.
  const Context runCtx = WithValue<RunKey>(ctx, std::make_shared<ExtractionRun>(*rdi));
  std::vector<ExtractionResultPtr> out;
  for (const Entry& e : *extractors) {
    // Named from ctx, so the log lines read "<name>: ...".
    applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName(e.name);
    Context ectx = applogger::NewContext(runCtx, log);
    // A fresh result per extractor lets a failing one be dropped without touching the others.
    ExtractionResultPtr result = NewExtractionResult(rdi);
    if (Status st = e.fn(ectx, *rdi, *result); !st) {
      reporter::FromContextOrDiscard(ectx)->Error(
          Sprintf("Failed extracting assets from collected data item %v: %v", urlText(rdi->URL),
                  st.error()));
      continue;
    }
    std::vector<dataitem::ParsedDataItemPtr> withoutFingerprints;
    for (const dataitem::ParsedDataItemPtr& pdi : result->PDIs()) {
      // Null entries are collected too, so they are removed like items without fingerprints.
      if (!pdi || !addFingerprintsToPDI(ectx, *pdi)) withoutFingerprints.push_back(pdi);
    }
    // Counted before the removal below, so totalPDIs includes items about to be dropped.
    log.Debug("Found PDIs", "totalPDIs", result->PDIs().size(), "pdisWithoutFingerprints",
              withoutFingerprints.size(), "rdiRelations", result->SelfRDIRelations().size(),
              "pdiRelations", result->PDIRelations().size());
    // The self relation types stay even when every item goes.
    for (const dataitem::ParsedDataItemPtr& pdi : withoutFingerprints) result->RemovePDI(pdi);
    // Kept even when empty.
    out.push_back(std::move(result));
  }
  return out;
}

Registry& DefaultRegistry() {
  // Never deleted, so the registry stays usable while other statics are being destroyed.
  static Registry* r = new Registry();
  return *r;
}

void RegisterFeatureExtractor(std::string_view raw_type, std::string_view name,
                              FeatureExtractorFunc fn) {
  DefaultRegistry().Register(raw_type, name, std::move(fn));
}

std::vector<ExtractionResultPtr> Extract(const Context& ctx, const dataitem::RawDataItemPtr& rdi) {
  return DefaultRegistry().Extract(ctx, rdi);
}

}  // namespace kavet::featureextractors
