// Memoizes the result of a computation per string key: concurrent lookups of one key share one
// computation (run on a task of its own), and the result is kept forever, for a while, or not at
// all, as the computation and the cache decide. Values are of type V (std::any by default).
// Warnings go to a process-wide hook (stderr until SetWarningHandler installs another one).
// Thread safety: every method may be called from any number of tasks. A cache may be moved, not
// copied; the Clock given to an expiring cache must outlive it and its computations.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/task.h"

namespace kavet::memoize {

// "interrupted by Clear": what waiters of an entry removed by Clear get.
Error ErrClearInterrupt();

using WarningHandler = std::function<void(const std::string& message)>;
// Installs the warning hook (nullptr restores stderr) and returns the previous one.
WarningHandler SetWarningHandler(WarningHandler handler);
void Warn(const std::string& message);

template <class V>
struct ResultAndError {
  V result{};
  Error err;
};

// The caller's computation: the value, the error and whether to cache them.
template <class V = std::any>
using FuncForKey = std::function<std::tuple<V, Error, bool>()>;
// How long an expiring cache keeps a cacheable result.
template <class V = std::any>
using FuncForExpiry = std::function<Duration(const V& result, const Error& err)>;

namespace internal {

inline constexpr Duration kDoNotCache{0};
inline constexpr Duration kCacheForever = Duration::max();

template <class V>
class Core : public std::enable_shared_from_this<Core<V>> {
 public:
  using Chan = Channel<ResultAndError<V>>;
  // The computation as the cache runs it: the result and how long to keep it.
  using Computation = std::function<std::pair<ResultAndError<V>, Duration>()>;

  ~Core() {
    for (auto& [key, entry] : cache_) entry->timer.Stop();
  }

  Result<V> Get(const Context& ctx, const std::string& key, Computation compute, Clock& clock) {
    std::shared_ptr<Entry> entry;
    auto ch = std::make_shared<Chan>(1);
    bool start = false;
    {
      std::lock_guard lock(mu_);
      auto it = cache_.find(key);
      if (it != cache_.end() && !it->second->waiting) return ToResult(it->second->r);
      if (it == cache_.end()) {
        entry = std::make_shared<Entry>();
        entry->waiting.emplace();
        cache_.emplace(key, entry);
        start = true;
      } else {
        entry = it->second;
      }
      entry->waiting->push_back(ch);
    }
    if (start) {
      Go("memoize", [self = this->shared_from_this(), key, entry, compute = std::move(compute),
                     &clock] { self->Compute(key, entry, compute, clock); });
    }
    std::optional<ResultAndError<V>> got = ch->Receive(ctx);
    if (got) return ToResult(*got);
    {
      // Only this waiter leaves; the computation goes on for the others.
      std::lock_guard lock(mu_);
      if (entry->waiting) std::erase(*entry->waiting, ch);
    }
    return ctx.Err();
  }

  void Set(const std::string& key, V value, Error err) {
    auto entry = std::make_shared<Entry>();
    entry->r = ResultAndError<V>{std::move(value), std::move(err)};
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Finish(*it->second, entry->r);
      it->second->timer.Stop();
      it->second = entry;
    } else {
      cache_.emplace(key, entry);
    }
  }

  size_t Waiting(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    return it != cache_.end() && it->second->waiting ? it->second->waiting->size() : 0;
  }

  std::optional<ResultAndError<V>> Clear(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    std::shared_ptr<Entry> entry = std::move(it->second);
    cache_.erase(it);
    entry->timer.Stop();
    if (entry->waiting) {
      Finish(*entry, ResultAndError<V>{V{}, ErrClearInterrupt()});
      return std::nullopt;
    }
    return entry->r;
  }

 private:
  struct Entry {
    ResultAndError<V> r;
    // Present while the entry is being computed.
    std::optional<std::vector<std::shared_ptr<Chan>>> waiting;
    Timer timer;
  };

  static Result<V> ToResult(const ResultAndError<V>& r) {
    if (r.err) return r.err;
    return r.result;
  }

  // Hands r to every waiter and marks the entry finished; mu_ is held. Each waiter's channel
  // has room for its one result, so this never blocks.
  static void Finish(Entry& entry, const ResultAndError<V>& r) {
    if (!entry.waiting) return;
    for (auto& ch : *entry.waiting) ch->TrySend(r);
    entry.waiting.reset();
  }

