/*
 * Turns one LDST VM inventory record, a JSON document, into a feature map. ExtractFeatures checks
 * the record size, decodes it into Record, whose VM details may be absent, and runs every provider
 * of a dispatch table on it. Providers that need the VM details give a shared missing-VM error
 * when they are absent, while the Platform row always yields VMware. The table and that error are
 * filled once by fillTables through InitTables, which every public entry calls before reading
 * them.
 */
#include "featureextractors/ldst/ldstvm/ldstvm.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "featureextractors/inventoryrecord.h"
#include "featureextractors/vsphere/guestos.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::ldstvm {

// The members of the migration service's VM details that the providers read, in the API's
// member names; the API writes committedStorageMb, a 64-bit number, as a decimal string.
struct VmwareVmDetails {
  std::string uuid;
  std::string vmId;
  std::string displayName;
  std::string guestDescription;
  int64_t cpuCount = 0;
  int64_t memoryMb = 0;
  int64_t committedStorageMb = 0;
};
KAVET_JSON_FIELDS(VmwareVmDetails, uuid, vmId, displayName, guestDescription, cpuCount, memoryMb,
                  (committedStorageMb, "committedStorageMb,string"))

struct Record {
  std::string ProjectID;
  std::string Location;
  std::string Source;
  // Optional, so a record without VM details still decodes, and then every provider wrapped by
  // fromVM reports g_errMissingSourceVM.
  std::optional<VmwareVmDetails> LodestraVMDetails;
};
KAVET_JSON_FIELDS(Record, (ProjectID, "projectID"), (Location, "location"), (Source, "source"),
                  (LodestraVMDetails, "lodestraVMDetails"))

namespace {

// RAM uses binary mebibytes: memoryMb 4096 gives 4096 * 1048576 = 4294967296 bytes.
constexpr int64_t kMiB = int64_t{1} << 20;
// Disk size uses decimal megabytes: committedStorageMb 100 gives 100000000 bytes.
constexpr int64_t kDecimalMB = 1000000;

// Empty until fillTables runs; read it through DispatchTable, which fills it first.
DispatchTableMap g_dispatch;
Error g_errMissingSourceVM;

// Default confidence 5; the OS and disk providers pass 3.
dataitem::FeatureOrError ok(features::AnyValue value, std::string evidence,
                            features::ConfidenceScore confidence = 5) {
  return {inventoryrecord::NewFeature(std::move(value), std::move(evidence), confidence), Error()};
}

// Wraps a provider of the VM details: the missing-VM error when the record has none.
template <class F>
featureProvider fromVM(F f) {
  // Copies `f` into the provider, so the wrapped function lives as long as the table entry.
  return [f](const Record& d) -> dataitem::FeatureOrError {
    if (!d.LodestraVMDetails) return {nullptr, g_errMissingSourceVM};
    return f(*d.LodestraVMDetails);
  };
}

dataitem::FeatureOrError getOS(const VmwareVmDetails& vm) {
  features::GuestOSType g;
  // On an unknown description, anything MapToGuestOSType wrote is discarded by resetting `g`.
  if (!vsphere::MapToGuestOSType(vm.guestDescription, nullptr, g)) {
    // An unknown description still names the guest.
    g = features::GuestOSType();
    g.Name = vm.guestDescription;
  }
  return ok(std::move(g), "Lodestra:VmwareVmDetails.GuestDescription", 3);
}

dataitem::FeatureOrError getDisks(const VmwareVmDetails& vm) {
  features::DiskInfo disk;
  // The multiplication is done unsigned, so an oversized committedStorageMb wraps instead of
  // hitting signed-overflow undefined behaviour.
  disk.SizeBytes = static_cast<int64_t>(static_cast<uint64_t>(vm.committedStorageMb) * kDecimalMB);
  // The record has one storage total, so it always becomes exactly one disk.
  auto out = features::DiskInfosCollection::Empty();
  out.push_back(std::move(disk));
  return ok(std::move(out), "Lodestra:VmwareVmDetails.CommittedStorageMb", 3);
}

void fillTables() {
  // Set before any provider exists, so no provider can return an empty error.
  g_errMissingSourceVM = NewError("missing source vm data");
  const std::pair<std::string_view, featureProvider> rows[] = {
      {features::kPlatform,
       [](const Record&) { return ok(features::kPlatformVMware, "User Input"); }},
      {features::kPlatformVMID, fromVM([](const VmwareVmDetails& vm) {
         return ok(vm.uuid, "Lodestra:VmwareVmDetails.Uuid");
       })},
      {features::kVMMORef, fromVM([](const VmwareVmDetails& vm) {
         return ok(vm.vmId, "Lodestra:VmwareVmDetails.VmId");
       })},
      {features::kVMName, fromVM([](const VmwareVmDetails& vm) {
         return ok(vm.displayName, "Lodestra:VmwareVmDetails.DisplayName");
       })},
      {features::kLogicalCPUCount, fromVM([](const VmwareVmDetails& vm) {
         // The low 32 bits, as the 32-bit feature keeps them.
         return ok(static_cast<int32_t>(static_cast<uint32_t>(vm.cpuCount)),
                   "Lodestra:VmwareVmDetails.CpuCount");
       })},
      {features::kRAMSize, fromVM([](const VmwareVmDetails& vm) {
         // Unsigned multiplication again: an overflowing memoryMb wraps rather than being
         // undefined.
         return ok(static_cast<int64_t>(static_cast<uint64_t>(vm.memoryMb) * kMiB),
                   "Lodestra:VmwareVmDetails.MemoryMb");
       })},
      {features::kGuestOS, fromVM(getOS)},
      {features::kDisks, fromVM(getDisks)},
  };
  // FillTable uses emplace, so a feature ID that is already present keeps its first provider.
  inventoryrecord::FillTable(g_dispatch, rows);
}

}  // namespace

const Error& errMissingSourceVM() {
  // Makes sure fillTables has assigned the error before a caller compares against it.
  InitTables();
  return g_errMissingSourceVM;
}

void InitTables() { inventoryrecord::FillOnce<fillTables>(); }

const DispatchTableMap& DispatchTable() {
  InitTables();
  return g_dispatch;
}

// The size cap is checked before decoding, so an oversized record never reaches the JSON parser.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::span<const uint8_t> data) {
  if (Status st = inventoryrecord::CheckRecordSize(dataitem::kLDSTVM, data); !st) {
    return st.error();
  }
  Record d;
  if (Status st = FromJSON(inventoryrecord::AsText(data), d); !st) return st.error();
  // One entry per table row, each holding either a feature or that provider's error.
  return inventoryrecord::RunTable(DispatchTable(), d);
}

// A size or decode error becomes the returned status, and no parsed item is added.
Status extractLDSTVMFeatures(const Context& /*ctx: nothing here logs*/,
                             const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  return inventoryrecord::AddRecordPDI(rdi, ExtractFeatures(rdi.Data), result);
}

// Fills the table at registration, so the first extraction does not wait on FillOnce.
void Register() {
  InitTables();
  RegisterFeatureExtractor(dataitem::kLDSTVM, kExtractorName, extractLDSTVMFeatures);
}

}  // namespace kavet::featureextractors::ldstvm
