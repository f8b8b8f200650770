// The Windows scripts cannot run here (no PowerShell on this system), so they are checked by
// their text: the bytes and the version mark, the flags the collectors pass, the collector
// folders with their file names against the archive layout and the entries the Windows
// extractors read, the shared packing code, bracket balance, and the metadata hosts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "scripts/scripts.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::scripts {
namespace {

namespace fs = std::filesystem;

// The path is relative to KAVET_SOURCE_DIR, so scripts and other sources are read from the tree as
// it is at test time.
std::string Source(const std::string& rel) {
  return testtools::ReadAll((fs::path(KAVET_SOURCE_DIR) / rel).string());
}

// Overlapping occurrences count, since each search restarts one past the previous hit.
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The chosen capture group of every match (0 for the whole match) goes into a set, so duplicates
// collapse and order is lost. The callers compare sets.
std::set<std::string> Matches(const std::string& text, const std::string& pattern, int group = 1) {
  std::set<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[group].str());
  }
  return out;
}

// The file is a source-tree path, raw is the embedded text, and injected is the text with the hash
// filled in.
struct Script {
  std::string file;
  std::string_view raw;
  std::string injected;
};

std::vector<Script> Scripts() {
  return {{"src/scripts/windows/collect.ps1", RawWindowsCollectScript(), WindowsCollectScript()},
          {"src/scripts/windows/collect_perf.ps1", RawWindowsCollectPerformanceScript(),
           WindowsCollectPerformanceScript()}};
}

TEST(WindowsScriptsTest, BytesMatchTheSourceTreeAndCarryTheirHashOnce) {
  for (const Script& s : Scripts()) {
    SCOPED_TRACE(s.file);
    const std::string source = Source(s.file);
    ASSERT_FALSE(source.empty());
    EXPECT_TRUE(s.raw == source) << "embedded bytes differ from the source file";
    EXPECT_EQ(Count(s.raw, kScriptGitHashPlaceholder), 1u);
    // The Windows scripts hold the placeholder in a single-quoted assignment ending in a bare LF,
    // so a CR LF line ending in the file fails this count.
    EXPECT_EQ(Count(s.raw, "$SCRIPT_GIT_HASH = 'SCRIPT_GIT_HASH_PLACEHOLDER'\n"), 1u);
    const std::string hash = gitObjectHash(s.raw);
    EXPECT_EQ(Count(s.injected, kScriptGitHashPlaceholder), 0u);
    EXPECT_EQ(Count(s.injected, "$SCRIPT_GIT_HASH = '" + hash + "'\n"), 1u);
    // A file without a byte-order mark is read in the guest's ANSI code page: ASCII only.
    for (size_t i = 0; i < s.raw.size(); ++i) {
      const auto c = static_cast<unsigned char>(s.raw[i]);
      // Only LF and the printable range 0x20 to 0x7E pass. Tab and CR fail as well, and the
      // failure reports the byte value and its offset.
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " at " << i;
    }
  }
  // The two injected scripts must not be the same text.
  EXPECT_NE(WindowsCollectScript(), WindowsCollectPerformanceScript());
}

// The cases of each script's command-line switch, and every flag-looking literal of the text.
std::set<std::string> SwitchFlags(std::string_view text) {
  // This matches a quoted flag that begins an indented line and is followed by " {", the shape of
  // a switch case. For example, "\n    '--stats' {" yields --stats.
  return Matches(std::string(text), R"(\n\s+'(--[a-z0-9-]+)' \{)");
}
std::set<std::string> FlagLiterals(std::string_view text) {
  // Any single-quoted token starting with two dashes counts, wherever it appears. Comparing both
  // sets to one list means a case without a matching literal elsewhere, or a literal without a
  // case, fails.
  return Matches(std::string(text), R"('(--[a-z0-9-]+)')");
}

