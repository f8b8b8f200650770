// The process-wide pool of WMI worker threads. A WMI connection must be made, used and closed
// on one thread (a single-threaded COM apartment on Windows), so every WMI job runs on a
// worker: the worker opens a client for the job's guest, runs the caller's function with it
// and closes it. At most the pool's size of jobs run at once; callers wait in arrival order.
// The caller's context is honoured while it waits for a worker and while its job runs: when
// it ends, the caller gets the context's error at once, a job not yet taken is withdrawn, and
// a running job sees the ended context at its next call to the guest, which frees its worker.
// A job's function may therefore outlive the call: it must own (or share) what it touches.
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/wmi/client/client.h"

namespace kavet::contract {

// The function of one job, run on a worker with the job's fresh client.
using PoolJob = std::function<Status(Client& client)>;

class Pool {
 public:
  virtual ~Pool() = default;
  // Runs job with a client for host on a worker; the connection's error (a ConnectionError
  // when the guest is unreachable, and job is not called) or job's own result.
  virtual Status WaitAndRunWithClient(const Context& ctx, const std::string& host,
                                      const std::string& user, const std::string& password,
                                      PoolJob job) = 0;
};

}  // namespace kavet::contract

namespace kavet::pool {

inline constexpr int kDefaultPoolSize = 5;

// Sets the size of the process-wide pool; after its first use "pool size can only be set
// before first use" and the size stays.
Status SetPoolSize(int size);

// The process-wide pool, made on the first call with the platform's WMI client.
std::shared_ptr<contract::Pool> GlobalPool();

// A pool of its own with `size` workers and the given client factory (tests, the developer
// driver). Its workers end when the last reference is dropped, after their running jobs.
std::shared_ptr<contract::Pool> New(int size, contract::ClientFactory factory);

}  // namespace kavet::pool
