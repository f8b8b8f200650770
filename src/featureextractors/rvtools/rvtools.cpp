/*
 * Turns an RVTools xlsx workbook held in one raw data item into VM, ESX and VCenter parsed items.
 * Each sheet in the table built by fillTables is read row by row. A row's key columns find or
 * create one item per type and key, relations are added between that row's items, and each entry's
 * processor turns its cells into a feature stored on the item of its type. Extractor holds the
 * per-run state, chiefly pdis_, so rows of different sheets with the same key update one item.
 * Collection processors read the item's current feature and return a copy with one element
 * appended.
 */
#include "featureextractors/rvtools/rvtools.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "featureextractors/vsphere/guestos.h"
#include "featureextractors/vsphere/vmdata/vmdata.h"
#include "logging/applogger/applogger.h"
#include "util/net/ip.h"
#include "util/net/mac.h"
#include "util/xlsx/xlsx.h"

namespace kavet::featureextractors::rvtools {

using features::FeaturePtr;

namespace {

// Data type names used both as sheet row types and as keys into a row's items; createRelations
// looks items up by these same three names.
constexpr std::string_view kVM = dataitem::kPDTVM;
constexpr std::string_view kESX = dataitem::kPDTESX;
constexpr std::string_view kVCenter = dataitem::kPDTVCenter;

// Written only by fillTables under InitTables' once flag; every accessor calls InitTables first,
// so readers never see the empty containers.
std::vector<sheetAndExtractors> g_tables;
// Looked up with the controller cell after vsphere::NormalizeOSName; any text not listed here
// becomes "unknown" in disksProcessor.
std::map<std::string, std::string, std::less<>> g_controllers;
// Captures the first run of three dot-separated digit groups; only versionProcessor uses it.
std::unique_ptr<RE2> g_versionRegex;

// Every feature built in this file goes through here, so each one carries an evidence string and a
// confidence.
FeaturePtr newFeature(features::AnyValue value, std::string evidence,
                      features::ConfidenceScore confidence) {
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(value);
  f->Evidence = std::move(evidence);
  f->Confidence = confidence;
  return f;
}

// The sheet name and the entry's column list, so a feature records which part of the workbook it
// came from.
std::string createEvidence(const featureExtractor& fe) {
  return Sprintf("%s : %v", fe.SheetName, fe.ColumnNames);
}

FeaturePtr fromEntry(features::AnyValue value, const featureExtractor& fe) {
  return newFeature(std::move(value), createEvidence(fe), fe.Confidence);
}

// getColumnValues yields exactly one value per column name, so this only triggers for callers that
// pass a shorter or longer vector directly.
Error countMismatch(const std::vector<std::string>& values, const featureExtractor& fe) {
  return Errorf("not enough values: %d/%d", values.size(), fe.ColumnNames.size());
}

// The current value of a collection feature, or an empty list.
template <class List>
List currentList(const FeaturePtr& current) {
  // A null current, or one holding another value type, starts a fresh list; otherwise the stored
  // list is copied out, so the old feature itself is not changed.
  if (current) {
    if (const List* l = current->Value.Get<List>()) return *l;
  }
  return List::Empty();
}

// Go's strconv.ParseBool.
Result<bool> parseBool(std::string_view s) {
  // Only these six spellings each way are accepted; "yes", "Y" or surrounding spaces are errors,
  // and those fail the NIC row.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Errorf("strconv.ParseBool: parsing %q: invalid syntax", s);
}

// ---- processors ----

Result<FeaturePtr> noProcessor(const std::vector<std::string>& values, const FeaturePtr&,
                               const featureExtractor& fe) {
  // Takes the first cell as text unchanged; getColumnValues has already rejected an empty cell
  // unless the entry sets AllowEmpty.
  return fromEntry(values[0], fe);
}

Result<FeaturePtr> guestOsProcessor(const std::vector<std::string>& values, const FeaturePtr&,
                                    const featureExtractor& fe) {
  features::GuestOSType os;
  // The second argument is null, so only the configuration-file text drives the mapping; a mapping
  // failure becomes this item's GuestOS error.
  if (Status st = vsphere::MapToGuestOSType(values[0], nullptr, os); !st) return st.error();
  // A guest OS with no family still becomes a feature, but with confidence 1 instead of the
  // entry's own score.
  const features::ConfidenceScore confidence = os.Family.empty() ? 1 : fe.Confidence;
  return newFeature(std::move(os), createEvidence(fe), confidence);
}

Result<FeaturePtr> firmwareProcessor(const std::vector<std::string>& values, const FeaturePtr&,
                                     const featureExtractor& fe) {
  auto fw = vmdata::GetFirmware(values[0]);
  if (!fw) return fw.error();
  return fromEntry(*fw, fe);
}

Result<FeaturePtr> powerstateProcessor(const std::vector<std::string>& values, const FeaturePtr&,
                                       const featureExtractor& fe) {
  auto status = vmdata::ConvertPowerStateToStatus(values[0]);
  if (!status) return status.error();
  return fromEntry(*status, fe);
}

Result<FeaturePtr> toIntProcessor(const std::vector<std::string>& values, const FeaturePtr&,
                                  const featureExtractor& fe) {
  // A cell such as "1,024" parses to 1024 because convertToInt drops commas.
  auto n = convertToInt(values[0]);
  if (!n) return n.error();
  return fromEntry(*n, fe);
}

// Converts a MiB cell to bytes: "2,048" gives 2048 * 1048576 = 2147483648.
Result<int64_t> mebibytes(std::string_view text) {
  auto n = convertToInt(text);
  if (!n) return n.error();
  // INT64_MAX >> 20 is the largest MiB count whose byte value fits in int64_t; bounding both signs
  // keeps the multiplication below from overflowing for negative cells too.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() >> 20;
  if (*n > kMax || *n < -kMax) return Errorf("%d MiB exceeds the range of a byte count", *n);
  return *n * (int64_t{1} << 20);
}

Result<FeaturePtr> memorySizeBytesProcessor(const std::vector<std::string>& values,
                                            const FeaturePtr&, const featureExtractor& fe) {
  auto bytes = mebibytes(values[0]);
  if (!bytes) return bytes.error();
  return fromEntry(*bytes, fe);
}

// Shared by the vCD and vUSB entries, which both write kMediaDevices, so both sheets' rows for one
// VM build one list, each element typed by mediaType. vCD is read first, so its devices come
// first.
Result<FeaturePtr> mediaDevicesProcessor(const std::vector<std::string>& values,
                                         const FeaturePtr& current, std::string_view mediaType,
                                         const featureExtractor& fe) {
  if (values.size() != fe.ColumnNames.size()) return countMismatch(values, fe);
  auto list = currentList<features::MediaDevicesCollection>(current);
  features::MediaDevice m;
  m.Name = std::string(TrimSpace(values[0]));
  m.Type = features::MediaType(std::string(mediaType));
  list.push_back(std::move(m));
  return fromEntry(std::move(list), fe);
}

Result<FeaturePtr> cdDeviceProcessor(const std::vector<std::string>& values,
                                     const FeaturePtr& current, const featureExtractor& fe) {
  return mediaDevicesProcessor(values, current, "cdrom", fe);
}

Result<FeaturePtr> floppyDeviceProcessor(const std::vector<std::string>& values,
                                         const FeaturePtr& current, const featureExtractor& fe) {
  return mediaDevicesProcessor(values, current, "floppy", fe);
}

// ---- tables ----

featureExtractor entry(std::string_view sheet, std::string_view id, std::vector<std::string> cols,
                       processorFunc fn, features::ConfidenceScore confidence,
                       bool allowEmpty = false, std::string_view foreign = {},
                       bool collection = false) {
  // Positional builder for the table: foreign names the item type the feature is stored on instead
  // of the row's own type, and collection marks features built across rows.
  featureExtractor fe;
  fe.FeatureID = std::string(id);
  fe.Process = std::move(fn);
  fe.SheetName = std::string(sheet);
  fe.ColumnNames = std::move(cols);
  fe.Confidence = confidence;
  fe.AllowEmpty = allowEmpty;
  fe.ForeignDataType = std::string(foreign);
  fe.Collection = collection;
  return fe;
}

// vInfo is read first and is the only sheet with foreign key columns, so it alone makes ESX and
// VCenter items and relations from VM rows. vHost keys ESX items by the same Host text, so its
// features join the hosts vInfo created.
void fillTables() {
  namespace f = features;
  const std::vector<std::string> nicsExtractionColumns = {"Connected", "Mac Address"};
  const std::vector<std::string> ipAddrExtractionColumns = {"IPv4 Address", "IPv6 Address"};
  const std::vector<std::string> diskExtractionColumns = {
      "Controller", "Capacity MiB", "Shared Bus", "Disk Mode", "Disk", "Raw Comp. Mode"};

  // sheetInfo fields in order: sheet name, row item type, key column header, and for each foreign
  // type the header of its key column.
  auto sheet = [](std::string name, std::string_view type, std::string key,
                  std::map<dataitem::ParsedDataType, std::string> foreign = {}) {
    return sheetInfo{std::move(name), std::string(type), std::move(key), std::move(foreign)};
  };
  // Entries with a foreign type write to the ESX or VCenter item found through that row's foreign
  // key, so one vInfo row sets VM features and also host and VCenter features.
  g_tables = {
      {sheet("vInfo", kVM, "VM UUID", {{std::string(kVCenter), "VI SDK UUID"}, {std::string(kESX), "Host"}}),
       {
           entry("vInfo", f::kVMMORef, {"VM ID"}, noProcessor, 4),
           entry("vInfo", f::kVMName, {"VM"}, noProcessor, 4),
           entry("vInfo", f::kPlatformVMID, {"VM UUID"}, noProcessor, 4),
           entry("vInfo", f::kGuestOS, {"OS according to the configuration file"},
                 guestOsProcessor, 2),
           entry("vInfo", f::kFirmware, {"Firmware"}, firmwareProcessor, 4),
           entry("vInfo", f::kVSphereStoragePath, {"Path"}, dirnameProcessor, 4),
           entry("vInfo", f::kInstanceStatus, {"Powerstate"}, powerstateProcessor, 4),
           entry("vInfo", f::kESXHost, {"Host"}, noProcessor, 4, false, kESX),
           entry("vInfo", f::kVCUUID, {"VI SDK UUID"}, noProcessor, 4, false, kVCenter),
           entry("vInfo", f::kVCVersion, {"VI SDK API Version"}, versionProcessor, 4, false,
                 kVCenter),
           entry("vInfo", f::kVCHost, {"VI SDK Server"}, noProcessor, 4, false, kVCenter),
       }},
      {sheet("vCPU", kVM, "VM UUID"),
       {entry("vCPU", f::kLogicalCPUCount, {"CPUs"}, toIntProcessor, 4)}},
      {sheet("vMemory", kVM, "VM UUID"),
       {entry("vMemory", f::kRAMSize, {"Size MiB"}, memorySizeBytesProcessor, 4)}},
      {sheet("vTools", kVM, "VM UUID"),
       {entry("vTools", f::kGuestToolsVersion, {"Tools Version"}, toIntProcessor, 3)}},
      {sheet("vNetwork", kVM, "VM UUID"),
       {
           entry("vNetwork", f::kNICs, nicsExtractionColumns, nicsProcessor, 2, false, {}, true),
           entry("vNetwork", f::kIPAddresses, ipAddrExtractionColumns, ipAddressProcessor, 4,
                 true, {}, true),
       }},
      {sheet("vDisk", kVM, "VM UUID"),
       {entry("vDisk", f::kDisks, diskExtractionColumns, disksProcessor, 4, true, {}, true)}},
      {sheet("vCD", kVM, "VM UUID"),
       {entry("vCD", f::kMediaDevices, {"Device Node"}, cdDeviceProcessor, 4, false, {}, true)}},
      {sheet("vUSB", kVM, "VM UUID"),
       {entry("vUSB", f::kMediaDevices, {"Device Node"}, floppyDeviceProcessor, 4, false, {},
              true)}},
      {sheet("vHost", kESX, "Host"),
       {
           entry("vHost", f::kESXVersion, {"ESX Version"}, versionProcessor, 5, true),
           entry("vHost", f::kESXMORef, {"Object ID"}, noProcessor, 5, true),
       }},
  };
  // Keys must equal the normalised Controller text; nvme is listed yet maps to the same "unknown"
  // an unlisted controller gets.
  g_controllers = {
      {"buslogicparallel", "scsi"}, {"lsilogic", "scsi"}, {"lsilogicsas", "scsi"},
      {"vmwareparavirtualscsi", "scsi"}, {"ahcisata", "sata"}, {"ide", "ide"},
      {"nvme", "unknown"},
  };
  // Needs three numeric groups: "7.0.3" matches, but "7.0" does not, which leaves versionProcessor
  // passing an empty string to semver::NewVersion.
  g_versionRegex = std::make_unique<RE2>(R"((\d+\.\d+\.\d+))");
}

// ---- the extraction run ----

using pdiByKey = std::map<std::string, dataitem::ParsedDataItemPtr, std::less<>>;
using pdisByType = std::map<dataitem::ParsedDataType, dataitem::ParsedDataItemPtr, std::less<>>;
using headerMap = std::map<std::string, int64_t, std::less<>>;

// Negative or past-the-end positions read as an empty cell, so short rows behave like rows whose
// trailing cells are blank.
std::string_view cellAt(const std::vector<std::string>& cells, int64_t pos) {
  return pos >= 0 && static_cast<size_t>(pos) < cells.size() ? std::string_view(cells[static_cast<size_t>(pos)])
                                                               : std::string_view();
}

// SheetHeadersMap and extractFromSheet both build their header maps here, so they agree on
// trimming and on stopping at the first blank header cell.
Result<headerMap> headersOf(const std::vector<std::string>& cells, std::string_view sheet) {
  if (cells.empty()) return Errorf("no headers for sheet: %s", sheet);
  headerMap out;
  for (size_t i = 0; i < cells.size() && !cells[i].empty(); ++i) {
    out[std::string(TrimSpace(cells[i]))] = static_cast<int64_t>(i);
  }
  return out;
}

// Returns the cells in ColumnNames order, or fails on the first missing header or disallowed empty
// cell; the error names the whole column list, not the one column that failed.
Result<std::vector<std::string>> getColumnValues(const headerMap& headers,
                                                 const std::vector<std::string>& cells,
                                                 const featureExtractor& fe) {
  std::vector<std::string> values;
  values.reserve(fe.ColumnNames.size());
  for (const std::string& name : fe.ColumnNames) {
    auto it = headers.find(name);
    if (it == headers.end()) {
      return Errorf("column: %v not found in sheet: %s", fe.ColumnNames, fe.SheetName);
    }
    const std::string_view v = cellAt(cells, it->second);
    // With AllowEmpty the empty string reaches the processor, for example a vDisk row with a blank
    // Raw Comp. Mode cell.
    if (v.empty() && !fe.AllowEmpty) {
      return Errorf("column value %v not found in sheet: %s", fe.ColumnNames, fe.SheetName);
    }
    values.emplace_back(v);
  }
  return values;
}

// One instance per raw item. It holds the logger, the raw item new items are made from, the result
// that receives items and relations, and the key-to-item index shared by every sheet of that
// workbook.
class Extractor {
 public:
  Extractor(applogger::Logger log, const dataitem::RawDataItem& rdi, ExtractionResult& result)
      : log_(std::move(log)), rdi_(rdi), result_(result) {}

