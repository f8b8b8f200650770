#include "base/cron.h"

#include <atomic>
#include <map>
#include <mutex>

#include "base/task.h"
#include "base/waitgroup.h"

namespace kavet {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

struct Entry {
  CronScheduler::EntryID id = 0;
  Duration delay{0};
  std::string name;
  std::function<void()> job;
  std::function<void()> on_skip;
  SteadyTime due;
  Timer timer;
  std::atomic<bool> running{false};
};

}  // namespace

struct CronScheduler::State {
  explicit State(Clock& c) : clock(c) {}
  Clock& clock;
  mutable std::mutex mu;
  std::map<EntryID, std::shared_ptr<Entry>> entries;
  bool started = false;
  uint64_t generation = 0;  // changes at every Start and Stop: older timers do nothing
  EntryID next_id = 1;
  WaitGroup running_jobs;
};

namespace {

using State = CronScheduler::State;

void Arm(const std::shared_ptr<State>& state, const std::shared_ptr<Entry>& entry);

void Fire(const std::weak_ptr<State>& weak_state, const std::weak_ptr<Entry>& weak_entry,
          uint64_t generation) {
  std::shared_ptr<State> state = weak_state.lock();
  std::shared_ptr<Entry> entry = weak_entry.lock();
  if (!state || !entry) return;
  bool skipped = false;
  {
    std::lock_guard lock(state->mu);
    auto it = state->entries.find(entry->id);
    if (!state->started || state->generation != generation || it == state->entries.end() ||
        it->second != entry) {
      return;
    }
    if (entry->running.exchange(true)) {
      skipped = true;
    } else {
      Go(
          entry->name,
          [entry] {
            struct Finish {
              Entry& e;
              ~Finish() { e.running.store(false); }
            } finish{*entry};
            entry->job();
          },
          state->running_jobs);
    }
    SteadyTime now = state->clock.SteadyNow();
    entry->due += entry->delay;
    if (entry->due <= now) entry->due = now + entry->delay;
    Arm(state, entry);
  }
  if (skipped && entry->on_skip) {
    try {
      entry->on_skip();
    } catch (...) {
      ReportPanic(entry->name);
    }
  }
}

// Sets the entry's timer for its due time; state->mu is held.
void Arm(const std::shared_ptr<State>& state, const std::shared_ptr<Entry>& entry) {
  std::weak_ptr<State> weak_state = state;
  std::weak_ptr<Entry> weak_entry = entry;
  uint64_t generation = state->generation;
  entry->timer = state->clock.AfterFunc(
      entry->due - state->clock.SteadyNow(),
      [weak_state, weak_entry, generation] { Fire(weak_state, weak_entry, generation); });
}

}  // namespace

Duration ConstantDelay(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
  return secs;
}

CronScheduler::CronScheduler(Clock& clock) : state_(std::make_shared<State>(clock)) {}

CronScheduler::~CronScheduler() { Stop(); }

CronScheduler::EntryID CronScheduler::Schedule(Duration delay, std::string name,
                                               std::function<void()> job,
                                               std::function<void()> on_skip) {
  auto entry = std::make_shared<Entry>();
  entry->delay = ConstantDelay(delay);
  entry->name = std::move(name);
  entry->job = std::move(job);
  entry->on_skip = std::move(on_skip);
  std::lock_guard lock(state_->mu);
  entry->id = state_->next_id++;
  state_->entries.emplace(entry->id, entry);
  if (state_->started) {
    entry->due = state_->clock.SteadyNow() + entry->delay;
    Arm(state_, entry);
  }
  return entry->id;
}

bool CronScheduler::Remove(EntryID id) {
  Timer timer;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(id);
    if (it == state_->entries.end()) return false;
    timer = std::move(it->second->timer);
    state_->entries.erase(it);
  }
  timer.Stop();
  return true;
}

size_t CronScheduler::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

void CronScheduler::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->started) return;
  state_->started = true;
  ++state_->generation;
  SteadyTime now = state_->clock.SteadyNow();
  for (auto& [id, entry] : state_->entries) {
    entry->due = now + entry->delay;
    Arm(state_, entry);
  }
}

void CronScheduler::Stop() {
  std::vector<Timer> timers;
  {
    std::lock_guard lock(state_->mu);
    state_->started = false;
    ++state_->generation;
    for (auto& [id, entry] : state_->entries) timers.push_back(std::move(entry->timer));
  }
  for (const Timer& t : timers) t.Stop();
  state_->running_jobs.Wait();
}

void CronScheduler::WaitIdle() { state_->running_jobs.Wait(); }

}  // namespace kavet
