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

// Runs operation `Op` for one call; see MethodHandler.
template <class Request, auto Op>
Result<MessagePtr> HandleUnary(KavetServiceServer& srv, const Context& ctx,
                               const DecodeFunc& decode,
                               const UnaryServerInterceptor* interceptor) {
  using Response = ResponseOf<Request>;
  constexpr std::string_view kName = MethodOf<Request>::kName;
  Request req;
  if (decode) {
    if (Status st = decode(req); !st) return st.error();
  }
  auto call = [&srv](const Context& c, const Message& m) -> Result<MessagePtr> {
    const auto* typed = dynamic_cast<const Request*>(&m);
    if (typed == nullptr) {
      return Statusf(StatusCode::kInternal, "%s: request of type %s, want %s",
                     MethodOf<Request>::kName,
                     m.GetTypeName(), Request::descriptor()->full_name());
    }
    Result<Response> resp = (srv.*Op)(c, *typed);
    if (!resp) return resp.error();
    return MessagePtr(std::make_unique<Response>(std::move(*resp)));
  };
  if (interceptor == nullptr || !*interceptor) return call(ctx, req);
  return (*interceptor)(ctx, req, UnaryServerInfo{&srv, FullMethodName(kName)}, call);
}

}  // namespace

#define KAVET_API_DEFINE_HANDLER(Method, Req, ...)                                            \
  Result<MessagePtr> KavetService_##Method##_Handler(KavetServiceServer& srv,                 \
                                                     const Context& ctx,                      \
                                                     const DecodeFunc& decode,                \
                                                     const UnaryServerInterceptor* interceptor) { \
    return HandleUnary<Req, &KavetServiceServer::Method>(srv, ctx, decode, interceptor);      \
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

template <class Request>
Result<ResponseOf<Request>> UnimplementedKavetServiceServer::Answer(const Context& ctx,
                                                                   const Request& req) const {
  constexpr std::string_view kName = MethodOf<Request>::kName;
  auto it = handlers_.find(kName);
  if (it == handlers_.end()) {
    return Statusf(StatusCode::kUnimplemented, "method %q not implemented", kName);
  }
  return (*std::any_cast<MethodFunc<Request>>(&it->second))(ctx, req);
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
