/*
 * Tests the RVTools workbook extractor by building .xlsx bytes in memory or from two external
 * fixture writers, running the extractor with a recording log mirror, and checking the parsed VM,
 * ESX and VCenter items, their features with evidence and confidence, the relations between them
 * and the logged sheet errors. In-memory workbooks hold only inline-string cells and are zipped by
 * the archive builder; a raw map can replace one sheet's XML to feed damaged parts. Outcome keeps
 * one run and offers lookups by item type, relation type, feature value and log suffix. Summary
 * flattens a run into sorted lines, so the two fixture writers' workbooks can be compared whole.
 * The last test calls the per-column processors and the integer conversion directly.
 */
#include "featureextractors/rvtools/rvtools.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "featureextractors/fingerprints/fingerprints.h"
#include "featureextractors/powershell/testing/winarch_builder.h"
#include "featureextractors/rvtools/testing/fixture.h"
#include "featureextractors/testutil_test.h"
#include "featureextractors/vsphere/guestos.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::rvtools {
namespace {

using features::FeaturePtr;
using testutil::RecordingContext;
using testutil::RecordingMirror;
using Grid = std::vector<std::vector<std::string>>;  // an empty row is left out of the sheet
using Sheets = std::vector<std::pair<std::string, Grid>>;

// Converts a zero-based column index to letters in bijective base 26: n starts at c+1, each step
// prepends 'A'+(n-1)%26 and moves on to (n-1)/26. Example: c=27 gives n=28, letter 'B' (27%26=1),
// then n=1, letter 'A', then n=0, so "AB".
std::string ColumnName(size_t c) {
  std::string s;
  for (size_t n = c + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), char('A' + (n - 1) % 26));
  return s;
}

// Escapes only ampersand and less-than, which is all that XML element text needs; the result is
// used only inside the <t> text of a cell.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

// A workbook of inline strings; empty cells and empty rows are left out.
// raw: sheet titles whose part is the given XML instead of the grid's.
std::string Workbook(const Sheets& sheets, const std::map<std::string, std::string>& raw = {}) {
  // Collects the archive entries: one worksheet part per sheet, then the workbook part and its
  // relationships part.
  powershell::testing::Entries parts;
  std::string book =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  // Sheet i gets relationship id rId(i+1), sheetId i+1 and part sheet(i+1).xml, so the workbook,
  // its relationships and the worksheet entries agree by position.
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) +
            "\" r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "worksheet\" Target=\"worksheets/sheet" + std::to_string(i + 1) + ".xml\"/>";
    std::string xml =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
    const Grid& g = sheets[i].second;
    for (size_t r = 0; r < g.size(); ++r) {
      if (g[r].empty()) continue;
      // The row number is the grid index plus one even when earlier rows were skipped, so a
      // left-out row leaves a gap in the r attributes.
      xml += "<row r=\"" + std::to_string(r + 1) + "\">";
      for (size_t c = 0; c < g[r].size(); ++c) {
        if (g[r][c].empty()) continue;
        // Cell reference from column letters and row number, e.g. grid cell [1][2] becomes "C2".
        xml += "<c r=\"" + ColumnName(c) + std::to_string(r + 1) + "\" t=\"inlineStr\"><is><t>" +
               Escape(g[r][c]) + "</t></is></c>";
      }
      xml += "</row>";
    }
    xml += "</sheetData></worksheet>";
    // The raw override replaces only the XML; the part name and relationship stay, so a damaged
    // part still sits where the workbook points.
    if (auto it = raw.find(sheets[i].first); it != raw.end()) xml = it->second;
    parts.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", xml});
  }
  parts.push_back({"xl/workbook.xml", book + "</sheets></workbook>"});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  return powershell::testing::BuildArchive(powershell::testing::Kind::kZip, parts);
}

// Header of a minimal vInfo sheet; InfoRow fills the same eleven columns in this order.
const std::vector<std::string> kInfoHeader = {"VM", "VM ID", "VM UUID",
                                              "OS according to the configuration file",
                                              "Firmware", "Path", "Powerstate", "Host",
                                              "VI SDK Server", "VI SDK UUID", "VI SDK API Version"};

