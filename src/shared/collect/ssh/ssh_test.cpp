// The SSH guest collector against Debian's OpenSSH server (scripts/peers/sshd.sh) inside the
// namespaces of the test launcher, with the embedded collection scripts run for real on this
// machine as the guest, and stub scripts (through CollectScriptPath) for the failure paths.
#include "shared/collect/ssh/ssh.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "platform/process.h"
#include "scripts/scripts.h"
#include "service/components.h"
#include "shared/analytics/context/context.h"
#include "shared/collect/collector_testutil_test.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "testing/files.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::ssh {
namespace {

namespace fs = std::filesystem;
using collect::testing::NewRecordingReporter;
using collect::testing::RecordingMirror;
using collect::testing::RecordingReporter;
using collect::testing::TestContext;

// Folder of the peer helper scripts inside the source tree; it ends with a slash so script names
// are appended directly, as in kPeers + "sshd.sh".
const std::string kPeers = std::string(KAVET_SOURCE_DIR) + "/scripts/peers/";

// Plain substring test, used for loose matches against error texts and tar listings where the
// exact text carries variable parts.
bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Parses the KEY=value lines the peer writes; a missing file gives an empty map, lines without '='
// are skipped, and a later duplicate key overwrites an earlier one.
std::map<std::string, std::string> ReadEnv(const std::string& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so a value may itself contain '=': "A=b=c" gives key "A" and value
    // "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    // Strips one pair of enclosing single quotes, so "PEER_USER='kvtest'" stores kvtest; the size
    // check keeps a lone "'" from being cut to a negative length.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

// The sshd peer in a folder of its own; stopped when the object goes.
class Peer {
 public:
  // Stores only the folder path; nothing runs until Start, so a Peer that never started leaves no
  // process behind and its destructor does nothing.
  explicit Peer(std::string dir) : dir_(std::move(dir)) {}
  // Stops the peer only when Start succeeded; its output goes to /dev/null and its exit status is
  // dropped, because a destructor has no way to report a failed stop.
  ~Peer() {
    if (started_) (void)std::system(("'" + kPeers + "sshd.sh' --stop '" + dir_ + "' >/dev/null 2>&1").c_str());
  }
  // Runs sshd.sh with the folder, the caller's extra flags and "--owner" plus this process's id,
  // and writes all output to "<folder>.log" beside the folder so Log can show it after a failed
  // start; returns true only when the script exits with status 0.
  bool Start(const std::string& args) {
    const std::string cmd = "'" + kPeers + "sshd.sh' '" + dir_ + "' " + args + " --owner " +
                            std::to_string(::getpid()) + " >'" + dir_ + ".log' 2>&1";
    started_ = std::system(cmd.c_str()) == 0;
    // The env file is read only after a successful start, so Get returns empty strings for every
    // key when the peer did not come up.
    if (started_) env_ = ReadEnv(dir_ + "/env");
    return started_;
  }
  std::string Log() const { return testtools::ReadAll(dir_ + ".log"); }
  // An unknown key gives an empty string, never an error, so a missing PEER_PORT makes Port return
  // 0 instead of throwing.
  std::string Get(const std::string& k) const {
    auto it = env_.find(k);
    return it == env_.end() ? std::string() : it->second;
  }
  // atoi yields 0 for an empty or non-numeric value, so a peer without a port entry shows up as
  // port 0.
  int Port() const { return std::atoi(Get("PEER_PORT").c_str()); }
  // Reads the file whose path the env stores under the key, for example the password file behind
  // PEER_PASSWORD_FILE that GoodURL uses.
  std::string File(const std::string& k) const { return testtools::ReadAll(Get(k)); }
  // Where the default base "~/.kavet-temp" lands: below the login's home.
  std::string TempBase() const { return Get("PEER_HOME") + "/.kavet-temp"; }
  // Where older versions put it: below a folder literally named "~" in the home.
  std::string LiteralTildeBase() const { return Get("PEER_HOME") + "/~/.kavet-temp"; }

 private:
  std::string dir_;
  // Guards the stop call in the destructor; it is set only by Start.
  bool started_ = false;
  // Key/value pairs from the peer's env file (PEER_HOST, PEER_PORT, PEER_USER, PEER_HOME and file
  // paths), filled by Start.
  std::map<std::string, std::string> env_;
};

// When the peer failed to start, a run with CI=true fails the test with the peer log and any other
// run skips it. FAIL and GTEST_SKIP return from the current function, so the macro belongs
// directly in a test body. The do/while(0) makes it a single statement.
#define REQUIRE_PEER(ok, peer)                                                          \
  do {                                                                                  \
    if (!(ok)) {                                                                        \
      if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")     \
        FAIL() << "peer did not start: " << (peer).Log();                               \
      GTEST_SKIP() << "peer did not start (run through scripts/netns-run.sh as root with " \
                      "openssh-server and sudo installed): "                            \
                   << (peer).Log();                                                     \
    }                                                                                   \
  } while (0)

// Keeps the fingerprint and the items delivered.
class RecordingSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  // An empty collection ID is enough here; no test reads it.
  Result<std::string> CollectionID() override { return std::string(); }
  // Records every call and its fingerprint, then runs fn with this sink so that the collector's
  // AddRDI calls land in rdis; it returns fn's status unchanged.
  Status WithFingerprint(const Context&, const std::string& fp, const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>& opts) override {
    ++calls;
    fingerprint = fp;
    // Computes the warning the collector's options would produce for this fingerprint. A
    // successful root run yields "", and a run without root yields scripts::kNonRootWarning, which
    // the tests compare against.
    partialWarning = collect::NewConfig("SSH", fp, opts).PartialWarning();
    return fn(*this);
  }
  // Extracted items are ignored; only items added through AddRDI are counted.
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>& rel) override {
    rdis.push_back(rdi);
    // Sums the relation counts over all items; the tests expect 0 for the single archive item.
    relations += rel.size();
  }
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context&, const std::string&) override {
    // Reports no previous collection, so the collector never has earlier items to compare against.
    return std::vector<dataitem::RawDataItemPtr>{};
  }
  // Every failure case expects 0 calls, which shows that a failed collection, including a
  // fingerprint failure, never enters the fingerprint scope.
  int calls = 0;
  std::string fingerprint;
  std::string partialWarning;
  std::vector<dataitem::RawDataItemPtr> rdis;
  size_t relations = 0;
};

// Counts Close calls of the client it forwards to.
class CountingClient final : public client::SSHClient {
 public:
  // Wraps a real client. Only Close and RunCommand record anything; every other call is forwarded
  // unchanged.
  explicit CountingClient(std::shared_ptr<client::SSHClient> c) : c_(std::move(c)) {}
  Status Close() override {
    // Counted before forwarding, so a Close that fails is still counted; the failure table expects
    // exactly one Close after a successful connect and none after a refused login.
    ++closes;
    return c_->Close();
  }
  Status Connect(const Context& ctx) override { return c_->Connect(ctx); }
  Status DownloadFile(const Context& ctx, const std::string& s, std::ostream& d) override {
    return c_->DownloadFile(ctx, s, d);
  }
  client::RunResult RunCommand(const Context& ctx, const std::string& cmd) override {
    // Keeps each shell command in order before it runs, so a test can check the first (the mkdir
    // of the work folder) and the last (its rm -rf).
    commands.push_back(cmd);
    return c_->RunCommand(ctx, cmd);
  }
  std::string ServerHostname() const override { return c_->ServerHostname(); }
  Status UploadFile(const Context& ctx, std::istream& s, const std::string& t,
                    const std::string& p) override {
    return c_->UploadFile(ctx, s, t, p);
  }
  int closes = 0;
  std::vector<std::string> commands;