TEST(WindowsScriptsTest, CommandLineFlagsAreTheLayoutsAndCoverWhatCollectorsPass) {
  const std::set<std::string> full = {"--force-imdsv1",
                                      "--minimal",
                                      "--no-extension",
                                      "--force-tar-collection-script-result",
                                      "--disable-csharp-compilation",
                                      "--low-priority",
                                      "--stats",
                                      "--stats-to-file",
                                      "--skip-print-file-location"};
  const std::set<std::string> perf = {"--collect-netstat", "--force-tar-collection-script-result",
                                      "--low-priority"};
  EXPECT_EQ(SwitchFlags(RawWindowsCollectScript()), full);
  EXPECT_EQ(FlagLiterals(RawWindowsCollectScript()), full);
  EXPECT_EQ(SwitchFlags(RawWindowsCollectPerformanceScript()), perf);
  EXPECT_EQ(FlagLiterals(RawWindowsCollectPerformanceScript()), perf);

  // The output path is the first word that is not a flag, so callers put it first.
  for (const Script& s : Scripts()) {
    // The argument loop takes the first word that does not start with "--" as OutputPath, and each
    // script must hold exactly one such line.
    EXPECT_EQ(
        Count(
            s.raw,
            "if ($null -eq $OutputPath -and -not $word.StartsWith('--')) { $OutputPath = $word }"),
        1u)
        << s.file;
  }
}

// Top-level function bodies by name ("function NAME" at the start of a line, up to the next one
// or the next section line).
std::map<std::string, std::string> Functions(std::string_view text) {
  std::map<std::string, std::string> out;
  const std::string t(text);
  // A header counts only at the start of the text or right after a newline, so indented nested
  // functions stay inside their parent's body. Names may hold letters and dashes only.
  const std::regex head(R"((^|\n)function ([A-Za-z-]+))");
  std::vector<std::pair<std::string, size_t>> starts;
  for (auto it = std::sregex_iterator(t.begin(), t.end(), head); it != std::sregex_iterator();
       ++it) {
    // position(2) is where the name starts, so each body begins with the function name, not the
    // keyword.
    starts.emplace_back((*it)[2].str(), static_cast<size_t>(it->position(2)));
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    // A body ends at the next header, or at the end of the text. It is cut earlier at a "# ----"
    // line after the name; when there is none, find gives npos and min keeps the earlier end.
    size_t end = i + 1 < starts.size() ? starts[i + 1].second : t.size();
    end = std::min(end, t.find("\n# ----", starts[i].second));
    // If a name is defined twice, the later body replaces the earlier one.
    out[starts[i].first] = t.substr(starts[i].second, end - starts[i].second);
  }
  return out;
}

// The function and every script function it calls, transitively.
std::string Closure(const std::map<std::string, std::string>& fns, const std::string& name) {
  // This works through a list depth first. seen stops cycles and repeats, and called names that
  // are not top-level functions are skipped without notice.
  std::set<std::string> seen;
  std::vector<std::string> todo = {name};
  std::string body;
  while (!todo.empty()) {
    std::string n = todo.back();
    todo.pop_back();
    if (!seen.insert(n).second || !fns.contains(n)) continue;
    const std::string& b = fns.at(n);
    // Bodies are appended in visit order; only their union matters to the callers.
    body += b;
    for (const auto& [other, _] : fns) {
      // The search starts at the first newline, so the function's own header name is not counted
      // as a call. A name matches only when not part of a longer word of letters and dashes:
      // "Get-Foo" does not match inside "Get-FooBar".
      if (other != n &&
          std::regex_search(b.substr(b.find('\n') == std::string::npos ? 0 : b.find('\n')),
                            std::regex("(^|[^A-Za-z-])" + other + "([^A-Za-z-]|$)"))) {
        todo.push_back(other);
      }
    }
  }
  return body;
}

// The collector table: key to the function it runs.
std::map<std::string, std::string> Collectors(std::string_view text) {
  std::map<std::string, std::string> out;
  const std::string t(text);
  // This matches the assignment text itself, so collectors registered inside an if (such as reg
  // under --minimal) are found too. A key assigned twice keeps its last function.
  const std::regex re(R"(\$collectors\['([a-z_]+)'\] = \$\{function:([A-Za-z-]+)\})");
  for (auto it = std::sregex_iterator(t.begin(), t.end(), re); it != std::sregex_iterator(); ++it) {
    out[(*it)[1].str()] = (*it)[2].str();
  }
  return out;
}