// Every row carries the same vCenter server, UUID and API version, the VM ID "vm-" plus the name,
// and a .vmx path under datastore "ds".
std::vector<std::string> InfoRow(const std::string& name, const std::string& uuid,
                                 const std::string& host, const std::string& power = "poweredOn") {
  return {name, "vm-" + name, uuid, "Ubuntu Linux (64-bit)", "bios",
          "[ds] " + name + "/" + name + ".vmx", power, host, "vc.velmora.example", "vc-uuid-1",
          "7.0.3"};
}

// One extractor run: the returned status, the result that collects parsed items and relations, and
// the mirror that records log lines; every lookup scans these linearly.
struct Outcome {
  Status status;
  std::shared_ptr<ExtractionResult> result;
  std::shared_ptr<RecordingMirror> mirror;

  std::vector<dataitem::ParsedDataItemPtr> Items(std::string_view type) const {
    std::vector<dataitem::ParsedDataItemPtr> out;
    for (const auto& p : result->PDIs()) {
      if (p->ParsedDataType == type) out.push_back(p);
    }
    return out;
  }
  size_t Relations(std::string_view type) const {
    size_t n = 0;
    // Adds the comparison as 0 or 1, counting relations of exactly this type.
    for (const auto& r : result->PDIRelations()) n += r.Type == type;
    return n;
  }
  // The item whose feature `id` holds the text `value`.
  dataitem::ParsedDataItemPtr Find(std::string_view id, std::string_view value) const {
    // Returns the first item whose feature is present, holds a string and equals value; items
    // whose feature failed or holds another type are passed over, and nullptr means no match.
    for (const auto& p : result->PDIs()) {
      auto f = p->Features.Get(Background(), id);
      // The lookup result and the pointer it holds must both be set before the value is read.
      if (f && *f && (*f)->Value.Get<std::string>() && *(*f)->Value.Get<std::string>() == value) {
        return p;
      }
    }
    return nullptr;
  }
  size_t Logs(std::string_view message) const {
    size_t n = 0;
    // Matches by suffix, so any leading text in a record's message is ignored.
    for (const auto& r : mirror->Records()) n += std::string_view(r.message).ends_with(message);
    return n;
  }
  // True only when a record with that message suffix carries a pair element exactly equal to
  // value; elements are compared whole, not by substring.
  bool Logged(std::string_view message, std::string_view value) const {
    for (const auto& r : mirror->Records()) {
      if (!std::string_view(r.message).ends_with(message)) continue;
      for (const auto& p : r.pairs) {
        if (p == value) return true;
      }
    }
    return false;
  }
};

// Runs the extractor function directly on a parentless RVTools raw item with a fresh mirror; the
// result is kept even when the status fails, so tests can inspect partial output.
Outcome Extract(const std::string& xlsx) {
  Outcome run;
  run.mirror = std::make_shared<RecordingMirror>();
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kRVTools, Bytes(xlsx.begin(), xlsx.end()));
  run.result = std::make_shared<ExtractionResult>(rdi);
  run.status = extractor(RecordingContext(run.mirror), *rdi, *run.result);
  return run;
}

// A null item and a failed lookup both give nullptr; ErrorOf tells them apart.
FeaturePtr Feature(const dataitem::ParsedDataItemPtr& pdi, std::string_view id) {
  if (!pdi) return nullptr;
  auto f = pdi->Features.Get(Background(), id);
  return f ? *f : nullptr;
}

// An empty string means the feature is present, "<no item>" means no item was given, otherwise it
// is the failed lookup's message.
std::string ErrorOf(const dataitem::ParsedDataItemPtr& pdi, std::string_view id) {
  if (!pdi) return "<no item>";
  auto f = pdi->Features.Get(Background(), id);
  return f ? std::string() : f.error().Message();
}

// Gives nullptr when the item, the feature or a value of type T is missing, so one ASSERT covers
// all three.
template <class T>
const T* ValueOf(const dataitem::ParsedDataItemPtr& pdi, std::string_view id) {
  FeaturePtr f = Feature(pdi, id);
  return f ? f->Value.Get<T>() : nullptr;
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string rather
// than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id in the name keeps test processes running side by side from sharing one file.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          (name + "-" + std::to_string(::getpid()) + ".xlsx"))
      .string();
}

// Probes by importing the module with the system Python; when that fails and CI is exactly "true",
// a non-fatal failure is recorded so the skip cannot pass unnoticed, elsewhere it only returns
// false.
bool HaveOpenpyxl() {
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") {
    ADD_FAILURE() << "python3-openpyxl is missing (scripts/install-deps.sh installs it)";
  }
  return false;
}

