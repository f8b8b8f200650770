// A logger for the analytics tests that keeps every record as "<message> <k>=<v> ..." (errors
// with "error=<text>"), at verbosity 3.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/applogger/applogger.h"

namespace kavet::analyticstest {

// Receives each record the logger passes on and flattens it into one line; Log and LogError both
// go through add, plain records with an empty Error.
class CapturedLog : public applogger::Mirror {
 public:
  void Log(int, const std::string& m, std::span<const applogger::Value> kv) override {
    add(m, Error(), kv);
  }
  void LogError(const Error& err, const std::string& m,
                std::span<const applogger::Value> kv) override {
    add(m, err, kv);
  }
  Status Close() override { return Ok(); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Records whose message is exactly `message`.
  int Count(const std::string& message) const {
    std::lock_guard lock(mu_);
    int n = 0;
    // Compares the bare message and not the full line, so key/value pairs do not affect the count.
    for (const std::string& m : messages_) n += m == message ? 1 : 0;
    return n;
  }
  // Lines() returns a copy taken under the lock, so the join itself runs without it.
  std::string All() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  void add(const std::string& m, const Error& err, std::span<const applogger::Value> kv) {
    std::string line = m;
    if (err) line += " error=" + err.Message();
    // Keys and values are read in pairs; a trailing key without a value is skipped because i+1
    // must be in range.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) line += " " + kv[i].Text() + "=" + kv[i + 1].Text();
    // The line is built before locking; both vectors grow under one lock, so messages_[i] and
    // lines_[i] always describe the same record.
    std::lock_guard lock(mu_);
    messages_.push_back(m);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<std::string> lines_;
};

// A logger that writes only into `log`.
inline applogger::Logger LoggerInto(const std::shared_ptr<CapturedLog>& log) {
  const applogger::Option opts[] = {applogger::WithCloudLogger(log), applogger::WithVerbosity(3)};
  return applogger::New(filelogger::Handle(), "", {}, opts);
}

}  // namespace kavet::analyticstest