// The literal file names a body writes, through the helpers that take a folder and a name.
std::set<std::string> FileNames(const std::string& body) {
  // Group 2 is the quoted name following the helper and a folder variable. For
  // Run-ProcessWithTimeout, the name is the fourth argument, after two quoted strings and a
  // variable.
  std::set<std::string> out = Matches(
      body, R"((Output-ToFile|Write-MetadataValue|Get-AwsMetadataCategory) \$[A-Za-z]+ '([^']+)')",
      2);
  for (const std::string& f :
       Matches(body, R"(Run-ProcessWithTimeout '[^']*' '[^']*' \$[A-Za-z]+ '([^']+)')")) {
    out.insert(f);
  }
  return out;
}

// The archive layout, "folder/[sub/]file", as the collectors write it.
const std::set<std::string> kFullLayout = {"version/version.txt",
                                           "iis/installed",
                                           "iis/configs/applicationHost.config",
                                           "iis/sites/virtualDirectories.yml",
                                           "iis/sites/virtualDirectoryConfigMap.yml",
                                           "cmds/hostname.txt",
                                           "cmds/netstat_all.txt",
                                           "wmi/os.csv",
                                           "wmi/bios.csv",
                                           "wmi/networkAdapter.csv",
                                           "wmi/networkAdapterConfig.csv",
                                           "wmi/computerSystem.csv",
                                           "wmi/computerSystemProduct.csv",
                                           "wmi/diskDrives.csv",
                                           "wmi/diskPartitions.csv",
                                           "wmi/processors.csv",
                                           "wmi/memory.csv",
                                           "wmi/services.csv",
                                           "ps/psversiontable.csv",
                                           "ps/processes.csv",
                                           "ps/firmware.txt",
                                           "ps/bitlocker_volumes.csv",
                                           "framework_tables/rsmb",
                                           "numa/nodes_count.txt",
                                           "csharp/processorCount.txt",
                                           "csharp/drives.csv",
                                           "csharp/memoryStatus.csv",
                                           "sqlserver/sqlservers.csv",
                                           "aws/instance_identity_document.json",
                                           "aws/instance-id",
                                           "hvx/id",
                                           "hvx/name",
                                           "azure/vm_id",
                                           "reg/uninstall.csv",
                                           "reg/uninstall_wow64.csv"};
// The performance layout reuses the wmi and cmds folder names of the full one, with fewer files in
// them.
const std::set<std::string> kPerfLayout = {
    "performance/processors.csv",    "performance/memory.csv",
    "performance/physicalDisks.csv", "performance/networkInterfaces.csv",
    "wmi/networkAdapter.csv",        "wmi/computerSystemProduct.csv",
    "cmds/netstat_all.txt"};

// A layout path reads folder/[sub/]file. The folder must be a collector key, the file a name
// written in that collector's call closure, and the sub-folder a Join-Path from $Dir.
void ExpectLayout(std::string_view text, const std::set<std::string>& layout) {
  const auto fns = Functions(text);
  const auto collectors = Collectors(text);
  std::map<std::string, std::set<std::string>> want;  // folder -> file names
  std::map<std::string, std::set<std::string>> subs;  // folder -> sub-folders
  for (const std::string& path : layout) {
    // "iis/configs/applicationHost.config" gives folder iis, file applicationHost.config and
    // sub-folder configs. "hvx/id" has one slash, so slash equals last and no sub-folder is
    // recorded.
    const size_t slash = path.find('/');
    const size_t last = path.rfind('/');
    want[path.substr(0, slash)].insert(path.substr(last + 1));
    if (last != slash) subs[path.substr(0, slash)].insert(path.substr(slash + 1, last - slash - 1));
  }
  std::set<std::string> keys, wantKeys;
  for (const auto& [k, fn] : collectors) keys.insert(k);
  for (const auto& [k, files] : want) wantKeys.insert(k);
  // The collector keys must equal the layout folders exactly, so a folder with no collector, or a
  // collector with no folder, fails.
  EXPECT_EQ(keys, wantKeys);
  for (const auto& [key, fn] : collectors) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(fns.contains(fn)) << fn << " is not defined";
    // The closure takes in helpers, so files written by functions the collector calls count for
    // it.
    const std::string body = Closure(fns, fn);
    // The sets must match exactly: a file written but absent from the layout fails just like one
    // missing.
    EXPECT_EQ(FileNames(body), want[key]);
    for (const std::string& sub : subs[key]) {
      // The sub-folder only has to be joined somewhere in the closure; which call writes into it
      // is not checked.
      EXPECT_NE(body.find("Join-Path $Dir '" + sub + "'"), std::string::npos) << sub;
    }
  }
  // The marker entries at the top of the folder.
  EXPECT_EQ(
      Count(text,
            "New-Item -ItemType File -Path (Join-Path $tempDir 'windows') -Force | Out-Null\n"),
      1u);
  // The timestamp marker is the UTC time in round-trip format, written once at the folder's top.
  EXPECT_EQ(Count(text,
                  "(Get-Date).ToUniversalTime().ToString('O') | Out-File -FilePath (Join-Path "
                  "$tempDir 'timestamp')\n"),
            1u);
}