 private:
  std::shared_ptr<client::SSHClient> c_;
};

// The content of one archive entry (tar reads the gzip stream from its input).
std::string Entry(const std::string& archive, const std::string& name) {
  // Feeds the archive to tar on stdin; "xzOf - name" extracts one member to stdout. A failure
  // gives "<missing>", so an EXPECT_EQ on the result shows a readable mismatch.
  platform::RunOptions ro;
  ro.Stdin = archive;
  auto r = platform::RunProcess(Background(), {"tar", "xzOf", "-", name}, ro);
  return r && r->Status.Success() ? r->Stdout : std::string("<missing>");
}
std::string Listing(const std::string& archive) {
  // Lists member names one per line. Archives built with "-C dir ." list names as "./commands/ps",
  // which is why the checks include the "./" prefix and the trailing newline. Only a failure to
  // start tar gives "", because the exit status is not checked.
  platform::RunOptions ro;
  ro.Stdin = archive;
  auto r = platform::RunProcess(Background(), {"tar", "tzf", "-"}, ro);
  return r ? r->Stdout : std::string();
}

// True when the folder is absent or empty. The error_code overloads never throw: exists reports
// false on an error, so a folder that cannot be checked counts as missing.
bool EmptyOrMissing(const std::string& dir) {
  std::error_code ec;
  return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

// Each test gets a fresh application folder, a fresh peer folder and fresh recorders.
class SSHCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the components so that CreateCollectorsForURL can find the ssh collector in the
    // construction test.
    service::RegisterComponents();
    embedded::SetApplicationFolder(app_.path());
    // The embedded client and the collector are both pointed at app_, so stub scripts written
    // there by Stub count as below the application folder.
    SetApplicationFolder(app_.path());
    // Only the Peer object is made here; each test starts the peer with its own flags such as
    // --sudo or --noisy-rc.
    peer_ = std::make_unique<Peer>(peers_.path() + "/sshd");
    rep_ = NewRecordingReporter();
    mirror_ = std::make_shared<RecordingMirror>();
    events_ = std::make_shared<van4::RecordingCollector>();
    // The reporter records the messages the user sees, and events_ records the analytics events
    // that EventNames reads.
    ctx_ = analyticsctx::NewContext(TestContext(mirror_, rep_), events_);
  }
  void TearDown() override {
    // Undoes SetUp's folder settings in reverse order, before app_ and its folder are destroyed.
    SetApplicationFolder("");
    embedded::SetApplicationFolder("");
  }

