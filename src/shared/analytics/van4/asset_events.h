// The records of the asset usage metrics that the collector's CollectAssets sends after each
// assessment: one "vms" event with the VM counts, one "framework" event per framework and
// version whose counts grew. Plain values; the counts are 32-bit as on the wire.
#pragma once

#include <cstdint>
#include <string>

#include "shared/analytics/van4/van4.h"

namespace kavet::van4 {

struct VMsEvent {
  int32_t VMsCount = 0;
  int32_t VMsFitForContainerization = 0;
  int32_t TotalVMs = 0;
  int32_t TotalVMsWithGuestData = 0;
  int32_t TotalVMsFitForContainerization = 0;
  std::string Name() const { return "vms"; }
  Event ToEvent() const {
    return {Name(),
            {{"vms_count", int64_t{VMsCount}},
             {"vms_fit_for_containerization", int64_t{VMsFitForContainerization}},
             {"total_vms", int64_t{TotalVMs}},
             {"total_vms_with_guest_data", int64_t{TotalVMsWithGuestData}},
             {"total_vms_fit_for_containerization", int64_t{TotalVMsFitForContainerization}}}};
  }
};

// framework_version ("major.minor") is left out for a versionless framework.
struct FrameworkEvent {
  std::string Framework;
  std::string FrameworkVersion;
  int32_t VMsCount = 0;
  int32_t FrameworkInstances = 0;
  std::string Name() const { return "framework"; }
  Event ToEvent() const {
    Event e{Name(), {{"framework", Framework}}};
    if (!FrameworkVersion.empty()) e.Params.emplace_back("framework_version", FrameworkVersion);
    e.Params.emplace_back("vms_count", int64_t{VMsCount});
    e.Params.emplace_back("framework_instances", int64_t{FrameworkInstances});
    return e;
  }
};

}  // namespace kavet::van4