  void Compute(const std::string& key, const std::shared_ptr<Entry>& entry,
               const Computation& compute, Clock& clock) {
    std::pair<ResultAndError<V>, Duration> out;
    try {
      out = compute();
    } catch (...) {
      // Waiters must not hang on a computation that failed this way; nothing is kept.
      std::string message = ReportPanic("memoize");
      out = {ResultAndError<V>{V{}, Errorf("panic: %s", message)}, kDoNotCache};
    }
    std::lock_guard lock(mu_);
    // The expiry is settled before the waiters get the result (nobody can tell the order, as
    // both happen under mu_), so the clock is not touched once a waiter has returned.
    auto it = cache_.find(key);
    const Duration keep = out.second;
    if (it == cache_.end() || it->second != entry) {
      // Cleared or replaced meanwhile: the result goes nowhere.
    } else if (keep <= kDoNotCache) {
      cache_.erase(it);
    } else if (keep != kCacheForever) {
      std::weak_ptr<Core> weak_self = this->shared_from_this();
      std::weak_ptr<Entry> weak_entry = entry;
      entry->timer = clock.AfterFunc(keep, [weak_self, weak_entry, key] {
        auto self = weak_self.lock();
        auto e = weak_entry.lock();
        if (!self || !e) return;
        std::lock_guard lock(self->mu_);
        auto found = self->cache_.find(key);
        if (found != self->cache_.end() && found->second == e) self->cache_.erase(found);
      });
    }
    Finish(*entry, out.first);
    entry->r = std::move(out.first);
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> cache_;
};

}  // namespace internal

// Keeps a result that its computation marks cacheable until it is cleared; hands one that is
// not to the waiters of that computation and drops it.
template <class V = std::any>
class Cache {
 public:
  Cache() : core_(std::make_shared<internal::Core<V>>()) {}
  Cache(Cache&&) noexcept = default;
  Cache& operator=(Cache&&) noexcept = default;

  // The cached result for key, or the result of fn (one run shared by all concurrent lookups).
  // A lookup whose ctx ends first returns ctx.Err(); the computation goes on.
  Result<V> Get(const Context& ctx, const std::string& key, FuncForKey<V> fn) {
    return core_->Get(
        ctx, key,
        [fn = std::move(fn)] {
          auto [result, err, cache] = fn();
          return std::make_pair(ResultAndError<V>{std::move(result), std::move(err)},
                                cache ? internal::kCacheForever : internal::kDoNotCache);
        },
        RealClock());
  }

  // Stores a finished result that never expires; waiters of a running computation get it.
  void Set(const std::string& key, V value, Error err = Error()) {
    core_->Set(key, std::move(value), std::move(err));
  }

  // Removes the entry and returns what it held (nullopt for none or one being computed, whose
  // waiters then get ErrClearInterrupt()).
  std::optional<ResultAndError<V>> Clear(const std::string& key) { return core_->Clear(key); }

  // Lookups waiting on the running computation of key (0 when none is running).
  size_t Waiting(const std::string& key) const { return core_->Waiting(key); }

 private:
  std::shared_ptr<internal::Core<V>> core_;
};

// Keeps a cacheable result for as long as expiryFn says; drops one that is not cacheable.
template <class V = std::any>
class ExpiringVarPeriodCache {
 public:
  explicit ExpiringVarPeriodCache(FuncForExpiry<V> expiryFn, Clock& clock = RealClock())
      : core_(std::make_shared<internal::Core<V>>()),
        expiryFn_(std::move(expiryFn)),
        clock_(&clock) {}
  ExpiringVarPeriodCache(ExpiringVarPeriodCache&&) noexcept = default;
  ExpiringVarPeriodCache& operator=(ExpiringVarPeriodCache&&) noexcept = default;

  Result<V> Get(const Context& ctx, const std::string& key, FuncForKey<V> fn) {
    return core_->Get(
        ctx, key,
        [fn = std::move(fn), expiry = expiryFn_] {
          auto [result, err, cache] = fn();
          Duration keep = internal::kDoNotCache;
          if (cache) {
            keep = expiry(result, err);
            if (keep < Duration::zero()) {
              Warn(Sprintf("ExpiringVarPeriodCache: returned expiry duration is negative: %v",
                           keep));
              keep = internal::kDoNotCache;
            }
          }
          return std::make_pair(ResultAndError<V>{std::move(result), std::move(err)}, keep);
        },
        *clock_);
  }

  void Set(const std::string& key, V value, Error err = Error()) {
    core_->Set(key, std::move(value), std::move(err));
  }
  std::optional<ResultAndError<V>> Clear(const std::string& key) { return core_->Clear(key); }
  size_t Waiting(const std::string& key) const { return core_->Waiting(key); }

 private:
  std::shared_ptr<internal::Core<V>> core_;
  FuncForExpiry<V> expiryFn_;
  Clock* clock_;
};

// Keeps every cacheable result for the same duration.
template <class V = std::any>
class ExpiringCache : public ExpiringVarPeriodCache<V> {
 public:
  explicit ExpiringCache(Duration keep, Clock& clock = RealClock())
      : ExpiringVarPeriodCache<V>([keep](const V&, const Error&) { return keep; }, clock) {}
};

// An ExpiringCache on the real clock; a negative duration is taken as 0 (nothing is kept).
template <class V = std::any>
ExpiringCache<V> NewExpiring(Duration keep) {
  if (keep < Duration::zero()) {
    Warn(Sprintf("NewExpiring: passed expiry duration is negative: %v", keep));
    keep = Duration::zero();
  }
  return ExpiringCache<V>(keep);
}

}  // namespace kavet::memoize
