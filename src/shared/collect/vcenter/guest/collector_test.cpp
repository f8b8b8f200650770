// The VMware Tools guest collector: the providers' commands and retries over a stand-in guest,
// and whole collections against the vCenter peer (scripts/peers/vcsim.sh), whose guest
// programs run in this test's network namespace: the real Linux script runs there through
// StartProgramInGuest. A missing peer fails under CI and skips elsewhere.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/format.h"
#include "reporter/reporter.h"
#include "scripts/scripts.h"
#include "service/components.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/vcenter/collector.h"
#include "shared/collect/vcenter/guest/collector.h"
#include "util/retry/retry.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::vmguestcollector {
namespace {

namespace fs = std::filesystem;
using vsphere::GuestCommand;

// ---- helpers ----------------------------------------------------------------------------------

// Waits of the provider policy (3 s) pass at once and are counted; other waits are real.
struct FastRetries {
  // Shared through a shared_ptr so the copies of this lambda inside the wrapped context and the
  // test both see the same list of intercepted waits.
  std::shared_ptr<std::vector<Duration>> waits = std::make_shared<std::vector<Duration>>();
  Context Wrap(const Context& ctx) const {
    auto w = waits;
    return retry::WithTimeAfter(ctx, [w](Duration d) -> std::shared_ptr<Channel<Time>> {
      // Only a wait of exactly kProviderRetryDelay is intercepted; a retry policy that used any
      // other delay would not be counted in waits.
      if (d != kProviderRetryDelay) return nullptr;
      w->push_back(d);
      // A channel of capacity one, filled before it is returned, so the first receive on it yields
      // at once and the retry loop goes on without sleeping.
      auto ch = std::make_shared<Channel<Time>>(1);
      ch->TrySend(Time::Now());
      return ch;
    });
  }
};

// The events as "name k=v ..." lines (every parameter).
std::string eventLine(const van4::Event& e) {
  // Parameters are appended in the map's key order, so expected lines list them sorted by key,
  // e.g. "action_id=... is_error=... target_os=...".
  std::string line = e.Name;
  for (const auto& [k, v] : e.Params) {
    line += " " + k + "=";
    // A parameter holds one of string, int64 or bool; a value of any other alternative adds only
    // "k=" with nothing after it.
    if (const auto* s = std::get_if<std::string>(&v)) line += *s;
    if (const auto* i = std::get_if<int64_t>(&v)) line += std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) line += *b ? "true" : "false";
  }
  return line;
}

// Records each report as one line with a prefix naming its level, so tests can check the exact
// sequence of messages.
struct Recorder final : reporter::Reporter {
  // Mutable because every Reporter method is const.
  mutable std::vector<std::string> lines;
  void Error(std::string_view m) const override { lines.push_back("error: " + std::string(m)); }
  void Info(std::string_view m) const override { lines.push_back("info: " + std::string(m)); }
  void PlainText(std::string_view m) const override { lines.push_back("plain: " + std::string(m)); }
  void Raw(std::string_view m) const override { lines.push_back("raw: " + std::string(m)); }
  void Success(std::string_view m) const override { lines.push_back("ok: " + std::string(m)); }
  void Warning(std::string_view m) const override { lines.push_back("warn: " + std::string(m)); }
  reporter::ReporterPtr WithLogger(const applogger::Logger&) const override {
    // Aliasing constructor with an empty owner: the returned pointer points at this Recorder but
    // owns nothing, so it stays valid only while the Recorder itself lives.
    return std::shared_ptr<const Recorder>(std::shared_ptr<const Recorder>{}, this);
  }
};

// A context with a reporter, an analytics recorder, an action ID and fast provider retries.
struct Recorded {
  // Held by shared_ptr because the context keeps its own reference to the reporter.
  std::shared_ptr<Recorder> rep = std::make_shared<Recorder>();
  std::shared_ptr<van4::RecordingCollector> analytics = std::make_shared<van4::RecordingCollector>();
  FastRetries retries;
  Context ctx;
  // Each layer wraps the previous context; the retry wrap goes last so it sits over the reporter,
  // analytics and action ID already attached.
  Recorded() {
    ctx = reporter::NewContext(Background(), rep);
    ctx = analyticsctx::NewContext(ctx, analytics);
    // "action-1" is the action_id the analytics events are expected to carry.
    ctx = uuidctx::NewContext(ctx, "action-1");
    ctx = retries.Wrap(ctx);
  }
  // The recorded analytics events, turned into comparable strings through eventLine.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const van4::Event& e : analytics->Events()) out.push_back(eventLine(e));
    return out;
  }
  bool Reported(const std::string& line) const {
    return std::find(rep->lines.begin(), rep->lines.end(), line) != rep->lines.end();
  }
};

// A guest whose operations answer from queues of results; it records what it was asked.
struct FakeGuest final : GuestOperations {
  // The guest family reported to the collector; tests set "windowsGuest" to take the Windows
  // branch.
  std::string family = "linuxGuest";
  std::vector<Status> runResults;                // one per Run, then success
  std::vector<std::pair<std::string, std::string>> runOutputs;  // stdout, stderr per Run
  // Keyed by the exact path asked for, so a Windows path must match its backslashes and extension.
  std::map<std::string, std::string> files;      // what Download finds
  std::vector<Status> uploadResults;
  std::vector<GuestCommand> runs;
  std::vector<std::string> downloads;
  std::vector<std::pair<std::string, std::string>> uploads;  // path, content

  Status ValidateCredentials(const Context&) override { return Ok(); }
  // Every call gives the same folder, whatever the context.
  Result<std::string> CreateTemporaryDirectory(const Context&) override { return "/tmp/kavet-1"; }
  Status DeleteDirectory(const Context&, const std::string&, bool) override { return Ok(); }
  std::string GuestFamily() const override { return family; }
  Status Upload(const Context&, std::string_view content, const std::string& path,
                const vsphere::GuestFileAttributes&, bool) override {
    // The call index is taken before recording the upload, so the nth upload (from 0) gets
    // uploadResults[n], and calls past the queue succeed.
    const size_t n = uploads.size();
    uploads.emplace_back(path, std::string(content));
    // Example: uploadResults = {EOF} makes the first upload fail and the second succeed, which is
    // why one retry yields two recorded uploads.
    return n < uploadResults.size() ? uploadResults[n] : Ok();
  }
  Status Run(const Context&, GuestCommand cmd) override {
    // Same indexing as Upload: the nth Run gets runResults[n] and runOutputs[n], and runs past the
    // queues succeed with no output.
    const size_t n = runs.size();
    if (n < runOutputs.size()) {
      // The outputs are written into the command's streams even when the queued result is an
      // error, so failing attempts still carry their STDOUT and STDERR.
      if (cmd.Stdout) *cmd.Stdout << runOutputs[n].first;
      if (cmd.Stderr) *cmd.Stderr << runOutputs[n].second;
    }
    // The command is moved in after its streams were written, so recorded runs keep the arguments
    // for later checks.
    runs.push_back(std::move(cmd));
    return n < runResults.size() ? runResults[n] : Ok();
  }
  Result<std::string> Download(const Context&, const std::string& path) override {
    downloads.push_back(path);
    auto it = files.find(path);
    // The %q verb quotes the path, doubling its backslashes; the Windows download test expects
    // exactly that text.
    if (it == files.end()) return Errorf("download of %q: 404", path);
    return it->second;
  }
};

