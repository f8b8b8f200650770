/*
 * Turns a vSphere guest full name into a features::GuestOSType. The full name is looked up in a
 * table built from kFullNameRows; if that fails, a key made from a Windows Server year and a
 * 64-bit marker is looked up instead. The resulting guest identifier loses its 64-bit marker, its
 * edge underscores and "Guest", and a regex splits it into an OS identifier and version digits,
 * which parseVersion turns into a version. The family comes from the VM record when that says
 * Windows or Linux. Otherwise it comes from an OS-identifier-to-family map derived from the same
 * rows. All look-ups sit in one function-local static built on first use and only read afterwards.
 */
#include "featureextractors/vsphere/guestos.h"

#include <array>
#include <regex>

#include "base/strings.h"
#include "fitassessment/features/osid.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"
#include "shared/collect/vcenter/client/client.h"

namespace kavet::featureextractors::vsphere {

namespace {

// Full name, guest identifier, family: vSphere's own guest vocabulary, grouped by family.
constexpr GuestOSNameRow kFullNameRows[] = {
    {"Microsoft Windows Server 2016 or later (64-bit)", "windows9Server64Guest", kWindowsGuest},
    {"Microsoft Windows Server 2012 (64-bit)", "windows8Server64Guest", kWindowsGuest},
    {"Microsoft Windows Server 2008 R2 (64-bit)", "windows7Server64Guest", kWindowsGuest},
    {"Microsoft Windows Server 2008 (64-bit)", "winLonghorn64Guest", kWindowsGuest},
    {"Microsoft Windows Server 2008 (32-bit)", "winLonghornGuest", kWindowsGuest},
    {"Microsoft Windows Server 2003 (64-bit)", "winNetEnterprise64Guest", kWindowsGuest},
    {"Microsoft Windows Server 2003 (32-bit)", "winNetEnterpriseGuest", kWindowsGuest},
    {"Microsoft Windows 10 (64-bit)", "windows9_64Guest", kWindowsGuest},
    {"Microsoft Windows 10 (32-bit)", "windows9Guest", kWindowsGuest},
    {"Microsoft Windows 8 (64-bit)", "windows8_64Guest", kWindowsGuest},
    {"Microsoft Windows 8 (32-bit)", "windows8Guest", kWindowsGuest},
    {"Microsoft Windows 7 (64-bit)", "windows7_64Guest", kWindowsGuest},
    {"Microsoft Windows 7 (32-bit)", "windows7Guest", kWindowsGuest},
    {"Microsoft Windows Vista (64-bit)", "winVista64Guest", kWindowsGuest},
    {"Microsoft Windows Vista (32-bit)", "winVistaGuest", kWindowsGuest},
    {"Microsoft Windows XP Professional (64-bit)", "winXPPro64Guest", kWindowsGuest},
    {"Microsoft Windows XP Professional (32-bit)", "winXPProGuest", kWindowsGuest},
    {"Microsoft Windows 2000", "win2000AdvServGuest", kWindowsGuest},
    {"Microsoft Windows NT", "winNTGuest", kWindowsGuest},
    {"Microsoft Windows 98", "win98Guest", kWindowsGuest},
    {"Microsoft Windows 95", "win95Guest", kWindowsGuest},
    {"Microsoft Windows 3.1", "win31Guest", kWindowsGuest},
    {"Microsoft MS-DOS", "dosGuest", kWindowsGuest},
    {"Microsoft Windows Server 2025 (64-bit)", "windows2022srvNext_64Guest", kWindowsGuest},
    {"Microsoft Windows Server 2022 (64-bit)", "windows2019srvNext_64Guest", kWindowsGuest},
    {"Microsoft Windows Server 2019 (64-bit)", "windows2019srv_64Guest", kWindowsGuest},
    {"Microsoft Windows Server 2016 (64-bit)", "windows9Server64Guest", kWindowsGuest},
    {"Microsoft Windows 11 (64-bit)", "windows11_64Guest", kWindowsGuest},
    {"Microsoft Windows 8.x (64-bit)", "windows8_64Guest", kWindowsGuest},
    {"Microsoft Windows 8.x (32-bit)", "windows8Guest", kWindowsGuest},

    {"Red Hat Enterprise Linux 7 (64-bit)", "rhel7_64Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 6 (64-bit)", "rhel6_64Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 6 (32-bit)", "rhel6Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 5 (64-bit)", "rhel5_64Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 5 (32-bit)", "rhel5Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 4 (64-bit)", "rhel4_64Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 4 (32-bit)", "rhel4Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 3 (64-bit)", "rhel3_64Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 3 (32-bit)", "rhel3Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 2.1", "rhel2Guest", kLinuxGuest},
    {"SUSE Linux Enterprise 12 (64-bit)", "sles12_64Guest", kLinuxGuest},
    {"SUSE Linux Enterprise 11 (64-bit)", "sles11_64Guest", kLinuxGuest},
    {"SUSE Linux Enterprise 11 (32-bit)", "sles11Guest", kLinuxGuest},
    {"SUSE Linux Enterprise 10 (64-bit)", "sles10_64Guest", kLinuxGuest},
    {"SUSE Linux Enterprise 10 (32-bit)", "sles10Guest", kLinuxGuest},
    {"SUSE Linux Enterprise 8/9 (64-bit)", "sles64Guest", kLinuxGuest},
    {"SUSE Linux Enterprise 8/9 (32-bit)", "slesGuest", kLinuxGuest},
    {"CentOS 4/5/6/7 (64-bit)", "centos64Guest", kLinuxGuest},
    {"CentOS 4/5/6 (32-bit)", "centosGuest", kLinuxGuest},
    {"Debian GNU/Linux 8 (64-bit)", "debian8_64Guest", kLinuxGuest},
    {"Debian GNU/Linux 8 (32-bit)", "debian8Guest", kLinuxGuest},
    {"Debian GNU/Linux 7 (64-bit)", "debian7_64Guest", kLinuxGuest},
    {"Debian GNU/Linux 7 (32-bit)", "debian7Guest", kLinuxGuest},
    {"Debian GNU/Linux 6 (64-bit)", "debian6_64Guest", kLinuxGuest},
    {"Debian GNU/Linux 6 (32-bit)", "debian6Guest", kLinuxGuest},
    {"Debian GNU/Linux 5 (64-bit)", "debian5_64Guest", kLinuxGuest},
    {"Debian GNU/Linux 5 (32-bit)", "debian5Guest", kLinuxGuest},
    {"Debian GNU/Linux 4 (64-bit)", "debian4_64Guest", kLinuxGuest},
    {"Debian GNU/Linux 4 (32-bit)", "debian4Guest", kLinuxGuest},
    {"SUSE openSUSE (64-bit)", "opensuse64Guest", kLinuxGuest},
    {"SUSE openSUSE (32-bit)", "opensuseGuest", kLinuxGuest},
    {"Asianux 4 (64-bit)", "asianux4_64Guest", kLinuxGuest},
    {"Asianux 4 (32-bit)", "asianux4Guest", kLinuxGuest},
    {"Asianux 3 (64-bit)", "asianux3_64Guest", kLinuxGuest},
    {"Asianux 3 (32-bit)", "asianux3Guest", kLinuxGuest},
    {"Red Hat Fedora (64-bit)", "fedora64Guest", kLinuxGuest},
    {"Red Hat Fedora (32-bit)", "fedoraGuest", kLinuxGuest},
    {"Oracle Linux 4/5/6/7 (64-bit)", "oracleLinux64Guest", kLinuxGuest},
    {"Oracle Linux 4/5/6 (32-bit)", "oracleLinuxGuest", kLinuxGuest},
    {"Ubuntu Linux (64-bit)", "ubuntu64Guest", kLinuxGuest},
    {"Ubuntu Linux (32-bit)", "ubuntuGuest", kLinuxGuest},
    {"CoreOS Linux (64-bit)", "coreos64Guest", kLinuxGuest},
    {"Other 3.x or later Linux (64-bit)", "other3xLinux64Guest", kLinuxGuest},
    {"Other 3.x or later Linux (32-bit)", "other3xLinuxGuest", kLinuxGuest},
    {"Other 2.6.x Linux (64-bit)", "other26xLinux64Guest", kLinuxGuest},
    {"Other 2.6.x Linux (32-bit)", "other26xLinuxGuest", kLinuxGuest},
    {"Other 2.4.x Linux (64-bit)", "other24xLinux64Guest", kLinuxGuest},
    {"Other 2.4.x Linux (32-bit)", "other24xLinuxGuest", kLinuxGuest},
    {"Other Linux (64-bit)", "otherLinux64Guest", kLinuxGuest},
    {"Other Linux (32-bit)", "otherLinuxGuest", kLinuxGuest},
    {"Amazon Linux 2 (64-bit)", "amazonlinux2_64Guest", kLinuxGuest},
    {"VMware Photon OS (64-bit)", "vmwarePhoton64Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 9 (64-bit)", "rhel9_64Guest", kLinuxGuest},
    {"Red Hat Enterprise Linux 8 (64-bit)", "rhel8_64Guest", kLinuxGuest},
    {"SUSE Linux Enterprise 15 (64-bit)", "sles15_64Guest", kLinuxGuest},
    {"CentOS 8 (64-bit)", "centos8_64Guest", kLinuxGuest},
    {"CentOS 7 (64-bit)", "centos7_64Guest", kLinuxGuest},
    {"CentOS 6 (64-bit)", "centos6_64Guest", kLinuxGuest},
    {"CentOS 6 (32-bit)", "centos6Guest", kLinuxGuest},
    {"CentOS 4/5 (64-bit)", "centos64Guest", kLinuxGuest},
    {"CentOS 4/5 (32-bit)", "centosGuest", kLinuxGuest},
    {"Debian GNU/Linux 12 (64-bit)", "debian12_64Guest", kLinuxGuest},
    {"Debian GNU/Linux 12 (32-bit)", "debian12Guest", kLinuxGuest},
    {"Debian GNU/Linux 11 (64-bit)", "debian11_64Guest", kLinuxGuest},
    {"Debian GNU/Linux 11 (32-bit)", "debian11Guest", kLinuxGuest},
    {"Debian GNU/Linux 10 (64-bit)", "debian10_64Guest", kLinuxGuest},
    {"Debian GNU/Linux 10 (32-bit)", "debian10Guest", kLinuxGuest},
    {"Debian GNU/Linux 9 (64-bit)", "debian9_64Guest", kLinuxGuest},
    {"Debian GNU/Linux 9 (32-bit)", "debian9Guest", kLinuxGuest},
    {"Asianux 8 (64-bit)", "asianux8_64Guest", kLinuxGuest},
    {"Asianux 7 (64-bit)", "asianux7_64Guest", kLinuxGuest},
    {"Oracle Linux 8 (64-bit)", "oracleLinux8_64Guest", kLinuxGuest},
    {"Oracle Linux 7 (64-bit)", "oracleLinux7_64Guest", kLinuxGuest},
    {"Oracle Linux 6 (64-bit)", "oracleLinux6_64Guest", kLinuxGuest},
    {"Oracle Linux 6 (32-bit)", "oracleLinux6Guest", kLinuxGuest},
    {"Oracle Linux 4/5 (64-bit)", "oracleLinux64Guest", kLinuxGuest},
    {"Oracle Linux 4/5 (32-bit)", "oracleLinuxGuest", kLinuxGuest},
    {"Other 4.x or later Linux (64-bit)", "other4xLinux64Guest", kLinuxGuest},
    {"Other 4.x or later Linux (32-bit)", "other4xLinuxGuest", kLinuxGuest},
    {"Other 3.x Linux (64-bit)", "other3xLinux64Guest", kLinuxGuest},
    {"Other 3.x Linux (32-bit)", "other3xLinuxGuest", kLinuxGuest},
    {"CentOS 4/5 or later (64-bit)", "centos64Guest", kLinuxGuest},
    {"CentOS 4/5 or later (32-bit)", "centosGuest", kLinuxGuest},
    {"Oracle Linux 4/5 or later (64-bit)", "oracleLinux64Guest", kLinuxGuest},
    {"Oracle Linux 4/5 or later (32-bit)", "oracleLinuxGuest", kLinuxGuest},
    {"Rocky Linux (64-bit)", "rockylinux_64Guest", kLinuxGuest},
    {"AlmaLinux (64-bit)", "almalinux_64Guest", kLinuxGuest},
    {"VMware CRX Pod 1 (64-bit)", "crxPod1Guest", kLinuxGuest},

    {"Apple Mac OS X 10.10 (64-bit)", "darwin14_64Guest", kDarwinGuestFamily},
    {"Apple Mac OS X 10.9 (64-bit)", "darwin13_64Guest", kDarwinGuestFamily},
    {"Apple Mac OS X 10.8 (64-bit)", "darwin12_64Guest", kDarwinGuestFamily},
    {"Apple Mac OS X 10.7 (64-bit)", "darwin11_64Guest", kDarwinGuestFamily},
    {"Apple Mac OS X 10.7 (32-bit)", "darwin11Guest", kDarwinGuestFamily},
    {"Apple Mac OS X 10.6 (64-bit)", "darwin10_64Guest", kDarwinGuestFamily},
    {"Apple Mac OS X 10.6 (32-bit)", "darwin10Guest", kDarwinGuestFamily},
    {"Apple macOS 14 (64-bit)", "darwin23_64Guest", kDarwinGuestFamily},
    {"Apple macOS 13 (64-bit)", "darwin22_64Guest", kDarwinGuestFamily},
    {"Apple macOS 12 (64-bit)", "darwin21_64Guest", kDarwinGuestFamily},
    {"Apple macOS 11 (64-bit)", "darwin20_64Guest", kDarwinGuestFamily},
    {"Apple macOS 10.15 (64-bit)", "darwin19_64Guest", kDarwinGuestFamily},
    {"Apple macOS 10.14 (64-bit)", "darwin18_64Guest", kDarwinGuestFamily},
    {"Apple macOS 10.13 (64-bit)", "darwin17_64Guest", kDarwinGuestFamily},
    {"Apple macOS 10.12 (64-bit)", "darwin16_64Guest", kDarwinGuestFamily},
    {"Apple Mac OS X 10.11 (64-bit)", "darwin15_64Guest", kDarwinGuestFamily},

    {"Oracle Solaris 11 (64-bit)", "solaris11_64Guest", kSolarisGuest},
    {"Oracle Solaris 10 (64-bit)", "solaris10_64Guest", kSolarisGuest},
    {"Oracle Solaris 10 (32-bit)", "solaris10Guest", kSolarisGuest},
    {"Sun Microsystems Solaris 9", "solaris9Guest", kSolarisGuest},
    {"Sun Microsystems Solaris 8", "solaris8Guest", kSolarisGuest},

    {"Novell NetWare 6.x", "netware6Guest", kNetwareGuest},
    {"Novell NetWare 5.1", "netware5Guest", kNetwareGuest},

    {"FreeBSD (64-bit)", "freebsd64Guest", kOtherGuestFamily},
    {"FreeBSD (32-bit)", "freebsdGuest", kOtherGuestFamily},
    {"IBM OS/2", "os2Guest", kOtherGuestFamily},
    {"SCO OpenServer 6", "openServer6Guest", kOtherGuestFamily},
    {"SCO OpenServer 5", "openServer5Guest", kOtherGuestFamily},
    {"SCO UnixWare 7", "unixWare7Guest", kOtherGuestFamily},
    {"Serenity Systems eComStation 2", "eComStation2Guest", kOtherGuestFamily},
    {"Serenity Systems eComStation 1", "eComStationGuest", kOtherGuestFamily},
    {"Other (64-bit)", "otherGuest64", kOtherGuestFamily},
    {"Other (32-bit)", "otherGuest", kOtherGuestFamily},
    {"VMware ESXi 6.5 or later", "vmkernel65Guest", kOtherGuestFamily},
    {"VMware ESXi 6.0", "vmkernel6Guest", kOtherGuestFamily},
    {"VMware ESXi 5.x", "vmkernel5Guest", kOtherGuestFamily},
    {"VMware ESX 4.x", "vmkernelGuest", kOtherGuestFamily},
    {"FreeBSD 12 or later versions (64-bit)", "freebsd12_64Guest", kOtherGuestFamily},
    {"FreeBSD 12 or later versions (32-bit)", "freebsd12Guest", kOtherGuestFamily},
    {"FreeBSD 11 (64-bit)", "freebsd11_64Guest", kOtherGuestFamily},
    {"FreeBSD 11 (32-bit)", "freebsd11Guest", kOtherGuestFamily},
    {"FreeBSD Pre-11 versions (64-bit)", "freebsd64Guest", kOtherGuestFamily},
    {"FreeBSD Pre-11 versions (32-bit)", "freebsdGuest", kOtherGuestFamily},
    {"VMware ESXi 6.x", "vmkernel65Guest", kOtherGuestFamily},
    {"VMware ESXi 7.0 or later", "vmkernel7Guest", kOtherGuestFamily},
};

// Normalised Windows Server key -> guest identifier. "windows8server" is vSphere's own spelling
// for that key (lower-case "s", no "Guest"); it still parses to "windows" 6.2.
constexpr std::pair<std::string_view, std::string_view> kNormalizedWindowsServerRows[] = {
    {"win2003", "winNetEnterpriseGuest"},
    {"win2003_64bit", "winNetEnterprise64Guest"},
    {"win2008", "winLonghornGuest"},
    {"win2008_64bit", "winLonghorn64Guest"},
    {"win2008r2_64bit", "windows7Server64Guest"},
    {"win2012", "windows8server"},
    {"win2012_64bit", "windows8Server64Guest"},
    {"win2016_64bit", "windows9Server64Guest"},
    {"win2019_64bit", "windows2019srv_64Guest"},
    {"win2022_64bit", "windows2019srvNext_64Guest"},
    {"win2025_64bit", "windows2022srvNext_64Guest"},
};

// The four look-ups are built together by buildTables and never changed after that; the compiled
// regex is a member so that deriving osIDToFamily and every later parse use the same pattern
// object.
struct Tables {
  // The key is the exact full name: case-sensitive, with no normalisation. The transparent
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, guestOSIDAndFamily, std::less<>> fullNameToID;
  std::map<std::string, std::string, std::less<>> windowsServer;
  // regex_search returns the first run of ASCII letters with the digits right after it, so "rhel7"
  // gives "rhel" and "7", and "windows2019srv" gives "windows" and "2019".
  std::regex guestIDAndVersionRegex{kGuestIDAndVersionPattern, std::regex::ECMAScript};
  // Where rows of different families share one OS identifier, the row written last decides,
  // because insert_or_assign overwrites.
  std::map<std::string, std::string, std::less<>> osIDToFamily;
};

// Declared ahead because tables() needs it while its definition, which calls parseWith, comes
// further down.
Tables buildTables();

const Tables& tables() {
  // A function-local static is initialised exactly once, even with concurrent first callers, so
  // every later call returns the same built tables.
  static const Tables t = buildTables();
  return t;
}

// Replaces non-overlapping matches from left to right; "aaa" with "aa" replaced by "b" gives "ba".
// An empty `from` would match at the same position forever, so the input is returned unchanged.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  // After each hit, pos jumps past the matched text, so inserted `to` text is never searched
  // again.
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  // Copies the tail after the last match, which is the whole string when nothing matched.
  out.append(s, pos);
  return out;
}

// Leniently: "7" is 7.0.0, "4.10" is 4.10.0; empty or unparseable text is none.
std::optional<semver::Version> lenientVersion(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = semver::NewVersion(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Trace "rhel7_64Guest": the marker goes, leaving "rhel7_" with Is64Bit set. Trimming gives
// "rhel7", nothing "Guest" remains, and the regex gives "rhel" with "7", hence version 7.0.0.
ParsedGuestOSID parseWith(const std::regex& re, std::string_view guest_id) {
  ParsedGuestOSID out;
  std::string id(guest_id);
  // "64Guest" is tried before "Guest64", and only the first marker found is removed (every
  // occurrence of it). So "abc64GuestGuest64" becomes "abcGuest64", then "abc64", and parses as
  // "abc" with version 64.0.0.
  for (std::string_view marker : {std::string_view("64Guest"), std::string_view("Guest64")}) {
    if (id.find(marker) != std::string::npos) {
      id = replaceAll(std::move(id), marker, "");
      out.Is64Bit = true;
      break;
    }
  }
  // Strips leading and trailing underscores; text that is empty or all underscores becomes empty.
  // For example, "_2019_64Guest_" leaves "_2019__" after the marker and "2019" after this step.
  const size_t first = id.find_first_not_of('_');
  id = first == std::string::npos ? std::string()
                                  : id.substr(first, id.find_last_not_of('_') - first + 1);
  // Removing "Guest" comes after the marker step, so "otherGuest64" loses "Guest64" as a marker
  // rather than just "Guest". Identifiers without any marker, like "otherGuest", still end up as
  // "other".
  id = replaceAll(std::move(id), "Guest", "");

  std::smatch m;
  // Fails only when the text has no ASCII letter. The whole stripped text then becomes the OS
  // identifier ("2019", "12345", or "" for empty input) and Version stays none.
  if (!std::regex_search(id, m, re)) {
    out.OSID = id;
    return out;
  }
  out.OSID = m[1].str();
  // The whole stripped text is passed along because parseVersion matches named Windows identifiers
  // such as "win98" on it, not on the OS identifier "win".
  out.Version = parseVersion(id, m[2].str(), out.OSID);
  return out;
}

// With insert_or_assign, a full name written twice would keep only its later row.
Tables buildTables() {
  Tables t;
  for (const GuestOSNameRow& row : kFullNameRows) {
    t.fullNameToID.insert_or_assign(
        std::string(row.FullName),
        guestOSIDAndFamily{std::string(row.GuestOSID), std::string(row.GuestOSFamily)});
  }
  for (const auto& [key, id] : kNormalizedWindowsServerRows) {
    t.windowsServer.insert_or_assign(std::string(key), std::string(id));
  }
  // Derived after the two tables above. "other" gets rows of two families; the family look-up
  // never reads that entry.
  for (const GuestOSNameRow& row : kFullNameRows) {
    t.osIDToFamily.insert_or_assign(parseWith(t.guestIDAndVersionRegex, row.GuestOSID).OSID,
                                    std::string(row.GuestOSFamily));
  }
  return t;
}

}  // namespace

// Touches the static so it is built now rather than inside the first look-up; the returned
// reference is discarded.
void InitGuestOSTables() { (void)tables(); }

// A view over the constexpr array in written order, not a copy.
std::span<const GuestOSNameRow> guestOSFullNameRows() { return kFullNameRows; }

// Each of the three accessors returns a reference into the static tables, which stays valid for
// the rest of the program.
const std::map<std::string, guestOSIDAndFamily, std::less<>>& guestOSFullNameToIDMapping() {
  return tables().fullNameToID;
}

const std::map<std::string, std::string, std::less<>>& normalizedWindowsServerValues() {
  return tables().windowsServer;
}

const std::map<std::string, std::string, std::less<>>& osIDToFamilyMapping() {
  return tables().osIDToFamily;
}

// The order matters: "or later" is removed while its blank still exists, and only ASCII spaces are
// removed, not tabs. Trace "CentOS 4/5 or later (64-bit)": "CentOS 4/5  (64-bit)", then
// "CentOS4/5(64-bit)", then "CentOS45(64bit)", then "centos45(64bit)".
std::string NormalizeOSName(std::string_view name) {
  std::string s(name);
  s = replaceAll(std::move(s), "or later", "");
  s = replaceAll(std::move(s), " ", "");
  s = replaceAll(std::move(s), "-", "");
  s = replaceAll(std::move(s), "/", "");
  // Unicode lower case: the RVTools import feeds it any cell text.
  return ToLower(s);
}

Result<std::string> findGuestOSId(std::string_view full_name) {
  const Tables& t = tables();
  // Only the table look-up uses TrimSpace; the fallback normalises and the error message quotes
  // the untrimmed input.
  if (auto it = t.fullNameToID.find(TrimSpace(full_name)); it != t.fullNameToID.end()) {
    return it->second.GuestOSID;
  }
  // The fallback reads nothing but the year and the 64-bit marker. At one position the
  // alternatives are tried in order, so "2008r2" wins over "2008".
  static const std::regex kYear("2003|2008r2|2008|2012|2016|2019|2022|2025",
                                std::regex::ECMAScript);
  // Normalising lets spaced or dashed markers count. For example, "Microsoft Windows Server 2025
  // (64 - bit)" becomes "microsoftwindowsserver2025(64bit)", giving the key "win2025_64bit".
  const std::string normalized = NormalizeOSName(full_name);
  std::smatch m;
  // A name with no year still yields "win" or "win_64bit", neither of which is a key, so it fails.
  // A name with an unlisted pairing, such as "win2016" without "_64bit", fails as well.
  std::string key = "win";
  if (std::regex_search(normalized, m, kYear)) key += m[0].str();
  if (normalized.find("64bit") != std::string::npos) key += "_64bit";
  if (auto it = t.windowsServer.find(key); it != t.windowsServer.end()) return it->second;
  // The error quotes the caller's text as given, blanks included.
  return Errorf("no guest os id for: %s", full_name);
}

ParsedGuestOSID parseGuestOSID(std::string_view guest_id) {
  // Every caller shares the one compiled regex, instead of building a std::regex on each call.
  return parseWith(tables().guestIDAndVersionRegex, guest_id);
}

// Three tiers decide the version. First, the whole stripped identifier is checked against the
// named Windows list, so "win98" gives 4.10.0. Next, for "windows", the digits 7, 8 and 9 map to
// 6.1, 6.2 and 10.0, and anything else (such as "2019" or "11") gives none. Otherwise the digits
// are taken literally, so "other26xLinux" gives 26.0.0, not 2.6, and empty digits give none.
std::optional<semver::Version> parseVersion(std::string_view stripped_id,
                                            std::string_view version_digits,
                                            std::string_view os_id) {
  // These identifiers are matched on the whole stripped text because several share the OS
  // identifier "win" and differ only in their digits or suffix. For example, "win2000AdvServ"
  // parses to "win" with the digits "2000".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kWindows = {{
      {"windowsHyperV", "0"},
      {"win31", "3.1"},
      {"winNT", "4.0"},
      {"win95", "4.0"},
      {"win98", "4.10"},
      {"winMe", "4.90"},
      {"win2000AdvServ", "5.0"},
      {"win2000Serv", "5.0"},
      {"win2000Pro", "5.0"},
      {"winXPHome", "5.1"},
      {"winXPPro", "5.1"},
      {"winNetWeb", "5.1"},
      {"winNetStandard", "5.1"},
      {"winNetEnterprise", "5.1"},
      {"winNetDatacenter", "5.1"},
      {"winNetBusiness", "5.1"},
      {"winVista", "6.0"},
      {"winLonghorn", "6.0"},
  }};
  for (const auto& [key, version] : kWindows) {
    if (key == stripped_id) return lenientVersion(version);
  }
  // For "windows" every path returns here, so digits such as "2019" from "windows2019srv" are
  // never read as a version.
  if (os_id == "windows") {
    if (version_digits == "7") return lenientVersion("6.1");
    if (version_digits == "8") return lenientVersion("6.2");
    if (version_digits == "9") return lenientVersion("10.0");
    return std::nullopt;
  }
  return lenientVersion(version_digits);
}

