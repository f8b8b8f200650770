// The vCenter inventory collector: reads a whole vCenter through the vSphere client (the
// vCenter's product record, every VM's full record with its inventory path and performance
// samples, and every ESX host that runs one of them) and delivers them to the sink under one
// fingerprint per vCenter ("UUID--DC--Path"). Also the vCenter login (GetClient) and version
// check that the VMware Tools collector and the API's credential test share.
// A collector serves one Collect; the VMs of one batch are handled by one task each, so the
// sink it is given must accept concurrent AddRDI calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "shared/collect/collector.h"
#include "shared/collect/vcenter/client/client.h"
#include "shared/collect/vcenter/url.h"
#include "sorvicontracts/payloads.h"
#include "sorvicontracts/vspherevmdata.h"

namespace kavet::vcenter {

// Where the restriction warning and the missing-samples warning send the user.
inline constexpr char kStatsQueryLimitLink[] =
    "https://docs.velmora.example/kb/vcenter-statistics-query-limit";
inline constexpr char kInventoryDiscoveryLink[] =
    "https://docs.velmora.example/kavet/configure-vcenter-for-inventory-discovery";

// How far back performance samples are kept and asked for.
inline constexpr Duration kPerformanceHistory = std::chrono::hours(24 * 30);

// Gathered warnings, returned by Collect when asked to; scheduling counts it as success.
class Warning : public ErrorNode {
 public:
  explicit Warning(Error err) : Err(std::move(err)), causes_{Err} {}
  std::string Message() const override { return Err.Message(); }
  const std::vector<Error>& Unwrap() const override { return causes_; }
  const Error Err;

 private:
  std::vector<Error> causes_;
};

// "FetchPerformanceData: %v"
class ErrNoPerformance : public ErrorNode {
 public:
  explicit ErrNoPerformance(Error err) : Err(std::move(err)), causes_{Err} {}
  std::string Message() const override;
  const std::vector<Error>& Unwrap() const override { return causes_; }
  const Error Err;

 private:
  std::vector<Error> causes_;
};

// "no performance samples for %q"
class ErrNoPerformanceSamples : public ErrorNode {
 public:
  explicit ErrNoPerformanceSamples(std::string vm_id) : vmID(std::move(vm_id)) {}
  std::string Message() const override;
  const std::string vmID;
};

// The collector of a URL whose scheme list is exactly ["vcenter"]; with return_warning,
// Collect returns the gathered warnings as a Warning.
Result<std::shared_ptr<collect::Collector>> NewCollector(const dataitem::URLPtr& url,
                                                         bool return_warning);

// Logs into the vCenter of the URL ("/sdk" when the address has no path) and proves the
// inventory root usable.
Result<std::unique_ptr<vsphere::Client>> GetClient(const Context& ctx, const URL* url);

// "minimum supported VC version: 5.5.0, current: %s" for older vCenters.
Status CheckVCVersion(const sorvicontracts::HostInfo& info);

// The URL's VMIDs as VirtualMachine references; without any, every VM of the inventory.
Result<std::vector<vsphere::ManagedObjectReference>> LoadVMRefs(const Context& ctx, const URL& url,
                                                                vsphere::Client& client);

// Registers NewCollector (return_warning unset) under ["vcenter"]. Start-up only. (Register
// of url.h enters the URL kinds.)
void RegisterInventoryCollector();

// The stored form of performance samples, and the history rules the collector applies.
namespace perf {

// One entity metric as the element "Performance" of VSphereVMData holds it: "entity" (with
// its type), one "sampleInfo" (timestamp, interval) per sample, one "Value" (Name, Instance,
// one "Value" per sample) per series.
sorvicontracts::XMLElement ToXML(const vsphere::EntityMetric& m);
Result<vsphere::EntityMetric> FromXML(const sorvicontracts::XMLElement& e);

// The latest sample across all metrics plus one second, never before now - kPerformanceHistory.
Time NextStart(const std::vector<vsphere::EntityMetric>& stored, Time now);

// Drops samples (their infos and values) older than now - kPerformanceHistory and metrics left
// without samples.
void Prune(std::vector<vsphere::EntityMetric>& metrics, Time now);

}  // namespace perf

}  // namespace kavet::vcenter
