#include "service/periodiccollector/collectors/collectors.h"

namespace kavet::collectors {

Status memSink::WithFingerprint(const Context&, const std::string& fingerprint,
                                const collect::FingerprintedFunc& fn,
                                const std::vector<collect::Option>&) {
  {
    std::lock_guard lock(mu_);
    if (withFingerprintCalled_) return NewError("memSink supports only a single fingerprint");
    withFingerprintCalled_ = true;
    result_.Fingerprint = fingerprint;
  }
  if (!fn) return Ok();
  return fn(*this);
}

void memSink::AddRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi,
                     const std::vector<dataitem::RawDataItemRelation>& relations) {
  if (!rdi) return;
  // Extraction runs outside the lock: it is the slow part, and it reports its own problems.
  std::vector<featureextractors::ExtractionResultPtr> results =
      featureextractors::Extract(ctx, rdi);
  std::lock_guard lock(mu_);
  for (auto& r : results) result_.ExtractionResults.push_back(std::move(r));
  result_.RDIs.push_back({rdi, relations});
}

CollectionResult memSink::GetResult() const {
  std::lock_guard lock(mu_);
  return result_;
}

}  // namespace kavet::collectors
