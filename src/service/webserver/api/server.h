// The API server: the one object that answers the 71 methods of KavetService, holding the store
// and every collaborator the handlers use. The web server builds it once (NewServer) and hands
// it to the gateway routes, which call it from many request tasks at once: the fields are set
// once and only read afterwards, except framesExport, changed only under its mutex.
// Each handler topic lives in a file of its own (api_<topic>.cpp) that declares its methods
// below as overrides; a method not declared here answers UNIMPLEMENTED through the base.
// Heavy (the API's messages): include it only in the web server's own units.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "logging/applogger/applogger.h"
#include "service/internal/credentials/credentials.h"
#include "service/internal/registration/permissions/permissions.h"
#include "service/internal/settings/settings.h"
#include "service/internal/servers/servers.h"
#include "service/webserver/api/kavet_service.h"
#include "service/webserver/api/server_config.h"
#include "util/semver/version.h"

namespace kavet::api {

// The guard that lets one frames-export report run at a time.
struct exportState {
  std::mutex mu;
  std::string runningExportID;  // empty when none runs

  // Claims the mark for `id` when it is free; false when another export holds it.
  bool setCurrent(const std::string& id);
  // Frees the mark only when `id` holds it.
  void unset(const std::string& id);
  // Frees the mark whoever holds it.
  void reset();
};

class Server : public UnimplementedKavetServiceServer {
 public:
  Server(dataaccess::InstalledModeDAL* db, std::string objectsPath, ServerConfig cfg,
         std::shared_ptr<IPRangeScanner> ipScanner, std::shared_ptr<LoggerUpdater> loggerUpdater,
         std::shared_ptr<AWSScanner> awsScanner, std::shared_ptr<exporter::Exporter> exporter,
         std::shared_ptr<taskmanager::TaskManager> taskManager,
         periodiccollector::Manager* collectionManager);
  ~Server() override;

  // Read access for tests and tools.
  int sshPort() const { return sshPort_; }
  const std::shared_ptr<trvclient::Client>& trvClient() const { return trvClient_; }
  const std::function<Error()>& restartService() const { return restartService_; }
  const std::string& objectsPath() const { return objectsPath_; }

  // Reports (api_reports.cpp).
  Result<Report> CreateReport(const Context& ctx, const CreateReportRequest& req) override;
  Result<Report> GetReport(const Context& ctx, const GetReportRequest& req) override;
  Result<ListReportsResponse> ListReports(const Context& ctx,
                                          const ListReportsRequest& req) override;
  Result<Empty> DeleteReports(const Context& ctx, const DeleteReportsRequest& req) override;

  // Assets (api_assets.cpp).
  Result<ListAssetsResponse> ListAssets(const Context& ctx, const ListAssetsRequest& req) override;
  Result<Asset> GetAsset(const Context& ctx, const GetAssetRequest& req) override;
  Result<CreateAssetResponse> CreateAsset(const Context& ctx,
                                          const CreateAssetRequest& req) override;
  Result<Empty> UpdateAsset(const Context& ctx, const UpdateAssetRequest& req) override;
  Result<Empty> DeleteAssets(const Context& ctx, const DeleteAssetsRequest& req) override;
  Result<Empty> UpdateAssetsOptOutSchedules(const Context& ctx,
                                            const UpdateAssetsOptOutSchedulesRequest& req) override;
  Result<Empty> UpdateAssetsCredentials(const Context& ctx,
                                        const UpdateAssetsCredentialsRequest& req) override;
  Result<OptOutScheduleAssetsCountResponse> OptOutScheduleAssetsCount(
      const Context& ctx, const OptOutScheduleAssetsCountRequest& req) override;
  Result<GetAssetsStatsResponse> GetAssetsStats(const Context& ctx,
                                                const GetAssetsStatsRequest& req) override;
  Result<GetDebugServersStatsResponse> GetDebugServersStats(
      const Context& ctx, const GetDebugServersStatsRequest& req) override;
  Result<GetDebugFramesStatsResponse> GetDebugFramesStats(
      const Context& ctx, const GetDebugFramesStatsRequest& req) override;
  Result<Empty> BulkCreateAssets(const Context& ctx, const BulkCreateAssetsRequest& req) override;
  Result<ListCollectionsScanReportsResponse> ListCollectionsScanReports(
      const Context& ctx, const ListCollectionsScanReportsRequest& req) override;
  Result<AssetIPExistsResponse> AssetIPExists(const Context& ctx,
                                              const AssetIPExistsRequest& req) override;

