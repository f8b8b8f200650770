/*
 * Builds the HTTP route table from the HTTP rule option that each service method carries, and
 * serves those routes in process. BuildRouteTable turns every method into a row with its compiled
 * path pattern and one of four binding shapes. RouteTable builds the table once, checks each row
 * against the method table, and ends the process on any failure. RegisterKavetServiceHandlerServer
 * adds one mux handler per row. serveRoute then picks the marshalers, annotates the context, fills
 * the request message by the row's shape through the method's dispatch handler, and writes either
 * the error or the response.
 */
#include "service/webserver/api/routes.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/format.h"
#include "base/utf8.h"
#include "base/status.h"
#include "base/task.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/api/kavet_service.h"
#include "service/webserver/api/options.pb.h"
#include "service/webserver/gateway/context.h"
#include "service/webserver/gateway/mux.h"

namespace kavet::api {

namespace {

namespace opt = ::cloud::onboarding::kavet::service::api::options;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The message name as the table shows it: below the package, "Empty" for the empty message.
std::string ShortName(const Descriptor* d) {
  const std::string& pkg = d->file()->package();
  const std::string& full = d->full_name();
  // For example, package "a.b" with full name "a.b.X.Y" gives "X.Y"; a type outside the package
  // keeps its own short name.
  if (!pkg.empty() && full.starts_with(pkg + ".")) return full.substr(pkg.size() + 1);
  return d->name();
}

// The text field a dotted path names, through singular message fields; an error otherwise.
Result<const FieldDescriptor*> TextField(const Descriptor* d, std::string_view path) {
  // Walks "outer.inner" one segment at a time: every segment but the last must be a singular
  // message field, and the last a singular text field.
  const FieldDescriptor* f = nullptr;
  while (true) {
    const size_t dot = path.find('.');
    const std::string name(path.substr(0, dot));
    f = d->FindFieldByName(name);
    if (f == nullptr) return Errorf("no field %q in %s", name, d->full_name());
    if (dot == std::string_view::npos) break;
    if (f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      return Errorf("field %q of %s is not a message", name, d->full_name());
    }
    d = f->message_type();
    path.remove_prefix(dot + 1);
  }
  // Bytes fields share CPPTYPE_STRING, so they also pass this check.
  if (f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    return Errorf("field %q of %s is not a text field", f->name(), d->full_name());
  }
  return f;
}

// Writes `value` into the text field the dotted path names, creating the messages on the way.
Status PopulateFieldFromPath(Message& msg, std::string_view path, const std::string& value) {
  // Works like TextField but mutates: MutableMessage makes each intermediate message present
  // before descending into it.
  Message* m = &msg;
  while (true) {
    const Descriptor* d = m->GetDescriptor();
    const size_t dot = path.find('.');
    const FieldDescriptor* f = d->FindFieldByName(std::string(path.substr(0, dot)));
    // Repeated fields are refused at every step, not only at the last.
    if (f == nullptr || f->is_repeated()) {
      return Errorf("no field %q in %s", path.substr(0, dot), d->full_name());
    }
    if (dot == std::string_view::npos) {
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        return Errorf("field %q is not a text field", f->name());
      }
      m->GetReflection()->SetString(m, f, value);
      return Ok();
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      return Errorf("field %q is not a message", f->name());
    }
    m = m->GetReflection()->MutableMessage(m, f);
    path.remove_prefix(dot + 1);
  }
}

// Route table errors cannot be returned from a static initializer, so they end the process with
// status 1 after printing.
[[noreturn]] void PatternInitFailed(const Error& err) {
  std::fprintf(stderr, "%s\n", Sprintf("Pattern initialization failed: %v", err).c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

char ShapeLetter(BindingShape s) {
  switch (s) {
    case BindingShape::A: return 'A';
    case BindingShape::B: return 'B';
    case BindingShape::C: return 'C';
    case BindingShape::D: return 'D';
  }
  // Reached only for a value outside the four declared shapes.
  return '?';
}

Result<std::vector<RouteRow>> BuildRouteTable(const google::protobuf::ServiceDescriptor& svc) {
  std::vector<RouteRow> rows;
  // A method without a rule, with a bad template or with an unsupported body fails the whole
  // table, not just its own row.
  for (int i = 0; i < svc.method_count(); ++i) {
    const auto* m = svc.method(i);
    if (!m->options().HasExtension(opt::http)) return Errorf("method %s has no HTTP rule", m->name());
    const opt::HttpRule& rule = m->options().GetExtension(opt::http);
    RouteRow row;
    // n counts from 1 in the service's method order.
    row.n = i + 1;
    row.method = m->name();
    row.fullMethod = "/" + svc.full_name() + "/" + m->name();
    row.httpMethod = rule.verb();
    row.tmpl = rule.path();
    row.body = rule.body();
    row.request = ShortName(m->input_type());
    row.response = ShortName(m->output_type());
    row.patternName = "pattern_KavetService_" + row.method + "_0";
    row.bindingName = "local_request_KavetService_" + row.method + "_0";
    row.forwardName = "forward_KavetService_" + row.method + "_0";
    Result<gateway::Pattern> pat = gateway::Pattern::Compile(row.tmpl);
    if (!pat) return pat.error();
    std::vector<std::string> vars = pat->Variables();
    // At most one path variable is allowed, and it must name a singular text field of the request.
    if (vars.size() > 1) return Errorf("route %q: more than one path parameter", row.tmpl);
    if (!vars.empty()) {
      if (Result<const FieldDescriptor*> f = TextField(m->input_type(), vars[0]); !f) {
        return Errorf("route %q: %w", row.tmpl, f.error());
      }
      row.pathParam = vars[0];
    }
    // Body "*" reads the body: shape A without and B with a path parameter. An empty body reads
    // none: D without and C with. Any other body selector is refused.
    if (row.body == "*") {
      row.shape = row.pathParam ? BindingShape::B : BindingShape::A;
    } else if (row.body.empty()) {
      row.shape = row.pathParam ? BindingShape::C : BindingShape::D;
    } else {
      return Errorf("route %q: unsupported body %q", row.tmpl, row.body);
    }
    if (row.httpMethod.empty()) return Errorf("route %q: no HTTP method", row.tmpl);
    // The pattern is shared, so the row can be copied while handlers keep using the same compiled
    // pattern.
    row.pattern = std::make_shared<const gateway::Pattern>(std::move(*pat));
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<RouteRow>& RouteTable() {
  // A function-local static is built once, even with concurrent first callers; the vector is never
  // freed, so the references handed out stay valid until the process ends.
  static const std::vector<RouteRow>* table = [] {
    const auto* svc = KavetServiceFile()->FindServiceByName("KavetService");
    if (svc == nullptr) PatternInitFailed(NewError("service KavetService is not registered"));
    Result<std::vector<RouteRow>> rows = BuildRouteTable(*svc);
    if (!rows) PatternInitFailed(rows.error());
    // Each row must have a method table entry, because the handler registered for it is taken from
    // that table.
    for (const RouteRow& row : *rows) {
      bool found = false;
      for (const MethodDesc& d : KavetService_ServiceDesc.Methods) found = found || d.MethodName == row.method;
      if (!found) PatternInitFailed(Errorf("method %s has no entry in the method table", row.method));
    }
    return new std::vector<RouteRow>(std::move(*rows));
  }();
  return *table;
}

// Builds the table at once, so a schema error stops start-up instead of the first request.
void InitRoutes() { (void)RouteTable(); }

namespace {

// Linear search; a method with no row ends the process.
const gateway::Pattern& PatternOf(std::string_view method) {
  for (const RouteRow& row : RouteTable()) {
    if (row.method == method) return *row.pattern;
  }
  PatternInitFailed(Errorf("no route for method %s", method));
}

}  // namespace

// Each accessor looks its pattern up once and keeps the reference, which points into the
// never-freed table.
#define KAVET_API_DEFINE_PATTERN(Method, ...)                        \
  const gateway::Pattern& pattern_KavetService_##Method##_0() {      \
    static const gateway::Pattern& p = PatternOf(#Method);           \
    return p;                                                         \
  }
KAVET_SERVICE_METHODS(KAVET_API_DEFINE_PATTERN)
#undef KAVET_API_DEFINE_PATTERN

// ---- Binding and the route handler.

namespace {

// What a binding function gives back: the method's answer, the call's response metadata
// (always empty in process) and the error.
struct BindingResult {
  MessagePtr resp;
  gateway::ServerMetadata md;
  Error err;
};

struct Route {
  // Points into RouteTable, which lives until the process ends.
  const RouteRow* row;
  // The method table's handler for row->method.
  MethodHandler dispatch;
};

using BindingFunc = BindingResult (*)(const Route& route, const Context& ctx,
                                      const gateway::Marshaler& m, KavetServiceServer& srv,
                                      const http::Request& req, const gateway::Params& params);

// Reads from a view it does not own, so the text must outlive the reader.
class stringReader final : public gateway::Reader {
 public:
  explicit stringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// What no handler can take: an enumeration value its type does not declare, a NUL byte in a
// text. Code 3 naming the field.
Status checkValues(const Message& msg) {
  using google::protobuf::FieldDescriptor;
  // ListFields lists only the fields that are set, so absent fields and empty repeated ones are
  // skipped.
  const google::protobuf::Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const FieldDescriptor* f : fields) {
    // A singular field is checked once, a repeated one element by element.
    const int n = f->is_repeated() ? r->FieldSize(msg, f) : 1;
    for (int i = 0; i < n; ++i) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_ENUM: {
          const int v = f->is_repeated() ? r->GetRepeatedEnumValue(msg, f, i) : r->GetEnumValue(msg, f);
          // An undeclared number such as 3 fails here with code 3, naming the field.
          if (f->enum_type()->FindValueByNumber(v) == nullptr) {
            return Statusf(StatusCode::kInvalidArgument, "%s: %d is not one of its values", f->name(), v);
          }
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          // Bytes may hold any byte, NUL included.
          if (f->type() == FieldDescriptor::TYPE_BYTES) break;
          std::string scratch;
          // scratch is storage the reflection may return into instead of the field itself.
          const std::string& s = f->is_repeated() ? r->GetRepeatedStringReference(msg, f, i, &scratch)
                                                  : r->GetStringReference(msg, f, &scratch);
          if (s.find('\0') != std::string::npos) {
            return Statusf(StatusCode::kInvalidArgument, "%s: a NUL byte is not allowed", f->name());
          }
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          // Sub-messages, map entries included, are checked recursively; the first failure stops
          // the whole walk.
          const Message& sub = f->is_repeated() ? r->GetRepeatedMessage(msg, f, i) : r->GetMessage(msg, f);
          if (Status st = checkValues(sub); !st) return st;
          break;
        }
        default: break;
      }
    }
  }
  return Ok();
}

// The whole body into the message through the inbound marshaler (code 3 on any failure, and
// on a body that is not UTF-8, which the decoder would quietly replace).
Status decodeBody(const gateway::Marshaler& m, const http::Request& req, Message& msg) {
  // The whole body is read into memory before decoding.
  Result<std::string> body = req.Body().ReadAll();
  if (!body) return Statusf(StatusCode::kInvalidArgument, "%v", body.error());
  // Checked before decoding, because the decoder would replace bad sequences instead of failing.
  if (!utf8::Valid(*body)) {
    return Statusf(StatusCode::kInvalidArgument, "the request body is not valid UTF-8");
  }
  stringReader r(*body);
  Message* target = &msg;
  // The decoder takes its target as a std::any holding a Message pointer.
  if (Status st = m.NewDecoder(r)->Decode(std::any(target)); !st) {
    return Statusf(StatusCode::kInvalidArgument, "%v", st.error());
  }
  // Decoding accepts undeclared enumeration numbers and NUL bytes, so the values are checked
  // afterwards.
  return checkValues(msg);
}

// The route's path parameter into its field (code 3 when absent or when it cannot be written).
Status bindPathParam(const RouteRow& row, const gateway::Params& params, Message& msg) {
  // Precondition: the row has a path parameter, which only shapes B and C guarantee.
  const std::string& name = *row.pathParam;
  const std::string* val = params.Get(name);
  if (val == nullptr) return Statusf(StatusCode::kInvalidArgument, "missing parameter %s", name);
  if (Status st = PopulateFieldFromPath(msg, name, *val); !st) {
    return Statusf(StatusCode::kInvalidArgument, "type mismatch, parameter: %s, error: %v", name,
                   st.error());
  }
  // The whole message is checked again, since the path value may itself contain a NUL byte.
  return checkValues(msg);
}

BindingResult call(const Route& route, KavetServiceServer& srv, const Context& ctx,
                   const DecodeFunc& decode) {
  // The handler receives decode to fill the request message; the last argument is left null.
  Result<MessagePtr> r = route.dispatch(srv, ctx, decode, nullptr);
  BindingResult out;
  if (r) {
    out.resp = std::move(*r);
  } else {
    out.err = r.error();
  }
  return out;
}

// A: POST with body.
BindingResult shapeA(const Route& route, const Context& ctx, const gateway::Marshaler& m,
                     KavetServiceServer& srv, const http::Request& req, const gateway::Params&) {
  return call(route, srv, ctx, [&](Message& msg) { return decodeBody(m, req, msg); });
}

// B: POST with body, then the path parameter (the path wins).
BindingResult shapeB(const Route& route, const Context& ctx, const gateway::Marshaler& m,
                     KavetServiceServer& srv, const http::Request& req,
                     const gateway::Params& params) {
  return call(route, srv, ctx, [&](Message& msg) -> Status {
    // The body comes first and the path second, so the path value overwrites the same field taken
    // from the body.
    if (Status st = decodeBody(m, req, msg); !st) return st;
    return bindPathParam(*route.row, params, msg);
  });
}

// C: GET of one record; the body is not read.
BindingResult shapeC(const Route& route, const Context& ctx, const gateway::Marshaler&,
                     KavetServiceServer& srv, const http::Request&, const gateway::Params& params) {
  return call(route, srv, ctx,
              [&](Message& msg) { return bindPathParam(*route.row, params, msg); });
}

// D: GET without parameter.
BindingResult shapeD(const Route& route, const Context& ctx, const gateway::Marshaler&,
                     KavetServiceServer& srv, const http::Request&, const gateway::Params&) {
  // An empty decode function reads nothing from the request here.
  return call(route, srv, ctx, DecodeFunc());
}

BindingFunc bindingOf(BindingShape s) {
  switch (s) {
    case BindingShape::A: return shapeA;
    case BindingShape::B: return shapeB;
    case BindingShape::C: return shapeC;
    case BindingShape::D: return shapeD;
  }
  // Fallback for a value outside the four shapes.
  return shapeD;
}

// The route handler: a cancellable call context with a transport stream, the marshalers, the
// annotations, the binding, then the error writer or the response writer. A binding that throws
// is answered 500 [13,"internal error"] and logged with its stack; the server goes on.
void serveRoute(const Route& route, const gateway::ServeMux& mux, KavetServiceServer& srv,
                http::ResponseWriter& w, const http::Request& req, const gateway::Params& params) {
  const RouteRow& row = *route.row;
  // The derived context is cancelled by Cancel's destructor on every return, including a thrown
  // exception.
  auto [base, cancel] = WithCancel(req.ctx());
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  // The stream collects the header and trailer metadata the method sets while it runs.
  auto stream = std::make_shared<gateway::ServerTransportStream>();
  Context ctx = gateway::NewContextWithServerTransportStream(base, stream);
  auto [inbound, outbound] = mux.MarshalerForRequest(req);
  // Without an outbound marshaler the gateway error writer cannot be used, so a plain 500 is
  // written instead.
  if (inbound == nullptr || outbound == nullptr) {
    http::WriteError(w, "no marshaler for the request", 500);
    return;
  }
  // Annotation either fails, which is written through the gateway error writer, or gives a context
  // together with its own cancel function.
  auto annotated = gateway::AnnotateIncomingContext(ctx, mux, req, row.fullMethod, row.tmpl);
  if (!annotated) {
    gateway::HTTPError(ctx, mux, *outbound, w, req, annotated.error());
    return;
  }
  Context actx = std::move(annotated->first);
  // Destroyed before cancelAtEnd, so the annotated context is cancelled before its parent.
  struct Cancel timeoutAtEnd{annotated->second};

  BindingResult res;
  try {
    res = bindingOf(row.shape)(route, actx, *inbound, srv, req, params);
  } catch (...) {
    const PanicInfo p = CurrentPanic(row.fullMethod);
    applogger::FromContextOrDiscard(actx).Error(NewError(p.message), "API method panicked",
                                                "method", row.fullMethod, "stack", p.stack);
    gateway::HTTPError(actx, mux, *outbound, w, req,
                       NewStatusError(StatusCode::kInternal, "internal error"));
    return;
  }
  // Metadata the method put on the stream is merged in before either the error or the response is
  // written, so both carry it.
  res.md.HeaderMD = gateway::Metadata::Join(res.md.HeaderMD, stream->Header());
  res.md.TrailerMD = gateway::Metadata::Join(res.md.TrailerMD, stream->Trailer());
  actx = gateway::NewServerMetadataContext(actx, std::move(res.md));
  if (res.err) {
    gateway::HTTPError(actx, mux, *outbound, w, req, res.err);
    return;
  }
  // A method that succeeds without a message is answered with code 13.
  if (res.resp == nullptr) {
    gateway::HTTPError(actx, mux, *outbound, w, req,
                       Statusf(StatusCode::kInternal, "%s answered no message", row.method));
    return;
  }
  gateway::ForwardResponseMessage(actx, mux, *outbound, w, req, *res.resp);
}

}  // namespace

Status RegisterKavetServiceHandlerServer(const Context&, gateway::ServeMux& mux,
                                         std::shared_ptr<KavetServiceServer> server) {
  for (const RouteRow& row : RouteTable()) {
    // The route is copied into the handler; its row pointer stays valid because the table is never
    // freed.
    Route route{&row, nullptr};
    for (const MethodDesc& d : KavetService_ServiceDesc.Methods) {
      // If two entries share a name, the last one wins.
      if (d.MethodName == row.method) route.dispatch = d.Handler;
    }
    // The handler refers to the mux by pointer and keeps the server alive through its shared
    // owner.
    const gateway::ServeMux* muxp = &mux;
    mux.Handle(row.httpMethod, *row.pattern,
               [route, muxp, server](http::ResponseWriter& w, const http::Request& r,
                                     const gateway::Params& params) {
                 serveRoute(route, *muxp, *server, w, r, params);
               });
  }
  // Nothing here fails, and the context argument is not used.
  return Ok();
}

}  // namespace kavet::api
