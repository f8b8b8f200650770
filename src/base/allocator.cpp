#include "base/allocator.h"

#include <malloc.h>

namespace kavet {

void TuneAllocatorForService() {
  // Blocks up to 64 MiB come from the heap, and up to 128 MiB of free heap top is kept.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace kavet