  // The credential test of one machine (api_assettest.cpp).
  Result<TestAssetCredentialsResponse> TestAssetCredentials(
      const Context& ctx, const TestAssetCredentialsRequest& req) override;

  // Credentials (api_credentials.cpp).
  Result<CreateCredentialsResponse> CreateCredentials(const Context& ctx,
                                                      const CreateCredentialsRequest& req) override;
  Result<Empty> UpdateCredentials(const Context& ctx, const UpdateCredentialsRequest& req) override;
  Result<Empty> DeleteCredentials(const Context& ctx, const DeleteCredentialsRequest& req) override;
  Result<Credentials> GetCredentials(const Context& ctx, const GetCredentialsRequest& req) override;
  Result<ListCredentialsResponse> ListCredentials(const Context& ctx,
                                                  const ListCredentialsRequest& req) override;
  Result<CredentialsNameExistsResponse> CredentialsNameExists(
      const Context& ctx, const CredentialsNameExistsRequest& req) override;
  Result<GetCredentialsStatsResponse> GetCredentialsStats(
      const Context& ctx, const GetCredentialsStatsRequest& req) override;

  // IP ranges and address lists (api_ipranges.cpp).
  Result<ListIPRangesResponse> ListIPRanges(const Context& ctx,
                                            const ListIPRangesRequest& req) override;
  Result<IPRange> GetIPRange(const Context& ctx, const GetIPRangeRequest& req) override;
  Result<Empty> CreateIPRanges(const Context& ctx, const CreateIPRangesRequest& req) override;
  Result<Empty> DeleteIPRanges(const Context& ctx, const DeleteIPRangesRequest& req) override;
  Result<Empty> UploadIPRangesFile(const Context& ctx,
                                   const UploadIPRangesFileRequest& req) override;
  Result<UploadIPAddressesFileResponse> UploadIPAddressesFile(
      const Context& ctx, const UploadIPAddressesFileRequest& req) override;
  Result<Empty> StartIPRangesScan(const Context& ctx, const StartIPRangesScanRequest& req) override;
  Result<Empty> StopIPRangesScan(const Context& ctx, const StopIPRangesScanRequest& req) override;
  Result<ListRangeScanResultsResponse> ListRangeScanResults(
      const Context& ctx, const ListRangeScanResultsRequest& req) override;

  // AWS entities (api_aws.cpp).
  Result<CreateAWSEntityResponse> CreateAWSEntity(const Context& ctx,
                                                  const CreateAWSEntityRequest& req) override;
  Result<AWSEntity> GetAWSEntity(const Context& ctx, const GetAWSEntityRequest& req) override;
  Result<ListAWSEntitiesResponse> ListAWSEntities(const Context& ctx,
                                                  const ListAWSEntitiesRequest& req) override;
  Result<Empty> UpdateAWSEntity(const Context& ctx, const UpdateAWSEntityRequest& req) override;
  Result<Empty> DeleteAWSEntities(const Context& ctx, const DeleteAWSEntitiesRequest& req) override;
  Result<Empty> TriggerAWSCollection(const Context& ctx,
                                     const TriggerAWSCollectionRequest& req) override;

  // vCenters (api_vcenters.cpp).
  Result<CreateVCenterResponse> CreateVCenter(const Context& ctx,
                                              const CreateVCenterRequest& req) override;
  Result<Empty> UpdateVCenter(const Context& ctx, const UpdateVCenterRequest& req) override;
  Result<Empty> DeleteVCenters(const Context& ctx, const DeleteVCentersRequest& req) override;
  Result<VCenter> GetVCenter(const Context& ctx, const GetVCenterRequest& req) override;
  Result<ListVCentersResponse> ListVCenters(const Context& ctx,
                                            const ListVCentersRequest& req) override;
  Result<VCenterExistsResponse> VCenterExists(const Context& ctx,
                                              const VCenterExistsRequest& req) override;
  Result<GetVCenterStatsResponse> GetVCenterStats(const Context& ctx,
                                                  const GetVCenterStatsRequest& req) override;
  Result<TestVCenterCredentialsResponse> TestVCenterCredentials(
      const Context& ctx, const TestVCenterCredentialsRequest& req) override;
  Result<Empty> TriggerVCenterCollection(const Context& ctx,
                                         const TriggerVCenterCollectionRequest& req) override;
  Result<Empty> StopVCenterCollection(const Context& ctx,
                                      const StopVCenterCollectionRequest& req) override;