  sshurl::URL URLFor(const std::string& password) const {
    // With TempDirBase "~/.kavet-temp", the guest resolves the work base below the login's home,
    // which is where TempBase looks.
    sshurl::URL u;
    u.ServerHost = peer_->Get("PEER_HOST");
    u.ServerPort = peer_->Port();
    u.UserName = peer_->Get("PEER_USER");
    u.ClientConf = sshurl::EmbeddedClientWithPassword(password);
    u.TempDirBase = "~/.kavet-temp";
    // PrintStats and low priority put "--stats" and "--low-priority" on the script's command line,
    // which the exit-3 row of the failure table matches.
    u.PrintStats = true;
    u.RunScriptWithLowPriority = true;
    return u;
  }
  // Uses the password the peer wrote to its password file, so the embedded client logs in with the
  // right secret.
  sshurl::URL GoodURL() const { return URLFor(peer_->File("PEER_PASSWORD_FILE")); }

  // A stub collection script below the application folder.
  std::string Stub(const std::string& name, const std::string& body) {
    // The stub's path lies below app_, which makes it an accepted CollectScriptPath; an existing
    // stub of the same name is overwritten.
    const std::string path = app_.path() + "/" + name;
    std::ofstream(path) << "#!/bin/bash\n" << body;
    return path;
  }

  std::shared_ptr<collect::Collector> Make(const sshurl::URL& u) {
    // Goes through NewCollector with a one-part URL, the same path production uses. A construction
    // error is recorded as a non-fatal failure and yields nullptr, so callers follow with
    // ASSERT_TRUE(c).
    auto c = NewCollector(asseturl::NewMultiPartURL(std::make_shared<sshurl::URL>(u)));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  std::vector<std::string> EventNames() const {
    // Each event name gets ":" plus its categorized_error when that parameter is present, for
    // example "action_error:SSHGuestCollectError". std::get throws if that parameter is not a
    // string.
    std::vector<std::string> out;
    for (const van4::Event& e : events_->Events()) {
      std::string name = e.Name;
      for (const auto& [k, v] : e.Params) {
        if (k == "categorized_error") name += ":" + std::get<std::string>(v);
      }
      out.push_back(name);
    }
    return out;
  }

  testtools::TempDir app_;
  // Mode 0755 lets other users, such as the peer's login, enter the folder; the Diagnose link test
  // places its target there.
  testtools::TempDir peers_{0755};
  std::unique_ptr<Peer> peer_;
  std::shared_ptr<RecordingReporter> rep_;
  std::shared_ptr<RecordingMirror> mirror_;
  std::shared_ptr<van4::RecordingCollector> events_;
  Context ctx_;
};

TEST_F(SSHCollectorTest, FullCollectionAsRootDeliversOneFingerprintedArchive) {
  // With --sudo the login user may run sudo, and the test checks through ./whoami that the script
  // re-ran itself as root.
  REQUIRE_PEER(peer_->Start("--sudo"), *peer_);
  auto c = Make(GoodURL());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Type(), "SSH");
  RecordingSink sink;
  Status st = c->Collect(ctx_, sink, {});
  ASSERT_TRUE(st) << st.error().Message();

  // A successful collection opens the fingerprint scope exactly once and delivers exactly one item
  // with no relations.
  EXPECT_EQ(sink.calls, 1);
  EXPECT_TRUE(sink.fingerprint.starts_with("Fingerprint-")) << sink.fingerprint;
  ASSERT_EQ(sink.rdis.size(), 1u);
  EXPECT_EQ(sink.relations, 0u);
  const dataitem::RawDataItem& rdi = *sink.rdis[0];
  EXPECT_EQ(rdi.Type, "GuestLinux");
  EXPECT_FALSE(rdi.IsDummy);
  EXPECT_EQ(rdi.URL->Schemes(), std::vector<std::string>{"ssh"});
  const std::string archive(rdi.Data.begin(), rdi.Data.end());
  EXPECT_EQ(TrimSpace(Entry(archive, "./whoami")), "root") << "re-ran itself under sudo";
  EXPECT_EQ(sink.partialWarning, "") << "a run as root is complete";
  EXPECT_TRUE(Contains(Listing(archive), "./commands/ps\n"));
  // The sshd listener of this very collection is in the network listing.
  EXPECT_TRUE(Contains(Entry(archive, "./commands/ss"), "127.0.0.1:" + std::to_string(peer_->Port())));

  // The host is quoted with %q because the reporter's messages print it in quotes.
  const std::string host = Sprintf("%q", "127.0.0.1:" + std::to_string(peer_->Port()));
  const std::vector<std::string> msgs = rep_->Messages();
  // The first seven messages are compared as a block. msgs[6] is copied into the expected vector
  // because the script's stdout varies, and its prefix is checked separately.
  ASSERT_GE(msgs.size(), 10u);
  const std::vector<std::string> head(msgs.begin(), msgs.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "plaintext: Connecting to VM " + host + "...",
                      "success: Connected to VM " + host,
                      "raw: Uploading collect script...",
                      "success: Uploaded collect script",
                      "raw: Running collect script...",
                      "success: Collect script ran successfully",
                      msgs[6]}));
  EXPECT_TRUE(msgs[6].starts_with("info: STDOUT: "));
  EXPECT_TRUE(msgs[7].starts_with("info: STDERR: "));
  EXPECT_EQ(msgs[8], "raw: Downloading collected data...");
  EXPECT_EQ(msgs[9], "success: Downloaded collected data");

  // A full collection with PrintStats records exactly one event, the script statistics.
  ASSERT_EQ(EventNames(), std::vector<std::string>{"collection_script_stats"});
  const van4::Event e = events_->Events()[0];
  // Copies the parameters into a map for lookup by name; std::get throws if a value has a
  // different type, which fails the test.
  std::map<std::string, van4::ParamValue> p(e.Params.begin(), e.Params.end());
  EXPECT_EQ(std::get<std::string>(p["target_os"]), "linux");
  EXPECT_EQ(std::get<int64_t>(p["archive_bytes"]), int64_t(archive.size()));
  EXPECT_GT(std::get<int64_t>(p["duration_msec"]), 0);
  EXPECT_TRUE(std::get<bool>(p["monitoring_enabled"]));

  // The base itself stays; only the run's folder below it is removed.
  EXPECT_TRUE(fs::exists(peer_->TempBase())) << "made below the home";
  EXPECT_FALSE(fs::exists(peer_->Get("PEER_HOME") + "/~")) << "not below a folder named ~";
  EXPECT_TRUE(EmptyOrMissing(peer_->TempBase())) << "the work folder is gone";
}

