/*
 * Implements the REST calls of the trevanta service client. Each resource-service method builds a
 * call object that holds the Service pointer, the resource path and any request record. That
 * object's Do encodes the body with MarshalJSON and passes it to the shared Run template, which
 * sends the request through restclient. Run then decodes the reply into the result record and
 * stamps the HTTP status and headers on it. The query parameters, headers, If-None-Match value and
 * context all come from the call's CallBase members. NewService dials the HTTP client and wires
 * every resource service to the one Service object by raw pointer.
 */
#include "cloud/trevanta/service.h"

namespace kavet::trevanta {

namespace {

// Sends one request and decodes the reply into T. The rpc name is prefixed with
// "trevanta.projects.locations.", and the call's path is substituted into the template under key,
// so {+parent} or {+name} takes c.path. Transport and decoding errors are returned unchanged.
template <class T>
Result<T> Run(CallBase& c, const std::string& rpc, const std::string& method,
              const std::string& tmpl, const std::string& key, std::optional<std::string> body) {
  restclient::Call call;
  call.serviceName = "trevanta";
  call.rpcName = "trevanta.projects.locations." + rpc;
  call.method = method;
  call.pathTemplate = tmpl;
  call.pathValues[key] = c.path;
  call.query = c.urlParams_;
  call.body = std::move(body);
  call.header = c.header_;
  call.ifNoneMatch = c.ifNoneMatch_;
  auto resp = restclient::Send(c.ctx_, *c.s->client, c.s->BasePath, c.s->UserAgent, call);
  if (!resp) return resp.error();
  T out;
  // A 204 reply has no body to decode, so T keeps its default members.
  if (resp->status_code != 204) {
    if (::kavet::Status st = UnmarshalJSON(resp->body, out); !st) return st.error();
  }
  // Status and headers are set on every successful reply, including 204. They never come from the
  // JSON body.
  out.HTTPStatusCode = resp->status_code;
  out.Header = resp->headers;
  return out;
}

template <class R>
Result<std::optional<std::string>> Body(const R& record) {
  auto text = MarshalJSON(record);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<ReportAssetFramesResponse> ProjectsLocationsAssetsReportAssetFramesCall::Do() {
  // A non-null framesRef takes precedence over the frames given to ReportAssetFrames.
  auto body = Body(framesRef != nullptr ? *framesRef : frames);
  if (!body) return body.error();
  return Run<ReportAssetFramesResponse>(*this, "assets.reportAssetFrames", "POST",
                                        "v1alpha1/{+parent}/assets:reportAssetFrames", "parent",
                                        std::move(*body));
}
Result<Operation> ProjectsLocationsDiscoveryClientsCreateCall::Do() {
  auto body = Body(discoveryclient);
  if (!body) return body.error();
  return Run<Operation>(*this, "discoveryClients.create", "POST",
                        "v1alpha1/{+parent}/discoveryClients", "parent", std::move(*body));
}
Result<DiscoveryClient> ProjectsLocationsDiscoveryClientsGetCall::Do() {
  // GET calls send no body, so no encoding step can fail before the request.
  return Run<DiscoveryClient>(*this, "discoveryClients.get", "GET", "v1alpha1/{+name}", "name",
                              std::nullopt);
}
Result<Operation> ProjectsLocationsDiscoveryClientsPatchCall::Do() {
  auto body = Body(discoveryclient);
  if (!body) return body.error();
  return Run<Operation>(*this, "discoveryClients.patch", "PATCH", "v1alpha1/{+name}", "name",
                        std::move(*body));
}
Result<Operation> ProjectsLocationsDiscoveryClientsSendHeartbeatCall::Do() {
  auto body = Body(request);
  if (!body) return body.error();
  return Run<Operation>(*this, "discoveryClients.sendHeartbeat", "POST",
                        "v1alpha1/{+name}:sendHeartbeat", "name", std::move(*body));
}
Result<Operation> ProjectsLocationsOperationsGetCall::Do() {
  return Run<Operation>(*this, "operations.get", "GET", "v1alpha1/{+name}", "name",
                        std::nullopt);
}
Result<Operation> ProjectsLocationsSourcesCreateCall::Do() {
  auto body = Body(source);
  if (!body) return body.error();
  return Run<Operation>(*this, "sources.create", "POST", "v1alpha1/{+parent}/sources", "parent",
                        std::move(*body));
}
Result<Source> ProjectsLocationsSourcesGetCall::Do() {
  return Run<Source>(*this, "sources.get", "GET", "v1alpha1/{+name}", "name", std::nullopt);
}

ProjectsLocationsAssetsReportAssetFramesCall ProjectsLocationsAssetsService::ReportAssetFrames(
    std::string parent, Frames f) {
  // The builders only capture the arguments. Nothing is sent until Do is called on the returned
  // call.
  ProjectsLocationsAssetsReportAssetFramesCall c;
  c.s = s;
  c.path = std::move(parent);
  c.frames = std::move(f);
  return c;
}
ProjectsLocationsDiscoveryClientsCreateCall ProjectsLocationsDiscoveryClientsService::Create(
    std::string parent, DiscoveryClient dc) {
  ProjectsLocationsDiscoveryClientsCreateCall c;
  c.s = s;
  c.path = std::move(parent);
  c.discoveryclient = std::move(dc);
  return c;
}
ProjectsLocationsDiscoveryClientsGetCall ProjectsLocationsDiscoveryClientsService::Get(
    std::string name) {
  ProjectsLocationsDiscoveryClientsGetCall c;
  c.s = s;
  c.path = std::move(name);
  return c;
}
ProjectsLocationsDiscoveryClientsPatchCall ProjectsLocationsDiscoveryClientsService::Patch(
    std::string name, DiscoveryClient dc) {
  ProjectsLocationsDiscoveryClientsPatchCall c;
  c.s = s;
  c.path = std::move(name);
  c.discoveryclient = std::move(dc);
  return c;
}
ProjectsLocationsDiscoveryClientsSendHeartbeatCall
ProjectsLocationsDiscoveryClientsService::SendHeartbeat(std::string name,
                                                        SendDiscoveryClientHeartbeatRequest req) {
  ProjectsLocationsDiscoveryClientsSendHeartbeatCall c;
  c.s = s;
  c.path = std::move(name);
  c.request = std::move(req);
  return c;
}
ProjectsLocationsOperationsGetCall ProjectsLocationsOperationsService::Get(std::string name) {
  ProjectsLocationsOperationsGetCall c;
  c.s = s;
  c.path = std::move(name);
  return c;
}
ProjectsLocationsSourcesCreateCall ProjectsLocationsSourcesService::Create(std::string parent,
                                                                           Source src) {
  ProjectsLocationsSourcesCreateCall c;
  c.s = s;
  c.path = std::move(parent);
  c.source = std::move(src);
  return c;
}
ProjectsLocationsSourcesGetCall ProjectsLocationsSourcesService::Get(std::string name) {
  ProjectsLocationsSourcesGetCall c;
  c.s = s;
  c.path = std::move(name);
  return c;
}

ProjectsLocationsService NewProjectsLocationsService(Service* s) {
  // Gives the same Service pointer to the locations service and to each of its four sub-services.
  return ProjectsLocationsService{s, {s}, {s}, {s}, {s}};
}

Result<std::unique_ptr<Service>> NewService(const Context& ctx,
                                            const restclient::ClientOptionList& opts) {
  restclient::ClientOptionList all;
  // The cloud-platform scope goes first, and the caller's options are appended after it.
  all.push_back(restclient::WithScopes({std::string(restclient::kCloudPlatformScope)}));
  all.insert(all.end(), opts.begin(), opts.end());
  // A base URL from the environment variable takes precedence over kDefaultBasePath.
  std::string base = restclient::BaseURLFromEnv("KAVET_TRV_BASE_URL");
  if (base.empty()) base = std::string(kDefaultBasePath);
  auto dialed = restclient::NewHTTPClient(ctx, all, base);
  if (!dialed) return dialed.error();
  auto s = std::make_unique<Service>();
  s->client = std::move(dialed->client);
  s->BasePath = base;
  // The resource services are wired after the Service exists, because they hold its raw address;
  // the unique_ptr keeps that address stable when it is returned.
  s->Projects = ProjectsService{s.get(), NewProjectsLocationsService(s.get())};
  // An endpoint reported by the dialed client replaces the base path chosen above.
  if (!dialed->endpoint.empty()) s->BasePath = dialed->endpoint;
  return s;
}

}  // namespace kavet::trevanta
