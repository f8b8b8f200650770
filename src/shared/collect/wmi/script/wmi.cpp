/*
 * Drives one script collection over a ScriptClient. It creates the working folder and volatile
 * key, writes the script into a registry value, has the guest copy it to a file, runs it, has the
 * guest copy the archive into another value, then reads that value. Each command comes from the
 * commands.h builders. A builder's refusal is wrapped into a failed Status, so it takes the same
 * error path as a failed RunOnMachine. Once the folder-and-key step succeeds, a scope guard runs
 * the clean-up on every later return. The console output is read before the archive and is
 * appended to the errors that follow.
 */
#include "shared/collect/wmi/script/wmi.h"

#include <chrono>

#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "scripts/scripts.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/collect/wmi/script/commands.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::wmiscript {
namespace {

// The clean-up's own deadline, separate from any limit on the collection's context.
constexpr auto kCleanupTimeout = std::chrono::seconds(60);

// Copies the bytes as they are, with no encoding check.
std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Runs the script and returns its console output; an unreadable output value is only logged.
Result<std::vector<std::uint8_t>> runPowershellOnTargetMachine(
    const Context& ctx, contract::ScriptClient& client, const std::string& scriptPath,
    const std::vector<std::string>& args, int timeoutSeconds, const std::string& outputPath,
    const std::string& outputValue, bool retrieveOutput) {
  const std::string cmd =
      RunCommand(scriptPath, args, timeoutSeconds, outputPath, outputValue, retrieveOutput);
  // A failed process creation returns here, before any output value is read.
  if (Status st = client.RunOnMachine(ctx, cmd); !st) return st.error();
  // Without retrieveOutput, nothing is read back and the output is empty.
  if (!retrieveOutput) return std::vector<std::uint8_t>{};
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  Result<std::vector<std::uint8_t>> out =
      client.RetrieveTargetMachineRegistryKey(ctx, kRegistryKey, outputValue);
  // An unreadable output value does not fail the run. The caller gets empty output and still goes
  // on to fetch the archive.
  if (!out) {
    log.Error(out.error(), "Failed to retrieve script stdout");
    return std::vector<std::uint8_t>{};
  }
  log.Debug("stdout length is", "length", int64_t(out->size()));
  return out;
}

void cleanupTempData(const Context& collectionCtx, contract::ScriptClient& client,
                     const wmiconfig::Config& config) {
  const applogger::Logger log =
      applogger::FromContextOrDiscard(collectionCtx).WithName("wmi.cleanupTempData");
  // Not derived from the collection's context: the clean-up runs also when it has ended.
  auto [ctx, cancel] = WithTimeout(applogger::NewContext(Background(), log), kCleanupTimeout);
  // A refused clean-up command is logged the same way as a failed one. Nothing is returned because
  // this runs from a destructor.
  Result<std::string> cmd = CleanupCommand(config);
  Status st = cmd ? client.RunOnMachine(ctx, *cmd) : Status(cmd.error());
  if (!st) log.Error(st.error(), "failed to delete temp folder");
  // Ends the timeout context once the clean-up command has returned.
  cancel();
}

}  // namespace

