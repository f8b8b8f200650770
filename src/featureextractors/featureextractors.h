// Feature extraction entry point: extractors (`FeatureExtractorFunc`) are registered per raw
// data type at process start, and `Extract` runs those of one raw item in registration order,
// each into a fresh `ExtractionResult`. A failing extractor is reported to the user and its
// result dropped; parsed items without a fingerprint feature are dropped with the relations
// that name them. Registration happens before concurrent use; Extract is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"

namespace kavet::featureextractors {

// What one extractor produced from one raw item.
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

  // Drops the parsed items without a fingerprint feature and every relation naming them.
  void RemovePDIsWithoutFingerprint();

 private:
  dataitem::RawDataItemPtr rdi_;
  std::vector<dataitem::ParsedDataItemPtr> pdis_;
  std::vector<dataitem::ParsedDataItemRelation> pdiRelations_;
  std::vector<dataitem::RawDataItemRelationType> selfRDIRelations_;
};

using ExtractionResultPtr = std::shared_ptr<ExtractionResult>;

// An extractor: reads the raw item and fills the result. The context carries a logger named
// after the extractor.
using FeatureExtractorFunc =
    std::function<Status(const Context&, const dataitem::RawDataItem&, ExtractionResult&)>;

class Registry {
 public:
  void Register(std::string_view raw_type, std::string name, FeatureExtractorFunc fn);
  bool HasExtractors(std::string_view raw_type) const;
  // See the file comment; the kept results in order.
  std::vector<ExtractionResultPtr> Extract(const Context& ctx,
                                           const dataitem::RawDataItemPtr& rdi) const;

 private:
  struct Entry {
    std::string raw_type;
    std::string name;
    FeatureExtractorFunc fn;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The process-wide registry.
Registry& DefaultRegistry();
void Register(std::string_view raw_type, std::string name, FeatureExtractorFunc fn);
std::vector<ExtractionResultPtr> Extract(const Context& ctx, const dataitem::RawDataItemPtr& rdi);

}  // namespace kavet::featureextractors