// The workbook of scripts/fixtures/rvtools_gen.py (Debian's openpyxl).
std::string PythonFixture(int vms, const std::string& badMac = "") {
  const std::string path = TempPath("rvtools-py");
  // The generator command comes from a build-time macro; the path is single-quoted and followed by
  // the VM count and the optional --bad-mac name.
  std::string cmd = std::string(KAVET_RVTOOLS_GEN) + " '" + path + "' " + std::to_string(vms);
  if (!badMac.empty()) cmd += " --bad-mac " + badMac;
  // EXPECT rather than ASSERT because the helper returns a value; after a failed command it still
  // reads whatever is at the path.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string data = ReadFile(path);
  // Only the bytes are returned; the temporary file is removed right after reading.
  std::remove(path.c_str());
  return data;
}

std::string LxwFixture(int vms, const std::string& badMac = "") {
  const std::string path = TempPath("rvtools-lxw");
  // Same options as the Python generator: VM count and the VM whose second MAC is left empty.
  Status st = testing::WriteFixture(path, {vms, badMac});
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  std::string data = ReadFile(path);
  std::remove(path.c_str());
  return data;
}

// What the import made of a workbook, one line per item feature, for comparing two runs.
std::vector<std::string> Summary(const Outcome& run) {
  std::vector<std::string> out;
  for (const auto& p : run.result->PDIs()) {
    // The key is the item type plus the first present of platform VM id, vCenter UUID or ESX
    // MORef, else "?", so VMs, vCenters and hosts of two runs line up whatever their order.
    const std::string key =
        p->ParsedDataType + "/" +
        (ValueOf<std::string>(p, features::kPlatformVMID) ? *ValueOf<std::string>(p, features::kPlatformVMID)
         : ValueOf<std::string>(p, features::kVCUUID)     ? *ValueOf<std::string>(p, features::kVCUUID)
         : ValueOf<std::string>(p, features::kESXMORef)   ? *ValueOf<std::string>(p, features::kESXMORef)
                                                          : std::string("?"));
    for (const auto& [id, fe] : p->Features) {
      // Each entry resolves to a feature or an error and both are printed, so a feature that fails
      // in one run only shows as a difference.
      auto [f, err] = fe->Get();
      out.push_back(key + " " + id + " = " +
                    (f ? f->Value.String() + " | " + f->Evidence + " | " + std::to_string(f->Confidence)
                       : "error " + err.Message()));
    }
  }
  // Sorting removes any dependence on item and feature iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

// The three-VM workbook of both writers, read through a registry so that the fingerprints are
// added as in a real extraction.
TEST(RVToolsTest, FixtureWorkbookGivesItemsFeaturesAndRelations) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is missing";
  const Outcome run = Extract(PythonFixture(3));
  ASSERT_TRUE(run.status.has_value()) << run.status.error().Message();
  EXPECT_EQ(run.Items("VM").size(), 3u);  // "ghost" after the empty row is not read
  EXPECT_EQ(run.Items("ESX").size(), 2u);
  EXPECT_EQ(run.Items("VCenter").size(), 1u);
  // Three VCenterOfESX relations with only two hosts: as in the fifty-VM test, one is counted per
  // VM row rather than per host.
  EXPECT_EQ(run.Relations("VCenterOfESX"), 3u);
  EXPECT_EQ(run.Relations("VCenterOfVM"), 3u);
  EXPECT_EQ(run.Relations("ESXOfVM"), 3u);
  EXPECT_EQ(run.Logs("Error processing sheet"), 0u);

  const auto web00 = run.Find(features::kVMName, "web00");
  ASSERT_TRUE(web00);
  ASSERT_TRUE(ValueOf<int64_t>(web00, features::kRAMSize));
  // web00 has 4096 MiB in vMemory; 4096 × 1048576 = 4294967296 bytes.
  EXPECT_EQ(*ValueOf<int64_t>(web00, features::kRAMSize), 4294967296);
  EXPECT_EQ(*ValueOf<int64_t>(web00, features::kLogicalCPUCount), 2);
  // Evidence has the form "sheet : [columns]".
  EXPECT_EQ(Feature(web00, features::kLogicalCPUCount)->Evidence, "vCPU : [CPUs]");
  EXPECT_EQ(Feature(web00, features::kVMMORef)->Evidence, "vInfo : [VM ID]");
  EXPECT_EQ(Feature(web00, features::kGuestToolsVersion)->Confidence, 3);
  // The directory part of "[datastore1] web00/web00.vmx".
  EXPECT_EQ(*ValueOf<std::string>(web00, features::kVSphereStoragePath), "[datastore1] web00");
  const auto* nics = ValueOf<features::NICsCollection>(web00, features::kNICs);
  ASSERT_TRUE(nics);
  ASSERT_EQ(nics->size(), 2u);
  // web00's first vNetwork row is connected, its second is not.
  EXPECT_TRUE((*nics)[0].IsUp);
  EXPECT_FALSE((*nics)[1].IsUp);
  // The fixture's MAC for VM 0, NIC 0: index bytes 00:00, last byte 01.
  EXPECT_EQ((*nics)[0].MACAddress.String(), "00:50:56:00:00:01");
  EXPECT_EQ(Feature(web00, features::kNICs)->Evidence, "vNetwork : [Connected Mac Address]");
  EXPECT_EQ(Feature(web00, features::kNICs)->Confidence, 2);
  const auto* ips = ValueOf<features::IPAddressesCollection>(web00, features::kIPAddresses);
  ASSERT_TRUE(ips);
  EXPECT_EQ(ips->Strings(),
            (std::vector<std::string>{"10.0.0.10", "10.0.0.11", "fe80::250:56ff:fe00:2"}));
  const auto* disks = ValueOf<features::DiskInfosCollection>(web00, features::kDisks);
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ((*disks)[0]->Name, "Hard disk 1 (40 GiB)");
  // 40960 MiB × 1048576 = 42949672960 bytes, shown as 40 GiB in the name.
  EXPECT_EQ((*disks)[0]->SizeBytes, 42949672960);
  EXPECT_EQ((*disks)[0]->InterfaceType, features::DiskInterfaceType("scsi"));
  EXPECT_FALSE((*disks)[0]->IsShared);
  const auto* os = ValueOf<features::GuestOSType>(web00, features::kGuestOS);
  ASSERT_TRUE(os);
  // web00's configured OS is the 64-bit Windows Server entry.
  EXPECT_EQ(os->Family, features::OSFamily("Windows"));
  EXPECT_TRUE(os->Is64Bit);
  EXPECT_EQ(Feature(web00, features::kGuestOS)->Confidence, 2);
  const FeaturePtr platform = Feature(web00, features::kPlatform);
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->Value.String(), "VMware");
  EXPECT_EQ(platform->Evidence, "Source=RVTools");
  EXPECT_EQ(platform->Confidence, 4);
  // vCD rows come before vUSB rows; vUSB rows are floppies.
  const auto* media = ValueOf<features::MediaDevicesCollection>(web00, features::kMediaDevices);
  ASSERT_TRUE(media);
  ASSERT_EQ(media->size(), 2u);
  EXPECT_EQ((*media)[0].Type, features::MediaType("cdrom"));
  EXPECT_EQ((*media)[1].Type, features::MediaType("floppy"));
  EXPECT_EQ((*media)[1].Name, "USB 1");
  // A floppy made from a vUSB row gets the device node as Name and an empty ID.
  EXPECT_EQ((*media)[1].ID, "");

  const auto web02 = run.Find(features::kVMName, "web02");
  // web02 is index 2, and 2 % 3 == 2 makes it poweredOff, read as "off".
  EXPECT_EQ(Feature(web02, features::kInstanceStatus)->Value.String(), "off");
  EXPECT_EQ((*ValueOf<features::DiskInfosCollection>(web02, features::kDisks))[0]->InterfaceType,
            features::DiskInterfaceType("unknown"));  // NVMe

  // Both hosts' "VMware ESXi 7.0.3 build-…" cells reduce to 7.0.3.
  for (const auto& esx : run.Items("ESX")) {
    const FeaturePtr v = Feature(esx, features::kESXVersion);
    ASSERT_TRUE(v) << ErrorOf(esx, features::kESXVersion);
    EXPECT_EQ(v->Value.String(), "7.0.3");
    EXPECT_EQ(v->Confidence, 5);
  }
  const auto vc = run.Items("VCenter");
  ASSERT_EQ(vc.size(), 1u);
  // The vCenter version comes from the VI SDK API Version column.
  EXPECT_EQ(Feature(vc[0], features::kVCVersion)->Value.String(), "7.0.3");

  // The twin written through libxlsxwriter gives the very same items.
  EXPECT_EQ(Summary(run), Summary(Extract(LxwFixture(3))));
}

