/*
 * Translates between the web API's asset, list-request and report messages and the domain server,
 * paged-query and frame records. String-coded domain fields map to API enums through the small
 * lookup helpers, where an unmatched string falls to an UNSPECIFIED or UNKNOWN value. The reverse
 * direction switches on enums back to strings. Page tokens are the list query serialized to JSON
 * with its cursor embedded, so ToAPIPageToken and FromAPIPageToken must stay symmetric.
 */
#include "service/webserver/api/convert/assets.h"

#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "cloud/trevanta/asset_frame.h"

namespace kavet::convert {
namespace {

// Splits a time into whole Unix seconds and the nanosecond within that second, the form the API
// timestamp carries.
void setTime(api::Timestamp* ts, const Time& t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanosecond());
}

api::Asset::Type toAPIType(const std::string& os) {
  if (os == servers::kOSLinux) return api::Asset::LINUX;
  if (os == servers::kOSWindows) return api::Asset::WINDOWS;
  return api::Asset::UNSPECIFIED;
}

api::CollectionStatus toAPIStatus(const std::string& status) {
  if (status == servers::kStatusError) return api::ERROR;
  if (status == servers::kStatusWarning) return api::WARNING;
  // A scheduled server is reported as SUCCESS; any status not listed here, empty included, becomes
  // UNKNOWN.
  if (status == servers::kStatusScheduled) return api::SUCCESS;
  if (status == servers::kStatusMissingCredentials) return api::MISSING_CREDENTIALS;
  return api::UNKNOWN;
}

api::Asset::Source toAPISource(const std::string& source) {
  if (source == servers::kSourceVCenter) return api::Asset::VCENTER;
  if (source == servers::kSourceIPScan) return api::Asset::IPSCAN;
  if (source == servers::kSourceManual) return api::Asset::MANUAL;
  return api::Asset::UNSPECIFIED_SOURCE;
}

api::Asset::GuestCollectionMethod toAPIMethod(const std::string& method) {
  if (method == servers::kMethodSSH) return api::Asset::SSH;
  if (method == servers::kMethodWMIScript) return api::Asset::WMI_SCRIPT;
  if (method == servers::kMethodVMwareTools) return api::Asset::VMWARETOOLS;
  return api::Asset::UNSPECIFIED_GUEST_COLLECTION_METHOD;
}

api::Asset::VMwareToolsStatus toAPIToolsStatus(const std::string& status) {
  if (status == servers::kToolsInstalled) return api::Asset::VMWARETOOLS_INSTALLED;
  if (status == servers::kToolsNotInstalled) return api::Asset::VMWARETOOLS_NOT_INSTALLED;
  return api::Asset::UNKNOWN_VMWARETOOLS_STATUS;
}

}  // namespace

