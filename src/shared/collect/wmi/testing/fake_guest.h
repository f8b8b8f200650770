// FakeWmiGuest: a Windows guest as the WMI session layer sees it, for tests and the developer
// driver. It is a client::Locator, so the real client (client::New, client::FactoryFor) runs
// against it: namespaces with class instances (variant values, arrays, null), an HKLM key tree
// with REG_SZ and REG_BINARY values and StdRegProv's return codes, and a Win32_Process.Create
// that interprets the command lines of the registry transfer channel as cmd.exe and Windows
// PowerShell would, down to the collection script's run, which writes a Windows collection
// archive and the script's console output into the guest's file system. A command line the
// fake does not understand is refused (Create fails) and listed in Problems(), so that a wrong
// template fails the test that sent it. Faults inject the guests' own error texts.
// Thread safety: every member may be called from any thread; the pool's workers share a guest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/wmi/client/client.h"

namespace kavet::wmi::testing {

// The guests' texts of the two failures callers branch on.
inline constexpr std::string_view kAccessDenied = "Access is denied.";
inline constexpr std::string_view kRPCServerUnavailable = "The RPC server is unavailable.";

// What StdRegProv returns for a value of another type than the method reads.
inline constexpr std::int32_t kRegTypeMismatch = static_cast<std::int32_t>(0x80041005u);
// What Get*Value returns when the key exists but the value does not (RegQueryValueEx's
// ERROR_FILE_NOT_FOUND, passed through).
inline constexpr std::int32_t kRegValueNotFound = 2;

// A registry value of the guest.
struct RegValue {
  enum class Type { kString, kBinary };
  Type type = Type::kString;
  std::string data;  // the text (REG_SZ) or the bytes (REG_BINARY)
};

// The command lines of the registry transfer channel, as the guest tells them apart.
enum class Step {
  kCreateKey,         // Powershell -EncodedCommand (the volatile key), alone
  kMakeFolder,        // cmd: mkdir, the folder's ACL, the key command
  kRegistryToFile,    // cmd: Powershell writes the script value into the script file
  kRun,               // cmd: the job that runs the script, its output into the output value
  kResultToRegistry,  // cmd: Powershell writes the result archive into the result value
  kCleanUp,           // cmd: Powershell removes the folder and the three values
};
// "create-key", "make-folder", "registry-to-file", "run", "result-to-registry", "clean-up".
std::string_view StepName(Step step);
std::optional<Step> ParseStep(std::string_view name);

// An injected failure. A fault matches a call when its op is the call's and every filter that is
// set matches (names compare without case; a value or key filter ending in "*" is a prefix).
//   op "connect":   ConnectServer (filter nameSpace)
//   op "query":     ExecQuery (filters nameSpace, className)
//   op "SetBinaryValue", "GetBinaryValue", "EnumKey", "EnumValues", "GetStringValue":
//                   the StdRegProv method (filters key, value)
//   op "CreateProcess": Win32_Process.Create (filter step)
// The call then fails with `error`, or returns `returnValue`; for CreateProcess `guestFailure`
// lets the process start and end while the command does nothing on the guest.
struct Fault {
  std::string op{};
  std::string nameSpace{}, className{}, key{}, value{};
  std::optional<Step> step{};
  std::string error{};
  std::optional<std::int32_t> returnValue{};
  bool guestFailure = false;
  int count = -1;  // how many matching calls it hits; -1 every one
};

// How the collection script behaves when the run step starts it.
struct ScriptBehaviour {
  int runSeconds = 40;            // longer than Wait-Job's -Timeout: nothing received, no archive
  bool zipUnavailable = false;    // no .NET zip support: the tar.gz fallback
  bool compressionFails = false;  // the gzip step fails: the .tar stays
  bool administrator = true;      // the connecting user holds the administrator role
  std::string firmware = "UEFI";  // %firmware_type%
  int numaNodes = 1;
  std::string psVersion = "5.1.17763.1";
  bool bitLocker = false;  // Get-BitLockerVolume exists (no volumes are listed)
  // Cloud metadata the guest's instance service answers (empty: not such an instance).
  std::string awsInstanceId{}, awsIdentityDocument{}, azureVmId{}, velmoraId{}, velmoraName{};
};

// One command line the guest received.
struct CommandRecord {
  std::string commandLine;
  std::optional<Step> step;  // nullopt when it was refused
  std::string problem;       // why it was refused
};

// One run of a collection script by the run step.
struct ScriptRun {
  std::string scriptPath;
  std::vector<std::string> arguments;
  bool performance = false;
  bool timedOut = false;
  std::string archivePath;  // "" when no archive was left
  std::string output;       // the console output the job gave
};

// The access a folder or key grants: account names ("BUILTIN\Administrators",
// "NT AUTHORITY\SYSTEM", "BUILTIN\Users", ...), inherited entries included.
using Access = std::vector<std::string>;

class FakeWmiGuest final : public client::Locator,
                           public std::enable_shared_from_this<FakeWmiGuest> {
 public:
  // Make it with std::make_shared: sessions and factories hold the guest.
  // A guest with the namespaces "root\cimv2" and "Root\StandardCimv2", the keys SOFTWARE and
  // SYSTEM, and the folders C:\Windows\system32, C:\temp and the user's temporary folder.
  FakeWmiGuest(std::string host, std::string user, std::string password);
  ~FakeWmiGuest() override;

  // The JSON description (testdata/guest.json is a whole one); unknown members are errors:
  //   {"host": H, "user": U, "password": P,          the only credentials the guest accepts
  //    "time": RFC 3339, "utcOffsetMinutes": N,       the guest's clock (default: real time, UTC)
  //    "namespaces": {NS: {CLASS: [{PROP: VALUE}]     instances; VALUE null, bool, number,
  //                        | {"properties": [..], "instances": [..], "nullResult": B}}},
  //                                                   text or a list (64-bit numbers as texts)
  //    "registry": {KEY: {NAME: "text" | {"binary": base64}}},  keys below HKLM
  //    "script": {ScriptBehaviour's members; "cloud": {"awsInstanceId": .., ...}},
  //    "faults": [{Fault's members; "namespace", "class", "step": StepName}],
  //    "description": any text}
  // Listing "namespaces" replaces the default ones; "root\cimv2" always exists.
  static Result<std::shared_ptr<FakeWmiGuest>> FromJSON(std::string_view text);

  const std::string& Host() const { return host_; }
  const std::string& User() const { return user_; }

  // client::Locator. A host other than Host() is "The RPC server is unavailable.", a wrong
  // user or password "Access is denied.", a namespace the guest lacks "Invalid namespace".
  Result<std::unique_ptr<client::Services>> ConnectServer(const Context& ctx,
                                                          const std::string& host,
                                                          const std::string& nameSpace,
                                                          const std::string& user,
                                                          const std::string& password) override;

  // A client factory over this guest (client::FactoryFor).
  contract::ClientFactory Factory();

  // ---- setting the guest up
  void AddNamespace(const std::string& nameSpace);
  void RemoveNamespace(const std::string& nameSpace);
  // Declares a class with its properties (in Export-Csv order); instances may be added later.
  void AddClass(const std::string& nameSpace, const std::string& className,
                std::vector<std::string> properties);
  // Adds an instance; properties it names that the class lacks are added to the class.
  void AddInstance(const std::string& nameSpace, const std::string& className,
                   std::vector<std::pair<std::string, client::Variant>> values);
  // The class's ExecQuery gives a null result.
  void SetNullResult(const std::string& nameSpace, const std::string& className, bool null);
  // Creates the key and its parents (not volatile).
  void CreateKey(const std::string& keyPath);
  void SetValue(const std::string& keyPath, const std::string& name, RegValue value);
  void AddFault(Fault fault);
  void SetScriptBehaviour(ScriptBehaviour behaviour);
  // Called with every command line before the guest runs it, outside the guest's lock (a test
  // may block here to hold a pool worker).
  void SetCommandHook(std::function<void(const Context&, const std::string&)> hook);
  // The guest's clock: the collection time written into archives (default: the real clock).
  void SetTime(std::optional<std::int64_t> unixSeconds, int utcOffsetMinutes = 0);

  // ---- looking at the guest
  std::vector<CommandRecord> Commands() const;
  // The command lines and scripts the guest refused to understand; empty in a correct run.
  std::vector<std::string> Problems() const;
  // What the guest's shells printed as errors (a missing file, a missing value, ...).
  std::vector<std::string> GuestErrors() const;
  std::vector<ScriptRun> ScriptRuns() const;
  bool KeyExists(const std::string& keyPath) const;
  bool KeyVolatile(const std::string& keyPath) const;
  Access KeyAccess(const std::string& keyPath) const;
  std::optional<RegValue> Value(const std::string& keyPath, const std::string& name) const;
  std::vector<std::string> ValueNames(const std::string& keyPath) const;
  bool PathExists(const std::string& path) const;
  std::optional<std::string> FileContent(const std::string& path) const;
  Access PathAccess(const std::string& path) const;
  // Every file and folder below root (its full paths, sorted), root excluded.
  std::vector<std::string> PathsBelow(const std::string& root) const;

  struct State;  // the guest's whole state, shared with the shell interpreter

 private:
  class Session;

  std::string host_, user_, password_;
  std::unique_ptr<State> state_;
};

// Reads a guest description file (FakeWmiGuest::FromJSON); errors name the file.
Result<std::shared_ptr<FakeWmiGuest>> LoadFakeWmiGuest(const std::string& path);

// A tar of the layout the Windows scripts' own writer produces: per file a ustar header (mode
// 000777, octal size without leading zeros, checksum as six octal digits and two NULs, "ustar\0"
// "00"), names with "\" separators split at the first "\" of their last 100 characters, no
// folder entries, 1024 NULs at the end. A name that cannot be stored is an error.
Result<std::string> WriteWindowsTar(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kavet::wmi::testing