// Decision A3: an empty "Mac Address" on one row drops that NIC only; the item keeps its other
// NIC and with it its NIC fingerprint.
TEST(RVToolsTest, BadMacRowIsSkippedAndTheFingerprintStays) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is missing";
  // "web01" leaves the Mac Address cell of web01's second vNetwork row empty.
  const std::string xlsx = PythonFixture(3, "web01");
  Registry reg;
  // Going through the registry yields one result for the one extractor registered under the
  // RVTools type.
  reg.Register(dataitem::kRVTools, kExtractorName, extractor);
  auto mirror = std::make_shared<RecordingMirror>();
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kRVTools, Bytes(xlsx.begin(), xlsx.end()));
  const auto results = reg.Extract(RecordingContext(mirror), rdi);
  ASSERT_EQ(results.size(), 1u);
  dataitem::ParsedDataItemPtr web01;
  for (const auto& p : results[0]->PDIs()) {
    const auto* name = ValueOf<std::string>(p, features::kVMName);
    if (name && *name == "web01") web01 = p;
  }
  ASSERT_TRUE(web01);
  const auto* nics = ValueOf<features::NICsCollection>(web01, features::kNICs);
  ASSERT_TRUE(nics) << ErrorOf(web01, features::kNICs);
  EXPECT_EQ(nics->size(), 1u);
  // The NIC fingerprint is still added because one NIC of web01 parsed.
  EXPECT_TRUE(web01->Features.contains(fingerprints::kFingerprintNICs));
  bool logged = false;
  for (const auto& r : mirror->Records()) {
    logged |= r.message.ends_with("Skipping row of a collection feature");
  }
  EXPECT_TRUE(logged);
}

