// The registry transfer channel against the fake guest, which runs the command lines as the
// guest's shells would.
#include "shared/collect/wmi/script/wmi.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shared/collect/wmi/script/commands.h"
#include "shared/collect/wmi/testing/fake_guest.h"
#include "shared/collect/wmi/testutil_test.h"

namespace kavet::wmiscript {
namespace {

using wmi::testing::FakeWmiGuest;
using wmi::testing::Fault;
using wmi::testing::RegValue;
using wmi::testing::Step;
using wmi::testutil::FaultOf;

// The same host is given to the guest, the URL and the client, so the fake's host check on connect
// succeeds.
constexpr char kHost[] = "10.0.0.5";

// Builds a fake guest with a fixed account and loads a configuration that always sets LowPriority
// and CollectStats. It connects a client through client::New and attaches a recorder to the
// context that captures reporter lines and analytics events. The performance argument sets both
// Performance and Network, which together yield --collect-netstat.
struct Fixture {
  Fixture(bool performance = false) {
    guest = std::make_shared<FakeWmiGuest>(kHost, "admin", "pw");
    wmiurl::URL u;
    u.ServerHost = kHost;
    u.Performance = performance;
    u.Network = performance;
    u.LowPriority = true;
    u.CollectStats = true;
    config = wmiconfig::Load(u);
    auto c = client::New(Background(), *guest, kHost, "admin", "pw");
    // A failed connect only marks the test as failed here; the dereference on the next line still
    // runs.
    EXPECT_TRUE(c);
    client = std::move(*c);
    ctx = wmi::testutil::WithRecorder(Background(), rec);
  }
  // Every command the guest recorded must have parsed to a step. A command that did not parse
  // fails the test and is left out of the returned list.
  std::vector<Step> steps() const {
    std::vector<Step> out;
    for (const auto& r : guest->Commands()) {
      EXPECT_TRUE(r.step) << r.commandLine << ": " << r.problem;
      if (r.step) out.push_back(*r.step);
    }
    return out;
  }
  // Uses the fixture's recording context, so reporter lines and events land in rec.
  Result<std::string> collect() { return CollectWindowsScript(ctx, *client, kHost, config); }

  std::shared_ptr<FakeWmiGuest> guest;
  wmiconfig::Config config;
  std::unique_ptr<contract::Client> client;
  std::shared_ptr<wmi::testutil::Recorder> rec = wmi::testutil::NewRecorder();
  Context ctx;
};

// Access lists are compared without regard to order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CollectWindowsScriptTest, TheScriptRoundTripsAndLeavesOnlyTheProtectedKey) {
  Fixture f;
  wmi::testing::Access folderAccess;
  // The hook runs before the guest executes the command and while the guest's lock is released, so
  // it can call PathAccess to capture the folder's state at that moment.
  f.guest->SetCommandHook([&](const Context&, const std::string& cmd) {
    // By the time the script is written to disk, only the two administrators' principals may
    // open the working folder.
    if (cmd.find("Set-Content") != std::string::npos) {
      folderAccess = f.guest->PathAccess(f.config.RemoteTempDir);
    }
  });
  Result<std::string> archive = f.collect();
  ASSERT_TRUE(archive) << archive.error().Message();
  // Problems holds the commands the fake could not parse. It stays empty only when every command
  // matched a known step.
  EXPECT_TRUE(f.guest->Problems().empty());
  ASSERT_GE(archive->size(), 4u);
  // The first four bytes must be the zip local file header signature.
  EXPECT_EQ(archive->substr(0, 4), std::string("PK\x03\x04", 4));

