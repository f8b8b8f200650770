// One helper per API method the application calls (56 of the service's 71).
import * as S from "@gen/schema";
import { call } from "./client";

type ReqOf<M> = M extends S.Method<infer Req, unknown> ? Req : never;

export const listAssets = (r: ReqOf<typeof S.ListAssets> = {}) => call(S.ListAssets, r);
export const getAssetsStats = (r: ReqOf<typeof S.GetAssetsStats> = {}) => call(S.GetAssetsStats, r);
export const getAsset = (r: ReqOf<typeof S.GetAsset> = {}) => call(S.GetAsset, r);
export const createAsset = (r: ReqOf<typeof S.CreateAsset> = {}) => call(S.CreateAsset, r);
export const deleteAssets = (r: ReqOf<typeof S.DeleteAssets> = {}) => call(S.DeleteAssets, r);
export const updateAsset = (r: ReqOf<typeof S.UpdateAsset> = {}) => call(S.UpdateAsset, r);
export const updateAssetsOptOutSchedules = (r: ReqOf<typeof S.UpdateAssetsOptOutSchedules> = {}) => call(S.UpdateAssetsOptOutSchedules, r);
export const updateAssetsCredentials = (r: ReqOf<typeof S.UpdateAssetsCredentials> = {}) => call(S.UpdateAssetsCredentials, r);
export const assetIPExists = (r: ReqOf<typeof S.AssetIPExists> = {}) => call(S.AssetIPExists, r);
export const createVCenter = (r: ReqOf<typeof S.CreateVCenter> = {}) => call(S.CreateVCenter, r);
export const getVCenter = (r: ReqOf<typeof S.GetVCenter> = {}) => call(S.GetVCenter, r);
export const deleteVCenters = (r: ReqOf<typeof S.DeleteVCenters> = {}) => call(S.DeleteVCenters, r);
export const listVCenters = (r: ReqOf<typeof S.ListVCenters> = {}) => call(S.ListVCenters, r);
export const updateVCenter = (r: ReqOf<typeof S.UpdateVCenter> = {}) => call(S.UpdateVCenter, r);
export const vCenterExists = (r: ReqOf<typeof S.VCenterExists> = {}) => call(S.VCenterExists, r);
export const getVCenterStats = (r: ReqOf<typeof S.GetVCenterStats> = {}) => call(S.GetVCenterStats, r);
export const testVCenterCredentials = (r: ReqOf<typeof S.TestVCenterCredentials> = {}) => call(S.TestVCenterCredentials, r);
export const listCollectionsScanReports = (r: ReqOf<typeof S.ListCollectionsScanReports> = {}) => call(S.ListCollectionsScanReports, r);
export const createOptOutSchedule = (r: ReqOf<typeof S.CreateOptOutSchedule> = {}) => call(S.CreateOptOutSchedule, r);
export const listOptOutSchedules = (r: ReqOf<typeof S.ListOptOutSchedules> = {}) => call(S.ListOptOutSchedules, r);
export const deleteOptOutSchedule = (r: ReqOf<typeof S.DeleteOptOutSchedule> = {}) => call(S.DeleteOptOutSchedule, r);
export const optOutScheduleNameExists = (r: ReqOf<typeof S.OptOutScheduleNameExists> = {}) => call(S.OptOutScheduleNameExists, r);
export const optOutScheduleAssetsCount = (r: ReqOf<typeof S.OptOutScheduleAssetsCount> = {}) => call(S.OptOutScheduleAssetsCount, r);
export const createCredentials = (r: ReqOf<typeof S.CreateCredentials> = {}) => call(S.CreateCredentials, r);
export const testAssetCredentials = (r: ReqOf<typeof S.TestAssetCredentials> = {}) => call(S.TestAssetCredentials, r);
export const updateCredentials = (r: ReqOf<typeof S.UpdateCredentials> = {}) => call(S.UpdateCredentials, r);
export const deleteCredentials = (r: ReqOf<typeof S.DeleteCredentials> = {}) => call(S.DeleteCredentials, r);
export const getCredentials = (r: ReqOf<typeof S.GetCredentials> = {}) => call(S.GetCredentials, r);
export const credentialsNameExists = (r: ReqOf<typeof S.CredentialsNameExists> = {}) => call(S.CredentialsNameExists, r);
export const listCredentials = (r: ReqOf<typeof S.ListCredentials> = {}) => call(S.ListCredentials, r);
export const getCredentialsStats = (r: ReqOf<typeof S.GetCredentialsStats> = {}) => call(S.GetCredentialsStats, r);
export const listIPRanges = (r: ReqOf<typeof S.ListIPRanges> = {}) => call(S.ListIPRanges, r);
export const getIPRange = (r: ReqOf<typeof S.GetIPRange> = {}) => call(S.GetIPRange, r);
export const createIPRanges = (r: ReqOf<typeof S.CreateIPRanges> = {}) => call(S.CreateIPRanges, r);
export const deleteIPRanges = (r: ReqOf<typeof S.DeleteIPRanges> = {}) => call(S.DeleteIPRanges, r);
export const uploadIPRangesFile = (r: ReqOf<typeof S.UploadIPRangesFile> = {}) => call(S.UploadIPRangesFile, r);
export const uploadIPAddressesFile = (r: ReqOf<typeof S.UploadIPAddressesFile> = {}) => call(S.UploadIPAddressesFile, r);
export const startIPRangesScan = (r: ReqOf<typeof S.StartIPRangesScan> = {}) => call(S.StartIPRangesScan, r);
export const stopIPRangesScan = (r: ReqOf<typeof S.StopIPRangesScan> = {}) => call(S.StopIPRangesScan, r);
export const listRangeScanResults = (r: ReqOf<typeof S.ListRangeScanResults> = {}) => call(S.ListRangeScanResults, r);
export const createReport = (r: ReqOf<typeof S.CreateReport> = {}) => call(S.CreateReport, r);
export const deleteReports = (r: ReqOf<typeof S.DeleteReports> = {}) => call(S.DeleteReports, r);
export const listReports = (r: ReqOf<typeof S.ListReports> = {}) => call(S.ListReports, r);
export const getSettings = (r: ReqOf<typeof S.GetSettings> = {}) => call(S.GetSettings, r);
export const setAnalyticsSettings = (r: ReqOf<typeof S.SetAnalyticsSettings> = {}) => call(S.SetAnalyticsSettings, r);
export const setCloudLoggingSettings = (r: ReqOf<typeof S.SetCloudLoggingSettings> = {}) => call(S.SetCloudLoggingSettings, r);
export const updateProxySettings = (r: ReqOf<typeof S.UpdateProxySettings> = {}) => call(S.UpdateProxySettings, r);
export const testConnectionToTRV = (r: ReqOf<typeof S.TestConnectionToTRV> = {}) => call(S.TestConnectionToTRV, r);
export const checkPermissions = (r: ReqOf<typeof S.CheckPermissions> = {}) => call(S.CheckPermissions, r);
export const checkSAPermissions = (r: ReqOf<typeof S.CheckSAPermissions> = {}) => call(S.CheckSAPermissions, r);
export const registerDiscoveryClient = (r: ReqOf<typeof S.RegisterDiscoveryClient> = {}) => call(S.RegisterDiscoveryClient, r);
export const createSAAndRegisterDiscoveryClient = (r: ReqOf<typeof S.CreateSAAndRegisterDiscoveryClient> = {}) => call(S.CreateSAAndRegisterDiscoveryClient, r);
export const updateDiscoveryClient = (r: ReqOf<typeof S.UpdateDiscoveryClient> = {}) => call(S.UpdateDiscoveryClient, r);
export const createSAAndUpdateDiscoveryClient = (r: ReqOf<typeof S.CreateSAAndUpdateDiscoveryClient> = {}) => call(S.CreateSAAndUpdateDiscoveryClient, r);
export const unregisterDiscoveryClient = (r: ReqOf<typeof S.UnregisterDiscoveryClient> = {}) => call(S.UnregisterDiscoveryClient, r);
export const overview = (r: ReqOf<typeof S.Overview> = {}) => call(S.Overview, r);

