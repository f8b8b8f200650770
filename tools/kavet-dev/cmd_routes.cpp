// kavet-dev routes / route / enums: the management API's HTTP routes and enumerations.
//   routes                      one {"type":"route",...} line per registered route, in
//                               registration order; the result carries "routes"
//   route METHOD TARGET [--header "Name: value"]... [--answer CODE:MESSAGE]
//                               one request (body from standard input, as given) through the
//                               real router and binding over a recording server, without TLS or
//                               session: {"type":"call",...} when a method was called, then
//                               {"type":"http","status":..,"headers":{..},"body":..}
//   enums                       the 20 enumerations in the order of the runtime type records
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "jsonarray/lattix/lattix.h"
#include "service/webserver/api/kavet_service.h"
#include "service/webserver/api/recording_server.h"
#include "service/webserver/api/routes.h"
#include "service/webserver/gateway/mux.h"
#include "service/webserver/gateway/pattern.h"
#include "service/webserver/server/lattixmarshaler/lattixmarshaler.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

namespace {

// Builds a ServeMux whose marshaler for the wildcard MIME type is the lattix marshaler over a new
// lattix encoder, then registers every service handler on it with srv as the target; the status of
// the registration is discarded, so a failed registration shows only as fewer routes.
std::shared_ptr<gateway::ServeMux> NewAPIRouter(std::shared_ptr<api::KavetServiceServer> srv) {
  auto mux = std::make_shared<gateway::ServeMux>(std::vector<gateway::ServeMuxOption>{
      gateway::WithMarshalerOption(std::string(gateway::kMIMEWildcard),
                                   lattixmarshaler::NewLattixMarshaler(lattix::NewLattixEncoder()))});
  (void)api::RegisterKavetServiceHandlerServer(Context(), *mux, std::move(srv));
  return mux;
}

}  // namespace

int RunRoutes(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: routes");
  // The mux is built here only so that its RouteCount can be reported; each emitted route line
  // comes from RouteTable, not from the mux, so the two sources can be compared.
  auto mux = NewAPIRouter(std::make_shared<api::RecordingServer>());
  for (const api::RouteRow& r : api::RouteTable()) {
    d.Emit(JsonValue::Object({
        {"type", JsonValue::String("route")},
        {"n", JsonValue::Int(r.n)},
        {"httpMethod", JsonValue::String(r.httpMethod)},
        {"template", JsonValue::String(r.tmpl)},
        {"fullMethod", JsonValue::String(r.fullMethod)},
        {"shape", JsonValue::String(std::string(1, api::ShapeLetter(r.shape)))},
        {"pathParam", r.pathParam ? JsonValue::String(*r.pathParam) : JsonValue()},
        {"request", JsonValue::String(r.request)},
        {"response", JsonValue::String(r.response)},
    }));
  }
  // The "routes" count is taken from the mux, independently of how many lines RouteTable produced
  // above.
  return d.Finish(Ok(), JsonValue::Object({{"routes", JsonValue::Int(static_cast<int64_t>(mux->RouteCount()))}}));
}