  // Exactly five commands, in this order. The key is created inside the make-folder command, so no
  // separate create-key step appears.
  EXPECT_EQ(f.steps(), (std::vector<Step>{Step::kMakeFolder, Step::kRegistryToFile, Step::kRun,
                                          Step::kResultToRegistry, Step::kCleanUp}));
  const auto runs = f.guest->ScriptRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].scriptPath, f.config.RemoteCollectionScriptPath);
  EXPECT_EQ(runs[0].arguments,
            (std::vector<std::string>{f.config.RemoteCollectionScriptResultPath,
                                      "--skip-print-file-location", "--low-priority", "--stats"}));
  // Compares the access of the working folder as it was when the script file was written, not
  // after clean-up.
  EXPECT_EQ(sorted(folderAccess), sorted({"BUILTIN\\Administrators", "NT AUTHORITY\\SYSTEM"}));

  // Clean: no folder and no values; the volatile key stays, closed to other users.
  EXPECT_FALSE(f.guest->PathExists(f.config.RemoteTempDir));
  // An empty list shows that the clean-up removed all three values, not only the script.
  EXPECT_TRUE(f.guest->ValueNames(kRegistryKey).empty());
  EXPECT_TRUE(f.guest->KeyVolatile(kRegistryKey));
  EXPECT_EQ(sorted(f.guest->KeyAccess(kRegistryKey)),
            sorted({"BUILTIN\\Administrators", "NT AUTHORITY\\SYSTEM"}));

  EXPECT_TRUE(f.rec->Has("raw: Uploading collect script..."));
  EXPECT_TRUE(f.rec->Has("success: Uploaded collect script"));
  EXPECT_TRUE(f.rec->Has("success: Collect script ran successfully"));
  // Exactly one analytics event, because this configuration takes the statistics branch.
  const auto events = f.rec->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "collection_script_stats");
}

// A performance run sets Performance and Network but not the low-priority or stats flags beyond
// what the fixture adds.
TEST(CollectWindowsScriptTest, APerformanceRunPassesNetstatAndSendsNoStatistics) {
  Fixture f(/*performance=*/true);
  Result<std::string> archive = f.collect();
  ASSERT_TRUE(archive) << archive.error().Message();
  const auto runs = f.guest->ScriptRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The fake records whether the run it executed was a performance run.
  EXPECT_TRUE(runs[0].performance);
  EXPECT_EQ(runs[0].arguments,
            (std::vector<std::string>{f.config.RemoteCollectionScriptResultPath,
                                      "--skip-print-file-location", "--collect-netstat"}));
  // No event is sent, because a performance run's configuration does not take the statistics
  // branch.
  EXPECT_TRUE(f.rec->Events().empty());
}

TEST(CollectWindowsScriptTest, FailuresNameTheirStepAndCleanUpOnceTheFolderExists) {
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::string wantPrefix;
    // Whether the last recorded command is the clean-up. This is false only when the make-folder
    // step itself fails, since the guard is created after that step.
    bool cleanedUp;
  } cases[] = {
      {"make folder",
       {FaultOf("CreateProcess").step(Step::kMakeFolder).error("Access is denied.")},
       "failed to create temp folder and volatile registry key: Win32_Process::Create: Access is "
       "denied.",
       false},
      {"set value",
       {FaultOf("SetBinaryValue").ret(5)},
       "failed to set target machine registry key: Set registry value error (5) Access is denied.",
       true},
      {"registry to file",
       {FaultOf("CreateProcess")
            .step(Step::kRegistryToFile)
            .error("The RPC server is unavailable.")},
       "failed writing collection script from registry to file: Win32_Process::Create: The RPC "
       "server is unavailable.",
       true},
      {"run",
       {FaultOf("CreateProcess").step(Step::kRun).ret(8)},
       "failed to run powershell on target machine: Win32_Process.Create error (8) Unknown failure",
       true},
      {"result to registry",
       {FaultOf("CreateProcess").step(Step::kResultToRegistry).ret(2)},
       "failed writing result to registry: Win32_Process.Create error (2) Access denied, "
       "collection script output: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Each fault applies only to its own operation, and to its step where one is given.
    for (const Fault& fault : c.faults) f.guest->AddFault(fault);
    Result<std::string> got = f.collect();
    ASSERT_FALSE(got);
    // A prefix match, because text can follow the expected part.
    EXPECT_EQ(got.error().Message().rfind(c.wantPrefix, 0), 0u) << got.error().Message();
    const auto records = f.guest->Commands();
    ASSERT_FALSE(records.empty());
    // The clean-up must be the last command when it runs, so any step issued after it would also
    // fail this check.
    const bool lastIsCleanup = records.back().step == Step::kCleanUp;
    EXPECT_EQ(lastIsCleanup, c.cleanedUp);
    if (c.cleanedUp) {
      EXPECT_FALSE(f.guest->PathExists(f.config.RemoteTempDir));
    }
  }
}

