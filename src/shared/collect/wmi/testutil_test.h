// Test helpers of the WMI tests: a context that records the reporter's messages and the
// analytics events of a collection; faults for the fake guest.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "reporter/reporter.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/collect/wmi/testing/fake_guest.h"

namespace kavet::wmi::testutil {

// A fault for the fake guest, built field by field: FaultOf("EnumKey").ret(5).once().
struct FaultOf {
  // Wraps one testing::Fault. Every setter returns *this so calls chain, and any field left unset
  // keeps the Fault's own default.
  explicit FaultOf(std::string op) { f.op = std::move(op); }
  FaultOf& className(std::string c) {
    f.className = std::move(c);
    return *this;
  }
  FaultOf& value(std::string v) {
    f.value = std::move(v);
    return *this;
  }
  FaultOf& step(testing::Step s) {
    f.step = s;
    return *this;
  }
  FaultOf& error(std::string e) {
    f.error = std::move(e);
    return *this;
  }
  FaultOf& ret(std::int32_t r) {
    f.returnValue = r;
    return *this;
  }
  FaultOf& guestFailure() {
    f.guestFailure = true;
    return *this;
  }
  FaultOf& once() {
    f.count = 1;
    return *this;
  }
  // Lets a builder chain be passed wherever a testing::Fault is expected, and each conversion
  // copies f.
  operator testing::Fault() const { return f; }  // NOLINT: implicit by design
  testing::Fault f;
};

// One object acts as both the reporter and the analytics collector, so a test reads every message
// and event of a collection from it. Messages and events are both guarded by mu_.
class Recorder final : public reporter::Reporter, public van4::Collector {
 public:
  void Error(std::string_view m) const override { add("error", m); }
  void Info(std::string_view m) const override { add("info", m); }
  void PlainText(std::string_view m) const override { add("plain", m); }
  void Raw(std::string_view m) const override { add("raw", m); }
  void Success(std::string_view m) const override { add("success", m); }
  void Warning(std::string_view m) const override { add("warning", m); }
  // Ignores the logger and hands back this same recorder through self, so derived reporters still
  // record here. Only NewRecorder sets self; without it this returns null.
  std::shared_ptr<const reporter::Reporter> WithLogger(const applogger::Logger&) const override {
    return self.lock();
  }
  void CollectEvent(const Context&, const van4::Event& e) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
  }
  // Stores errors among the events as "action_error:" plus the category, with a value-initialized
  // second field, so Events() shows both kinds in the order they arrived.
  void CollectError(const Context&, const std::string& category) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(van4::Event{"action_error:" + category, {}});
  }
  Status Close() override { return Ok(); }

  // Returns a copy taken under the lock, so the caller can read it while a collection is still
  // reporting.
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> l(mu_);
    return messages_;
  }
  std::vector<van4::Event> Events() const {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // Matches whole entries only: after Warning("disk"), Has("warning: disk") is true but
  // Has("disk") is false.
  bool Has(const std::string& kindAndText) const {
    for (const std::string& m : Messages()) {
      if (m == kindAndText) return true;
    }
    return false;
  }

  std::weak_ptr<Recorder> self;

 private:
  void add(const char* kind, std::string_view m) const {
    std::lock_guard<std::mutex> l(mu_);
    messages_.push_back(std::string(kind) + ": " + std::string(m));
  }
  // These members are mutable so the const Reporter methods can lock and append.
  mutable std::mutex mu_;
  mutable std::vector<std::string> messages_;
  std::vector<van4::Event> events_;
};

inline std::shared_ptr<Recorder> NewRecorder() {
  auto r = std::make_shared<Recorder>();
  // Must run before the recorder is used as a reporter, because WithLogger returns self.lock().
  r->self = r;
  return r;
}

// Makes the recorder both the reporter and the analytics collector of the returned context.
inline Context WithRecorder(const Context& ctx, const std::shared_ptr<Recorder>& r) {
  return analyticsctx::NewContext(reporter::NewContext(ctx, r), r);
}

}  // namespace kavet::wmi::testutil
