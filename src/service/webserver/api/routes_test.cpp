// The routes from the schema's HTTP rules through the real router, binding and marshaler, over a
// recording server: the table against the published one, the matching, the binding shapes, the
// status mapping and every failure of the binding.
#include "service/webserver/api/routes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "base/status.h"
#include "jsonarray/lattix/lattix.h"
#include "service/webserver/api/kavet_service.h"
#include "service/webserver/api/options.pb.h"
#include "service/webserver/api/recording_server.h"
#include "service/webserver/gateway/context.h"
#include "service/webserver/gateway/mux.h"
#include "service/webserver/gateway/pattern.h"
#include "service/webserver/server/lattixmarshaler/lattixmarshaler.h"

namespace kavet::api {
namespace {

// The route table as published: number, method, HTTP method, template, path parameter, body,
// request and response messages.
struct PublishedRow {
  // Position in the table, 1-based; row i of RouteTable() is checked against entry i, so this
  // array's order is also the order the table must have.
  int n;
  const char* method;
  const char* http;
  const char* tmpl;
  // Empty when the template has no path parameter; a non-empty value together with the HTTP method
  // picks the expected binding shape.
  const char* param;
  // "*" on every POST row here and "" on every GET row, so each POST takes its request from the
  // whole body and each GET takes no body.
  const char* body;
  const char* request;
  const char* response;
};
// 71 rows, 10 of them GET (rows 5, 14, 25, 35, 38, 40, 49, 52, 65 and 67) and 61 POST; the
// registration test depends on these counts.
const PublishedRow kPublished[] = {
    {1, "ListAssets", "POST", "/assets:list", "", "*", "ListAssetsRequest", "ListAssetsResponse"},
    {2, "GetAssetsStats", "POST", "/assetsStats", "", "*", "GetAssetsStatsRequest", "GetAssetsStatsResponse"},
    {3, "GetDebugServersStats", "POST", "/debugServersStats", "", "*", "GetDebugServersStatsRequest", "GetDebugServersStatsResponse"},
    {4, "GetDebugFramesStats", "POST", "/debugFramesStats", "", "*", "GetDebugFramesStatsRequest", "GetDebugFramesStatsResponse"},
    {5, "GetAsset", "GET", "/assets/{id}", "id", "", "GetAssetRequest", "Asset"},
    {6, "CreateAsset", "POST", "/assets", "", "*", "CreateAssetRequest", "CreateAssetResponse"},
    {7, "BulkCreateAssets", "POST", "/assets:bulkCreate", "", "*", "BulkCreateAssetsRequest", "Empty"},
    {8, "DeleteAssets", "POST", "/assets:delete", "", "*", "DeleteAssetsRequest", "Empty"},
    {9, "UpdateAsset", "POST", "/assets/{asset.id}", "asset.id", "*", "UpdateAssetRequest", "Empty"},
    {10, "UpdateAssetsOptOutSchedules", "POST", "/assets:updateOptOutSchedules", "", "*", "UpdateAssetsOptOutSchedulesRequest", "Empty"},
    {11, "UpdateAssetsCredentials", "POST", "/assets:updateCredentials", "", "*", "UpdateAssetsCredentialsRequest", "Empty"},
    {12, "AssetIPExists", "POST", "/assetIPExists", "", "*", "AssetIPExistsRequest", "AssetIPExistsResponse"},
    {13, "CreateVCenter", "POST", "/vcenter", "", "*", "CreateVCenterRequest", "CreateVCenterResponse"},
    {14, "GetVCenter", "GET", "/vcenter/{id}", "id", "", "GetVCenterRequest", "VCenter"},
    {15, "DeleteVCenters", "POST", "/vcenter:delete", "", "*", "DeleteVCentersRequest", "Empty"},
    {16, "ListVCenters", "POST", "/vcenter:list", "", "*", "ListVCentersRequest", "ListVCentersResponse"},
    {17, "UpdateVCenter", "POST", "/vcenter:update", "", "*", "UpdateVCenterRequest", "Empty"},
    {18, "VCenterExists", "POST", "/vcenter:exists", "", "*", "VCenterExistsRequest", "VCenterExistsResponse"},
    {19, "GetVCenterStats", "POST", "/vcenterStats", "", "*", "GetVCenterStatsRequest", "GetVCenterStatsResponse"},
    {20, "TestVCenterCredentials", "POST", "/vcenter:test", "", "*", "TestVCenterCredentialsRequest", "TestVCenterCredentialsResponse"},
    {21, "TriggerVCenterCollection", "POST", "/vcenter:triggerCollection", "", "*", "TriggerVCenterCollectionRequest", "Empty"},
    {22, "StopVCenterCollection", "POST", "/vcenter:stopCollection", "", "*", "StopVCenterCollectionRequest", "Empty"},
    {23, "ListCollectionsScanReports", "POST", "/collectionsReports:list", "", "*", "ListCollectionsScanReportsRequest", "ListCollectionsScanReportsResponse"},
    {24, "CreateOptOutSchedule", "POST", "/optOutSchedule", "", "*", "CreateOptOutScheduleRequest", "CreateOptOutScheduleResponse"},
    {25, "GetOptOutSchedule", "GET", "/optOutSchedule/{id}", "id", "", "GetOptOutScheduleRequest", "OptOutSchedule"},
    {26, "UpdateOptOutSchedule", "POST", "/optOutSchedule:update", "", "*", "UpdateOptOutScheduleRequest", "Empty"},
    {27, "ListOptOutSchedules", "POST", "/optOutSchedule:list", "", "*", "ListOptOutSchedulesRequest", "ListOptOutSchedulesResponse"},
    {28, "DeleteOptOutSchedule", "POST", "/optOutSchedule:delete", "", "*", "DeleteOptOutScheduleRequest", "Empty"},
    {29, "OptOutScheduleNameExists", "POST", "/optOutScheduleNameExists", "", "*", "OptOutScheduleNameExistsRequest", "OptOutScheduleNameExistsResponse"},
    {30, "OptOutScheduleAssetsCount", "POST", "/optOutSchedule:assetsCount", "", "*", "OptOutScheduleAssetsCountRequest", "OptOutScheduleAssetsCountResponse"},
    {31, "CreateCredentials", "POST", "/credentials", "", "*", "CreateCredentialsRequest", "CreateCredentialsResponse"},
    {32, "TestAssetCredentials", "POST", "/credentials:assettest", "", "*", "TestAssetCredentialsRequest", "TestAssetCredentialsResponse"},
    {33, "UpdateCredentials", "POST", "/credentials/{credentials.id}", "credentials.id", "*", "UpdateCredentialsRequest", "Empty"},
    {34, "DeleteCredentials", "POST", "/credentials:delete", "", "*", "DeleteCredentialsRequest", "Empty"},
    {35, "GetCredentials", "GET", "/credentials/{id}", "id", "", "GetCredentialsRequest", "Credentials"},
    {36, "CredentialsNameExists", "POST", "/credentialsNameExists", "", "*", "CredentialsNameExistsRequest", "CredentialsNameExistsResponse"},
    {37, "ListCredentials", "POST", "/credentials:list", "", "*", "ListCredentialsRequest", "ListCredentialsResponse"},
    {38, "GetCredentialsStats", "GET", "/credentialsStats", "", "", "GetCredentialsStatsRequest", "GetCredentialsStatsResponse"},
    {39, "ListIPRanges", "POST", "/ipranges:list", "", "*", "ListIPRangesRequest", "ListIPRangesResponse"},
    {40, "GetIPRange", "GET", "/ipranges/{id}", "id", "", "GetIPRangeRequest", "IPRange"},
    {41, "CreateIPRanges", "POST", "/ipranges", "", "*", "CreateIPRangesRequest", "Empty"},
    {42, "DeleteIPRanges", "POST", "/ipranges:delete", "", "*", "DeleteIPRangesRequest", "Empty"},
    {43, "UploadIPRangesFile", "POST", "/ipranges:uploadRangesFile", "", "*", "UploadIPRangesFileRequest", "Empty"},
    {44, "UploadIPAddressesFile", "POST", "/ipranges:uploadAddressesFile", "", "*", "UploadIPAddressesFileRequest", "UploadIPAddressesFileResponse"},
    {45, "StartIPRangesScan", "POST", "/ipranges:startScan", "", "*", "StartIPRangesScanRequest", "Empty"},
    {46, "StopIPRangesScan", "POST", "/ipranges:stopScan", "", "*", "StopIPRangesScanRequest", "Empty"},
    {47, "ListRangeScanResults", "POST", "/ipranges:listScanResults", "", "*", "ListRangeScanResultsRequest", "ListRangeScanResultsResponse"},
    {48, "CreateReport", "POST", "/reports", "", "*", "CreateReportRequest", "Report"},
    {49, "GetReport", "GET", "/reports/{id}", "id", "", "GetReportRequest", "Report"},
    {50, "DeleteReports", "POST", "/reports:delete", "", "*", "DeleteReportsRequest", "Empty"},
    {51, "ListReports", "POST", "/reports:list", "", "*", "ListReportsRequest", "ListReportsResponse"},
    {52, "GetSettings", "GET", "/settings", "", "", "GetSettingsRequest", "Settings"},
    {53, "SetAnalyticsSettings", "POST", "/settings:analytics", "", "*", "SetAnalyticsSettingsRequest", "Empty"},
    {54, "SetCloudLoggingSettings", "POST", "/settings:cloudLogging", "", "*", "SetCloudLoggingSettingsRequest", "Empty"},
    {55, "UpdateProxySettings", "POST", "/settings:proxy", "", "*", "UpdateProxySettingsRequest", "Empty"},
    {56, "ResetDiscoveryClient", "POST", "/settings:resetClient", "", "*", "ResetDiscoveryClientRequest", "Empty"},
    {57, "TestConnectionToTRV", "POST", "/testConnectionToTRV", "", "*", "TestConnectionToTRVRequest", "TestConnectionToTRVResponse"},
    {58, "CheckPermissions", "POST", "/checkPermissions", "", "*", "CheckPermissionsRequest", "CheckPermissionsResponse"},
    {59, "CheckSAPermissions", "POST", "/checkSAPermissions", "", "*", "CheckSAPermissionsRequest", "CheckSAPermissionsResponse"},
    {60, "RegisterDiscoveryClient", "POST", "/registerDiscoveryClient", "", "*", "RegisterDiscoveryClientRequest", "Empty"},
    {61, "CreateSAAndRegisterDiscoveryClient", "POST", "/createSAAndRegisterDiscoveryClient", "", "*", "CreateSAAndRegisterDiscoveryClientRequest", "Empty"},
    {62, "UpdateDiscoveryClient", "POST", "/updateDiscoveryClient", "", "*", "UpdateDiscoveryClientRequest", "Empty"},
    {63, "CreateSAAndUpdateDiscoveryClient", "POST", "/createSAAndUpdateDiscoveryClient", "", "*", "CreateSAAndUpdateDiscoveryClientRequest", "Empty"},
    {64, "UnregisterDiscoveryClient", "POST", "/unregisterDiscoveryClient", "", "*", "UnregisterDiscoveryClientRequest", "Empty"},
    {65, "Overview", "GET", "/overview", "", "", "OverviewRequest", "OverviewResponse"},
    {66, "CreateAWSEntity", "POST", "/aws", "", "*", "CreateAWSEntityRequest", "CreateAWSEntityResponse"},
    {67, "GetAWSEntity", "GET", "/aws/{id}", "id", "", "GetAWSEntityRequest", "AWSEntity"},
    {68, "DeleteAWSEntities", "POST", "/aws:delete", "", "*", "DeleteAWSEntitiesRequest", "Empty"},
    {69, "ListAWSEntities", "POST", "/aws:list", "", "*", "ListAWSEntitiesRequest", "ListAWSEntitiesResponse"},
    {70, "UpdateAWSEntity", "POST", "/aws:update", "", "*", "UpdateAWSEntityRequest", "Empty"},
    {71, "TriggerAWSCollection", "POST", "/aws:triggerCollection", "", "*", "TriggerAWSCollectionRequest", "Empty"},
};

// Compares the schema-built table with kPublished field by field, then checks the binding shape
// each row should get and that the named pattern accessors return the table's own compiled
// templates.
TEST(apiroutes, TableFromTheSchemaMatchesThePublishedOne) {
  const std::vector<RouteRow>& rows = RouteTable();
  // Asserting rather than expecting keeps the loop from indexing past the shorter of the two.
  ASSERT_EQ(rows.size(), std::size(kPublished));
  int gets = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RouteRow& r = rows[i];
    const PublishedRow& p = kPublished[i];
    SCOPED_TRACE(p.method);
    EXPECT_EQ(r.n, p.n);
    EXPECT_EQ(r.method, p.method);
    EXPECT_EQ(r.httpMethod, p.http);
    EXPECT_EQ(r.tmpl, p.tmpl);
    // An absent path parameter reads as "", which is what a published row without one holds.
    EXPECT_EQ(r.pathParam.value_or(""), p.param);
    EXPECT_EQ(r.body, p.body);
    EXPECT_EQ(r.request, p.request);
    EXPECT_EQ(r.response, p.response);
    // The full method name is "/" plus the package-qualified service name, a "/", then the method,
    // matching the "/bad.S/M" form in the next test.
    EXPECT_EQ(r.fullMethod, std::string("/cloud.onboarding.kavet.service.api.KavetService/") + p.method);
    EXPECT_EQ(r.bindingName, std::string("local_request_KavetService_") + p.method + "_0");
    // The compiled pattern prints back as exactly the template it was built from, verb included
    // (e.g. "/assets:list").
    EXPECT_EQ(r.pattern->String(), p.tmpl);
    const bool post = std::string_view(p.http) == "POST";
    // True when the parameter string is non-empty, because its first character is not the
    // terminator.
    const bool param = *p.param != 0;
    // Shape rule: POST with a parameter is B (UpdateAsset, "/assets/{asset.id}"), POST without one
    // is A (ListAssets), GET with one is C (GetAsset, "/assets/{id}"), and GET without one is D
    // (GetSettings).
    const BindingShape want = post ? (param ? BindingShape::B : BindingShape::A)
                                   : (param ? BindingShape::C : BindingShape::D);
    EXPECT_EQ(r.shape, want);
    // Counts the non-POST rows; every one of them is GET here.
    gets += !post;
  }
  EXPECT_EQ(gets, 10);
  // The named templates are the table's.
  EXPECT_EQ(&pattern_KavetService_UpdateAsset_0(), rows[8].pattern.get());
  // For "/assets:list" the verb is the part after the colon.
  EXPECT_EQ(pattern_KavetService_ListAssets_0().Verb(), "list");
  // The pool holds the literal segment followed by the variable's field path, in template order.
  EXPECT_EQ(pattern_KavetService_UpdateAsset_0().Pool(),
            (std::vector<std::string>{"assets", "asset.id"}));
}

// A one-method service with the given rule, built beside the generated schema.
TEST(apiroutes, RulesTheShapesCannotServeFailTheTable) {
  namespace pb = google::protobuf;
  namespace opt = ::cloud::onboarding::kavet::service::api::options;
  (void)KavetServiceFile();
  // An empty error means the rule must build, and the test then checks the row it yields.
  struct Case {
    std::string path, body, error;
  };
  // Only the first case is accepted: a GET on a string field with no body. The others are rejected
  // for a variable with its own sub-pattern, a field missing from Req, an int32 field, a body
  // other than "*" or "", and two path parameters.
  const Case cases[] = {
      {"/things/{id}", "", ""},
      {"/things/{x=*}", "*", "invalid route template \"/things/{x=*}\": unsupported variable \"{x=*}\""},
      {"/things/{nope}", "", "route \"/things/{nope}\": no field \"nope\" in bad.Req"},
      {"/things/{n}", "", "route \"/things/{n}\": field \"n\" of bad.Req is not a text field"},
      {"/things", "req", "route \"/things\": unsupported body \"req\""},
      {"/a/{id}/{other}", "", "route \"/a/{id}/{other}\": more than one path parameter"},
  };
  // Each case builds a fresh one-method file, so one case's rule never leaks into the next.
  for (const Case& c : cases) {
    pb::FileDescriptorProto f;
    f.set_name("bad.proto");
    f.set_package("bad");
    f.set_syntax("proto3");
    // The HTTP rule is an extension from options.proto, so the file must import it for the option
    // to resolve.
    f.add_dependency("service/webserver/api/options.proto");
    pb::DescriptorProto* m = f.add_message_type();
    m->set_name("Req");
    // Three fields cover the cases: two text fields for a valid and a second parameter, and one
    // int32 for the "not a text field" error.
    for (auto [name, type] : {std::pair{"id", pb::FieldDescriptorProto::TYPE_STRING},
                              std::pair{"other", pb::FieldDescriptorProto::TYPE_STRING},
                              std::pair{"n", pb::FieldDescriptorProto::TYPE_INT32}}) {
      pb::FieldDescriptorProto* fld = m->add_field();
      fld->set_name(name);
      // field_size() is read after add_field, so the fields get numbers 1, 2 and 3.
      fld->set_number(m->field_size());
      fld->set_type(type);
      fld->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    }
    // The service is added and its method created first; the service is then named through
    // mutable_service(0), the only service in the file.
    pb::MethodDescriptorProto* meth = f.add_service()->add_method();
    f.mutable_service(0)->set_name("S");
    meth->set_name("M");
    // Type names carry a leading dot, so they resolve as fully qualified rather than relative to
    // the package.
    meth->set_input_type(".bad.Req");
    meth->set_output_type(".bad.Req");
    opt::HttpRule rule;
    // Every case uses GET, so the valid case's expected shape is C, a path parameter without a
    // body.
    rule.set_verb("GET");
    rule.set_path(c.path);
    rule.set_body(c.body);
    *meth->mutable_options()->MutableExtension(opt::http) = rule;
    // The pool falls back on the generated pool, where the earlier KavetServiceFile() call has
    // made options.proto and its extension available. A new pool per case lets each variant be
    // built under the same file name.
    pb::DescriptorPool pool(pb::DescriptorPool::generated_pool());
    const pb::FileDescriptor* file = pool.BuildFile(f);
    // BuildFile returns null if the descriptor is malformed; these cases are meant to fail only in
    // BuildRouteTable, not here.
    ASSERT_NE(file, nullptr) << c.path;
    // BuildRouteTable returns the first error, not a partial table, which is why a one-method
    // service is enough to see each message.
    Result<std::vector<RouteRow>> rows = BuildRouteTable(*file->service(0));
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << rows.error().Message();
      EXPECT_EQ(rows->at(0).shape, BindingShape::C);
      // The full method is built from this service's own package and name ("bad", "S"), not from
      // the Kavet service.
      EXPECT_EQ(rows->at(0).fullMethod, "/bad.S/M");
    } else {
      ASSERT_FALSE(rows) << c.path;
      // The exact message is compared, including the quoted template and the message name
      // "bad.Req".
      EXPECT_EQ(rows.error().Message(), c.error);
    }
  }
}