// A VIMError whose type is "types.InvalidState", the type retryCondition looks for anywhere in an
// error chain.
Error invalidState() {
  return Error(std::make_shared<vsphere::VIMError>(NewError("ServerFaultCode: InvalidState"),
                                                   "types.InvalidState",
                                                   "VMware tools is busy, please try again later."));
}

// Joins with single blanks and adds no quoting, so the shell sees only the quoting the provider's
// Command put in each argument.
std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : " ") + p;
  return s;
}

// The entry names of a (gzip-compressed) tar archive.
std::set<std::string> tarEntries(const std::string& data) {
  std::set<std::string> names;
  // Filters and formats are all enabled so gzip-compressed and plain tar data are both read.
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  // Data that cannot be opened gives an empty set; the loop stops at the first header that is not
  // read cleanly.
  if (archive_read_open_memory(a, data.data(), data.size()) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.insert(archive_entry_pathname(e));
  }
  // Freed on every path, whether or not the open succeeded.
  archive_read_free(a);
  return names;
}

// ---- settings, URLs, registration -------------------------------------------------------------

TEST(VMGuestCollectorTest, SettingsOfFullAndPerformanceCollections) {
  // One VM URL with all three flags set, used first as a full and then as a performance
  // collection.
  vcenter::VMURL vm;
  vm.Network = true;
  vm.DisableCsharpCompilation = true;
  vm.RunScriptWithLowPriority = true;
  // The full settings keep the C# and low-priority flags from the URL but drop the network flag.
  Conf full = newConf(vm);
  EXPECT_EQ(full.collectionType, "VMwareTools");
  EXPECT_EQ(full.linuxScript, scripts::LinuxCollectScript());
  EXPECT_EQ(full.linuxScriptBasename, "kavet-linux-collect-raw.sh");
  EXPECT_EQ(full.linuxOutputFileBasename, "kavet-linux-collect.tar");
  EXPECT_EQ(full.windowsScriptBasename, "kavet-windows-collect-raw.ps1");
  EXPECT_EQ(full.windowsOutputFileBasename, "kavet-windows-collect");
  EXPECT_FALSE(full.network);  // a full collection never collects connections
  EXPECT_TRUE(full.disableCsharpCompilation);
  EXPECT_TRUE(full.runScriptWithLowPriority);
  // EXPECT_TRUE with == prints only the expression on failure, not the two whole scripts.
  EXPECT_TRUE(full.windowsScript == scripts::WindowsCollectScript());

  // The same URL with Performance added keeps its other flags, so here the network flag does come
  // through.
  vm.Performance = true;
  Conf perf = newConf(vm);
  EXPECT_EQ(perf.collectionType, "VMwareToolsPerformance");
  EXPECT_EQ(perf.linuxScript, scripts::LinuxCollectPerformanceScript());
  EXPECT_EQ(perf.linuxScriptBasename, "kavet-linux-collect-performance-raw.sh");
  EXPECT_EQ(perf.linuxOutputFileBasename, "kavet-linux-collect-performance.tar");
  EXPECT_EQ(perf.windowsScriptBasename, "kavet-windows-collect-performance-raw.ps1");
  EXPECT_EQ(perf.windowsOutputFileBasename, "kavet-windows-collect-performance");
  EXPECT_TRUE(perf.network);
  EXPECT_FALSE(perf.disableCsharpCompilation);
  EXPECT_TRUE(perf.runScriptWithLowPriority);
  EXPECT_TRUE(perf.windowsScript == scripts::WindowsCollectPerformanceScript());
  // The two Windows scripts differ, so the check above cannot pass by both settings holding one
  // script.
  EXPECT_TRUE(perf.windowsScript != full.windowsScript);
}

TEST(VMGuestCollectorTest, OnlyVCenterThenVMIsAccepted) {
  auto vc = std::make_shared<vcenter::URL>();
  vc->Host = "h";
  auto vm = std::make_shared<vcenter::VMURL>();
  vm->MORefOrName = "vm-1";
  auto esx = std::make_shared<vcenter::ESXURL>();
  // URLs the collector must refuse: the wrong order, a third part, a lone vCenter part and an ESX
  // part.
  struct Case {
    const char* name;
    dataitem::URLPtr url;
  } refused[] = {
      {"reversed", asseturl::NewMultiPartURL(vm, vc)},
      {"three parts", asseturl::NewMultiPartURL(vc, vm, vm)},
      {"vcenter alone", asseturl::NewMultiPartURL(vc)},
      {"esx", asseturl::NewMultiPartURL(vc, esx)},
  };
  // Each refusal names the URL as printed by its own String() and the two accepted schemes.
  for (const Case& c : refused) {
    auto got = NewVMGuestCollector(c.url);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(),
              Sprintf("unexpected uri: %s, expected schemes to be one of: [vcenter vspherevm]",
                      c.url->String()))
        << c.name;
  }
  // The one accepted shape: a vCenter part followed by a VM part; making it does no network work.
  auto ok = NewVMGuestCollector(asseturl::NewMultiPartURL(vc, vm));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Type(), "VMwareTools");
  // Diagnose is not supported and always fails with "not implemented".
  auto d = (*ok)->Diagnose(Background());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "not implemented");

  // Registered at start-up under the two schemes; the reversed order finds nothing.
  service::RegisterComponents();
  // A copy of the VM part with Performance set, so the collector found through registration must
  // report the performance type.
  auto vmPerf = std::make_shared<vcenter::VMURL>(*vm);
  vmPerf->Performance = true;
  auto found = collect::CreateCollectorsForURL(Background(), asseturl::NewMultiPartURL(vc, vmPerf));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->Type(), "VMwareToolsPerformance");
  // The lookup matches the scheme order, so the reversed URL finds no collector.
  EXPECT_TRUE(collect::CreateCollectorsForURL(Background(), asseturl::NewMultiPartURL(vm, vc)).empty());
}

