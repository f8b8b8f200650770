// The vSphere client: one logged-in session of a vCenter's web-services API (SOAP at "/sdk"),
// the program's only way into vSphere. It finds VMs, reads their properties, reads product
// information of the vCenter and its ESX hosts, queries performance samples and opens the
// guest-operations client of one VM (guest.h). SOAP goes over the project's HTTP client,
// which keeps the session cookie; pugixml parses the answers (in the .cpp files only).
// Thread safety: one Client is shared by the concurrent per-VM tasks of a collection; every
// method may be called from any thread (the one later write, the default datacenter, is
// guarded).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/url.h"
#include "sorvicontracts/payloads.h"
#include "sorvicontracts/vspherevmdata.h"

namespace kavet::vsphere {

namespace internal {
class Soap;
}

class OperationsManagerClient;

// Texts searched for in error texts.
inline constexpr char kInvalidLoginError[] =
    "Cannot complete login due to an incorrect user name or password";
inline constexpr char kLoginFailureError[] = "Login failure";
inline constexpr char kCertificateUnknownAuthorityError[] =
    "tls: failed to verify certificate: x509: certificate signed by unknown authority";
inline constexpr char kUnsupportedTLSError[] = "tls: server selected unsupported protocol version";

inline constexpr char kCertificateWarning[] =
    "Failed to verify the vSphere server certificate.\nTo learn how to manage certificates, see: "
    "https://docs.velmora.example/vsphere/6.7/managing-certificates\nIf you are unable to fix "
    "the certificate, and are willing to accept the security risks, consider specifying the "
    "--insecure flag to skip the TLS certificate check when connecting to vSphere servers.";
inline constexpr char kUnsupportedTLSWarning[] =
    "The vSphere server does not support the minimal secure TLS version 1.2.\nTo perform a "
    "secure discovery to this vSphere, make sure that the server supports at least TLS 1.2. Try "
    "the following:\n- Scan and configure the TLS version supported by the server. See "
    "https://docs.velmora.example/vsphere/8.0/configuring-tls-versions\n- Update the server "
    "version to a minimal version that supports TLS 1.2 by default. See "
    "https://docs.velmora.example/vsphere/6.5/default-tls-cipher-suites\n- For vCenter 5.5, you "
    "can apply a security patch to support TLS 1.2. See "
    "https://docs.velmora.example/kb/vcenter-5.5-tls-1.2-patch";
inline constexpr char kUnsupportedTLSAnalytics[] = "VSphereServerUnsupportedTLSError";

struct ManagedObjectReference {
  std::string Type;
  std::string Value;
  friend bool operator==(const ManagedObjectReference&, const ManagedObjectReference&) = default;
};

// One object's properties as the property collector returns them: Properties holds one child
// element per property, named by it, in the server's XML vocabulary (xsi:type kept).
struct ObjectContent {
  ManagedObjectReference Obj;
  sorvicontracts::XMLElement Properties;

  // The element at a dotted property path ("runtime.powerState"), or nullptr.
  const sorvicontracts::XMLElement* Property(std::string_view path) const;
  // Its text, or "" when absent.
  std::string Text(std::string_view path) const;
};
using VMRecord = ObjectContent;

// "vm %s is offline with power state: %s"
class TurnedOffVMErr : public ErrorNode {
 public:
  TurnedOffVMErr(std::string vm_id, std::string power_state)
      : vmID(std::move(vm_id)), powerState(std::move(power_state)) {}
  std::string Message() const override;
  const std::string vmID;
  const std::string powerState;
};

// The settings New takes; empty texts mean not set.
struct clientParams {
  std::string dc;
  std::string path;
  std::string proxy;
  Duration responseHeaderTimeout{0};  // 0: defaultResponseHeaderTimeout
};
inline constexpr Duration kDefaultResponseHeaderTimeout = std::chrono::hours(2);
// How long a logout on a context of its own may take.
inline constexpr Duration kLogoutTimeout = std::chrono::seconds(10);
using Option = std::function<void(clientParams&)>;
Option SetDC(std::string dc);
Option SetPath(std::string path);
Option SetProxy(std::string proxy);

// One sample series of an entity metric: a counter (by name) and instance.
struct MetricSeries {
  std::string Name;
  std::string Unit;
  std::string Instance;
  std::vector<int64_t> Value;
};
struct PerfSampleInfo {
  Time Timestamp;
  int32_t Interval = 0;
};
// One QueryPerf result in named form.
struct EntityMetric {
  ManagedObjectReference Entity;
  std::vector<PerfSampleInfo> SampleInfo;  // in the server's order
  std::vector<MetricSeries> Value;
};

// The counters queried, in this order.
inline constexpr const char* kCollectionMetrics[] = {
    "cpu.usage.average",
    "mem.usage.average",
    "virtualDisk.numberReadAveraged.average",
    "virtualDisk.numberWriteAveraged.average",
    "net.received.average",
    "net.transmitted.average",
};
inline constexpr int32_t kMaxSamples = 1024;

// A guest login for guest operations.
struct NamePasswordAuthentication {
  std::string Username;
  std::string Password;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The vCenter's product record from the about information of the login, Hostname the
  // address's host without port. "VCInfo: %v" on a version that does not parse.
  Result<sorvicontracts::HostInfo> VCInfo() const;
  // The product record of an ESX host (by HostSystem reference value).
  Result<sorvicontracts::HostInfo> FetchHostInfo(const Context& ctx, const std::string& id);

