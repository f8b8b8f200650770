// Hardware members of the full machine details: architecture and BIOS, cores, memory, the
// machine name and the power state.
#include <cstdint>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/format.h"
#include "trv/conversion/fg2trv/internal.h"
#include "util/date/date.h"

namespace kavet::fg2trv::internal {

using features::TypedValue;

std::string TimeText(const Time& t) { return FormatRFC3339(t); }

// Joins the numeric segments with dots, then appends "-prerelease" and "+metadata" when present.
// For example, segments 1, 2, 3 with prerelease "rc1" give "1.2.3-rc1". A null reference gives an
// empty string.
std::string VersionText(const features::VersionRef& v) {
  if (!v) return {};
  std::string out;
  for (size_t i = 0; i < v->Segments().size(); ++i) {
    if (i) out += '.';
    out += std::to_string(v->Segments()[i]);
  }
  if (!v->Prerelease().empty()) out += "-" + v->Prerelease();
  if (!v->Metadata().empty()) out += "+" + v->Metadata();
  return out;
}

// When the boolean feature has no value the result is empty, so the member stays unset rather than
// reading as disabled.
std::string Hyperthreading(const Context& ctx, const features::FeatureGetter& fg,
                           std::string_view id) {
  auto v = TypedValue<bool>(ctx, fg, id);
  if (!v) return {};
  return *v ? "HYPERTHREADING_STATUS_ENABLED" : "HYPERTHREADING_STATUS_DISABLED";
}

namespace {

// Negative and zero counts become 0, the same as missing ones.
int64_t NonNegative(const Context& ctx, const features::FeatureGetter& fg, std::string_view id) {
  auto v = TypedValue<int32_t>(ctx, fg, id);
  return v && *v > 0 ? *v : 0;
}

// Id prefers the BIOS name feature. Failing that, it joins vendor and version with a space only
// when both are known, e.g. "X 2.1". If every member stays empty, the whole BIOS block is omitted.
std::optional<trevanta::BiosDetails> Bios(const Context& ctx, const features::FeatureGetter& fg) {
  trevanta::BiosDetails b;
  const std::string vendor = Text(ctx, fg, features::kBIOSVendor);
  const std::string version = Text(ctx, fg, features::kBIOSVersion);
  if (auto name = TypedValue<std::string>(ctx, fg, features::kBIOSName)) {
    b.Id = *name;
  } else if (!vendor.empty() && !version.empty()) {
    b.Id = Sprintf("%s %s", vendor, version);
  }
  if (auto d = TypedValue<date::Date>(ctx, fg, features::kBIOSDate)) b.BiosReleaseDate = d->String();
  b.Manufacturer = vendor;
  b.Version = version;
  b.SmbiosUuid = Text(ctx, fg, features::kBIOSUUID);
  if (b == trevanta::BiosDetails{}) return std::nullopt;
  return b;
}

}  // namespace

std::optional<trevanta::MachineArchitectureDetails> Architecture(
    const Context& ctx, const features::FeatureGetter& fg) {
  trevanta::MachineArchitectureDetails a;
  a.CpuArchitecture = Text(ctx, fg, features::kCPUArchitecture);
  // "aarch64" in any letter case is reported as "ARM64"; other architecture names pass through
  // unchanged.
  if (EqualFoldASCII(a.CpuArchitecture, "aarch64")) a.CpuArchitecture = "ARM64";
  a.CpuName = Text(ctx, fg, features::kCPUName);
  a.CpuManufacturer = Text(ctx, fg, features::kCPUManufacturer);
  a.CpuSocketCount = NonNegative(ctx, fg, features::kCPUSocketCount);
  a.Bios = Bios(ctx, fg);
  // Only "efi" and "bios" map to a firmware type; anything else leaves it empty.
  const std::string firmware = EnumText<features::FirmwareType>(ctx, fg, features::kFirmware);
  if (firmware == "efi") a.FirmwareType = "EFI";
  if (firmware == "bios") a.FirmwareType = "BIOS";
  a.Vendor = Text(ctx, fg, features::kHardwareVendor);
  // An all-empty result returns nullopt, so the member is left out of the details.
  if (a == trevanta::MachineArchitectureDetails{}) return std::nullopt;
  return a;
}

int64_t CoreCount(const Context& ctx, const features::FeatureGetter& fg) {
  return NonNegative(ctx, fg, features::kLogicalCPUCount);
}

int64_t MemoryMb(const Context& ctx, const features::FeatureGetter& fg) {
  auto v = TypedValue<int64_t>(ctx, fg, features::kRAMSize);
  // Converts bytes to MiB by integer division: 8589934592 gives 8192, and anything under 1048576
  // gives 0.
  return v && *v > 0 ? *v / 1048576 : 0;
}

std::string MachineName(const Context& ctx, const features::FeatureGetter& fg) {
  // A VM name takes precedence whenever that feature has a value, even an empty string.
  if (auto v = TypedValue<std::string>(ctx, fg, features::kVMName)) return *v;
  return Text(ctx, fg, features::kMachineName);
}

// Unknown or missing status gives an empty power state.
std::string PowerState(const Context& ctx, const features::FeatureGetter& fg) {
  const std::string s =
      EnumText<features::InstanceStatusType>(ctx, fg, features::kInstanceStatus);
  if (s == "on") return "ACTIVE";
  if (s == "off") return "SUSPENDED";
  if (s == "pending") return "PENDING";
  if (s == "suspending") return "SUSPENDING";
  return {};
}

}  // namespace kavet::fg2trv::internal
