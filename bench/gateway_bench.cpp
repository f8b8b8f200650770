// Requests through the API gateway alone: the router, the binding, the JSON-array codec and a
// recording server that answers empty messages, with no socket and no TLS. One thread.
#include <benchmark/benchmark.h>

#include "jsonarray/lattix/lattix.h"
#include "service/webserver/api/recording_server.h"
#include "service/webserver/api/routes.h"
#include "service/webserver/gateway/mux.h"
#include "service/webserver/server/lattixmarshaler/lattixmarshaler.h"

namespace {

using namespace kavet;

std::shared_ptr<gateway::ServeMux> Router() {
  static auto mux = [] {
    auto m = std::make_shared<gateway::ServeMux>(std::vector<gateway::ServeMuxOption>{
        gateway::WithMarshalerOption("*", lattixmarshaler::NewLattixMarshaler(lattix::NewLattixEncoder()))});
    (void)api::RegisterKavetServiceHandlerServer(Context(), *m, std::make_shared<api::RecordingServer>(false));
    return m;
  }();
  return mux;
}

void Serve(benchmark::State& state, const std::string& method, const std::string& target,
           const std::string& body) {
  auto mux = Router();
  api::ResponseRecorder w;
  for (auto _ : state) {
    Result<http::Request> r = api::NewRequest(method, target, {{"Content-Type", "application/json+protobuf"}}, body);
    w.Reset();
    mux->ServeHTTP(w, *r);
    if (w.status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(w.body);
  }
  state.SetItemsProcessed(state.iterations());
}

// A page of assets with a filter and a sort order.
void BM_ListAssetsWithFilter(benchmark::State& state) {
  Serve(state, "POST", "/assets:list", R"([100,[null,"web",true,null,false],[1,true],"eyJ0b2tlbiI6MX0="])");
}
BENCHMARK(BM_ListAssetsWithFilter);

void BM_GetAsset(benchmark::State& state) {
  Serve(state, "GET", "/assets/6f1c2d8e-5b7a-4e0f-9a3c-2d1e0f9b8a7c", "");
}
BENCHMARK(BM_GetAsset);

// The route a request finds last: the first POST registered.
void BM_NotFound(benchmark::State& state) {
  auto mux = Router();
  api::ResponseRecorder w;
  for (auto _ : state) {
    Result<http::Request> r = api::NewRequest("POST", "/nothing/here", {}, "[]");
    w.Reset();
    mux->ServeHTTP(w, *r);
    benchmark::DoNotOptimize(w.body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotFound);

}  // namespace
