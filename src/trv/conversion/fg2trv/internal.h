// The member conversions behind Convert, shared by the package's files (not for callers).
// Each reads features through a getter and never fails: a missing or mistyped feature leaves
// its member empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cloud/trevanta/asset_frame.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/typed.h"
#include "fitassessment/features/types.h"
#include "util/net/ip.h"

namespace kavet::fg2trv::internal {

// A text feature, or empty.
inline std::string Text(const Context& ctx, const features::FeatureGetter& fg,
                        std::string_view id) {
  return features::TypedValueOrDefault<std::string>(ctx, fg, id, std::string());
}
// A text-enumeration feature's text, or empty.
template <class T>
std::string EnumText(const Context& ctx, const features::FeatureGetter& fg, std::string_view id) {
  auto v = features::TypedValue<T>(ctx, fg, id);
  return v ? v->String() : std::string();
}

// RFC 3339 with whole seconds in the value's own zone.
std::string TimeText(const Time& t);
// Segments joined by ".", then "-pre-release" and "+metadata"; empty without a version.
std::string VersionText(const features::VersionRef& v);
// "HYPERTHREADING_STATUS_ENABLED"/"..._DISABLED" from a bool feature; empty when missing.
std::string Hyperthreading(const Context& ctx, const features::FeatureGetter& fg,
                           std::string_view id);

// architecture.cpp
std::optional<trevanta::MachineArchitectureDetails> Architecture(const Context& ctx,
                                                                const features::FeatureGetter& fg);
int64_t CoreCount(const Context& ctx, const features::FeatureGetter& fg);
int64_t MemoryMb(const Context& ctx, const features::FeatureGetter& fg);
std::string MachineName(const Context& ctx, const features::FeatureGetter& fg);
std::string PowerState(const Context& ctx, const features::FeatureGetter& fg);

// disk.cpp
std::optional<trevanta::MachineDiskDetails> Disks(const Context& ctx,
                                                  const features::FeatureGetter& fg);
std::optional<trevanta::DiskPartitionDetails> DiskPartitions(const Context& ctx,
                                                             const features::FeatureGetter& fg);

// platform.cpp
std::optional<trevanta::PlatformDetails> Platform(const Context& ctx,
                                                  const features::FeatureGetter& fg);

// guestos.cpp
std::optional<trevanta::GuestOsDetails> GuestOs(const Context& ctx,
                                                const features::FeatureGetter& fg);
struct HostPort {
  net::IP ip;
  int64_t port = 0;
};
// "[fe80::1%eth0]:22" -> fe80::1 and 22; "*" is port 0.
Result<HostPort> splitIPAndPort(std::string_view text);

// network.cpp
std::string primaryMAC(const Context& ctx, const features::FeatureGetter& fg);
std::string primaryIP(const Context& ctx, const features::FeatureGetter& fg);
std::optional<trevanta::MachineNetworkDetails> networkDetails(const Context& ctx,
                                                              const features::FeatureGetter& fg);
bool IsLoopback(const net::IP& ip);
// The canonical text: dotted for IPv4 (also in IPv6 form), else the compressed IPv6 form.
std::string AddressText(const net::IP& ip);

}  // namespace kavet::fg2trv::internal
