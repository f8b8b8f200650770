/*
 * Stores collections through the local store: the factory hands out one dbCollectSink per asset
 * URL and collection type, and WithFingerprint opens a store collection and runs the collector's
 * callback with that sink. While the store's callback runs, sink_ points at the store's
 * per-collection sink, and AddRDI and AddExtractedRDI save through it, gathering each failure into
 * error_ instead of returning it. When the callback ends, sink_ is cleared and either the
 * callback's own error or the gathered errors go back to the store. All sink state is guarded by
 * mu_, so items may be added from several threads.
 */
#include "shared/assets/manager/assetmanager.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "cloud/trevanta/asset_frame.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/feature_ids.h"
#include "reporter/reporter.h"
#include "util/multierror/multierror.h"

namespace kavet::assetmanager {
namespace {

// Error texts get a placeholder instead of dereferencing an absent URL.
std::string urlText(const dataitem::URLPtr& url) { return url ? url->String() : "<nil>"; }

}  // namespace

std::shared_ptr<collect::Sink> dbCollectSinkFactory::New(const dataitem::URLPtr& url,
                                                         const collect::CollectionType& type) {
  return std::make_shared<dbCollectSink>(*db_, url, type);
}

// Null errors are dropped so that error_ stays nil while nothing failed, because WithFingerprint
// returns error_ itself as the collection's status.
void dbCollectSink::addError(Error err) {
  if (!err) return;
  error_ = multierror::Append(error_, {std::move(err)});
}

// The live store sink's ID comes first; once the collection has ended, the ID kept when it opened
// is used, so the ID is still available after WithFingerprint returns.
Result<std::string> dbCollectSink::CollectionID() {
  std::lock_guard lock(mu_);
  if (sink_ != nullptr) return sink_->CollectionID();
  if (!collectionID_.empty()) return collectionID_;
  return NewError(
      "an ID was not assigned to the collectror, the function should only be called after "
      "calling SaveCollection()");
}

Status dbCollectSink::WithFingerprint(const Context& ctx, const std::string& fingerprint,
                                      const collect::FingerprintedFunc& fn,
                                      const std::vector<collect::Option>& opts) {
  // The options are applied to the Config here, so settings such as a timestamp or force reach the
  // store's SaveCollection.
  const collect::Config config = collect::NewConfig(collectionType_, fingerprint, opts);
  return db_->SaveCollection(ctx, assetURL_, config, [&](dataaccess::CollectSink& sink) -> Status {
    {
      // The lock is released before fn runs, because fn calls AddRDI and the other adders, which
      // take mu_ themselves; holding the non-recursive mutex across fn would deadlock.
      std::lock_guard lock(mu_);
      sink_ = &sink;
      collectionID_ = sink.CollectionID();
    }
    // Without a callback no items are added and the collection is saved empty.
    Status st = fn ? fn(*this) : Ok();
    std::lock_guard lock(mu_);
    // The store's sink lives only for this call.
    sink_ = nullptr;
    // The callback's own error takes precedence; otherwise the gathered item failures, nil when
    // none, decide whether the collection is stored as failed.
    if (!st) return st;
    return error_;
  });
}

void dbCollectSink::AddRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi,
                           const std::vector<dataitem::RawDataItemRelation>& relations) {
  // A null item is ignored without adding an error.
  if (!rdi) return;
  // The lock is held across the store save and the extraction, so concurrent callers take turns
  // using the single store sink.
  std::lock_guard lock(mu_);
  if (sink_ == nullptr) {
    addError(Errorf("cannot save %s outside of a collection", rdi->ID));
    return;
  }
  auto es = sink_->SaveRDI(ctx, *rdi, relations);
  if (!es) {
    addError(es.error());
    return;
  }
  // A store error while saving the extracted features is gathered as well; the raw item saved
  // above stays saved.
  if (Status st = ExtractAndSaveFeatures(ctx, **es, rdi); !st) addError(st.error());
}

void dbCollectSink::AddExtractedRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi) {
  if (!rdi) return;
  std::lock_guard lock(mu_);
  if (sink_ == nullptr) {
    addError(Errorf("cannot save %s outside of a collection", rdi->ID));
    return;
  }
  // Only the identity fields are copied, so the stored raw item carries no data and is flagged as
  // a dummy; the payload is kept as a parsed item further down.
  dataitem::RawDataItem dummy;
  dummy.ID = rdi->ID;
  dummy.URL = rdi->URL;
  dummy.Type = rdi->Type;
  dummy.IsDummy = true;
  auto es = sink_->SaveRDI(ctx, dummy, {});
  if (!es) {
    addError(es.error());
    return;
  }

  auto frame = std::make_shared<trevanta::AssetFrame>();
  // The raw data bytes are viewed as JSON text without copying; the view is valid only while rdi's
  // data is.
  const std::string_view json(reinterpret_cast<const char*>(rdi->Data.data()), rdi->Data.size());
  // On a parse failure the dummy stays saved without a parsed item, and the failure is both
  // reported through the context's reporter and gathered into error_.
  if (Status st = trevanta::UnmarshalJSON(json, *frame); !st) {
    reporter::FromContextOrDiscard(ctx)->Error(Sprintf(
        "Failed to unmarshal AssetFrame from RDI %v: %v", urlText(rdi->URL), st.error()));
    addError(Errorf("failed to unmarshal AssetFrame from RDI %v: %w", urlText(rdi->URL),
                    st.error()));
    return;
  }
  auto feature = std::make_shared<features::Feature>();
  feature->Value = std::shared_ptr<trevanta::AssetFrame>(std::move(frame));
  dataitem::FeatureOrErrorMap m;
  // The frame becomes the single feature under the generic payload key, with no error attached.
  m[std::string(features::kGenericAssetPayload)] = dataitem::NewFeaturesOrError(feature, Error());
  auto pdi = dataitem::NewParsedDataItem(*rdi, "", std::move(m));
  if (!pdi) {
    addError(pdi.error());
    return;
  }
  // The parsed item is saved through the extraction sink returned for the dummy, which attaches it
  // to that raw item.
  if (Status st = (*es)->SavePDI(ctx, **pdi); !st) addError(st.error());
}

Result<std::vector<dataitem::RawDataItemPtr>> dbCollectSink::QueryPreviousCollectionRDIs(
    const Context& ctx, const std::string& text) {
  // The store sink is copied under the lock and the query runs after the lock is released, so a
  // long query does not hold up item saves.
  dataaccess::CollectSink* sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink == nullptr) {
    return NewError(
        "QueryPreviousCollectionRDIs can only be called while the collection is being saved");
  }
  return sink->QueryPreviousCollectionRDIs(ctx, text);
}

// Saves made before a failing one are left in place; nothing here undoes them.
Status ExtractAndSaveFeatures(const Context& ctx, dataaccess::ExtractionSink& sink,
                              const dataitem::RawDataItemPtr& rdi) {
  for (const auto& result : featureextractors::Extract(ctx, rdi)) {
    for (const auto& type : result->SelfRDIRelations()) {
      if (Status st = sink.SaveSelfRDIRelation(ctx, type); !st) return st;
    }
    for (const auto& pdi : result->PDIs()) {
      if (Status st = sink.SavePDI(ctx, *pdi); !st) return st;
    }
    for (const auto& rel : result->PDIRelations()) {
      if (Status st = sink.SavePDIRelation(ctx, rel); !st) return st;
    }
  }
  return Ok();
}

}  // namespace kavet::assetmanager