// One marshaler registered for the "*" media type serves every request and response. That is why
// each answer below carries the same Content-Type whatever Accept or Content-Type the request
// sent.
std::shared_ptr<gateway::ServeMux> NewMux() {
  return std::make_shared<gateway::ServeMux>(std::vector<gateway::ServeMuxOption>{
      gateway::WithMarshalerOption("*", lattixmarshaler::NewLattixMarshaler(lattix::NewLattixEncoder()))});
}

// Checks that all 71 handlers are registered, split by HTTP method, and in what order the router
// lists them.
TEST(apiroutes, RegistrationPutsEachRouteInFrontOfItsMethod) {
  auto mux = NewMux();
  auto srv = std::make_shared<RecordingServer>();
  // The returned Status converts to true on success.
  ASSERT_TRUE(RegisterKavetServiceHandlerServer(Context(), *mux, srv));
  EXPECT_EQ(mux->RouteCount(), 71u);
  ASSERT_EQ(mux->RoutesOf("GET").size(), 10u);
  ASSERT_EQ(mux->RoutesOf("POST").size(), 61u);
  // The front of the POST list is row 71 and the back is row 1. Since registration runs in table
  // order, the router lists later registrations first.
  EXPECT_EQ(mux->RoutesOf("POST").front().pattern.String(), "/aws:triggerCollection");
  EXPECT_EQ(mux->RoutesOf("POST").back().pattern.String(), "/assets:list");
  // The first GET route listed is row 67, the last GET row in the table.
  EXPECT_EQ(mux->RoutesOf("GET").front().pattern.String(), "/aws/{id}");
}