TEST(WindowsScriptsTest, CollectorsWriteTheArchiveLayout) {
  {
    SCOPED_TRACE("full");
    ExpectLayout(RawWindowsCollectScript(), kFullLayout);
    const std::string t(RawWindowsCollectScript());
    // "--minimal" drops the reg collector and netstat, nothing else.
    EXPECT_EQ(Count(t, "if (-not $Minimal) { $collectors['reg'] = ${function:Get-RegistryItems} }"),
              1u);
    // Statistics stages: "start", each collector's key after it ran, "end", in that order.
    const size_t start = t.find("\nWrite-Stats 'start'\n");
    // This is the loop body that runs each collector into its folder and then prints a statistics
    // line named after the key.
    const size_t key = t.find(
        "    Output-ToDir $tempDir $key $collectors[$key] | Out-Null\n    Write-Stats $key\n");
    const size_t end = t.find("\nWrite-Stats 'end'\n");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(key, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The stages must appear in the order start, each collector key, end, so the last stage
    // ParseScriptOutput sees is "end".
    EXPECT_LT(start, key);
    EXPECT_LT(key, end);
    // This is the line ParseScriptOutput reads: four comma-separated fields, with a time format
    // that gives the same text as the parser's layout.
    EXPECT_EQ(Count(t,
                    "\"ScriptStats: $(Get-Date -Format 'yyyy-MM-dd "
                    "HH:mm:ss'),$Stage,$cpuUsage,$memoryUsage\""),
              1u);
  }
  {
    SCOPED_TRACE("performance");
    ExpectLayout(RawWindowsCollectPerformanceScript(), kPerfLayout);
    const std::string t(RawWindowsCollectPerformanceScript());
    // In the performance script, netstat runs only under --collect-netstat.
    EXPECT_EQ(Count(t, "if ($CollectNetstat) { $collectors['cmds'] = ${function:Get-Netstat} }"),
              1u);
    // No version file, statistics, C# or start checks; the default error action.
    for (const char* absent : {"version.txt", "ScriptStats", "Add-Type -TypeDefinition",
                               "Administrator", "errorActionPreference", "Write-Stats"}) {
      // The absent tokens must not appear anywhere, not even in comments or strings.
      EXPECT_EQ(t.find(absent), std::string::npos) << absent;
    }
  }
}

// Entry names of the extractors' sources ("folder/file" literals).
TEST(WindowsScriptsTest, EntriesTheExtractorsReadAreWritten) {
  // Written only by the query-based collection, which packs its tables on the collecting side.
  const std::set<std::string> queryOnly = {"wmi/hostname.csv", "wmi/processes.csv",
                                           "wmi/tcpConnections.csv", "reg/sqlservers.csv",
                                           "reg/sqlservers_wow64.csv"};
  // Only entries whose first segment is a folder of either layout are checked later.
  std::set<std::string> folders;
  for (const auto& layout : {kFullLayout, kPerfLayout}) {
    for (const std::string& p : layout) folders.insert(p.substr(0, p.find('/')));
  }
  const fs::path dir = fs::path(KAVET_SOURCE_DIR) / "src/featureextractors/powershell";
  size_t checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Tests and the testing directory are skipped, so fixtures naming made-up entries do not
    // count.
    if (!e.is_regular_file() || name.ends_with("_test.cpp") ||
        e.path().parent_path().filename() == "testing")
      continue;
    if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
    for (const std::string& entry :
         Matches(testtools::ReadAll(e.path().string()), R"re("([a-z_]+/[A-Za-z0-9_.-]+)")re")) {
      // Other slash-containing literals in the sources are ignored.
      if (!folders.contains(entry.substr(0, entry.find('/')))) continue;
      ++checked;
      // An entry may instead come from the query-based collection, which builds those tables
      // itself.
      EXPECT_TRUE(kFullLayout.contains(entry) || kPerfLayout.contains(entry) ||
                  queryOnly.contains(entry))
          << name << " reads " << entry << ", which no collection writes";
    }
  }
  // At least eleven entries must be checked, so a moved directory or a changed literal style
  // cannot leave the test passing with nothing compared.
  EXPECT_GT(checked, 10u);
}

