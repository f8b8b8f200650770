/*
 * Decodes one Halvex compute record (an instance and its machine type, both optional) from JSON
 * and turns it into features by running a table that maps each feature ID to a provider. Providers
 * that read only the instance are wrapped by fromInstance, so a record without an instance gives
 * the shared missing-instance error for each of them. The machine-type providers check their own
 * part. fillTables builds the three error values and the table through FillOnce, and every public
 * entry point calls InitTables first. ExtractFeatures checks the size, decodes and runs the table;
 * extractHVXVMFeatures hands its outcome to AddRecordPDI.
 */
#include "featureextractors/vclp/hvxvm/hvxvm.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "featureextractors/inventoryrecord.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::hvxvm {

// The members of the compute API records that the providers read, in the API's member names.
// The API writes 64-bit numbers (id, diskSizeGb) as decimal strings.
struct AdvancedMachineFeatures {
  // Zero is also what an absent member leaves, and getCPUCount treats a zero visibleCoreCount as
  // not set.
  int64_t threadsPerCore = 0;
  int64_t visibleCoreCount = 0;
};
KAVET_JSON_FIELDS(AdvancedMachineFeatures, threadsPerCore, visibleCoreCount)

struct AttachedDisk {
  bool boot = false;
  std::vector<std::string> licenses;
  std::string architecture;
  int64_t index = 0;
  std::string deviceName;
  // The "string" option in the field list reads this from a decimal JSON string. The tests show
  // 8000000001 decoding exactly.
  int64_t diskSizeGb = 0;
};
KAVET_JSON_FIELDS(AttachedDisk, boot, licenses, architecture, index, deviceName,
                  (diskSizeGb, "diskSizeGb,string"))

struct Instance {
  std::string status;
  // Read from a decimal string, so the full unsigned 64-bit range survives. The tests show that a
  // bare JSON number or a non-digit string makes the whole decoding fail.
  uint64_t id = 0;
  std::string selfLink;
  std::string name;
  std::map<std::string, std::string> labels;
  std::optional<hvxvm::AdvancedMachineFeatures> advancedMachineFeatures;
  // Entries may be null; every provider that walks the list skips them.
  std::vector<std::optional<AttachedDisk>> disks;
};
KAVET_JSON_FIELDS(Instance, status, (id, "id,string"), selfLink, name, labels,
                  advancedMachineFeatures, disks)

struct MachineType {
  int64_t guestCpus = 0;
  int64_t memoryMb = 0;
};
KAVET_JSON_FIELDS(MachineType, guestCpus, memoryMb)

struct Record {
  std::string ProjectID;
  // When absent, each provider wrapped by fromInstance returns g_errMissingInstance. The
  // machine-type providers still run.
  std::optional<Instance> HalvexInstance;
  std::optional<MachineType> HalvexMachineType;
};
// The tests show these names matched without regard to case ("HalvexInstance", "ID" decode too).
KAVET_JSON_FIELDS(Record, (ProjectID, "projectID"), (HalvexInstance, "halvexInstance"),
                  (HalvexMachineType, "halvexMachineType,omitempty"))

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

// Filled by fillTables under FillOnce; read-only afterwards. The error values are only meaningful
// after InitTables, which is why each accessor below calls it.
DispatchTableMap g_dispatch;
Error g_errMissingInstance;
Error g_errMissingMachineType;
Error g_errMissingBootDisk;

// Every successful provider goes through here with an empty Error. Confidence is 5 unless the
// caller passes another, as getOS does with 3.
dataitem::FeatureOrError ok(features::AnyValue value, std::string evidence,
                            features::ConfidenceScore confidence = 5) {
  return {inventoryrecord::NewFeature(std::move(value), std::move(evidence), confidence), Error()};
}
dataitem::FeatureOrError fail(const Error& err) { return {nullptr, err}; }

// Wraps a provider of the instance: the instance error when the record has none.
template <class F>
featureProvider fromInstance(F f) {
  // f is captured by value, so the returned provider owns its own copy of the wrapped callable.
  return [f](const Record& d) -> dataitem::FeatureOrError {
    if (!d.HalvexInstance) return fail(g_errMissingInstance);
    return f(*d.HalvexInstance, d);
  };
}

