// The WMI platform interface on this system: there is no WMI client on Linux, so the locator
// refuses every connection with "WMI is not available on this platform" (the client turns it
// into a ConnectionError, so a credential probe moves on to the next credential). The thread
// routines are where a Windows build enters and leaves its COM apartment; here they do
// nothing. Safe from any thread.
#pragma once

#include <memory>

#include "shared/collect/wmi/client/client.h"

namespace kavet::platform {

inline constexpr char kWMINotAvailable[] = "WMI is not available on this platform";

// The platform's WMI locator.
std::shared_ptr<client::Locator> NewWMILocator();

// Called by each WMI worker thread before its first and after its last job.
void SetupRoutineForWMI();
void TeardownRoutineForWMI();

}  // namespace kavet::platform
