// Test-only helpers of the parser tests: a logger that keeps its records, a parser run over a
// text, and the output of a real tool run at test time (a missing tool fails under CI=true).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "featureextractors/bash/artifacts/artifacts.h"
#include "logging/applogger/applogger.h"

namespace kavet::artifacts::testing {

// Keeps every record the logger writes: message and the pairs' texts.
class Recorder : public applogger::Mirror {
 public:
  struct Record {
    std::string message;
    std::vector<std::string> pairs;
  };
  void Log(int, const std::string& message, std::span<const applogger::Value> kv) override {
    Add(message, kv);
  }
  void LogError(const Error& err, const std::string& message,
                std::span<const applogger::Value> kv) override {
    Add(message, kv);
    std::lock_guard lock(mu_);
    records_.back().pairs.push_back("error=" + err.Message());
  }
  Status Close() override { return Ok(); }
  std::vector<Record> Find(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const Record& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return records_.size();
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

struct Logged {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  applogger::Logger log;
  Logged() {
    applogger::Option opts[] = {applogger::WithCloudLogger(rec), applogger::WithVerbosity(3)};
    log = applogger::New({}, "", {}, opts);
  }
};

// The standard output of a shell command run now; nullopt when the tool is missing (which
// fails the test under CI, where every tool must be installed).
inline std::optional<std::string> RunTool(const std::string& tool, const std::string& command) {
  std::string probe = "command -v " + tool + " >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
      ADD_FAILURE() << tool << " is required under CI";
    }
    return std::nullopt;
  }
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs parser over content as the extraction does: the artifact gets the input type that the
// parser table gives the parser (the first such type).
inline Artifact Parse(parserFunc parser, std::string_view content,
                      const applogger::Logger& log = applogger::Discard()) {
  Artifact art;
  for (const auto& [type, p] : ParsersByType()) {
    if (p == parser) {
      art.InputType = type;
      break;
    }
  }
  EXPECT_FALSE(art.InputType.empty()) << "the parser is not in the parser table";
  art.Content = SharedText(std::string(content));
  parser(log, art, content);
  return art;
}

}  // namespace kavet::artifacts::testing
