// The sink of the IP range scan's credential probe: it only learns the fingerprint a collector
// announces and keeps no raw data, so probing an address establishes who the machine is without
// collecting it. It is its own factory (every New gives the same sink). Each probe makes its
// own; the fingerprint is guarded all the same, since collectors may run on other tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/collector.h"

namespace kavet::scanner {

class InMemoryFingerprintsSink final
    : public collect::Sink,
      public collect::SinkFactory,
      public std::enable_shared_from_this<InMemoryFingerprintsSink> {
 public:
  // Create through this, so New can hand out the sink itself.
  static std::shared_ptr<InMemoryFingerprintsSink> Make() {
    return std::shared_ptr<InMemoryFingerprintsSink>(new InMemoryFingerprintsSink());
  }

  std::shared_ptr<collect::Sink> New(const dataitem::URLPtr&,
                                     const collect::CollectionType&) override {
    return shared_from_this();
  }
  Result<std::string> CollectionID() override { return std::string(); }
  // Records the fingerprint; fn is not run, so no raw item is delivered.
  Status WithFingerprint(const Context&, const std::string& fingerprint,
                         const collect::FingerprintedFunc&,
                         const std::vector<collect::Option>& = {}) override {
    std::lock_guard lock(mu_);
    Fingerprint_ = fingerprint;
    return Ok();
  }

  std::string Fingerprint() const {
    std::lock_guard lock(mu_);
    return Fingerprint_;
  }

 private:
  InMemoryFingerprintsSink() = default;

  mutable std::mutex mu_;
  std::string Fingerprint_;
};

}  // namespace kavet::scanner
