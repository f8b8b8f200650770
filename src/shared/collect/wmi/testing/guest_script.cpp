// The collection scripts as they run on the guest: the full or the performance script (told
// apart by their texts), their flags, the collection folder they fill from the guest's own WMI
// classes and registry (Export-Csv and Out-File forms), the console output with the progress
// and "ScriptStats:" lines, and the packing into a zip, or a tar of the scripts' own layout with
// gzip, at the output path.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "base/format.h"
#include "base/time.h"
#include "shared/collect/wmi/testing/guest_internal.h"

namespace kavet::wmi::testing {

using internal::Fold;

namespace {

using State = FakeWmiGuest::State;
using client::Scalar;
using client::Variant;

// Simulates, against the fake guest's state, one run of the full or the performance collection
// script and records it in a ScriptRun. RunCollectionScript tells the two scripts apart by their
// text, reads the flags, and fills an in-memory Folder of relative paths. Reader supplies the
// content from the guest's WMI classes and registry, and the text helpers shape it as Export-Csv
// or Out-File output. The Folder is then packed into a zip, or into a tar (gzipped when it can be)
// built by AppendTarEntry, and written to the output path with WriteFile. Console lines build up
// in one string that ends up in the run's output.
constexpr std::string_view kScriptWorkingFolder = "C:\\Windows\\system32";

// ---- text forms

// Out-File in Windows PowerShell: UTF-16LE with a byte-order mark and a line end.
std::string OutFile(std::string_view text) {
  std::string out = "\xFF\xFE";
  std::string line(text);
  line += "\r\n";
  for (unsigned char c : line) {
    out += static_cast<char>(c < 0x80 ? c : '?');
    out += '\0';
  }
  return out;
}

// Turns one scalar into PowerShell's default text: empty for no value, True/False for booleans,
// strings unchanged, and numbers through Sprintf's %v.
std::string ScalarText(const Scalar& s) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return Sprintf("%v", x);
        }
      },
      s);
}

// A property value as Export-Csv prints it: lists print their type name unless joined.
std::string PsText(const Variant& v, bool joinLists) {
  if (const auto* a = v.Array()) {
    if (joinLists) {
      std::string out;
      // Joined lists use ";" with no spaces, so the elements 1, 2 and 3 give "1;2;3".
      for (size_t i = 0; i < a->size(); ++i) out += (i ? ";" : "") + ScalarText((*a)[i]);
      return out;
    }
    // When not joined, a list whose first element is an int64 prints as "System.UInt16[]"; any
    // other list, the empty one included, prints as "System.String[]".
    if (!a->empty() && std::holds_alternative<std::int64_t>(a->front())) return "System.UInt16[]";
    return "System.String[]";
  }
  // Non-array variants are turned into a Scalar and share ScalarText's forms.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<Scalar>>) {
          return "";
        } else {
          return ScalarText(Scalar(x));
        }
      },
      v.v);
}