dataitem::FeatureOrError getPlatform(const Record&) {
  return ok(features::kPlatformVelmoraCloud, "User Input");
}

// Starts from guestCpus, and a nonzero visibleCoreCount replaces it with twice that count.
// threadsPerCore == 1 then halves the result. With guestCpus 8: no features gives 8; threads 1 and
// cores 0 gives 8/2 = 4; threads 2 and cores 3 gives 6; threads 1 and cores 3 gives 6/2 = 3.
// Without an instance only guestCpus counts.
dataitem::FeatureOrError getCPUCount(const Record& d) {
  if (!d.HalvexMachineType) return fail(g_errMissingMachineType);
  int64_t count = d.HalvexMachineType->guestCpus;
  if (d.HalvexInstance && d.HalvexInstance->advancedMachineFeatures) {
    const AdvancedMachineFeatures& a = *d.HalvexInstance->advancedMachineFeatures;
    if (a.visibleCoreCount != 0) count = 2 * a.visibleCoreCount;
    if (a.threadsPerCore == 1) count /= 2;
  }
  return ok(static_cast<int32_t>(static_cast<uint32_t>(count)), "Halvex:MachineType.GuestCpus");
}

dataitem::FeatureOrError getRAMSizeBytes(const Record& d) {
  if (!d.HalvexMachineType) return fail(g_errMissingMachineType);
  // The product is taken in unsigned 64-bit before the cast. For example, 15360 MB × 1048576 =
  // 16106127360 bytes.
  return ok(static_cast<int64_t>(static_cast<uint64_t>(d.HalvexMachineType->memoryMb) * kMiB),
            "Halvex:MachineType.MemoryMb");
}

// The boot disk is the first non-null disk with boot set; without one the whole feature fails.
// Family starts as Linux and becomes Windows only when a boot-disk licence equals one of the two
// fragments as a whole text, so a full licence URL that contains a fragment stays Linux.
// Architecture comes from the first disk of any kind with a specified value, and stays empty if
// none has one.
dataitem::FeatureOrError getOS(const Instance& in, const Record&) {
  const AttachedDisk* boot = nullptr;
  for (const std::optional<AttachedDisk>& disk : in.disks) {
    if (disk && disk->boot) {
      boot = &*disk;
      break;
    }
  }
  if (!boot) return fail(g_errMissingBootDisk);
  features::GuestOSType g;
  g.Family = features::OSFamily("Linux");
  for (const std::string& licence : boot->licenses) {
    if (licence == kPublicWindowsLicenseFragment || licence == kInternalWindowsLicenseFragment) {
      g.Family = features::OSFamily("Windows");
      break;
    }
  }
  for (const std::optional<AttachedDisk>& disk : in.disks) {
    if (disk && !disk->architecture.empty() && disk->architecture != "ARCHITECTURE_UNSPECIFIED") {
      g.Architecture = disk->architecture;
      break;
    }
  }
  return ok(std::move(g), "Halvex:Instance.Disks[Boot=true].Licenses", 3);
}

// No disks give an empty collection rather than an absent one. Each ID is the disk's index in
// decimal. Sizes are GiB × 2^30, so 10 gives 10737418240 and 8000000001 gives 8589934593073741824.
dataitem::FeatureOrError getDisks(const Instance& in, const Record&) {
  auto out = features::DiskInfosCollection::Empty();
  for (const std::optional<AttachedDisk>& disk : in.disks) {
    if (!disk) continue;
    features::DiskInfo info;
    info.ID = Sprintf("%d", disk->index);
    info.Name = disk->deviceName;
    info.SizeBytes = static_cast<int64_t>(static_cast<uint64_t>(disk->diskSizeGb) * kGiB);
    out.push_back(std::move(info));
  }
  return ok(std::move(out), "Halvex:Instance.MachineType");
}

