/*
 * Runs one guest collection into memory. InMemory::Collect gives a fresh memSink to the wrapped
 * collector. The collector announces a fingerprint through WithFingerprint and delivers items
 * through AddRDI, and each item is extracted as it arrives and stored under the sink's mutex.
 * GetResult copies the stored result once the collector has returned. The unnamed factory wraps
 * the SSH and WMI collectors in InMemory.
 */
#include "service/periodiccollector/collectors/collectors.h"

#include <exception>

#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/collect/ssh/ssh.h"
#include "shared/collect/wmi/collector.h"

namespace kavet::collectors {

Status memSink::WithFingerprint(const Context&, const std::string& fingerprint,
                                const collect::FingerprintedFunc& fn,
                                const std::vector<collect::Option>& opts) {
  {
    std::lock_guard lock(mu_);
    // A second call fails before anything in result_ changes, so the first fingerprint and warning
    // stay, and the refused call's callback never runs.
    if (withFingerprintCalled_) return NewError("memSink supports only a single fingerprint");
    withFingerprintCalled_ = true;
    result_.Fingerprint = fingerprint;
    // Only the partial warning survives from the options; a Config built without one yields an
    // empty Warning.
    result_.Warning = collect::NewConfig(result_.Type, fingerprint, opts).PartialWarning();
  }
  // The callback runs after the lock is released because it calls back into AddRDI, which locks
  // the same non-recursive mutex. Its status becomes this call's status.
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
  // An item's extraction results are appended in the order Extract returned them, and the item
  // itself follows them in RDIs.
  for (auto& r : results) result_.ExtractionResults.push_back(std::move(r));
  result_.RDIs.push_back({rdi, relations});
}

CollectionResult memSink::GetResult() const {
  std::lock_guard lock(mu_);
  return result_;
}

Result<CollectionResult> InMemory::Collect(const Context& ctx, dataaccess::InstalledModeDAL&,
                                           const dataitem::URLPtr&) {
  memSink sink(collector_->Type());
  std::string abort;
  Status st = Ok();
  try {
    // The sink passed here is the only place results are kept. The empty option list means the
    // collector runs with its defaults.
    st = collector_->Collect(ctx, sink, {});
  } catch (const std::exception& e) {
    abort = e.what();
  } catch (...) {
    abort = "unknown exception";
  }
  // Any exception is reported as an analytics collect error and turned into an error. Nothing
  // gathered so far is returned.
  if (!abort.empty()) {
    analyticsctx::FromContextOrDiscard(ctx)->CollectError(ctx, van4::kPeriodicCollectorPanic);
    return Errorf("collection error occurred: %v", abort);
  }
  // A plain collector failure is wrapped with %w, so callers can still match the original error.
  if (!st) return Errorf("collection error: %w", st.error());
  return sink.GetResult();
}

namespace {

class factory final : public Factory {
 public:
  Result<CollectorPtr> NewSSH(const dataitem::URLPtr& url) override {
    auto c = ssh::NewCollector(url);
    if (!c) return c.error();
    return CollectorPtr(std::make_shared<InMemory>(*c));
  }
  Result<CollectorPtr> NewWMI(const dataitem::URLPtr& url) override {
    auto c = wmi::NewCollector(url);
    if (!c) return c.error();
    return CollectorPtr(std::make_shared<InMemory>(*c));
  }
};

}  // namespace

std::shared_ptr<Factory> NewFactory() { return std::make_shared<factory>(); }

}  // namespace kavet::collectors