// ---- commands ---------------------------------------------------------------------------------

TEST(VMGuestCollectorTest, LinuxCommandQuotesEveryArgumentForTheGuestShell) {
  FakeGuest g;
  struct Case {
    // Each case gives the two provider flags and the extra flags expected after the fixed
    // arguments.
    bool lowPriority, network;
    std::vector<std::string> flags;
  } cases[] = {
      {false, false, {"--stats"}},
      {true, true, {"--low-priority", "--collect-netstat", "--stats"}},
  };
  // A guest-chosen folder with a quote, a blank and a ";" stays one argument each.
  const std::string dir = "/tmp/kavet-it's; touch x";
  for (const Case& c : cases) {
    // The provider is built fresh per case with the same script and output paths below the awkward
    // folder.
    PosixGuestProvider p(g, dir + "/s.sh", dir + "/out.tar", c.lowPriority, c.network);
    GuestCommand cmd = p.Command();
    EXPECT_EQ(cmd.ProgramPath, "/bin/bash");
    // The fixed part of every Linux command: the script, "--output" with the archive path, and
    // "--skip-print-file-location".
    std::vector<std::string> want = {dir + "/s.sh", "--output", dir + "/out.tar",
                                     "--skip-print-file-location"};
    // Flags follow in a fixed order: "--low-priority", then "--collect-netstat", then "--stats"
    // last.
    want.insert(want.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(cmd.Args.size(), want.size());
    // What a POSIX shell makes of the joined line is the argument list itself.
    const std::string line = "printf '%s\\n' " + join(cmd.Args);
    // popen runs the line through /bin/sh, a POSIX shell as on the guest.
    FILE* f = ::popen(line.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    // pclose returns the shell's exit status, so 0 means the whole line ran cleanly.
    ASSERT_EQ(::pclose(f), 0);
    std::string wantOut;
    for (const std::string& w : want) wantOut += w + "\n";
    // The shell's arguments match the intended list one for one, in the same order.
    EXPECT_EQ(out, wantOut);
  }
}

TEST(VMGuestCollectorTest, WindowsCommandRunsTheScriptAsAPowerShellJobThroughCmd) {
  FakeGuest g;
  g.family = "windowsGuest";
  Conf conf = newConf(vcenter::VMURL{});
  // A folder holding an apostrophe, which the command must double inside PowerShell single quotes,
  // as in o''neil below.
  const std::string dir = "C:\\Users\\o'neil\\AppData\\Local\\Temp\\kavet-7";
  struct Case {
    bool csharp, low;
    std::string args;
  } cases[] = {
      {false, false, "'" + std::string("C:\\Users\\o''neil\\AppData\\Local\\Temp\\kavet-7") +
                         "\\kavet-windows-collect', --skip-print-file-location"},
      {true, true, "'C:\\Users\\o''neil\\AppData\\Local\\Temp\\kavet-7\\kavet-windows-collect', "
                   "--skip-print-file-location, '--disable-csharp-compilation', '--low-priority'"},
  };
  // The same conf is edited per case, so each case sets both flags itself.
  for (const Case& c : cases) {
    conf.disableCsharpCompilation = c.csharp;
    conf.runScriptWithLowPriority = c.low;
    WindowsGuestProvider p(g, dir + "\\kavet-windows-collect-raw.ps1", dir + "\\kavet-windows-collect");
    auto cmd = p.Command(conf);
    ASSERT_TRUE(cmd) << cmd.error().Message();
    // The job runs the script with the argument list, waits up to kWindowsScriptTimeoutSeconds,
    // collects its output when it finished, and removes the job either way.
    const std::string text =
        "$j = Start-Job -FilePath 'C:\\Users\\o''neil\\AppData\\Local\\Temp\\kavet-7\\"
        "kavet-windows-collect-raw.ps1' -ArgumentList " +
        c.args +
        "; if (Wait-Job $j -Timeout 180) { Receive-Job $j -ErrorAction Continue } Remove-Job $j "
        "-Force";
    EXPECT_EQ(cmd->ProgramPath, "powershell");
    EXPECT_EQ(cmd->Args, (std::vector<std::string>{"-ExecutionPolicy", "Bypass", "-Command", text}));
    // What the guest-operations client starts for a Windows guest.
    auto [program, line] = vsphere::OperationsManagerClient::programLine(
        "windowsGuest", cmd->ProgramPath, cmd->Args);
    EXPECT_EQ(program, "c:\\Windows\\System32\\cmd.exe");
    EXPECT_EQ(line, "/c powershell -ExecutionPolicy Bypass -Command " + text);
  }
  // cmd.exe would act on these even inside PowerShell's quotes.
  for (const char* bad : {"C:\\a&b", "C:\\a|b", "C:\\%TEMP%", "C:\\a\"b", "C:\\a\nb"}) {
    // Each bad folder holds a character cmd.exe acts on: &, |, %...%, a double quote or a line
    // break.
    WindowsGuestProvider p(g, std::string(bad) + "\\s.ps1", std::string(bad) + "\\out");
    auto cmd = p.Command(conf);
    EXPECT_FALSE(cmd) << bad;
    // RunScript fails the same way, since it builds the same command before running anything.
    auto ran = p.RunScript(Background(), conf);
    ASSERT_FALSE(ran) << bad;
    EXPECT_NE(ran.error().Message().find("cmd.exe would interpret"), std::string::npos);
  }
  // No bad path ever reached the guest, because every command failed before Run was called.
  EXPECT_TRUE(g.runs.empty());
}

// ---- retries and downloads --------------------------------------------------------------------

TEST(VMGuestCollectorTest, RunRetriesOnlyDisconnectsAndBusyTools) {
  // Each case gives the queued Run results, the number of attempts expected and the exact error,
  // or nullptr for success.
  struct Case {
    const char* name;
    std::vector<Status> results;
    size_t wantRuns;
    const char* wantErr;  // nullptr: success
  } cases[] = {
      {"EOF every time", std::vector<Status>(9, NewError("Post \"https://vc/sdk\": EOF")), 5,
       "running collect script. Error: retry budget exhausted (5 attempts): Post "
       "\"https://vc/sdk\": EOF\nSTDOUT: out5\nSTDERR: err5"},
      {"busy tools wrapped", std::vector<Status>(9, Errorf("listing: %w", invalidState())), 5,
       "running collect script. Error: retry budget exhausted (5 attempts): listing: VMware "
       "tools is busy, please try again later. error type: ServerFaultCode: InvalidState\nSTDOUT: "
       "out5\nSTDERR: err5"},
      {"vix error", {Error(std::make_shared<vsphere::VixError>(3016))}, 1,
       "running collect script. Error: vix server error occurred: vix error code = 3016; "
       "description = \"Guest tools is not running.\"\nSTDOUT: out1\nSTDERR: err1"},
      {"exit status", {NewError("/bin/bash: exit 3")}, 1,
       "running collect script. Error: /bin/bash: exit 3\nSTDOUT: out1\nSTDERR: err1"},
      {"two drops then success", {NewError("unexpected EOF"), invalidState()}, 3, nullptr},
  };
  for (const Case& c : cases) {
    FakeGuest g;
    g.runResults = c.results;
    // Nine numbered outputs, one per possible attempt, so the text in an error shows which
    // attempt's buffers it came from.
    for (int i = 1; i <= 9; ++i) g.runOutputs.emplace_back(Sprintf("out%d", i), Sprintf("err%d", i));
    Recorded r;
    // A Linux provider with both flags off; only the retry behaviour of RunScript is under test
    // here.
    PosixGuestProvider p(g, "/t/s.sh", "/t/o.tar", false, false);
    auto got = p.RunScript(r.ctx, newConf(vcenter::VMURL{}));
    EXPECT_EQ(g.runs.size(), c.wantRuns) << c.name;
    // Worked example: "two drops then success" fails with EOF, then with InvalidState, then the
    // third Run is past the queue and succeeds, giving 3 runs and 2 intercepted 3 s waits.
    EXPECT_EQ(r.retries.waits->size(), c.wantRuns - 1) << c.name;  // each 3 s
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Stdout, "out3");  // the last attempt's fresh buffers
      EXPECT_EQ(got->Stderr, "err3");
      continue;
    }
    // A failure's message holds the last attempt's output: out5/err5 after five retried attempts,
    // out1/err1 after a single attempt that is not retried.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.wantErr) << c.name;
  }
}

