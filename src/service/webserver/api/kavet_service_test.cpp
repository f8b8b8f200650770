/*
 * Checks the generated KavetService table against the compiled descriptor and exercises the pieces
 * that serve it. The X-macro rows must agree with each method's name, types, HTTP option and
 * deadline. The unimplemented server answers kUnimplemented until SetMethodHandler installs a
 * correctly typed handler on that instance. Each method's glue runs decode, then the optional
 * interceptor, then the server's operation. Registration records one default-server entry that can
 * create a server and hand the service table to a registrar.
 */
#include "service/webserver/api/kavet_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/status.h"
#include "service/webserver/api/options.pb.h"

namespace kavet::api {
namespace {

namespace opt = ::cloud::onboarding::kavet::service::api::options;

TEST(ServiceTable, RowsMatchTheDescriptor) {
  const auto* file = KavetServiceFile();
  ASSERT_EQ(file->name(), KavetService_ServiceDesc.Metadata);
  const auto* svc = file->FindServiceByName("KavetService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), kKavetServiceName);
  EXPECT_EQ(KavetService_ServiceDesc.ServiceName, kKavetServiceName);
  EXPECT_TRUE(KavetService_ServiceDesc.Streams.empty());
  // Both the descriptor and the hand-kept table must hold 71 methods, so rows[i] below never runs
  // past either.
  ASSERT_EQ(svc->method_count(), 71);
  ASSERT_EQ(KavetService_ServiceDesc.Methods.size(), 71u);

  struct Row {
    std::string_view name;
    const google::protobuf::Descriptor* request;
    const google::protobuf::Descriptor* response;
    std::string_view verb, path, body;
    std::optional<double> deadline;
  };
#define KAVET_TEST_ROW(Method, Req, Resp, Verb, Path, Body, Deadline) \
  Row{#Method, Req::descriptor(), Resp::descriptor(), Verb, Path, Body, Deadline},
  // KAVET_SERVICE_METHODS expands in declaration order, so rows[i] pairs with svc->method(i) and
  // Methods[i]; a reordered macro fails on the name checks.
  const Row rows[] = {KAVET_SERVICE_METHODS(KAVET_TEST_ROW)};
#undef KAVET_TEST_ROW
  int gets = 0, posts = 0, deadlines = 0;
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    const Row& row = rows[i];
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), row.name);
    EXPECT_EQ(KavetService_ServiceDesc.Methods[i].MethodName, row.name);
    EXPECT_EQ(m->input_type(), row.request);
    // Request types follow the method name, so GetAsset must take GetAssetRequest.
    EXPECT_EQ(m->input_type()->name(), std::string(row.name) + "Request");
    EXPECT_EQ(m->output_type(), row.response);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    const opt::HttpRule& http = m->options().GetExtension(opt::http);
    EXPECT_EQ(http.verb(), row.verb);
    EXPECT_EQ(http.path(), row.path);
    EXPECT_EQ(http.body(), row.body);
    // A GET carries no body; every other verb takes the whole message as body "*".
    EXPECT_EQ(http.body(), http.verb() == "GET" ? "" : "*");
    (http.verb() == "GET" ? gets : posts)++;
    // The deadline option is present exactly when the row gives one; a row with nullopt must leave
    // the extension unset.
    EXPECT_EQ(m->options().HasExtension(opt::deadline), row.deadline.has_value());
    if (row.deadline) {
      ++deadlines;
      EXPECT_EQ(m->options().GetExtension(opt::deadline), *row.deadline);
    }
  }
  // 10 GETs plus 61 others make 71, so every method is counted once.
  EXPECT_EQ(gets, 10);
  EXPECT_EQ(posts, 61);
  EXPECT_EQ(deadlines, 8);
}

TEST(ServiceTable, InterfaceIsAlphabeticalOverTheSameMethods) {
  std::vector<std::string_view> sorted = {
#define KAVET_TEST_NAME(Method) #Method,
      KAVET_SERVICE_METHOD_NAMES_SORTED(KAVET_TEST_NAME)
#undef KAVET_TEST_NAME
  };
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(sorted.front(), "AssetIPExists");
  EXPECT_EQ(sorted.back(), "VCenterExists");
  std::vector<std::string_view> schema;
  for (const MethodDesc& m : KavetService_ServiceDesc.Methods) schema.push_back(m.MethodName);
  std::sort(schema.begin(), schema.end());
  EXPECT_EQ(sorted, schema);
}

// Builds a GetAsset handler that echoes the request id and reports a fixed name; name is captured
// by value, so the closure outlives the argument.
MethodFunc<GetAssetRequest> AssetNamed(std::string name) {
  return [name](const Context&, const GetAssetRequest& req) -> Result<Asset> {
    Asset a;
    a.set_id(req.id());
    a.set_name(name);
    return a;
  };
}

TEST(Unimplemented, AnswersUnimplementedUntilAHandlerIsInstalled) {
  UnimplementedKavetServiceServer srv;
  Result<ListAssetsResponse> r = srv.ListAssets(Context(), ListAssetsRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), StatusCode::kUnimplemented);
  // The default answer quotes the method name in double quotes.
  EXPECT_EQ(r.error().Message(), "method \"ListAssets\" not implemented");

