// The asset methods: the paged list with its tokens, read, create and change by hand, delete,
// bulk assignment of credentials and schedules, counts, the collection reports of one server
// and the address test. Each writing method makes its one writing store call last.
#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/uuid.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/api/convert/assets.h"
#include "service/webserver/api/server.h"
#include "service/webserver/api/validate/validate.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::api {
namespace {

// Page size used when the request sets none.
constexpr int kDefaultPageSize = 10;
// Only sizes above this are rejected; zero or negative sizes pass the check and reach the store
// unchanged.
constexpr int kMaxPageSize = 100;
// At most this many frames are listed per collection-report request.
constexpr int kScanReportsLimit = 3;

// Only the message of err survives; its type is lost, so callers test the type before converting.
Error statusOf(StatusCode code, const Error& err) { return NewStatusError(code, err.Message()); }

// NOT_FOUND for a missing record, `other` for anything else.
Error notFoundOr(StatusCode other, const Error& err) {
  // Used where an unknown ID is the caller's error rather than the server's.
  return statusOf(Is<domainerrors::NotFound>(err) ? StatusCode::kNotFound : other, err);
}

Error required(std::string_view label) {
  return Statusf(StatusCode::kInvalidArgument, "'%s' is a required field", label);
}

// The error texts of the servers' failed jobs, one job per server.
Result<std::map<std::string, std::string>> errorTexts(dataaccess::InstalledModeDAL& db,
                                                      const std::vector<servers::Server>& list) {
  // Servers with no failed job add nothing; when none has one the store is not queried and an
  // empty map is returned.
  std::vector<std::string> jobs;
  for (const servers::Server& s : list) {
    std::string job = s.ErrorJobID();
    if (!job.empty()) jobs.push_back(std::move(job));
  }
  if (jobs.empty()) return std::map<std::string, std::string>{};
  auto texts = db.ListCollectionErrors(jobs);
  if (!texts) return statusOf(StatusCode::kInternal, texts.error());
  return texts;
}

// Copies the repeated proto field into the vector the store calls take.
std::vector<std::string> ids(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

Result<ListAssetsResponse> Server::ListAssets(const Context& ctx, const ListAssetsRequest& req) {
  // has_page_size distinguishes an explicit size, including 0, from an absent one.
  const int size = req.has_page_size() ? req.page_size() : kDefaultPageSize;
  if (size > kMaxPageSize) {
    return NewStatusError(StatusCode::kInvalidArgument, "maximum page size exceeded");
  }
  servers::PagedQuery query;
  // A page token carries the whole query, so any filters in the request are ignored when a token
  // is given.
  if (req.has_page_token()) {
    auto q = convert::FromAPIPageToken(req.page_token());
    if (!q) {
      return Statusf(StatusCode::kInvalidArgument, "invalid paged query token: %v", q.error());
    }
    query = std::move(*q);
  } else {
    query = convert::ToDomainServerQuery(&req);
  }
  auto page = db_->ListServers(ctx, size, query);
  if (!page) {
    // A query the store rejects as invalid is the caller's error; anything else is internal.
    return statusOf(Is<domainerrors::InvalidListQuery>(page.error()) ? StatusCode::kInvalidArgument
                                                                     : StatusCode::kInternal,
                    page.error());
  }
  // The error texts for the whole page come from one store call, not one per server.
  auto texts = errorTexts(*db_, page->Items);
  if (!texts) return texts.error();
  ListAssetsResponse resp;
  for (const servers::Server& s : page->Items) *resp.add_items() = convert::ToAPIAsset(s, *texts);
  if (page->Cursors.Next) {
    // Next and previous tokens encode the same query with their own cursor, so paging keeps the
    // filters of the first request.
    auto token = convert::ToAPIPageToken(query, *page->Cursors.Next);
    if (!token) return statusOf(StatusCode::kInternal, token.error());
    resp.set_next_page_token(*token);
  }
  if (page->Cursors.Previous) {
    auto token = convert::ToAPIPageToken(query, *page->Cursors.Previous);
    if (!token) return statusOf(StatusCode::kInternal, token.error());
    resp.set_prev_page_token(*token);
  }
  // The total counts every server matching the query, not just this page, and is narrowed to
  // int32.
  auto total = db_->ServersCountByListQuery(ctx, query);
  if (!total) return statusOf(StatusCode::kInternal, total.error());
  resp.set_total_assets_count(static_cast<int32_t>(*total));
  return resp;
}

Result<Asset> Server::GetAsset(const Context& ctx, const GetAssetRequest& req) {
  auto s = db_->GetServer(ctx, req.id());
  if (!s) return notFoundOr(StatusCode::kInternal, s.error());
  // Reuses the page helper with a one-element list to fill in the failed job's error text.
  auto texts = errorTexts(*db_, {*s});
  if (!texts) return texts.error();
  return convert::ToAPIAsset(*s, *texts);
}

Result<servers::Server> Server::validateUpsertAsset(const Context& ctx, const Asset* asset) {
  if (Status st = validate::UpsertAsset(asset); !st) {
    return statusOf(StatusCode::kInvalidArgument, st.error());
  }
  std::optional<credentials::Credentials> creds;
  // Credentials are looked up only when an ID is given; an unknown ID is INVALID_ARGUMENT because
  // the client sent it, other store errors are INTERNAL.
  if (asset->has_credentials() && !asset->credentials().id().empty()) {
    auto c = db_->GetCredentials(ctx, asset->credentials().id());
    if (!c) {
      return statusOf(Is<domainerrors::NotFound>(c.error()) ? StatusCode::kInvalidArgument
                                                            : StatusCode::kInternal,
                      c.error());
    }
    creds = std::move(*c);
  }
  if (asset->has_opt_out_schedule() && !asset->opt_out_schedule().id().empty()) {
    // The schedule is fetched only to prove it exists; its value is not used.
    auto s = db_->GetOptOutSchedule(ctx, asset->opt_out_schedule().id());
    if (!s) {
      return statusOf(Is<domainerrors::NotFound>(s.error()) ? StatusCode::kInvalidArgument
                                                            : StatusCode::kInternal,
                      s.error());
    }
  }
  servers::Server server = convert::ToDomainServer(asset);
  // A Windows asset is rejected when the referenced credentials have no auth or a non-password
  // method; e.g. Windows with password credentials passes, Windows with no credentials ID also
  // passes.
  if (creds && (!creds->Auth || creds->Auth->AuthMethod() != auth::kPasswordMethod) &&
      server.OS == servers::kOSWindows) {
    return NewStatusError(StatusCode::kInvalidArgument,
                          "only User-Password credentials are supported for Windows Assets.");
  }
  return server;
}

Result<CreateAssetResponse> Server::CreateAsset(const Context& ctx, const CreateAssetRequest& req) {
  Asset asset = req.asset();
  // The request's asset is copied and given a new UUID, so any ID the client sent is replaced.
  asset.set_id(NewUUID());
  auto server = validateUpsertAsset(ctx, req.has_asset() ? &asset : nullptr);
  if (!server) return server.error();
  // Source is set after validation, overriding whatever the conversion produced.
  server->Source = servers::kSourceManual;
  if (Status st = db_->CreateServer(ctx, *server); !st) {
    return notFoundOr(StatusCode::kInternal, st.error());
  }
  CreateAssetResponse resp;
  resp.set_id(server->ID);
  return resp;
}

Result<Empty> Server::UpdateAsset(const Context& ctx, const UpdateAssetRequest& req) {
  auto server = validateUpsertAsset(ctx, req.has_asset() ? &req.asset() : nullptr);
  if (!server) return server.error();
  const servers::Server& next = *server;
  // Only these six fields are copied onto the stored record; every other stored field, such as
  // Source, is kept.
  Status st = db_->UpdateServer(ctx, next.ID, [&](servers::Server& s) {
    s.Name = next.Name;
    s.IP = next.IP;
    s.OS = next.OS;
    s.GuestCollectionMethod = next.GuestCollectionMethod;
    s.CredentialsID = next.CredentialsID;
    s.OptOutScheduleID = next.OptOutScheduleID;
  });
  if (!st) return notFoundOr(StatusCode::kInternal, st.error());
  return Empty();
}

Result<Empty> Server::DeleteAssets(const Context& ctx, const DeleteAssetsRequest& req) {
  // Every store error here is INTERNAL, including unknown IDs.
  if (Status st = db_->DeleteServers(ctx, ids(req.ids())); !st) {
    return statusOf(StatusCode::kInternal, st.error());
  }
  return Empty();
}

Result<Empty> Server::UpdateAssetsOptOutSchedules(const Context& ctx,
                                                  const UpdateAssetsOptOutSchedulesRequest& req) {
  // The schedule ID is checked first, so a request missing both reports the schedule ID.
  if (req.optout_schedule_id().empty()) return required("Optout Schedule ID");
  if (req.asset_ids().empty()) return required("Asset IDs");
  Status st = db_->UpdateServersOptOutSchedule(ctx, ids(req.asset_ids()), req.optout_schedule_id());
  if (!st) return notFoundOr(StatusCode::kInternal, st.error());
  return Empty();
}

Result<Empty> Server::UpdateAssetsCredentials(const Context& ctx,
                                              const UpdateAssetsCredentialsRequest& req) {
  if (req.asset_ids().empty()) return required("Asset IDs");
  if (!req.has_credentials()) return required("Credentials");
  if (req.credentials().id().empty()) return required("Credentials ID");
  // The credentials are looked up before the write, so an unknown ID is NOT_FOUND and no server
  // changes.
  auto c = db_->GetCredentials(ctx, req.credentials().id());
  if (!c) return notFoundOr(StatusCode::kInternal, c.error());
  Status st = db_->UpdateServersCredentials(ctx, ids(req.asset_ids()), req.credentials().id());
  if (!st) return statusOf(StatusCode::kInternal, st.error());
  return Empty();
}

Result<OptOutScheduleAssetsCountResponse> Server::OptOutScheduleAssetsCount(
    const Context& ctx, const OptOutScheduleAssetsCountRequest& req) {
  servers::PagedQuery q;
  // Only the schedule filter is set; every other filter keeps its default.
  q.OptOutScheduleID = req.id();
  auto n = db_->ServersCountByListQuery(ctx, q);
  if (!n) return statusOf(StatusCode::kInternal, n.error());
  OptOutScheduleAssetsCountResponse resp;
  resp.set_assets_count(static_cast<int32_t>(*n));
  return resp;
}

Result<GetAssetsStatsResponse> Server::GetAssetsStats(const Context&,
                                                      const GetAssetsStatsRequest& req) {
  // The credentials ID is passed through unchecked, including when empty.
  const std::string& creds = req.credentials_id();
  auto total = db_->ServersCount(creds);
  if (!total) return statusOf(StatusCode::kInternal, total.error());
  auto errors = db_->ServersErrorCount(creds);
  if (!errors) return statusOf(StatusCode::kInternal, errors.error());
  // Counts servers without credentials across the store; the credentials ID of the request does
  // not narrow it.
  auto without = db_->ServersWithoutCredentialsCount();
  if (!without) return statusOf(StatusCode::kInternal, without.error());
  GetAssetsStatsResponse resp;
  resp.set_total_assets_count(static_cast<int32_t>(*total));
  resp.set_asset_errors_count(static_cast<int32_t>(*errors));
  resp.set_assets_without_credentials_count(static_cast<int32_t>(*without));
  return resp;
}

Result<GetDebugServersStatsResponse> Server::GetDebugServersStats(
    const Context& ctx, const GetDebugServersStatsRequest&) {
  auto st = db_->ServersStatistics(ctx);
  if (!st) return statusOf(StatusCode::kInternal, st.error());
  GetDebugServersStatsResponse resp;
  resp.set_total_servers_count(static_cast<int32_t>(st->TotalVMs));
  resp.set_servers_with_full_collection_count(static_cast<int32_t>(st->TotalFullCollected));
  resp.set_servers_with_perf_collection_count(static_cast<int32_t>(st->TotalPerfCollected));
  return resp;
}

Result<GetDebugFramesStatsResponse> Server::GetDebugFramesStats(
    const Context& ctx, const GetDebugFramesStatsRequest&) {
  auto counts = db_->FramesStatisticsTest(ctx);
  if (!counts) return statusOf(StatusCode::kInternal, counts.error());
  GetDebugFramesStatsResponse resp;
  // Each frame type in the store's counts becomes one entry of the response map, narrowed to
  // int32.
  for (const auto& [type, n] : *counts) {
    (*resp.mutable_frames_count())[type] = static_cast<int32_t>(n);
  }
  return resp;
}

Result<Empty> Server::BulkCreateAssets(const Context&, const BulkCreateAssetsRequest&) {
  return Empty();
}

Result<ListCollectionsScanReportsResponse> Server::ListCollectionsScanReports(
    const Context& ctx, const ListCollectionsScanReportsRequest& req) {
  // The server is looked up first, so an unknown asset is NOT_FOUND before the filter is checked.
  auto server = db_->GetServer(ctx, req.asset_id());
  if (!server) return notFoundOr(StatusCode::kInternal, server.error());
  if (!req.has_filter() || !req.filter().has_type()) {
    return NewStatusError(StatusCode::kInvalidArgument, "Collection history type must be specified");
  }
  auto type = convert::ToFrameType(req.filter().type());
  if (!type) return statusOf(StatusCode::kInvalidArgument, type.error());
  // The store returns at most kScanReportsLimit frames of the given type for this asset.
  auto list = db_->ListServerFrames(ctx, req.asset_id(), *type, kScanReportsLimit);
  if (!list) return statusOf(StatusCode::kInternal, list.error());
  ListCollectionsScanReportsResponse resp;
  for (const frames::Frame& f : *list) {
    auto r = convert::ToAPICollecionReport(f);
    // A frame that fails to convert is logged and skipped, so the response can hold fewer reports
    // than frames listed.
    if (!r) {
      applogger::FromContextOrDiscard(ctx).Error(r.error(), "Converting frame");
      continue;
    }
    *resp.add_scan_reports() = std::move(*r);
  }
  return resp;
}

Result<AssetIPExistsResponse> Server::AssetIPExists(const Context& ctx,
                                                    const AssetIPExistsRequest& req) {
  auto exists = db_->ServerIPExists(ctx, req.ip());
  // Any store error here is reported as INVALID_ARGUMENT.
  if (!exists) return statusOf(StatusCode::kInvalidArgument, exists.error());
  AssetIPExistsResponse resp;
  resp.set_exists(*exists);
  return resp;
}

}  // namespace kavet::api