TEST(WindowsScriptsTest, PackingIsTheSameInBothScripts) {
  // The section runs from the "# ---- packing" mark up to "# ---- main". If either mark is missing
  // it is empty, and ASSERT_FALSE then stops on the full script.
  auto section = [](std::string_view t) {
    const size_t a = t.find("# ---- packing");
    const size_t b = t.find("# ---- main");
    return a == std::string_view::npos || b == std::string_view::npos
               ? std::string()
               : std::string(t.substr(a, b - a));
  };
  const std::string full = section(RawWindowsCollectScript());
  ASSERT_FALSE(full.empty());
  // The packing code must be byte-for-byte identical in the two scripts.
  EXPECT_TRUE(full == section(RawWindowsCollectPerformanceScript()));
  const auto fns = Functions(RawWindowsCollectScript());
  for (const char* fn : {"Archive-Files", "Try-ZipFiles", "Try-ZipFilesUsingDotNet", "Tar-Files",
                         "Write-TarFile", "Try-CompressFile"}) {
    ASSERT_TRUE(fns.contains(fn)) << fn;
    // Functions cuts each body at the next "# ----" line, so a helper defined after the main mark
    // would be missing from the section.
    EXPECT_NE(full.find(fns.at(fn)), std::string::npos) << fn << " is outside the packing section";
  }
  // The messages of the packing steps, as the collecting side's logs show them.
  for (const char* text :
       {"'Attempting to tar files.'", "'Could not zip files. Attempting to tar files.'",
        "\"Zipping folder '$( $Src.FullName )' to '$( $Dest )'\"",
        "\"Tarring folder '$( $Src )' to '$( $Dest )'\"",
        "\"Could not tar file '$fullName', skipping: $_\"", "\"Failed zipping files: $_\"",
        "\"Failed compressing tar file: $_\"",
        "\"$RelativeName is too long a name to be stored in a tar\"",
        "[System.IO.Compression.ZipFile]::CreateFromDirectory(",
        "Add-Type -AssemblyName System.IO.Compression.FileSystem", "New-Object byte[] 4096"}) {
    EXPECT_NE(full.find(text), std::string::npos) << text;
  }
  for (const Script& s : Scripts()) {
    // The archive is built once, at top level, from the temporary folder into the output path.
    EXPECT_EQ(Count(s.raw, "\nArchive-Files (Get-Item -LiteralPath $tempDir) $OutputPath\n"), 1u)
        << s.file;
  }
}