  Status extract() {
    const std::string_view data(reinterpret_cast<const char*>(rdi_.Data.data()), rdi_.Data.size());
    auto wb = xlsx::Workbook::Open(data);
    if (!wb) return wb.error();
    // Used only to tell a sheet absent from the workbook, which is just logged, from one that
    // exists but whose reader failed.
    const std::vector<std::string> names = (*wb)->SheetNames();
    // Sheets run in table order. Any of them can create a VM item keyed by VM UUID, so per-VM
    // sheets still produce items when vInfo is missing or fails.
    for (const sheetAndExtractors& s : featureExtractors()) {
      bool unreadable = false;
      if (Status st = extractFromSheet(**wb, s.Sheet, s.Extractors, unreadable); !st) {
        // A sheet that is there but cannot be read (damaged XML, a row past the format's
        // limits) fails the import: its VMs would come out without names, UUIDs or MORefs.
        if (unreadable && std::find(names.begin(), names.end(), s.Sheet.Name) != names.end()) {
          return Errorf("reading sheet %q: %v", s.Sheet.Name, st.error());
        }
        log_.Info("Error processing sheet", "sheet", s.Sheet.Name, "error", st.error().Message());
      }
    }
    return Ok();
  }

 private:
  // unreadable tells a failure of the workbook's reader from one of the sheet's contents.
  Status extractFromSheet(const xlsx::Workbook& wb, const sheetInfo& info,
                          const std::vector<featureExtractor>& extractors, bool& unreadable) {
    // Starts true so that failures opening the sheet or reading its first row count as reader
    // failures. It is cleared before content checks such as a missing key header, and set again
    // only when a later row read fails.
    unreadable = true;
    auto rows = wb.SheetRows(info.Name);
    if (!rows) return rows.error();
    // The first row gives the headers and then goes through the row loop like any other.
    Result<bool> more = (*rows)->Next();
    if (!more) return more.error();
    unreadable = false;
    // A sheet with no rows gives an empty cell list, which headersOf rejects as a content error.
    std::vector<std::string> first = *more ? (*rows)->Cells() : std::vector<std::string>{};
    auto headers = headersOf(first, info.Name);
    if (!headers) return headers.error();
    auto key = headers->find(info.HeaderColumn);
    // A sheet without its key header is a content error, so extract only logs it and goes on to
    // the next sheet.
    if (key == headers->end()) return Errorf("no %s header in %s", info.HeaderColumn, info.String());
    const std::map<dataitem::ParsedDataType, int64_t> keyColumns =
        getKeyColumnNums(info, key->second, *headers);

    // The header row also passes through this loop: its key cell equals HeaderColumn, so the
    // isHeaderRow check skips it, as it does any repeated header row further down.
    for (bool firstRow = true;; firstRow = false) {
      if (!firstRow) {
        more = (*rows)->Next();
        if (!more) {
          unreadable = true;
          return more.error();
        }
        if (!*more) break;
      }
      const std::vector<std::string>& cells = firstRow ? first : (*rows)->Cells();
      // The first empty row, or a row with an empty key cell, ends the sheet; rows after such a
      // gap are never read.
      if (cells.empty()) break;
      const std::string_view keyCell = cellAt(cells, key->second);
      if (keyCell == info.HeaderColumn) continue;  // isHeaderRow
      if (keyCell.empty()) break;
      pdisByType row = createPDIsAndRelations(keyColumns, cells);
      // The row number is used only in extractRow's warning for a skipped collection row.
      extractRow(info, *headers, extractors, row, cells, (*rows)->RowNumber());
    }
    return Ok();
  }

