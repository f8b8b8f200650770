// Runs the embedded Linux scripts against this very machine and compares their archives with
// what the machine shows at test time. Every run happens in a network namespace with only lo
// (ctest starts each case through scripts/netns-run.sh --guest); a case refuses to run a
// script anywhere else, because the scripts query cloud metadata addresses.
#include <archive.h>
#include <archive_entry.h>
#include <glob.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "shared/httpclient/test_server.h"
#include "scripts/scripts.h"
#include "testing/files.h"

namespace kavet::scripts {
namespace {

using testtools::ReadAll;
using testtools::TempDir;

// ---- processes ----

struct Proc {
  // Exit code for a normal exit, otherwise 128 plus the signal number, the shell's convention;
  // stays -1 when the process could not be run at all.
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

Proc RunProc(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  platform::RunOptions opts;
  opts.Spawn.ExtraEnv = env;
  Result<platform::ProcessResult> r = platform::RunProcess(Context(), argv, opts);
  // A process that cannot be started gives status -1 with the error message in err.
  if (!r) return {-1, "", r.error().Message()};
  const platform::ExitStatus& st = r->Status;
  return {st.ExitCode >= 0 ? st.ExitCode : 128 + st.Signal, r->Stdout, r->Stderr};
}
// Only standard output is returned; the status and the error text are dropped.
std::string Sh(const std::string& cmd) { return RunProc({"bash", "-c", cmd}).out; }
bool HaveTool(const std::string& tool) {
  // The tool name is passed as $0, not inside the command text, so it is never parsed as shell
  // syntax; command -v also succeeds for builtins and functions, not just programs on PATH.
  return RunProc({"bash", "-c", "command -v \"$0\" >/dev/null", tool}).status == 0;
}

void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  // The mode is set after writing, so the process umask cannot strip the execute bits that fake
  // tools need.
  chmod(path.c_str(), mode);
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  // getline drops the newlines; a trailing newline adds no empty last line, so both "a\n" and "a"
  // give one line.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- archives ----

struct Entry {
  std::string path;
  bool dir = false;
  mode_t perm = 0;
  std::string data;
};

// Every filter and format is enabled, so plain and gzip tars both open. An archive that does not
// open gives an empty list, and reading stops at the first header that is not ARCHIVE_OK, keeping
// the entries read so far.
std::vector<Entry> ReadTar(std::string_view bytes) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      Entry en{archive_entry_pathname(e), archive_entry_filetype(e) == AE_IFDIR,
               static_cast<mode_t>(archive_entry_perm(e)), ""};
      char buf[65536];
      // Reads in 64 KiB chunks until a read returns 0 at the end, or a negative value on error.
      for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) en.data.append(buf, n);
      out.push_back(std::move(en));
    }
  }
  archive_read_free(a);
  return out;
}

class Archive {
 public:
  explicit Archive(const std::string& path) : entries_(ReadTar(ReadAll(path))) {
    // byPath_ points into entries_, which does not change after construction, so the pointers stay
    // valid; a path listed twice maps to its last entry.
    for (const Entry& e : entries_) byPath_[e.path] = &e;
  }
  const std::vector<Entry>& entries() const { return entries_; }
  bool Has(const std::string& path) const { return byPath_.contains(path); }
  std::string operator[](const std::string& path) const {
    auto it = byPath_.find(path);
    // A missing path yields a marker text instead of an empty string, so a failed comparison names
    // the missing entry and never equals an expected empty file.
    return it == byPath_.end() ? "<missing " + path + ">" : it->second->data;
  }
  std::vector<std::string> Under(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const Entry& e : entries_)
      if (e.path.starts_with(prefix)) out.push_back(e.path);
    return out;
  }

 private:
  std::vector<Entry> entries_;
  std::map<std::string, const Entry*> byPath_;
};

// The fstab and mounts copies: lines that begin with "#" and empty lines go, the fourth field
// becomes "removed", the fields are joined by single blanks (awk's rules).
std::string WithoutMountOptions(std::string_view text) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    // Fields are split on any whitespace, as awk does, and then joined by single blanks; a line
    // shorter than four fields is padded with empty fields first, so "a b" becomes "a b  removed"
    // with two blanks, as assigning $4 in awk gives.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    while (f.size() < 4) f.push_back("");
    f[3] = "removed";
    for (size_t i = 0; i < f.size(); ++i) out += (i ? " " : "") + f[i];
    out += "\n";
  }
  return out;
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  // Without GLOB_NOSORT the matches come back sorted; no match, or an error, gives an empty list.
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  // stat follows symlinks, so a dangling link counts as missing.
  return stat(path.c_str(), &st) == 0;
}

// No IPv4 route at all, and IPv6 routes only on lo or link-local/multicast: a namespace made
// by netns-run.sh, from which the metadata addresses and name servers are unreachable.
bool NetworkIsolated() {
  // The file's first line is a header, so any second line is an IPv4 route.
  if (Lines(ReadAll("/proc/net/route")).size() > 1) return false;
  for (const std::string& line : Lines(ReadAll("/proc/net/ipv6_route"))) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // Lines with fewer than ten fields are skipped, as are routes whose last field, the device, is
    // lo.
    if (f.size() < 10 || f.back() == "lo") continue;
    // Destinations beginning fe80 or ff00, link-local and multicast, are allowed; any other route
    // means the machine can reach a network.
    if (f[0].starts_with("fe80") || f[0].starts_with("ff00")) continue;
    return false;
  }
  return true;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  // Only CI set to exactly "true" counts.
  return ci != nullptr && std::string(ci) == "true";
}

// In CI a missing prerequisite fails the test, elsewhere it skips it; in SetUp either outcome
// keeps the test body from running.
#define REQUIRE_PEER(cond, what)                                            \
  do {                                                                      \
    if (!(cond)) {                                                          \
      if (InCI()) FAIL() << what;                                           \
      GTEST_SKIP() << what;                                                 \
    }                                                                       \
  } while (0)

// The 13 stages the full script reports in its statistics lines, in order.
const std::vector<std::string> kFullStages = {
    "start",          "file_dumps",          "commands",
    "nics_information", "tomcat_information", "jboss_information",
    "websphere_information", "wordpress_information", "common_metadata",
    "aws_metadata",   "azure_metadata",      "hvx_metadata",
    "pack_data"};
// The 7 stages of one performance script run, in order.
const std::vector<std::string> kPerfStages = {"start",           "file_dumps",
                                              "commands",        "nics_information",
                                              "disk_stats",      "common_metadata",
                                              "pack_data"};

std::vector<std::string> Stages(std::string_view output) {
  std::vector<std::string> out;
  // Keeps the stage name from lines of the form "ScriptStats: date time,stage,number,number";
  // every other output line is ignored.
  static const std::regex re(R"(^ScriptStats: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,([a-z_]+),\d+,\d+$)");
  for (const std::string& l : Lines(output)) {
    std::smatch m;
    if (std::regex_match(l, m, re)) out.push_back(m[1]);
  }
  return out;
}

class LinuxScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No script runs unless the network is isolated; then the tools the scripts call are checked.
    REQUIRE_PEER(NetworkIsolated(),
                 "not in an isolated network namespace: run through scripts/netns-run.sh "
                 "(ctest does)");
    for (const char* tool : {"bash", "tar", "gzip", "curl"}) {
      REQUIRE_PEER(HaveTool(tool), std::string(tool) + " is missing (scripts/install-deps.sh)");
    }
    // mkdir's mode is reduced by the umask, hence the chmod calls: tmp becomes sticky and writable
    // by all like /tmp, and out writable by all, so a script run as nobody can use both.
    chmod(dir_.path().c_str(), 0755);
    tmp_ = dir_.path() + "/tmp";
    out_ = dir_.path() + "/out";
    mkdir(tmp_.c_str(), 0777);
    chmod(tmp_.c_str(), 01777);
    mkdir(out_.c_str(), 0777);
    chmod(out_.c_str(), 0777);
    full_ = dir_.path() + "/collect.sh";
    perf_ = dir_.path() + "/collect_perf.sh";
    // Both scripts are written afresh in every test from their embedded text.
    WriteFile(full_, LinuxCollectScript());
    WriteFile(perf_, LinuxCollectPerformanceScript());
  }

  // The script's scratch folders go to tmp_, so a test sees whether they were removed.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // The scripts create their scratch folders under TMPDIR, so Scratch() finds any left behind.
    extra.push_back("TMPDIR=" + tmp_);
    extra.push_back("SHELL=/bin/bash");
    return extra;
  }
  std::vector<std::string> Scratch() const { return Glob(tmp_ + "/*"); }

  TempDir dir_;
  std::string tmp_, out_, full_, perf_;
};

TEST_F(LinuxScriptTest, FullArchiveMatchesThisMachine) {
  const std::string archivePath = out_ + "/a.tar";
  // The run is bracketed by two clock readings; the archive's timestamp must fall between them.
  const std::time_t before = std::time(nullptr);
  // --collect-netstat is not a parameter of the full script: it must be reported as unknown while
  // the run still succeeds.
  Proc p = RunProc({"bash", full_, "--output", archivePath, "--stats", "--skip-print-file-location",
                "--collect-netstat"},
               Env());
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(p.status, 0) << p.err;
  // No scratch folder may remain after a successful run.
  EXPECT_TRUE(Scratch().empty());

  // Standard output: the unknown argument, the 13 statistics lines, no file location.
  std::vector<std::string> out = Lines(p.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "Unknown parameter: --collect-netstat");
  EXPECT_EQ(Stages(p.out), kFullStages);
  EXPECT_EQ(p.out.find("Collected info saved to"), std::string::npos);
  // ParseScriptOutput reads the same statistics lines; the peak memory and its stage must be
  // filled in.
  Statistics stats = ParseScriptOutput(Context(), p.out);
  EXPECT_GT(stats.PeakMemory, 0);
  EXPECT_FALSE(stats.PeakMemoryStage.empty());

  struct stat st{};
  ASSERT_EQ(stat(archivePath.c_str(), &st), 0);
  // The archive file must have exactly mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Archive a(archivePath);
  ASSERT_FALSE(a.entries().empty());
  // The first entry is the root folder "./", under which every other path lies.
  EXPECT_EQ(a.entries()[0].path, "./");
  EXPECT_TRUE(a.entries()[0].dir);

  // Common metadata.
  EXPECT_EQ(a["./commands/uname.m"], Sh("uname -m"));
  EXPECT_EQ(a["./machinename"], Sh("hostname"));
  // whoami's archived copy has no newline, so the live output is stripped of its own before
  // comparing.
  EXPECT_EQ(a["./whoami"], Sh("whoami | tr -d '\\n'"));
  EXPECT_EQ(a["./ostype"], "Linux\n");
  EXPECT_EQ(a["./collection_mode"], "full\n");
  // The version file holds the git object hash of the raw script text, plus a newline.
  EXPECT_EQ(a["./version"], gitObjectHash(RawLinuxCollectScript()) + "\n");
  std::string ts = a["./timestamp"];
  std::tm tm{};
  // The milliseconds are always .000 and the zone Z; strptime and timegm read the stamp as UTC
  // seconds to compare with the two clock readings.
  ASSERT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z\n)"))) << ts;
  strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  const std::time_t stamp = timegm(&tm);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // File dumps, byte for byte against the live files.
  for (const char* f : {"/etc/os-release", "/etc/hosts", "/etc/hostname", "/etc/issue",
                        "/proc/sys/kernel/hostname"}) {
    // Files this machine lacks are skipped, since the script has nothing to copy.
    if (FileExists(f)) {
      EXPECT_EQ(a[std::string("./files") + f], ReadAll(f)) << f;
    }
  }
  // mounts and fstab are compared after the same rewrite the script applies: comments and empty
  // lines gone, mount options replaced.
  EXPECT_EQ(a["./files/proc/self/mounts"], WithoutMountOptions(ReadAll("/proc/self/mounts")));
  if (FileExists("/etc/fstab")) {
    EXPECT_EQ(a["./files/etc/fstab"], WithoutMountOptions(ReadAll("/etc/fstab")));
  }
  std::set<std::string> mountOptions;
  for (const std::string& l : Lines(a["./files/proc/self/mounts"])) {
    std::istringstream in(l);
    std::string f[4];
    in >> f[0] >> f[1] >> f[2] >> f[3];
    mountOptions.insert(f[3]);
  }
  // In the dump, every mount line's fourth field is the word removed.
  EXPECT_EQ(mountOptions, std::set<std::string>{"removed"});
  // meminfo moves while we look; its keys and MemTotal do not.
  auto memKeys = [](std::string_view text, std::string* total) {
    std::vector<std::string> keys;
    for (const std::string& l : Lines(text)) {
      keys.push_back(l.substr(0, l.find(':')));
      if (l.starts_with("MemTotal:")) *total = l;
    }
    return keys;
  };
  std::string liveTotal, dumpedTotal;
  // Keys are compared in order, so the dump must hold every line of the live file, and only those.
  EXPECT_EQ(memKeys(a["./files/proc/meminfo"], &dumpedTotal),
            memKeys(ReadAll("/proc/meminfo"), &liveTotal));
  EXPECT_EQ(dumpedTotal, liveTotal);
  EXPECT_FALSE(liveTotal.empty());
  std::vector<std::string> cpumaps = Glob("/sys/devices/system/node/node*/cpumap");
  std::vector<std::string> dumpedMaps;
  for (const std::string& e : a.Under("./files/sys/devices/system/node/"))
    if (e.ends_with("/cpumap")) dumpedMaps.push_back(e.substr(strlen("./files")));
  // Compared as sets after stripping the ./files prefix, so the order within the archive does not
  // matter.
  EXPECT_EQ(std::set<std::string>(dumpedMaps.begin(), dumpedMaps.end()),
            std::set<std::string>(cpumaps.begin(), cpumaps.end()));
  // Each node's cpumap must also match byte for byte.
  for (const std::string& m : cpumaps) EXPECT_EQ(a["./files" + m], ReadAll(m)) << m;
  // Where the machine has no serial file, the archive must not hold one either.
  if (!FileExists("/sys/class/dmi/id/product_serial")) {
    EXPECT_FALSE(a.Has("./files/sys/class/dmi/id/product_serial"));
  }

  // Commands: a tool that is missing here leaves an empty output and 127.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"netstat", "netstat"},     {"ss", "ss"},           {"ps", "ps"},
      {"dpkg", "dpkg"},           {"sestatus", "sestatus"}, {"lsmod", "lsmod"},
      {"lscpu", "lscpu"},         {"systemctl", "systemctl"}, {"lsof", "lsof"},
      {"ip", "ip"},               {"lsblk", "lsblk"},     {"lsblk-fallback", "lsblk"},
      {"uname.m", "uname"},       {"df", "df"},           {"zpool", "zpool"},
      {"btrfs", "btrfs"},         {"apache2", "apache2"}, {"httpd", "httpd"},
      {"php", "php"},             {"php.modules", "php"}, {"rpm.delimited", "rpm"},
      {"lib.modules.kernel", "find"}};
  // The second name is the tool whose presence decides the expectation, so derived entries such as
  // lsblk-fallback or php.modules follow their base tool.
  for (const auto& [name, tool] : commands) {
    SCOPED_TRACE(name);
    const std::string base = "./commands/" + name;
    // Every command leaves three entries: its output, .stderr and .exitcode.
    ASSERT_TRUE(a.Has(base) && a.Has(base + ".stderr") && a.Has(base + ".exitcode"));
    if (!HaveTool(tool)) {
      // A tool missing from PATH gets the shell's 127, empty output and a "not found" message.
      EXPECT_EQ(a[base + ".exitcode"], "127\n");
      EXPECT_EQ(a[base], "");
      EXPECT_NE(a[base + ".stderr"].find("not found"), std::string::npos);
    } else {
      EXPECT_TRUE(std::regex_match(a[base + ".exitcode"], std::regex("\\d+\n")));
    }
  }
  EXPECT_EQ(a["./commands/ip"], Sh("ip addr"));
  EXPECT_EQ(a["./commands/uname.m.exitcode"], "0\n");

  // Network cards: the namespace's own card as a physical device of this machine.
  EXPECT_EQ(a["./nics_symlinks"], Sh("find /sys/class/net/* -type l -ls"));
  EXPECT_EQ(a["./nics_operstate"], Sh("grep '' /sys/class/net/*/operstate"));

  // No application servers and no cloud here.
  EXPECT_TRUE(a.Under("./tomcat/").empty());
  std::vector<Entry> tomcat = ReadTar(a["./tomcat.tar"]);
  ASSERT_EQ(tomcat.size(), 1u);
  EXPECT_EQ(tomcat[0].path, "tomcat/");
  // Both WebSphere folders exist even when nothing is found.
  EXPECT_TRUE(a.Has("./websphere/liberty/") && a.Has("./websphere/traditional/"));
  for (const char* cloud : {"./aws/", "./azure/", "./hvx/"}) {
    EXPECT_TRUE(a.Under(cloud).empty()) << cloud;
  }

  // The log: every step's title in order, misses and failed metadata requests.
  const std::string log = a["./collect.log"];
  // Each title is searched for from where the previous one was found, so the titles must appear in
  // this order.
  size_t at = 0;
  for (const char* title :
       {"--- file dumps -----", "--- commands -----", "--- nics information -----",
        "--- tomcat information -----", "--- jboss information -----",
        "--- websphere information -----", "--- wordpress information -----",
        "--- common metadata -----", "--- AWS metadata -----", "--- Azure metadata -----",
        "--- Halvex metadata -----", "--- pack data -----"}) {
    size_t next = log.find(std::string(title) + "\n", at);
    ASSERT_NE(next, std::string::npos) << title;
    at = next;
  }
  EXPECT_NE(log.find("- cmd: ps -o pid,user,%mem,uid,ppid,comm,args -e -\n"), std::string::npos);
  if (!FileExists("/etc/centos-release")) {
    EXPECT_NE(log.find("file: /etc/centos-release, not found\n"), std::string::npos);
  }
  // curl reports 000 when no HTTP response arrives; exactly two such lines lie between the AWS and
  // Azure titles.
  EXPECT_NE(log.find("--- AWS metadata -----\nHTTP code: 000\nHTTP code: 000\n--- Azure"),
            std::string::npos);
  EXPECT_EQ(log.find("Setting permissions"), std::string::npos);  // logged after packing
}