TEST_F(SSHCollectorTest, WithoutSudoTheScriptRunsAsTheUser) {
  // --noisy-rc makes the login shell print a banner, and no --sudo means the script runs as the
  // plain user.
  REQUIRE_PEER(peer_->Start("--noisy-rc"), *peer_);
  auto c = Make(GoodURL());
  ASSERT_TRUE(c);
  RecordingSink sink;
  Status st = c->Collect(ctx_, sink, {});
  ASSERT_TRUE(st) << "a banner of the login shell must not break the collection: "
                  << st.error().Message();
  ASSERT_EQ(sink.rdis.size(), 1u);
  const std::string archive(sink.rdis[0]->Data.begin(), sink.rdis[0]->Data.end());
  EXPECT_EQ(TrimSpace(Entry(archive, "./whoami")), "kvtest");
  // Delivered, but marked partial with the script's own warning, which the reporter shows.
  EXPECT_EQ(sink.partialWarning, scripts::kNonRootWarning);
  const std::vector<std::string> msgs = rep_->Messages();
  // The warning is shown exactly once, not once per place it passes through.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), std::string("warning: ") + scripts::kNonRootWarning),
            1);
  EXPECT_TRUE(EmptyOrMissing(peer_->TempBase()));
}

// A guest without DMI data and with only virtual cards (a container) is named by its machine
// ID; a run without root rights is delivered marked partial.
TEST_F(SSHCollectorTest, AContainerLikeGuestIsNamedByItsMachineID) {
  // Without --sudo the stub runs as the login user, matching the non-root warning it prints.
  REQUIRE_PEER(peer_->Start(""), *peer_);
  sshurl::URL u = GoodURL();
  // The stub prints the non-root warning on stderr and then archives only files/etc/machine-id
  // into "$2". The script is called as `script --output <path> ...`, so $2 is the output path.
  u.CollectScriptPath = Stub(
      "container.sh",
      std::string("echo '") + scripts::kNonRootWarning +
          "' >&2\nd=\"$(mktemp -d)\"; mkdir -p \"$d/files/etc\"\n"
          "echo 0123456789abcdef0123456789abcdef >\"$d/files/etc/machine-id\"\n"
          "tar czf \"$2\" -C \"$d\" . && rm -rf \"$d\"\n");
  auto c = Make(u);
  ASSERT_TRUE(c);
  RecordingSink sink;
  Status st = c->Collect(ctx_, sink, {});
  ASSERT_TRUE(st) << st.error().Message();
  // The fingerprint is "Fingerprint-MachineID:" followed by the ID exactly as the stub wrote it.
  EXPECT_EQ(sink.fingerprint, "Fingerprint-MachineID:0123456789abcdef0123456789abcdef");
  EXPECT_EQ(sink.partialWarning, scripts::kNonRootWarning);
  EXPECT_EQ(sink.rdis.size(), 1u);
}

TEST_F(SSHCollectorTest, PerformanceCollection) {
  REQUIRE_PEER(peer_->Start(""), *peer_);
  sshurl::URL u = GoodURL();
  // Network adds the socket listing (./commands/ss) to the performance archive.
  u.Performance = true;
  u.Network = true;
  auto c = Make(u);
  ASSERT_TRUE(c);
  // Performance switches the collector type from "SSH" to "SSHPerformance".
  EXPECT_EQ(c->Type(), "SSHPerformance");
  RecordingSink sink;
  Status st = c->Collect(ctx_, sink, {});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(sink.rdis.size(), 1u);
  const std::string archive(sink.rdis[0]->Data.begin(), sink.rdis[0]->Data.end());
  const std::string list = Listing(archive);
  EXPECT_TRUE(Contains(list, "./diskstats/2\n")) << list;
  EXPECT_TRUE(Contains(list, "./commands/ss\n")) << list;
  EXPECT_TRUE(EventNames().empty()) << "no statistics event for a performance collection";
}