  ASSERT_TRUE(srv.SetMethodHandler("GetAsset", AssetNamed("first")));
  ASSERT_TRUE(srv.SetMethodHandler("GetAsset", AssetNamed("second")));  // replaces
  GetAssetRequest req;
  req.set_id("a1");
  Result<Asset> got = srv.GetAsset(Context(), req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->id(), "a1");
  EXPECT_EQ(got->name(), "second");
  // A handler installed for GetAsset leaves other methods unimplemented.
  EXPECT_EQ(CodeOf(srv.GetVCenter(Context(), GetVCenterRequest()).error()),
            StatusCode::kUnimplemented);

  // A handler's own errors pass unchanged.
  MethodFunc<DeleteAssetsRequest> refuse = [](const Context&, const DeleteAssetsRequest&) -> Result<Empty> {
    // Used to show that the handler's status code and message reach the caller as they are.
    return Statusf(StatusCode::kInvalidArgument, "'%s' is a required field", "Asset IDs");
  };
  ASSERT_TRUE(srv.SetMethodHandler("DeleteAssets", refuse));
  Result<Empty> del = srv.DeleteAssets(Context(), DeleteAssetsRequest());
  ASSERT_FALSE(del);
  EXPECT_EQ(CodeOf(del.error()), StatusCode::kInvalidArgument);
  EXPECT_EQ(del.error().Message(), "'Asset IDs' is a required field");

  // Every method's glue reaches the default operation of that very method.
  for (const MethodDesc& m : KavetService_ServiceDesc.Methods) {
    // These two methods have handlers installed above, so they would not answer unimplemented.
    if (m.MethodName == "GetAsset" || m.MethodName == "DeleteAssets") continue;
    // The glue is called with no decoder and no interceptor, so the request stays default and the
    // server's own method decides.
    Result<MessagePtr> r = m.Handler(srv, Context(), nullptr, nullptr);
    ASSERT_FALSE(r) << m.MethodName;
    // %q gives the same double-quoted name form checked for ListAssets.
    EXPECT_EQ(r.error().Message(), Sprintf("method %q not implemented", m.MethodName));
  }

  // Handlers belong to their instance.
  auto other = NewUnimplementedKavetServiceServer();
  // The factory returns the base interface, so the cast reaches SetMethodHandler; the fresh
  // instance has none of srv's handlers.
  auto& other_srv = dynamic_cast<UnimplementedKavetServiceServer&>(*other);
  EXPECT_EQ(CodeOf(other_srv.GetAsset(Context(), req).error()), StatusCode::kUnimplemented);
}