TEST_F(LinuxScriptTest, NonRootRunWarnsAndCollectsWhatItCan) {
  // Switching to nobody needs real root; the trial run with true checks that before the real run.
  REQUIRE_PEER(HaveTool("setpriv"), "setpriv is missing (util-linux)");
  REQUIRE_PEER(RunProc({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"})
                       .status == 0,
               "cannot become nobody: run as real root (not in a user namespace)");
  const std::string archivePath = out_ + "/a.tar";
  // --clear-groups drops root's supplementary groups, so the run gains no extra read rights from
  // them.
  Proc p = RunProc({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash", full_,
                "--output", archivePath},
               Env());
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.err.find("This script is run with non-root user, it might fail or collect partial "
                       "data.\n"),
            std::string::npos)
      << p.err;
  // Without --stats or --skip-print-file-location, the only output line is the archive's location.
  EXPECT_EQ(Lines(p.out), std::vector<std::string>{"Collected info saved to: " + archivePath});
  EXPECT_TRUE(Scratch().empty());
  Archive a(archivePath);
  // Compared without a newline, as in the full run.
  EXPECT_EQ(a["./whoami"], "nobody");
  // Readable by root only: an empty copy where the machine has the file, none where not.
  if (FileExists("/sys/class/dmi/id/product_serial")) {
    EXPECT_EQ(a["./files/sys/class/dmi/id/product_serial"], "");
  } else {
    EXPECT_FALSE(a.Has("./files/sys/class/dmi/id/product_serial"));
  }
  EXPECT_EQ(a["./commands/uname.m"], Sh("uname -m"));
}

TEST_F(LinuxScriptTest, BadInputAndOptions) {
  // An output folder that cannot be made: a clear error, exit 1, no scratch folder left.
  const std::string blocker = dir_.path() + "/file";
  // A regular file where a folder is needed makes the output folder impossible to create, for
  // either script.
  WriteFile(blocker, "x");
  for (const std::string& script : {full_, perf_}) {
    SCOPED_TRACE(script);
    const std::string bad = blocker + "/sub/a.tar";
    Proc p = RunProc({"bash", script, "--output", bad, "--bogus"}, Env());
    // The run must fail with status 1, still report --bogus as unknown, print no archive location
    // and leave no scratch folder.
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("Couldn't create " + bad + "\n"), std::string::npos) << p.err;
    EXPECT_NE(p.out.find("Unknown parameter: --bogus\n"), std::string::npos);
    EXPECT_EQ(p.out.find("Collected info saved to"), std::string::npos);
    EXPECT_TRUE(Scratch().empty());
  }

  // --preflight stops at once.
  Proc pre = RunProc({"bash", "-c", "cd \"$1\" && exec bash \"$2\" --preflight", "_", out_, full_},
                 Env());
  // --preflight exits 0 with no output, no archive in the current folder and no scratch folder.
  EXPECT_EQ(pre.status, 0);
  EXPECT_EQ(pre.out, "");
  EXPECT_TRUE(Glob(out_ + "/*").empty());
  EXPECT_TRUE(Scratch().empty());

  // Without --output: the default name in the current folder; --stats-to-file writes there;
  // --user only warns.
  Proc p = RunProc({"bash", "-c", "cd \"$1\" && exec bash \"$2\" --user --stats-to-file", "_", out_,
                full_},
               Env());
  // With no --output the script runs in out_ and writes a default-named archive there.
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.err.find("--user flag is deprecated, root is no longer strictly required.\n"),
            std::string::npos);
  std::smatch m;
  std::string out = p.out;
  // Group 1 is the file name, group 2 the host part; the greedy .* is held in place by the fixed
  // date and time pattern after it.
  ASSERT_TRUE(std::regex_match(
      out, m, std::regex(R"(Collected info saved to: (kavet-collect-(.*)-\d{4}-\d\d-\d\d-\d\d-\d\d\.tar)\n)")))
      << p.out;
  // hostname's output ends with a newline, so one is added to the captured host part.
  EXPECT_EQ(m[2].str() + "\n", Sh("hostname"));
  EXPECT_TRUE(FileExists(out_ + "/" + m[1].str()));
  // --stats-to-file sends the statistics lines to script-stats.log in the current folder rather
  // than to standard output.
  EXPECT_EQ(Stages(ReadAll(out_ + "/script-stats.log")), kFullStages);
  EXPECT_TRUE(Scratch().empty());
}

