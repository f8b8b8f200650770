#include "service/webserver/api/kavet_service.h"

#include <mutex>
#include <typeinfo>
#include <utility>

#include "base/format.h"
#include "base/status.h"

namespace kavet::api {

std::string FullMethodName(std::string_view method) {
  std::string out = "/";
  out += kKavetServiceName;
  out += '/';
  out += method;
  return out;
}

namespace {

using google::protobuf::Message;

// Runs one method's operation on a request of its type; the only per-method code of the glue.
using Invoke = Result<MessagePtr> (*)(KavetServiceServer& srv, const Context& ctx,
                                      const Message& req);

Error WrongRequestType(std::string_view method, const Message& got,
                       const google::protobuf::Descriptor* want) {
  return Statusf(StatusCode::kInternal, "%s: request of type %s, want %s", method,
                 got.GetTypeName(), want->full_name());
}

template <class Request, auto Op>
Result<MessagePtr> InvokeOperation(KavetServiceServer& srv, const Context& ctx,
                                   const Message& req) {
  const auto* typed = dynamic_cast<const Request*>(&req);
  if (typed == nullptr) {
    return WrongRequestType(MethodOf<Request>::kName, req, Request::descriptor());
  }
  Result<ResponseOf<Request>> resp = (srv.*Op)(ctx, *typed);
  if (!resp) return resp.error();
  return MessagePtr(std::make_unique<ResponseOf<Request>>(std::move(*resp)));
}

// The glue shared by every method; see MethodHandler.
Result<MessagePtr> HandleUnary(KavetServiceServer& srv, const Context& ctx, Message& req,
                               std::string_view method, Invoke invoke, const DecodeFunc& decode,
                               const UnaryServerInterceptor* interceptor) {
  if (decode) {
    if (Status st = decode(req); !st) return st.error();
  }
  if (interceptor == nullptr || !*interceptor) return invoke(srv, ctx, req);
  UnaryHandler next = [&srv, invoke](const Context& c, const Message& m) {
    return invoke(srv, c, m);
  };
  return (*interceptor)(ctx, req, UnaryServerInfo{&srv, FullMethodName(method)}, next);
}

}  // namespace

#define KAVET_API_DEFINE_HANDLER(Method, Req, ...)                                            \
  Result<MessagePtr> KavetService_##Method##_Handler(KavetServiceServer& srv,                 \
                                                     const Context& ctx,                      \
                                                     const DecodeFunc& decode,                \
                                                     const UnaryServerInterceptor* interceptor) { \
    Req req;                                                                                  \
    return HandleUnary(srv, ctx, req, #Method, &InvokeOperation<Req, &KavetServiceServer::Method>, \
                       decode, interceptor);                                                  \
  }
KAVET_SERVICE_METHODS(KAVET_API_DEFINE_HANDLER)
#undef KAVET_API_DEFINE_HANDLER

namespace {

#define KAVET_API_METHOD_DESC(Method, ...) {#Method, &KavetService_##Method##_Handler},
constexpr MethodDesc kMethods[] = {KAVET_SERVICE_METHODS(KAVET_API_METHOD_DESC)};
#undef KAVET_API_METHOD_DESC

// The handler type each method accepts, in schema order.
struct HandlerType {
  std::string_view method;
  const std::type_info& type;
};
#define KAVET_API_HANDLER_TYPE(Method, Req, ...) {#Method, typeid(MethodFunc<Req>)},
const HandlerType kHandlerTypes[] = {KAVET_SERVICE_METHODS(KAVET_API_HANDLER_TYPE)};
#undef KAVET_API_HANDLER_TYPE

}  // namespace

const ServiceDesc KavetService_ServiceDesc = {
    .ServiceName = kKavetServiceName,
    .HandlerType = "KavetServiceServer",
    .Methods = kMethods,
    .Streams = {},
    .Metadata = "service/webserver/api/service.proto",
};

// ---- The default server.