// Export-Csv -NoTypeInformation -Encoding UTF8: a byte-order mark, every field quoted, CRLF.
// No objects at all leave an empty file.
std::string ExportCsv(const std::vector<std::string>& header,
                      const std::vector<std::vector<std::string>>& rows) {
  // Nothing is written when there are no rows, not even the header, so a class with no instances
  // gives an empty file.
  if (rows.empty()) return "";
  auto line = [](const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      out += '"';
      for (char c : fields[i]) {
        // A quote inside a field is doubled, so a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    return out + "\r\n";
  };
  // The UTF-8 byte-order mark comes only once, before the header line.
  std::string out = "\xEF\xBB\xBF" + line(header);
  for (const auto& r : rows) out += line(r);
  return out;
}

// One property of one row, with lists joined; a property the class does not declare gives an empty
// string rather than an error.
std::string Text(const State::Class& c, const std::vector<Variant>& row, std::string_view prop) {
  int i = c.Property(prop);
  return i < 0 ? std::string() : PsText(row[static_cast<size_t>(i)], true);
}

// ---- the collection folder

struct Folder {
  std::map<std::string, std::string> files;  // relative path with "\" -> content
  std::set<std::string> dirs;                // relative folders, created explicitly or by files

  // Records the folder and each of its ancestors: "a\b\c" inserts "a\b\c", "a\b" and "a", so later
  // walks find every level.
  void Dir(const std::string& rel) {
    std::string d = rel;
    while (!d.empty()) {
      dirs.insert(d);
      size_t i = d.rfind('\\');
      d = i == std::string::npos ? "" : d.substr(0, i);
    }
  }
  // A file implicitly creates its parent folders. Writing the same path again replaces its
  // content.
  void File(const std::string& rel, std::string data) {
    size_t i = rel.rfind('\\');
    if (i != std::string::npos) Dir(rel.substr(0, i));
    files[rel] = std::move(data);
  }
  // Drops the folder itself and every file below it, matched by the "dir\" prefix. Other folders
  // recorded below it stay in dirs.
  void Remove(const std::string& dir) {
    dirs.erase(dir);
    for (auto it = files.begin(); it != files.end();) {
      it = it->first.rfind(dir + "\\", 0) == 0 ? files.erase(it) : std::next(it);
    }
  }
  // Entries in the order a recursive directory listing gives them: each folder's entries
  // sorted without case, then its sub-folders in turn.
  std::vector<std::pair<std::string, bool>> Walk() const {
    std::vector<std::pair<std::string, bool>> out;
    // Breadth-first from the root (""): all top-level entries come first, then the contents of
    // each sub-folder in the order the folders were listed.
    std::deque<std::string> queue{""};
    while (!queue.empty()) {
      std::string d = queue.front();
      queue.pop_front();
      std::vector<std::pair<std::string, bool>> here;
      // Tells whether p sits directly in d: it must start with "d\" and have no further "\" after
      // that prefix. At the root, this means p has no "\" at all.
      auto direct = [&](const std::string& p) {
        if (d.empty()) return p.find('\\') == std::string::npos;
        return p.size() > d.size() + 1 && p.rfind(d + "\\", 0) == 0 &&
               p.find('\\', d.size() + 1) == std::string::npos;
      };
      for (const auto& [p, data] : files)
        if (direct(p)) here.emplace_back(p, false);
      for (const auto& p : dirs)
        if (direct(p)) here.emplace_back(p, true);
      // Sorting uses the folded (upper-case) name, so "Wmi" and "wmi" compare as equal and "b"
      // comes before "C".
      std::sort(here.begin(), here.end(),
                [](const auto& a, const auto& b) { return Fold(a.first) < Fold(b.first); });
      for (const auto& e : here) {
        out.push_back(e);
        if (e.second) queue.push_back(e.first);
      }
    }
    return out;
  }
  // True when no file or folder path starts with "dir\". The packers use this to keep only folders
  // that have nothing inside.
  bool Empty(const std::string& dir) const {
    for (const auto& [p, data] : files)
      if (p.rfind(dir + "\\", 0) == 0) return false;
    for (const auto& p : dirs)
      if (p.rfind(dir + "\\", 0) == 0) return false;
    return true;
  }
};

// ---- packing

la_ssize_t AppendTo(::archive*, void* out, const void* buf, size_t n) {
  // libarchive's write callback: the client data is the output string, and returning n tells
  // libarchive that all n bytes were taken.
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// [System.IO.Compression.ZipFile]::CreateFromDirectory: deflated entries, "/" separators, an
// entry for each empty folder.
Result<std::string> Zip(const Folder& f, const Time& mtime) {
  std::string out;
  ::archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_option(a, "zip", "compression", "deflate");
  // Writing goes through AppendTo into out, so the whole zip builds up in memory.
  if (archive_write_open(a, &out, nullptr, AppendTo, nullptr) != ARCHIVE_OK) {
    Error e = Errorf("zip: %s", archive_error_string(a));
    archive_write_free(a);
    return e;
  }
  Error err;
  for (const auto& [rel, dir] : f.Walk()) {
    // A folder that has contents is skipped because its files' paths already imply it. Only empty
    // folders get an entry of their own, ending in "/".
    if (dir && !f.Empty(rel)) continue;
    std::string name = rel;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (dir) name += '/';
    ::archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    // Every entry gets the same modification time, the script's start.
    archive_entry_set_mtime(e, mtime.Unix(), 0);
    const std::string* data = dir ? nullptr : &f.files.at(rel);
    archive_entry_set_size(e, data ? static_cast<la_int64_t>(data->size()) : 0);
    // Data is written only for non-empty files. A short write or a header failure records the
    // error and stops the loop after the entry is freed.
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        (data && !data->empty() &&
         archive_write_data(a, data->data(), data->size()) !=
             static_cast<la_ssize_t>(data->size()))) {
      err = Errorf("zip: %s", archive_error_string(a));
    }
    archive_entry_free(e);
    if (err) break;
  }
  // Closing still runs after an earlier failure so the archive is always freed, but the first
  // error is the one reported.
  if (archive_write_close(a) != ARCHIVE_OK && !err)
    err = Errorf("zip: %s", archive_error_string(a));
  archive_write_free(a);
  if (err) return err;
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // A window-bits value of 15 + 16 makes zlib write a gzip header and trailer instead of the zlib
  // wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus some slack makes the output big enough for a single Z_FINISH call to hold
  // the whole stream.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer is cut back to the number of bytes deflate actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Copies at most `length` bytes into the header and turns non-ASCII bytes into '?'. A shorter text
// leaves the rest of the field as the zeros the header started with.
void TarField(char* header, size_t offset, size_t length, std::string_view text) {
  for (size_t i = 0; i < length && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    header[offset + i] = static_cast<char>(c < 0x80 ? c : '?');
  }
}

// Builds the base-8 digits most significant first, without padding: 8 gives "10" and 1000 gives
// "1750".
std::string Octal(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  for (; v; v >>= 3) s.insert(s.begin(), static_cast<char>('0' + (v & 7)));
  return s;
}

// One entry of the scripts' tar writer; an error for a name it cannot store.
Status AppendTarEntry(std::string& out, const std::string& name, std::string_view content) {
  std::string field = name, prefix;
  // Names longer than 100 bytes are split at the first "\" at or after size-100, so the part after
  // the cut always fits in the 100-byte name field. For a 130-byte name with its first such "\" at
  // index 40, the prefix is 40 bytes and the name field gets 89.
  if (name.size() > 100) {
    const size_t tailStart = name.size() - 100;
    size_t cut = name.find('\\', tailStart);
    // No usable separator, or a prefix longer than the 155-byte prefix field, means the name
    // cannot be stored, and the entry is refused.
    if (cut == std::string::npos || cut > 155) {
      return Errorf("%s is too long a name to be stored in a tar", name);
    }
    prefix = name.substr(0, cut);
    field = name.substr(cut + 1);
  }
  // The fields keep "\" as written in the relative paths; nothing converts them to "/".
  char header[512] = {};
  TarField(header, 0, 100, field);
  TarField(header, 100, 8, "000777");
  TarField(header, 108, 8, "0");
  TarField(header, 116, 8, "0");
  TarField(header, 124, 12, Octal(content.size()));
  TarField(header, 136, 12, "0");
  TarField(header, 156, 1, "0");
  TarField(header, 257, 6, "ustar");
  TarField(header, 263, 2, "00");
  TarField(header, 329, 8, "0");
  TarField(header, 337, 8, "0");
  TarField(header, 345, 155, prefix);
  // The checksum is summed with its own eight bytes counted as spaces. It is then written as six
  // zero-padded octal digits, and the cleared field leaves a NUL after them.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::string ck = Octal(sum);
  ck.insert(ck.begin(), 6 - std::min<size_t>(6, ck.size()), '0');
  std::memset(header + 148, 0, 8);
  TarField(header, 148, 8, ck);
  out.append(header, 512);
  out.append(content);
  // Content is padded with NULs to a multiple of 512: 1000 bytes get 24 padding bytes, and 512
  // bytes get none.
  out.append((512 - content.size() % 512) % 512, '\0');
  return {};
}

// ---- the guest's data as the scripts read it

struct Reader {
  // Reads straight from the state that RunCollectionScript was given; the state is held, not
  // copied.
  State& s;
  // Classes are looked up in root\cimv2 unless a method names another namespace itself.
  State::Class* Cls(std::string_view name) { return s.FindClass("root\\cimv2", name); }

  // All properties of a class, Get-WmiObject's leading columns first.
  std::string AllProperties(std::string_view className, bool joinLists, std::string& error) {
    State::Class* c = Cls(className);
    if (!c) {
      error = "Get-WmiObject : Invalid class \"" + std::string(className) + "\"";
      return "";
    }
    // Three leading columns come before the class's own properties; each row fills them with the
    // host name, "2" and the class name as declared.
    std::vector<std::string> header = {"PSComputerName", "__GENUS", "__CLASS"};
    header.insert(header.end(), c->properties.begin(), c->properties.end());
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : c->rows) {
      std::vector<std::string> row = {Hostname(), "2", c->name};
      for (const Variant& v : r) row.push_back(PsText(v, joinLists));
      rows.push_back(std::move(row));
    }
    return ExportCsv(header, rows);
  }

  std::string Columns(std::string_view className, const std::vector<std::string>& cols,
                      std::string& error, size_t limit = 100000) {
    State::Class* c = Cls(className);
    if (!c) {
      error = "Get-WmiObject : Invalid class \"" + std::string(className) + "\"";
      return "";
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : c->rows) {
      // Rows beyond `limit` are dropped silently; the default is 100000.
      if (rows.size() >= limit) break;
      std::vector<std::string> row;
      for (const std::string& col : cols) row.push_back(Text(*c, r, col));
      rows.push_back(std::move(row));
    }
    return ExportCsv(cols, rows);
  }

  std::string Hostname() {
    // DNSHostName of the first Win32_ComputerSystem row wins, then Name. With neither, or with no
    // such row, the fixed name "WIN-GUEST" is used.
    if (State::Class* c = Cls("Win32_ComputerSystem"); c && !c->rows.empty()) {
      std::string h = Text(*c, c->rows[0], "DNSHostName");
      if (h.empty()) h = Text(*c, c->rows[0], "Name");
      if (!h.empty()) return h;
    }
    return "WIN-GUEST";
  }

  std::string First(std::string_view className, std::string_view prop) {
    State::Class* c = Cls(className);
    return c && !c->rows.empty() ? Text(*c, c->rows[0], prop) : std::string();
  }

  int64_t Sum(std::string_view className, std::string_view prop) {
    int64_t total = 0;
    if (State::Class* c = Cls(className)) {
      for (const auto& r : c->rows) {
        try {
          // Rows whose value does not parse as an integer, such as an empty one, are skipped
          // instead of failing the sum.
          total += std::stoll(Text(*c, r, prop));
        } catch (...) {
        }
      }
    }
    return total;
  }

  std::string Netstat() {
    std::string out =
        "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        "
        "State           PID\r\n";
    State::Class* c = s.FindClass("Root\\StandardCimv2", "MSFT_NetTCPConnection");
    if (!c) return out;
    static const std::map<std::string, std::string> kStates = {
        {"1", "CLOSED"},      {"2", "LISTENING"},  {"3", "SYN_SENT"},   {"4", "SYN_RECEIVED"},
        {"5", "ESTABLISHED"}, {"6", "FIN_WAIT_1"}, {"7", "FIN_WAIT_2"}, {"8", "CLOSE_WAIT"},
        {"9", "CLOSING"},     {"10", "LAST_ACK"},  {"11", "TIME_WAIT"}};
    for (const auto& r : c->rows) {
      std::string local = Text(*c, r, "LocalAddress") + ":" + Text(*c, r, "LocalPort");
      std::string remote = Text(*c, r, "RemoteAddress") + ":" + Text(*c, r, "RemotePort");
      // State codes 1 to 11 map to netstat's words; any other code leaves the column empty. Local
      // and remote are address and port joined by ":".
      auto st = kStates.find(Text(*c, r, "State"));
      out +=
          Sprintf("  TCP    %-22s %-22s %-15s %s\r\n", local, remote,
                  st == kStates.end() ? std::string() : st->second, Text(*c, r, "OwningProcess"));
    }
    return out;
  }

  // The firmware's SMBIOS table with a System Information structure holding the product UUID,
  // its first three fields little-endian as SMBIOS 2.6 stores them.
  std::optional<std::string> RSMB() {
    std::string uuid = First("Win32_ComputerSystemProduct", "UUID");
    std::string hex;
    for (char c : uuid)
      if (c != '-') hex += c;
    // Dashes are dropped before parsing, so only a UUID with exactly 32 hex digits yields a table;
    // anything else leaves no file.
    if (hex.size() != 32) return std::nullopt;
    std::string b(16, '\0');
    for (size_t i = 0; i < 16; ++i)
      b[i] = static_cast<char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    // The first three groups of the UUID are byte-swapped: the first 4 bytes, then 2, then 2 are
    // reversed in place.
    std::reverse(b.begin(), b.begin() + 4);
    std::reverse(b.begin() + 4, b.begin() + 6);
    std::reverse(b.begin() + 6, b.begin() + 8);
    std::string t0 = std::string("\x00\x18\x00\x00", 4) + std::string(0x18 - 4, '\0') +
                     First("Win32_BIOS", "Manufacturer") + std::string(1, '\0') +
                     std::string(1, '\0');
    std::string t1 = std::string("\x01\x1B\x01\x00\x01\x02\x03\x04", 8) + b +
                     std::string("\x06\x00\x00", 3) +
                     First("Win32_ComputerSystem", "Manufacturer") + std::string(1, '\0') +
                     First("Win32_ComputerSystem", "Model") + std::string(2, '\0');
    std::string t127 = std::string("\x7F\x04\x02\x00\x00\x00", 6);
    std::string body = t0 + t1 + t127;
    std::string head = std::string("\x00\x03\x00\x00", 4);
    uint32_t n = static_cast<uint32_t>(body.size());
    // The header's last four bytes carry the body's length, least significant byte first.
    for (int i = 0; i < 4; ++i) head += static_cast<char>((n >> (8 * i)) & 0xFF);
    return head + body;
  }

  std::string Uninstall(const std::string& keyPath, std::string& error) {
    if (!s.FindKey(keyPath)) {
      error = "Get-ChildItem : Cannot find path 'HKEY_LOCAL_MACHINE\\" + keyPath +
              "' because it does not exist.";
      return "";
    }
    const std::vector<std::string> cols = {"DisplayName",    "InstallSource",   "Publisher",
                                           "DisplayVersion", "InstallLocation", "InstallDate",
                                           "InstanceId"};
    std::vector<std::vector<std::string>> rows;
    // Every key below the Uninstall key counts, at any depth, in sorted order, with at most 100000
    // rows.
    for (const std::string& k : s.AllKeysBelow(keyPath)) {
      if (rows.size() >= 100000) break;
      std::vector<std::string> row;
      for (const std::string& col : cols) {
        const RegValue* v = s.FindValue(k, col);
        // Only string-typed values fill a column; a missing value or any other type gives an empty
        // field.
        row.push_back(v && v->type == RegValue::Type::kString ? v->data : std::string());
      }
      rows.push_back(std::move(row));
    }
    return ExportCsv(cols, rows);
  }

  // SQL Server instances from the ComputerManagement namespaces, grouped by service.
  std::optional<std::string> SqlServers() {
    std::vector<std::vector<std::string>> rows;
    bool any = false;
    for (auto& [key, ns] : s.namespaces) {
      if (key.rfind("ROOT\\MICROSOFT\\SQLSERVER\\COMPUTERMANAGEMENT", 0) != 0) continue;
      // Finding a matching namespace is enough to produce a file: with no rows the result is an
      // empty string, and only having no namespace at all gives no file.
      any = true;
      State::Class* c = s.FindClass(ns.name, "SqlServiceAdvancedProperty");
      if (!c) continue;
      std::map<std::string, std::pair<std::string, std::string>> byService;
      std::vector<std::string> order;
      for (const auto& r : c->rows) {
        // Only rows with SqlServiceType "1" and a value that is not blank count toward an
        // instance.
        if (Text(*c, r, "SqlServiceType") != "1") continue;
        std::string value = Text(*c, r, "PropertyStrValue");
        if (value.find_first_not_of(" \t") == std::string::npos) continue;
        std::string svc = Text(*c, r, "ServiceName");
        // Services keep the order in which they first appear; a later InstanceID or SKUNAME for
        // the same service overwrites the earlier one.
        if (!byService.count(svc)) order.push_back(svc);
        std::string prop = Text(*c, r, "PropertyName");
        if (prop == "InstanceID") byService[svc].first = value;
        if (prop == "SKUNAME") byService[svc].second = value;
      }
      for (const std::string& svc : order)
        rows.push_back({byService[svc].first, byService[svc].second});
    }
    if (!any) return std::nullopt;
    return ExportCsv({"InstanceID", "SKUNAME"}, rows);
  }
};

// Command-line switches as the scripts see them; outputPath stays empty when no positional
// argument is given.
struct Flags {
  std::string outputPath;
  bool minimal = false, noExtension = false, forceTar = false, disableCsharp = false, stats = false,
       skipPrint = false, collectNetstat = false;
};

// Only the tar and netstat switches apply to the performance script, and --collect-netstat has
// effect only there. Other switches are ignored there, including the full script's own, as is any
// unknown "--" argument. The first argument that does not start with "--" becomes the output path;
// later ones are ignored.
Flags ReadFlags(const std::vector<std::string>& args, bool performance) {
  Flags f;
  for (const std::string& a : args) {
    if (a == "--force-tar-collection-script-result")
      f.forceTar = true;
    else if (a == "--collect-netstat")
      f.collectNetstat = performance;
    else if (!performance && a == "--minimal")
      f.minimal = true;
    else if (!performance && a == "--no-extension")
      f.noExtension = true;
    else if (!performance && a == "--disable-csharp-compilation")
      f.disableCsharp = true;
    else if (!performance && a == "--stats")
      f.stats = true;
    else if (!performance && a == "--skip-print-file-location")
      f.skipPrint = true;
    else if (f.outputPath.empty() && a.rfind("--", 0) != 0)
      f.outputPath = a;
  }
  return f;
}

// Only used to build the source folder's path that appears in the progress lines.
std::string FolderGuid(uint32_t n) { return Sprintf("3f2504e0-4f89-41d3-9a0c-%012x", n); }

}  // namespace