  // Maps each item type of the row to its key column: the row's own type at the key header, plus
  // each foreign type whose header exists. A missing foreign header only drops that type, so its
  // entries are skipped in extractRow with a log line.
  std::map<dataitem::ParsedDataType, int64_t> getKeyColumnNums(const sheetInfo& info,
                                                               int64_t keyPos,
                                                               const headerMap& headers) {
    std::map<dataitem::ParsedDataType, int64_t> out{{info.RowDataType, keyPos}};
    for (const auto& [type, header] : info.ForeignKeyColumns) {
      auto it = headers.find(header);
      if (it == headers.end()) {
        log_.Info("Foreign key column not found in sheet", "sheet", info.Name,
                  "foreignKeyColumnName", header);
        continue;
      }
      out[type] = it->second;
    }
    return out;
  }

  // For each type with a non-empty key in this row, reuses the item this run already made for that
  // key, or makes one seeded with the VMware platform feature and adds it to the result once.
  pdisByType createPDIsAndRelations(const std::map<dataitem::ParsedDataType, int64_t>& keyColumns,
                                    const std::vector<std::string>& cells) {
    pdisByType row;
    for (const auto& [type, pos] : keyColumns) {
      const std::string_view key = cellAt(cells, pos);
      // A blank foreign key cell leaves that type out of the row, so the row gets no relation to
      // it and no foreign features for it.
      if (key.empty()) continue;
      pdiByKey& known = pdis_[type];
      auto it = known.find(key);
      if (it == known.end()) {
        dataitem::FeatureOrErrorMap fm;
        fm.emplace(std::string(features::kPlatform),
                   dataitem::NewFeaturesOrError(
                       newFeature(features::kPlatformVMware, "Source=RVTools", 4), Error()));
        auto pdi = dataitem::NewParsedDataItem(rdi_, type, std::move(fm));
        if (!pdi) {  // the type table knows every type of the sheet table
          log_.Info("Could not create item", "dataType", type, "error", pdi.error().Message());
          continue;
        }
        result_.AddPDI(*pdi);
        it = known.emplace(std::string(key), *pdi).first;
      }
      row[type] = it->second;
    }
    createRelations(row);
    return row;
  }