  // A new container view of all VMs below the path object, else the datacenter, else the root.
  Result<ManagedObjectReference> CreateContainerView(const Context& ctx);
  Result<std::vector<ManagedObjectReference>> ListVMRefs(const Context& ctx);
  Result<std::vector<std::string>> ListVMIDs(const Context& ctx);

  // Whole VM records; `name` decoded.
  Result<std::vector<VMRecord>> FetchMultipleVMs(const Context& ctx,
                                                 const std::vector<ManagedObjectReference>& refs);
  Result<VMRecord> FetchVMInfoFromRef(const Context& ctx, const ManagedObjectReference& ref);
  // By reference value ("vm-42"), reference text ("VirtualMachine:vm-42"), name or path.
  Result<VMRecord> FetchVMInfo(const Context& ctx, const std::string& vm_id);
  // The names from the root down, "/" before each.
  Result<std::string> FetchInventoryPath(const Context& ctx, const ManagedObjectReference& ref);

  Result<std::unique_ptr<OperationsManagerClient>> GetOperationsManagerClient(
      const Context& ctx, const std::string& vm_id, const NamePasswordAuthentication& auth);

  // Whether the vCenter allows one query of the six counters. Never fails.
  bool IsPerformanceQueryEnabled(const Context& ctx);
  // One entity metric per accepted historical interval, from `start`.
  Result<std::vector<EntityMetric>> FetchPerformanceData(const Context& ctx,
                                                         const std::string& vm_id, Time start);

  // Logs out when there is a session; the result is ignored.
  void Teardown(const Context& ctx);
  // The same on a context of its own that keeps ctx's values but not its end, with a deadline of
  // `within`: the session is given back also after ctx has been cancelled.
  void TeardownDetached(const Context& ctx, Duration within = kLogoutTimeout);

  // The endpoint's address with the password shown as "xxxxx".
  std::string RedactedURL() const { return url_.Redacted(); }

  struct ServiceContent;  // internal

 private:
  friend Result<std::unique_ptr<Client>> New(const Context& ctx, const url::URL* u,
                                             bool verify_certificates,
                                             const std::vector<Option>& options);
  friend class OperationsManagerClient;
  Client(url::URL u, std::unique_ptr<internal::Soap> soap, std::unique_ptr<ServiceContent> sc);

  Result<ManagedObjectReference> lookupVM(const Context& ctx, const std::string& vm_id);
  Result<ManagedObjectReference> lookupVMByName(const Context& ctx, const std::string& name);
  Result<ManagedObjectReference> datacenter(const Context& ctx);
  Result<std::vector<ObjectContent>> retrieve(const Context& ctx, const std::string& type,
                                              const std::vector<ManagedObjectReference>& objs,
                                              const std::vector<std::string>& paths);

  url::URL url_;
  std::unique_ptr<internal::Soap> soap_;
  std::unique_ptr<ServiceContent> sc_;
  bool logged_in_ = false;
  std::mutex dc_mu_;
  std::optional<ManagedObjectReference> dc_;
  std::optional<ManagedObjectReference> path_;
};

// Logs in (the address's user information) and finds the datacenter and path of the options.
// A login failure or an untrusted certificate is an AuthenticationError.
Result<std::unique_ptr<Client>> New(const Context& ctx, const url::URL* u,
                                    bool verify_certificates, const std::vector<Option>& options);

// "windowsGuest", "linuxGuest", "otherGuestFamily" or the guest's own family text.
Result<std::string> DetectGuestOSFamily(const VMRecord& vm);

// vSphere keeps "/", "\" and "%" escaped inside names; one pass, lower-case forms only.
std::string EncodeVMName(std::string_view name);
std::string decodeVMName(std::string_view name);

// How lookupVM reads a VM ID: a reference, or a name or path.
std::optional<ManagedObjectReference> parseVMRef(std::string_view vm_id);

// True when the error text holds a login failure or an untrusted certificate.
bool authenticationError(const Error& err);

// The product record of an AboutInfo element ("version: %v", "API version: %v").
Result<sorvicontracts::HostInfo> aboutInfoToHostInfo(const sorvicontracts::XMLElement& about);

}  // namespace kavet::vsphere