TEST(RVToolsTest, FiftyVMsOnOneHostGiveFiftyRelationsOfEachType) {
  Grid info = {kInfoHeader};
  // Fifty VMs named vm0…vm49, all on esx1 and under one vCenter.
  for (int i = 0; i < 50; ++i) info.push_back(InfoRow("vm" + std::to_string(i), "u" + std::to_string(i), "esx1"));
  const Outcome run = Extract(Workbook({{"vInfo", info}}));
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(run.Items("VM").size(), 50u);
  EXPECT_EQ(run.Items("ESX").size(), 1u);
  EXPECT_EQ(run.Items("VCenter").size(), 1u);
  // One VCenterOfESX per VM row, fifty with a single host.
  EXPECT_EQ(run.Relations("VCenterOfESX"), 50u);
  EXPECT_EQ(run.Relations("VCenterOfVM"), 50u);
  EXPECT_EQ(run.Relations("ESXOfVM"), 50u);
  EXPECT_EQ(run.Logs("Error processing sheet"), 8u);  // the other eight sheets are missing
}

TEST(RVToolsTest, OnlyAHostSheet) {
  const Outcome run = Extract(Workbook({{"vHost",
                                     {{"Host", "ESX Version", "Object ID"},
                                      {"esx1", "VMware ESXi 7.0.3 build-1", "host-1"},
                                      {"esx2", "", "host-2"}}}}));
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(run.Items("VM").size(), 0u);
  ASSERT_EQ(run.Items("ESX").size(), 2u);
  // No VMs, so no relation of any type is made.
  EXPECT_TRUE(run.result->PDIRelations().empty());
  EXPECT_EQ(run.Logs("Error processing sheet"), 8u);
  const auto esx1 = run.Find(features::kESXMORef, "host-1");
  const auto esx2 = run.Find(features::kESXMORef, "host-2");
  // The version is cut out of "VMware ESXi 7.0.3 build-1".
  EXPECT_EQ(Feature(esx1, features::kESXVersion)->Value.String(), "7.0.3");
  EXPECT_EQ(Feature(esx1, features::kESXMORef)->Confidence, 5);
  EXPECT_EQ(Feature(esx1, features::kPlatform)->Value.String(), "VMware");
  EXPECT_NE(ErrorOf(esx2, features::kESXVersion), "");  // an empty version cell fails
}