  // Called once per row, so a VCenter and host pair repeated on ten vInfo rows is passed to
  // AddPDIRelation ten times.
  void createRelations(const pdisByType& row) {
    auto find = [&](std::string_view type) -> dataitem::ParsedDataItemPtr {
      auto it = row.find(type);
      return it == row.end() ? nullptr : it->second;
    };
    const auto vc = find(kVCenter), esx = find(kESX), vm = find(kVM);
    if (vc && esx) {
      result_.AddPDIRelation(dataitem::NewParsedDataItemRelation(vc, esx, dataitem::kVCenterOfESX));
    }
    if (vc && vm) {
      result_.AddPDIRelation(dataitem::NewParsedDataItemRelation(vc, vm, dataitem::kVCenterOfVM));
    }
    if (esx && vm) {
      result_.AddPDIRelation(dataitem::NewParsedDataItemRelation(esx, vm, dataitem::kESXOfVM));
    }
  }

  // Stores each entry's outcome, feature or error, in the target item's feature map under
  // FeatureID, so for a scalar feature the last row or sheet with that key wins.
  void extractRow(const sheetInfo& info, const headerMap& headers,
                  const std::vector<featureExtractor>& extractors, const pdisByType& row,
                  const std::vector<std::string>& cells, int64_t rowNumber) {
    for (const featureExtractor& fe : extractors) {
      // For example, vInfo's ESX host feature lands on the ESX item keyed by that row's Host cell,
      // not on the VM.
      const std::string& type = fe.ForeignDataType.empty() ? info.RowDataType : fe.ForeignDataType;
      auto it = row.find(type);
      if (it == row.end()) {
        log_.Info("Could not find key for Datatype so ignoring feature", "dataType", type,
                  "sheet", info.Name, "feature", fe.FeatureID);
        continue;
      }
      dataitem::FeatureOrErrorMap& fm = it->second->Features;
      FeaturePtr current;
      // The current value lets collection processors append to what earlier rows of the same item
      // built.
      if (auto e = fm.find(fe.FeatureID); e != fm.end() && e->second) {
        current = e->second->Get().first;
      }
      Result<FeaturePtr> f = [&]() -> Result<FeaturePtr> {
        auto values = getColumnValues(headers, cells, fe);
        if (!values) return values.error();
        return fe.Process(*values, current, fe);
      }();
      // When no earlier row produced a value, the error is still stored, so the item records why
      // the collection is missing.
      if (!f && fe.Collection) {
        // One bad row must not wipe what the item's other rows gave.
        log_.Warning("Skipping row of a collection feature", "sheet", info.Name, "row",
                     rowNumber, "feature", fe.FeatureID, "error", f.error().Message());
        if (current) continue;
      }
      // A failing non-collection entry replaces any value an earlier row or sheet stored for that
      // feature.
      fm[fe.FeatureID] = f ? dataitem::NewFeaturesOrError(std::move(*f), Error())
                           : dataitem::NewFeaturesOrError(nullptr, f.error());
    }
  }

