// The REST client of Trevanta's API (v1alpha1): the service object made from a client option
// list, the four resource services the program uses and their eight call records. A call record
// is built, filled (query values, context) and run once with Do. Callers make a new Service for
// every call (the trvclient facade); a Service is not shared between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cloud/trevanta/asset_frame.h"
#include "cloud/trevanta/service_records.h"
#include "shared/restclient/restclient.h"

namespace kavet::trevanta {

// The production base address; the configuration's host names replace its host.
inline constexpr std::string_view kDefaultBasePath = "https://trevanta.velmora.example/";

class Service;

// What every call record holds: the service, the path value, the query, the entity tag, the
// context and extra headers. Do on the concrete records sends the call.
struct CallBase {
  Service* s = nullptr;
  std::string path;  // parent or name
  std::map<std::string, std::vector<std::string>> urlParams_;
  std::string ifNoneMatch_;
  Context ctx_;
  httpclient::Headers header_;

  void Set(const std::string& key, std::string value) { urlParams_[key] = {std::move(value)}; }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
};

struct ProjectsLocationsAssetsReportAssetFramesCall : CallBase {
  Frames frames;
  // When set, the body instead of `frames` (the caller keeps it alive until Do returns): a
  // report's frames are not copied.
  const Frames* framesRef = nullptr;
  Result<ReportAssetFramesResponse> Do();
};
struct ProjectsLocationsDiscoveryClientsCreateCall : CallBase {
  DiscoveryClient discoveryclient;
  Result<Operation> Do();
};
struct ProjectsLocationsDiscoveryClientsGetCall : CallBase {
  Result<DiscoveryClient> Do();
};
struct ProjectsLocationsDiscoveryClientsPatchCall : CallBase {
  DiscoveryClient discoveryclient;
  Result<Operation> Do();
};
struct ProjectsLocationsDiscoveryClientsSendHeartbeatCall : CallBase {
  SendDiscoveryClientHeartbeatRequest request;
  Result<Operation> Do();
};
struct ProjectsLocationsOperationsGetCall : CallBase {
  Result<Operation> Do();
};
struct ProjectsLocationsSourcesCreateCall : CallBase {
  Source source;
  Result<Operation> Do();
};
struct ProjectsLocationsSourcesGetCall : CallBase {
  Result<Source> Do();
};

struct ProjectsLocationsAssetsService {
  Service* s;
  ProjectsLocationsAssetsReportAssetFramesCall ReportAssetFrames(std::string parent, Frames f);
};
struct ProjectsLocationsDiscoveryClientsService {
  Service* s;
  ProjectsLocationsDiscoveryClientsCreateCall Create(std::string parent, DiscoveryClient dc);
  ProjectsLocationsDiscoveryClientsGetCall Get(std::string name);
  ProjectsLocationsDiscoveryClientsPatchCall Patch(std::string name, DiscoveryClient dc);
  ProjectsLocationsDiscoveryClientsSendHeartbeatCall SendHeartbeat(
      std::string name, SendDiscoveryClientHeartbeatRequest req);
};
struct ProjectsLocationsOperationsService {
  Service* s;
  ProjectsLocationsOperationsGetCall Get(std::string name);
};
struct ProjectsLocationsSourcesService {
  Service* s;
  ProjectsLocationsSourcesCreateCall Create(std::string parent, Source src);
  ProjectsLocationsSourcesGetCall Get(std::string name);
};
struct ProjectsLocationsService {
  Service* s;
  ProjectsLocationsAssetsService Assets;
  ProjectsLocationsDiscoveryClientsService DiscoveryClients;
  ProjectsLocationsOperationsService Operations;
  ProjectsLocationsSourcesService Sources;
};
ProjectsLocationsService NewProjectsLocationsService(Service* s);
struct ProjectsService {
  Service* s;
  ProjectsLocationsService Locations;
};

class Service {
 public:
  std::unique_ptr<httpclient::Client> client;
  std::string BasePath;
  std::string UserAgent;
  ProjectsService Projects{nullptr, NewProjectsLocationsService(nullptr)};
};

// The caller's endpoint option wins over the production base address (a bare host name takes
// the place of its host); the scope is the cloud-platform scope.
Result<std::unique_ptr<Service>> NewService(const Context& ctx,
                                            const restclient::ClientOptionList& opts);

}  // namespace kavet::trevanta