TEST(RVToolsTest, RowsAndKeys) {
  // "a" has an empty Host cell, "b" is suspended, "c" has an unknown power state and "d" is
  // ordinary.
  Grid info = {kInfoHeader, InfoRow("a", "ua", ""), InfoRow("b", "ub", "esx1", "suspended"),
               InfoRow("c", "uc", "esx1", "weird"), InfoRow("d", "ud", "esx1")};
  info.push_back(InfoRow("e", "", "esx1"));  // an empty key ends the sheet
  // Never read, since the empty UUID of "e" stops the sheet first.
  info.push_back(InfoRow("f", "uf", "esx1"));
  const Outcome run = Extract(Workbook(
      {{"vInfo", info},
       {"vNetwork",
        {{"VM UUID", "Connected", "Mac Address", "IPv4 Address", "IPv6 Address"},
         {"ub", "TRUE", "00:50:56:00:00:01", "10.0.0.1", ""},
         {"ub", "TRUE", "", "", ""},  // no MAC: skipped, the first NIC stays
         {"ub", "false", "00:50:56:00:00:03", "", "fe80::1"},
         {"uc", "TRUE", "", "10.0.0.9,", ""},  // every row of this VM fails
         {"ud", "yes", "00:50:56:00:00:04", "10.0.0.4, 10.0.0.5", ""},
         {"VM UUID", "Connected"},  // a repeated header row is skipped
         {"ud", "0", "00:50:56:00:00:05", "", ""}}},
       {"vDisk",
        {{"VM UUID", "Controller", "Capacity MiB", "Shared Bus", "Disk Mode", "Disk", "Raw Comp. Mode"},
         {"ua", "LSI Logic SAS", "40,960", "noSharing", "persistent", "Hard disk 1", ""},
         {"ua", "NVMe", "1,024", "", "persistent", "Hard disk 2", "physicalMode"},
         {"ua", "SATA AHCI", "x", "", "", "Hard disk 3", ""}}},
       {"vCPU", {{"VM", "CPUs"}, {"a", "2"}}},
       {"vMemory", {}}}));
  ASSERT_TRUE(run.status.has_value());
  // a, b, c and d; e ends the sheet, so f is not reached.
  EXPECT_EQ(run.Items("VM").size(), 4u);
  EXPECT_EQ(run.Items("ESX").size(), 1u);
  EXPECT_EQ(run.Relations("VCenterOfVM"), 4u);
  EXPECT_EQ(run.Relations("ESXOfVM"), 3u);  // "a" has no host
  // Matches ESXOfVM: one per VM row that has a host.
  EXPECT_EQ(run.Relations("VCenterOfESX"), 3u);
  // The empty Host cell of "a" is logged as a missing key for the ESXHost type.
  EXPECT_TRUE(run.Logged("Could not find key for Datatype so ignoring feature", "ESXHost"));
  // vCPU has no VM UUID column, so the whole sheet fails and the error prints the sheet
  // descriptor.
  EXPECT_TRUE(run.Logged("Error processing sheet", "no VM UUID header in {vCPU VM VM UUID map[]}"));
  // vMemory exists but has no rows at all, not even a header.
  EXPECT_TRUE(run.Logged("Error processing sheet", "no headers for sheet: vMemory"));

  const auto a = run.Find(features::kPlatformVMID, "ua");
  const auto b = run.Find(features::kPlatformVMID, "ub");
  const auto c = run.Find(features::kPlatformVMID, "uc");
  const auto d = run.Find(features::kPlatformVMID, "ud");
  // "suspended" is read as off.
  EXPECT_EQ(Feature(b, features::kInstanceStatus)->Value.String(), "off");
  // An unknown power state fails that feature only; the item is still made.
  EXPECT_EQ(ErrorOf(c, features::kInstanceStatus), "unrecognised VM status \"weird\"");

  const auto* nics = ValueOf<features::NICsCollection>(b, features::kNICs);
  ASSERT_TRUE(nics) << ErrorOf(b, features::kNICs);
  // Rows one and three of "b" are kept; the row without a MAC is dropped.
  ASSERT_EQ(nics->size(), 2u);
  EXPECT_EQ((*nics)[1].MACAddress.String(), "00:50:56:00:00:03");
  EXPECT_FALSE((*nics)[1].IsUp);
  // The first row gives the IPv4 and the third row the IPv6; the row with both cells empty adds
  // nothing.
  EXPECT_EQ(ValueOf<features::IPAddressesCollection>(b, features::kIPAddresses)->Strings(),
            (std::vector<std::string>{"10.0.0.1", "fe80::1"}));
  // With no row of "c" parsing, the feature fails with the column-not-found message.
  EXPECT_EQ(ErrorOf(c, features::kNICs),
            "column value [Connected Mac Address] not found in sheet: vNetwork");
  // The trailing comma leaves an empty piece, which fails the whole cell.
  EXPECT_EQ(ErrorOf(c, features::kIPAddresses), "failed to parse IP: 10.0.0.9,");
  // "yes" is no boolean: the first row fails, the row after the repeated header succeeds.
  ASSERT_TRUE(ValueOf<features::NICsCollection>(d, features::kNICs));
  // "0" parses as false, so the row after the repeated header gives one NIC.
  EXPECT_EQ(ValueOf<features::NICsCollection>(d, features::kNICs)->size(), 1u);

  const auto* disks = ValueOf<features::DiskInfosCollection>(a, features::kDisks);
  ASSERT_TRUE(disks) << ErrorOf(a, features::kDisks);
  ASSERT_EQ(disks->size(), 2u);  // the third row's capacity does not parse
  // "40,960" has its thousands comma stripped: 40960 MiB.
  EXPECT_EQ((*disks)[0]->SizeBytes, 42949672960);
  EXPECT_FALSE((*disks)[0]->IsShared);
  EXPECT_EQ((*disks)[1]->InterfaceType, features::DiskInterfaceType("unknown"));
  EXPECT_TRUE((*disks)[1]->IsShared);  // an empty shared-bus cell
  EXPECT_EQ((*disks)[1]->CompatibilityMode, "physicalMode");
  // "1,024" MiB is 1024 MiB, shown as 1.0 GiB.
  EXPECT_EQ((*disks)[1]->Name, "Hard disk 2 (1.0 GiB)");
}

