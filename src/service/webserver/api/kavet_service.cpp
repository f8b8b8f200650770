/*
 * Implements the method table, the per-method handler glue, the default server and the
 * process-wide schema registry. Each generated handler creates an empty request of its method's
 * type, decodes it, and runs it through an optional interceptor into InvokeOperation.
 * InvokeOperation downcasts the request, calls the server's member function and boxes the
 * response. The default server keeps, per instance, a map from method name to a type-checked
 * handler. RegisterKavetService runs once: it fills the type records and the enumeration tables
 * from the schema file and records the default server; every lookup calls it first.
 */
#include "service/webserver/api/kavet_service.h"

#include <mutex>
#include <typeinfo>
#include <utility>

#include "base/format.h"
#include "base/status.h"

namespace kavet::api {

// For "ListAssets" this gives "/" + kKavetServiceName + "/ListAssets".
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
  // Both type names are given, so the message shows which request was passed where.
  return Statusf(StatusCode::kInternal, "%s: request of type %s, want %s", method,
                 got.GetTypeName(), want->full_name());
}

template <class Request, auto Op>
Result<MessagePtr> InvokeOperation(KavetServiceServer& srv, const Context& ctx,
                                   const Message& req) {
  // A checked downcast, so a continuation called by an interceptor with another message type fails
  // with INTERNAL instead of reading a wrong object.
  const auto* typed = dynamic_cast<const Request*>(&req);
  if (typed == nullptr) {
    return WrongRequestType(MethodOf<Request>::kName, req, Request::descriptor());
  }
  // Op is a pointer to a virtual member of KavetServiceServer, so the call reaches the concrete
  // server; its error is returned unchanged.
  Result<ResponseOf<Request>> resp = (srv.*Op)(ctx, *typed);
  if (!resp) return resp.error();
  // The typed response is moved into a heap message so that every method shares the
  // Result<MessagePtr> shape.
  return MessagePtr(std::make_unique<ResponseOf<Request>>(std::move(*resp)));
}

// The glue shared by every method; see MethodHandler.
Result<MessagePtr> HandleUnary(KavetServiceServer& srv, const Context& ctx, Message& req,
                               std::string_view method, Invoke invoke, const DecodeFunc& decode,
                               const UnaryServerInterceptor* interceptor) {
  // With no decode function the request stays a default-constructed message.
  if (decode) {
    if (Status st = decode(req); !st) return st.error();
  }
  // Both a null pointer and a pointer to an empty function mean no interceptor; either way the
  // operation is called directly.
  if (interceptor == nullptr || !*interceptor) return invoke(srv, ctx, req);
  // next holds a reference to srv, so it can be called only while srv lives.
  UnaryHandler next = [&srv, invoke](const Context& c, const Message& m) {
    return invoke(srv, c, m);
  };
  // The interceptor sees the decoded request and the full method name; whatever message it passes
  // to next is type-checked again by InvokeOperation.
  return (*interceptor)(ctx, req, UnaryServerInfo{&srv, FullMethodName(method)}, next);
}

}  // namespace

// Each expansion defines one method's handler; the request is a local of the call and is passed by
// reference, so it lives only for that call.
#define KAVET_API_DEFINE_HANDLER(Method, Req, ...)                                            \
  Result<MessagePtr> KavetService_##Method##_Handler(KavetServiceServer& srv,                 \
                                                     const Context& ctx,                      \
                                                     const DecodeFunc& decode,                \
                                                     const UnaryServerInterceptor* interceptor) { \
    Req req;                                                                                  \
    return HandleUnary(srv, ctx, req, #Method, &InvokeOperation<Req, &KavetServiceServer::Method>, \
                       decode, interceptor);                                                  \
  }
// One handler per entry of KAVET_SERVICE_METHODS, with the method name and request type taken from
// the entry.
KAVET_SERVICE_METHODS(KAVET_API_DEFINE_HANDLER)
#undef KAVET_API_DEFINE_HANDLER

