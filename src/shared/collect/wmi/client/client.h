// The WMI interfaces of Windows guest collection. `contract::Client` is one authenticated WMI
// connection to one guest, as the collectors and the connectivity check see it; `ScriptClient`
// is the subset the registry transfer channel uses. Below them sits a thin session layer
// (`Locator` and `Services`): what a WMI scripting connection offers (namespaces, class
// instances with variant values, StdRegProv and Win32_Process methods with their return codes).
// `client::New` builds the one `Client` implementation over a `Locator`, so the texts and rules
// of the client live in one place; a COM locator on Windows, the stand-in of src/platform/ on
// Linux and test doubles each implement only `Locator`/`Services`.
// Thread safety: a client and its sessions belong to the thread that made them (the WMI pool
// runs each job, from New to Close, on one worker thread); none of these types is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavet::contract {

// The one failure that means the guest was not reachable over WMI at all: the connection to
// the "root\cimv2" namespace failed. Callers test for it by kind through the wrapping chain.
class ConnectionError : public WrappingError {
 public:
  explicit ConnectionError(Error err)
      : WrappingError("WMI connectivity failure: " + err.Message(), {err}), err_(err) {}
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

inline Error MakeConnectionError(Error err) { return MakeError<ConnectionError>(std::move(err)); }

// A table of texts: the first row is the header, each further row has one text per column.
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// What the registry transfer channel needs of a client. All registry calls are under
// HKEY_LOCAL_MACHINE.
class ScriptClient {
 public:
  virtual ~ScriptClient() = default;

  // The bytes of the binary value; an empty list (no error) when the value holds no array.
  virtual Result<std::vector<std::uint8_t>> RetrieveTargetMachineRegistryKey(
      const Context& ctx, const std::string& keyPath, const std::string& valueName) = 0;
  // Starts the command line on the guest and waits until the process has ended. The exit code
  // is not read: success means only that the process was created and is gone.
  virtual Status RunOnMachine(const Context& ctx, const std::string& command) = 0;
  // Writes the bytes as a REG_BINARY value.
  virtual Status SetTargetMachineRegistryKey(const Context& ctx, const std::string& keyPath,
                                             const std::string& valueName,
                                             const std::vector<std::uint8_t>& data) = 0;
  // false (no error) when the key or its path does not exist.
  virtual Result<bool> TargetMachineRegistryKeyExists(const Context& ctx,
                                                      const std::string& keyPath) = 0;
};

// The whole client. Operations besides Close take the context first and return its error as
// soon as it has ended (checked before every call to the guest).
class Client : public ScriptClient {
 public:
  virtual void Close() = 0;
  // One row per direct subkey of keyPath that has values: the named string values in field
  // order ("" where missing). Header row = fields.
  virtual Result<Rows> InstalledApplicationsFromRegistry(
      const Context& ctx, const std::string& keyPath, const std::vector<std::string>& fields) = 0;
  // Header "InstanceID", "SKUName", "Edition", then one row per SQL Server instance.
  virtual Result<Rows> SQLServerFromRegistry(const Context& ctx, const std::string& keyPath) = 0;
  // "SELECT f1,f2 FROM className" in the namespace ("" = "root\cimv2"). Header row = fields;
  // no rows at all for a null query result.
  virtual Result<Rows> WMIObject(const Context& ctx, const std::string& nameSpace,
                                 const std::string& className,
                                 const std::vector<std::string>& fields) = 0;
};

// Makes a connected client for one guest (host, user name, password). A failure to reach
// "root\cimv2" is a ConnectionError. The pool calls it on the worker thread that runs the job.
using ClientFactory = std::function<Result<std::unique_ptr<Client>>(
    const Context& ctx, const std::string& host, const std::string& user,
    const std::string& password)>;

}  // namespace kavet::contract

namespace kavet::client {

// A WMI variant: empty/null, a boolean, an integer, a real, a text, or an array of those.
// WMI delivers 64-bit integers and date-times as texts.
using Scalar = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
struct Variant {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<Scalar>> v;