// A copy of the full script that runs only the named steps (the third word of its run_step
// lines) before packing: a test of one section skips the minutes of the others. The whole
// script runs in FullArchiveMatchesThisMachine.
std::string OnlySteps(std::string script, const std::set<std::string>& steps) {
  // On run_step lines, the first two words after the last double quote are read as stage and
  // function, and only the function name is matched against steps; all other lines are copied
  // unchanged.
  std::string out;
  size_t kept = 0;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("run_step \"")) {
      std::istringstream words(line.substr(line.rfind('"') + 1));
      std::string stage, fn;
      words >> stage >> fn;
      if (!steps.contains(fn)) continue;
      ++kept;
    }
    out += line + "\n";
  }
  // A different count means a listed step was not found, or that a name matched several run_step
  // lines.
  EXPECT_EQ(kept, steps.size()) << "a step the script does not run";
  return out;
}

// Whether the unreaped child pid still runs (a zombie has ended).
bool running(pid_t pid) {
  // The state is the field after the last ')', since the command name in parentheses may hold
  // blanks or ')': in "1234 (bash) S" the ')' sits at index 10 and the state at 12. A missing file
  // gives an empty text and counts as not running; Z marks a zombie.
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST_F(LinuxScriptTest, ScratchFolderGoesWhenTheScriptIsStopped) {
  // A fake dpkg holds the script in its commands step: it marks that it runs, then waits for the
  // go-ahead, so the script gets SIGTERM in that step however slow the machine is.
  const std::string bin = dir_.path() + "/bin";
  mkdir(bin.c_str(), 0755);
  const std::string started = bin + "/dpkg.started", go = bin + "/dpkg.go";
  // The fake dpkg creates the started file, then polls every 0.05 s for the go file.
  WriteFile(bin + "/dpkg",
            "#!/bin/sh\n: >'" + started + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\n",
            0755);
  const char* path = std::getenv("PATH");
  platform::SpawnOptions opts;
  // The fake tool's folder comes first on PATH, so the script finds it before any real dpkg; with
  // PATH unset, a minimal default is used.
  opts.ExtraEnv = Env({"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
  // Only the commands step: the steps before it would just delay the stop.
  const std::string script = dir_.path() + "/commands-only.sh";
  WriteFile(script, OnlySteps(LinuxCollectScript(), {"commands"}));
  // Start returns at once and leaves the child unreaped, so running() can tell a live script from
  // one that has ended.
  auto child = platform::Subprocess::Start(Context(), {"bash", script, "--output", out_ + "/a.tar"},
                                           opts);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // A script that ends without running dpkg fails the test here instead of hanging it.
  while (!FileExists(started) && running((*child)->Pid()))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the script ended first, the started file is missing and the test stops here.
  ASSERT_TRUE(FileExists(started));
  bool logged = false;
  // While dpkg waits, the scratch folder's log already names the dpkg command, so the scratch
  // folder exists when the stop arrives.
  for (const std::string& s : Scratch())
    logged |= ReadAll(s + "/collect.log").find("- cmd: dpkg -l -") != std::string::npos;
  EXPECT_TRUE(logged);
  // Only the script's shell gets the signal, as from a user's kill. It is pending once kill
  // returns, so the shell handles it when dpkg ends, still in the commands step.
  kill((*child)->Pid(), SIGTERM);
  // dpkg is released only once the signal is pending.
  WriteFile(go, "", 0644);
  Result<platform::ExitStatus> st = (*child)->Wait();
  ASSERT_TRUE(st.has_value());
  Proc p{st->ExitCode, "", ""};
  // Status 1 shows the shell exited through its own handling of SIGTERM; the checks below show
  // that this also removed the scratch folder and wrote no archive.
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(Scratch().empty());
  EXPECT_FALSE(FileExists(out_ + "/a.tar"));
}

// A fake machine below /opt (a tmpfs in a mount namespace of its own, with its own process
// list): Apache configuration with WordPress roots, a Tomcat and a JBoss process, WebSphere
// installations. Names with blanks and shell syntax check that no file name runs as a command.
constexpr const char* kFakeMachine = R"SH(
set -e
mount -t tmpfs kavet-test /opt
mkdir -p /opt/httpd/conf.d /opt/bin
cat > /opt/httpd/conf.d/sites.conf <<'EOF'
<VirtualHost *:80>
    DocumentRoot /opt/www/blank
</VirtualHost>
	DocumentRoot /opt/www/tab
documentroot /opt/www/lower
#DocumentRoot /opt/www/commented
    # DocumentRoot /opt/www/commented2
DocumentRoot /opt/www/noversion
EOF
echo 'ServerName x' > '/opt/httpd/conf.d/my site.conf'
echo 'ServerName y' > '/opt/httpd/$(printf P%sD WNE >&2).conf'
for d in blank tab lower commented commented2; do
  mkdir -p /opt/www/$d/wp-includes /opt/www/$d/wp-content/plugins/akismet
  echo "<?php \$wp_version = '6.1.$d';" > /opt/www/$d/wp-includes/version.php
  touch /opt/www/$d/wp-content/plugins/hello.php
done
mkdir -p /opt/www/noversion/wp-content/plugins/akismet

mkdir -p /opt/tc/home /opt/tc/base/conf /opt/tc/base/bin /opt/tc/base/webapps/app1/WEB-INF \
  /opt/tc/base/apps2 /opt/tc/base/commented
echo notes-home > /opt/tc/home/RELEASE-NOTES
echo notes-base > /opt/tc/base/RELEASE-NOTES
cat > /opt/tc/base/conf/server.xml <<'EOF'
<Server port="8005">
  <!-- <Host name="old" appBase="commented">
  </Host> -->
  <Service name="Catalina">
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost"
            appBase="webapps" unpackWARs="true">
      </Host>
      <Host name="other" appBase='/opt/tc/base/apps2'/>
    </Engine>
  </Service>
</Server>
EOF
echo '<web-app/>' > /opt/tc/base/webapps/app1/WEB-INF/web.xml
echo '<web-app id="conf"/>' > /opt/tc/base/conf/web.xml
touch /opt/tc/base/webapps/foo.war /opt/tc/base/webapps/readme.txt /opt/tc/base/apps2/b.war \
  /opt/tc/base/commented/c.war
echo 'JAVA_OPTS=-Xmx1g' > /opt/tc/base/bin/setenv.sh

mkdir -p /opt/jb/standalone/configuration
echo '<server name="jb"/>' > /opt/jb/standalone/configuration/standalone-full.xml

mkdir -p /opt/ibm/wlp/lib/versions /opt/x/IBM/wlp /opt/IBM/WebSphere/AppServer/properties/version
mkdir -p /opt/y/IBM/WebSphere/AppServer
echo A > /opt/ibm/wlp/lib/versions/a.properties
echo B > /opt/ibm/wlp/lib/versions/b.properties
echo '<product name="WAS"/>' > /opt/IBM/WebSphere/AppServer/properties/version/WAS.product

printf '#!/bin/bash\nsleep 60; :\n' > /opt/bin/java
chmod 755 /opt/bin/java
/opt/bin/java -Dcatalina.home=/opt/tc/home -Dcatalina.base=/opt/tc/base org.apache.catalina.startup.Bootstrap start &
KAVET_FAKE_ENV=jboss /opt/bin/java -Djboss.home.dir=/opt/jb -Djboss.server.base.dir=/opt/jb/standalone -c standalone-full.xml -b 0.0.0.0 &
sleep 0.2
exec bash "$@"
)SH";

TEST_F(LinuxScriptTest, ApplicationServersAndWordPress) {
  // unshare provides the mount and PID namespaces that hold the fake machine.
  REQUIRE_PEER(HaveTool("unshare"), "unshare is missing (util-linux)");
  const std::string archivePath = out_ + "/a.tar";
  // From a file: a command line holding the text would itself look like a server to ps.
  const std::string setup = dir_.path() + "/fake-machine.sh";
  WriteFile(setup, kFakeMachine);
  // The tmpfs on /opt and the fake java processes are visible only to this run, and --mount-proc
  // gives ps a process list with just them. When the namespace's first process, the script's
  // shell, exits, the kernel ends the remaining fake processes.
  Proc p = RunProc({"unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "bash",
                setup, full_, "--output", archivePath},
               Env());
  ASSERT_EQ(p.status, 0) << p.err;
  Archive a(archivePath);

  // Apache configuration files, also those whose names hold blanks or shell syntax.
  EXPECT_EQ(a["./files/opt/httpd/conf.d/my site.conf"], "ServerName x\n");
  // The file with $(...) in its name must be copied under that literal name.
  EXPECT_EQ(a["./files/opt/httpd/$(printf P%sD WNE >&2).conf"], "ServerName y\n");
  // The command inside that name must not run: its output appears in neither the log nor standard
  // error.
  EXPECT_EQ(a["./collect.log"].find("PWNED"), std::string::npos);
  EXPECT_EQ(p.err.find("PWNED"), std::string::npos);

  // WordPress: directive lines in any case and indentation; commented lines do not count.
  std::set<std::string> roots;
  for (const std::string& e : a.Under("./wordpress/"))
    if (e.ends_with("/wp-includes/version.php"))
      roots.insert(e.substr(strlen("./wordpress"), e.size() - strlen("./wordpress") -
                                                       strlen("/wp-includes/version.php")));
  // Of the five roots with version.php, only those named by an uncommented DocumentRoot line
  // count: leading blanks, a tab and lower case are accepted, the two commented lines are not.
  EXPECT_EQ(roots, (std::set<std::string>{"/opt/www/blank", "/opt/www/tab", "/opt/www/lower"}));
  EXPECT_EQ(a["./wordpress/opt/www/tab/wp-includes/version.php"], "<?php $wp_version = '6.1.tab';\n");
  // One line per entry of the root's plugins folder, files as well as folders.
  EXPECT_EQ(a["./wordpress/opt/www/blank/plugin-list"], "akismet\nhello.php\n");
  // A root without wp-includes/version.php gets no plugin-list.
  EXPECT_FALSE(a.Has("./wordpress/opt/www/noversion/plugin-list"));

  // Tomcat, packed as tomcat.tar.
  std::map<std::string, std::string> tc;
  for (Entry& e : ReadTar(a["./tomcat.tar"])) tc[e.path] = e.data;
  // The single Tomcat process gets folder 1, and there is no folder 2.
  EXPECT_TRUE(tc.contains("tomcat/") && tc.contains("tomcat/1/"));
  EXPECT_FALSE(tc.contains("tomcat/2/"));
  // This ps copy keeps the header line, unlike the JBoss copy below.
  EXPECT_NE(tc["tomcat/1/ps"].find("PID USER"), std::string::npos) << tc["tomcat/1/ps"];
  EXPECT_NE(tc["tomcat/1/ps"].find("-Dcatalina.base=/opt/tc/base"), std::string::npos);
  EXPECT_NE(tc["tomcat/1/conf/server.xml"].find("appBase='/opt/tc/base/apps2'"), std::string::npos);
  // RELEASE-NOTES is taken from catalina.base, not catalina.home, when both have one.
  EXPECT_EQ(tc["tomcat/1/RELEASE-NOTES"], "notes-base\n");
  // The appBase of each live Host is listed, the relative one resolved under catalina.base; b.war,
  // app1 and foo.war are listed in path order, while readme.txt and the commented-out Host's c.war
  // are not.
  EXPECT_EQ(tc["tomcat/1/applications_list"],
            "/opt/tc/base/apps2/b.war\n/opt/tc/base/webapps/app1\n/opt/tc/base/webapps/foo.war\n");
  EXPECT_EQ(tc["tomcat/1/setenv.sh"], "JAVA_OPTS=-Xmx1g\n");
  std::vector<std::string> webXmls = Lines(tc["tomcat/1/web_xmls.txt"]);
  EXPECT_EQ(std::set<std::string>(webXmls.begin(), webXmls.end()),
            (std::set<std::string>{"/opt/tc/base/conf/web.xml",
                                   "/opt/tc/base/webapps/app1/WEB-INF/web.xml"}));
  // web_xmls/N holds the file named on line N of web_xmls.txt, counting from 1, so each copy is
  // checked against its listed path.
  for (size_t k = 0; k < webXmls.size(); ++k) {
    const std::string want =
        webXmls[k].find("conf/") != std::string::npos ? "<web-app id=\"conf\"/>\n" : "<web-app/>\n";
    EXPECT_EQ(tc["tomcat/1/web_xmls/" + std::to_string(k + 1)], want);
  }

  // JBoss.
  EXPECT_FALSE(a.Has("./jboss/2/"));
  EXPECT_NE(a["./jboss/1/jboss-ps"].find("-Djboss.home.dir=/opt/jb"), std::string::npos);
  EXPECT_EQ(a["./jboss/1/jboss-ps"].find("PID"), std::string::npos);  // no header
  EXPECT_EQ(a["./jboss/1/jboss-config.xml"], "<server name=\"jb\"/>\n");
  // The environment variable set only on that java's command line must appear in the copied
  // environment.
  std::vector<std::string> env = Lines(a["./jboss/1/jboss-env"]);
  EXPECT_NE(std::find(env.begin(), env.end(), "KAVET_FAKE_ENV=jboss"), env.end());
  EXPECT_NE(a["./jboss/1/jboss-fd"].find("total"), std::string::npos);
  EXPECT_NE(a["./jboss/1/jboss-status"].find("Name:\tjava\n"), std::string::npos);
  EXPECT_NE(a["./jboss/1/jboss-limits"].find("Max open files"), std::string::npos);
  // cmdline fields are separated by NUL bytes; the length 30 (13 + 1 + 16) keeps the embedded NUL
  // in the string.
  EXPECT_NE(a["./jboss/1/jboss-cmdline"].find(std::string("/opt/bin/java\0-Djboss.home.dir", 30)),
            std::string::npos);

  // WebSphere: numbered across patterns, the last version file in name order.
  EXPECT_EQ(a["./websphere/liberty/0/installation-path"], "/opt/ibm/wlp\n");
  // /opt/ibm/wlp has two version files and the copy holds the last by name, b.properties.
  EXPECT_EQ(a["./websphere/liberty/0/version"], "B\n");
  EXPECT_EQ(a["./websphere/liberty/1/installation-path"], "/opt/x/IBM/wlp\n");
  EXPECT_FALSE(a.Has("./websphere/liberty/1/version"));
  EXPECT_EQ(a["./websphere/traditional/0/installation-path"], "/opt/IBM/WebSphere/AppServer\n");
  EXPECT_EQ(a["./websphere/traditional/0/version"], "<product name=\"WAS\"/>\n");
  EXPECT_EQ(a["./websphere/traditional/1/installation-path"], "/opt/y/IBM/WebSphere/AppServer\n");
  EXPECT_FALSE(a.Has("./websphere/traditional/1/version")) << "no WAS.product, no version file";
  // WAS.product is also copied under files at its full path.
  EXPECT_EQ(a["./files/opt/IBM/WebSphere/AppServer/properties/version/WAS.product"],
            "<product name=\"WAS\"/>\n");
}

TEST_F(LinuxScriptTest, PerformanceArchive) {
  struct Case {
    bool netstat;
  } cases[] = {{true}, {false}};
  // Both cases run in the same out_ folder, so the statistics log collects the lines of both runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netstat);
    const std::string archivePath = out_ + (c.netstat ? "/p1.tar" : "/p2.tar");
    std::vector<std::string> argv = {"bash", perf_, "--output", archivePath,
                                     "--skip-print-file-location", "--low-priority",
                                     "--stats-to-file"};
    if (c.netstat) argv.push_back("--collect-netstat");
    Proc p = RunProc(argv, Env());
    ASSERT_EQ(p.status, 0) << p.err;
    // For this script --skip-print-file-location is unknown, so the archive location is still
    // printed.
    EXPECT_EQ(Lines(p.out), (std::vector<std::string>{
                                "Unknown parameter: --skip-print-file-location",
                                "Collected info saved to: " + archivePath}));
    // The packing's timing report goes to standard error.
    EXPECT_NE(p.err.find("real\t"), std::string::npos) << p.err;
    EXPECT_TRUE(Scratch().empty());

    Archive a(archivePath);
    EXPECT_EQ(a["./collection_mode"], "performance\n");
    EXPECT_EQ(a["./version"], gitObjectHash(RawLinuxCollectPerformanceScript()) + "\n");
    // The performance script runs no uname command.
    EXPECT_FALSE(a.Has("./commands/uname.m"));
    for (const char* f : {"/proc/cpuinfo", "/proc/meminfo", "/proc/diskstats", "/proc/net/dev",
                          "/proc/uptime"}) {
      EXPECT_TRUE(a.Has(std::string("./files") + f)) << f;
    }
    EXPECT_EQ(a["./commands/ip"], Sh("ip addr"));
    EXPECT_TRUE(a.Has("./commands/top") && a.Has("./commands/top.exitcode"));
    EXPECT_NE(a["./commands/top"].find("%Cpu(s)"), std::string::npos);
    EXPECT_EQ(a.Has("./commands/netstat"), c.netstat);
    EXPECT_EQ(a.Has("./commands/ss.exitcode"), c.netstat);
    // Two disk statistics samples, each with as many lines as the live file has now.
    for (const char* d : {"./diskstats/1", "./diskstats/2"}) {
      EXPECT_FALSE(a[d].empty()) << d;
      EXPECT_EQ(Lines(a[d]).size(), Lines(ReadAll("/proc/diskstats")).size());
    }
    EXPECT_EQ(a["./renice.exitcode"], "0\n");
    // errno is cleared because getpriority may return -1 as a valid niceness; --low-priority must
    // raise this test's niceness by 5.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    EXPECT_NE(a["./renice"].find("new priority " + std::to_string(nice + 5)), std::string::npos)
        << a["./renice"];
    EXPECT_EQ(a["./nics_symlinks"], Sh("find /sys/class/net/* -type l -ls"));
    // The samples are taken a second apart: the step's timing report says so.
    std::smatch m;
    std::string log = a["./collect.log"];
    // The disk stats step's timing report follows its title after one empty line; its whole
    // seconds must be at least 1.
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(--- disk stats -----\n\nreal\t0m(\d+)\.(\d+)s)")))
        << log;
    EXPECT_GE(std::stoi(m[1]), 1);
    // After the first case the log holds 7 stage lines, after the second 14.
    EXPECT_EQ(Stages(ReadAll(out_ + "/script-stats.log")).size(), (c.netstat ? 1u : 2u) * 7u);
  }
  // Both runs' stages, in order: one full sequence per run.
  EXPECT_EQ(Stages(ReadAll(out_ + "/script-stats.log")),
            [] {
              std::vector<std::string> twice = kPerfStages;
              twice.insert(twice.end(), kPerfStages.begin(), kPerfStages.end());
              return twice;
            }());
}

// ---- cloud metadata, against a fake service on loopback ----

// A copy of the full script whose metadata services are the test server.
std::string WithMetadataAt(std::string script, const std::string& base) {
  // Each metadata URL line must be present word for word; it keeps its variable name and gets the
  // test server's base URL instead.
  for (const std::string& line :
       {std::string("AWS_METADATA_URL=\"http://169.254.169.254\"\n"),
        std::string("AZURE_METADATA_URL=\"http://169.254.169.254\"\n"),
        std::string("HVX_METADATA_URL=\"http://metadata.velmora.internal\"\n")}) {
    size_t at = script.find(line);
    // A missing line fails the test, but the remaining lines are still replaced.
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) continue;
    const std::string name = line.substr(0, line.find('='));
    script.replace(at, line.size(), name + "=\"" + base + "\"\n");
  }
  return script;
}

