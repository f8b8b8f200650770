/*
 * Writes a small RVTools-style workbook with libxlsxwriter for tests. sheets() builds nine sheets
 * of header plus typed cells for n VMs, each value derived from the VM index, and WriteFixture
 * writes each header in row 0 and the rows below it, choosing the writer call by the cell's
 * variant alternative. Hosts alternate by parity, OS and controller vary by index, every third VM
 * is powered off, and VM 0 gets two IPv4 addresses and an IPv6 one. vInfo ends with an empty row
 * followed by a "ghost" VM, and badMac empties one VM's second MAC. The first write error is kept
 * and reported after the workbook is closed.
 */
#include "featureextractors/rvtools/testing/fixture.h"

#include <xlsxwriter.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "base/format.h"

namespace kavet::featureextractors::rvtools::testing {

namespace {

constexpr const char* kVCServer = "vc01.velmora.example";
constexpr const char* kVCUUID = "5f3e6a10-0000-4000-8000-00000000c001";

// Writes nothing, leaving the cell blank.
struct Empty {};
// A number written with the "#,##0" format, so its shown text carries thousands commas.
struct Thousands {
  double v;
};
using Cell = std::variant<Empty, std::string, bool, double, Thousands>;
using Row = std::vector<Cell>;  // an empty Row is a left-out row

struct Sheet {
  std::string name;
  std::vector<std::string> header;
  std::vector<Row> rows;
};

std::string vmName(int i) { return Sprintf("web%02d", i); }
// The index is zero-padded to twelve digits as the last UUID group.
std::string vmUUID(int i) { return Sprintf("42100000-0000-4000-8000-%012d", i); }
std::string hostName(int h) { return Sprintf("esx%02d.velmora.example", h); }
// Even indexes go to esx01, odd ones to esx02.
std::string vmHost(int i) { return hostName(i % 2 + 1); }
// Index 0 is Windows, odd indexes RHEL, other even indexes Ubuntu.
std::string guestOS(int i) {
  if (i == 0) return "Microsoft Windows Server 2019 (64-bit)";
  return i % 2 ? "Red Hat Enterprise Linux 8 (64-bit)" : "Ubuntu Linux (64-bit)";
}
// Bytes four and five hold the VM index, the last byte the NIC number plus one, e.g. i=1, k=1
// gives 00:50:56:00:01:02.
std::string mac(int i, int k) {
  return Sprintf("00:50:56:%02x:%02x:%02x", (i >> 8) & 0xFF, i & 0xFF, k + 1);
}
// Index 0 is LSI Logic SAS, odd indexes paravirtual SCSI, other even indexes NVMe.
std::string controller(int i) {
  if (i == 0) return "LSI Logic SAS";
  return i % 2 ? "VMware Paravirtual SCSI" : "NVMe";
}

// Sheets come out as vInfo, vCPU, vMemory, vTools, vNetwork, vDisk, vCD, vUSB, vHost.
std::vector<Sheet> sheets(const FixtureOptions& o) {
  const int n = o.vms;
  std::vector<Sheet> out;
  // Makes each text cell explicitly the string alternative of Cell.
  auto s = [](std::string v) { return Cell(std::move(v)); };
  Sheet info{"vInfo",
             {"VM", "Powerstate", "Template", "DNS Name", "VM ID", "VM UUID",
              "OS according to the configuration file", "Firmware", "Path", "Host",
              "VI SDK Server", "VI SDK UUID", "VI SDK API Version"},
             {}};
  for (int i = 0; i < n; ++i) {
    // Template is a boolean cell, the VM ID is vm-(1001+i), and firmware is bios for even and efi
    // for odd indexes.
    info.rows.push_back({s(vmName(i)), s(i % 3 == 2 ? "poweredOff" : "poweredOn"), false,
                         s(vmName(i) + ".velmora.example"), s(Sprintf("vm-%d", 1001 + i)),
                         s(vmUUID(i)), s(guestOS(i)), s(i % 2 == 0 ? "bios" : "efi"),
                         s(Sprintf("[datastore1] %s/%s.vmx", vmName(i), vmName(i))),
                         s(vmHost(i)), s(kVCServer), s(kVCUUID), s("7.0.3")});
  }
  info.rows.push_back({});  // an empty row ends the sheet for the import
  // Placed on host nine, which no vHost row has, and never read because of the empty row before
  // it.
  info.rows.push_back({s("ghost"), s("poweredOn"), false, s("ghost.velmora.example"),
                       s("vm-999999"), s("42100000-0000-4000-8000-999999999999"),
                       s("Ubuntu Linux (64-bit)"), s("bios"), s("[datastore1] ghost/ghost.vmx"),
                       s(hostName(9)), s(kVCServer), s(kVCUUID), s("7.0.3")});
  out.push_back(std::move(info));

  Sheet cpu{"vCPU", {"VM", "VM UUID", "CPUs", "Sockets"}, {}};
  Sheet mem{"vMemory", {"VM", "VM UUID", "Size MiB", "Reservation"}, {}};
  Sheet tools{"vTools", {"VM", "VM UUID", "Tools Version", "Upgradeable"}, {}};
  Sheet net{"vNetwork",
            {"VM", "VM UUID", "Network", "Connected", "Mac Address", "IPv4 Address",
             "IPv6 Address"},
            {}};
  Sheet disk{"vDisk",
             {"VM", "VM UUID", "Disk", "Capacity MiB", "Controller", "Shared Bus", "Disk Mode",
              "Raw Comp. Mode", "Thin"},
             {}};
  Sheet cd{"vCD", {"VM", "VM UUID", "Device Node", "Connected"}, {}};
  Sheet usb{"vUSB", {"VM", "VM UUID", "Device Node", "Connected"}, {}};
  for (int i = 0; i < n; ++i) {
    // Even VMs get 2 CPUs, odd ones 4.
    cpu.rows.push_back({s(vmName(i)), s(vmUUID(i)), double(i % 2 == 0 ? 2 : 4), 1.0});
    // 4096 MiB for even and 8192 for odd VMs, shown as "4,096" and "8,192".
    mem.rows.push_back({s(vmName(i)), s(vmUUID(i)), Thousands{4096.0 * (1 + i % 2)}, 0.0});
    tools.rows.push_back({s(vmName(i)), s(vmUUID(i)), 11365.0, false});
    // VM 0 gets two addresses; others get 10.1.(i/250).(i%250+1), e.g. i=251 gives 10.1.1.2.
    const std::string v4 = i == 0 ? "10.0.0.10, 10.0.0.11"
                                  : Sprintf("10.1.%d.%d", i / 250, i % 250 + 1);
    net.rows.push_back({s(vmName(i)), s(vmUUID(i)), s("VM Network"), true, s(mac(i, 0)), s(v4),
                        i == 0 ? s("fe80::250:56ff:fe00:2") : Cell(Empty{})});
    net.rows.push_back({s(vmName(i)), s(vmUUID(i)), s("VM Network"), false,
                        vmName(i) == o.badMac ? Cell(Empty{}) : s(mac(i, 1)), Empty{}, Empty{}});
    disk.rows.push_back({s(vmName(i)), s(vmUUID(i)), s("Hard disk 1"),
                         Thousands{i == 0 ? 40960.0 : 102400.0}, s(controller(i)), s("noSharing"),
                         s("persistent"), Empty{}, true});
    cd.rows.push_back({s(vmName(i)), s(vmUUID(i)), s("CD/DVD drive 1"), false});
    // Only even VMs get a vUSB row.
    if (i % 2 == 0) usb.rows.push_back({s(vmName(i)), s(vmUUID(i)), s("USB 1"), true});
  }
  out.push_back(std::move(cpu));
  out.push_back(std::move(mem));
  out.push_back(std::move(tools));
  out.push_back(std::move(net));
  out.push_back(std::move(disk));
  out.push_back(std::move(cd));
  out.push_back(std::move(usb));
  Sheet host{"vHost", {"Host", "Datacenter", "ESX Version", "Object ID", "# CPU"}, {}};
  // Two hosts, esx01 and esx02, with Object IDs host-11 and host-12.
  for (int h = 1; h <= 2; ++h) {
    host.rows.push_back({s(hostName(h)), s("dc-velmora"), s("VMware ESXi 7.0.3 build-19193900"),
                         s(Sprintf("host-%d", 10 + h)), 2.0});
  }
  out.push_back(std::move(host));
  return out;
}

}  // namespace

Status WriteFixture(const std::string& path, const FixtureOptions& opts) {
  // Rejected before any file is created.
  if (opts.vms < 0) return NewError("the VM count must not be negative");
  lxw_workbook* wb = workbook_new(path.c_str());
  if (wb == nullptr) return Errorf("creating workbook %s failed", path);
  lxw_format* thousands = workbook_add_format(wb);
  // One format object is shared by every Thousands cell.
  format_set_num_format(thousands, "#,##0");
  lxw_error err = LXW_NO_ERROR;
  for (const Sheet& sheet : sheets(opts)) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.name.c_str());
    for (size_t c = 0; c < sheet.header.size(); ++c) {
      worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), sheet.header[c].c_str(), nullptr);
    }
    for (size_t r = 0; r < sheet.rows.size(); ++r) {
      // Data rows start at row 1 under the header; a Row with no cells writes nothing, so it stays
      // blank.
      const auto row = static_cast<lxw_row_t>(r + 1);
      for (size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const auto col = static_cast<lxw_col_t>(c);
        const Cell& cell = sheet.rows[r][c];
        lxw_error e = LXW_NO_ERROR;
        if (const auto* t = std::get_if<std::string>(&cell)) {
          e = worksheet_write_string(ws, row, col, t->c_str(), nullptr);
        } else if (const auto* b = std::get_if<bool>(&cell)) {
          e = worksheet_write_boolean(ws, row, col, *b ? 1 : 0, nullptr);
        } else if (const auto* d = std::get_if<double>(&cell)) {
          e = worksheet_write_number(ws, row, col, *d, nullptr);
        } else if (const auto* k = std::get_if<Thousands>(&cell)) {
          e = worksheet_write_number(ws, row, col, k->v, thousands);
        }
        // Only the first write error is kept; writing goes on with the remaining cells.
        if (e != LXW_NO_ERROR && err == LXW_NO_ERROR) err = e;
      }
    }
  }
  // Close is always called, even after a write error; its own error is reported only when nothing
  // failed before.
  const lxw_error closed = workbook_close(wb);
  if (err == LXW_NO_ERROR) err = closed;
  if (err != LXW_NO_ERROR) return Errorf("writing workbook %s: %s", path, lxw_strerror(err));
  return Ok();
}

}  // namespace kavet::featureextractors::rvtools::testing
