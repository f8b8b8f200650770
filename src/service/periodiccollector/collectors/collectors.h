// The in-memory side of periodic guest collections: `memSink` receives what one guest
// collector delivers, runs feature extraction on each raw item at once and keeps everything in
// a `CollectionResult`, so that a guest job can build frames without touching the store.
// A memSink belongs to one collection; the collector that received it may add items from
// several tasks, so the result is guarded, and GetResult() is read once the collector returned.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "shared/collect/collector.h"
#include "shared/dataaccess/interface.h"

namespace kavet::collectors {

struct RDIAndRelations {
  dataitem::RawDataItemPtr RDI;
  std::vector<dataitem::RawDataItemRelation> RDIRelations;
};

struct CollectionResult {
  collect::CollectionType Type;
  std::optional<std::string> Fingerprint;  // absent when the collector announced none
  std::vector<RDIAndRelations> RDIs;       // in delivery order
  std::vector<featureextractors::ExtractionResultPtr> ExtractionResults;  // in delivery order
  // The guest's warning when the collection is partial (too few rights), else empty.
  std::string Warning;
};

// Accepts one fingerprint; a second WithFingerprint fails and leaves the first in place.
class memSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  explicit memSink(collect::CollectionType type) { result_.Type = std::move(type); }

  // Always empty: nothing is stored.
  Result<std::string> CollectionID() override { return std::string(); }
  // Of the options only a partial collection's warning is kept (in Warning).
  Status WithFingerprint(const Context& ctx, const std::string& fingerprint,
                         const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>& opts = {}) override;

  // Does nothing: an in-memory collection has no ready frames to keep.
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  // Extracts the item and keeps the results with the item and its relations.
  void AddRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>& relations) override;
  // No earlier collections in memory.
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context&, const std::string&) override {
    return std::vector<dataitem::RawDataItemPtr>{};
  }

  // A copy of what was delivered so far.
  CollectionResult GetResult() const;

 private:
  mutable std::mutex mu_;
  CollectionResult result_;
  bool withFingerprintCalled_ = false;
};

// A guest collector as the guest jobs see it: one collection into memory.
class Collector {
 public:
  virtual ~Collector() = default;
  // The store and the URL are not used by InMemory: its collector is bound to its URL.
  virtual Result<CollectionResult> Collect(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                           const dataitem::URLPtr& url) = 0;
};
using CollectorPtr = std::shared_ptr<Collector>;

// Makes the SSH and WMI guest collectors of the job builders.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual Result<CollectorPtr> NewSSH(const dataitem::URLPtr& url) = 0;
  virtual Result<CollectorPtr> NewWMI(const dataitem::URLPtr& url) = 0;
};

// Runs the wrapped collector into a memSink. An exception escaping it (an extraction's
// ProgrammingError included) becomes "collection error occurred: %v" and the analytics
// category PeriodicCollectorPanic; a collector error becomes "collection error: %w".
class InMemory final : public Collector {
 public:
  explicit InMemory(std::shared_ptr<collect::Collector> collector)
      : collector_(std::move(collector)) {}
  Result<CollectionResult> Collect(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                   const dataitem::URLPtr& url) override;

 private:
  std::shared_ptr<collect::Collector> collector_;
};

// The stateless factory: the SSH and WMI collectors of package collect, wrapped in InMemory.
std::shared_ptr<Factory> NewFactory();

}  // namespace kavet::collectors
