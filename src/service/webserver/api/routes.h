// The management API's HTTP routes: the 71 rows read at start from the HTTP rules of the
// service's descriptor (template, method, body), each with its compiled template, its binding
// shape and the typed call of its method, and the registration of one route handler per row on
// the gateway router. The table is built once (InitRoutes, or the first use) and read-only
// afterwards; route handlers keep nothing but the router and the server, so any number run at
// once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "service/webserver/api/service_methods.h"

namespace google::protobuf {
class ServiceDescriptor;
}  // namespace google::protobuf
namespace kavet::gateway {
class Pattern;
class ServeMux;
}  // namespace kavet::gateway

namespace kavet::api {

class KavetServiceServer;

// How a route builds its request: A body, B body then path parameter, C path parameter
// only, D nothing.
enum class BindingShape { A, B, C, D };
char ShapeLetter(BindingShape s);

struct RouteRow {
  int n = 0;                            // 1-based, schema order
  std::string method;                   // "ListAssets"
  std::string fullMethod;               // "/cloud.onboarding.kavet.service.api.KavetService/ListAssets"
  std::string httpMethod;               // "GET" or "POST"
  std::string tmpl;                     // "/assets:list"
  std::string body;                     // "*" or ""
  BindingShape shape = BindingShape::A;
  std::optional<std::string> pathParam;  // "asset.id"
  std::string request;                  // short message names: "ListAssetsRequest", "Empty"
  std::string response;
  std::string patternName;  // "pattern_KavetService_ListAssets_0"
  std::string bindingName;  // "local_request_KavetService_ListAssets_0"
  std::string forwardName;  // "forward_KavetService_ListAssets_0" (the response writer)
  std::shared_ptr<const gateway::Pattern> pattern;
};

// The 71 rows, built on the first call: a template that does not compile ends the process
// ("Pattern initialization failed: %v", exit code 1), as does a rule the binding shapes cannot
// serve.
const std::vector<RouteRow>& RouteTable();
// Registers the schema and builds the table now; the program calls it at start.
void InitRoutes();

// The table from a service's descriptor, or the first error (what RouteTable dies with).
Result<std::vector<RouteRow>> BuildRouteTable(const google::protobuf::ServiceDescriptor& service);

// The compiled templates under their names.
#define KAVET_API_DECLARE_PATTERN(Method, ...) const gateway::Pattern& pattern_KavetService_##Method##_0();
KAVET_SERVICE_METHODS(KAVET_API_DECLARE_PATTERN)
#undef KAVET_API_DECLARE_PATTERN

// Registers the 71 route handlers on `mux` in table order, each holding `mux` and `server`
// (which must outlive the router's use). The context is not used; never fails.
Status RegisterKavetServiceHandlerServer(const Context& ctx, gateway::ServeMux& mux,
                                         std::shared_ptr<KavetServiceServer> server);

}  // namespace kavet::api