// Stops at the first name that cannot be stored and returns that error.
Result<std::string> WriteWindowsTar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, data] : files) {
    if (auto st = AppendTarEntry(out, name, data); !st) return st.error();
  }
  // Two zero blocks of 512 bytes end the archive.
  out.append(1024, '\0');
  return out;
}

namespace internal {

// The full script is recognised first, so a text holding both markers runs as the full script.
ScriptRun RunCollectionScript(State& s, const std::string& scriptPath,
                              const std::vector<std::string>& arguments, int timeoutSeconds) {
  ScriptRun run;
  run.scriptPath = scriptPath;
  run.arguments = arguments;
  // Each exit goes through done. It copies run into state.runs as it stands at that point, so
  // fields set later are not recorded.
  auto done = [&]() {
    s.runs.push_back(run);
    return run;
  };
  const std::string text = s.FindPath(scriptPath)->data;
  const bool full = text.find("Collecting self version info") != std::string::npos;
  const bool perf = !full && text.find("Collecting Performance Info") != std::string::npos;
  if (!full && !perf) {
    s.problems.push_back("the script file " + scriptPath + " is not a collection script");
    return done();
  }
  run.performance = perf;
  // Windows PowerShell reads a script without a byte-order mark in the ANSI code page.
  if (text.rfind("\xEF\xBB\xBF", 0) != 0 && std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80;
      })) {
    s.problems.push_back(
        "the script file " + scriptPath +
        " holds non-ASCII bytes without a byte-order mark; Windows PowerShell would misread them");
  }
  // A run that takes longer than the limit records a timeout with no output and no archive; equal
  // values still run.
  if (s.script.runSeconds > timeoutSeconds) {
    run.timedOut = true;
    return done();
  }
  std::string hash;
  if (size_t at = text.find("$SCRIPT_GIT_HASH = '"); at != std::string::npos) {
    // Skips past the 20-character marker and takes everything up to the next single quote as the
    // hash.
    at += 20;
    hash = text.substr(at, text.find('\'', at) - at);
  }

  const Flags flags = ReadFlags(arguments, perf);
  const ScriptBehaviour& b = s.script;
  const Time start = s.Now();
  std::string out;
  auto print = [&](std::string_view line) { out += std::string(line) + "\r\n"; };
  int statIndex = 0;
  // Stat lines appear only with --stats. The nth call (from 0) is stamped start+n seconds and
  // carries 0.25*(n+1) and 60000000+n*1048576, so the second line shows 0.5 and 61048576.
  auto stats = [&](std::string_view stage) {
    if (!flags.stats) return;
    const Time t = start.Add(std::chrono::seconds(statIndex));
    print(Sprintf("ScriptStats: %s,%s,%v,%d", FormatLayout(t, "2006-01-02 15:04:05"), stage,
                  0.25 * (statIndex + 1), 60000000 + statIndex * 1048576));
    ++statIndex;
  };
  // Only the full script demands an administrator. At this point no output has been printed, so
  // the run's output is empty.
  if (full && !b.administrator) {
    s.guestErrors.push_back("This script must be executed as Administrator.");
    run.output = out;
    return done();
  }

  Reader r{s};
  Folder f;
  // A failed collection stores the error text as "<path>.error" in Out-File form and prints it.
  // For example, "wmi\os.csv" yields "wmi\os.csv.error" and the message names 'os.csv'.
  auto csv = [&](const std::string& rel, std::string data, const std::string& error) {
    if (!error.empty()) {
      f.File(rel + ".error", OutFile(error));
      print("Error while collecting info for '" + internal::BaseName(rel) + "': " + error);
      return;
    }
    f.File(rel, std::move(data));
  };
  std::string err;
  // The timestamp file is UTC with seven zero fractional digits and a trailing Z.
  const std::string timestamp =
      OutFile(FormatLayout(start.UTC(), "2006-01-02T15:04:05.0000000") + "Z");

  if (full) {
    stats("start");
    f.File("windows", "");
    f.File("timestamp", timestamp);
    // The order of these keys sets the order of the progress and stat lines. A `continue` below
    // skips that key's stat line.
    for (std::string_view key : {"version", "iis", "cmds", "wmi", "ps", "framework_tables", "numa",
                                 "csharp", "sqlserver", "aws", "hvx", "azure", "reg"}) {
      const std::string k(key);
      // With --minimal the registry folder is not even created, unlike the folders that are
      // skipped later.
      if (k == "reg" && flags.minimal) continue;
      // The folder exists before its content is collected, so a section that writes nothing still
      // leaves an empty folder in the zip.
      f.Dir(k);
      if (k == "version") {
        print("Collecting self version info");
        f.File("version\\version.txt", OutFile(hash));
      } else if (k == "iis") {
        print("Collecting IIS Info");
        if (s.FindKey("SOFTWARE\\Microsoft\\InetStp")) f.File("iis\\installed", "");
      } else if (k == "cmds") {
        print("Collecting command outputs");
        f.File("cmds\\hostname.txt", r.Hostname() + "\r\n");
        if (!flags.minimal) f.File("cmds\\netstat_all.txt", r.Netstat());
      } else if (k == "wmi") {
        print("Collecting WMI Info");
        for (auto [cls, file] :
             std::initializer_list<std::pair<std::string_view, std::string_view>>{
                 {"Win32_OperatingSystem", "os.csv"},
                 {"Win32_BIOS", "bios.csv"},
                 {"Win32_NetworkAdapter", "networkAdapter.csv"},
                 {"Win32_NetworkAdapterConfiguration", "networkAdapterConfig.csv"},
                 {"Win32_ComputerSystem", "computerSystem.csv"},
                 {"Win32_ComputerSystemProduct", "computerSystemProduct.csv"},
                 {"Win32_DiskDrive", "diskDrives.csv"}}) {
          err.clear();
          // Only the adapter configuration class joins its list values; the other classes print
          // list type names.
          std::string data = r.AllProperties(cls, file == "networkAdapterConfig.csv", err);
          csv("wmi\\" + std::string(file), std::move(data), err);
          if (file == "diskDrives.csv") {
            err.clear();
            data = r.Columns("Win32_LogicalDisk",
                             {"Caption", "DriveType", "DeviceID", "VolumeName", "FileSystem",
                              "Size", "FreeSpace"},
                             err);
            csv("wmi\\diskPartitions.csv", std::move(data), err);
          }
        }
        for (auto [cls, file] :
             std::initializer_list<std::pair<std::string_view, std::string_view>>{
                 {"Win32_Processor", "processors.csv"}, {"Win32_PhysicalMemory", "memory.csv"}}) {
          err.clear();
          std::string data = r.AllProperties(cls, false, err);
          csv("wmi\\" + std::string(file), std::move(data), err);
        }
        err.clear();
        std::string services = r.Columns(
            "Win32_Service",
            {"DisplayName", "State", "StartMode", "Status", "StartName", "ProcessId", "PathName"},
            err);
        csv("wmi\\services.csv", std::move(services), err);
      } else if (k == "ps") {
        print("Collecting Info from PowerShell primitives");
        std::string build = r.First("Win32_OperatingSystem", "Version");
        // A three-part version such as 10.0.17763 becomes 10.0.17763.1; any other shape is kept as
        // it is.
        if (std::count(build.begin(), build.end(), '.') == 2) build += ".1";
        f.File("ps\\psversiontable.csv",
               ExportCsv(
                   {"PSVersion", "PSEdition", "PSCompatibleVersions", "BuildVersion", "CLRVersion",
                    "WSManStackVersion", "PSRemotingProtocolVersion", "SerializationVersion"},
                   {{b.psVersion, "Desktop", "System.Version[]", build, "4.0.30319.42000", "3.0",
                     "2.3", "1.1.0.1"}}));
        err.clear();
        csv("ps\\processes.csv", r.Columns("Win32_Process", {"ProcessId", "ExecutablePath"}, err),
            err);
        // The rename runs only when the file has content. An error goes to the ".error" file
        // instead, and an empty result has no header to rename.
        if (auto it = f.files.find("ps\\processes.csv");
            it != f.files.end() && !it->second.empty()) {
          // Get-Process names its columns Id and Path.
          it->second.replace(it->second.find("\"ProcessId\",\"ExecutablePath\""), 28,
                             "\"Id\",\"Path\"");
        }
        f.File("ps\\firmware.txt", OutFile(b.firmware));
        if (b.bitLocker) {
          f.File("ps\\bitlocker_volumes.csv", "");
        } else {
          f.File(
              "ps\\bitlocker_volumes.csv.error",
              OutFile("The term 'Get-BitLockerVolume' is not recognized as the name of a cmdlet, "
                      "function, script file, or operable program."));
        }
      } else if (k == "framework_tables") {
        if (flags.disableCsharp) continue;
        print("Collecting framework tables");
        // No valid product UUID means no rsmb file, but the folder remains.
        if (auto t = r.RSMB()) f.File("framework_tables\\rsmb", *t);
      } else if (k == "numa") {
        if (flags.disableCsharp) continue;
        print("Collecting NUMA nodes info");
        f.File("numa\\nodes_count.txt", std::to_string(b.numaNodes));
      } else if (k == "csharp") {
        print("Collecting Data Using CSharp APIs");
        // The logical processor counts of all rows are added up, with 1 as the lowest value
        // written.
        f.File("csharp\\processorCount.txt",
               OutFile(std::to_string(
                   std::max<int64_t>(1, r.Sum("Win32_Processor", "NumberOfLogicalProcessors")))));
        std::vector<std::vector<std::string>> drives;
        if (State::Class* c = r.Cls("Win32_LogicalDisk")) {
          for (const auto& row : c->rows) {
            std::string id = Text(*c, row, "DeviceID");
            // Drive type "3" is reported as Fixed and every other type as Removable. Both
            // free-space columns take the same FreeSpace value.
            drives.push_back({id + "\\", Text(*c, row, "DriveType") == "3" ? "Fixed" : "Removable",
                              Text(*c, row, "FileSystem"), "True", Text(*c, row, "FreeSpace"),
                              Text(*c, row, "FreeSpace"), Text(*c, row, "Size"), id + "\\",
                              Text(*c, row, "VolumeName")});
          }
        }
        f.File("csharp\\drives.csv",
               ExportCsv({"Name", "DriveType", "DriveFormat", "IsReady", "AvailableFreeSpace",
                          "TotalFreeSpace", "TotalSize", "RootDirectory", "VolumeLabel"},
                         drives));
        // Only the memory status depends on --disable-csharp-compilation here; the other files in
        // this section are always written.
        if (!flags.disableCsharp) {
          int64_t total = r.Sum("Win32_PhysicalMemory", "Capacity");
          // Derived from the summed Capacity: for a total of 16000, AvailPhys is 11200 and
          // TotalPageFile is 20000.
          f.File(
              "csharp\\memoryStatus.csv",
              ExportCsv({"Length", "MemoryLoad", "TotalPhys", "AvailPhys", "TotalPageFile",
                         "AvailPageFile", "TotalVirtual", "AvailVirtual", "AvailExtendedVirtual"},
                        {{"64", "30", std::to_string(total), std::to_string(total / 10 * 7),
                          std::to_string(total + total / 4), std::to_string(total),
                          "140737488224256", "140737400000000", "0"}}));
        }
      } else if (k == "sqlserver") {
        if (auto t = r.SqlServers()) f.File("sqlserver\\sqlservers.csv", *t);
      } else if (k == "aws") {
        // With no instance id the already created folder is removed and the section prints
        // nothing.
        if (b.awsInstanceId.empty()) {
          f.Remove("aws");
          continue;
        }
        print("Collecting AWS IMDS identity document");
        f.File("aws\\instance_identity_document.json", OutFile(b.awsIdentityDocument));
        print("Collecting AWS metadata");
        print("Collecting metadata instance-id");
        print("Using IMDSv2");
        f.File("aws\\instance-id", OutFile(b.awsInstanceId));
      } else if (k == "hvx") {
        if (b.velmoraId.empty()) {
          f.Remove("hvx");
          continue;
        }
        print("Collecting Velmora Cloud metadata");
        f.File("hvx\\id", OutFile(b.velmoraId));
        f.File("hvx\\name", OutFile(b.velmoraName));
      } else if (k == "azure") {
        if (b.azureVmId.empty()) {
          f.Remove("azure");
          continue;
        }
        print("Collecting Azure metadata");
        f.File("azure\\vm_id", OutFile(b.azureVmId));
      } else if (k == "reg") {
        print("Collecting items from registry");
        err.clear();
        std::string u = r.Uninstall("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", err);
        csv("reg\\uninstall.csv", std::move(u), err);
        err.clear();
        u = r.Uninstall("SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                        err);
        csv("reg\\uninstall_wow64.csv", std::move(u), err);
      }
      stats(k);
    }
  } else {
    // Only one progress line covers all four performance classes; each class's error still prints
    // its own line through csv.
    print("Collecting Performance Info");
    for (auto [cls, file, cols] : std::initializer_list<
             std::tuple<std::string_view, std::string_view, std::vector<std::string>>>{
             {"Win32_PerfFormattedData_PerfOS_Processor",
              "processors.csv",
              {"Name", "PercentProcessorTime"}},
             {"Win32_PerfFormattedData_PerfOS_Memory",
              "memory.csv",
              {"Name", "PercentCommittedBytesInUse"}},
             {"Win32_PerfFormattedData_PerfDisk_PhysicalDisk",
              "physicalDisks.csv",
              {"Name", "DiskTransfersPerSec"}},
             {"Win32_PerfFormattedData_Tcpip_NetworkInterface",
              "networkInterfaces.csv",
              {"Name", "BytesSentPerSec", "BytesReceivedPersec"}}}) {
      err.clear();
      std::string data = r.Columns(cls, cols, err);
      csv("performance\\" + std::string(file), std::move(data), err);
    }
    print("Collecting WMI Info");
    for (auto [cls, file] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"Win32_NetworkAdapter", "networkAdapter.csv"},
             {"Win32_ComputerSystemProduct", "computerSystemProduct.csv"}}) {
      err.clear();
      std::string data = r.AllProperties(cls, false, err);
      csv("wmi\\" + std::string(file), std::move(data), err);
    }
    // The netstat flag is honoured only for the performance script, as ReadFlags leaves it false
    // for the full one.
    if (flags.collectNetstat) {
      print("Collecting netstat Info");
      f.File("cmds\\netstat_all.txt", r.Netstat());
    }
    // These files come last here but first in the full script; the packers sort entries anyway, so
    // the order makes no difference.
    f.File("windows", "");
    f.File("timestamp", timestamp);
  }

  // Archive-Files.
  std::string base = flags.outputPath.empty()
                         ? std::string(kScriptWorkingFolder) + "\\" +
                               (perf ? "kavet-collect-performance-" : "kavet-collect-") +
                               r.Hostname() + "-" + FormatLayout(start, "2006-01-02-15-04")
                         : flags.outputPath;
  // A path without a drive letter is placed under the script's working folder, so "out" becomes
  // C:\Windows\system32\out.
  if (base.size() < 2 || base[1] != ':') base = std::string(kScriptWorkingFolder) + "\\" + base;
  // With --no-extension all three paths are the same, so the tar and the gzipped tar are written
  // to one name in turn.
  const std::string zipPath = flags.noExtension ? base : base + ".zip";
  const std::string tarPath = flags.noExtension ? base : base + ".tar";
  const std::string tgzPath = flags.noExtension ? base : base + ".tar.gz";
  // Old archives at these paths are deleted first, but only files; a folder of that name is left,
  // and the later write to it fails.
  for (const std::string& p : {zipPath, tarPath, tgzPath}) {
    if (const State::Node* n = s.FindPath(p); n && !n->dir) s.RemoveTree(p);
  }
  // nextPid is read but not changed here. The folder is named only in progress lines and is never
  // created in the guest's file system.
  const std::string src = s.UserTempFolder() + "\\" + FolderGuid(s.nextPid);
  // A write that fails, as when the folder is missing, records the guest error and leaves
  // archivePath unchanged.
  auto writeOut = [&](const std::string& path, std::string data) {
    if (!s.WriteFile(path, std::move(data))) {
      s.guestErrors.push_back("Could not find a part of the path '" + path + "'.");
      return false;
    }
    run.archivePath = path;
    return true;
  };
  // Returns false when the script would stop early: when a name cannot be stored or the tar cannot
  // be written. Failed compression still counts as finished and keeps the plain tar.
  auto tar = [&]() {
    print("Tarring folder '" + src + "' to '" + tarPath + "'");
    std::string t;
    for (const auto& [rel, dir] : f.Walk()) {
      // Folders get no tar entries, so empty folders do not appear in a tar, unlike in the zip.
      if (dir) continue;
      if (auto st = AppendTarEntry(t, rel, f.files.at(rel)); !st) {
        // Write-TarFile's error ends the script: the unfinished tar stays.
        s.guestErrors.push_back(st.error().Message());
        writeOut(tarPath, std::move(t));
        return false;
      }
    }
    t.append(1024, '\0');
    if (!writeOut(tarPath, t)) return false;
    if (b.compressionFails) {
      s.guestErrors.push_back("Failed compressing tar file: Exception calling \"Write\"");
      return true;
    }
    // The plain tar is deleted and archivePath is cleared before the gzipped tar is written, so a
    // failed gzip write leaves no archive recorded.
    s.RemoveTree(tarPath);
    run.archivePath.clear();
    writeOut(tgzPath, Gzip(t));
    return true;
  };
  bool finished = true;
  // --force-tar skips zipping entirely.
  if (flags.forceTar) {
    print("Attempting to tar files.");
    finished = tar();
  } else {
    if (!flags.skipPrint) print("Zipping folder '" + src + "' to '" + zipPath + "'");
    // A simulated lack of zip support prints the fallback message but records no guest error,
    // while a real Zip failure records one as well.
    auto zipped =
        b.zipUnavailable ? Result<std::string>(NewError("no zip support")) : Zip(f, start);
    if (zipped) {
      // A failed zip write does not fall back to tar, and the run still counts as finished.
      writeOut(zipPath, std::move(*zipped));
    } else {
      if (!b.zipUnavailable)
        s.guestErrors.push_back("Failed zipping files: " + zipped.error().Message());
      print("Could not zip files. Attempting to tar files.");
      finished = tar();
    }
  }
  // The closing stat line is printed only for the full script and only when packing did not stop
  // early.
  if (finished && full) stats("end");
  run.output = out;
  return done();
}

}  // namespace internal
}  // namespace kavet::wmi::testing