TEST(VMGuestCollectorTest, UploadsAndDownloadsPerGuestFamily) {
  // One recorded context serves both guests; only the retry waits and messages are shared.
  Recorded r;
  {
    FakeGuest g;
    g.uploadResults = {NewError("EOF")};
    PosixGuestProvider p(g, "/t/s.sh", "/t/o.tar", false, false);
    ASSERT_TRUE(p.UploadScript(r.ctx, "script"));
    ASSERT_EQ(g.uploads.size(), 2u);  // one retry after the dropped connection
    EXPECT_EQ(g.uploads[1], (std::pair<std::string, std::string>{"/t/s.sh", "script"}));
    // The Linux archive is fetched from the exact output path given to the provider.
    g.files["/t/o.tar"] = "archive";
    auto d = p.DownloadScriptOutput(r.ctx);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "archive");
    EXPECT_EQ(g.downloads, std::vector<std::string>{"/t/o.tar"});
  }
  {
    // The Windows scripts name their archive themselves: .zip, then .tar.gz, then .tar.
    FakeGuest g;
    // Only the .tar.gz archive exists, so the .zip attempt fails first and the search stops at the
    // second extension.
    g.files["C:\\t\\out.tar.gz"] = "targz";
    WindowsGuestProvider p(g, "C:\\t\\s.ps1", "C:\\t\\out");
    auto d = p.DownloadScriptOutput(r.ctx);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, "targz");
    // The .tar path is never asked for, since the search ends at the first archive found.
    EXPECT_EQ(g.downloads, (std::vector<std::string>{"C:\\t\\out.zip", "C:\\t\\out.tar.gz"}));

    // A guest with no files at all, so every extension is tried and fails.
    FakeGuest none;
    WindowsGuestProvider q(none, "C:\\t\\s.ps1", "C:\\t\\out");
    auto missing = q.DownloadScriptOutput(r.ctx);
    ASSERT_FALSE(missing);
    // The error joins the three failed downloads with line breaks in the order tried, each path
    // quoted with its backslashes doubled.
    EXPECT_EQ(missing.error().Message(),
              "download of \"C:\\\\t\\\\out.zip\": 404\ndownload of \"C:\\\\t\\\\out.tar.gz\": "
              "404\ndownload of \"C:\\\\t\\\\out.tar\": 404");
    EXPECT_EQ(none.downloads.size(), 3u);  // not a retried error
  }
}

// ---- against the vCenter peer -----------------------------------------------------------------

