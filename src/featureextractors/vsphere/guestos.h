// Guest OS identification: turns vSphere's guest vocabulary (a guest identifier such as
// "windows2019srv_64Guest", or a full name such as "Microsoft Windows Server 2019 (64-bit)")
// into a GuestOSType. Used by the VM data extractor, the RVTools import and the LDST extractor.
// Everything is a pure function over tables filled once (InitGuestOSTables, called at start-up;
// any first use fills them too); afterwards every function may run on many threads at once.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/semver/version.h"

namespace kavet::applogger {
class Logger;
}
namespace kavet::features {
struct GuestOSType;
}
namespace kavet::vsphere {
// The VM record as the vSphere client returns it (shared/collect/vcenter/client/client.h): the
// reference and the property tree ("name", "config", "guest", "runtime", ...). A stored
// VSphereVMData becomes one by moving its VMInfo element into Properties.
struct ObjectContent;
using VMRecord = ObjectContent;
}  // namespace kavet::vsphere

namespace kavet::featureextractors::vsphere {

using VMRecord = ::kavet::vsphere::VMRecord;

// The vSphere guest family names.
inline constexpr char kWindowsGuest[] = "windowsGuest";
inline constexpr char kLinuxGuest[] = "linuxGuest";
inline constexpr char kDarwinGuestFamily[] = "darwinGuestFamily";
inline constexpr char kSolarisGuest[] = "solarisGuest";
inline constexpr char kNetwareGuest[] = "netwareGuest";
inline constexpr char kOtherGuestFamily[] = "otherGuestFamily";

struct guestOSIDAndFamily {
  std::string GuestOSID;
  std::string GuestOSFamily;
  friend bool operator==(const guestOSIDAndFamily&, const guestOSIDAndFamily&) = default;
};

// One row of the full-name table, in the order the table is written.
struct GuestOSNameRow {
  std::string_view FullName;
  std::string_view GuestOSID;
  std::string_view GuestOSFamily;
};

// Fills the tables below once; later calls do nothing. Safe from any thread.
void InitGuestOSTables();

// The 163 known full names, in table order.
std::span<const GuestOSNameRow> guestOSFullNameRows();
// Full name -> guest identifier and family.
const std::map<std::string, guestOSIDAndFamily, std::less<>>& guestOSFullNameToIDMapping();
// Normalised Windows Server key ("win2019_64bit") -> guest identifier; the fallback for full
// names not in the table.
const std::map<std::string, std::string, std::less<>>& normalizedWindowsServerValues();
// OS identifier ("rhel", "windows") -> guest family, derived from the full-name table.
const std::map<std::string, std::string, std::less<>>& osIDToFamilyMapping();
// "([a-zA-Z]+)(\d*)": the OS identifier and its version digits.
inline constexpr char kGuestIDAndVersionPattern[] = R"(([a-zA-Z]+)(\d*))";

// What a guest identifier says.
struct ParsedGuestOSID {
  std::string OSID;                        // "windows", "rhel", "other"
  std::optional<semver::Version> Version;  // none when the identifier gives none
  bool Is64Bit = false;
};

// Fills `out` from a full name, the family from `vm` when it gives Windows or Linux (vm may be
// null). Errors: "no guest os id for: %s"; `out` is then all empty.
Status MapToGuestOSType(std::string_view full_name, const VMRecord* vm, features::GuestOSType& out);

// Removes every "or later", " ", "-" and "/" (case-sensitive, in that order), then lower-cases.
std::string NormalizeOSName(std::string_view name);

// The guest identifier of a full name: the table (trimmed name), else the Windows Server
// fallback. Error: "no guest os id for: %s".
Result<std::string> findGuestOSId(std::string_view full_name);

ParsedGuestOSID parseGuestOSID(std::string_view guest_id);

// `stripped_id` is the guest identifier without its 64-bit marker and "Guest".
std::optional<semver::Version> parseVersion(std::string_view stripped_id,
                                            std::string_view version_digits,
                                            std::string_view os_id);

// "Windows", "Linux" or "Other" from the VM record's guest family. Errors: "vmInfo is nil" and
// those of DetectGuestOSFamily.
Result<std::string> guestOSFromVMInfo(const VMRecord* vm);

// "Windows", "Linux", "Other" or "" (unknown OS identifier). The VM record's Windows or Linux
// answer wins; otherwise the identifiers decide. A record that gives no answer is logged as a
// warning on `log`.
std::string findGuestOSFamily(std::string_view os_id, std::string_view guest_id, const VMRecord* vm,
                              const applogger::Logger& log);

}  // namespace kavet::featureextractors::vsphere