  applogger::Logger log_;
  const dataitem::RawDataItem& rdi_;
  ExtractionResult& result_;
  // Per data type, key text to item; because it spans every sheet of one workbook, vCPU or vDisk
  // rows join the VM made from vInfo.
  std::map<dataitem::ParsedDataType, pdiByKey, std::less<>> pdis_;
};

}  // namespace

// Formats the foreign map as space-separated type:header pairs in map key order, for the
// missing-key-header error.
std::string sheetInfo::String() const {
  std::string m = "map[";
  bool firstEntry = true;
  for (const auto& [type, header] : ForeignKeyColumns) {
    if (!firstEntry) m += " ";
    firstEntry = false;
    m += type + ":" + header;
  }
  m += "]";
  return Sprintf("{%s %s %s %s}", Name, RowDataType, HeaderColumn, m);
}

// call_once makes concurrent first callers wait until fillTables has finished, and every accessor
// below goes through here.
void InitTables() {
  static std::once_flag once;
  std::call_once(once, fillTables);
}

const std::vector<sheetAndExtractors>& featureExtractors() {
  InitTables();
  return g_tables;
}

const std::map<std::string, std::string, std::less<>>& diskControllersMapping() {
  InitTables();
  return g_controllers;
}

Result<std::map<std::string, int64_t, std::less<>>> SheetHeadersMap(const xlsx::Workbook& wb,
                                                                    std::string_view sheet) {
  auto rows = wb.SheetRows(sheet);
  if (!rows) return rows.error();
  Result<bool> more = (*rows)->Next();
  if (!more) return more.error();
  // Reads only the first row, as extractFromSheet does, without checking for a key header.
  return headersOf(*more ? (*rows)->Cells() : std::vector<std::string>{}, sheet);
}

// Commas are dropped anywhere, not only between digit groups, so "1,2,3" is 123; spaces, decimal
// points or an empty string are syntax errors.
Result<int64_t> convertToInt(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != ',') s += c;
  }
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // An empty string or a lone sign has no digits.
  if (i == s.size()) return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  uint64_t v = 0;
  // The magnitude is collected in unsigned 64 bits up to 2^63, so -9223372036854775808 parses; the
  // positive bound is checked after the loop.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Rejects a digit that would push v past 2^63: at v = 922337203685477580, digit 8 gives
    // exactly 2^63 (kept for a negative sign), while 9 fails here.
    if (v > (kLimit - d) / 10) return Errorf("strconv.Atoi: parsing %q: value out of range", s);
    v = v * 10 + d;
  }
  if (!neg && v == kLimit) return Errorf("strconv.Atoi: parsing %q: value out of range", s);
  // The unsigned 0 - v wraps to the two's-complement pattern, so the cast yields the negative
  // value, including INT64_MIN for v = 2^63.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Keeps everything up to and including the last slash before cleaning, so "[ds1] vm/vm.vmx" passes