// A killed process leaves its work folder behind: the next collection on that guest removes the
// folders of this installation's ended runs, and keeps this run's own, one a process on the
// guest still runs from (another run collecting the same guest), other installations' and
// folders it did not make. Folders older versions made below a literal "~" go too.
TEST_F(SSHCollectorTest, WorkFoldersOfEndedRunsGoAtTheNextCollection) {
  // Work folder names have the form "<install tag>.<run tag>.<uuid>"; the test builds folders for
  // each rule and checks that only the one ended run of this installation disappears.
  REQUIRE_PEER(peer_->Start(""), *peer_);
  const std::string base = peer_->TempBase();
  const std::string tilde = peer_->LiteralTildeBase();
  const std::string run = internal::WorkFolderRunTag();
  const std::string install = internal::WorkFolderInstallTag();
  ASSERT_EQ(run.size(), 8u);
  ASSERT_EQ(install.size(), 8u);
  // The stale run tag is chosen to differ from this process's tag, so its folders look like those
  // of an ended run; "other" differs from the install tag in the same way.
  const std::string stale = run == "0badf00d" ? "0badf00e" : "0badf00d";
  const std::string other = install == "1ce1ce1c" ? "1ce1ce1d" : "1ce1ce1c";
  // Same installation and an ended run tag, but a process started below keeps running from it, so
  // it must survive.
  const std::string live = install + "." + stale + ".3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
  // The only folder expected to go; its "sub" folder shows that removal is recursive.
  const std::vector<std::string> gone = {install + "." + stale + ".6f1e2a0b-9e4f-4a8b-8c1d-2f3e4a5b6c7d"};
  // Kept: this run's own folder, the live one, another installation's, and two names that do not
  // match the work folder form.
  const std::vector<std::string> kept = {install + "." + run + ".7a2b3c4d-1e2f-4a5b-9c6d-7e8f9a0b1c2d",
                                         live,
                                         other + "." + stale + ".5d6e7f8a-9b0c-4d1e-8f2a-3b4c5d6e7f8a",
                                         "notes", "0badf00d-not-a-work-folder"};
  for (const auto& name : gone) fs::create_directories(base + "/" + name + "/sub");
  for (const auto& name : kept) fs::create_directories(base + "/" + name);
  // A leftover run folder below the literal "~" base; after it is removed, the emptied "~" folder
  // goes as well (see the last check).
  fs::create_directories(tilde + "/" + stale + ".8e9f0a1b-2c3d-4e5f-9a6b-7c8d9e0f1a2b/sub");
  // Every entry below the home, including the ones just made, is given to the home's owner, so
  // that the peer's login user is able to delete them on the guest.
  struct stat home {};
  ASSERT_EQ(::stat(peer_->Get("PEER_HOME").c_str(), &home), 0);
  for (const auto& e : fs::recursive_directory_iterator(peer_->Get("PEER_HOME"))) {
    ASSERT_EQ(::chown(e.path().c_str(), home.st_uid, home.st_gid), 0) << e.path();
  }
  // The live run: a process whose command line names a file in its folder.
  std::ofstream(base + "/" + live + "/script") << "while :; do sleep 1; done\n";
  // The child execs sh with the script's path, so a process on the guest has a command line naming
  // a file in the live folder.
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    const std::string script = base + "/" + live + "/script";
    ::execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto c = Make(GoodURL());
  ASSERT_TRUE(c);
  RecordingSink sink;
  // The runner is killed and reaped before any ASSERT, so a failing assertion cannot leave the
  // child looping.
  Status st = c->Collect(ctx_, sink, {});
  ::kill(runner, SIGKILL);
  (void)::waitpid(runner, nullptr, 0);
  ASSERT_TRUE(st) << st.error().Message();
  std::set<std::string> left;
  // Collects the names left directly below the base and compares them as a set, so their order
  // does not matter.
  for (const auto& e : fs::directory_iterator(base)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>(kept.begin(), kept.end()));
  EXPECT_FALSE(fs::exists(peer_->Get("PEER_HOME") + "/~")) << "the emptied literal ~ folder goes";
}