// A router with every route registered over a recording server. The registration result is dropped
// because the header says it never fails.
struct Fixture {
  Fixture() : mux(NewMux()), srv(std::make_shared<RecordingServer>()) {
    (void)RegisterKavetServiceHandlerServer(Context(), *mux, srv);
  }
  // One request; the calls it made come back in `calls`.
  ResponseRecorder Do(const std::string& method, const std::string& target, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    // If the request cannot be built, the case fails here and the request is not served. The calls
    // are still fetched, so a stale call cannot carry into the next case.
    Result<http::Request> r = NewRequest(method, target, std::move(headers), body);
    EXPECT_TRUE(r) << target;
    ResponseRecorder w;
    if (r) mux->ServeHTTP(w, *r);
    // Overwritten on every request, so a case checks only what its own request produced.
    calls = srv->TakeCalls();
    return w;
  }
  // Encodes the i-th recorded request with the same encoder the router's marshaler uses, so it can
  // be compared with the case's text. An encoding error comes back as its message, so the
  // comparison fails with a readable value.
  std::string CallText(size_t i = 0) const {
    Result<std::string> t = lattix::NewLattixEncoder().Marshal(*calls.at(i).request);
    return t ? *t : t.error().Message();
  }

  std::shared_ptr<gateway::ServeMux> mux;
  std::shared_ptr<RecordingServer> srv;
  // The method name and request of each call the last Do produced.
  std::vector<RecordingServer::Call> calls;
};