namespace {

#define KAVET_API_METHOD_DESC(Method, ...) {#Method, &KavetService_##Method##_Handler},
// The table follows the order of KAVET_SERVICE_METHODS; KavetService_ServiceDesc spans it.
constexpr MethodDesc kMethods[] = {KAVET_SERVICE_METHODS(KAVET_API_METHOD_DESC)};
#undef KAVET_API_METHOD_DESC

// The handler type each method accepts, in schema order.
struct HandlerType {
  std::string_view method;
  // typeid yields objects of static storage duration, so a reference can be kept in a static
  // table.
  const std::type_info& type;
};
#define KAVET_API_HANDLER_TYPE(Method, Req, ...) {#Method, typeid(MethodFunc<Req>)},
// The exact std::function type of each method, against which SetMethodHandler checks an installed
// handler.
const HandlerType kHandlerTypes[] = {KAVET_SERVICE_METHODS(KAVET_API_HANDLER_TYPE)};
#undef KAVET_API_HANDLER_TYPE

}  // namespace

// Streams is empty: the table offers only unary methods.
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
  // A linear scan by name; a name matching no entry falls through to the unknown-method error.
  for (const HandlerType& h : kHandlerTypes) {
    if (h.method != method_name) continue;
    // The check compares exact type_info, so any callable not wrapped as that method's MethodFunc
    // is rejected; an empty std::any is reported as "<nil>".
    if (handler.type() != h.type) {
      const std::string given =
          handler.has_value() ? fmtinternal::DemangledName(handler.type().name()) : "<nil>";
      return Errorf("Invalid handler type for method %q: %s, want %s", method_name, given,
                    fmtinternal::DemangledName(h.type.name()));
    }
    // A second install for the same method replaces the first; the map changes only after both
    // checks pass.
    handlers_.insert_or_assign(std::string(method_name), std::move(handler));
    return Ok();
  }
  return Errorf("Unknown method name for service %q: %q", "KavetService", method_name);
}

Error UnimplementedKavetServiceServer::NotImplemented(std::string_view method) {
  return Statusf(StatusCode::kUnimplemented, "method %q not implemented", method);
}

// The transparent comparator lets the lookup take the string_view without building a string.
const std::any* UnimplementedKavetServiceServer::Find(std::string_view method) const {
  auto it = handlers_.find(method);
  return it == handlers_.end() ? nullptr : &it->second;
}

template <class Request>
Result<ResponseOf<Request>> UnimplementedKavetServiceServer::Answer(const Context& ctx,
                                                                   const Request& req) const {
  const std::any* handler = Find(MethodOf<Request>::kName);
  if (handler == nullptr) return NotImplemented(MethodOf<Request>::kName);
  // The cast to a pointer cannot yield null here, because SetMethodHandler stored only values
  // whose type matches this method's MethodFunc.
  return (*std::any_cast<MethodFunc<Request>>(handler))(ctx, req);
}

#define KAVET_API_DEFINE_DEFAULT(Method)                                                     \
  Result<ResponseOf<Method##Request>> UnimplementedKavetServiceServer::Method(              \
      const Context& ctx, const Method##Request& req) {                                     \
    return Answer(ctx, req);                                                                \
  }
// Every default operation forwards to Answer, where MethodOf<Request>::kName selects the installed
// handler.
KAVET_SERVICE_METHOD_NAMES_SORTED(KAVET_API_DEFINE_DEFAULT)
#undef KAVET_API_DEFINE_DEFAULT

std::unique_ptr<UnimplementedServiceServer> NewUnimplementedKavetServiceServer() {
  return std::make_unique<UnimplementedKavetServiceServer>();
}