  // Opt-out schedules (api_schedules.cpp).
  Result<CreateOptOutScheduleResponse> CreateOptOutSchedule(
      const Context& ctx, const CreateOptOutScheduleRequest& req) override;
  Result<OptOutSchedule> GetOptOutSchedule(const Context& ctx,
                                           const GetOptOutScheduleRequest& req) override;
  Result<Empty> UpdateOptOutSchedule(const Context& ctx,
                                     const UpdateOptOutScheduleRequest& req) override;
  Result<ListOptOutSchedulesResponse> ListOptOutSchedules(
      const Context& ctx, const ListOptOutSchedulesRequest& req) override;
  Result<Empty> DeleteOptOutSchedule(const Context& ctx,
                                     const DeleteOptOutScheduleRequest& req) override;
  Result<OptOutScheduleNameExistsResponse> OptOutScheduleNameExists(
      const Context& ctx, const OptOutScheduleNameExistsRequest& req) override;

  // Settings, proxy, connection test and overview (api_settings.cpp).
  Result<Settings> GetSettings(const Context& ctx, const GetSettingsRequest& req) override;
  Result<Empty> SetAnalyticsSettings(const Context& ctx,
                                     const SetAnalyticsSettingsRequest& req) override;
  Result<Empty> SetCloudLoggingSettings(const Context& ctx,
                                        const SetCloudLoggingSettingsRequest& req) override;
  Result<Empty> UpdateProxySettings(const Context& ctx,
                                    const UpdateProxySettingsRequest& req) override;
  Result<Empty> ResetDiscoveryClient(const Context& ctx,
                                     const ResetDiscoveryClientRequest& req) override;
  Result<TestConnectionToTRVResponse> TestConnectionToTRV(
      const Context& ctx, const TestConnectionToTRVRequest& req) override;
  Result<OverviewResponse> Overview(const Context& ctx, const OverviewRequest& req) override;

  // Permission checks and registration with Trevanta (api_registration.cpp).
  Result<CheckPermissionsResponse> CheckPermissions(const Context& ctx,
                                                    const CheckPermissionsRequest& req) override;
  Result<CheckSAPermissionsResponse> CheckSAPermissions(
      const Context& ctx, const CheckSAPermissionsRequest& req) override;
  Result<Empty> RegisterDiscoveryClient(const Context& ctx,
                                        const RegisterDiscoveryClientRequest& req) override;
  Result<Empty> CreateSAAndRegisterDiscoveryClient(
      const Context& ctx, const CreateSAAndRegisterDiscoveryClientRequest& req) override;
  Result<Empty> UpdateDiscoveryClient(const Context& ctx,
                                      const UpdateDiscoveryClientRequest& req) override;
  Result<Empty> CreateSAAndUpdateDiscoveryClient(
      const Context& ctx, const CreateSAAndUpdateDiscoveryClientRequest& req) override;
  Result<Empty> UnregisterDiscoveryClient(const Context& ctx,
                                          const UnregisterDiscoveryClientRequest& req) override;
  // The key's "client_email", or why it has none usable.
  static Result<std::string> extractSAName(const Context& ctx, const std::string& key);
  // INVALID_ARGUMENT for a name longer than 63 bytes.
  static Status validateDisplayName(const std::string& name);

 private:
  // Whether another frames-export report may be created (fewer than the limit listed).
  Result<bool> hasExportReportQuota(const Context& ctx);
  // Claims the running-export mark and has the exporter prepare the export.
  Status setupFramesReportState(const Context& ctx, Report& report);
  // The logger of a report's task: the request's, named "GenerateReport", with its ID and type.
  static applogger::Logger logForReport(const Context& ctx, const Report& report);