// Drives every case through one router. Among them: an empty body is rejected with code 3 before
// any call. The path parameter overwrites the same field from the body ([["y","n"]] becomes
// [["x","n"]]) or from the query (?id=q yields ["x"]). A GET ignores its body. An encoded slash in
// a parameter gives 404. A known path with the wrong method gives 501, and an unknown path gives
// 404 whatever the method.
TEST(apiroutes, MatchingAndBinding) {
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;  // the body; "" = not checked
    std::string called;  // "" = no call
    // The recorded request as encoded text, compared only when a call is expected.
    std::string request;
  };
  // Only this exact media type counts as a form: with "; charset=utf-8" appended, the POST to a
  // GET-only path gets 501 instead of being served by the GET route.
  const std::string kForm = "application/x-www-form-urlencoded";
  // Form and override cases: a form POST to "/assets/q" is 400, because it is served by the
  // GetAsset route while its "a=1" cannot go into that request. X-HTTP-Method-Override turns a
  // form POST into a GET, and without a form body it is ignored ("/assets/x" still reaches
  // UpdateAsset). Under the override the form is read only from the query, so "a;b" in the body
  // passes, while in the query it is a 400.
  const Case cases[] = {
      {"POST", "/assets:list", "", {}, 400, R"([3,"message should not be empty"])", "", ""},
      {"POST", "/assets:list", "[]", {}, 200, "[]", "ListAssets", "[]"},
      {"POST", "/assets:list", R"([10,[null,"web",true]])", {}, 200, "[]", "ListAssets", R"([10,[null,"web",true]])"},
      {"POST", "/assets:list?page_size=5", "[]", {}, 200, "[]", "ListAssets", "[]"},
      {"POST", "/assets", "[[\"i\",\"n\"]]", {}, 200, "[]", "CreateAsset", "[[\"i\",\"n\"]]"},
      {"POST", "/assets/x", R"([["y","n"]])", {}, 200, "[]", "UpdateAsset", R"([["x","n"]])"},
      {"POST", "/assets/abc", "[]", {}, 200, "[]", "UpdateAsset", R"([["abc"]])"},
      {"POST", "/credentials/x", "[]", {}, 200, "[]", "UpdateCredentials", R"([["x"]])"},
      {"POST", "/credentials/x", "", {}, 400, R"([3,"message should not be empty"])", "", ""},
      {"GET", "/assets/x?id=q", R"([["zzz"]])", {}, 200, "[]", "GetAsset", R"(["x"])"},
      {"POST", "/assets/abc:list", "[]", {}, 200, "[]", "UpdateAsset", R"([["abc:list"]])"},
      {"GET", "/assets/", "", {}, 200, "[]", "GetAsset", "[]"},
      {"GET", "/settings", "garbage", {}, 200, "[]", "GetSettings", "[]"},
      {"GET", "/credentialsStats", "", {}, 200, "[]", "GetCredentialsStats", "[]"},
      {"POST", "/aws:triggerCollection", "[\"e\"]", {}, 200, "[]", "TriggerAWSCollection", "[\"e\"]"},
      {"POST", "/assets/a/b", "[]", {}, 404, R"([5,"Not Found"])", "", ""},
      {"POST", "/assets/a%2Fb", "[]", {}, 404, R"([5,"Not Found"])", "", ""},
      {"GET", "/assets/a%2Fb", "", {}, 404, R"([5,"Not Found"])", "", ""},
      {"POST", "/Assets:list", "[]", {}, 404, R"([5,"Not Found"])", "", ""},
      {"POST", "/assets:list/", "[]", {}, 404, R"([5,"Not Found"])", "", ""},
      {"POST", "/:list", "[]", {}, 404, R"([5,"Not Found"])", "", ""},
      {"POST", "/nothing", "[]", {}, 404, R"([5,"Not Found"])", "", ""},
      {"POST", "/", "[]", {}, 404, R"([5,"Not Found"])", "", ""},
      {"GET", "/assets:list", "", {}, 501, R"([12,"Method Not Allowed"])", "", ""},
      {"DELETE", "/vcenter:list", "[]", {}, 501, R"([12,"Method Not Allowed"])", "", ""},
      {"PUT", "/assets/x", "[]", {}, 501, "", "", ""},
      {"DELETE", "/nothing", "", {}, 404, R"([5,"Not Found"])", "", ""},
      // A form-encoded POST is served by a GET route; the form must parse.
      {"POST", "/settings", "a=1", {{"Content-Type", kForm}}, 200, "[]", "GetSettings", "[]"},
      {"POST", "/assets/q", "a=1", {{"Content-Type", kForm}}, 400, "", "", ""},
      {"POST", "/settings", "a=%zz", {{"Content-Type", kForm}}, 400, R"([3,"invalid URL escape \"%zz\""])", "", ""},
      {"POST", "/settings", "a=1", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}, 501, "", "", ""},
      // The method override, only with a form body.
      {"POST", "/assets/x", "a=1", {{"Content-Type", kForm}, {"X-HTTP-Method-Override", "get"}}, 200, "[]", "GetAsset", R"(["x"])"},
      {"POST", "/assets/x", "[]", {{"X-HTTP-Method-Override", "GET"}}, 200, "[]", "UpdateAsset", R"([["x"]])"},
      // The override makes it a GET, whose form is only the query.
      {"POST", "/assets/x", "a;b", {{"Content-Type", kForm}, {"X-HTTP-Method-Override", "GET"}}, 200, "[]", "GetAsset", R"(["x"])"},
      {"POST", "/assets/x?a;b", "", {{"Content-Type", kForm}, {"X-HTTP-Method-Override", "GET"}}, 400, R"([3,"invalid semicolon separator in query"])", "", ""},
      // Headers: the media types change nothing; trailers make the answer chunked.
      {"POST", "/assets:list", "[]", {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, 200, "[]", "ListAssets", "[]"},
      {"POST", "/assets:list", "[]", {{"Grpc-Timeout", "soon"}}, 400, R"([3,"invalid grpc-timeout: soon"])", "", ""},
      {"POST", "/assets:list", "[]", {{"Grpc-Timeout", "5S"}}, 200, "[]", "ListAssets", "[]"},
      {"POST", "/assets:list", "[]", {{"Grpc-Metadata-Token-Bin", "!!!"}}, 400,
       R"([3,"invalid binary header Grpc-Metadata-Token-Bin: illegal base64 data at input byte 0"])", "", ""},
      {"POST", "/assets:list", "[]", {{"Grpc-Metadata-Token-Bin", "aGk"}}, 200, "[]", "ListAssets", "[]"},
      {"POST", "/assets:list", "{", {}, 400, "", "", ""},
  };
  // One fixture serves all cases, since each Do overwrites the recorded calls.
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    ResponseRecorder w = f.Do(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(w.status, c.status);
    // Cases with an empty answer check only the status (e.g. the 400 for the body "{", whose
    // message comes from the decoder).
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    }
    // Every case, errors and 404s included, expects the marshaler's media type and not one taken
    // from the request.
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json+protobuf");
    if (c.called.empty()) {
      // Each rejected request must fail before the server method is reached.
      EXPECT_TRUE(f.calls.empty());
    } else {
      ASSERT_EQ(f.calls.size(), 1u);
      EXPECT_EQ(f.calls[0].method, c.called);
      EXPECT_EQ(f.CallText(), c.request);
    }
  }
}