int RunRoute(Driver& d, const Args& a) {
  if (a.positional.size() != 2) {
    throw UsageError("usage: route HTTPMETHOD TARGET [--header \"Name: value\"]... [--answer CODE:MESSAGE]");
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // Each --header is split at its first colon: "Content-Type: text/plain" gives the name
  // "Content-Type" and the value "text/plain". The value may hold further colons, and a missing
  // colon or an empty name such as ":x" is a usage error.
  for (const std::string& h : a.GetAll("header")) {
    const size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) throw UsageError(Sprintf("header %q is not \"Name: value\"", h));
    std::string value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    headers.emplace_back(h.substr(0, colon), value);
  }
  // Without --answer this stays a default-constructed Error, and SetAnswer receives it either way.
  Error answer;
  if (std::optional<std::string> ans = a.Get("answer")) {
    const size_t colon = ans->find(':');
    int code = -1;
    // end marks the colon, or the text's end, so from_chars must consume exactly the digits before
    // it. "5:not found" gives code 5 with the message "not found", while "5x:m", ":m", "17:m" and
    // "5" without a colon are refused.
    const char* end = ans->data() + (colon == std::string::npos ? ans->size() : colon);
    auto [p, ec] = std::from_chars(ans->data(), end, code);
    if (colon == std::string::npos || ec != std::errc() || p != end || code < 1 || code > 16) {
      throw UsageError(Sprintf("--answer %q is not CODE:MESSAGE with a code from 1 to 16", *ans));
    }
    // The message is everything after the first colon, so it may be empty ("3:") or contain
    // further colons.
    answer = NewStatusError(static_cast<StatusCode>(code), ans->substr(colon + 1));
  }
  std::string body;
  // Standard input is read only when it is not a terminal, so an interactive run sends an empty
  // body instead of waiting for input.
  if (!::isatty(0)) body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

  auto srv = std::make_shared<api::RecordingServer>();
  srv->SetAnswer(answer);
  auto mux = NewAPIRouter(srv);
  Result<http::Request> req = api::NewRequest(a.positional[0], a.positional[1], std::move(headers), std::move(body));
  if (!req) return d.Finish(req.error());
  req->SetContext(d.ctx());
  api::ResponseRecorder w;
  mux->ServeHTTP(w, *req);

  const lattix::Encoder enc = lattix::NewLattixEncoder();
  // Each recorded call's request is marshalled again with a lattix encoder. A marshal failure puts
  // the error message in "request" instead of ending the command.
  for (const api::RecordingServer::Call& c : srv->TakeCalls()) {
    Result<std::string> text = enc.Marshal(*c.request);
    d.Emit(JsonValue::Object({{"type", JsonValue::String("call")},
                              {"method", JsonValue::String(c.method)},
                              {"request", JsonValue::String(text ? *text : text.error().Message())}}));
  }
  // Header names are lower-cased and repeated names are merged: "X-A: 1" and "x-a: 2" become one
  // "x-a" entry "1, 2". The output is in std::map key order.
  std::map<std::string, std::string> hs;
  for (const auto& [k, v] : w.header.Fields()) {
    std::string key = k;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto [it, fresh] = hs.emplace(key, v);
    if (!fresh) it->second += ", " + v;
  }
  JsonValue headersObj = JsonValue::Object();
  for (const auto& [k, v] : hs) headersObj.Add(k, JsonValue::String(v));
  // A recorder status of 0 is reported as 200.
  d.Emit(JsonValue::Object({{"type", JsonValue::String("http")},
                            {"status", JsonValue::Int(w.status == 0 ? 200 : w.status)},
                            {"headers", std::move(headersObj)},
                            {"body", JsonValue::String(w.body)}}));
  return d.Finish(Ok());
}

int RunEnums(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: enums");
  const api::TypeRecords& rec = api::RuntimeTypeRecords();
  // Enum names are printed relative to the service file's package: with package p,
  // "p.Report.ReportType" prints as "Report.ReportType".
  const std::string prefix = api::KavetServiceFile()->package() + ".";
  for (const auto* e : rec.enums) {
    JsonValue values = JsonValue::Object();
    // Each value name maps to its number, in the order the descriptor lists them.
    for (int i = 0; i < e->value_count(); ++i) values.Add(e->value(i)->name(), JsonValue::Int(e->value(i)->number()));
    d.Emit(JsonValue::Object({{"type", JsonValue::String("enum")},
                              {"name", JsonValue::String(e->full_name().substr(prefix.size()))},
                              {"values", std::move(values)}}));
  }
  return d.Finish(Ok(), JsonValue::Object({{"enums", JsonValue::Int(static_cast<int64_t>(rec.enums.size()))}}));
}

}  // namespace kavet::dev
