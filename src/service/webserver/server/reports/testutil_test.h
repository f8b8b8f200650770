// Test doubles for the report job and the report API: a real store in a temporary folder, an
// assessor and a formatter whose answers the test sets, and a log mirror that keeps the lines.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "logging/applogger/applogger.h"
#include "platform/data_protection.h"
#include "service/webserver/server/assesor/assesor.h"
#include "service/webserver/server/formatter/formatter.h"
#include "shared/analytics/context/context.h"
#include "shared/dataaccess/sqlite/db.h"
#include "testing/files.h"

namespace kavet::reportjobtest {

// Keeps "name: message" of every record.
class Lines final : public applogger::Mirror {
 public:
  void Log(int, const std::string& m, std::span<const applogger::Value>) override {
    std::lock_guard l(mu_);
    lines_.push_back(m);
  }
  void LogError(const Error& err, const std::string& m, std::span<const applogger::Value>) override {
    std::lock_guard l(mu_);
    lines_.push_back(m + " [" + err.Message() + "]");
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> Get() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Get()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A context with a logger into `lines` and the collector `rec`.
inline Context TestContext(const std::shared_ptr<Lines>& lines,
                           const std::shared_ptr<van4::Collector>& rec) {
  const applogger::Option opts[] = {applogger::WithCloudLogger(lines)};
  Context ctx =
      applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts));
  return rec ? analyticsctx::NewContext(ctx, rec) : ctx;
}

// A store file in a fresh folder, with its key beside it; objects folder "files" in it.
class TestStore {
 public:
  TestStore() {
    sqlite::Options o;
    o.protector = std::make_shared<platform::FileKeyDataProtection>(
        std::filesystem::path(dir_.path()) / "db.key");
    db_ = sqlite::DB::New(dir_.path(), o);
    ok_ = db_->Open(Background()).has_value();
  }
  ~TestStore() { db_->Close(Background()); }
  bool ok() const { return ok_; }
  sqlite::DB& db() { return *db_; }
  std::string objectsPath() const { return dir_.path() + "/files"; }
  const std::string& dir() const { return dir_.path(); }

 private:
  testtools::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  bool ok_ = false;
};

class FakeAssesor final : public assesor::Assesor {
 public:
  Result<assess::Assessments> AssessAll(const Context&, dataaccess::SORVIDALReader&,
                                        const rules::Map& ruleMap) const override {
    ruleMapSize = ruleMap.size();
    return answer;
  }
  Result<assess::Assessments> answer;
  mutable std::atomic<size_t> ruleMapSize{0};
};

// Writes `body` (after `before` runs, when set) and then answers `err`, whatever the format.
class FakeFormatter final : public formatter::Formatter {
 public:
  struct Call {
    std::string format;
    bool full = false;
    std::string targetPlatform;
    std::string toolVersion;
    size_t assessments = 0;
    size_t rules = 0;
  };
  Status Format(const Context&, std::string_view format, const assess::Assessments& a,
                const rules::Map& ruleMap, types::Writer& out,
                const types::Options& opts) const override {
    {
      std::lock_guard l(mu_);
      calls_.push_back(Call{std::string(format), opts.Full, opts.TargetPlatform, opts.ToolVersion,
                            a.size(), ruleMap.size()});
    }
    if (before) before();
    if (Status st = out.Write(body); !st) return st;
    if (err) return std::unexpected(*err);
    return Ok();
  }
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::string body = "report";
  std::optional<Error> err;
  std::function<void()> before;

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

}  // namespace kavet::reportjobtest