  Variant() = default;
  Variant(std::monostate) {}                           // NOLINT: null
  Variant(bool b) : v(b) {}                            // NOLINT
  Variant(std::int64_t i) : v(i) {}                    // NOLINT
  Variant(int i) : v(static_cast<std::int64_t>(i)) {}  // NOLINT
  Variant(double d) : v(d) {}                          // NOLINT
  Variant(std::string s) : v(std::move(s)) {}          // NOLINT
  Variant(const char* s) : v(std::string(s)) {}        // NOLINT
  Variant(std::vector<Scalar> a) : v(std::move(a)) {}  // NOLINT

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  bool IsArray() const { return std::holds_alternative<std::vector<Scalar>>(v); }
  const std::vector<Scalar>* Array() const { return std::get_if<std::vector<Scalar>>(&v); }
};

// The text of a variant: "" for null; integers in decimal; booleans "true"/"false"; texts
// unchanged; arrays as their elements' texts joined by ";". (client.cpp)
std::string VariantToString(const Variant& value);

// StdRegProv and Win32_Process return codes the client gives meaning to.
inline constexpr std::int32_t kRegSuccess = 0;
inline constexpr std::int32_t kRegFileNotFound = 2;  // the key does not exist
inline constexpr std::int32_t kRegPathNotFound = 3;  // a key on the path does not exist
inline constexpr std::int32_t kRegAccessDenied = 5;
inline constexpr std::int32_t kProcessAccessDenied = 2;
inline constexpr std::int32_t kProcessPathNotFound = 9;

// The operating system's message for a registry return code ("The system cannot find the file
// specified." for 2; "" for a code it does not know). (client.cpp)
std::string SystemErrorText(std::int32_t code);

// The outcome of one class method call that returned: its 32-bit return value and the value
// of its output argument (null when it has none or the provider left it empty). A call that
// failed as a call is an Error instead.
struct MethodResult {
  std::int32_t ReturnValue = 0;
  Variant Out;
};

// What Win32_Process.Create gave back.
struct ProcessCreated {
  std::int32_t ReturnValue = 0;
  std::uint32_t ProcessId = 0;
};

// One connected namespace of a guest (an SWbemServices object). Class methods are called only
// on the "root\cimv2" session. The hive of every StdRegProv call is HKEY_LOCAL_MACHINE.
class Services {
 public:
  virtual ~Services() = default;

  // The instances of className, each as the values of fields in order; nullopt for a null
  // query result. query is the WQL text ("SELECT f1,f2 FROM className"), for sessions that
  // run text. A property the class lacks is an error.
  virtual Result<std::optional<std::vector<std::vector<Variant>>>> ExecQuery(
      const Context& ctx, const std::string& query, const std::string& className,
      const std::vector<std::string>& fields) = 0;

  // StdRegProv.SetBinaryValue(hive, key, name, bytes).
  virtual Result<MethodResult> SetBinaryValue(const Context& ctx, const std::string& key,
                                              const std::string& name,
                                              const std::vector<std::uint8_t>& data) = 0;
  // StdRegProv.GetBinaryValue(hive, key, name, out uValue): Out an array of byte integers.
  virtual Result<MethodResult> GetBinaryValue(const Context& ctx, const std::string& key,
                                              const std::string& name) = 0;
  // StdRegProv.EnumKey(hive, key, out sNames): Out an array of subkey names (null when none).
  virtual Result<MethodResult> EnumKey(const Context& ctx, const std::string& key) = 0;
  // StdRegProv.EnumValues(hive, key, out sNames): Out an array of value names (null when none).
  virtual Result<MethodResult> EnumValues(const Context& ctx, const std::string& key) = 0;
  // StdRegProv.GetStringValue(hive, key, name, out sValue): Out a text.
  virtual Result<MethodResult> GetStringValue(const Context& ctx, const std::string& key,
                                              const std::string& name) = 0;

  // Win32_Process.Create(commandLine, null, null, out ProcessId).
  virtual Result<ProcessCreated> CreateProcess(const Context& ctx,
                                               const std::string& commandLine) = 0;
  // Get("Win32_Process.Handle=\"<pid>\"") succeeded: the process still runs. Any failure
  // counts as ended.
  virtual bool IsProcessRunning(const Context& ctx, std::uint32_t pid) = 0;
};

// Connects to namespaces of guests (the SWbemLocator). A failure is returned as the session's
// own error (for example "Access is denied." or "The RPC server is unavailable."); the client
// wraps it.
class Locator {
 public:
  virtual ~Locator() = default;
  virtual Result<std::unique_ptr<Services>> ConnectServer(const Context& ctx,
                                                          const std::string& host,
                                                          const std::string& nameSpace,
                                                          const std::string& user,
                                                          const std::string& password) = 0;
};

// Connects a client: "root\cimv2" (its failure a ConnectionError) and "Root\StandardCimv2"
// (its failure only logged). (client.cpp)
Result<std::unique_ptr<contract::Client>> New(const Context& ctx, Locator& locator,
                                              const std::string& host, const std::string& user,
                                              const std::string& password);

// A ClientFactory over a shared locator. (client.cpp)
contract::ClientFactory FactoryFor(std::shared_ptr<Locator> locator);

}  // namespace kavet::client