Result<std::string> CollectWindowsScript(const Context& parent, contract::ScriptClient& client,
                                         const std::string& host, const wmiconfig::Config& config) {
  const applogger::Logger log =
      applogger::FromContextOrDiscard(parent).WithName("wmi.collectWindowsScript");
  const Context ctx = applogger::NewContext(parent, log);
  const reporter::ReporterPtr rep = reporter::FromContextOrDiscard(ctx);
  rep->Raw("Uploading collect script...");
  const auto start = std::chrono::steady_clock::now();
  (void)host;  // the guest is the client's; the host only names it to callers

  // This runs before the guard exists, so a failure here triggers no clean-up. The tests expect no
  // clean-up command in that case.
  Result<std::string> mk = MakeFolderAndKeyCommand(config);
  Status made = mk ? client.RunOnMachine(ctx, *mk) : Status(mk.error());
  if (!made)
    return Errorf("failed to create temp folder and volatile registry key: %w", made.error());

  // Holds references to ctx, client and config, all of which outlive it in this frame. Its
  // destructor runs after the return value has been built, so the clean-up follows every later
  // return, including the successful one.
  struct Cleanup {
    const Context& ctx;
    contract::ScriptClient& client;
    const wmiconfig::Config& config;
    ~Cleanup() { cleanupTempData(ctx, client, config); }
  } cleanup{ctx, client, config};

  // The script text goes into the binary value byte for byte.
  const std::vector<std::uint8_t> script(config.CollectionScript.begin(),
                                         config.CollectionScript.end());
  if (Status st = client.SetTargetMachineRegistryKey(ctx, kRegistryKey,
                                                     config.RegistryCollectionScriptValue, script);
      !st) {
    return Errorf("failed to set target machine registry key: %w", st.error());
  }
  Result<std::string> toFile = RegistryToFileCommand(config);
  Status copied = toFile ? client.RunOnMachine(ctx, *toFile) : Status(toFile.error());
  if (!copied) {
    return Errorf("failed writing collection script from registry to file: %w", copied.error());
  }
  rep->Success("Uploaded collect script");
  rep->Raw("Running collect script...");

  // The temporary vector from ScriptArguments lives until the end of this full expression, which
  // covers the whole call.
  Result<std::vector<std::uint8_t>> output = runPowershellOnTargetMachine(
      ctx, client, config.RemoteCollectionScriptPath, ScriptArguments(config),
      config.TimeoutSeconds, config.RemoteOutputPath, config.RegistryOutputValue, true);
  if (!output) return Errorf("failed to run powershell on target machine: %w", output.error());
  // Converted once, then reused for the report, the log and every later error message.
  const std::string stdoutText = text(*output);
  rep->Info(Sprintf("STDOUT: %s", stdoutText));
  log.Debug("collection script output", "stdout", stdoutText);

  Result<std::string> toRegistry = ResultToRegistryCommand(config);
  Status stored = toRegistry ? client.RunOnMachine(ctx, *toRegistry) : Status(toRegistry.error());
  if (!stored) {
    return Errorf("failed writing result to registry: %w, collection script output: %s",
                  stored.error(), stdoutText);
  }
  Result<std::vector<std::uint8_t>> result = client.RetrieveTargetMachineRegistryKey(
      ctx, kRegistryKey, config.RegistryCollectionScriptResultValue);
  if (!result) {
    return Errorf("failed to retrieve result from registry: %w, collection script output: %s",
                  result.error(), stdoutText);
  }
  // A readable but empty archive still counts as a failure. For example, when the script outruns
  // its time limit, the guest's copy step stores an empty value.
  if (result->empty()) {
    return Errorf("machine registry key was empty, collection script output: %s", stdoutText);
  }
  // Elapsed milliseconds from before the upload to after the archive was read.
  const int64_t durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
  rep->Success("Collect script ran successfully");
  log.Debug("collection script finished successfully", "duration", durationMs, "archive size",
            int64_t(result->size()));

  // Statistics are parsed from the console output and sent only for this collection type. Other
  // types return the archive without an analytics event.
  if (config.CollectionType == collect::kWMIScript) {
    const scripts::Statistics stats = scripts::ParseScriptOutput(ctx, stdoutText);
    analyticsctx::FromContextOrDiscard(ctx)->CollectEvent(
        ctx, van4::CollectionScriptStatsEvent{.ActionID = uuidctx::FromContextOrEmpty(ctx),
                                              .TargetOS = "windows",
                                              .Duration = durationMs,
                                              .ArchiveSize = int64_t(result->size()),
                                              .MonitoringEnabled = config.CollectStats,
                                              .CPUUsage = stats.CPUUsage,
                                              .PeakMemory = stats.PeakMemory,
                                              .PeakMemoryStage = stats.PeakMemoryStage}
                 .ToEvent());
  }
  // The archive bytes are returned unchanged, held in a string.
  return text(*result);
}

}  // namespace kavet::wmiscript