api::Asset ToAPIAsset(const servers::Server& server,
                      const std::map<std::string, std::string>& errors) {
  api::Asset a;
  a.set_id(server.ID);
  a.set_name(server.Name);
  a.set_ip(server.IP);
  a.set_type(toAPIType(server.OS));
  // The credentials and opt-out schedule sub-messages are created only when an ID exists, so an
  // absent ID leaves the field unset rather than holding an empty message.
  if (!server.CredentialsID.empty()) {
    a.mutable_credentials()->set_id(server.CredentialsID);
    a.mutable_credentials()->set_name(server.CredentialsName);
  }
  if (!server.OptOutScheduleID.empty()) {
    a.mutable_opt_out_schedule()->set_id(server.OptOutScheduleID);
    a.mutable_opt_out_schedule()->set_name(server.OptOutScheduleName);
  }
  api::LastCollectionResult* res = a.mutable_last_collection_result();
  res->set_status(toAPIStatus(server.Status));
  const std::string job = server.ErrorJobID();
  // A failing job yields one error entry; if errors has no text for that job, the entry's message
  // is empty.
  if (!job.empty()) {
    auto it = errors.find(job);
    res->add_errors()->set_message(it == errors.end() ? std::string() : it->second);
  }
  const std::optional<Time>& attempt = server.FullCollection.LastCollectionAttemptTime;
  const std::optional<Time>& inventory = server.VCenterCollectedAt;
  // The shown collection time is the later of the last full-collection attempt and the inventory
  // time: attempt 10:00 and inventory 10:05 show 10:05. With only one present it is used; with
  // neither the field stays unset.
  if (attempt && inventory) {
    setTime(res->mutable_collection_time(), inventory->After(*attempt) ? *inventory : *attempt);
  } else if (attempt || inventory) {
    setTime(res->mutable_collection_time(), attempt ? *attempt : *inventory);
  }
  if (const auto& d = server.FullCollection.LastSuccessfulCollectionDuration) {
    // The duration's count is taken as nanoseconds and split, so 2,500,000,000 gives 2 seconds and
    // 500,000,000 nanos.
    const int64_t ns = d->count();
    res->mutable_collection_duration()->set_seconds(ns / 1'000'000'000);
    res->mutable_collection_duration()->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
  }
  a.set_source(toAPISource(server.Source));
  const api::Asset::GuestCollectionMethod method = toAPIMethod(server.GuestCollectionMethod);
  a.set_guest_collection_method(method);
  a.set_use_vmwaretools(method == api::Asset::VMWARETOOLS);
  a.set_vmwaretools_status(toAPIToolsStatus(server.VMwareToolsStatus));
  return a;
}

servers::Server ToDomainServer(const api::Asset* asset) {
  // A null asset is read as a default message, so every has_ check below is false.
  static const api::Asset kEmpty;
  const api::Asset& a = asset ? *asset : kEmpty;
  servers::Server s;
  s.ID = a.id();
  s.Name = a.name();
  s.IP = a.ip();
  if (a.has_credentials()) s.CredentialsID = a.credentials().id();
  if (a.has_opt_out_schedule()) s.OptOutScheduleID = a.opt_out_schedule().id();
  // Any type other than WINDOWS, unset included, gives Linux.
  s.OS = a.has_type() && a.type() == api::Asset::WINDOWS ? servers::kOSWindows : servers::kOSLinux;
  // The asset's guest_collection_method field is not read: the method is VMware Tools when
  // use_vmwaretools is set, otherwise SSH for Linux and the WMI script for Windows.
  if (a.has_use_vmwaretools() && a.use_vmwaretools()) {
    s.GuestCollectionMethod = servers::kMethodVMwareTools;
  } else {
    s.GuestCollectionMethod =
        s.OS == servers::kOSLinux ? servers::kMethodSSH : servers::kMethodWMIScript;
  }
  // Unset or unlisted sources map to the unspecified source instead of failing.
  switch (a.has_source() ? a.source() : api::Asset::UNSPECIFIED_SOURCE) {
    case api::Asset::VCENTER: s.Source = servers::kSourceVCenter; break;
    case api::Asset::IPSCAN: s.Source = servers::kSourceIPScan; break;
    case api::Asset::MANUAL: s.Source = servers::kSourceManual; break;
    default: s.Source = servers::kSourceUnspecified; break;
  }
  switch (a.has_vmwaretools_status() ? a.vmwaretools_status()
                                     : api::Asset::UNKNOWN_VMWARETOOLS_STATUS) {
    case api::Asset::VMWARETOOLS_INSTALLED: s.VMwareToolsStatus = servers::kToolsInstalled; break;
    case api::Asset::VMWARETOOLS_NOT_INSTALLED:
      s.VMwareToolsStatus = servers::kToolsNotInstalled;
      break;
    default: s.VMwareToolsStatus = servers::kToolsUnknown; break;
  }
  return s;
}

servers::PagedQuery ToDomainServerQuery(const api::ListAssetsRequest* req) {
  servers::PagedQuery q;
  // With no request the query keeps its default order and no filters.
  if (!req) return q;
  if (req->has_sort_order()) {
    switch (req->sort_order().column()) {
      case api::AssetsSortOrder::STATUS: q.Order.Field = servers::kSortStatus; break;
      case api::AssetsSortOrder::IP: q.Order.Field = servers::kSortIP; break;
      case api::AssetsSortOrder::LAST_RUN: q.Order.Field = servers::kSortLastRun; break;
      case api::AssetsSortOrder::CREDENTIALS_NAME:
        q.Order.Field = servers::kSortCredentialsName;
        break;
      case api::AssetsSortOrder::OPT_OUT_SCHEDULE_NAME:
        q.Order.Field = servers::kSortOptOutScheduleName;
        break;
      // Any other column, an unset one included, sorts by name.
      default: q.Order.Field = servers::kSortName; break;
    }
    // Direction is taken only when a sort order is present.
    q.Order.Descending = req->sort_order().descending();
  }
  if (req->has_filter()) {
    const api::AssetsFilter& f = req->filter();
    // Filter fields are copied as they are, so empty strings and false flags pass through
    // unchanged.
    q.CredentialsID = f.credentials_id();
    q.OptOutScheduleID = f.optout_schedule_id();
    q.TextSearch = f.free_text();
    q.HasError = f.has_error();
    q.HasNoCredentials = f.has_no_credentials();
  }
  return q;
}

Result<std::string> ToAPIPageToken(servers::PagedQuery& query, const page::Cursor& cursor) {
  // The caller's query is changed: the cursor's values, value types and ID are written into it
  // before serializing, so the token holds both the filters and the position.
  query.SetCursor(page::Cursor{cursor.Values, cursor.ValueTypes, cursor.ID});
  auto text = ToJSON(query);
  if (!text) return Errorf("marshalling paged query json: %w", text.error());
  return text;
}

Result<servers::PagedQuery> FromAPIPageToken(const std::string& token) {
  servers::PagedQuery q;
  if (Status st = FromJSON(token, q); !st) return st.error();
  // A token without a cursor is accepted; a cursor that is present but holds no values is refused.
  if (q.Cursor && q.Cursor->Values.empty()) return NewError("page cursor holds no value");
  return q;
}

Result<api::CollectionsScanReport> ToAPICollecionReport(const frames::Frame& frame) {
  // A frame without its asset frame is refused before any marshalling.
  if (!frame.Frame) return NewError("frame is nil");
  auto json = trevanta::MarshalJSON(*frame.Frame);
  if (!json) return Errorf("marshal frame: %v", json.error());
  api::CollectionsScanReport r;
  r.set_id(frame.ID);
  setTime(r.mutable_start_time(), frame.CollectedAt);
  // A completed upload wins over any error; a non-retriable error gives ERROR; a retriable error,
  // or no upload and no error, stays PENDING.
  if (frame.UploadedAt) {
    r.set_send_status(api::CollectionsScanReport::SUCCESS);
  } else if (frame.UploadError && !frame.UploadErrorRetriable) {
    r.set_send_status(api::CollectionsScanReport::ERROR);
  } else {
    r.set_send_status(api::CollectionsScanReport::PENDING);
  }
  // The error text is set whenever an error exists, even when the status is SUCCESS or PENDING.
  if (frame.UploadError) r.set_send_error(frame.UploadError.Message());
  r.set_collected_data(std::move(*json));
  return r;
}

Result<frames::Type> ToFrameType(api::CollectionsScanReportsFilter::CollectionType type) {
  switch (type) {
    case api::CollectionsScanReportsFilter::INVENTORY: return frames::Type(frames::kTypeVCenterInventory);
    case api::CollectionsScanReportsFilter::GUEST: return frames::Type(frames::kTypeGuest);
    case api::CollectionsScanReportsFilter::PERFORMANCE: return frames::Type(frames::kTypePerformance);
    case api::CollectionsScanReportsFilter::NETWORK: return frames::Type(frames::kTypeNetwork);
    // Any other collection type returns an error naming it.
    default: return Errorf("unknown collection type: %v", api::String(type));
  }
}

}  // namespace kavet::convert
