// The VMware Tools guest collector: runs the embedded collection script inside a VM that a
// vCenter manages, through the guest operations of VMware Tools (no network path to the guest
// is needed). It logs in to vSphere, checks the guest login, copies the bash or PowerShell
// script into a temporary guest folder, runs it, downloads the archive it wrote and hands it to
// the sink as one "GuestLinux" or "GuestWindows" item. Registered under ["vcenter",
// "vspherevm"]. A collector serves one Collect (or one Connect) and is used by one task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/collector.h"
#include "shared/collect/vcenter/client/client.h"
#include "shared/collect/vcenter/client/guest.h"
#include "shared/collect/vcenter/url.h"

namespace kavet::vmguestcollector {

// The settings of one collection, fixed when the collector is made.
struct Conf {
  collect::CollectionType collectionType;
  std::string linuxScript;
  std::string linuxScriptBasename;
  std::string linuxOutputFileBasename;
  std::string windowsScript;
  std::string windowsScriptBasename;
  std::string windowsOutputFileBasename;  // the script adds the extension
  bool network = false;
  bool disableCsharpCompilation = false;
  bool runScriptWithLowPriority = false;
};

// The full or the performance settings for the VM URL.
Conf newConf(const vcenter::VMURL& vm);

// The guest operations the collector uses: the vSphere client's OperationsManagerClient, or a
// stand-in in tests.
class GuestOperations {
 public:
  virtual ~GuestOperations() = default;
  virtual Status ValidateCredentials(const Context& ctx) = 0;
  virtual Result<std::string> CreateTemporaryDirectory(const Context& ctx) = 0;
  virtual Status DeleteDirectory(const Context& ctx, const std::string& path, bool recursive) = 0;
  virtual std::string GuestFamily() const = 0;
  virtual Status Upload(const Context& ctx, std::string_view content, const std::string& path,
                        const vsphere::GuestFileAttributes& attrs, bool overwrite) = 0;
  virtual Status Run(const Context& ctx, vsphere::GuestCommand cmd) = 0;
  virtual Result<std::string> Download(const Context& ctx, const std::string& path) = 0;
};

// The GuestOperations of a real guest-operations client.
std::unique_ptr<GuestOperations> WrapOperationsManagerClient(
    std::unique_ptr<vsphere::OperationsManagerClient> c);

// Whether a provider operation is tried again: an error text holding "EOF" (a dropped
// connection), or a VIMError of type "types.InvalidState" anywhere in the chain.
bool retryCondition(const Error& err);

// Five attempts, 3 s apart.
inline constexpr int kProviderAttempts = 5;
inline constexpr Duration kProviderRetryDelay = std::chrono::seconds(3);
// Seconds the PowerShell job is waited for.
inline constexpr int kWindowsScriptTimeoutSeconds = 180;

// The per-OS way of uploading, running and fetching the script's archive. Each operation runs
// under the provider retry policy.
class guestOperationProvider {
 public:
  virtual ~guestOperationProvider() = default;
  virtual Result<std::string> DownloadScriptOutput(const Context& ctx) = 0;
  struct Output {
    std::string Stdout;
    std::string Stderr;
  };
  // On failure the error carries the last attempt's outputs.
  virtual Result<Output> RunScript(const Context& ctx, const Conf& conf) = 0;
  virtual Status UploadScript(const Context& ctx, std::string_view script) = 0;
};

class PosixGuestProvider final : public guestOperationProvider {
 public:
  PosixGuestProvider(GuestOperations& vm, std::string scriptPath, std::string outputFilePath,
                     bool lowPriority, bool network)
      : vmClient_(vm),
        scriptPath_(std::move(scriptPath)),
        outputFilePath_(std::move(outputFilePath)),
        lowPriority_(lowPriority),
        network_(network) {}
  Result<std::string> DownloadScriptOutput(const Context& ctx) override;
  Result<Output> RunScript(const Context& ctx, const Conf& conf) override;
  Status UploadScript(const Context& ctx, std::string_view script) override;

  // The command RunScript starts: "/bin/bash" with the script's arguments, each quoted.
  vsphere::GuestCommand Command() const;

