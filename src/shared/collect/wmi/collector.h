// The WMI guest collector of the collector framework, for asset URLs of one "wmi-script"
// part: on a worker of the WMI pool, with a fresh client, it queries the guest (Remote) or
// runs the collection script there, computes the fingerprint from the archive and delivers it
// as one "GuestWindows" raw item. Also Preflight, the credential test for Windows assets. A
// collector serves one collection (its configuration holds that collection's UUID).
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/collector.h"
#include "shared/collect/wmi/client/client.h"
#include "shared/collect/wmi/client/pool.h"

namespace kavet::wmi {

// The collector of a URL whose scheme list is exactly ["wmi-script"], on the process-wide pool.
Result<std::shared_ptr<collect::Collector>> NewCollector(const dataitem::URLPtr& url);

// The same on the given pool (tests and the developer driver hand in a pool of their own).
Result<std::shared_ptr<collect::Collector>> NewCollector(const dataitem::URLPtr& url,
                                                         std::shared_ptr<contract::Pool> pool);

// Registers NewCollector under ["wmi-script"] (the URL kind registers itself with
// wmiurl::Register). Start-up only.
void Register();

// The transfer key of the script channel is writable through a process started on the guest:
// no error means the guest passed. Run it through the pool's WaitAndRunWithClient.
Status Preflight(const Context& ctx, contract::Client& client);

}  // namespace kavet::wmi
