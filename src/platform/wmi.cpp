/*
 * Provides a WMI locator that fails every ConnectServer call with kWMINotAvailable, and per-thread
 * set-up and tear-down routines that do nothing.
 */
#include "platform/wmi.h"

namespace kavet::platform {
namespace {

class unavailableLocator final : public client::Locator {
 public:
  Result<std::unique_ptr<client::Services>> ConnectServer(const Context&, const std::string&,
                                                          const std::string&, const std::string&,
                                                          const std::string&) override {
    return NewError(kWMINotAvailable);
  }
};

}  // namespace

// Each call returns a new locator; no state is shared.
std::shared_ptr<client::Locator> NewWMILocator() { return std::make_shared<unavailableLocator>(); }

void SetupRoutineForWMI() {}
void TeardownRoutineForWMI() {}

}  // namespace kavet::platform
