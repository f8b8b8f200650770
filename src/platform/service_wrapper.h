// Linux stand-in for the Windows service wrapper: the service runs in the foreground; Run calls
// the handler's Start, waits for SIGTERM or SIGINT (the service control manager's stop), calls
// Stop and returns. BlockStopSignals must run first in main, before any thread starts, so that
// every thread inherits the blocked mask and only Run's sigwait receives the stop.
// With an instance folder, New also takes the folder's instance lock (instance_lock.h) and the
// wrapper holds it for the process's life: a second service on the same folder is refused, as
// the service control manager refuses to start a running service again.
// Thread safety: one wrapper per process, run from the main thread.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/instance_lock.h"

namespace kavet::platform {

class ServiceWrapper;

// The two callbacks of the service life cycle.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual Status Start(ServiceWrapper& s) = 0;
  virtual Status Stop(ServiceWrapper& s) = 0;
};

// Blocks SIGTERM and SIGINT in the calling thread (and in the threads it starts later).
void BlockStopSignals();

class ServiceWrapper {
 public:
  // Fails without a name, when the stop signals are not blocked in the calling thread, or when
  // instance_folder is given and another process holds its instance lock.
  static Result<std::unique_ptr<ServiceWrapper>> New(std::string name, std::string display_name,
                                                     ServiceHandler& handler,
                                                     const std::string& instance_folder = "");

  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return display_name_; }

  // Start, wait for the stop signal, Stop. Gives the error of Start (Stop is then not called)
  // or of Stop.
  Status Run();

 private:
  ServiceWrapper(std::string name, std::string display_name, ServiceHandler& handler)
      : name_(std::move(name)), display_name_(std::move(display_name)), handler_(handler) {}

  std::string name_;
  std::string display_name_;
  ServiceHandler& handler_;
  std::unique_ptr<InstanceLock> lock_;
};

}  // namespace kavet::platform