TEST(Unimplemented, SetMethodHandlerRefusesUnknownNamesAndWrongTypes) {
  UnimplementedKavetServiceServer srv;
  ASSERT_TRUE(srv.SetMethodHandler("GetAsset", AssetNamed("kept")));
  const std::string want_type =
      "std::function<kavet::Result<cloud::onboarding::kavet::service::api::Asset> (kavet::Context "
      "const&, cloud::onboarding::kavet::service::api::GetAssetRequest const&)>";
  MethodFunc<GetVCenterRequest> other_method = [](const Context&, const GetVCenterRequest&) -> Result<VCenter> {
    return VCenter();
  };
  // A plain function pointer with the right signature is still refused: only the exact MethodFunc
  // type is accepted.
  Result<Asset> (*plain)(const Context&, const GetAssetRequest&) = nullptr;
  const struct {
    std::string name;
    std::any handler;
    std::string want;
  } cases[] = {
      {"getAsset", AssetNamed("x"), "Unknown method name for service \"KavetService\": \"getAsset\""},
      {"Nope\n", AssetNamed("x"), "Unknown method name for service \"KavetService\": \"Nope\\n\""},
      {"GetAsset", std::any(), "Invalid handler type for method \"GetAsset\": <nil>, want " + want_type},
      {"GetAsset", other_method,
       "Invalid handler type for method \"GetAsset\": std::function<kavet::Result<cloud::onboarding::"
       "kavet::service::api::VCenter> (kavet::Context const&, cloud::onboarding::kavet::service::"
       "api::GetVCenterRequest const&)>, want " + want_type},
      {"GetAsset", plain,
       "Invalid handler type for method \"GetAsset\": kavet::Result<cloud::onboarding::kavet::"
       "service::api::Asset> (*)(kavet::Context const&, cloud::onboarding::kavet::service::api::"
       "GetAssetRequest const&), want " + want_type},
  };
  for (const auto& c : cases) {
    Status st = srv.SetMethodHandler(c.name, c.handler);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want);
    // Refusals carry kUnknown, not kInvalidArgument.
    EXPECT_EQ(CodeOf(st.error()), StatusCode::kUnknown);  // plain errors
  }
  // The earlier handler still answers.
  Result<Asset> got = srv.GetAsset(Context(), GetAssetRequest());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name(), "kept");
}

// A server that counts the calls of one operation.
class CountingServer : public UnimplementedKavetServiceServer {
 public:
  // Counts calls and keeps the address of the request it was given, so tests can compare it with
  // what an interceptor saw; fail makes it return kInternal.
  Result<Settings> GetSettings(const Context&, const GetSettingsRequest& req) override {
    ++calls;
    seen = &req;
    if (fail) return Statusf(StatusCode::kInternal, "store down");
    Settings s;
    s.set_send_analytics(true);
    return s;
  }
  int calls = 0;
  bool fail = false;
  const GetSettingsRequest* seen = nullptr;
};