  Result<TestAssetCredentialsResponse> testWMICredentials(const Context& ctx,
                                                          const std::string& ip,
                                                          const credentials::Credentials& creds);
  Result<TestAssetCredentialsResponse> testLinuxCredentials(
      const Context& ctx, const std::string& ip, const credentials::Credentials& creds);
  Result<TestAssetCredentialsResponse> testVMwareToolsCredentials(
      const Context& ctx, const Asset& asset, const credentials::Credentials& creds);

  // The checked server of a create or update, or a status error.
  Result<servers::Server> validateUpsertAsset(const Context& ctx, const Asset* asset);

  // The IP range helpers: the shared create of typed and uploaded pairs, and the samples of the
  // address lists among converted ranges.
  Status createIPRanges(const Context& ctx, const std::vector<std::pair<std::string, std::string>>& pairs);
  Status augmentAddressListsWithSampleIPs(const Context& ctx, std::vector<IPRange*>& ranges);
  // The AWS helpers: the named AWS credentials, and an update's authentication method.
  Status validateAWSCredentials(const Context& ctx, const CredentialsDescriptor& descriptor);
  // The vCenter login of a create or update: stored and of target "vcenter"; a status error.
  Status validateVCenterCredentials(const Context& ctx, const std::string& id);
  // The message, its login and its default guest credentials; a status error.
  Status validateUpsertVCenter(const Context& ctx, const VCenter* vc);
  // The latest released version, or none after a failed lookup (logged as a warning).
  std::optional<semver::Version> latestOrNone(const Context& ctx);
  // Registration's steps (api_registration.cpp).
  Status registerDiscoveryClient(const Context& ctx, const std::string& accessToken,
                                 const std::string& projectID, const std::string& clientName,
                                 const std::string& email, const std::string& key);
  Status updateDiscoveryClient(const Context& ctx, const settings::InstalledModeSettings& row,
                               const std::string& accessToken, const std::string& email,
                               const std::string& key);
  Result<bool> isRegistered();
  // The settings row of a registered installation; FAILED_PRECONDITION when not registered.
  Result<settings::InstalledModeSettings> registeredRow();
  Status checkSAKey(const Context& ctx, const std::string& key, const std::string& projectID);
  Result<permissions::Missing> checkSAKeyPermissions(const Context& ctx, const std::string& key,
                                                     const std::string& projectID);

  dataaccess::InstalledModeDAL* db_;
  std::string objectsPath_;
  std::shared_ptr<const Assesor> assesor_;
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<const ssh::Factory> sshFactory_;
  int sshPort_;
  std::shared_ptr<contract::Pool> wmiThreadPool_;
  std::shared_ptr<trvclient::Client> trvClient_;
  std::shared_ptr<hldnclient::Client> hldnClient_;
  std::shared_ptr<iamclient::Client> iamClient_;
  std::shared_ptr<IPRangeScanner> ipScanner_;
  std::shared_ptr<LoggerUpdater> loggerUpdater_;
  std::shared_ptr<api::LatestVersion> latestVersion_;
  std::shared_ptr<AWSScanner> awsScanner_;
  std::shared_ptr<exporter::Exporter> exporter_;
  exportState framesExport_;
  std::shared_ptr<taskmanager::TaskManager> taskManager_;
  periodiccollector::Manager* collectionManager_;
  std::function<Error()> restartService_;
};

// The status code of a refused cloud call's HTTP status (the registration methods).
StatusCode CodeForHTTPStatus(int status);

// The defaults of ServerConfig, then the options in order (a later one for the same field
// wins). Cannot fail.
std::shared_ptr<Server> NewServer(dataaccess::InstalledModeDAL* db,
                                  std::shared_ptr<IPRangeScanner> ipScanner,
                                  std::string objectsPath,
                                  std::shared_ptr<LoggerUpdater> loggerUpdater,
                                  std::shared_ptr<AWSScanner> awsScanner,
                                  std::shared_ptr<exporter::Exporter> exporter,
                                  std::shared_ptr<taskmanager::TaskManager> taskManager,
                                  periodiccollector::Manager* collectionManager,
                                  const std::vector<ServerOption>& opts = {});

}  // namespace kavet::api