TEST(CollectWindowsScriptTest, MissingOutputOrResultValues) {
  {
    // The console output cannot be read: an empty STDOUT, and the collection goes on.
    Fixture f;
    // The fault is keyed to the output value's name only, so reading the archive value still
    // succeeds.
    f.guest->AddFault(FaultOf("GetBinaryValue").value(f.config.RegistryOutputValue).ret(5));
    Result<std::string> got = f.collect();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(f.rec->Has("info: STDOUT: "));
  }
  {
    // The script outlives Wait-Job's limit: no archive and no output come back; the guest's
    // copy step then stores an empty result value.
    Fixture f;
    wmi::testing::ScriptBehaviour slow;
    slow.runSeconds = 400;
    f.guest->SetScriptBehaviour(slow);
    Result<std::string> got = f.collect();
    ASSERT_FALSE(got);
    // The exact message with an empty output text, since no console output came back either.
    EXPECT_EQ(got.error().Message(), "machine registry key was empty, collection script output: ");
    EXPECT_EQ(f.guest->Commands().back().step, Step::kCleanUp);
  }
  {
    // The result value was never written.
    Fixture f;
    // An error from the call itself, not a return code, when reading the result value.
    f.guest->AddFault(FaultOf("GetBinaryValue")
                          .value(f.config.RegistryCollectionScriptResultValue)
                          .error("The RPC server is unavailable."));
    Result<std::string> got = f.collect();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("failed to retrieve result from registry: The RPC server "
                                          "is unavailable., collection script output: ",
                                          0),
              0u)
        << got.error().Message();
  }
  {
    // The result value exists but is empty.
    Fixture f;
    // A guest failure reports the process as created but does not run it, so nothing fills the
    // result value. The hook below writes an empty binary value in its place.
    f.guest->AddFault(FaultOf("CreateProcess").step(Step::kResultToRegistry).guestFailure());
    f.guest->SetCommandHook([&](const Context&, const std::string& cmd) {
      // Only the result-to-registry command quotes its Set-ItemProperty path. The run command's
      // copy uses an unquoted path, so it does not trigger the hook.
      if (cmd.find("Set-ItemProperty -Path '") != std::string::npos) {
        f.guest->SetValue(kRegistryKey, f.config.RegistryCollectionScriptResultValue,
                          RegValue{RegValue::Type::kBinary, ""});
      }
    });
    Result<std::string> got = f.collect();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind(
                  "machine registry key was empty, collection script output: ", 0),
              0u)
        << got.error().Message();
  }
}

TEST(CollectWindowsScriptTest, TheCleanUpRunsAfterTheCollectionsContextHasEnded) {
  Fixture f;
  // Cancelable child of the fixture's context, passed to the collection in place of f.ctx.
  auto [ctx, cancel] = WithCancel(f.ctx);
  f.guest->SetCommandHook([cancel = cancel](const Context&, const std::string& cmd) {
    // Cancels the collection's context as the run command is issued. The collection must then fail
    // with the cancellation error, and the clean-up must still run, because it has its own
    // context.
    if (cmd.find("Start-Job") != std::string::npos) cancel();
  });
  Result<std::string> got = CollectWindowsScript(ctx, *f.client, kHost, f.config);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsErr(got.error(), ErrCanceled()));
  EXPECT_EQ(f.guest->Commands().back().step, Step::kCleanUp);
  EXPECT_FALSE(f.guest->PathExists(f.config.RemoteTempDir));
}

}  // namespace
}  // namespace kavet::wmiscript