Result<std::string> guestOSFromVMInfo(const VMRecord* vm) {
  // The null check comes before dereferencing; findGuestOSFamily relies on this error for calls
  // without a record.
  if (vm == nullptr) return NewError("vmInfo is nil");
  auto family = ::kavet::vsphere::DetectGuestOSFamily(*vm);
  // Errors from DetectGuestOSFamily are passed on unchanged.
  if (!family) return family.error();
  if (*family == kLinuxGuest) return std::string("Linux");
  if (*family == kWindowsGuest) return std::string("Windows");
  // Every family other than linuxGuest and windowsGuest, including solarisGuest and
  // darwinGuestFamily, becomes "Other".
  return std::string("Other");
}

std::string findGuestOSFamily(std::string_view os_id, std::string_view guest_id, const VMRecord* vm,
                              const applogger::Logger& log) {
  auto fromVM = guestOSFromVMInfo(vm);
  // A failed record is only logged; the identifiers then decide. A record answering "Other" falls
  // through too, but without any log line.
  if (!fromVM) {
    log.Warning("Failed to get guest OS family from VM info, falling back to guest OS ID", "error",
                fromVM.error());
  } else if (*fromVM == "Windows" || *fromVM == "Linux") {
    return *fromVM;
  }
  // "other" is decided here because its derived map entry mixes families. The check is
  // case-sensitive, so "other26xLinuxGuest" gives "Linux" while "otherlinuxGuest" gives "Other".
  if (os_id == "other") {
    return guest_id.find("Linux") != std::string_view::npos ? "Linux" : "Other";
  }
  const auto& families = tables().osIDToFamily;
  auto it = families.find(os_id);
  // An OS identifier the rows never produced, such as "12345", gives an empty family.
  if (it == families.end()) return "";
  if (it->second == kWindowsGuest) return "Windows";
  if (it->second == kLinuxGuest) return "Linux";
  // Darwin, Solaris, NetWare and other-family identifiers all collapse to "Other".
  return "Other";
}

Status MapToGuestOSType(std::string_view full_name, const VMRecord* vm,
                        features::GuestOSType& out) {
  auto id = findGuestOSId(full_name);
  if (!id) {
    // On failure the output is reset, so a previously filled value does not survive.
    out = features::GuestOSType{};
    return id.error();
  }
  ParsedGuestOSID parsed = parseGuestOSID(*id);
  // This single default-constructed logger is shared by every call. The warning findGuestOSFamily
  // issues for a failed record goes to it, not to any caller's logger.
  static const applogger::Logger kDiscard;
  std::string family = findGuestOSFamily(parsed.OSID, *id, vm, kDiscard);

  // The reset clears fields this function does not set, such as Architecture, along with anything
  // left from earlier use of `out`.
  out = features::GuestOSType{};
  out.Family = features::OSFamily(std::move(family));
  // The ID comes from the full name, not from the guest identifier.
  out.ID = features::DetectOSID(full_name);
  // Name keeps the caller's untrimmed text, even though the look-up used the trimmed form.
  out.Name = std::string(full_name);
  out.Is64Bit = parsed.Is64Bit;
  out.Version = std::move(parsed.Version);
  return Ok();
}

}  // namespace kavet::featureextractors::vsphere
