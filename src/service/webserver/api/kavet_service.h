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

// Start-up registration, once per process (later calls do nothing): builds the schema's
// descriptors in the generated pool, so that reflection never builds them on a request, and
// records the default server of KavetService. Call it before the API serves requests.
void RegisterKavetService();

// The schema file's descriptor (registers first when needed).
const google::protobuf::FileDescriptor* KavetServiceFile();

}  // namespace kavet::api
