// A collection job whose Execute runs a given function, and a result that only names its
// asset: the jobs of the queue's tests, benchmark and developer-driver demo. Immutable after
// construction; Execute may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "service/periodiccollector/queue/queue.h"

namespace kavet::queue {

class FuncJob final : public CollectionJob {
 public:
  using Fn = std::function<JobResult(const Context&)>;
  FuncJob(std::string asset, Duration timeout, Fn fn, std::string type = "Func")
      : asset_(std::move(asset)), timeout_(timeout), fn_(std::move(fn)), type_(std::move(type)) {}

  std::string AssetID() const override { return asset_; }
  JobResult Execute(const Context& ctx) override { return fn_ ? fn_(ctx) : nullptr; }
  Status Stop() override { return Ok(); }
  Duration Timeout() const override { return timeout_; }
  std::string Type() const override { return type_; }

 private:
  std::string asset_;
  Duration timeout_;
  Fn fn_;
  std::string type_;
};

struct AssetResult final : JobResultBase {
  explicit AssetResult(std::string asset) : Asset(std::move(asset)) {}
  std::string Asset;
};

}  // namespace kavet::queue