Status UnimplementedKavetServiceServer::SetMethodHandler(std::string_view method_name,
                                                         std::any handler) {
  for (const HandlerType& h : kHandlerTypes) {
    if (h.method != method_name) continue;
    if (handler.type() != h.type) {
      const std::string given =
          handler.has_value() ? fmtinternal::DemangledName(handler.type().name()) : "<nil>";
      return Errorf("Invalid handler type for method %q: %s, want %s", method_name, given,
                    fmtinternal::DemangledName(h.type.name()));
    }
    handlers_.insert_or_assign(std::string(method_name), std::move(handler));
    return Ok();
  }
  return Errorf("Unknown method name for service %q: %q", "KavetService", method_name);
}

Error UnimplementedKavetServiceServer::NotImplemented(std::string_view method) {
  return Statusf(StatusCode::kUnimplemented, "method %q not implemented", method);
}

const std::any* UnimplementedKavetServiceServer::Find(std::string_view method) const {
  auto it = handlers_.find(method);
  return it == handlers_.end() ? nullptr : &it->second;
}

template <class Request>
Result<ResponseOf<Request>> UnimplementedKavetServiceServer::Answer(const Context& ctx,
                                                                   const Request& req) const {
  const std::any* handler = Find(MethodOf<Request>::kName);
  if (handler == nullptr) return NotImplemented(MethodOf<Request>::kName);
  return (*std::any_cast<MethodFunc<Request>>(handler))(ctx, req);
}

#define KAVET_API_DEFINE_DEFAULT(Method)                                                     \
  Result<ResponseOf<Method##Request>> UnimplementedKavetServiceServer::Method(              \
      const Context& ctx, const Method##Request& req) {                                     \
    return Answer(ctx, req);                                                                \
  }
KAVET_SERVICE_METHOD_NAMES_SORTED(KAVET_API_DEFINE_DEFAULT)
#undef KAVET_API_DEFINE_DEFAULT

std::unique_ptr<UnimplementedServiceServer> NewUnimplementedKavetServiceServer() {
  return std::make_unique<UnimplementedKavetServiceServer>();
}

Status registerUnimplementedKavetServiceServer(ServiceRegistrar& s,
                                               UnimplementedServiceServer& srv) {
  auto* impl = dynamic_cast<KavetServiceServer*>(&srv);
  if (impl == nullptr) {
    return Errorf("RegisterService found the handler of type %s that does not satisfy %s",
                  fmtinternal::DemangledName(typeid(srv).name()),
                  KavetService_ServiceDesc.HandlerType);
  }
  s.RegisterService(KavetService_ServiceDesc, *impl);
  return Ok();
}

// ---- Process-wide registration.

namespace {

std::map<std::string, UnimplementedServiceRecord, std::less<>>& UnimplementedServices() {
  static auto* table = new std::map<std::string, UnimplementedServiceRecord, std::less<>>();
  return *table;
}

}  // namespace

void RecordUnimplementedService(std::string service, UnimplementedServiceRecord record) {
  UnimplementedServices().insert_or_assign(std::move(service), std::move(record));
}

const UnimplementedServiceRecord* FindUnimplementedService(std::string_view service) {
  auto& table = UnimplementedServices();
  auto it = table.find(service);
  return it == table.end() ? nullptr : &it->second;
}

void RegisterKavetService() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Asking for a descriptor builds the whole file (and its imports) in the generated pool.
    (void)ListAssetsRequest::descriptor();
    RecordUnimplementedService(std::string(kKavetServiceName),
                               UnimplementedServiceRecord{
                                   .Create = NewUnimplementedKavetServiceServer,
                                   .Register = registerUnimplementedKavetServiceServer,
                                   .RegisterAs = nullptr,
                               });
  });
}

const google::protobuf::FileDescriptor* KavetServiceFile() {
  RegisterKavetService();
  return ListAssetsRequest::descriptor()->file();
}

}  // namespace kavet::api
