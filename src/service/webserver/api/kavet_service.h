// The server side of the management API: the interface KavetServiceServer that the API
// handlers implement (one operation per method), the service's method table with its
// per-method handler glue, a default server that answers UNIMPLEMENTED unless a handler was
// installed, and the start-up registration of the schema.
// The API is reached only through its HTTP routes, which call the operations in process; the
// method table and the default server are the form in which an RPC server would serve it.
// Thread safety: the table and the registry are read-only after RegisterKavetService(); a
// default server's handlers are installed before it answers calls.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "service/webserver/api/messages.h"
#include "service/webserver/api/service_methods.h"

namespace kavet::api {

inline constexpr std::string_view kKavetServiceName =
    "cloud.onboarding.kavet.service.api.KavetService";

// "/cloud.onboarding.kavet.service.api.KavetService/" followed by the method's name.
std::string FullMethodName(std::string_view method);

// The method of each request type: its name and its response type.
template <class Request>
struct MethodOf;
#define KAVET_API_METHOD_OF(Method, Req, Resp, Verb, Path, Body, Deadline) \
  template <>                                                             \
  struct MethodOf<Req> {                                                  \
    using Response = Resp;                                                \
    static constexpr std::string_view kName = #Method;                    \
  };
KAVET_SERVICE_METHODS(KAVET_API_METHOD_OF)
#undef KAVET_API_METHOD_OF

template <class Request>
using ResponseOf = typename MethodOf<Request>::Response;

// The signature of a method's operation, as a handler that answers it.
template <class Request>
using MethodFunc = std::function<Result<ResponseOf<Request>>(const Context&, const Request&)>;

// One operation per method, in alphabetical order; each gives the response message or an
// error, a status error (base/status.h) carrying a canonical code when it is the API's answer.
class KavetServiceServer {
 public:
  virtual ~KavetServiceServer() = default;

#define KAVET_API_DECLARE_OPERATION(Method)                               \
  virtual Result<ResponseOf<Method##Request>> Method(const Context& ctx, \
                                                     const Method##Request& req) = 0;
  KAVET_SERVICE_METHOD_NAMES_SORTED(KAVET_API_DECLARE_OPERATION)
#undef KAVET_API_DECLARE_OPERATION
};

// ---- The RPC framework's side of a service, as far as the method table needs it.

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// What an interceptor learns about the call.
struct UnaryServerInfo {
  KavetServiceServer* Server = nullptr;
  std::string FullMethod;
};
// The continuation an interceptor calls: runs the operation on the request it is given,
// which must be of the method's request type (another type fails with INTERNAL).
using UnaryHandler = std::function<Result<MessagePtr>(const Context&, const google::protobuf::Message&)>;
using UnaryServerInterceptor = std::function<Result<MessagePtr>(
    const Context&, const google::protobuf::Message& req, const UnaryServerInfo&,
    const UnaryHandler&)>;
// Fills a request message from the call's payload.
using DecodeFunc = std::function<Status(google::protobuf::Message&)>;
// The handler glue of one method: decodes a new request with `decode` (an error ends the call
// before the server is reached), then calls the server's operation, through `interceptor`
// when one is given (it may be null). Results and errors come back unchanged.
using MethodHandler = Result<MessagePtr> (*)(KavetServiceServer& srv, const Context& ctx,
                                             const DecodeFunc& decode,
                                             const UnaryServerInterceptor* interceptor);

struct MethodDesc {
  std::string_view MethodName;
  MethodHandler Handler;
};
struct StreamDesc {
  std::string_view StreamName;
};
struct ServiceDesc {
  std::string_view ServiceName;
  // The interface a server registered under the table implements.
  std::string_view HandlerType;
  std::span<const MethodDesc> Methods;
  std::span<const StreamDesc> Streams;
  // The schema file, below the source root.
  std::string_view Metadata;
};

// An RPC server that services are registered with.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc& desc, KavetServiceServer& impl) = 0;
};

// A default server as the framework sees it: handlers are installed per method.
class UnimplementedServiceServer {
 public:
  virtual ~UnimplementedServiceServer() = default;
  // Installs `handler` (a MethodFunc<Request> of that method, exactly) for the method named
  // `method_name`; errors: "Unknown method name for service %q: %q", "Invalid handler type
  // for method %q: %T, want %T". The table is unchanged on an error.
  virtual Status SetMethodHandler(std::string_view method_name, std::any handler) = 0;
};

// ---- The method table and its handler glue (KavetService_ListAssets_Handler, ...).

#define KAVET_API_DECLARE_HANDLER(Method, ...)                                             \
  Result<MessagePtr> KavetService_##Method##_Handler(KavetServiceServer& srv,              \
                                                     const Context& ctx,                   \
                                                     const DecodeFunc& decode,             \
                                                     const UnaryServerInterceptor* interceptor);
KAVET_SERVICE_METHODS(KAVET_API_DECLARE_HANDLER)
#undef KAVET_API_DECLARE_HANDLER

extern const ServiceDesc KavetService_ServiceDesc;

// ---- The default server.