void fillTables() {
  g_errMissingInstance = NewError("missing halvex instance data");
  g_errMissingMachineType = NewError("missing halvex machine type data");
  g_errMissingBootDisk = NewError("missing halvex instance boot disk");
  // Ten rows, matching the ten entries the committed record yields. Platform, CPU count and RAM
  // read the record directly; the rest need the instance.
  const std::pair<std::string_view, featureProvider> rows[] = {
      {features::kPlatform, getPlatform},
      {features::kPlatformVMID, fromInstance([](const Instance& in, const Record&) {
         return ok(Sprintf("%d", in.id), "Halvex:Instance.Id");
       })},
      {features::kInventoryPath, fromInstance([](const Instance& in, const Record&) {
         return ok(in.selfLink, "Halvex:Instance.SelfLink");
       })},
      {features::kVMName, fromInstance([](const Instance& in, const Record&) {
         return ok(in.name, "Halvex:Instance.Name");
       })},
      {features::kLogicalCPUCount, getCPUCount},
      {features::kRAMSize, getRAMSizeBytes},
      {features::kGuestOS, fromInstance(getOS)},
      {features::kDisks, fromInstance(getDisks)},
      {features::kHVXVMLabels, fromInstance([](const Instance& in, const Record&) {
         // No labels give an empty map, never an absent one.
         features::StringMap labels = features::StringMap::Empty();
         for (const auto& [k, v] : in.labels) labels.emplace(k, v);
         return ok(std::move(labels), "Halvex:Instance.Labels");
       })},
      {features::kInstanceStatus, fromInstance([](const Instance& in, const Record&) {
         // An unknown status fails only this feature, with the conversion's error; the other
         // features are unaffected.
         Result<features::InstanceStatusType> s = convertHVXInstanceStatus(in.status);
         if (!s) return fail(s.error());
         return ok(std::move(*s), Sprintf("Halvex:Instance.Status = %s", in.status));
       })},
  };
  inventoryrecord::FillTable(g_dispatch, rows);
}

}  // namespace

// Each accessor fills the tables first. The object it returns is therefore the same one the
// providers return, and the tests compare the two for equality.
const Error& errMissingInstance() {
  InitTables();
  return g_errMissingInstance;
}
const Error& errMissingMachineType() {
  InitTables();
  return g_errMissingMachineType;
}
const Error& errMissingBootDisk() {
  InitTables();
  return g_errMissingBootDisk;
}

// Matching is exact and case-sensitive. "running" and the empty string both fall through to the
// error, as does any status not listed.
Result<features::InstanceStatusType> convertHVXInstanceStatus(std::string_view status) {
  if (status == "PROVISIONING" || status == "STAGING" || status == "RUNNING" ||
      status == "STOPPING" || status == "REPAIRING") {
    return features::InstanceStatusType("on");
  }
  if (status == "SUSPENDING" || status == "SUSPENDED" || status == "TERMINATED") {
    return features::InstanceStatusType("off");
  }
  return Errorf("unrecognised HVX Instance status %q", status);
}

void InitTables() { inventoryrecord::FillOnce<fillTables>(); }

const DispatchTableMap& DispatchTable() {
  InitTables();
  return g_dispatch;
}

// The size is checked before any decoding. A decoding error is returned unchanged as the call's
// error. Once decoding succeeds, per-feature failures live inside the returned map instead.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::span<const uint8_t> data) {
  if (Status st = inventoryrecord::CheckRecordSize(dataitem::kHVXVM, data); !st) return st.error();
  Record d;
  if (Status st = FromJSON(inventoryrecord::AsText(data), d); !st) return st.error();
  return inventoryrecord::RunTable(DispatchTable(), d);
}

Status extractHVXVMFeatures(const Context& /*ctx: nothing here logs*/,
                            const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  return inventoryrecord::AddRecordPDI(rdi, ExtractFeatures(rdi.Data), result);
}

void Register() {
  InitTables();
  RegisterFeatureExtractor(dataitem::kHVXVM, kExtractorName, extractHVXVMFeatures);
}

}  // namespace kavet::featureextractors::hvxvm
