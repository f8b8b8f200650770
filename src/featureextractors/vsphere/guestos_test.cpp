// Guest OS identification: the tables, the full-name look-up with its Windows Server fallback,
// guest identifier parsing, the family rules with and without a VM record, and the whole mapping.
#include "featureextractors/vsphere/guestos.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>

#include "base/json.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"
#include "shared/collect/vcenter/client/client.h"

namespace kavet::featureextractors::vsphere {
namespace {

using sorvicontracts::XMLElement;

XMLElement El(std::string name, std::string text = "", std::vector<XMLElement> children = {}) {
  return XMLElement{std::move(name), {}, std::move(text), std::move(children)};
}

// A VM record with an optional guest family and an optional configuration.
VMRecord VM(std::optional<std::string> family,
            std::optional<std::pair<std::string, std::string>> config = std::nullopt,
            bool with_guest = true) {
  VMRecord vm;
  vm.Obj = {"VirtualMachine", "vm-7"};
  if (with_guest) {
    XMLElement guest = El("guest");
    if (family) guest.Children.push_back(El("guestFamily", *family));
    vm.Properties.Children.push_back(std::move(guest));
  }
  if (config) {
    vm.Properties.Children.push_back(
        El("config", "", {El("guestId", config->first), El("guestFullName", config->second)}));
  }
  return vm;
}

// Keeps "<message> error=<text>" of every record.
class WarningMirror : public applogger::Mirror {
 public:
  void Log(int, const std::string& message, std::span<const applogger::Value> kv) override {
    std::string line = message;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      line += " " + kv[i].Text() + "=" +
              (kv[i + 1].error() ? kv[i + 1].error().Message() : kv[i + 1].Text());
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  void LogError(const Error& err, const std::string& message,
                std::span<const applogger::Value>) override {
    std::lock_guard lock(mu_);
    lines_.push_back(message + " error=" + err.Message());
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

applogger::Logger RecordingLogger(const std::shared_ptr<WarningMirror>& mirror) {
  const applogger::Option opts[] = {applogger::WithCloudLogger(mirror),
                                    applogger::WithVerbosity(3)};
  return applogger::New(filelogger::Handle(), "", {}, opts);
}

std::string VersionText(const std::optional<semver::Version>& v) {
  return v ? v->String() : "none";
}

TEST(GuestOSTablesTest, SizesAndDerivedFamilies) {
  InitGuestOSTables();
  EXPECT_EQ(guestOSFullNameRows().size(), 163u);
  // No full name is written twice, so the map keeps every row.
  EXPECT_EQ(guestOSFullNameToIDMapping().size(), 163u);
  EXPECT_EQ(normalizedWindowsServerValues().size(), 11u);
  EXPECT_EQ(normalizedWindowsServerValues().at("win2012"), "windows8server");

  const std::map<std::string, std::set<std::string>> want = {
      {kWindowsGuest,
       {"dos", "win", "winLonghorn", "winNT", "winNetEnterprise", "winVista", "winXPPro",
        "windows"}},
      {kLinuxGuest,
       {"almalinux", "amazonlinux", "asianux", "centos", "coreos", "crxPod", "debian", "fedora",
        "opensuse", "oracleLinux", "otherLinux", "rhel", "rockylinux", "sles", "ubuntu",
        "vmwarePhoton"}},
      {kOtherGuestFamily, {"eComStation", "freebsd", "openServer", "os", "unixWare", "vmkernel"}},
      {kDarwinGuestFamily, {"darwin"}},
      {kSolarisGuest, {"solaris"}},
      {kNetwareGuest, {"netware"}},
  };
  const auto& got = osIDToFamilyMapping();
  // The 33 above and "other", whose rows disagree and whose entry is never read.
  EXPECT_EQ(got.size(), 34u);
  EXPECT_TRUE(got.contains("other"));
  for (const auto& [family, ids] : want) {
    for (const std::string& id : ids) {
      auto it = got.find(id);
      ASSERT_NE(it, got.end()) << id;
      EXPECT_EQ(it->second, family) << id;
    }
  }
}

TEST(GuestOSTablesTest, NormalizeOSName) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"CentOS 4/5 or later (64-bit)", "centos45(64bit)"},
      // Only the lower-case form is removed.
      {"Microsoft Windows Server 2016 Or Later (64-bit)",
       "microsoftwindowsserver2016orlater(64bit)"},
      {"Other 3.x or later Linux (32-bit)", "other3.xlinux(32bit)"},
      // "or later" goes before the blanks, so a dash between the words keeps them.
      {"FreeBSD or-later", "freebsdorlater"},
      {"for lateral", "fal"},
      {"  A-B/C\tD  ", "abc\td"},
      // clang-format off
      {"\xC3\x89" "cole OS/\xC3\x87", "\xC3\xA9" "coleos\xC3\xA7"},  // "École OS/Ç"
      {"A\xFF" "B", "a\xFF" "b"},  // invalid bytes stay
      // clang-format on
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeOSName(c.in), c.want) << c.in;
}

TEST(GuestOSIdTest, TableThenWindowsServerFallback) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: "no guest os id for: <name>"
  };
  const Case cases[] = {
      // The table is searched with the trimmed name.
      {"Ubuntu Linux (64-bit)", "ubuntu64Guest"},
      {" Ubuntu Linux (64-bit) ", "ubuntu64Guest"},
      {"\tCentOS 8 (64-bit)\n", "centos8_64Guest"},
      {"Microsoft Windows Server 2019 (64-bit)", "windows2019srv_64Guest"},
      {"VMware ESXi 7.0 or later", "vmkernel7Guest"},
      // Not in the table: the year and the 64-bit marker decide.
      {"Microsoft Windows Server 2022 Datacenter (64-bit)", "windows2019srvNext_64Guest"},
      {"Microsoft Windows Server 2012 R2 (64-bit)", "windows8Server64Guest"},  // no 2012 R2 key
      {"Microsoft Windows Server 2012", "windows8server"},
      {"Windows Server 2008 R2 Enterprise 64bit", "windows7Server64Guest"},  // 2008r2 before 2008
      {"Windows Server 2008 Standard", "winLonghornGuest"},
      {"Windows 2003 upgraded to 2019 (64-bit)", "winNetEnterprise64Guest"},  // leftmost year
      {"Microsoft Windows Server 2016 Or Later (64-bit)", "windows9Server64Guest"},
      {"Microsoft Windows Server 2025 (64 - bit)", "windows2022srvNext_64Guest"},
      // Any name with a year is taken for Windows Server.
      {"Acme Linux 2019 (64-bit)", "windows2019srv_64Guest"},
      // A key the fallback table does not have.
      {"Microsoft Windows Server 2008 R2", nullptr},
      {"Microsoft Windows Server 2016 (32-bit)", nullptr},
      {"Microsoft Windows 10 Pro", nullptr},
      {"ubuntu linux (64-bit)", nullptr},  // the table is case-sensitive
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = findGuestOSId(c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), std::string("no guest os id for: ") + c.name);
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(GuestOSIdTest, ParseGuestOSID) {
  struct Case {
    const char* id;
    const char* osID;
    const char* version;  // normalised text, or "none"
    bool is64;
  };
  const Case cases[] = {
      {"windows2019srv_64Guest", "windows", "none", true},  // four digits
      {"windows9Server64Guest", "windows", "10.0.0", true},
      {"windows9_64Guest", "windows", "10.0.0", true},
      {"windows11_64Guest", "windows", "none", true},
      {"windows7Server64Guest", "windows", "6.1.0", true},
      {"windows8server", "windows", "6.2.0", false},  // the fallback's own spelling
      {"windows2022srvNext_64Guest", "windows", "none", true},
      {"win2000AdvServGuest", "win", "5.0.0", false},
      {"winLonghorn64Guest", "winLonghorn", "6.0.0", true},
      {"winNetEnterpriseGuest", "winNetEnterprise", "5.1.0", false},
      {"win98Guest", "win", "4.10.0", false},
      {"win31Guest", "win", "3.1.0", false},
      {"winNTGuest", "winNT", "4.0.0", false},
      {"winMeGuest", "winMe", "4.90.0", false},
      {"windowsHyperVGuest", "windowsHyperV", "0.0.0", false},
      {"dosGuest", "dos", "none", false},
      {"rhel7_64Guest", "rhel", "7.0.0", true},
      {"rockylinux_64Guest", "rockylinux", "none", true},
      {"other3xLinux64Guest", "other", "3.0.0", true},
      {"other26xLinuxGuest", "other", "26.0.0", false},
      {"otherGuest64", "other", "none", true},
      {"otherGuest", "other", "none", false},
      {"darwin14_64Guest", "darwin", "14.0.0", true},
      {"vmkernel65Guest", "vmkernel", "65.0.0", false},
      {"crxPod1Guest", "crxPod", "1.0.0", false},
      // "64Guest" is tried first and removed everywhere; "Guest64" then stays a "64" run.
      {"abc64Guest64Guest", "abc", "none", true},
      {"abc64GuestGuest64", "abc", "64.0.0", true},
      // Digits only: no match, the whole stripped text is the identifier.
      {"12345", "12345", "none", false},
      {"_2019_64Guest_", "2019", "none", true},
      {"", "", "none", false},
  };
  for (const Case& c : cases) {
    ParsedGuestOSID got = parseGuestOSID(c.id);
    EXPECT_EQ(got.OSID, c.osID) << c.id;
    EXPECT_EQ(VersionText(got.Version), c.version) << c.id;
    EXPECT_EQ(got.Is64Bit, c.is64) << c.id;
  }
}

TEST(GuestOSFamilyTest, FromVMInfo) {
  auto nil = guestOSFromVMInfo(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "vmInfo is nil");

  struct Case {
    VMRecord vm;
    const char* want;  // nullptr: the error
    const char* error;
  };
  const Case cases[] = {
      {VM("linuxGuest"), "Linux", ""},
      {VM("windowsGuest"), "Windows", ""},
      {VM("solarisGuest"), "Other", ""},
      {VM("darwinGuestFamily"), "Other", ""},
      {VM(std::nullopt, std::pair{"winXPProGuest", ""}), "Windows", ""},
      {VM(std::nullopt, std::pair{"vmkernel7Guest", ""}), "Other", ""},
      {VM(std::nullopt, std::pair{"otherGuest", "Other (32-bit)"}), "Linux", ""},
      {VM(std::nullopt, std::nullopt, false), nullptr,
       "DetectGuestOSFamily for \"vm-7\": guest details is nil"},
      {VM(std::nullopt), nullptr, "DetectGuestOSFamily for \"vm-7\": vm config is nil"},
  };
  for (const Case& c : cases) {
    auto got = guestOSFromVMInfo(&c.vm);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(GuestOSFamilyTest, RecordFirstThenIdentifiers) {
  const std::string warning =
      "Failed to get guest OS family from VM info, falling back to guest OS ID error=";
  struct Case {
    const char* osID;
    const char* guestID;
    std::optional<VMRecord> vm;
    const char* want;
    std::string logged;  // "" when nothing is logged
  };
  const Case cases[] = {
      // Without a record: the warning, then the identifiers.
      {"windows", "windows9_64Guest", std::nullopt, "Windows", warning + "vmInfo is nil"},
      {"dos", "dosGuest", std::nullopt, "Windows", warning + "vmInfo is nil"},
      {"rhel", "rhel7_64Guest", std::nullopt, "Linux", warning + "vmInfo is nil"},
      {"other", "other26xLinuxGuest", std::nullopt, "Linux", warning + "vmInfo is nil"},
      {"other", "otherGuest64", std::nullopt, "Other", warning + "vmInfo is nil"},
      {"other", "otherlinuxGuest", std::nullopt, "Other", warning + "vmInfo is nil"},
      {"solaris", "solaris11_64Guest", std::nullopt, "Other", warning + "vmInfo is nil"},
      {"12345", "12345", std::nullopt, "", warning + "vmInfo is nil"},
      // The record's Windows or Linux answer wins whatever the identifier says.
      {"windows", "windows9_64Guest", VM("linuxGuest"), "Linux", ""},
      {"12345", "12345", VM("windowsGuest"), "Windows", ""},
      // "Other" from the record is no answer: the identifiers decide, nothing is logged.
      {"solaris", "solaris10Guest", VM("solarisGuest"), "Other", ""},
      {"rhel", "rhel8_64Guest", VM("solarisGuest"), "Linux", ""},
      {"12345", "12345", VM("netwareGuest"), "", ""},
      // A record that fails: its error is logged, then the identifiers.
      {"ubuntu", "ubuntu64Guest", VM(std::nullopt, std::nullopt, false), "Linux",
       warning + "DetectGuestOSFamily for \"vm-7\": guest details is nil"},
  };
  for (const Case& c : cases) {
    auto mirror = std::make_shared<WarningMirror>();
    const applogger::Logger log = RecordingLogger(mirror);
    const std::string got = findGuestOSFamily(c.osID, c.guestID, c.vm ? &*c.vm : nullptr, log);
    EXPECT_EQ(got, c.want) << c.guestID;
    const std::vector<std::string> lines = mirror->Lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.guestID;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.logged}) << c.guestID;
    }
  }
}