using Server = httpclient::TestServer;

Server::Response Answer(int status, std::string body = "") {
  Server::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One cloud case: extra script flags, the handlers to install on a fresh server, and checks over
// the archive and every request the server captured.
struct CloudCase {
  const char* name;
  std::vector<std::string> flags;
  std::function<void(Server&)> setup;
  std::function<void(const Archive&, const std::vector<Server::Request>&)> check;
};

constexpr const char* kDocument = R"({"instanceId":"i-0abc","region":"eu-west-1"})";
constexpr const char* kToken = "AQAEAFake-Token_1.2==";

// AWS with a token service; v1 requests (no token header) are answered only when allowed.
void FakeAWS(Server& s, std::string token, bool allowV1) {
  // The token endpoint answers only a PUT carrying the TTL header with the value 21600; anything
  // else gets 400.
  s.Handle("/latest/api/token", [token](const Server::Request& r) {
    if (r.Method() != "PUT" || r.Header("X-aws-ec2-metadata-token-ttl-seconds") != "21600")
      return Answer(400);
    return Answer(200, token);
  });
  auto guarded = [token, allowV1](std::string body) {
    return [token, allowV1, body](const Server::Request& r) {
      const std::string got = r.Header("X-aws-ec2-metadata-token");
      // A request without a token header succeeds only when allowV1; one whose token differs from
      // the issued token gets 401.
      if (got.empty() ? !allowV1 : got != token) return Answer(401);
      return Answer(200, body);
    };
  };
  s.Handle("/latest/dynamic/instance-identity/document", guarded(kDocument));
  s.Handle("/latest/meta-data/instance-id", guarded("i-0abc"));
}

// Keeps the requests for one path, in the order the server captured them.
std::vector<Server::Request> To(const std::vector<Server::Request>& reqs, const std::string& path) {
  std::vector<Server::Request> out;
  for (const auto& r : reqs)
    if (r.Path() == path) out.push_back(r);
  return out;
}

TEST_F(LinuxScriptTest, CloudMetadata) {
  const CloudCase cases[] = {
      {"IMDSv2 token and identity document",
       {},
       [](Server& s) { FakeAWS(s, kToken, false); },
       [](const Archive& a, const std::vector<Server::Request>& reqs) {
         EXPECT_EQ(a["./aws/instance_identity_document.json"], std::string(kDocument) + "\n");
         EXPECT_EQ(a["./aws/instance-id"], "i-0abc");
         EXPECT_EQ(a["./aws/instance-id.exitcode"], "0\n");
         EXPECT_NE(a["./collect.log"].find("- IMDSv2 is available -\n"), std::string::npos);
         EXPECT_NE(a["./collect.log"].find("- aws metadata: instance-id -\n"), std::string::npos);
         auto ids = To(reqs, "/latest/meta-data/instance-id");
         ASSERT_EQ(ids.size(), 1u);
         // The token fetched first must be sent with the metadata request.
         EXPECT_EQ(ids[0].Header("X-aws-ec2-metadata-token"), kToken);
         EXPECT_TRUE(a.Under("./azure/").empty() && a.Under("./hvx/").empty());
       }},
      {"a token with a forbidden character is never sent",
       {},
       [](Server& s) { FakeAWS(s, "abc;X-Other: 1", true); },
       [](const Archive& a, const std::vector<Server::Request>& reqs) {
         // The token holds ';' and header-like text: the script must reject it, copy it nowhere in
         // the log, send it in no request and fetch nothing into aws/.
         EXPECT_TRUE(a.Under("./aws/").empty());
         const std::string log = a["./collect.log"];
         EXPECT_NE(log.find("Error: the IMDSv2 token holds characters other than"),
                   std::string::npos)
             << log;
         EXPECT_EQ(log.find("abc;X-Other"), std::string::npos);
         for (const auto& r : reqs) EXPECT_EQ(r.Header("X-aws-ec2-metadata-token"), "") << r.head;
         EXPECT_TRUE(To(reqs, "/latest/dynamic/instance-identity/document").empty());
       }},
      {"IMDSv1 only",
       {},
       [](Server& s) {
         FakeAWS(s, kToken, true);
         // The later handler for the token path answers 403, which the log must show before
         // falling back to v1.
         s.Handle("/latest/api/token", [](const Server::Request&) { return Answer(403); });
       },
       [](const Archive& a, const std::vector<Server::Request>& reqs) {
         EXPECT_EQ(a["./aws/instance_identity_document.json"], std::string(kDocument) + "\n");
         EXPECT_EQ(a["./aws/instance-id"], "i-0abc");
         EXPECT_NE(a["./collect.log"].find("HTTP code: 403\n"), std::string::npos);
         EXPECT_NE(a["./collect.log"].find("- IMDSv1 is available -\n"), std::string::npos);
         EXPECT_EQ(a["./collect.log"].find("IMDSv2 is available"), std::string::npos);
         for (const auto& r : reqs) EXPECT_EQ(r.Header("X-aws-ec2-metadata-token"), "");
       }},
      {"--force-imdsv1 drops the token after detection",
       {"--force-imdsv1"},
       [](Server& s) { FakeAWS(s, kToken, true); },
       [](const Archive& a, const std::vector<Server::Request>& reqs) {
         // With --force-imdsv1 the token is still fetched to detect v2, then the metadata requests
         // go out without it.
         EXPECT_NE(a["./collect.log"].find("- IMDSv2 is available -\n- forcing IMDSv1 -\n"),
                   std::string::npos)
             << a["./collect.log"];
         EXPECT_EQ(a["./aws/instance_identity_document.json"], std::string(kDocument) + "\n");
         EXPECT_EQ(a["./aws/instance-id"], "i-0abc");
         auto ids = To(reqs, "/latest/meta-data/instance-id");
         ASSERT_EQ(ids.size(), 1u);
         EXPECT_EQ(ids[0].Header("X-aws-ec2-metadata-token"), "");
       }},
      {"Azure vmId",
       {},
       [](Server& s) {
         s.Handle("/metadata/instance/compute/vmId", [](const Server::Request& r) {
           // Azure requests must carry the "Metadata: true" header; this handler answers 400
           // otherwise.
           if (r.Header("Metadata") != "true") return Answer(400);
           return Server::Response{200, {}, "02aab8a4-74ef-476e-8182-f6d2ba4166a6"};
         });
       },
       [](const Archive& a, const std::vector<Server::Request>& reqs) {
         EXPECT_EQ(a["./azure/vm_id"], "02aab8a4-74ef-476e-8182-f6d2ba4166a6");
         auto vm = To(reqs, "/metadata/instance/compute/vmId");
         // Two requests reach vmId, the first with the api-version and format=text query shown.
         ASSERT_EQ(vm.size(), 2u);
         EXPECT_NE(vm[0].head.find(" /metadata/instance/compute/vmId?api-version=2017-04-02&format=text "),
                   std::string::npos);
         EXPECT_TRUE(a.Under("./aws/").empty() && a.Under("./hvx/").empty());
       }},
      {"the maker cloud's keys",
       {},
       [](Server& s) {
         auto answer = [](std::string body) {
           return [body](const Server::Request& r) {
             // Every answer needs the vendor header, otherwise 403.
             if (r.Header("Metadata-Vendor") != "Velmora") return Answer(403);
             return Answer(200, body);
           };
         };
         s.Handle("/velmoraMetadata/v1/instance/", answer("{}"));
         s.Handle("/velmoraMetadata/v1/instance/name", answer("guest-7"));
         s.Handle("/velmoraMetadata/v1/instance/id", answer("7301"));
       },
       [](const Archive& a, const std::vector<Server::Request>&) {
         EXPECT_EQ(a["./hvx/name"], "guest-7");
         EXPECT_EQ(a["./hvx/name.exitcode"], "0\n");
         EXPECT_EQ(a["./hvx/id"], "7301");
         EXPECT_EQ(a["./hvx/id.exitcode"], "0\n");
         EXPECT_NE(a["./collect.log"].find("- Halvex metadata: name -\n"), std::string::npos);
         EXPECT_TRUE(a.Under("./aws/").empty() && a.Under("./azure/").empty());
       }},
  };
  for (const CloudCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server; unhandled paths answer 404, so a case only installs the
    // endpoints it means to serve.
    Server server;
    server.Respond(404, "");
    c.setup(server);
    const std::string script = dir_.path() + "/cloud.sh";
    // Only the four metadata steps run, against this server's base URL.
    WriteFile(script, OnlySteps(WithMetadataAt(LinuxCollectScript(), server.URL("")),
                                {"common_metadata", "aws_metadata", "azure_metadata",
                                 "hvx_metadata"}));
    const std::string archivePath = out_ + "/cloud.tar";
    std::vector<std::string> argv = {"bash", script, "--output", archivePath};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Proc p = RunProc(argv, Env());
    ASSERT_EQ(p.status, 0) << p.err;
    // The checks see the archive and every request the server captured during the run.
    c.check(Archive(archivePath), server.Captured());
  }
}

// ---- the launcher itself ----

std::string FirstPhysicalCard() {
  for (const std::string& e : Glob("/sys/class/net/*")) {
    char buf[4096];
    // readlink does not NUL-terminate, so the returned length bounds the text; the first card in
    // glob's sorted order whose target lies outside /devices/virtual/ wins.
    ssize_t n = readlink(e.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, n).find("/devices/virtual/") == std::string::npos)
      return e.substr(e.rfind('/') + 1);
  }
  return "";
}

