/*
 * Collects diagnostic data from inside a vSphere virtual machine through the guest-operations API.
 * VMGuestCollector::Collect connects to vCenter and then opens the guest with the VM's user and
 * password. It checks the vCenter version and creates a temporary guest directory. It picks a
 * Windows or POSIX provider by guest family, then uploads, runs and downloads through it. Finally
 * it hands the archive to the sink under a vCenter-plus-VM fingerprint. Guest calls pass through a
 * fixed-delay retry gated by retryCondition. A scope guard deletes the directory, and Collect
 * always logs out afterwards. Unless the URL asks for performance data, each failed stage and the
 * final result are sent as analytics events.
 */
#include "shared/collect/vcenter/guest/collector.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "scripts/scripts.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/appfolder/appfolder.h"
#include "shared/collect/vcenter/collector.h"
#include "util/retry/retry.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::vmguestcollector {

namespace {

// Compared with GuestFamily() to choose the Windows provider; every other family, including an
// empty one, takes the POSIX path.
constexpr char kWindowsFamily[] = "windowsGuest";
// Bounds both the session teardown in Logout and the temporary-directory deletion.
constexpr auto kCleanupTimeout = std::chrono::seconds(60);
// Octal permission bits rwxr-xr-x given to the uploaded POSIX script.
constexpr int64_t kPosixScriptMode = 0755;

// Built once on first call and shared by registration, scheme checking and the rejection message.
const std::vector<std::string>& guestSchemes() {
  static const std::vector<std::string> s = {vcenter::kURLScheme, vcenter::kVMURLScheme};
  return s;
}

// ---- the local collection script ------------------------------------------------------------

// ---- paths ----------------------------------------------------------------------------------

std::string joinPath(const std::string& dir, const std::string& name) {
  // The slash is added unconditionally, so a directory ending in "/" first yields a doubled
  // separator that CleanSlashPath then receives.
  return CleanSlashPath(dir + "/" + name);
}

// Only forward slashes are converted, so a mixed path such as "C:\Tmp\d/x.ps1" becomes
// "C:\Tmp\d\x.ps1"; the argument is taken by value so the copy is edited.
std::string windowsPath(std::string p) {
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// ---- the real guest-operations client -------------------------------------------------------

class operationsManagerGuest final : public GuestOperations {
 public:
  // Takes ownership of the vSphere guest client; every override forwards to it unchanged except
  // Download.
  explicit operationsManagerGuest(std::unique_ptr<vsphere::OperationsManagerClient> c)
      : c_(std::move(c)) {}
  Status ValidateCredentials(const Context& ctx) override { return c_->ValidateCredentials(ctx); }
  Result<std::string> CreateTemporaryDirectory(const Context& ctx) override {
    return c_->CreateTemporaryDirectory(ctx);
  }
  Status DeleteDirectory(const Context& ctx, const std::string& path, bool recursive) override {
    return c_->DeleteDirectory(ctx, path, recursive);
  }
  std::string GuestFamily() const override { return c_->GuestFamily(); }
  Status Upload(const Context& ctx, std::string_view content, const std::string& path,
                const vsphere::GuestFileAttributes& attrs, bool overwrite) override {
    return c_->Upload(ctx, content, path, attrs, overwrite);
  }
  Status Run(const Context& ctx, vsphere::GuestCommand cmd) override {
    return c_->Run(ctx, std::move(cmd));
  }
  Result<std::string> Download(const Context& ctx, const std::string& path) override {
    // The download result is reduced to its Content; any other fields it carries are dropped here.
    auto d = c_->Download(ctx, path);
    if (!d) return d.error();
    return std::move(d->Content);
  }

 private:
  std::unique_ptr<vsphere::OperationsManagerClient> c_;
};

// ---- retries --------------------------------------------------------------------------------

Status withGuestRetry(const Context& ctx, const std::function<Status()>& op) {
  // The first delay and the limit are the same value, so attempts are spaced evenly, and only
  // errors accepted by retryCondition start another attempt.
  return retry::WithPolicy(
      ctx, retryCondition,
      retry::BackoffPolicy{kProviderRetryDelay, kProviderRetryDelay,
                           static_cast<retry::Attempts>(kProviderAttempts)},
      op);
}

Result<guestOperationProvider::Output> runWithRetry(const Context& ctx, GuestOperations& vm,
                                                    const vsphere::GuestCommand& base) {
  // Declared outside the lambda so that, after the final failed attempt, the error text can show
  // what that attempt printed.
  std::string lastOut, lastErr;
  Status st = withGuestRetry(ctx, [&]() -> Status {
    // Every attempt starts the script again with fresh buffers.
    std::ostringstream out, err;
    vsphere::GuestCommand cmd = base;
    cmd.Stdout = &out;
    cmd.Stderr = &err;
    Status ran = vm.Run(ctx, std::move(cmd));
    lastOut = out.str();
    lastErr = err.str();
    return ran;
  });
  if (!st) {
    // The cause stays reachable so that the error event can name its fault type.
    return Errorf("running collect script. Error: %w\nSTDOUT: %s\nSTDERR: %s", st.error(), lastOut,
                  lastErr);
  }
  return guestOperationProvider::Output{std::move(lastOut), std::move(lastErr)};
}

// cmd.exe acts on these even inside PowerShell's single quotes (and a line break ends the
// command), so a guest path holding one cannot be passed safely.
Status checkCmdSafe(const std::string& path) {
  // Control characters below 0x20 include tab, CR and LF, so a path like "C:\T\a&b" or one holding
  // a newline is rejected before any command is built.
  for (char c : path) {
    if (c == '"' || c == '&' || c == '|' || c == '<' || c == '>' || c == '^' || c == '%' ||
        static_cast<unsigned char>(c) < 0x20) {
      return Errorf("guest path %q holds a character that cmd.exe would interpret", path);
    }
  }
  return Ok();
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------

Conf newConf(const vcenter::VMURL& vm) {
  // A performance collection takes its network flag from the URL and never disables C#
  // compilation; the standard collection never collects network data but honours the URL's
  // compilation flag.
  if (vm.Performance) {
    return Conf{
        .collectionType = std::string(collect::kVMwareToolsPerformance),
        .linuxScript = scripts::LinuxCollectPerformanceScript(),
        .linuxScriptBasename = "kavet-linux-collect-performance-raw.sh",
        .linuxOutputFileBasename = "kavet-linux-collect-performance.tar",
        .windowsScript = scripts::WindowsCollectPerformanceScript(),
        .windowsScriptBasename = "kavet-windows-collect-performance-raw.ps1",
        .windowsOutputFileBasename = "kavet-windows-collect-performance",
        .network = vm.Network,
        .disableCsharpCompilation = false,
        .runScriptWithLowPriority = vm.RunScriptWithLowPriority,
    };
  }
  return Conf{
      .collectionType = std::string(collect::kVMwareTools),
      .linuxScript = scripts::LinuxCollectScript(),
      .linuxScriptBasename = "kavet-linux-collect-raw.sh",
      .linuxOutputFileBasename = "kavet-linux-collect.tar",
      .windowsScript = scripts::WindowsCollectScript(),
      .windowsScriptBasename = "kavet-windows-collect-raw.ps1",
      .windowsOutputFileBasename = "kavet-windows-collect",
      .network = false,
      .disableCsharpCompilation = vm.DisableCsharpCompilation,
      .runScriptWithLowPriority = vm.RunScriptWithLowPriority,
  };
}

std::unique_ptr<GuestOperations> WrapOperationsManagerClient(
    std::unique_ptr<vsphere::OperationsManagerClient> c) {
  return std::make_unique<operationsManagerGuest>(std::move(c));
}

bool retryCondition(const Error& err) {
  // A null error is never retried; any message containing "EOF" is; otherwise only a VIMError that
  // reports itself retryable is.
  if (!err) return false;
  if (err.Message().find("EOF") != std::string::npos) return true;
  const auto* vim = As<vsphere::VIMError>(err);
  return vim != nullptr && vim->IsRetryable();
}

// ---- Linux ----------------------------------------------------------------------------------

vsphere::GuestCommand PosixGuestProvider::Command() const {
  // PrintStats is always on; Build turns these fields into the script's argument list.
  collect::GuestCollectionCmd c{.ScriptPath = scriptPath_,
                                .OutputPath = outputFilePath_,
                                .CollectNetstat = network_,
                                .LowPriority = lowPriority_,
                                .PrintStats = true};
  vsphere::GuestCommand cmd;
  cmd.ProgramPath = "/bin/bash";
  // The guest's tools hand the line to a shell; the paths are the guest's choice.
  for (const std::string& a : c.Build()) cmd.Args.push_back(vsphere::QuotePOSIX(a));
  return cmd;
}

Status PosixGuestProvider::UploadScript(const Context& ctx, std::string_view script) {
  // Overwrite is true so that an attempt after a partial or failed upload replaces the file left
  // behind.
  return withGuestRetry(ctx, [&] {
    return vmClient_.Upload(ctx, script, scriptPath_,
                            vsphere::GuestFileAttributes{.Permissions = kPosixScriptMode}, true);
  });
}

// The Conf is ignored here because the POSIX flags were fixed when the provider was constructed.
Result<guestOperationProvider::Output> PosixGuestProvider::RunScript(const Context& ctx,
                                                                     const Conf&) {
  return runWithRetry(ctx, vmClient_, Command());
}

Result<std::string> PosixGuestProvider::DownloadScriptOutput(const Context& ctx) {
  std::string data;
  Status st = withGuestRetry(ctx, [&]() -> Status {
    auto d = vmClient_.Download(ctx, outputFilePath_);
    if (!d) return d.error();
    // Data is assigned only on a successful attempt, so a failed attempt never leaves partial
    // content behind.
    data = std::move(*d);
    return Ok();
  });
  if (!st) return st.error();
  return data;
}

// ---- Windows --------------------------------------------------------------------------------

Result<vsphere::GuestCommand> WindowsGuestProvider::Command(const Conf& conf) const {
  // Both paths are checked before the command text is built, so an unsafe path fails without
  // anything running on the guest.
  if (Status st = checkCmdSafe(scriptPath_); !st) return st.error();
  if (Status st = checkCmdSafe(outputFilePath_); !st) return st.error();
  // Elements of -ArgumentList are separated by ", "; the optional flags are appended as further
  // quoted elements in this order.
  std::string args = vsphere::QuotePowerShellPath(outputFilePath_) + ", --skip-print-file-location";
  if (conf.disableCsharpCompilation) args += ", '--disable-csharp-compilation'";
  if (conf.runScriptWithLowPriority) args += ", '--low-priority'";
  // The script runs as a background job. Wait-Job returns the job only if it finished within the
  // timeout, so output is received only then. Remove-Job -Force removes the job either way,
  // including one still running.
  const std::string text = Sprintf(
      "$j = Start-Job -FilePath %s -ArgumentList %s; if (Wait-Job $j -Timeout %d) { Receive-Job "
      "$j -ErrorAction Continue } Remove-Job $j -Force",
      vsphere::QuotePowerShellPath(scriptPath_), args, kWindowsScriptTimeoutSeconds);
  vsphere::GuestCommand cmd;
  cmd.ProgramPath = "powershell";
  cmd.Args = {"-ExecutionPolicy", "Bypass", "-Command", text};
  return cmd;
}

Status WindowsGuestProvider::UploadScript(const Context& ctx, std::string_view script) {
  return withGuestRetry(ctx, [&] {
    return vmClient_.Upload(ctx, script, scriptPath_, vsphere::GuestFileAttributes{}, true);
  });
}

Result<guestOperationProvider::Output> WindowsGuestProvider::RunScript(const Context& ctx,
                                                                       const Conf& conf) {
  Result<vsphere::GuestCommand> cmd = Command(conf);
  if (!cmd) {
    // Uses the same message shape as runWithRetry, with empty output, because nothing was started
    // on the guest.
    return Errorf("running collect script. Error: %v\nSTDOUT: %s\nSTDERR: %s", cmd.error(), "", "");
  }
  return runWithRetry(ctx, vmClient_, *cmd);
}

Result<std::string> WindowsGuestProvider::DownloadScriptOutput(const Context& ctx) {
  std::string data;
  Status st = withGuestRetry(ctx, [&]() -> Status {
    // The scripts add the archive's extension themselves.
    std::vector<Error> errs;
    // Each extension is tried in order and the first successful download wins. If every one fails,
    // the joined errors decide whether the whole loop is retried.
    for (const char* ext : kWindowsOutputExtensions) {
      auto d = vmClient_.Download(ctx, outputFilePath_ + ext);
      if (d) {
        data = std::move(*d);
        return Ok();
      }
      errs.push_back(d.error());
    }
    return Join(std::move(errs));
  });
  if (!st) return st.error();
  return data;
}

// ---- the collector --------------------------------------------------------------------------

VSphereAccess DefaultVSphereAccess() {
  // Bundles the three vSphere entry points the collector uses, so a different VSphereAccess value
  // can be passed to NewVMGuestCollector in their place.
  return VSphereAccess{
      .GetClient = [](const Context& ctx,
                      const vcenter::URL& u) { return vcenter::GetClient(ctx, &u); },
      .CheckVCVersion = vcenter::CheckVCVersion,
      .OpenGuest = [](const Context& ctx, vsphere::Client& c, const std::string& vmID,
                      const vsphere::NamePasswordAuthentication& auth)
          -> Result<std::unique_ptr<GuestOperations>> {
        auto g = c.GetOperationsManagerClient(ctx, vmID, auth);
        if (!g) return g.error();
        return WrapOperationsManagerClient(std::move(*g));
      },
  };
}

// conf_ dereferences vmurl_, so this relies on vmurl_ being declared before conf_ in the class; a
// null vmurl must not reach here.
VMGuestCollector::VMGuestCollector(std::shared_ptr<const vcenter::URL> vcenterurl,
                                   std::shared_ptr<const vcenter::VMURL> vmurl,
                                   VSphereAccess access)
    : vcenterurl_(std::move(vcenterurl)),
      vmurl_(std::move(vmurl)),
      access_(std::move(access)),
      conf_(newConf(*vmurl_)) {}

VMGuestCollector::~VMGuestCollector() {
  // Covers a collector destroyed with a session still open, using a background context since no
  // caller context exists.
  if (vsphereClient_) logout(Background());
}

void VMGuestCollector::logout(const Context& ctx) { Logout(ctx, kCleanupTimeout); }

// Calling it again is a no-op because vsphereClient_ is reset at the end; the guest client is
// dropped before its session is torn down.
void VMGuestCollector::Logout(const Context& ctx, Duration within) {
  if (!vsphereClient_) return;
  // Its own context: a session is also closed after the collection was cancelled.
  vmClient_.reset();
  vsphereClient_->TeardownDetached(
      applogger::NewContext(Background(), applogger::FromContextOrDiscard(ctx)), within);
  vsphereClient_.reset();
}

Result<std::shared_ptr<collect::DiagnosticResults>> VMGuestCollector::Diagnose(const Context&) {
  return NewError("not implemented");
}

void VMGuestCollector::reportError(const Context& ctx, const Error& err,
                                   const std::string& stage) const {
  // Performance collections send no analytics events at all.
  if (vmurl_->Performance) return;
  van4::VMWareToolsErrorEvent e;
  e.ActionID = uuidctx::FromContextOrEmpty(ctx);
  // The target OS stays empty when the failure came before the guest client was opened.
  e.TargetOS = vmClient_ ? vmClient_->GuestFamily() : std::string();
  e.Stage = stage;
  if (const auto* vix = As<vsphere::VixError>(err)) {
    e.ErrorCode = vix->Code();
  } else if (Error code = vsphere::convertVixError(err);
             const auto* inText = dynamic_cast<const vsphere::VixError*>(code.Node())) {
    // A vCenter reports a guest's VIX error inside a SOAP fault, which the client turns
    // into a VIMError: the code is then only in the fault's text.
    e.ErrorCode = inText->Code();
  }
  // Checked independently of the VIX branch, so one event may carry both a VIX code and a VIM
  // fault type.
  if (const auto* vim = As<vsphere::VIMError>(err)) e.VimError = vim->Type();
  analyticsctx::FromContextOrDiscard(ctx)->CollectEvent(ctx, e.ToEvent());
}

Status VMGuestCollector::Connect(const Context& ctx) {
  const reporter::ReporterPtr rep = reporter::FromContextOrDiscard(ctx);
  rep->Raw(Sprintf("Connecting to VM %q...", vmurl_->MORefOrName));
  auto client = access_.GetClient(ctx, *vcenterurl_);
  // If GetClient fails nothing is stored. If OpenGuest fails the session stays in vsphereClient_
  // and is closed by the logout that Collect always performs.
  if (!client) return client.error();
  vsphereClient_ = std::move(*client);
  const vsphere::NamePasswordAuthentication auth{vmurl_->User, vmurl_->Password};
  auto guest =
      access_.OpenGuest(ctx, *vsphereClient_, vsphere::EncodeVMName(vmurl_->MORefOrName), auth);
  if (!guest) return guest.error();
  vmClient_ = std::move(*guest);
  // Only the credential check is reported as a stage event; earlier failures surface only through
  // the returned error and the result event.
  if (Status st = vmClient_->ValidateCredentials(ctx); !st) {
    reportError(ctx, st.error(), "validate_credentials");
    return Errorf("validating credentials: %v", st.error());
  }
  rep->Success(Sprintf("Connected to VM %q", vmurl_->MORefOrName));
  return Ok();
}

Status VMGuestCollector::Collect(const Context& parent, collect::Sink& sink,
                                 const std::vector<collect::CollectorOption>&) {
  const Context ctx = applogger::ContextWithName(parent, "vmguestcollector.Collect");
  std::string targetOS;
  // targetOS is filled in only once the guest family is known, so a failure before that sends an
  // empty TargetOS.
  Status st = collect(ctx, sink, targetOS);
  // The login closes whatever happened, also after a failed Connect.
  logout(ctx);
  if (!vmurl_->Performance) {
    // IsError mirrors the status collect returned, after the session has already been closed.
    analyticsctx::FromContextOrDiscard(ctx)->CollectEvent(
        ctx, van4::VMWareToolsCollectionResult{.ActionID = uuidctx::FromContextOrEmpty(ctx),
                                               .TargetOS = targetOS,
                                               .IsError = !st}
                 .ToEvent());
  }
  return st;
}

Status VMGuestCollector::collect(const Context& ctx, collect::Sink& sink, std::string& targetOS) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  const reporter::ReporterPtr rep = reporter::FromContextOrDiscard(ctx);

  // Connect must come first: every later step uses vsphereClient_ and vmClient_, which it sets.
  if (Status st = Connect(ctx); !st) return st;

  auto info = vsphereClient_->VCInfo();
  if (!info) return info.error();
  if (Status st = access_.CheckVCVersion(*info); !st) return st;

  auto vm = vsphereClient_->FetchVMInfo(ctx, vsphere::EncodeVMName(vmurl_->MORefOrName));
  if (!vm) return vm.error();
  // With vCenter UUID "u1" and a VM object of type "VirtualMachine" and value "vm-42", the
  // fingerprint is "u1--VirtualMachine:vm-42".
  const std::string fingerprint = info->UUID + "--" + vm->Obj.Type + ":" + vm->Obj.Value;

  targetOS = vmClient_->GuestFamily();
  const bool windows = targetOS == kWindowsFamily;

  auto dir = vmClient_->CreateTemporaryDirectory(ctx);
  if (!dir) {
    reportError(ctx, dir.error(), "create_tmp_dir");
    return Errorf("creating temporary directory on guest: %v", dir.error());
  }
  // Removed on every way out, under a context of its own (also after a cancellation).
  struct Cleanup {
    // Holds references to ctx and the directory string, both of which outlive the guard. It runs
    // when collect returns, which is before Collect's logout resets vmClient_.
    VMGuestCollector* self;
    const Context& ctx;
    const std::string& dir;
    ~Cleanup() {
      // The logger, analytics sink and action ID are copied onto a fresh background context, so a
      // cancelled ctx cannot abort the delete and its error event still carries the action ID.
      Context c = applogger::NewContext(Background(), applogger::FromContextOrDiscard(ctx));
      c = analyticsctx::NewContext(c, analyticsctx::FromContextOrDiscard(ctx));
      c = uuidctx::NewContext(c, uuidctx::FromContextOrEmpty(ctx));
      auto [cctx, cancel] = WithTimeout(c, kCleanupTimeout);
      if (Status st = self->vmClient_->DeleteDirectory(cctx, dir, true); !st) {
        self->reportError(cctx, st.error(), "delete_tmp_dir");
      }
      cancel();
    }
  } cleanup{this, ctx, *dir};

  std::unique_ptr<guestOperationProvider> provider;
  if (windows) {
    provider = std::make_unique<WindowsGuestProvider>(
        *vmClient_, windowsPath(joinPath(*dir, conf_.windowsScriptBasename)),
        windowsPath(joinPath(*dir, conf_.windowsOutputFileBasename)));
  } else {
    provider = std::make_unique<PosixGuestProvider>(
        *vmClient_, joinPath(*dir, conf_.linuxScriptBasename),
        joinPath(*dir, conf_.linuxOutputFileBasename), conf_.runScriptWithLowPriority,
        conf_.network);
  }

  rep->Raw("Uploading collect script...");
  {
    // A script path in the URL replaces the built-in script; a failure to read it is reported
    // under the upload stage as if the upload had failed.
    Result<std::string> script =
        !vmurl_->CollectScriptPath.empty() ? appfolder::ReadCollectScript(vmurl_->CollectScriptPath)
        : Result<std::string>(windows ? conf_.windowsScript : conf_.linuxScript);
    Status st = script ? provider->UploadScript(ctx, *script) : Status(script.error());
    if (!st) {
      reportError(ctx, st.error(), "upload_collect_script");
      return Errorf("uploading collect script: %v", st.error());
    }
  }
  rep->Success("Uploaded collect script");

  rep->Raw("Running collect script...");
  // The provider builds the guest command from conf_; on Windows an unsafe temporary path fails
  // here.
  auto ran = provider->RunScript(ctx, conf_);
  if (!ran) {
    reportError(ctx, ran.error(), "run_collect_script");
    log.Debug("running collect script", "error", ran.error().Message(), "stdout", "", "stderr", "");
    return Errorf("running collection script: %v, stderr: %s", ran.error(), "");
  }
  rep->Success("Collect script ran successfully");
  // The script's output is shown only after a successful run; on failure it travels inside the
  // error text built by runWithRetry.
  rep->Info(Sprintf("STDOUT: %s", ran->Stdout));
  rep->Info(Sprintf("STDERR: %s", ran->Stderr));

  rep->Raw("Downloading collected data...");
  auto data = provider->DownloadScriptOutput(ctx);
  if (!data) {
    reportError(ctx, data.error(), "download_collect_script");
    return Errorf("downloading collect script output: %v", data.error());
  }
  rep->Success("Downloaded collected data");

  // The data item type follows the same Windows test that chose the provider.
  const std::string_view type = windows ? dataitem::kGuestWindows : dataitem::kGuestLinux;
  return sink.WithFingerprint(ctx, fingerprint, [&](collect::FingerprintedCollectSink& fs) {
    // The URL combines the vCenter and VM parts, and the archive's bytes are copied into the item.
    dataitem::RawDataItemPtr rdi = dataitem::NewRawDataItem(
        asseturl::NewMultiPartURL(vcenterurl_, vmurl_), type, Bytes(data->begin(), data->end()));
    fs.AddRDI(ctx, rdi, {});
    return Ok();
  });
}

Result<std::shared_ptr<VMGuestCollector>> NewVMGuestCollector(const dataitem::URLPtr& url,
                                                              VSphereAccess access) {
  auto refuse = [&] {
    return Errorf("unexpected uri: %s, expected schemes to be one of: %v",
                  url ? url->String() : std::string(), guestSchemes());
  };
  // A null URL or one whose schemes are not among guestSchemes() is refused with the same message
  // as a wrongly typed part.
  if (!url || !collect::IsSupportedScheme(url->Schemes(), guestSchemes())) return refuse();
  // The first URL part must be the vCenter URL and the last the VM URL; either cast failing
  // refuses the URL.
  auto vc = std::dynamic_pointer_cast<const vcenter::URL>(url->Parts.front());
  auto vm = std::dynamic_pointer_cast<const vcenter::VMURL>(url->LastPart());
  if (!vc || !vm) return refuse();
  return std::make_shared<VMGuestCollector>(std::move(vc), std::move(vm), std::move(access));
}

// Sets the folder used by appfolder, which ReadCollectScript reads custom script paths from.
void SetApplicationFolder(std::string dir) { appfolder::SetApplicationFolder(std::move(dir)); }

void Register() {
  static std::once_flag once;
  // call_once registers the factory a single time even if Register is called repeatedly or from
  // several threads.
  std::call_once(once, [] {
    collect::RegisterCollector(
        guestSchemes(), [](const dataitem::URLPtr& url) -> Result<std::shared_ptr<collect::Collector>> {
          auto c = NewVMGuestCollector(url);
          if (!c) return c.error();
          return std::shared_ptr<collect::Collector>(std::move(*c));
        });
  });
}

}  // namespace kavet::vmguestcollector
