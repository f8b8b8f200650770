#include "base/time.h"

// Placeholder: the full implementation lands with its tests.
namespace kavet {
std::string FormatDuration(Duration d) { return std::to_string(d.count()) + "ns"; }
}  // namespace kavet