TEST(MapToGuestOSTypeTest, FullNames) {
  struct Case {
    const char* name;
    std::optional<VMRecord> vm;
    const char* family;
    const char* id;  // DetectOSID of the full name
    bool is64;
    const char* version;
  };
  const Case cases[] = {
      // Blanks around a table name: found trimmed, Name keeps them.
      {" Ubuntu Linux (64-bit) ", std::nullopt, "Linux", "Ubuntu", true, "none"},
      {"Microsoft Windows Server 2012 R2 (64-bit)", std::nullopt, "Windows", "", true, "6.2.0"},
      {"Microsoft Windows Server 2019 (64-bit)", std::nullopt, "Windows", "", true, "none"},
      {"Red Hat Enterprise Linux 8 (64-bit)", std::nullopt, "Linux", "RedHat", true, "8.0.0"},
      {"Other 2.6.x Linux (32-bit)", std::nullopt, "Linux", "", false, "26.0.0"},
      {"FreeBSD 11 (64-bit)", std::nullopt, "Other", "", true, "11.0.0"},
      {"Novell NetWare 6.x", std::nullopt, "Other", "", false, "6.0.0"},
      // The record's family wins over the name's.
      {"Microsoft Windows 10 (64-bit)", VM("linuxGuest"), "Linux", "", true, "10.0.0"},
  };
  for (const Case& c : cases) {
    features::GuestOSType got;
    ASSERT_TRUE(MapToGuestOSType(c.name, c.vm ? &*c.vm : nullptr, got)) << c.name;
    EXPECT_EQ(got.Family.String(), c.family) << c.name;
    EXPECT_EQ(got.ID.String(), c.id) << c.name;
    EXPECT_EQ(got.Name, c.name);
    EXPECT_EQ(got.Is64Bit, c.is64) << c.name;
    EXPECT_EQ(VersionText(got.Version), c.version) << c.name;
    EXPECT_EQ(got.Architecture, "");
  }

  // The stored form, as the driver prints it.
  features::GuestOSType got;
  ASSERT_TRUE(MapToGuestOSType("Microsoft Windows Server 2012 R2 (64-bit)", nullptr, got));
  EXPECT_EQ(*ToJSON(got),
            R"j({"Family":"Windows","ID":"","Name":"Microsoft Windows Server 2012 R2 (64-bit)",)j"
            R"j("Is64Bit":true,"Version":"6.2.0","Architecture":""})j");
}

TEST(MapToGuestOSTypeTest, UnknownNameLeavesAllEmpty) {
  features::GuestOSType got;
  ASSERT_TRUE(MapToGuestOSType("Ubuntu Linux (64-bit)", nullptr, got));
  Status st = MapToGuestOSType("Microsoft Windows Server 2008 R2", nullptr, got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no guest os id for: Microsoft Windows Server 2008 R2");
  EXPECT_EQ(*ToJSON(got), *ToJSON(features::GuestOSType{}));
}

}  // namespace
}  // namespace kavet::featureextractors::vsphere