// Maps the server's error codes to HTTP: 5 to 404, an error with no code to 2 and 500, 8 to 429, 9
// to 400, 13 to 500, 12 to 501 and 16 to 401. The body is the code and the error's whole message.
TEST(apiroutes, StatusMappingOfMethodErrors) {
  const Error notFound = NewStatusError(StatusCode::kNotFound, "record not found");
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"not found", notFound, 404, R"([5,"record not found"])"},
      {"wrapped not found", Errorf("GetServer: %w", notFound), 404, R"([5,"GetServer: record not found"])"},
      {"plain error", NewError("disk I/O error"), 500, R"([2,"disk I/O error"])"},
      {"limit", NewStatusError(StatusCode::kResourceExhausted, "too many"), 429, R"([8,"too many"])"},
      {"precondition", NewStatusError(StatusCode::kFailedPrecondition, "busy"), 400, R"([9,"busy"])"},
      {"internal", NewStatusError(StatusCode::kInternal, "oops"), 500, R"([13,"oops"])"},
      {"unimplemented", NewStatusError(StatusCode::kUnimplemented, "method \"X\" not implemented"), 501,
       R"([12,"method \"X\" not implemented"])"},
      {"unauthenticated", NewStatusError(StatusCode::kUnauthenticated, "cloud said no"), 401, R"([16,"cloud said no"])"},
  };
  // One router for all cases; SetAnswer changes what the recording server returns for the
  // following calls.
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.srv->SetAnswer(c.err);
    ResponseRecorder w = f.Do("POST", "/assets:list", "[]");
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json+protobuf");
    // Only a 401 answer carries WWW-Authenticate, and it holds the error's message.
    EXPECT_EQ(w.header.Has("WWW-Authenticate"), c.status == 401);
    if (c.status == 401) {
      EXPECT_EQ(w.header.Get("WWW-Authenticate"), "cloud said no");
    }
  }
}