// Answers every method through the handler installed for it, or with UNIMPLEMENTED
// "method %q not implemented". Each instance has its own handler table.
class UnimplementedKavetServiceServer : public KavetServiceServer,
                                        public UnimplementedServiceServer {
 public:
  Status SetMethodHandler(std::string_view method_name, std::any handler) override;

#define KAVET_API_OVERRIDE_OPERATION(Method) \
  Result<ResponseOf<Method##Request>> Method(const Context& ctx, const Method##Request& req) override;
  KAVET_SERVICE_METHOD_NAMES_SORTED(KAVET_API_OVERRIDE_OPERATION)
#undef KAVET_API_OVERRIDE_OPERATION

 private:
  template <class Request>
  Result<ResponseOf<Request>> Answer(const Context& ctx, const Request& req) const;
  static Error NotImplemented(std::string_view method);
  const std::any* Find(std::string_view method) const;

  std::map<std::string, std::any, std::less<>> handlers_;
};

std::unique_ptr<UnimplementedServiceServer> NewUnimplementedKavetServiceServer();

// Registers KavetService_ServiceDesc with `srv` on `s`; `srv` must be a KavetServiceServer.
Status registerUnimplementedKavetServiceServer(ServiceRegistrar& s, UnimplementedServiceServer& srv);

// ---- Process-wide registration.

// The framework's table of default servers, by service name.
struct UnimplementedServiceRecord {
  std::function<std::unique_ptr<UnimplementedServiceServer>()> Create;
  std::function<Status(ServiceRegistrar&, UnimplementedServiceServer&)> Register;
  // Registration under another service name; not offered.
  std::function<Status(ServiceRegistrar&, UnimplementedServiceServer&, std::string_view)> RegisterAs;
};
// Adds or replaces the record of `service`.
void RecordUnimplementedService(std::string service, UnimplementedServiceRecord record);
// The record of `service`, or null.
const UnimplementedServiceRecord* FindUnimplementedService(std::string_view service);

// ---- Enumeration tables and runtime type records.

// The runtime type records of the schema, reserved and filled by the start-up registration in
// the flattened order: the top-level enumerations, then each message's nested ones; the
// top-level messages, then each message's nested ones (the map entry of frames_count last).
struct TypeRecords {
  std::vector<const google::protobuf::EnumDescriptor*> enums;   // 20
  std::vector<const google::protobuf::Descriptor*> messages;    // 140
};
const TypeRecords& RuntimeTypeRecords();

// The number-to-name table of one enumeration, named after it with "_" for the dot
// (VCenter_Status_name); filled at start from the descriptors.
class EnumNameTable {
 public:
  constexpr explicit EnumNameTable(std::string_view enumName) : enum_(enumName) {}
  // The value's name, or none when the number names no value.
  std::optional<std::string_view> Lookup(int32_t number) const;
  const std::map<int32_t, std::string>& Map() const;

 private:
  std::string_view enum_;  // below the package: "VCenter.Status"
};

// The name-to-number table of one enumeration (VCenter_Status_value).
class EnumValueTable {
 public:
  constexpr explicit EnumValueTable(std::string_view enumName) : enum_(enumName) {}
  std::optional<int32_t> Lookup(std::string_view name) const;
  const std::map<std::string, int32_t, std::less<>>& Map() const;

 private:
  std::string_view enum_;
};

// KAVET_API_ENUMS(X): X(TableName, "Dotted.Name") for the 20 enumerations, in record order.
#define KAVET_API_ENUMS(X)                                                     \
  X(CollectionStatus, "CollectionStatus")                                     \
  X(CredentialsTargetType, "CredentialsTargetType")                           \
  X(VCenter_Status, "VCenter.Status")                                         \
  X(Asset_Type, "Asset.Type")                                                 \
  X(Asset_Source, "Asset.Source")                                             \
  X(Asset_GuestCollectionMethod, "Asset.GuestCollectionMethod")               \
  X(Asset_VMwareToolsStatus, "Asset.VMwareToolsStatus")                       \
  X(DaySchedule_DayOfWeek, "DaySchedule.DayOfWeek")                           \
  X(CollectionsScanReport_SendStatus, "CollectionsScanReport.SendStatus")     \
  X(IPRange_ScanStatus, "IPRange.ScanStatus")                                 \
  X(RangeScanResult_ScanResult, "RangeScanResult.ScanResult")                 \
  X(RangeScanResult_ValidationFailureReason, "RangeScanResult.ValidationFailureReason") \
  X(CollectionsScanReportsFilter_CollectionType, "CollectionsScanReportsFilter.CollectionType") \
  X(AssetsSortOrder_Column, "AssetsSortOrder.Column")                         \
  X(CredentialsSortOrder_Column, "CredentialsSortOrder.Column")               \
  X(Report_ReportStatus, "Report.ReportStatus")                               \
  X(Report_ReportType, "Report.ReportType")                                   \
  X(ReportsSortOrder_Column, "ReportsSortOrder.Column")                       \
  X(OverviewResponse_TRVCredentialsStatus, "OverviewResponse.TRVCredentialsStatus") \
  X(AWSEntity_Status, "AWSEntity.Status")

#define KAVET_API_DECLARE_ENUM_TABLES(Table, Name) \
  inline constexpr EnumNameTable Table##_name{Name};  \
  inline constexpr EnumValueTable Table##_value{Name};
KAVET_API_ENUMS(KAVET_API_DECLARE_ENUM_TABLES)
#undef KAVET_API_DECLARE_ENUM_TABLES

// Start-up registration, once per process (later calls do nothing): builds the schema's
// descriptors in the generated pool, so that reflection never builds them on a request, and
// records the default server of KavetService. Call it before the API serves requests.
void RegisterKavetService();

// The schema file's descriptor (registers first when needed).
const google::protobuf::FileDescriptor* KavetServiceFile();

}  // namespace kavet::api