class VCSim {
 public:
  // Starts the peer in a fresh temporary folder and reads its settings; returns false when the
  // folder, the peer script or its env file fails.
  bool Start(const std::vector<std::string>& args) {
#ifdef KAVET_VCSIM_BIN
    // The build-time peer binary path is exported only when the variable is not already set and
    // the file exists.
    if (std::getenv("KAVET_VCSIM_BIN") == nullptr && fs::exists(KAVET_VCSIM_BIN)) {
      setenv("KAVET_VCSIM_BIN", KAVET_VCSIM_BIN, 1);
    }
#endif
    // mkdtemp replaces the XXXXXX in place, so the string's buffer is passed and then kept as the
    // folder name.
    std::string tmpl = (fs::temp_directory_path() / "kavet-vmguest-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    root_ = tmpl;
    dir_ = root_ + "/peer";
    // Every piece of the shell command is POSIX-quoted, so folders or arguments with blanks stay
    // single arguments.
    std::string cmd = vsphere::QuotePOSIX(std::string(KAVET_SOURCE_DIR) + "/scripts/peers/vcsim.sh") +
                      " " + vsphere::QuotePOSIX(dir_);
    for (const std::string& a : args) cmd += " " + vsphere::QuotePOSIX(a);
    // The peer script is also given this process's ID after "--owner".
    cmd += " --owner " + std::to_string(getpid());
    if (std::system(cmd.c_str()) != 0) return false;
    // The peer writes KEY=VALUE lines; each is split at its first '=', so a value may itself hold
    // '=', and lines without one are ignored.
    std::ifstream in(dir_ + "/env");
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A peer that wrote no settings counts as not started, which makes START_PEER fail or skip.
    started_ = !env_.empty();
    return started_;
  }
  ~VCSim() {
    // The peer is stopped only when it started, but the temporary folder is removed in every case.
    if (started_) {
      std::string cmd = vsphere::QuotePOSIX(std::string(KAVET_SOURCE_DIR) + "/scripts/peers/vcsim.sh") +
                        " --stop " + vsphere::QuotePOSIX(dir_);
      (void)!std::system(cmd.c_str());
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // A missing key gives an empty string.
  std::string Env(const std::string& k) const {
    auto it = env_.find(k);
    return it == env_.end() ? "" : it->second;
  }
  // Reads the whole file whose path is stored under the key; the peer's passwords are passed this
  // way.
  std::string File(const std::string& k) const {
    std::ifstream in(Env(k));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string& Root() const { return root_; }

  // The asset URL of one VM with the peer's guest login.
  std::shared_ptr<asseturl::MultiPartURL> URL(const std::string& vm,
                                              const std::function<void(vcenter::VMURL&)>& edit = {}) const {
    auto vc = std::make_shared<vcenter::URL>();
    vc->Host = Env("PEER_VC_HOST");
    vc->User = Env("PEER_VC_USER");
    vc->Password = File("PEER_VC_PASSWORD_FILE");
    auto v = std::make_shared<vcenter::VMURL>();
    v->MORefOrName = vm;
    v->User = Env("PEER_VC_GUEST_USER");
    v->Password = File("PEER_VC_GUEST_PASSWORD_FILE");
    if (edit) edit(*v);
    return asseturl::NewMultiPartURL(vc, v);
  }
  // What is left in the guests' temporary folder.
  std::vector<std::string> GuestLeftovers() const {
    std::vector<std::string> left;
    std::error_code ec;
    // The error_code overload makes a missing folder an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(Env("PEER_VC_SANDBOX") + "/tmp", ec)) {
      left.push_back(e.path().filename().string());
    }
    return left;
  }

 private:
  std::string root_, dir_;
  std::map<std::string, std::string> env_;
  bool started_ = false;
};

// Under CI with CI=true a peer that does not start fails the test; elsewhere the test is skipped.
// The do/while(0) keeps the macro a single statement.
#define START_PEER(sim, ...)                                                                 \
  do {                                                                                       \
    if (!(sim).Start(__VA_ARGS__)) {                                                         \
      const char* ci = std::getenv("CI");                                                    \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "the vCenter peer did not start"; \
      GTEST_SKIP() << "the vCenter peer cannot run here (go and "                            \
                      "golang-github-vmware-govmomi-dev)";                                   \
    }                                                                                        \
  } while (0)

// Keeps what a collector delivers.
struct KeepSink final : collect::Sink, collect::FingerprintedCollectSink {
  // The collector's ID is not used by these tests, so it is empty.
  Result<std::string> CollectionID() override { return std::string(); }
  // Records each fingerprint and runs the collector's work with this same sink, so items added
  // inside land in rdis.
  Status WithFingerprint(const Context&, const std::string& fp, const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    fingerprints.push_back(fp);
    return fn(*this);
  }
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>& rel) override {
    rdis.push_back(rdi);
    // Only the number of relations is kept; the tests expect none.
    relations += rel.size();
  }
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(const Context&,
                                                                            const std::string&) override {
    return std::vector<dataitem::RawDataItemPtr>{};
  }
  std::vector<std::string> fingerprints;
  std::vector<dataitem::RawDataItemPtr> rdis;
  size_t relations = 0;
};

class VMGuestLiveTest : public ::testing::Test {
 protected:
  // Each live test gets its own application folder, and script paths it uses must lie below it.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavet-vmguest-app-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    app_ = tmpl;
    SetApplicationFolder(app_);
  }
  void TearDown() override {
    // Resets the application folder before the temporary one is deleted.
    SetApplicationFolder("");
    std::error_code ec;
    fs::remove_all(app_, ec);
  }
  // A script below the application folder.
  std::string Stub(const std::string& name, const std::string& text) {
    const std::string p = app_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  // Logs in separately to read the vCenter's UUID, the prefix of the collector's fingerprint; an
  // empty string means the login or the lookup failed.
  std::string UUID(const VCSim& sim) {
    vcenter::URL u;
    u.Host = sim.Env("PEER_VC_HOST");
    u.User = sim.Env("PEER_VC_USER");
    u.Password = sim.File("PEER_VC_PASSWORD_FILE");
    auto c = vcenter::GetClient(Background(), &u);
    if (!c) return "";
    auto info = (*c)->VCInfo();
    (*c)->Teardown(Background());
    return info ? info->UUID : "";
  }
  std::string app_;
};

TEST_F(VMGuestLiveTest, LinuxGuestRunsTheRealScriptEndToEnd) {
  VCSim sim;
  START_PEER(sim, {});
  const std::string uuid = UUID(sim);
  ASSERT_FALSE(uuid.empty());
  auto url = sim.URL("DC0_H0_VM0");
  auto c = NewVMGuestCollector(url);
  ASSERT_TRUE(c) << c.error().Message();
  Recorded r;
  KeepSink sink;
  // A full collection of the first VM with the real embedded Linux script.
  Status st = (*c)->Collect(r.ctx, sink, {});
  ASSERT_TRUE(st) << st.error().Message();

  ASSERT_EQ(sink.fingerprints.size(), 1u);
  // The fingerprint is the vCenter UUID followed by "--VirtualMachine:vm-" and the VM's reference.
  EXPECT_TRUE(sink.fingerprints[0].starts_with(uuid + "--VirtualMachine:vm-")) << sink.fingerprints[0];
  ASSERT_EQ(sink.rdis.size(), 1u);
  const dataitem::RawDataItemPtr& rdi = sink.rdis[0];
  EXPECT_EQ(rdi->Type, "GuestLinux");
  EXPECT_EQ(rdi->URL->Schemes(), (std::vector<std::string>{"vcenter", "vspherevm"}));
  EXPECT_EQ(sink.relations, 0u);
  // The item's data is a tar archive whose entries come from the real script, such as the ps
  // command output and the machine name.
  const std::set<std::string> entries = tarEntries(std::string(rdi->Data.begin(), rdi->Data.end()));
  EXPECT_TRUE(entries.count("./commands/ps")) << entries.size() << " entries";
  EXPECT_TRUE(entries.count("./machinename"));

  // The messages in order, the script's statistics among its output.
  std::vector<std::string> steps;
  for (const std::string& l : r.rep->lines) {
    if (!l.starts_with("info: ")) steps.push_back(l);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "raw: Connecting to VM \"DC0_H0_VM0\"...", "ok: Connected to VM \"DC0_H0_VM0\"",
                       "raw: Uploading collect script...", "ok: Uploaded collect script",
                       "raw: Running collect script...", "ok: Collect script ran successfully",
                       "raw: Downloading collected data...", "ok: Downloaded collected data"}));
  bool stats = false;
  // The script's statistics come back in an info line that starts with "STDOUT: ".
  for (const std::string& l : r.rep->lines) stats |= l.starts_with("info: STDOUT: ") && l.find("ScriptStats:") != std::string::npos;
  EXPECT_TRUE(stats);
  // A successful full collection sends exactly one result event, with the guest family and
  // is_error=false.
  EXPECT_EQ(r.Events(), (std::vector<std::string>{"vmware_tools_collection_result action_id=action-1 "
                                                  "target_os=linuxGuest is_error=false"}));
  // Neither the script, its archive nor the output files stay in the guest.
  EXPECT_TRUE(sim.GuestLeftovers().empty());
  // Nothing failed, so no retry wait happened.
  EXPECT_TRUE(r.retries.waits->empty());
}