 private:
  GuestOperations& vmClient_;
  std::string scriptPath_;
  std::string outputFilePath_;
  bool lowPriority_;
  bool network_;
};

class WindowsGuestProvider final : public guestOperationProvider {
 public:
  // Paths with backslashes; the output path without extension.
  WindowsGuestProvider(GuestOperations& vm, std::string scriptPath, std::string outputFilePath)
      : vmClient_(vm), scriptPath_(std::move(scriptPath)), outputFilePath_(std::move(outputFilePath)) {}
  Result<std::string> DownloadScriptOutput(const Context& ctx) override;
  Result<Output> RunScript(const Context& ctx, const Conf& conf) override;
  Status UploadScript(const Context& ctx, std::string_view script) override;

  // The command RunScript starts: "powershell" running the script as a job waited for 180 s.
  // Fails for a path that cmd.exe would act on even inside PowerShell quotes.
  Result<vsphere::GuestCommand> Command(const Conf& conf) const;

 private:
  GuestOperations& vmClient_;
  std::string scriptPath_;
  std::string outputFilePath_;
};

// The archive extensions the Windows scripts may have added, in the order they are tried.
inline constexpr const char* kWindowsOutputExtensions[] = {".zip", ".tar.gz", ".tar"};

// How the collector reaches vSphere. The defaults are the inventory collector's login and
// version check and the client's guest-operations client; tests replace single members.
struct VSphereAccess {
  std::function<Result<std::unique_ptr<vsphere::Client>>(const Context&, const vcenter::URL&)>
      GetClient;
  std::function<Status(const sorvicontracts::HostInfo&)> CheckVCVersion;
  std::function<Result<std::unique_ptr<GuestOperations>>(
      const Context&, vsphere::Client&, const std::string& vmID,
      const vsphere::NamePasswordAuthentication&)>
      OpenGuest;
};
VSphereAccess DefaultVSphereAccess();

class VMGuestCollector final : public collect::Collector {
 public:
  VMGuestCollector(std::shared_ptr<const vcenter::URL> vcenterurl,
                   std::shared_ptr<const vcenter::VMURL> vmurl, VSphereAccess access);
  // Logs out when a login is still open (after a Connect on its own).
  ~VMGuestCollector() override;

  // Logs in and checks the guest login; never logs out (Collect and the destructor do).
  Status Connect(const Context& ctx);
  // Logs out of vSphere now, when logged in, on a context of its own (ctx's logger only) with
  // a deadline of `within`.
  void Logout(const Context& ctx, Duration within);
  // One whole collection; the options are ignored.
  Status Collect(const Context& ctx, collect::Sink& sink,
                 const std::vector<collect::CollectorOption>& opts) override;
  // "not implemented".
  Result<std::shared_ptr<collect::DiagnosticResults>> Diagnose(const Context& ctx) override;
  collect::CollectionType Type() const override { return conf_.collectionType; }

 private:
  Status collect(const Context& ctx, collect::Sink& sink, std::string& targetOS);
  void reportError(const Context& ctx, const Error& err, const std::string& stage) const;
  void logout(const Context& ctx);

  std::shared_ptr<const vcenter::URL> vcenterurl_;
  std::shared_ptr<const vcenter::VMURL> vmurl_;
  VSphereAccess access_;
  std::unique_ptr<vsphere::Client> vsphereClient_;
  std::unique_ptr<GuestOperations> vmClient_;
  Conf conf_;
};

// The collector of a URL whose scheme list is exactly ["vcenter", "vspherevm"]. No network work.
Result<std::shared_ptr<VMGuestCollector>> NewVMGuestCollector(
    const dataitem::URLPtr& url, VSphereAccess access = DefaultVSphereAccess());

// The folder below which a VM URL's CollectScriptPath must lie. Until it is set, the folder is
// $KAVET_APP_DIR, else %ProgramData%/Velmora/kavet. Start-up only.
void SetApplicationFolder(std::string dir);

// Registers NewVMGuestCollector under ["vcenter", "vspherevm"]. Start-up only.
void Register();

}  // namespace kavet::vmguestcollector
