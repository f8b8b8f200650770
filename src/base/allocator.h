// Process-wide allocator policy for the service: large buffers (JSON documents, frames, raw
// collection payloads) are kept on the heap instead of being mapped and returned to the system
// on every allocation, which costs a page fault per page each time. Call once, before any
// thread starts (main, and benchmarks that measure the service's behaviour).
#pragma once

namespace kavet {

void TuneAllocatorForService();

}  // namespace kavet