TEST(HandlerGlue, DecodeErrorsStopBeforeTheServer) {
  CountingServer srv;
  DecodeFunc bad = [](google::protobuf::Message&) -> Status { return NewError("bad payload"); };
  UnaryServerInterceptor never = [](const Context&, const google::protobuf::Message&,
                                    const UnaryServerInfo&, const UnaryHandler&) -> Result<MessagePtr> {
    ADD_FAILURE() << "interceptor called";
    return NewError("unreachable");
  };
  // The same decode failure is checked on the direct path (nullptr) and the intercepted path;
  // never fails the test if reached.
  const UnaryServerInterceptor* interceptors[] = {nullptr, &never};
  for (const UnaryServerInterceptor* ic : interceptors) {
    Result<MessagePtr> r = KavetService_GetSettings_Handler(srv, Context(), bad, ic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bad payload");
  }
  // Neither path reached the server.
  EXPECT_EQ(srv.calls, 0);
}

TEST(HandlerGlue, CallsTheOperationDirectlyOrThroughTheInterceptor) {
  CountingServer srv;
  // Leaves the default GetSettingsRequest as decoded.
  DecodeFunc untouched = [](google::protobuf::Message&) { return Ok(); };
  Result<MessagePtr> r = KavetService_GetSettings_Handler(srv, Context(), untouched, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(srv.calls, 1);
  // The glue returns a MessagePtr whose pointee is the Settings the server built.
  EXPECT_TRUE(dynamic_cast<const Settings&>(**r).send_analytics());

  srv.fail = true;
  r = KavetService_GetSettings_Handler(srv, Context(), untouched, nullptr);
  ASSERT_FALSE(r);
  // A server error passes through the glue with its code.
  EXPECT_EQ(CodeOf(r.error()), StatusCode::kInternal);
  srv.fail = false;

  const google::protobuf::Message* intercepted = nullptr;
  UnaryServerInfo info;
  UnaryServerInterceptor pass = [&](const Context& ctx, const google::protobuf::Message& req,
                                    const UnaryServerInfo& i, const UnaryHandler& next) {
    intercepted = &req;
    info = i;
    return next(ctx, req);
  };
  srv.calls = 0;
  r = KavetService_GetSettings_Handler(srv, Context(), untouched, &pass);
  ASSERT_TRUE(r);
  EXPECT_EQ(srv.calls, 1);
  // The interceptor and the server see one request object, not copies.
  EXPECT_EQ(intercepted, srv.seen);  // the very request that was decoded
  EXPECT_EQ(info.Server, &srv);
  // FullMethod is "/" plus the full service name plus "/" plus the method name.
  EXPECT_EQ(info.FullMethod, "/cloud.onboarding.kavet.service.api.KavetService/GetSettings");

  // An interceptor that answers itself; and one that hands over a request of another type.
  UnaryServerInterceptor own = [](const Context&, const google::protobuf::Message&,
                                  const UnaryServerInfo&, const UnaryHandler&) -> Result<MessagePtr> {
    return Statusf(StatusCode::kPermissionDenied, "no");
  };
  UnaryServerInterceptor wrong = [](const Context& ctx, const google::protobuf::Message&,
                                    const UnaryServerInfo&, const UnaryHandler& next) {
    // Passing an OverviewRequest into GetSettings' next step must fail with kInternal rather than
    // reach the server.
    return next(ctx, OverviewRequest());
  };
  srv.calls = 0;
  EXPECT_EQ(CodeOf(KavetService_GetSettings_Handler(srv, Context(), untouched, &own).error()),
            StatusCode::kPermissionDenied);
  EXPECT_EQ(CodeOf(KavetService_GetSettings_Handler(srv, Context(), untouched, &wrong).error()),
            StatusCode::kInternal);
  // Neither the answering interceptor nor the wrongly typed one reached the server.
  EXPECT_EQ(srv.calls, 0);
}

class RecordingRegistrar : public ServiceRegistrar {
 public:
  // Keeps only pointers, so the descriptor and server must outlive reg.
  void RegisterService(const ServiceDesc& d, KavetServiceServer& impl) override {
    desc = &d;
    server = &impl;
  }
  const ServiceDesc* desc = nullptr;
  KavetServiceServer* server = nullptr;
};

TEST(Registration, OnceRecordsTheDefaultServer) {
  RegisterKavetService();
  const UnimplementedServiceRecord* rec = FindUnimplementedService(kKavetServiceName);
  ASSERT_NE(rec, nullptr);
  // Registration is idempotent: the record found afterwards is the same object.
  RegisterKavetService();  // a second call changes nothing
  EXPECT_EQ(FindUnimplementedService(kKavetServiceName), rec);
  EXPECT_FALSE(rec->RegisterAs);

  auto srv = rec->Create();
  ASSERT_TRUE(srv->SetMethodHandler("GetAsset", AssetNamed("via table")));
  RecordingRegistrar reg;
  ASSERT_TRUE(rec->Register(reg, *srv));
  ASSERT_EQ(reg.desc, &KavetService_ServiceDesc);
  // The registered server answers through the table's glue.
  const MethodDesc& get_asset = reg.desc->Methods[4];
  ASSERT_EQ(get_asset.MethodName, "GetAsset");
  Result<MessagePtr> r = get_asset.Handler(*reg.server, Context(), nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(dynamic_cast<const Asset&>(**r).name(), "via table");
  // Methods[0] has no handler on this server, so it answers unimplemented.
  EXPECT_EQ(CodeOf(reg.desc->Methods[0].Handler(*reg.server, Context(), nullptr, nullptr).error()),
            StatusCode::kUnimplemented);

  const auto* file = KavetServiceFile();
  int enums = file->enum_type_count(), types = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    // Counts each top-level message and its direct nested types; deeper nesting is not counted.
    types += 1 + file->message_type(i)->nested_type_count();
    enums += file->message_type(i)->enum_type_count();
  }
  // Enumerations counted are the file's own plus those declared directly in top-level messages.
  EXPECT_EQ(enums, 20);
  EXPECT_EQ(types, 140);
}

}  // namespace
}  // namespace kavet::api