TEST_F(VMGuestLiveTest, PerformanceCollectionSendsNoAnalytics) {
  VCSim sim;
  START_PEER(sim, {});
  // Performance and network on the second VM, which selects the performance script with
  // connections collected.
  auto c = NewVMGuestCollector(sim.URL("DC0_H0_VM1", [](vcenter::VMURL& v) {
    v.Performance = true;
    v.Network = true;
  }));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Type(), "VMwareToolsPerformance");
  Recorded r;
  KeepSink sink;
  Status st = (*c)->Collect(r.ctx, sink, {});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(sink.rdis.size(), 1u);
  EXPECT_FALSE(tarEntries(std::string(sink.rdis[0]->Data.begin(), sink.rdis[0]->Data.end())).empty());
  // No analytics event at all, unlike a full collection, which sends a result event.
  EXPECT_TRUE(r.Events().empty());

  // A failing performance collection is silent too.
  auto bad = NewVMGuestCollector(sim.URL("DC0_H0_VM1", [&](vcenter::VMURL& v) {
    v.Performance = true;
    // A script path below the application folder that does not exist, so the collection fails
    // before running anything.
    v.CollectScriptPath = app_ + "/missing.sh";
  }));
  Recorded r2;
  EXPECT_FALSE((*bad)->Collect(r2.ctx, sink, {}));
  EXPECT_TRUE(r2.Events().empty());
}

TEST_F(VMGuestLiveTest, FailuresReportTheirStageAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> peerArgs;
    std::function<void(vcenter::VMURL&)> edit;
    // Only the start of the error is compared, since the rest holds peer-specific detail.
    std::string wantErrPrefix;
    std::vector<std::string> wantEvents;
    // Intercepted 3 s waits expected; only the case whose upload is busy on every attempt has any:
    // five attempts, four waits.
    size_t wantWaits = 0;
  };
  const std::string result = "vmware_tools_collection_result action_id=action-1 ";
  // A script in the plain temporary folder, outside the application folder, which the collector
  // must refuse.
  const std::string outside = (fs::temp_directory_path() / "kavet-vmguest-outside.sh").string();
  std::ofstream(outside) << "exit 0\n";
  // Each failing stage sends an error event naming the stage, then a result event with
  // is_error=true; with a wrong guest password the result's target_os is empty while the error
  // event names linuxGuest.
  std::vector<Case> cases = {
      {"wrong guest password", {}, [](vcenter::VMURL& v) { v.Password = "wrong"; },
       "validating credentials: ",
       {"vmware_tools_error action_id=action-1 target_os=linuxGuest stage=validate_credentials "
        "error_code=-1 vim_error=",
        result + "target_os= is_error=true"}},
      {"script outside the application folder", {},
       [&](vcenter::VMURL& v) { v.CollectScriptPath = outside; },
       "uploading collect script: collector script ",
       {"vmware_tools_error action_id=action-1 target_os=linuxGuest stage=upload_collect_script "
        "error_code=-1 vim_error=",
        result + "target_os=linuxGuest is_error=true"}},
      {"missing local script", {},
       [&](vcenter::VMURL& v) { v.CollectScriptPath = app_ + "/missing.sh"; },
       "uploading collect script: ",
       {"vmware_tools_error action_id=action-1 target_os=linuxGuest stage=upload_collect_script "
        "error_code=-1 vim_error=",
        result + "target_os=linuxGuest is_error=true"}},
      {"script fails", {},
       [&](vcenter::VMURL& v) {
         // The failing script writes one line to each stream and exits with 3; the expected error
         // carries both lines with their trailing line breaks.
         v.CollectScriptPath = Stub("exit3.sh", "echo out-text; echo err-text >&2; exit 3\n");
       },
       "running collection script: running collect script. Error: /bin/bash: exit 3\nSTDOUT: "
       "out-text\n\nSTDERR: err-text\n, stderr: ",
       {"vmware_tools_error action_id=action-1 target_os=linuxGuest stage=run_collect_script "
        "error_code=-1 vim_error=",
        result + "target_os=linuxGuest is_error=true"}},
      {"no archive", {}, [&](vcenter::VMURL& v) { v.CollectScriptPath = Stub("none.sh", "exit 0\n"); },
       "downloading collect script output: ",
       {"vmware_tools_error action_id=action-1 target_os=linuxGuest stage=download_collect_script "
        "error_code=-1 vim_error=types.FileNotFound",
        result + "target_os=linuxGuest is_error=true"}},
      {"vix error is not retried", {"--fault", "StartProgramInGuest=vix:3016"}, {},
       "running collection script: running collect script. Error:  error type: ServerFaultCode: "
       "vix error codes = (3016, 0).",
       {"vmware_tools_error action_id=action-1 target_os=linuxGuest stage=run_collect_script "
        "error_code=3016 vim_error=types.SystemError",
        result + "target_os=linuxGuest is_error=true"}},
      {"busy tools every time", {"--fault", "InitiateFileTransferToGuest=InvalidState"}, {},
       "uploading collect script: retry budget exhausted (5 attempts): VMware tools is busy",
       {"vmware_tools_error action_id=action-1 target_os=linuxGuest stage=upload_collect_script "
        "error_code=-1 vim_error=types.InvalidState",
        result + "target_os=linuxGuest is_error=true"},
       4},
      {"no temporary folder", {"--fault", "CreateTemporaryDirectoryInGuest=NoPermission"}, {},
       "creating temporary directory on guest: The provided credentials do not have permission",
       {"vmware_tools_error action_id=action-1 target_os=linuxGuest stage=create_tmp_dir "
        "error_code=-1 vim_error=types.NoPermission",
        result + "target_os=linuxGuest is_error=true"}},
      {"folder not removed", {"--fault", "DeleteDirectoryInGuest=vix:3015"},
       [&](vcenter::VMURL& v) { v.CollectScriptPath = Stub("none.sh", "exit 0\n"); },
       "downloading collect script output: ",
       {"vmware_tools_error action_id=action-1 target_os=linuxGuest stage=download_collect_script "
        "error_code=-1 vim_error=types.FileNotFound",
        "vmware_tools_error action_id=action-1 target_os=linuxGuest stage=delete_tmp_dir "
        "error_code=3015 vim_error=types.SystemError",
        result + "target_os=linuxGuest is_error=true"}},
  };
  // Every case gets a fresh peer, so faults and leftovers from one case cannot reach another.
  for (const Case& c : cases) {
    VCSim sim;
    START_PEER(sim, c.peerArgs);
    auto col = NewVMGuestCollector(sim.URL("DC0_H0_VM0", c.edit));
    ASSERT_TRUE(col);
    Recorded r;
    KeepSink sink;
    Status st = (*col)->Collect(r.ctx, sink, {});
    // Every case must fail and must deliver no item to the sink.
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.wantErrPrefix))
        << c.name << ": " << st.error().Message();
    EXPECT_EQ(r.Events(), c.wantEvents) << c.name;
    EXPECT_TRUE(sink.rdis.empty()) << c.name;
    EXPECT_EQ(r.retries.waits->size(), c.wantWaits) << c.name;
    // When the folder cannot be deleted, leftovers are expected, so that case skips the check.
    if (std::string(c.name) != "folder not removed") {
      EXPECT_TRUE(sim.GuestLeftovers().empty()) << c.name;
    }
  }
  // The outside script lies in the shared temporary folder and is removed by hand.
  fs::remove(outside);
}