// A request whose TE header asks for trailers gets a chunked answer, whether the method succeeds
// or fails. The same request without TE gets no Transfer-Encoding.
TEST(apiroutes, TrailersAskedForGiveAChunkedAnswer) {
  Fixture f;
  for (bool fail : {false, true}) {
    // A default Error is the success case; the other iteration answers NotFound.
    f.srv->SetAnswer(fail ? NewStatusError(StatusCode::kNotFound, "gone") : Error());
    ResponseRecorder w = f.Do("POST", "/assets:list", "[]", {{"TE", "Trailers, deflate"}});
    EXPECT_EQ(w.header.Get("Transfer-Encoding"), "chunked") << fail;
    ResponseRecorder plain = f.Do("POST", "/assets:list", "[]");
    EXPECT_FALSE(plain.header.Has("Transfer-Encoding")) << fail;
  }
}

// A body that fails as the server's cap makes it fail.
class capBody final : public http::BodyReader {
 public:
  // Every read fails with the same text a body over the server's size cap would produce.
  Result<size_t> Read(char*, size_t) override {
    return NewError("request body larger than 16777216 bytes");
  }
};

// A failed body read answers 400 with code 3 and the reader's own message, and the server method
// is never called.
TEST(apiroutes, BodyReadFailureIsAnInvalidArgument) {
  Fixture f;
  Result<http::Request> r = NewRequest("POST", "/assets:list", {}, "");
  ASSERT_TRUE(r);
  // Replaces the empty body the request was built with, so the first read the router makes fails.
  r->SetBody(std::make_shared<capBody>());
  ResponseRecorder w;
  f.mux->ServeHTTP(w, *r);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, R"([3,"request body larger than 16777216 bytes"])");
  EXPECT_TRUE(f.srv->TakeCalls().empty());
}

