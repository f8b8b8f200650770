// How the web server's report job reaches the fit assessment. The server holds one Assesor and
// hands it to every report job. DefaultAssesor has no state; ReusingAssesor keeps the latest
// result for as long as the store's assessed data stays unchanged, so that the report jobs of
// one store state share one assessment. Both may be called from any number of tasks at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"

namespace kavet::dataaccess {
class SORVIDALReader;
}  // namespace kavet::dataaccess

namespace kavet::assesor {

class Assesor {
 public:
  virtual ~Assesor() = default;
  virtual Result<assess::Assessments> AssessAll(const Context& ctx,
                                                dataaccess::SORVIDALReader& reader,
                                                const rules::Map& ruleMap) const = 0;
};

// Forwards to the asset assessment unchanged, results and error alike.
class DefaultAssesor final : public Assesor {
 public:
  Result<assess::Assessments> AssessAll(const Context& ctx, dataaccess::SORVIDALReader& reader,
                                        const rules::Map& ruleMap) const override;
};

// Wraps another Assesor. A call over a store that counts its assessed writes
// (dataaccess::AssessedDataVersioned) gets the kept result when the store, its data version and
// the rule IDs are those it was computed from; calls that find a run of the same key under way
// wait for it and share its outcome, a failure included. Any other call runs the inner one.
// The kept result is dropped `keepFor` after the last call, and at once when a run fails.
class ReusingAssesor final : public Assesor {
 public:
  static constexpr Duration kDefaultKeepFor = std::chrono::minutes(10);

  explicit ReusingAssesor(std::shared_ptr<const Assesor> inner,
                          Duration keepFor = kDefaultKeepFor);
  ~ReusingAssesor() override;
  ReusingAssesor(const ReusingAssesor&) = delete;
  ReusingAssesor& operator=(const ReusingAssesor&) = delete;

  Result<assess::Assessments> AssessAll(const Context& ctx, dataaccess::SORVIDALReader& reader,
                                        const rules::Map& ruleMap) const override;

  // How many times the inner assessment ran.
  uint64_t Runs() const;
  // Whether a result (or a run under way) is kept.
  bool Holding() const;

 private:
  struct Entry;

  void releaseWhenIdle(std::stop_token stop);

  const std::shared_ptr<const Assesor> inner_;
  const Duration keepFor_;

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable_any changed_;
  mutable std::shared_ptr<Entry> entry_;
  mutable std::chrono::steady_clock::time_point lastUse_;
  mutable uint64_t runs_ = 0;

  std::jthread releaser_;  // last: started when everything above is set up
};

}  // namespace kavet::assesor
