// The platform member of the full machine details: AWS, Azure or VMware records.
#include <optional>
#include <string>

#include "trv/conversion/fg2trv/internal.h"

namespace kavet::fg2trv::internal {

std::optional<trevanta::PlatformDetails> Platform(const Context& ctx,
                                                  const features::FeatureGetter& fg) {
  using namespace features;
  // A missing or mistyped platform feature gives empty text, which falls to the last branch and
  // returns no platform member.
  const std::string platform = EnumText<PlatformType>(ctx, fg, kPlatform);
  trevanta::PlatformDetails out;
  if (platform == "AWS") {
    trevanta::AwsEc2PlatformDetails d;
    d.Hyperthreading = Hyperthreading(ctx, fg, kAWSHyperthreading);
    d.Location = Text(ctx, fg, kAWSRegion);
    d.MachineTypeLabel = Text(ctx, fg, kAWSInstanceType);
    out.AwsEc2Details = std::move(d);
  } else if (platform == "Azure") {
    trevanta::AzureVmPlatformDetails d;
    d.Location = Text(ctx, fg, kAzureLocation);
    d.MachineTypeLabel = Text(ctx, fg, kAzureMachineType);
    d.ProvisioningState = Text(ctx, fg, kAzureProvisioningState);
    d.Hyperthreading = Hyperthreading(ctx, fg, kAzureHyperthreading);
    out.AzureVmDetails = std::move(d);
  } else if (platform == "VMware") {
    trevanta::VmwarePlatformDetails d;
    // A missing version becomes a default VersionRef, which VersionText turns into empty text.
    d.EsxVersion = VersionText(TypedValueOrDefault<VersionRef>(ctx, fg, kESXVersion, {}));
    d.EsxHyperthreading = Hyperthreading(ctx, fg, kESXCPUHyperthreadingActive);
    // Osid is set only when the guest OS feature is present; otherwise it stays at its default.
    if (auto os = TypedValueRef<GuestOSType>(ctx, fg, kGuestOS)) d.Osid = (*os)->ID.String();
    d.VcenterFolder = Text(ctx, fg, kInventoryPath);
    d.VcenterUri = Text(ctx, fg, kVCHost);
    d.VcenterVersion = VersionText(TypedValueOrDefault<VersionRef>(ctx, fg, kVCVersion, {}));
    d.VcenterVmId = Text(ctx, fg, kPlatformVMID);
    out.VmwareDetails = std::move(d);
  } else {
    // Only the three platform texts produce details; any other value leaves the member absent
    // rather than empty.
    return std::nullopt;
  }
  return out;
}

}  // namespace kavet::fg2trv::internal
