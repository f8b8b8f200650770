// Feature extraction entry point. Extractors (`FeatureExtractorFunc`) are registered by name per
// raw data type during start-up; `Extract` runs those of one raw item in order, each into a
// fresh `ExtractionResult`, adds the fingerprint features of every parsed item and drops the
// items that got none, with their relations. A failing extractor is reported to the user and its
// result dropped; a raw type without extractors is a programming error (ProgrammingError).
// Registration happens before any task extracts; Extract is then safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "featureextractors/programming_error.h"

namespace kavet::featureextractors {

// What one extractor produced from one raw item. Parsed items are shared: the extractor keeps
// references to build relations, and the caller stores the very same objects.
class ExtractionResult {
 public:
  explicit ExtractionResult(dataitem::RawDataItemPtr source) : rdi_(std::move(source)) {}

  const dataitem::RawDataItemPtr& RDI() const { return rdi_; }
  const std::vector<dataitem::ParsedDataItemPtr>& PDIs() const { return pdis_; }
  const std::vector<dataitem::ParsedDataItemRelation>& PDIRelations() const { return pdiRelations_; }
  // Raw-item relation types tying the source item's own asset to the new parsed items.
  const std::vector<dataitem::RawDataItemRelationType>& SelfRDIRelations() const {
    return selfRDIRelations_;
  }

  void AddPDI(dataitem::ParsedDataItemPtr pdi) { pdis_.push_back(std::move(pdi)); }
  void AddPDIRelation(dataitem::ParsedDataItemRelation rel) {
    pdiRelations_.push_back(std::move(rel));
  }
  // Each type is kept at most once.
  void AddSelfRDIRelation(std::string_view type);

  // Removes the first entry that is this very object (not an equal one) and then every relation
  // naming it, keeping the order of the rest. An item not in the result changes nothing, its
  // relations included.
  void RemovePDI(const dataitem::ParsedDataItemPtr& pdi);

 private:
  dataitem::RawDataItemPtr rdi_;
  std::vector<dataitem::ParsedDataItemPtr> pdis_;
  std::vector<dataitem::ParsedDataItemRelation> pdiRelations_;
  std::vector<dataitem::RawDataItemRelationType> selfRDIRelations_;
};

using ExtractionResultPtr = std::shared_ptr<ExtractionResult>;

ExtractionResultPtr NewExtractionResult(dataitem::RawDataItemPtr rdi);

// What the extractors of one raw item share: values made from the item's bytes on first use and
// only read afterwards (a Linux archive's parsed artifacts and file map). Extract makes one per
// raw item, hands it to each extractor in its context and drops it when the item is done, so
// nothing is kept across raw items. Safe from any thread; `make` must not call back into the run.
class ExtractionRun {
 public:
  explicit ExtractionRun(const dataitem::RawDataItem& rdi) : rdi_(&rdi) {}
  ExtractionRun(const ExtractionRun&) = delete;
  ExtractionRun& operator=(const ExtractionRun&) = delete;

  const dataitem::RawDataItem& RDI() const { return *rdi_; }

  // The value kept under key (one address per kind of value), made by make() on the first call.
  template <class T, class Make>
  std::shared_ptr<const T> Shared(const void* key, Make&& make) {
    std::lock_guard lock(mu_);
    std::shared_ptr<const void>& slot = values_[key];
    if (!slot) slot = std::make_shared<const T>(make());
    return std::static_pointer_cast<const T>(slot);
  }

 private:
  const dataitem::RawDataItem* rdi_;
  std::mutex mu_;
  std::map<const void*, std::shared_ptr<const void>> values_;
};

// The run of rdi when ctx is the context Extract handed an extractor of that very item; null
// otherwise (an extractor called directly reads the item itself).
ExtractionRun* RunOf(const Context& ctx, const dataitem::RawDataItem& rdi);

// An extractor: reads the raw item and fills the result; an error discards the whole result.
// The context's logger carries the extractor's name.
using FeatureExtractorFunc =
    std::function<Status(const Context&, const dataitem::RawDataItem&, ExtractionResult&)>;

// The names of the "GuestLinux" extractors, which run in this order. Each package registers its
// extractor under its name; one not registered yet simply leaves its place empty.
namespace guestlinux {
inline constexpr std::string_view kApache = "ApacheFeatureExtractor";
inline constexpr std::string_view kVM = "Extractor";
inline constexpr std::string_view kDatabase = "DatabaseFeatureExtractor";
inline constexpr std::string_view kInstalledSoftware = "func1";
inline constexpr std::string_view kTomcat = "TomcatFeatureExtractor";
inline constexpr std::string_view kJBoss = "extractor";
inline constexpr std::string_view kWebSphere = "FeatureExtractor";
inline constexpr std::string_view kOrder[] = {kApache, kVM,     kDatabase, kInstalledSoftware,
                                              kTomcat, kJBoss, kWebSphere};
}  // namespace guestlinux

// The names of the "GuestWindows" extractors, which run in this order.
namespace guestwindows {
inline constexpr std::string_view kDatabase = "DBExtractor";
inline constexpr std::string_view kIIS = "iisFeatureExtractor";
inline constexpr std::string_view kVM = "Extractor";
inline constexpr std::string_view kOrder[] = {kDatabase, kIIS, kVM};
}  // namespace guestwindows

class Registry {
 public:
  // Adds fn under `name` to the list of raw_type: after the others, except that a "GuestLinux"
  // (or "GuestWindows") extractor named in guestlinux::kOrder (guestwindows::kOrder) takes its
  // fixed place (unknown names go last). A name
  // already registered for raw_type keeps its first function and this call changes nothing, so
  // start-up code may run more than once.
  void Register(std::string_view raw_type, std::string_view name, FeatureExtractorFunc fn);
  bool HasExtractors(std::string_view raw_type) const;
  // The names of raw_type's extractors in the order they run.
  std::vector<std::string> Names(std::string_view raw_type) const;
  // The raw types that have extractors, in byte order.
  std::vector<std::string> RawTypes() const;
  // See the file comment; the kept results in order. Throws ProgrammingError
  // "no feature extractors registered for data type: %q" when raw_type has none.
  std::vector<ExtractionResultPtr> Extract(const Context& ctx,
                                           const dataitem::RawDataItemPtr& rdi) const;

 private:
  struct Entry {
    std::string name;
    FeatureExtractorFunc fn;
  };
  using List = std::vector<Entry>;
  // Each list is replaced whole on registration, so Extract runs a snapshot without the lock.
  std::shared_ptr<const List> list(std::string_view raw_type) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const List>, std::less<>> lists_;
};

// The process-wide registry, filled by the start-up registration.
Registry& DefaultRegistry();
void RegisterFeatureExtractor(std::string_view raw_type, std::string_view name,
                              FeatureExtractorFunc fn);
std::vector<ExtractionResultPtr> Extract(const Context& ctx, const dataitem::RawDataItemPtr& rdi);

}  // namespace kavet::featureextractors
