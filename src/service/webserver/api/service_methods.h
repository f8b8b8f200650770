// The methods of KavetService as X-macro tables, so that the server interface, the handler
// glue, the default server and the routes are expanded from one list and cannot drift from
// the schema (a test checks each row against the service's descriptor).
// Light on purpose: no generated header is included here.
#pragma once

#include <optional>

namespace kavet::api {

// The deadline column of a method without one.
inline constexpr std::nullopt_t kNoDeadline = std::nullopt;

}  // namespace kavet::api

// KAVET_SERVICE_METHODS(X): one X(Method, Request, Response, Verb, Path, Body, Deadline) per
// method, in the schema's order. Request and Response are message names of kavet::api
// (`Empty` is the well-known empty message); Verb, Path and Body are the method's HTTP rule
// (Body "*" for the whole request, "" for none); Deadline is the method's deadline option
// (60.0) or kNoDeadline.
#define KAVET_SERVICE_METHODS(X) \
  X(ListAssets, ListAssetsRequest, ListAssetsResponse, "POST", "/assets:list", "*", kNoDeadline) \
  X(GetAssetsStats, GetAssetsStatsRequest, GetAssetsStatsResponse, "POST", "/assetsStats", "*", kNoDeadline) \
  X(GetDebugServersStats, GetDebugServersStatsRequest, GetDebugServersStatsResponse, "POST", "/debugServersStats", "*", kNoDeadline) \
  X(GetDebugFramesStats, GetDebugFramesStatsRequest, GetDebugFramesStatsResponse, "POST", "/debugFramesStats", "*", kNoDeadline) \
  X(GetAsset, GetAssetRequest, Asset, "GET", "/assets/{id}", "", kNoDeadline) \
  X(CreateAsset, CreateAssetRequest, CreateAssetResponse, "POST", "/assets", "*", kNoDeadline) \
  X(BulkCreateAssets, BulkCreateAssetsRequest, Empty, "POST", "/assets:bulkCreate", "*", kNoDeadline) \
  X(DeleteAssets, DeleteAssetsRequest, Empty, "POST", "/assets:delete", "*", kNoDeadline) \
  X(UpdateAsset, UpdateAssetRequest, Empty, "POST", "/assets/{asset.id}", "*", kNoDeadline) \
  X(UpdateAssetsOptOutSchedules, UpdateAssetsOptOutSchedulesRequest, Empty, "POST", "/assets:updateOptOutSchedules", "*", kNoDeadline) \
  X(UpdateAssetsCredentials, UpdateAssetsCredentialsRequest, Empty, "POST", "/assets:updateCredentials", "*", kNoDeadline) \
  X(AssetIPExists, AssetIPExistsRequest, AssetIPExistsResponse, "POST", "/assetIPExists", "*", kNoDeadline) \
  X(CreateVCenter, CreateVCenterRequest, CreateVCenterResponse, "POST", "/vcenter", "*", kNoDeadline) \
  X(GetVCenter, GetVCenterRequest, VCenter, "GET", "/vcenter/{id}", "", kNoDeadline) \
  X(DeleteVCenters, DeleteVCentersRequest, Empty, "POST", "/vcenter:delete", "*", kNoDeadline) \
  X(ListVCenters, ListVCentersRequest, ListVCentersResponse, "POST", "/vcenter:list", "*", kNoDeadline) \
  X(UpdateVCenter, UpdateVCenterRequest, Empty, "POST", "/vcenter:update", "*", kNoDeadline) \
  X(VCenterExists, VCenterExistsRequest, VCenterExistsResponse, "POST", "/vcenter:exists", "*", kNoDeadline) \
  X(GetVCenterStats, GetVCenterStatsRequest, GetVCenterStatsResponse, "POST", "/vcenterStats", "*", kNoDeadline) \
  X(TestVCenterCredentials, TestVCenterCredentialsRequest, TestVCenterCredentialsResponse, "POST", "/vcenter:test", "*", kNoDeadline) \
  X(TriggerVCenterCollection, TriggerVCenterCollectionRequest, Empty, "POST", "/vcenter:triggerCollection", "*", 60.0) \
  X(StopVCenterCollection, StopVCenterCollectionRequest, Empty, "POST", "/vcenter:stopCollection", "*", 60.0) \
  X(ListCollectionsScanReports, ListCollectionsScanReportsRequest, ListCollectionsScanReportsResponse, "POST", "/collectionsReports:list", "*", kNoDeadline) \
  X(CreateOptOutSchedule, CreateOptOutScheduleRequest, CreateOptOutScheduleResponse, "POST", "/optOutSchedule", "*", kNoDeadline) \
  X(GetOptOutSchedule, GetOptOutScheduleRequest, OptOutSchedule, "GET", "/optOutSchedule/{id}", "", kNoDeadline) \
  X(UpdateOptOutSchedule, UpdateOptOutScheduleRequest, Empty, "POST", "/optOutSchedule:update", "*", kNoDeadline) \
  X(ListOptOutSchedules, ListOptOutSchedulesRequest, ListOptOutSchedulesResponse, "POST", "/optOutSchedule:list", "*", kNoDeadline) \
  X(DeleteOptOutSchedule, DeleteOptOutScheduleRequest, Empty, "POST", "/optOutSchedule:delete", "*", kNoDeadline) \
  X(OptOutScheduleNameExists, OptOutScheduleNameExistsRequest, OptOutScheduleNameExistsResponse, "POST", "/optOutScheduleNameExists", "*", kNoDeadline) \
  X(OptOutScheduleAssetsCount, OptOutScheduleAssetsCountRequest, OptOutScheduleAssetsCountResponse, "POST", "/optOutSchedule:assetsCount", "*", kNoDeadline) \
  X(CreateCredentials, CreateCredentialsRequest, CreateCredentialsResponse, "POST", "/credentials", "*", kNoDeadline) \
  X(TestAssetCredentials, TestAssetCredentialsRequest, TestAssetCredentialsResponse, "POST", "/credentials:assettest", "*", kNoDeadline) \
  X(UpdateCredentials, UpdateCredentialsRequest, Empty, "POST", "/credentials/{credentials.id}", "*", kNoDeadline) \
  X(DeleteCredentials, DeleteCredentialsRequest, Empty, "POST", "/credentials:delete", "*", kNoDeadline) \
  X(GetCredentials, GetCredentialsRequest, Credentials, "GET", "/credentials/{id}", "", kNoDeadline) \
  X(CredentialsNameExists, CredentialsNameExistsRequest, CredentialsNameExistsResponse, "POST", "/credentialsNameExists", "*", kNoDeadline) \
  X(ListCredentials, ListCredentialsRequest, ListCredentialsResponse, "POST", "/credentials:list", "*", kNoDeadline) \
  X(GetCredentialsStats, GetCredentialsStatsRequest, GetCredentialsStatsResponse, "GET", "/credentialsStats", "", kNoDeadline) \
  X(ListIPRanges, ListIPRangesRequest, ListIPRangesResponse, "POST", "/ipranges:list", "*", kNoDeadline) \
  X(GetIPRange, GetIPRangeRequest, IPRange, "GET", "/ipranges/{id}", "", kNoDeadline) \
  X(CreateIPRanges, CreateIPRangesRequest, Empty, "POST", "/ipranges", "*", kNoDeadline) \
  X(DeleteIPRanges, DeleteIPRangesRequest, Empty, "POST", "/ipranges:delete", "*", kNoDeadline) \
  X(UploadIPRangesFile, UploadIPRangesFileRequest, Empty, "POST", "/ipranges:uploadRangesFile", "*", kNoDeadline) \
  X(UploadIPAddressesFile, UploadIPAddressesFileRequest, UploadIPAddressesFileResponse, "POST", "/ipranges:uploadAddressesFile", "*", kNoDeadline) \
  X(StartIPRangesScan, StartIPRangesScanRequest, Empty, "POST", "/ipranges:startScan", "*", kNoDeadline) \
  X(StopIPRangesScan, StopIPRangesScanRequest, Empty, "POST", "/ipranges:stopScan", "*", kNoDeadline) \
  X(ListRangeScanResults, ListRangeScanResultsRequest, ListRangeScanResultsResponse, "POST", "/ipranges:listScanResults", "*", kNoDeadline) \
  X(CreateReport, CreateReportRequest, Report, "POST", "/reports", "*", kNoDeadline) \
  X(GetReport, GetReportRequest, Report, "GET", "/reports/{id}", "", kNoDeadline) \
  X(DeleteReports, DeleteReportsRequest, Empty, "POST", "/reports:delete", "*", kNoDeadline) \
  X(ListReports, ListReportsRequest, ListReportsResponse, "POST", "/reports:list", "*", kNoDeadline) \
  X(GetSettings, GetSettingsRequest, Settings, "GET", "/settings", "", kNoDeadline) \
  X(SetAnalyticsSettings, SetAnalyticsSettingsRequest, Empty, "POST", "/settings:analytics", "*", kNoDeadline) \
  X(SetCloudLoggingSettings, SetCloudLoggingSettingsRequest, Empty, "POST", "/settings:cloudLogging", "*", kNoDeadline) \
  X(UpdateProxySettings, UpdateProxySettingsRequest, Empty, "POST", "/settings:proxy", "*", kNoDeadline) \
  X(ResetDiscoveryClient, ResetDiscoveryClientRequest, Empty, "POST", "/settings:resetClient", "*", kNoDeadline) \
  X(TestConnectionToTRV, TestConnectionToTRVRequest, TestConnectionToTRVResponse, "POST", "/testConnectionToTRV", "*", kNoDeadline) \
  X(CheckPermissions, CheckPermissionsRequest, CheckPermissionsResponse, "POST", "/checkPermissions", "*", kNoDeadline) \
  X(CheckSAPermissions, CheckSAPermissionsRequest, CheckSAPermissionsResponse, "POST", "/checkSAPermissions", "*", kNoDeadline) \
  X(RegisterDiscoveryClient, RegisterDiscoveryClientRequest, Empty, "POST", "/registerDiscoveryClient", "*", kNoDeadline) \
  X(CreateSAAndRegisterDiscoveryClient, CreateSAAndRegisterDiscoveryClientRequest, Empty, "POST", "/createSAAndRegisterDiscoveryClient", "*", kNoDeadline) \
  X(UpdateDiscoveryClient, UpdateDiscoveryClientRequest, Empty, "POST", "/updateDiscoveryClient", "*", kNoDeadline) \
  X(CreateSAAndUpdateDiscoveryClient, CreateSAAndUpdateDiscoveryClientRequest, Empty, "POST", "/createSAAndUpdateDiscoveryClient", "*", kNoDeadline) \
  X(UnregisterDiscoveryClient, UnregisterDiscoveryClientRequest, Empty, "POST", "/unregisterDiscoveryClient", "*", kNoDeadline) \
  X(Overview, OverviewRequest, OverviewResponse, "GET", "/overview", "", kNoDeadline) \
  X(CreateAWSEntity, CreateAWSEntityRequest, CreateAWSEntityResponse, "POST", "/aws", "*", 60.0) \
  X(GetAWSEntity, GetAWSEntityRequest, AWSEntity, "GET", "/aws/{id}", "", 60.0) \
  X(DeleteAWSEntities, DeleteAWSEntitiesRequest, Empty, "POST", "/aws:delete", "*", 60.0) \
  X(ListAWSEntities, ListAWSEntitiesRequest, ListAWSEntitiesResponse, "POST", "/aws:list", "*", 60.0) \
  X(UpdateAWSEntity, UpdateAWSEntityRequest, Empty, "POST", "/aws:update", "*", 60.0) \
  X(TriggerAWSCollection, TriggerAWSCollectionRequest, Empty, "POST", "/aws:triggerCollection", "*", 60.0)

