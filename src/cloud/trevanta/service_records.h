// The records of the service calls: sources, discovery clients, long-running operations and
// their status, the heartbeat request and the frame report reply. Response records carry the
// reply's HTTP status and headers (ServerResponse) beside their JSON. Plain values; codecs in the
// package's .cpp files (see record_base.h). Note: trevanta::Status is the API's status record,
// not kavet::Status.
#pragma once

#include "base/json.h"
#include "cloud/trevanta/record_base.h"

namespace kavet::trevanta {

KAVET_TRV_RECORD(Status, int64_t Code = 0; std::vector<RawJSON> Details; std::string Message;)
KAVET_TRV_RECORD(DiscoveryClientDiscoveryClientRecommendedVersion,
    std::string Uri;
    std::string Version;)
KAVET_TRV_RESPONSE(Source,
    std::string CreateTime;
    std::string Description;
    std::string DisplayName;
    int64_t ErrorFrameCount = 0;
    bool IsManaged = false;
    std::string Name;
    int64_t PendingFrameCount = 0;
    int64_t Priority = 0;
    std::string State;
    std::string Type;
    std::string UpdateTime;)
KAVET_TRV_RESPONSE(DiscoveryClient,
    std::string CreateTime;
    std::string Description;
    std::string DisplayName;
    std::vector<Status> Errors;
    std::string ExpireTime;
    std::string HeartbeatTime;
    StringMap Labels;
    std::string Name;
    std::vector<DiscoveryClientDiscoveryClientRecommendedVersion> RecommendedVersions;
    std::string ServiceAccount;
    std::string SignalsEndpoint;
    std::string Source;
    std::string State;
    std::string Ttl;
    std::string UpdateTime;
    std::string Version;)
KAVET_TRV_RESPONSE(Operation,
    bool Done = false;
    std::optional<Status> Error;
    RawJSON Metadata;
    std::string Name;
    RawJSON Response;)
KAVET_TRV_RECORD(SendDiscoveryClientHeartbeatRequest,
    std::vector<Status> Errors;
    std::string Version;)
KAVET_TRV_RESPONSE(ReportAssetFramesResponse)

#define KAVET_TRV_SERVICE_RECORDS(X) \
  X(Status) \
  X(DiscoveryClientDiscoveryClientRecommendedVersion) \
  X(Source) \
  X(DiscoveryClient) \
  X(Operation) \
  X(SendDiscoveryClientHeartbeatRequest) \
  X(ReportAssetFramesResponse)

KAVET_TRV_SERVICE_RECORDS(KAVET_TRV_DECLARE_CODEC)
// The reader hooks (r.Read(record) anywhere) of the records that are read alone.
#define KAVET_TRV_DECLARE_DECODE_HOOK(T) ::kavet::Status DecodeJSON(::kavet::JsonReader& r, T& v);
KAVET_TRV_SERVICE_RECORDS(KAVET_TRV_DECLARE_DECODE_HOOK)

}  // namespace kavet::trevanta