// The header fields the PowerShell tar writer sets, against the layout the C++ writer of the
// Windows archive tests produces (and libarchive and GNU tar read back).
TEST(WindowsScriptsTest, TarWriterSetsTheHeaderLayout) {
  const auto fns = Functions(RawWindowsCollectScript());
  ASSERT_TRUE(fns.contains("Write-TarFile"));
  const std::string& w = fns.at("Write-TarFile");
  std::set<std::string> fields;
  // Each line reads "offset length value"; it is stored as "offset/length value".
  const std::regex re(R"(Set-TarField \$header (\d+) (\d+) (.+)\n)");
  for (auto it = std::sregex_iterator(w.begin(), w.end(), re); it != std::sregex_iterator(); ++it) {
    fields.insert((*it)[1].str() + "/" + (*it)[2].str() + " " + (*it)[3].str());
  }
  // Since this is a set, order is not checked. The checksum field at 148 appears twice: blanked
  // with eight spaces, then filled with the octal sum.
  EXPECT_EQ(fields,
            (std::set<std::string>{"0/100 $name", "100/8 '000777'", "108/8 '0'", "116/8 '0'",
                                   "124/12 ([Convert]::ToString([long] $content.Length, 8))",
                                   "136/12 '0'", "148/8 '        '", "156/1 '0'", "257/6 'ustar'",
                                   "263/2 '00'", "329/8 '0'", "337/8 '0'", "345/155 $prefix",
                                   "148/8 ([Convert]::ToString($checksum, 8).PadLeft(6, '0'))"}));
  // Fields are NUL-filled to their length; the checksum is taken over the blanked header.
  EXPECT_NE(w.find("if ($i -lt $bytes.Length) { $Header[$Offset + $i] = $bytes[$i] } else { "
                   "$Header[$Offset + $i] = 0 }"),
            std::string::npos);
  // The blanking must come before the bytes are summed, as ustar takes the checksum with its own
  // field read as spaces.
  EXPECT_LT(w.find("Set-TarField $header 148 8 '        '"),
            w.find("foreach ($b in $header) { $checksum += $b }"));
  // The name rule: whole up to 100 characters, else split at the first "\" of the last 100.
  for (const char* rule :
       {"if ($RelativeName.Length -le 100) {",
        "$cut = $RelativeName.Substring($RelativeName.Length - 100).IndexOf('\\')",
        "$splitAt = $RelativeName.Length - 100 + $cut",
        "$name = $RelativeName.Substring($splitAt + 1)", "if ($prefix.Length -gt 155)",
        "$padding = (512 - ($content.Length % 512)) % 512"}) {
    // The padding rounds content up to 512-byte blocks: 700 bytes gives (512-188)%512 = 324, and
    // 1024 bytes gives 512%512 = 0.
    EXPECT_NE(w.find(rule), std::string::npos) << rule;
  }
  // Two 512-byte zero blocks end the archive.
  EXPECT_NE(fns.at("Tar-Files").find("$stream.Write((New-Object byte[] 1024), 0, 1024)"),
            std::string::npos);
}

// Braces, brackets and parentheses pair up outside strings, here-strings and comments: the
// cheapest syntax check there is without a PowerShell parser.
std::string Unbalanced(std::string_view t) {
  // The stack holds the openers still pending. The result is empty when all pairs match, else a
  // message with the current line number.
  std::string stack;
  size_t line = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\n') ++line;
    if (c == '#') {  // a comment to the end of the line
      while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
    } else if (c == '@' && i + 1 < t.size() && (t[i + 1] == '\'' || t[i + 1] == '"')) {
      // A here-string ends at a newline followed by the same quote and @. Lines inside it are
      // counted before the jump.
      const std::string close = std::string("\n") + t[i + 1] + "@";
      const size_t end = t.find(close, i);
      if (end == std::string_view::npos)
        return "here-string without its end at line " + std::to_string(line);
      for (size_t j = i; j < end; ++j) line += t[j] == '\n';
      // i lands on the closing @, and the loop's ++i moves past it.
      i = end + close.size() - 1;
    } else if (c == '\'') {  // '' stands for one quote
      for (++i; i < t.size(); ++i) {
        if (t[i] == '\n') ++line;
        if (t[i] == '\'') {
          // A doubled quote stands for one quote, so the scan skips both characters and continues.
          if (i + 1 < t.size() && t[i + 1] == '\'') {
            ++i;
            continue;
          }
          break;
        }
      }
    } else if (c == '"') {  // ` escapes; $( ... ) inside holds no double quotes in these scripts
      // A backtick skips the next character, so `" does not end the string.
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\n') ++line;
        if (t[i] == '`') ++i;
      }
    } else if (c == '{' || c == '(' || c == '[') {
      stack += c;
    } else if (c == '}' || c == ')' || c == ']') {
      // Each closer is mapped to its opener and must match the top of the stack.
      const char open = c == '}' ? '{' : c == ')' ? '(' : '[';
      if (stack.empty() || stack.back() != open)
        return std::string("unexpected ") + c + " at line " + std::to_string(line);
      stack.pop_back();
    }
  }
  // The remaining openers are listed innermost last, e.g. "unclosed {(".
  return stack.empty() ? "" : "unclosed " + stack;
}