// "[ds1] vm/" to CleanSlashPath; a path with no slash passes an empty string.
Result<FeaturePtr> dirnameProcessor(const std::vector<std::string>& values, const FeaturePtr&,
                                    const featureExtractor& fe) {
  const std::string_view p = values[0];
  const size_t slash = p.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return fromEntry(CleanSlashPath(dir), fe);
}

// Scans the cells in order and keeps the first match, so "VMware ESXi 7.0.3 build-123" gives
// 7.0.3; with no match, the empty string goes to semver::NewVersion, and any error it returns is
// the feature's error.
Result<FeaturePtr> versionProcessor(const std::vector<std::string>& values, const FeaturePtr&,
                                    const featureExtractor& fe) {
  // Calls InitTables itself so the regex exists even when the processor runs without Register or
  // featureExtractors.
  InitTables();
  std::string found;
  for (const std::string& v : values) {
    std::string m;
    if (RE2::PartialMatch(v, *g_versionRegex, &m) && !m.empty()) {
      found = std::move(m);
      break;
    }
  }
  auto version = semver::NewVersion(found);
  if (!version) return version.error();
  return fromEntry(features::VersionRef(std::move(*version)), fe);
}

// Appends one NIC per vNetwork row to the VM's list, with Index always 0 and IsHardware always
// true; a bad Connected or MAC cell fails only this row.
Result<FeaturePtr> nicsProcessor(const std::vector<std::string>& values, const FeaturePtr& current,
                                 const featureExtractor& fe) {
  if (values.size() != fe.ColumnNames.size()) return countMismatch(values, fe);
  auto up = parseBool(values[0]);
  if (!up) return up.error();
  auto mac = net::ParseMAC(values[1]);
  if (!mac) return mac.error();
  auto list = currentList<features::NICsCollection>(current);
  features::NIC nic;
  nic.Index = 0;
  nic.IsHardware = true;
  nic.MACAddress = std::move(*mac);
  nic.IsUp = *up;
  list.push_back(std::move(nic));
  return fromEntry(std::move(list), fe);
}