// The failure table: each row's error, what reaches analytics, and that nothing stays behind.
TEST_F(SSHCollectorTest, FailuresLeaveNothingBehind) {
  // Each row edits a good URL, expects Collect to fail, and checks the error text, the events, the
  // Close count and that no work folder remains.
  REQUIRE_PEER(peer_->Start(""), *peer_);
  const std::string host = "127.0.0.1:" + std::to_string(peer_->Port());
  // A script in the peers folder, outside the application folder, which the upload step must
  // refuse.
  const std::string outside = peers_.path() + "/outside.sh";
  std::ofstream(outside) << "#!/bin/sh\n";
  struct Case {
    std::string name;
    std::function<void(sshurl::URL&)> edit;
    std::vector<std::string> wantTexts;
    std::vector<std::string> wantEvents;
    // The login-failure row alone has connected false, because Close is expected only when Connect
    // succeeded.
    bool connected;  // the client was opened, so it must be closed
    bool isConnectionError = false;
  };
  const std::vector<Case> cases = {
      {"login failure",
       [&](sshurl::URL& u) { u.ClientConf = sshurl::EmbeddedClientWithPassword("wrong"); },
       {"connecting to server " + host + ": "},
       {},
       false,
       true},
      {"script outside the application folder",
       [&](sshurl::URL& u) { u.CollectScriptPath = outside; },
       {"uploading collector script: ", "not below the application folder"},
       {},
       true},
      {"script by a relative path",
       [&](sshurl::URL& u) { u.CollectScriptPath = "stub.sh"; },
       {"uploading collector script: "},
       {},
       true},
      {"script that exits 3",
       [&](sshurl::URL& u) {
         // The error text must carry the full command, both output streams and the exit code 3.
         u.CollectScriptPath = Stub("exit3.sh", "echo out-text; echo err-text >&2; exit 3\n");
       },
       {"running command. Command: PATH=$PATH:/sbin:/usr/sbin:/usr/local/sbin \"",
        "kavet-linux-collect.sh\" --output \"", "--skip-print-file-location --low-priority --stats",
        "out-text", "err-text", "3"},
       {"action_error:SSHGuestCollectError"},
       true},
      {"archive without fingerprints",
       [&](sshurl::URL& u) {
         // "-T /dev/null" makes tar write a valid but empty archive, so the download succeeds and
         // fingerprinting finds nothing.
         u.CollectScriptPath = Stub("empty.sh", "tar czf \"$2\" -T /dev/null\n");
       },
       {"could not find any fingerprints for the discovered asset - the guest has no DMI product "
        "UUID (/sys/class/dmi/id/product_serial), no MAC address of a physical network card and "
        "no machine ID (/etc/machine-id, /var/lib/dbus/machine-id)"},
       {"collection_script_stats", "action_error:SSHFingerprintError"},
       true},
      {"archive without fingerprints from a run without root rights",
       [&](sshurl::URL& u) {
         // The same empty archive plus the non-root warning on stderr, which extends the error
         // with the clause about root rights and the product UUID.
         u.CollectScriptPath =
             Stub("empty-user.sh", std::string("echo '") + scripts::kNonRootWarning +
                                       "' >&2; tar czf \"$2\" -T /dev/null\n");
       },
       {"no machine ID (/etc/machine-id, /var/lib/dbus/machine-id); the script ran without root "
        "rights, and only root may read the product UUID"},
       {"collection_script_stats", "action_error:SSHFingerprintError"},
       true},
      {"archive above the size limit",
       [&](sshurl::URL& u) {
         // The stub writes 5000 bytes, more than the 4096-byte limit set for this row, so the
         // download fails. The limit is restored right after Collect.
         u.CollectScriptPath = Stub("big.sh", "head -c 5000 /dev/zero > \"$2\"\n");
         internal::SetMaxArchiveBytesForTesting(4096);
       },
       {"downloading output: the archive is larger than the limit of 4096 bytes"},
       {},
       true},
      {"script that writes no archive",
       [&](sshurl::URL& u) { u.CollectScriptPath = Stub("none.sh", "exit 0\n"); },
       {"downloading output: downloading file. Source path: "},
       {},
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh event recorder and context for each row, so one row's events cannot leak into the
    // next row's EventNames; the reporter and mirror stay shared.
    events_ = std::make_shared<van4::RecordingCollector>();
    ctx_ = analyticsctx::NewContext(TestContext(mirror_, rep_), events_);
    sshurl::URL u = GoodURL();
    tc.edit(u);
    // Builds the same embedded client NewCollector would, with host, port, user, a 300-second SCP
    // timeout and the URL's password, and wraps it so closes and commands can be counted. The
    // casts assume ClientConf is an embedded client with password auth, which holds for every row.
    auto counting = std::make_shared<CountingClient>(
        std::shared_ptr<client::SSHClient>(embedded::NewClient(
            u.ServerHost,
            {embedded::ServerPort(u.ServerPort), embedded::Username(u.UserName),
             embedded::SCPTimeout(std::chrono::seconds(300)),
             embedded::Password(
                 dynamic_cast<const auth::Password&>(
                     *std::static_pointer_cast<const sshurl::EmbeddedClient>(u.ClientConf)->Auth)
                     .Secret())})));
    // New bypasses URL validation, so the counting client is the one the collector uses.
    auto c = New(u, counting);
    RecordingSink sink;
    Status st = c->Collect(ctx_, sink, {});
    // Restored before the assertions, because a failing ASSERT would otherwise leave the 4096
    // limit active for later rows and tests.
    internal::SetMaxArchiveBytesForTesting(0);
    ASSERT_FALSE(st);
    const std::string text = st.error().Message();
    for (const std::string& want : tc.wantTexts) EXPECT_TRUE(Contains(text, want)) << text;
    EXPECT_EQ(EventNames(), tc.wantEvents);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(counting->closes, tc.connected ? 1 : 0);
    EXPECT_TRUE(EmptyOrMissing(peer_->TempBase()));
    // A refused login surfaces as ConnectionError, with the client's AuthenticationError still
    // reachable in the chain, and no command runs.
    if (tc.isConnectionError) {
      EXPECT_TRUE(Is<ConnectionError>(st.error()));
      EXPECT_TRUE(Is<internalerrors::AuthenticationError>(st.error())) << "still in the chain";
      EXPECT_TRUE(counting->commands.empty()) << "no folder is made";
    } else {
      EXPECT_FALSE(Is<ConnectionError>(st.error()));
      // Any row that got past the login made its folder with mkdir -m 700 below
      // "$HOME/.kavet-temp" first and removed it last, using the absolute path the guest resolved
      // below the peer home.
      ASSERT_FALSE(counting->commands.empty());
      EXPECT_TRUE(counting->commands.front().starts_with(
          "PATH=$PATH:/sbin:/usr/sbin:/usr/local/sbin mkdir -p -m 700 \"$HOME/.kavet-temp\"/\""));
      EXPECT_TRUE(counting->commands.back().starts_with(
          "PATH=$PATH:/sbin:/usr/sbin:/usr/local/sbin rm -rf \"" + peer_->Get("PEER_HOME") +
          "/.kavet-temp/"))
          << counting->commands.back();
    }
  }
}

// One collector serves one collection: the first Collect fails in the script, and the second fails
// at connect with "already connected".
TEST_F(SSHCollectorTest, WorkFolderIsPrivateAndASecondCollectFails) {
  REQUIRE_PEER(peer_->Start(""), *peer_);
  sshurl::URL u = GoodURL();
  // The stub reports its folder's mode and fails, so the text carries it back.
  u.CollectScriptPath = Stub("mode.sh", "stat -c mode=%a \"$(dirname \"$0\")\"; exit 1\n");
  auto c = Make(u);
  RecordingSink sink;
  Status first = c->Collect(ctx_, sink, {});
  ASSERT_FALSE(first);
  EXPECT_TRUE(Contains(first.error().Message(), "mode=700")) << first.error().Message();
  Status second = c->Collect(ctx_, sink, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is<ConnectionError>(second.error()));
  EXPECT_TRUE(Contains(second.error().Message(), "already connected"))
      << second.error().Message();
}

TEST_F(SSHCollectorTest, CancelledJobStillRemovesTheFolder) {
  REQUIRE_PEER(peer_->Start(""), *peer_);
  sshurl::URL u = GoodURL();
  // The script sleeps 30 seconds, longer than the 25-second bound below, so only cancellation can
  // end the collection in time.
  u.CollectScriptPath = Stub("slow.sh", "sleep 30\n");
  auto c = Make(u);
  auto [ctx, cancel] = WithCancel(ctx_);
  // The thread waits up to 200 × 50 ms = 10 s for the work folder to appear, then 500 ms more so
  // the script is running, and then cancels.
  std::thread canceller([&, cancel = cancel] {
    // Cancelled while the script runs: the folder exists by then.
    for (int i = 0; i < 200 && EmptyOrMissing(peer_->TempBase()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel();
  });
  RecordingSink sink;
  const auto start = std::chrono::steady_clock::now();
  Status st = c->Collect(ctx, sink, {});
  // Joined before any assertion, so a failing ASSERT cannot destroy a thread that is still
  // joinable.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Contains(st.error().Message(), "Error: context canceled")) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  // The cancelled context cannot be used to delete the folder, so its removal shows that a second
  // connection did the cleanup.
  EXPECT_TRUE(EmptyOrMissing(peer_->TempBase())) << "removed over a fresh connection";
}

TEST_F(SSHCollectorTest, DiagnoseChecks) {
  REQUIRE_PEER(peer_->Start("--sudo"), *peer_);
  const std::string port = std::to_string(peer_->Port());
  // Builds a collector for the URL, runs Diagnose, and returns the six statuses in check order
  // together with the full result for checks on names and messages.
  auto statuses = [&](const sshurl::URL& u) {
    auto c = Make(u);
    auto r = c->Diagnose(ctx_);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& res : (*r)->Results) out.push_back(res.Status);
    return std::make_pair(out, *r);
  };
  {
    auto [got, res] = statuses(GoodURL());
    // In order, the checks are: port, connection, two middle checks, sudo, and deletion; a healthy
    // peer passes all six.
    EXPECT_EQ(got, (std::vector<std::string>(6, "Success")));
    EXPECT_EQ(res->Results[0].Name, "Port " + port + " is reachable on the target machine");
    EXPECT_EQ(res->Results[1].Name, "Establish SSH connection to the target machine");
    EXPECT_EQ(res->Results[4].Name, "User can run the script as sudo");
    EXPECT_TRUE(EmptyOrMissing(peer_->TempBase()));
  }
  {
    auto [got, res] = statuses(URLFor("wrong"));
    // The port is open but the login fails, so each later check is skipped rather than run.
    EXPECT_EQ(got, (std::vector<std::string>{"Success", "Failure", "Skipped", "Skipped", "Skipped",
                                             "Skipped"}));
    EXPECT_TRUE(res->Results[1].Message.starts_with(
        "Failed to establish SSH connection to the target machine: "));
    EXPECT_EQ(res->Results[2].Message, "Skipped due to previous failures");
  }
  {
    // A failed upload skips nothing after it; the sudo check then only warns.
    sshurl::URL u = GoodURL();
    // /etc/hostname lies outside the application folder, so the upload check fails and the sudo
    // check downgrades to a warning.
    u.CollectScriptPath = "/etc/hostname";
    auto [got, res] = statuses(u);
    EXPECT_EQ(got, (std::vector<std::string>{"Success", "Success", "Success", "Failure", "Warning",
                                             "Success"}));
    EXPECT_TRUE(res->Results[3].Message.starts_with(
        "Failed to upload script to the target machine: uploading collector script: "));
    EXPECT_EQ(res->Results[4].Message,
              "Failed to run the script as sudo. Please check if the user has non interactive sudo "
              "access. \nCollection is still possible, but it might yield partial results.");
  }
  {
    // The guest resolves the base through a link to a folder whose name the formatter refuses
    // (a glob character): the sudo check warns with the refusal and the diagnosis goes on.
    const std::string target = peers_.path() + "/st*r";
    // The folder name contains '*', and permissions are opened to all so the login user can reach
    // it through the link.
    fs::create_directory(target);
    fs::permissions(target, fs::perms::all);
    fs::create_directory_symlink(target, peers_.path() + "/link");
    sshurl::URL u = GoodURL();
    // The base is the link, which the guest resolves to the real path with '*'. The sudo check
    // warns with the refusal, and building the delete command fails.
    u.TempDirBase = peers_.path() + "/link";
    auto [got, res] = statuses(u);
    EXPECT_EQ(got, (std::vector<std::string>{"Success", "Success", "Success", "Success", "Warning",
                                             "Failure"}));
    EXPECT_EQ(res->Results[4].Message, "Shell Injection Detected");
    EXPECT_EQ(res->Results[5].Message, "Failed to build delete command: Shell Injection Detected");
  }
  {
    sshurl::URL u = GoodURL();
    // Nothing listens on port 1, so the first check fails with the reachability message.
    u.ServerPort = 1;
    auto [got, res] = statuses(u);
    EXPECT_EQ(got[0], "Failure");
    EXPECT_EQ(res->Results[0].Message,
              "Port 1 is not reachable on the target machine, please check if the machine is "
              "online and SSH is enabled");
  }
}

// The local-program client: ssh and scp of this machine over one control master.
std::set<std::string> LocalWorkFolders() {
  // Gathers the "kavet-ssh" entries in the system temp folder. Tests compare the sets before and
  // after, so entries left by earlier runs do not matter.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("kavet-ssh")) out.insert(e.path().string());
  }
  return out;
}

TEST_F(SSHCollectorTest, NativeClientCollectsThroughTheLocalPrograms) {
  REQUIRE_PEER(peer_->Start("--sudo"), *peer_);
  const std::set<std::string> before = LocalWorkFolders();
  sshurl::URL u = GoodURL();
  auto nc = std::make_shared<sshurl::NativeClient>();
  // The native client logs in with the peer's key file instead of a password.
  nc->IdentityFilePath = peer_->Get("PEER_KEY_FILE");
  u.ClientConf = nc;
  // No host-key checking, no known-hosts file, and BatchMode so ssh never waits at a prompt.
  u.ExtraSSHArgs = {"-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
                    "-oBatchMode=yes"};
  u.ConnectTimeout = 30;
  auto c = Make(u);
  ASSERT_TRUE(c);
  RecordingSink sink;
  Status st = c->Collect(ctx_, sink, {});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(sink.rdis.size(), 1u);
  EXPECT_TRUE(sink.fingerprint.starts_with("Fingerprint-"));
  const std::string archive(sink.rdis[0]->Data.begin(), sink.rdis[0]->Data.end());
  EXPECT_EQ(TrimSpace(Entry(archive, "./whoami")), "root");
  EXPECT_TRUE(EmptyOrMissing(peer_->TempBase()));
  // After Collect, the local folder holding the control master is gone.
  EXPECT_EQ(LocalWorkFolders(), before) << "the local work folder goes with Close";

  // A refused login ends the master at once; its debug lines are not in the text.
  u.ClientConf = std::make_shared<sshurl::NativeClient>();
  u.ExtraSSHArgs.push_back("-oPasswordAuthentication=no");
  auto bad = Make(u);
  Status failed = bad->Collect(ctx_, sink, {});
  ASSERT_FALSE(failed);
  const std::string text = failed.error().Message();
  EXPECT_TRUE(Is<ConnectionError>(failed.error()));
  EXPECT_TRUE(Contains(text, "connecting to server 127.0.0.1:" + std::to_string(peer_->Port()) +
                                 ": connecting to kvtest@127.0.0.1. Error: exit status 255\nSTDERR: "))
      << text;
  EXPECT_FALSE(Contains(text, "debug1:")) << text;
  // A failed Connect keeps its folder until Close; the client closes itself when it goes.
  bad.reset();
  EXPECT_EQ(LocalWorkFolders(), before);
}

TEST(SSHCollectorConstructionTest, RefusedURLsAndRegistration) {
  service::RegisterComponents();
  auto part = std::make_shared<sshurl::URL>();
  part->ServerHost = "10.0.0.5";
  {
    // Two parts give the scheme list [ssh ssh], which is not exactly ["ssh"].
    auto two = asseturl::NewMultiPartURL(part, part);
    auto c = NewCollector(two);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "unexpected uri: " + two->String() + ", expected schemes to be one of: [ssh]");
  }
  {
    // No ClientConf is set yet, so construction stops at the client config check.
    auto c = NewCollector(asseturl::NewMultiPartURL(part));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "invalid ssh client config: <nil>");
  }
  {
    part->ClientConf = std::make_shared<sshurl::NativeClient>();
    // A user name that begins with a dash is refused when the native client is created.
    part->UserName = "-oProxyCommand=x";
    auto c = NewCollector(asseturl::NewMultiPartURL(part));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Message().starts_with("creating ssh client: invalid user "))
        << c.error().Message();
  }
  part->UserName = "admin";
  part->ClientConf = sshurl::EmbeddedClientWithPassword("pw");
  auto url = asseturl::NewMultiPartURL(part);
  // The registry yields exactly one collector for an ssh URL, with type "SSH" because Performance
  // is unset.
  auto found = collect::CreateCollectorsForURL(Context(), url);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->Type(), "SSH");
}

}  // namespace
}  // namespace kavet::ssh