// KAVET_SERVICE_METHOD_NAMES_SORTED(X): the same methods, one X(Method) each, in the
// alphabetical (byte) order in which the server interface declares its operations.
#define KAVET_SERVICE_METHOD_NAMES_SORTED(X) \
  X(AssetIPExists) \
  X(BulkCreateAssets) \
  X(CheckPermissions) \
  X(CheckSAPermissions) \
  X(CreateAWSEntity) \
  X(CreateAsset) \
  X(CreateCredentials) \
  X(CreateIPRanges) \
  X(CreateOptOutSchedule) \
  X(CreateReport) \
  X(CreateSAAndRegisterDiscoveryClient) \
  X(CreateSAAndUpdateDiscoveryClient) \
  X(CreateVCenter) \
  X(CredentialsNameExists) \
  X(DeleteAWSEntities) \
  X(DeleteAssets) \
  X(DeleteCredentials) \
  X(DeleteIPRanges) \
  X(DeleteOptOutSchedule) \
  X(DeleteReports) \
  X(DeleteVCenters) \
  X(GetAWSEntity) \
  X(GetAsset) \
  X(GetAssetsStats) \
  X(GetCredentials) \
  X(GetCredentialsStats) \
  X(GetDebugFramesStats) \
  X(GetDebugServersStats) \
  X(GetIPRange) \
  X(GetOptOutSchedule) \
  X(GetReport) \
  X(GetSettings) \
  X(GetVCenter) \
  X(GetVCenterStats) \
  X(ListAWSEntities) \
  X(ListAssets) \
  X(ListCollectionsScanReports) \
  X(ListCredentials) \
  X(ListIPRanges) \
  X(ListOptOutSchedules) \
  X(ListRangeScanResults) \
  X(ListReports) \
  X(ListVCenters) \
  X(OptOutScheduleAssetsCount) \
  X(OptOutScheduleNameExists) \
  X(Overview) \
  X(RegisterDiscoveryClient) \
  X(ResetDiscoveryClient) \
  X(SetAnalyticsSettings) \
  X(SetCloudLoggingSettings) \
  X(StartIPRangesScan) \
  X(StopIPRangesScan) \
  X(StopVCenterCollection) \
  X(TestAssetCredentials) \
  X(TestConnectionToTRV) \
  X(TestVCenterCredentials) \
  X(TriggerAWSCollection) \
  X(TriggerVCenterCollection) \
  X(UnregisterDiscoveryClient) \
  X(UpdateAWSEntity) \
  X(UpdateAsset) \
  X(UpdateAssetsCredentials) \
  X(UpdateAssetsOptOutSchedules) \
  X(UpdateCredentials) \
  X(UpdateDiscoveryClient) \
  X(UpdateOptOutSchedule) \
  X(UpdateProxySettings) \
  X(UpdateVCenter) \
  X(UploadIPAddressesFile) \
  X(UploadIPRangesFile) \
  X(VCenterExists)
