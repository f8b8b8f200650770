// Test helpers of the assessment driver and the metadata builders: a context whose logger
// copies every record into memory, so that tests can check the warnings a run writes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "logging/applogger/applogger.h"

namespace kavet::assetassess::testing {

struct LogRecord {
  int severity = 0;
  std::string message;
  std::map<std::string, std::string> pairs;  // key to the value's text
};

class CapturingMirror : public applogger::Mirror {
 public:
  void Log(int severity, const std::string& message,
           std::span<const applogger::Value> kv) override {
    Add(severity, message, kv, nullptr);
  }
  void LogError(const Error& err, const std::string& message,
                std::span<const applogger::Value> kv) override {
    Add(applogger::kSeverityError, message, kv, &err);
  }
  Status Close() override { return Ok(); }

  std::vector<LogRecord> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records with this message.
  std::vector<LogRecord> WithMessage(const std::string& message) {
    std::vector<LogRecord> out;
    for (LogRecord& r : Records()) {
      if (r.message == message) out.push_back(std::move(r));
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  void Add(int severity, const std::string& message, std::span<const applogger::Value> kv,
           const Error* err) {
    LogRecord r{severity, message, {}};
    for (size_t i = 0; i + 1 < kv.size(); i += 2) r.pairs[kv[i].Text()] = kv[i + 1].Text();
    if (err) r.pairs["error"] = err->Message();
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }

  std::mutex mu_;
  std::vector<LogRecord> records_;
};

struct LoggedContext {
  std::shared_ptr<CapturingMirror> mirror = std::make_shared<CapturingMirror>();
  Context ctx;
  LoggedContext() {
    applogger::Option opts[] = {applogger::WithCloudLogger(mirror)};
    ctx = applogger::NewContext(Background(), applogger::New({}, "", {}, opts));
  }
};

}  // namespace kavet::assetassess::testing
