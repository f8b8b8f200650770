/*
 * Runs the fit assessment for report jobs, either straight through or, in ReusingAssesor, through
 * one shared entry keyed by store identity, assessed-data version and rule IDs. A caller that
 * finds a matching entry waits on the condition variable until that run is done and returns its
 * result. Any other caller installs a new entry, runs the inner assessment with the lock released,
 * then publishes the outcome. A background thread drops a finished entry once keepFor has passed
 * since the last use.
 */
#include "service/webserver/server/assesor/assesor.h"

#include <exception>
#include <utility>

#include "shared/assets/assess/assess.h"
#include "shared/dataaccess/interface.h"

namespace kavet::assesor {

Result<assess::Assessments> DefaultAssesor::AssessAll(const Context& ctx,
                                                      dataaccess::SORVIDALReader& reader,
                                                      const rules::Map& ruleMap) const {
  return assetassess::AssessAll(ctx, reader, ruleMap);
}

namespace {

// The rule IDs in map order, one per line: report jobs pass equal maps built anew each time.
std::string ruleKey(const rules::Map& ruleMap) {
  std::string key;
  // Only the IDs go in, each ended by "\n", so {"ab"} gives "ab\n" and {"a","b"} gives "a\nb\n";
  // maps with equal IDs give equal keys whatever their rules hold.
  for (const auto& [id, rule] : ruleMap) {
    key += id;
    key += '\n';
  }
  return key;
}

}  // namespace

// The store is identified by the reader's address, not its contents; done and result are written
// under mu_ and read by waiters once done is set.
struct ReusingAssesor::Entry {
  const void* store = nullptr;
  uint64_t version = 0;
  std::string rules;

  bool done = false;
  Result<assess::Assessments> result = assess::Assessments{};

  bool Matches(const void* s, uint64_t v, const std::string& r) const {
    return store == s && version == v && rules == r;
  }
};

// releaser_ is declared last, so it starts only after the other members are set up; being
// destroyed first, it is joined while mu_ and changed_ still exist.
ReusingAssesor::ReusingAssesor(std::shared_ptr<const Assesor> inner, Duration keepFor)
    : inner_(std::move(inner)),
      keepFor_(keepFor),
      lastUse_(std::chrono::steady_clock::now()),
      releaser_([this](std::stop_token stop) { releaseWhenIdle(std::move(stop)); }) {}

// Requesting the stop ends the releaser's stop-aware waits; the jthread then joins as it is
// destroyed.
ReusingAssesor::~ReusingAssesor() {
  releaser_.request_stop();
  changed_.notify_all();
}

void ReusingAssesor::releaseWhenIdle(std::stop_token stop) {
  // The lock is held for the whole loop and given up only inside the waits.
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!entry_) {
      changed_.wait(lock, stop, [&] { return entry_ != nullptr; });
      continue;
    }
    // Recomputed on each pass because calls move lastUse_: with keepFor 10 min and a last call at
    // t, the entry goes at t+10 min unless a later call pushes it back.
    const auto deadline = lastUse_ + keepFor_;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (entry_->done) {
        entry_.reset();
      } else {
        // A run under way ends with a fresh last use.
        changed_.wait(lock, stop, [&] { return !entry_ || entry_->done; });
      }
      continue;
    }
    // The false predicate means notifications do not end this wait; only the deadline or a stop
    // does, after which the loop checks again.
    changed_.wait_until(lock, stop, deadline, [] { return false; });
  }
}

Result<assess::Assessments> ReusingAssesor::AssessAll(const Context& ctx,
                                                      dataaccess::SORVIDALReader& reader,
                                                      const rules::Map& ruleMap) const {
  // Only stores that count their assessed writes can be reused; other readers run the inner
  // assessment every time, counted but not kept.
  const auto* versioned = dynamic_cast<const dataaccess::AssessedDataVersioned*>(&reader);
  if (!versioned) {
    {
      std::lock_guard lock(mu_);
      ++runs_;
    }
    return inner_->AssessAll(ctx, reader, ruleMap);
  }
  // Read before the run: a write during it makes the next call assess again.
  const uint64_t version = versioned->AssessedDataVersion();
  const std::string rules = ruleKey(ruleMap);

  std::unique_lock lock(mu_);
  lastUse_ = std::chrono::steady_clock::now();
  if (entry_ && entry_->Matches(&reader, version, rules)) {
    std::shared_ptr<Entry> shared = entry_;
    // The copy keeps the entry alive if it is replaced or released during the wait; this wait does
    // not end on a stop.
    changed_.wait(lock, [&] { return shared->done; });
    return shared->result;
  }
  auto own = std::make_shared<Entry>();
  own->store = &reader;
  own->version = version;
  own->rules = rules;
  // Replacing an older entry leaves its waiters holding it through their own copies, so they still
  // get its result.
  entry_ = own;
  ++runs_;
  lock.unlock();
  changed_.notify_all();

  Result<assess::Assessments> got = assess::Assessments{};
  // Exceptions are turned into errors, so `done` is set on every outcome that returns or throws.
  try {
    got = inner_->AssessAll(ctx, reader, ruleMap);
  } catch (const std::exception& e) {
    got = NewError(e.what());
  } catch (...) {
    got = NewError("assessment failed");
  }

  lock.lock();
  own->done = true;
  own->result = got;
  // Only successes are kept: the next job retries a failed run.
  if (!got && entry_ == own) entry_.reset();
  lastUse_ = std::chrono::steady_clock::now();
  lock.unlock();
  changed_.notify_all();
  return got;
}

uint64_t ReusingAssesor::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

bool ReusingAssesor::Holding() const {
  std::lock_guard lock(mu_);
  return entry_ != nullptr;
}

}  // namespace kavet::assesor