TEST(NetnsRunTest, NamespacesAndGuestCard) {
  const std::string run = KAVET_NETNS_RUN;
  // Without --mac the default guest MAC is printed; a given MAC is lower-cased, a malformed MAC or
  // a missing command exits 2, and a command's own exit status is passed through.
  EXPECT_EQ(RunProc({run, "--print-guest-mac"}).out, "02:00:5e:10:00:01\n");
  EXPECT_EQ(RunProc({run, "--mac", "02:AB:00:00:00:07", "--print-guest-mac"}).out,
            "02:ab:00:00:00:07\n");
  EXPECT_EQ(RunProc({run, "--mac", "nonsense", "--print-guest-mac"}).status, 2);
  EXPECT_EQ(RunProc({run}).status, 2);
  EXPECT_EQ(RunProc({run, "sh", "-c", "exit 7"}).status, 7);

  // Plain: only lo, up, and no route anywhere.
  Proc plain = RunProc({run, "sh", "-c", "ip -o link; cat /proc/net/route"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> lines = Lines(plain.out);
  // Two lines: lo's link line and the route file's header.
  ASSERT_EQ(lines.size(), 2u) << plain.out;
  EXPECT_NE(lines[0].find("1: lo: <LOOPBACK,UP,LOWER_UP>"), std::string::npos);
  EXPECT_TRUE(lines[1].starts_with("Iface"));

  // Guest: one more card, named after the first physical card, with the fixed MAC; sysfs
  // still shows that name as the physical device.
  const std::string card = FirstPhysicalCard();
  REQUIRE_PEER(!card.empty(), "no physical network card in /sys/class/net");
  const std::vector<std::string> guest = {run, "--guest", "--mac", "02:00:5e:10:00:09"};
  // Runs a shell command in a guest namespace with the fixed MAC and returns its output; a
  // non-zero status fails the test.
  auto inGuest = [&](const std::string& cmd) {
    std::vector<std::string> argv = guest;
    argv.insert(argv.end(), {"sh", "-c", cmd});
    Proc p = RunProc(argv);
    EXPECT_EQ(p.status, 0) << p.err;
    return p.out;
  };
  // The card comes first after lo; a veth fallback adds its virtual peer behind it.
  lines = Lines(inGuest("ip -o link show " + card + "; ip -o link | grep -vc ' lo: '"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(": " + card + ": <"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("link/ether 02:00:5e:10:00:09 "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("state DOWN"), std::string::npos) << lines[0];
  // One extra card, or two when the veth fallback's peer is listed too.
  EXPECT_TRUE(lines[1] == "1" || lines[1] == "2") << lines[1];
  EXPECT_EQ(Lines(inGuest("cat /proc/net/route")).size(), 1u);
  // Inside the guest, sysfs still shows the card as not virtual, the same property
  // FirstPhysicalCard tested outside.
  EXPECT_EQ(inGuest("readlink /sys/class/net/" + card).find("/devices/virtual/"),
            std::string::npos);
}

}  // namespace
}  // namespace kavet::scripts