TEST_F(VMGuestLiveTest, BusyToolsAreWaitedForAndOldOrOffVCentersRefused) {
  {
    // Two busy answers, then the run goes through: three attempts, 3 s apart (not slept here).
    VCSim sim;
    // The peer answers the first two runs as busy and lets the third through.
    START_PEER(sim, {"--fault", "StartProgramInGuest=InvalidState*2"});
    auto c = NewVMGuestCollector(sim.URL("DC0_H0_VM0", [&](vcenter::VMURL& v) {
      // The script writes an empty gzip tar to "$2": with the arguments "--output <path> ...", $1
      // is "--output" and $2 is the archive path.
      v.CollectScriptPath = Stub("tiny.sh", "tar czf \"$2\" -T /dev/null\n");
    }));
    Recorded r;
    KeepSink sink;
    Status st = (*c)->Collect(r.ctx, sink, {});
    ASSERT_TRUE(st) << st.error().Message();
    // Two busy answers give exactly two intercepted waits, each kProviderRetryDelay.
    EXPECT_EQ(*r.retries.waits, std::vector<Duration>(2, kProviderRetryDelay));
    EXPECT_EQ(sink.rdis.size(), 1u);
  }
  {
    VCSim sim;
    // A peer reporting version 5.1 with the second VM suspended tests both refusals on one peer.
    START_PEER(sim, {"--about-version", "5.1", "--suspend", "DC0_H0_VM1"});
    Recorded r;
    KeepSink sink;
    auto old = NewVMGuestCollector(sim.URL("DC0_H0_VM0"));
    Status st = (*old)->Collect(r.ctx, sink, {});
    ASSERT_FALSE(st);
    // The version check fails before any guest work, naming 5.5.0 as the minimum.
    EXPECT_EQ(st.error().Message(), "minimum supported VC version: 5.5.0, current: 5.1.0");
    auto off = NewVMGuestCollector(sim.URL("DC0_H0_VM1"));
    // The same recorder and sink are reused; the suspended VM is refused and the sink stays empty.
    st = (*off)->Collect(r.ctx, sink, {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("suspended"), std::string::npos) << st.error().Message();
    EXPECT_TRUE(sink.rdis.empty());
  }
}

TEST_F(VMGuestLiveTest, AJobThatTimesOutStillRemovesTheFolder) {
  VCSim sim;
  START_PEER(sim, {});
  auto c = NewVMGuestCollector(sim.URL("DC0_H0_VM0", [&](vcenter::VMURL& v) {
    // The script sleeps 4 s, longer than the 1.5 s deadline below.
    v.CollectScriptPath = Stub("slow.sh", "sleep 4\n");
  }));
  Recorded r;
  // The deadline ends the collection during the run; cancel is called once Collect returns.
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::milliseconds(1500));
  KeepSink sink;
  Status st = (*c)->Collect(ctx, sink, {});
  cancel();
  ASSERT_FALSE(st);
  // The failure is reported at the run stage, and the temporary folder is still removed
  // afterwards.
  EXPECT_TRUE(st.error().Message().starts_with("running collection script: ")) << st.error().Message();
  EXPECT_TRUE(sim.GuestLeftovers().empty());
}

// A real guest of the peer that passes for a Windows guest: the collector takes the Windows
// branch, the files really go to and come from the peer (backslashes read as slashes), and the
// run is recorded, with the archive a Windows script would write put in place.
struct WindowsRecord {
  // Shared with the test through a shared_ptr, so what the guest records stays readable after the
  // collector is gone.
  std::vector<GuestCommand> runs;
  std::vector<std::string> uploads, uploaded, downloads;
};
struct WindowsLookalike final : GuestOperations {
  std::unique_ptr<GuestOperations> real;
  std::shared_ptr<WindowsRecord> rec;
  // The extension given to the archive put in place by Run; .tar.gz means the .zip download fails
  // first.
  std::string archiveExt = ".tar.gz";