TEST(RVToolsTest, WorkbooksThatDoNotOpenFailTheExtraction) {
  // Bytes that do not open as an archive fail the status.
  EXPECT_FALSE(Extract("PK\x03\x04 but not a zip").status.has_value());
  EXPECT_FALSE(Extract("plain text").status.has_value());
  // A valid archive without a workbook part fails and leaves no items behind.
  const Outcome noParts = Extract(powershell::testing::BuildArchive(
      powershell::testing::Kind::kZip, {{"docProps/app.xml", "<x/>"}}));
  ASSERT_FALSE(noParts.status.has_value());
  EXPECT_TRUE(noParts.result->PDIs().empty());
}

// A vInfo sheet that is there but cannot be read fails the import instead of giving VMs
// without names, UUIDs and MORefs; a missing sheet is only logged (OnlyAHostSheet).
TEST(RVToolsTest, UnreadableSheetFailsTheImport) {
  // A worksheet with only a VM UUID header row, left open so each case can append its own ending.
  const std::string head =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>VM UUID</t></is></c></row>)";
  // Truncated XML, and a cell in column XFE, one past the spreadsheet's last column XFD.
  const struct {
    const char* name;
    std::string xml;
  } cases[] = {
      {"damaged XML", head + R"(<row r="2"><c r="A2" t="inlineStr"><is><t>u1)"},
      {"a cell past the last column",
       head + R"(<row r="2"><c r="XFE2" t="inlineStr"><is><t>u1</t></is></c></row>)"
              "</sheetData></worksheet>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vInfo grid is only a placeholder replaced by the raw XML; vHost stays valid, so only
    // vInfo can fail.
    const Outcome run = Extract(Workbook({{"vInfo", {{"x"}}}, {"vHost", {{"Host"}, {"esx1"}}}},
                                         {{"vInfo", c.xml}}));
    ASSERT_FALSE(run.status.has_value());
    // rfind at position 0 checks that the message starts with the sheet prefix.
    EXPECT_EQ(run.status.error().Message().rfind("reading sheet \"vInfo\": ", 0), 0u)
        << run.status.error().Message();
    // The failure is returned in the status, not logged as a sheet error.
    EXPECT_FALSE(run.Logged("Error processing sheet", "vInfo"));
  }
}