TEST(WindowsScriptsTest, BracketsPairUp) {
  // The } in quotes, the { after #, the { in the here-string and the ( in double quotes are all
  // ignored, so the sample balances.
  EXPECT_EQ(Unbalanced("a { b ('}') } # {\n@'\n{\n'@\n\"(\""), "");
  EXPECT_EQ(Unbalanced("a { (b }"), "unexpected } at line 1");
  for (const Script& s : Scripts()) EXPECT_EQ(Unbalanced(s.raw), "") << s.file;
}

TEST(WindowsScriptsTest, IisYamlQuotesEveryPathAndMetadataHostsAreTheLinuxScripts) {
  const auto fns = Functions(RawWindowsCollectScript());
  ASSERT_TRUE(fns.contains("Get-IisSites"));
  // The YAML lines; every single-quoted scalar filled from a value goes through Escape-YamlString.
  std::string sites;
  for (const std::string& line : testtools::Lines(fns.at("Get-IisSites"))) {
    if (line.find("Add-Content") != std::string::npos) sites += line + "\n";
  }
  ASSERT_FALSE(sites.empty());
  // This captures the expression inside each quoted $( ... ). The lazy match stops at the first ),
  // so these expressions hold no ).
  const std::set<std::string> filled = Matches(sites, R"('\$\(\s*([^)]*?)\s*\)')");
  EXPECT_EQ(filled, (std::set<std::string>{
                        "Escape-YamlString $physicalPath", "Escape-YamlString $expandedPath",
                        "Escape-YamlString $key", "Escape-YamlString $configMap[$key]"}));
  // No single-quoted scalar starts with a bare variable, so every filled value goes through an
  // expression.
  EXPECT_EQ(Matches(sites, R"('\$[A-Za-z])", 0), std::set<std::string>{});

  // The metadata hosts are those of the Linux script; no other host is named.
  const std::set<std::string> linuxHosts =
      Matches(Source("src/scripts/linux/collect.sh"), R"(_METADATA_URL="http://([^"/]+))");
  // The Linux script names exactly these two metadata hosts.
  ASSERT_EQ(linuxHosts, (std::set<std::string>{"169.254.169.254", "metadata.velmora.internal"}));
  const std::string full(RawWindowsCollectScript());
  // The host is everything after the scheme up to a slash or quote, so every URL in the full
  // script must use one of those hosts.
  EXPECT_EQ(Matches(full, R"(https?://([^/'"]+))"), linuxHosts);
  // Each of the three metadata base URLs is assigned exactly once, word for word.
  EXPECT_EQ(
      Count(
          full,
          "$VCLP_IMDS_BASE_URL = 'http://metadata.velmora.internal/velmoraMetadata/v1/instance'\n"),
      1u);
  EXPECT_EQ(Count(full, "$AWS_IMDS_BASE_URL = 'http://169.254.169.254/latest'\n"), 1u);
  EXPECT_EQ(
      Count(full, "$AZURE_IMDS_BASE_URL = 'http://169.254.169.254/metadata/instance/compute'\n"),
      1u);
  // The performance script names no URL at all.
  EXPECT_EQ(std::string(RawWindowsCollectPerformanceScript()).find("http"), std::string::npos);
}

}  // namespace
}  // namespace kavet::scripts