  // The peer's files are reached with slashes, so each backslash path is turned into a slash path
  // before it reaches the real guest.
  static std::string slashes(std::string p) {
    for (char& ch : p) {
      if (ch == '\\') ch = '/';
    }
    return p;
  }
  Status ValidateCredentials(const Context& ctx) override { return real->ValidateCredentials(ctx); }
  Result<std::string> CreateTemporaryDirectory(const Context& ctx) override {
    return real->CreateTemporaryDirectory(ctx);
  }
  // Deletion goes to the real guest, so leftovers checks see whether the Windows branch removes
  // its folder.
  Status DeleteDirectory(const Context& ctx, const std::string& p, bool rec) override {
    return real->DeleteDirectory(ctx, slashes(p), rec);
  }
  // Always reports a Windows family, so the collector takes the Windows branch over a real guest.
  std::string GuestFamily() const override { return "windowsGuest"; }
  Status Upload(const Context& ctx, std::string_view content, const std::string& p,
                const vsphere::GuestFileAttributes& a, bool o) override {
    // The backslash path and the content are recorded before the upload reaches the real guest.
    rec->uploads.push_back(p);
    rec->uploaded.emplace_back(content);
    return real->Upload(ctx, content, slashes(p), a, o);
  }
  // Nothing runs in the guest: the command is recorded, its output path is parsed, and a fake
  // archive is uploaded there.
  Status Run(const Context& ctx, GuestCommand cmd) override {
    rec->runs.push_back(cmd);
    // The output path is the first argument of the job.
    const std::string& text = cmd.Args.back();
    // "-ArgumentList '" is 15 characters long, so at points at the first character of the quoted
    // output path.
    const size_t at = text.find("-ArgumentList '") + 15;
    // The path runs up to the next single quote, which ends the first job argument.
    const std::string out = text.substr(at, text.find('\'', at) - at);
    if (cmd.Stdout) *cmd.Stdout << "windows-out";
    // The fake archive is written at the parsed output path plus archiveExt, where the collector's
    // download will look.
    return real->Upload(ctx, "fake-archive", slashes(out) + archiveExt, {}, true);
  }
  Result<std::string> Download(const Context& ctx, const std::string& p) override {
    rec->downloads.push_back(p);
    return real->Download(ctx, slashes(p));
  }
};

TEST_F(VMGuestLiveTest, WindowsBranchWithATestOnlyScript) {
  VCSim sim;
  START_PEER(sim, {});
  auto look = std::make_shared<WindowsRecord>();
  VSphereAccess access = DefaultVSphereAccess();
  auto realOpen = access.OpenGuest;
  // Wraps whatever the default opener returns; look is captured by reference and outlives every
  // collector here.
  access.OpenGuest = [&](const Context& ctx, vsphere::Client& c, const std::string& id,
                         const vsphere::NamePasswordAuthentication& a)
      -> Result<std::unique_ptr<GuestOperations>> {
    auto g = realOpen(ctx, c, id, a);
    // An error from the real opener is passed on unchanged.
    if (!g) return g.error();
    auto w = std::make_unique<WindowsLookalike>();
    w->real = std::move(*g);
    w->rec = look;
    return std::unique_ptr<GuestOperations>(std::move(w));
  };

  {
    // Without a script of its own the guest gets the embedded full script, byte for byte.
    auto c = NewVMGuestCollector(sim.URL("DC0_H0_VM0"), access);
    Recorded r;
    KeepSink sink;
    Status st = (*c)->Collect(r.ctx, sink, {});
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(look->uploads.size(), 1u);
    EXPECT_TRUE(look->uploads[0].ends_with("\\kavet-windows-collect-raw.ps1")) << look->uploads[0];
    // Byte-for-byte equality with the embedded Windows script; EXPECT_TRUE keeps the whole script
    // out of a failure message.
    EXPECT_TRUE(look->uploaded[0] == scripts::WindowsCollectScript());
    ASSERT_EQ(sink.rdis.size(), 1u);
    EXPECT_EQ(sink.rdis[0]->Type, "GuestWindows");
    // The Windows branch also sends its result event, naming windowsGuest.
    EXPECT_EQ(r.Events(),
              (std::vector<std::string>{"vmware_tools_collection_result action_id=action-1 "
                                        "target_os=windowsGuest is_error=false"}));
    EXPECT_TRUE(sim.GuestLeftovers().empty());
    *look = WindowsRecord{};
  }

  // A test-only PowerShell script placed in the application folder, so it passes the folder check.
  const std::string script = Stub("test-only.ps1", "Write-Output 'test only'\n");
  auto c = NewVMGuestCollector(sim.URL("DC0_H0_VM0", [&](vcenter::VMURL& v) {
    v.CollectScriptPath = script;
    v.RunScriptWithLowPriority = true;
  }), access);
  Recorded r;
  KeepSink sink;
  Status st = (*c)->Collect(r.ctx, sink, {});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(look->uploads.size(), 1u);
  // The folder part is everything before the last backslash of the uploaded script path.
  const std::string dir = look->uploads[0].substr(0, look->uploads[0].rfind('\\'));
  // The folder holds no '/', so the Windows branch hands the guest backslash paths only.
  EXPECT_EQ(dir.find('/'), std::string::npos) << dir;
  EXPECT_EQ(look->uploads[0], dir + "\\kavet-windows-collect-raw.ps1");
  ASSERT_EQ(look->runs.size(), 1u);
  auto [program, line] = vsphere::OperationsManagerClient::programLine(
      "windowsGuest", look->runs[0].ProgramPath, look->runs[0].Args);
  EXPECT_EQ(program, "c:\\Windows\\System32\\cmd.exe");
  // C# compilation stays enabled by the URL, so only '--low-priority' follows the fixed arguments.
  EXPECT_EQ(line, "/c powershell -ExecutionPolicy Bypass -Command $j = Start-Job -FilePath '" + dir +
                      "\\kavet-windows-collect-raw.ps1' -ArgumentList '" + dir +
                      "\\kavet-windows-collect', --skip-print-file-location, '--low-priority'; if "
                      "(Wait-Job $j -Timeout 180) { Receive-Job $j -ErrorAction Continue } "
                      "Remove-Job $j -Force");
  // The download tries .zip first, then finds the .tar.gz that Run put in place.
  EXPECT_EQ(look->downloads, (std::vector<std::string>{dir + "\\kavet-windows-collect.zip",
                                                      dir + "\\kavet-windows-collect.tar.gz"}));
  ASSERT_EQ(sink.rdis.size(), 1u);
  EXPECT_EQ(sink.rdis[0]->Type, "GuestWindows");
  EXPECT_EQ(std::string(sink.rdis[0]->Data.begin(), sink.rdis[0]->Data.end()), "fake-archive");
  // The stdout written by Run comes back as a reported info line.
  EXPECT_TRUE(r.Reported("info: STDOUT: windows-out"));
  EXPECT_TRUE(sim.GuestLeftovers().empty());
}

}  // namespace
}  // namespace kavet::vmguestcollector
