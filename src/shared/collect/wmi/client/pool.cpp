/*
 * Runs WMI jobs on a fixed set of worker threads. Each worker prepares its thread for WMI once,
 * then takes queued jobs in arrival order. A caller builds a shared Job, queues it and sleeps on
 * that job's own condition variable. A worker pops the job, marks it taken, opens a client through
 * the factory, runs the function and publishes the result under the same mutex. The queue, the
 * stopping flag and each job's taken, done and result fields are only touched under mu_. The
 * process-wide pool is built once from poolSize, which SetPoolSize may change only before that.
 */
#include "shared/collect/wmi/client/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wmi.h"

namespace kavet::pool {
namespace {

// One caller's job; the caller and the worker meet on the pool's mutex.
struct Job {
  Context ctx;
  std::string host, user, pass;
  contract::PoolJob fn;
  bool taken = false;
  bool done = false;
  Status result;
  std::condition_variable cv;
};

class WorkerPool final : public contract::Pool {
 public:
  // With a size of zero or less no worker starts, so a queued job only ends when its context does.
  WorkerPool(int size, contract::ClientFactory factory) : factory_(std::move(factory)) {
    for (int i = 0; i < size; ++i) workers_.emplace_back([this] { Work(); });
  }

  // Workers leave their loop only once the queue is empty, so jobs already queued still run before
  // the joins return.
  ~WorkerPool() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    idle_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  Status WaitAndRunWithClient(const Context& ctx, const std::string& host, const std::string& user,
                              const std::string& password, contract::PoolJob fn) override {
    // The Job is shared with the worker and the wake-up callback, so it outlives this call when
    // the caller leaves first.
    auto job = std::make_shared<Job>();
    job->ctx = ctx;
    job->host = host;
    job->user = user;
    job->pass = password;
    job->fn = std::move(fn);

    // Wakes this caller when its context ends; taking mu_ orders the wake-up after the wait.
    // Registered before mu_ is held: for an ended context it runs at once on this thread.
    AfterFuncHandle wake = ctx.AfterFunc([this, job] {
      std::lock_guard<std::mutex> l(mu_);
      job->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    // A context that has already ended never reaches the queue.
    if (Error e = ctx.Err()) {
      lock.unlock();
      wake.Stop();
      return e;
    }
    queue_.push_back(job);
    idle_.notify_one();
    job->cv.wait(lock, [&] { return job->done || ctx.IsDone(); });
    Status out;
    if (job->done) {
      out = job->result;
    } else {
      // A job already taken keeps running on its worker and writes its result into the shared Job,
      // which nobody reads any more. A job not yet taken is removed so that no worker starts it.
      if (!job->taken) std::erase(queue_, job);
      out = ctx.Err();
    }
    lock.unlock();
    wake.Stop();
    return out;
  }

 private:
  void Work() {
    platform::SetupRoutineForWMI();
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        idle_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // The queue can only be empty here when stopping_ is set, since the wait returns only
        // then.
        if (queue_.empty()) break;
        job = queue_.front();
        queue_.pop_front();
        job->taken = true;
      }
      Run(*job);
    }
    platform::TeardownRoutineForWMI();
  }

  void Run(Job& job) {
    Status result;
    std::unique_ptr<contract::Client> client;
    try {
      Result<std::unique_ptr<contract::Client>> c = factory_(job.ctx, job.host, job.user, job.pass);
      if (!c) {
        result = c.error();
      } else {
        client = std::move(*c);
        result = job.fn(*client);
      }
    } catch (const std::exception& e) {
      result = Errorf("WMI job failed: %s", e.what());
    } catch (...) {
      result = NewError("WMI job failed");
    }
    {
      // Writing under mu_ pairs with the caller's predicate check, so the notify cannot fall
      // between its check and its sleep.
      std::lock_guard<std::mutex> lock(mu_);
      job.result = result;
      job.done = true;
      job.cv.notify_all();
    }
    // The caller may go on before the client is closed.
    if (client) client->Close();
  }

  contract::ClientFactory factory_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

std::mutex& globalMu() {
  static std::mutex mu;
  return mu;
}
int poolSize = kDefaultPoolSize;
bool didInit = false;

}  // namespace

Status SetPoolSize(int size) {
  std::lock_guard<std::mutex> lock(globalMu());
  if (didInit) return NewError("pool size can only be set before first use");
  poolSize = size;
  return Ok();
}

std::shared_ptr<contract::Pool> GlobalPool() {
  // Never destroyed: the workers live until the process ends.
  static std::shared_ptr<contract::Pool>* pool = [] {
    std::lock_guard<std::mutex> lock(globalMu());
    didInit = true;
    return new std::shared_ptr<contract::Pool>(
        New(poolSize, client::FactoryFor(platform::NewWMILocator())));
  }();
  return *pool;
}

std::shared_ptr<contract::Pool> New(int size, contract::ClientFactory factory) {
  return std::make_shared<WorkerPool>(size, std::move(factory));
}

}  // namespace kavet::pool