TEST(RVToolsTest, Processors) {
  // A processor takes the row's cell values, the feature built from earlier rows (nullptr for the
  // first) and the extractor's settings.
  featureExtractor nicsFE;
  nicsFE.SheetName = "vNetwork";
  nicsFE.ColumnNames = {"Connected", "Mac Address"};
  nicsFE.Confidence = 2;
  // A dash-separated MAC is accepted.
  auto nic = nicsProcessor({"TRUE", "00-50-56-aa-bb-cc"}, nullptr, nicsFE);
  ASSERT_TRUE(nic.has_value());
  // Passing the earlier feature appends: "f" reads as false and a dotted MAC is accepted, giving
  // two NICs.
  auto two = nicsProcessor({"f", "0050.56aa.bbcd"}, *nic, nicsFE);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ((*two)->Value.Get<features::NICsCollection>()->size(), 2u);
  EXPECT_EQ(nicsProcessor({"yes", "00:50:56:aa:bb:cc"}, nullptr, nicsFE).error().Message(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_FALSE(nicsProcessor({"TRUE", "not-a-mac"}, nullptr, nicsFE).has_value());
  // Fewer values than ColumnNames fail as "got/wanted".
  EXPECT_EQ(nicsProcessor({"TRUE"}, nullptr, nicsFE).error().Message(), "not enough values: 1/2");

  featureExtractor ipFE;
  ipFE.SheetName = "vNetwork";
  ipFE.ColumnNames = {"IPv4 Address", "IPv6 Address"};
  // No values at all fails differently from all-empty cells.
  EXPECT_EQ(ipAddressProcessor({}, nullptr, ipFE).error().Message(), "not values exists");
  EXPECT_EQ(ipAddressProcessor({"", ""}, nullptr, ipFE).error().Message(),
            "no addresses found [ ] in values");
  // The empty piece between two commas fails the whole cell.
  EXPECT_EQ(ipAddressProcessor({"10.0.0.1,,10.0.0.2", ""}, nullptr, ipFE).error().Message(),
            "failed to parse IP: 10.0.0.1,,10.0.0.2");

  featureExtractor verFE;
  verFE.SheetName = "vHost";
  verFE.ColumnNames = {"ESX Version"};
  // The version keeps major.minor.patch; "7.0" without a patch fails.
  auto v = versionProcessor({"VMware ESXi 7.0.3 build-19193900"}, nullptr, verFE);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)->Value.String(), "7.0.3");
  EXPECT_EQ((*v)->Evidence, "vHost : [ESX Version]");
  EXPECT_FALSE(versionProcessor({"7.0"}, nullptr, verFE).has_value());

  featureExtractor pathFE;
  pathFE.SheetName = "vInfo";
  pathFE.ColumnNames = {"Path"};
  const struct {
    const char* in;
    const char* want;
  } paths[] = {{"[ds] web/web.vmx", "[ds] web"}, {"web.vmx", "."}, {"/a//b/../c/x.vmx", "/a/c"},
               {"/x.vmx", "/"}};
  for (const auto& p : paths) {
    EXPECT_EQ((*dirnameProcessor({p.in}, nullptr, pathFE))->Value.String(), p.want) << p.in;
  }

  const struct {
    const char* in;
    std::optional<int64_t> want;
  } ints[] = {{"4,096", 4096}, {"-12", -12}, {"+7", 7}, {"", std::nullopt}, {"1.5", std::nullopt},
              {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
              {"-9223372036854775808", INT64_MIN}, {"1 000", std::nullopt}};
  for (const auto& c : ints) {
    auto got = convertToInt(c.in);
    EXPECT_EQ(got.has_value() ? std::optional<int64_t>(*got) : std::nullopt, c.want) << c.in;
  }

  // Nine extractors; the first prints its sheet, VM, the VM UUID key and the related types with
  // their columns.
  EXPECT_EQ(featureExtractors().size(), 9u);
  EXPECT_EQ(featureExtractors()[0].Sheet.String(), "{vInfo VM VM UUID map[ESX:Host VCenter:VI SDK UUID]}");
  // The mapping is keyed by the normalised controller name.
  EXPECT_EQ(diskControllersMapping().at(vsphere::NormalizeOSName("LSI Logic SAS")), "scsi");
}

}  // namespace
}  // namespace kavet::featureextractors::rvtools