// A server whose GetSettings sees its call context, and whose GetAsset throws.
class contextServer final : public UnimplementedKavetServiceServer {
 public:
  // Records what the router placed in the call's context, for the test to read after the request.
  Result<Settings> GetSettings(const Context& ctx, const GetSettingsRequest&) override {
    // value_or("") leaves the field empty when the annotation is absent.
    method = gateway::RPCMethod(ctx).value_or("");
    pattern = gateway::HTTPPathPattern(ctx).value_or("");
    // IncomingMetadata can be null; the metadata fields then stay empty.
    if (const gateway::Metadata* md = gateway::IncomingMetadata(ctx)) {
      // The request's User-Agent arrives under this metadata key.
      auto ua = md->Get("grpcgateway-user-agent");
      userAgent = ua.empty() ? "" : ua[0];
      // Grpc-Metadata-Token-Bin arrives as "token-bin", with the prefix gone and the value
      // base64-decoded ("aGk=" reads back as "hi").
      auto tok = md->Get("token-bin");
      token = tok.empty() ? "" : tok[0];
    }
    hadDeadline = ctx.Deadline().has_value();
    // A copy kept past the call, so the test can see that the context is cancelled once the answer
    // is written.
    captured = ctx;
    return Settings();
  }
  // Throws for the id "boom" to show how the router handles an exception from a method.
  Result<Asset> GetAsset(const Context&, const GetAssetRequest& req) override {
    if (req.id() == "boom") throw std::runtime_error("index out of range");
    return Asset();
  }
  std::string method, pattern, userAgent, token;
  bool hadDeadline = false;
  Context captured;
};

