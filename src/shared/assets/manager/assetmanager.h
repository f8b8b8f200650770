// The storing side of collections: `dbCollectSink` saves one collection through the local
// store, each raw item it receives, and the features extracted from that item. It never stops on
// the first failed item: every item is attempted and the failures come out of WithFingerprint
// together, which makes the store mark the collection failed.
// A sink belongs to one collection; a vCenter collection adds items from one task per VM, so
// the sink serialises its own calls. The factory holds only the store and may be shared.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "shared/collect/collector.h"
#include "shared/dataaccess/interface.h"

namespace kavet::assetmanager {

class dbCollectSinkFactory : public collect::SinkFactory {
 public:
  // The store must outlive the factory and its sinks.
  explicit dbCollectSinkFactory(dataaccess::SORVIDAL& db) : db_(&db) {}

  std::shared_ptr<collect::Sink> New(const dataitem::URLPtr& url,
                                     const collect::CollectionType& type) override;

 protected:
  dataaccess::SORVIDAL* db_;
};

class dbCollectSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  dbCollectSink(dataaccess::SORVIDAL& db, dataitem::URLPtr url, collect::CollectionType type)
      : db_(&db), assetURL_(std::move(url)), collectionType_(std::move(type)) {}

  // The saved collection's ID; before the store opened it, an error.
  Result<std::string> CollectionID() override;
  // Saves the collection of the fingerprint with fn's items; the options change its Config.
  Status WithFingerprint(const Context& ctx, const std::string& fingerprint,
                         const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>& opts = {}) override;

  // Saves a dummy raw item and the asset frame its data holds as one parsed item.
  void AddExtractedRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi) override;
  // Saves the item with its relations, then extracts and saves its features.
  void AddRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>& relations) override;
  // Valid only inside WithFingerprint.
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context& ctx, const std::string& text) override;

 private:
  void addError(Error err);  // mu_ held

  dataaccess::SORVIDAL* db_;
  dataitem::URLPtr assetURL_;
  collect::CollectionType collectionType_;

  std::mutex mu_;
  Error error_;                           // the gathered failures, nil when none
  dataaccess::CollectSink* sink_ = nullptr;  // set while the store's SaveCollection runs
  std::string collectionID_;               // kept once the store opened the collection
};

// Extracts the raw item and saves, per extraction result in order, its self relation types,
// its parsed items and its parsed-item relations; the first store error ends the saving.
Status ExtractAndSaveFeatures(const Context& ctx, dataaccess::ExtractionSink& sink,
                              const dataitem::RawDataItemPtr& rdi);

}  // namespace kavet::assetmanager
