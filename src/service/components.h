// The one start-up function that fills every registry of the program: URL kinds, collectors,
// extractors and provider tables. Service::Create calls it before any thread starts; the
// developer driver and the tests that need the registries call it too. Each package's own
// register function is idempotent, so calling this more than once is harmless.
#pragma once

namespace kavet::service {

void RegisterComponents();

}  // namespace kavet::service