// One GET through a server that records its context. It checks the method and pattern annotations,
// the metadata from headers, the deadline from Grpc-Timeout, and that the context ends with the
// call.
TEST(apiroutes, CallContextCarriesTheAnnotationsAndEndsWithTheCall) {
  auto mux = NewMux();
  auto srv = std::make_shared<contextServer>();
  (void)RegisterKavetServiceHandlerServer(Context(), *mux, srv);
  Result<http::Request> r = NewRequest(
      "GET", "/settings", {{"User-Agent", "curl/7.88"}, {"Grpc-Metadata-Token-Bin", "aGk="}, {"Grpc-Timeout", "2S"}}, "");
  ASSERT_TRUE(r);
  ResponseRecorder w;
  mux->ServeHTTP(w, *r);
  EXPECT_EQ(w.status, 200);
  // The full method name, not the route's template or the short name.
  EXPECT_EQ(srv->method, "/cloud.onboarding.kavet.service.api.KavetService/GetSettings");
  EXPECT_EQ(srv->pattern, "/settings");
  EXPECT_EQ(srv->userAgent, "curl/7.88");
  EXPECT_EQ(srv->token, "hi");
  EXPECT_TRUE(srv->hadDeadline);
  // Cancelled once the answer has been written.
  EXPECT_TRUE(srv->captured.IsDone());
}

TEST(apiroutes, AThrowingMethodAnswersInternalErrorAndTheRouterGoesOn) {
  auto mux = NewMux();
  auto srv = std::make_shared<contextServer>();
  (void)RegisterKavetServiceHandlerServer(Context(), *mux, srv);
  // The throwing call answers 500 with code 13 and a fixed message that hides the exception text.
  // The following call on the same router still succeeds.
  for (const auto& [id, status, body] : std::vector<std::tuple<std::string, int, std::string>>{
           {"boom", 500, R"([13,"internal error"])"}, {"fine", 200, "[]"}}) {
    Result<http::Request> r = NewRequest("GET", "/assets/" + id, {}, "");
    ASSERT_TRUE(r);
    ResponseRecorder w;
    mux->ServeHTTP(w, *r);
    EXPECT_EQ(w.status, status) << id;
    EXPECT_EQ(w.body, body) << id;
  }
  // Methods without a handler answer UNIMPLEMENTED through the route.
  Result<http::Request> r = NewRequest("POST", "/reports", {}, "[]");
  // CreateReport is not overridden here, so the base server's UNIMPLEMENTED error comes back
  // through the normal status mapping.
  ASSERT_TRUE(r);
  ResponseRecorder w;
  mux->ServeHTTP(w, *r);
  EXPECT_EQ(w.status, 501);
  // The 501 body names the method in its message.
  EXPECT_EQ(w.body, R"([12,"method \"CreateReport\" not implemented"])");
}

}  // namespace
}  // namespace kavet::api