/** The methods behind the helpers above, for the check against the schema. */
export const usedMethods = [S.ListAssets, S.GetAssetsStats, S.GetAsset, S.CreateAsset, S.DeleteAssets, S.UpdateAsset, S.UpdateAssetsOptOutSchedules, S.UpdateAssetsCredentials, S.AssetIPExists, S.CreateVCenter, S.GetVCenter, S.DeleteVCenters, S.ListVCenters, S.UpdateVCenter, S.VCenterExists, S.GetVCenterStats, S.TestVCenterCredentials, S.ListCollectionsScanReports, S.CreateOptOutSchedule, S.ListOptOutSchedules, S.DeleteOptOutSchedule, S.OptOutScheduleNameExists, S.OptOutScheduleAssetsCount, S.CreateCredentials, S.TestAssetCredentials, S.UpdateCredentials, S.DeleteCredentials, S.GetCredentials, S.CredentialsNameExists, S.ListCredentials, S.GetCredentialsStats, S.ListIPRanges, S.GetIPRange, S.CreateIPRanges, S.DeleteIPRanges, S.UploadIPRangesFile, S.UploadIPAddressesFile, S.StartIPRangesScan, S.StopIPRangesScan, S.ListRangeScanResults, S.CreateReport, S.DeleteReports, S.ListReports, S.GetSettings, S.SetAnalyticsSettings, S.SetCloudLoggingSettings, S.UpdateProxySettings, S.TestConnectionToTRV, S.CheckPermissions, S.CheckSAPermissions, S.RegisterDiscoveryClient, S.CreateSAAndRegisterDiscoveryClient, S.UpdateDiscoveryClient, S.CreateSAAndUpdateDiscoveryClient, S.UnregisterDiscoveryClient, S.Overview];

/** The permission checks' answers, kept together by the registration page. */
export interface Perms {
  user: S.CheckPermissionsResponse;
  sa?: S.CheckSAPermissionsResponse;
}
