// Test-only recorders for the extraction tests: a reporter that keeps the errors it is given and
// a logger whose debug records are kept in memory.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"

namespace kavet::featureextractors::testutil {

class RecordingReporter : public reporter::Reporter,
                          public std::enable_shared_from_this<RecordingReporter> {
 public:
  void Error(std::string_view msg) const override {
    std::lock_guard lock(mu_);
    errors_.emplace_back(msg);
  }
  void Info(std::string_view) const override {}
  void PlainText(std::string_view) const override {}
  void Raw(std::string_view) const override {}
  void Success(std::string_view) const override {}
  void Warning(std::string_view) const override {}
  reporter::ReporterPtr WithLogger(const applogger::Logger&) const override {
    return shared_from_this();
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> errors_;
};

// Keeps every record: "<logger name>: <message>" and the key-value pairs as texts, the logger's
// own pairs first.
class RecordingMirror : public applogger::Mirror {
 public:
  struct Record {
    std::string message;
    std::vector<std::string> pairs;
  };
  void Log(int, const std::string& message, std::span<const applogger::Value> kv) override {
    Add(message, kv);
  }
  void LogError(const kavet::Error&, const std::string& message,
                std::span<const applogger::Value> kv) override {
    Add(message, kv);
  }
  Status Close() override { return Ok(); }
  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records whose message is `message`.
  std::vector<Record> Find(const std::string& message) const {
    std::vector<Record> out;
    for (Record& r : Records()) {
      if (r.message == message) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  void Add(const std::string& message, std::span<const applogger::Value> kv) {
    std::vector<std::string> pairs;
    for (const auto& v : kv) pairs.push_back(v.Text());
    std::lock_guard lock(mu_);
    records_.push_back({message, std::move(pairs)});
  }
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// A context with a debug-level logger writing into `mirror` and the given reporter.
inline Context RecordingContext(const std::shared_ptr<RecordingMirror>& mirror,
                                const std::shared_ptr<RecordingReporter>& rep = nullptr) {
  const applogger::Option opts[] = {applogger::WithVerbosity(3),
                                    applogger::WithCloudLogger(mirror)};
  Context ctx = applogger::NewContext(
      Background(), applogger::New(filelogger::Handle(), "", {}, opts));
  if (rep) ctx = reporter::NewContext(ctx, rep);
  return ctx;
}

}  // namespace kavet::featureextractors::testutil
