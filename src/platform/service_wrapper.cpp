/*
 * Runs a service's life cycle on POSIX signals. New refuses to build a wrapper unless SIGTERM and
 * SIGINT are already blocked in the calling thread, and it optionally takes the instance lock of a
 * folder. Run calls the handler's Start, waits in sigwait for one of the two signals, and then
 * calls Stop.
 */
#include "platform/service_wrapper.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kavet::platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  // The result of pthread_sigmask is not checked here; New checks the mask that results.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<ServiceWrapper>> ServiceWrapper::New(std::string name,
                                                            std::string display_name,
                                                            ServiceHandler& handler,
                                                            const std::string& instance_folder) {
  if (name.empty()) return NewError("no name specified for the service");
  sigset_t current;
  // Passing a null new set with SIG_BLOCK only reads the current mask.
  if (int rc = pthread_sigmask(SIG_BLOCK, nullptr, &current); rc != 0) {
    return Errorf("reading the signal mask: %s", std::strerror(rc));
  }
  // Both signals must be blocked; if one is not, its default action would end the process instead
  // of reaching Run's sigwait.
  if (sigismember(&current, SIGTERM) != 1 || sigismember(&current, SIGINT) != 1) {
    return NewError("the stop signals SIGTERM and SIGINT are not blocked");
  }
  std::unique_ptr<ServiceWrapper> w(
      new ServiceWrapper(std::move(name), std::move(display_name), handler));
  if (!instance_folder.empty()) {
    // The lock is taken after the wrapper is built; if the lock fails, the wrapper is destroyed
    // and the lock's error is returned.
    auto lock = InstanceLock::Acquire(instance_folder);
    if (!lock) return lock.error();
    w->lock_ = std::move(*lock);
  }
  return w;
}

Status ServiceWrapper::Run() {
  if (Status st = handler_.Start(*this); !st) return st;
  sigset_t set = StopSignals();
  int sig = 0;
  while (true) {
    // sigwait returns the error number itself rather than setting errno. EINTR is retried, and
    // which of the two signals arrived is not used.
    int rc = sigwait(&set, &sig);
    if (rc == 0) break;
    if (rc != EINTR) return Errorf("waiting for the stop signal: %s", std::strerror(rc));
  }
  return handler_.Stop(*this);
}

}  // namespace kavet::platform