Result<FeaturePtr> ipAddressProcessor(const std::vector<std::string>& values,
                                      const FeaturePtr& current, const featureExtractor& fe) {
  if (values.empty()) return NewError("not values exists");
  auto list = currentList<features::IPAddressesCollection>(current);
  for (const std::string& cell : values) {
    if (cell.empty()) continue;
    size_t start = 0;
    while (true) {
      const size_t comma = cell.find(',', start);
      const std::string_view piece = TrimSpace(std::string_view(cell).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      net::IP ip = piece.empty() ? net::IP() : net::ParseIP(piece);
      if (ip.empty()) return Errorf("failed to parse IP: %s", cell);
      list.push_back(std::move(ip));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (list.empty()) return Errorf("no addresses found %v in values", values);
  return fromEntry(std::move(list), fe);
}

// Cells arrive in diskExtractionColumns order: controller, capacity, shared bus, mode, disk label,
// raw mode. Capacity is converted from MiB, and any Shared Bus text other than "nosharing", in any
// letter case, marks the disk shared.
Result<FeaturePtr> disksProcessor(const std::vector<std::string>& values, const FeaturePtr& current,
                                  const featureExtractor& fe) {
  if (values.size() != fe.ColumnNames.size()) return countMismatch(values, fe);
  auto bytes = mebibytes(values[1]);
  if (!bytes) return bytes.error();
  features::DiskInfo d;
  d.SizeBytes = *bytes;
  const auto& controllers = diskControllersMapping();
  auto it = controllers.find(vsphere::NormalizeOSName(values[0]));
  d.InterfaceType = features::DiskInterfaceType(it == controllers.end() ? "unknown" : it->second);
  std::string shared = values[2];
  for (char& c : shared) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  d.IsShared = shared != "nosharing";
  d.DiskMode = values[3];
  d.Name = vmdata::GetDiskName(values[4], d.SizeBytes);
  d.CompatibilityMode = values[5];
  auto list = currentList<features::DiskInfosCollection>(current);
  list.push_back(std::move(d));
  return fromEntry(std::move(list), fe);
}

// Builds a fresh Extractor per call, so the key-to-item index never carries over between raw
// items.
Status extractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  Extractor e(applogger::FromContextOrDiscard(ctx), rdi, result);
  return e.extract();
}

void Register() {
  InitTables();
  RegisterFeatureExtractor(dataitem::kRVTools, kExtractorName, extractor);
}

}  // namespace kavet::featureextractors::rvtools