Status registerUnimplementedKavetServiceServer(ServiceRegistrar& s,
                                               UnimplementedServiceServer& srv) {
  // The default server implements both interfaces, so this cross-cast succeeds for it; any other
  // UnimplementedServiceServer gives an error.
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
  // Allocated once and never destroyed, so the table stays usable by code that runs during static
  // destruction.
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

namespace {

struct EnumTables {
  std::map<int32_t, std::string> names;
  std::map<std::string, int32_t, std::less<>> values;
};

struct TypeState {
  TypeRecords records;
  // By the enumeration's name below the package.
  std::map<std::string, EnumTables, std::less<>> enums;
};

TypeState& Types() {
  static auto* state = new TypeState();
  return *state;
}

// For each message, its enumerations and direct nested messages are appended first, then each
// nested message is walked in turn.
void CollectNested(const google::protobuf::Descriptor* m, TypeRecords& out) {
  for (int i = 0; i < m->enum_type_count(); ++i) out.enums.push_back(m->enum_type(i));
  for (int i = 0; i < m->nested_type_count(); ++i) out.messages.push_back(m->nested_type(i));
  for (int i = 0; i < m->nested_type_count(); ++i) CollectNested(m->nested_type(i), out);
}

// The records in flattened order, then the lookup tables in the order of the records.
void FillTypes(const google::protobuf::FileDescriptor* file) {
  TypeState& st = Types();
  TypeRecords& rec = st.records;
  // The reservations match the counts of 20 enumerations and 140 messages that the records hold.
  rec.enums.reserve(20);
  rec.messages.reserve(140);
  for (int i = 0; i < file->enum_type_count(); ++i) rec.enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) rec.messages.push_back(file->message_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) CollectNested(file->message_type(i), rec);
  // The package prefix is cut off, so "<package>.VCenter.Status" is keyed as "VCenter.Status", the
  // name the table classes are given.
  const std::string prefix = file->package() + ".";
  for (const auto* e : rec.enums) {
    EnumTables t;
    for (int i = 0; i < e->value_count(); ++i) {
      // emplace keeps the first name when two values share a number.
      t.names.emplace(e->value(i)->number(), e->value(i)->name());
      t.values.emplace(e->value(i)->name(), e->value(i)->number());
    }
    st.enums.emplace(e->full_name().substr(prefix.size()), std::move(t));
  }
}

const EnumTables* FindEnumTables(std::string_view name) {
  // Registering here fills the tables on the first lookup, even when startup has not registered
  // yet.
  RegisterKavetService();
  auto& enums = Types().enums;
  auto it = enums.find(name);
  return it == enums.end() ? nullptr : &it->second;
}

}  // namespace

const TypeRecords& RuntimeTypeRecords() {
  RegisterKavetService();
  return Types().records;
}

std::optional<std::string_view> EnumNameTable::Lookup(int32_t number) const {
  const auto& m = Map();
  auto it = m.find(number);
  if (it == m.end()) return std::nullopt;
  return std::string_view(it->second);
}

const std::map<int32_t, std::string>& EnumNameTable::Map() const {
  // An unknown enumeration name gives a shared empty map, so Lookup returns none rather than
  // failing.
  static const std::map<int32_t, std::string> kNone;
  const EnumTables* t = FindEnumTables(enum_);
  return t == nullptr ? kNone : t->names;
}

std::optional<int32_t> EnumValueTable::Lookup(std::string_view name) const {
  const auto& m = Map();
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

const std::map<std::string, int32_t, std::less<>>& EnumValueTable::Map() const {
  static const std::map<std::string, int32_t, std::less<>> kNone;
  const EnumTables* t = FindEnumTables(enum_);
  return t == nullptr ? kNone : t->values;
}

void RegisterKavetService() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the tables and the record are complete.
  std::call_once(once, [] {
    // Asking for a descriptor builds the whole file (and its imports) in the generated pool;
    // the records and the lookup tables are filled from it at once.
    FillTypes(ListAssetsRequest::descriptor()->file());
    // The default server is recorded under the full service name; RegisterAs is left empty, so
    // registration under another name is not offered.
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
  // Registration runs first, so the enumeration tables and the default-server record exist
  // whenever the file is handed out.
  return ListAssetsRequest::descriptor()->file();
}

}  // namespace kavet::api
