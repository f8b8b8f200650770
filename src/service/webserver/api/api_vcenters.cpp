// The vCenter methods: create under the record limit, update (handing new default guest
// credentials on to the vCenter's servers), delete, read, list, existence test, counts, the
// login test, and starting and stopping one vCenter's collection through the collection manager.
#include <string>
#include <vector>

#include "base/status.h"
#include "base/uuid.h"
#include "service/internal/vcenter/vcurl.h"
#include "service/periodiccollector/periodiccollector.h"
#include "service/webserver/api/convert/vcenters.h"
#include "service/webserver/api/server.h"
#include "service/webserver/api/validate/validate.h"
#include "shared/collect/vcenter/collector.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::api {
namespace {

constexpr int64_t kMaxVCenters = 100;

Error vcenterLimitError() {
  return Statusf(StatusCode::kResourceExhausted,
                 "creating given %s exceeds the maximum allowed %s count (%v)", "vCenter",
                 "vCenter", kMaxVCenters);
}

Error statusOf(StatusCode code, const Error& err) { return NewStatusError(code, err.Message()); }

// NOT_FOUND for a missing record anywhere in the chain, `other` for anything else.
Error notFoundOr(StatusCode other, const Error& err) {
  return statusOf(Is<domainerrors::NotFound>(err) ? StatusCode::kNotFound : other, err);
}

Error required(std::string_view label) {
  return Statusf(StatusCode::kInvalidArgument, "'%s' is a required field", label);
}

const CredentialsDescriptor* descriptorOf(bool has, const CredentialsDescriptor& d) {
  return has ? &d : nullptr;
}

}  // namespace

Status Server::validateVCenterCredentials(const Context& ctx, const std::string& id) {
  auto creds = db_->GetCredentials(ctx, id);
  if (!creds) {
    return statusOf(Is<domainerrors::NotFound>(creds.error()) ? StatusCode::kInvalidArgument
                                                              : StatusCode::kInternal,
                    creds.error());
  }
  if (creds->Target != credentials::kTargetVCenter) {
    return NewStatusError(StatusCode::kInvalidArgument, "Credentials type must be vCenter target.");
  }
  return Ok();
}

// The checks that create and update share: the message, its login and its guest defaults.
Status Server::validateUpsertVCenter(const Context& ctx, const VCenter* vc) {
  if (Status st = validate::VCenter(vc); !st) {
    return statusOf(StatusCode::kInvalidArgument, st.error());
  }
  if (Status st = validateVCenterCredentials(ctx, vc->credentials().id()); !st) return st;
  const CredentialsDescriptor* linuxDefaults =
      descriptorOf(vc->has_default_linux_credentials(), vc->default_linux_credentials());
  if (Status st = validate::OSCredentials(ctx, *db_, linuxDefaults); !st) return st;
  return validate::OSCredentials(
      ctx, *db_,
      descriptorOf(vc->has_default_windows_credentials(), vc->default_windows_credentials()));
}

Result<CreateVCenterResponse> Server::CreateVCenter(const Context& ctx,
                                                    const CreateVCenterRequest& req) {
  auto count = db_->VCentersCount(ctx);
  if (!count) return statusOf(StatusCode::kInternal, count.error());
  if (*count >= kMaxVCenters) return vcenterLimitError();
  if (Status st = validateUpsertVCenter(ctx, req.has_vcenter() ? &req.vcenter() : nullptr); !st) {
    return st.error();
  }
  VCenter msg = req.vcenter();
  msg.set_id(NewUUID());
  const vcenter::VCenter record = convert::ToDomainVCenter(&msg);
  // The store counts again in the insert's own transaction, so concurrent creates stop at the cap.
  if (Status st = db_->CreateVCenterCapped(ctx, record, kMaxVCenters); !st) {
    if (Is<domainerrors::RecordLimitExceeded>(st.error())) return vcenterLimitError();
    return statusOf(StatusCode::kInternal, st.error());
  }
  CreateVCenterResponse resp;
  resp.set_id(record.ID);
  return resp;
}

Result<Empty> Server::UpdateVCenter(const Context& ctx, const UpdateVCenterRequest& req) {
  const VCenter* msg = req.has_vcenter() ? &req.vcenter() : nullptr;
  if (Status st = validateUpsertVCenter(ctx, msg); !st) return st.error();
  auto old = db_->GetVCenter(ctx, msg->id());
  if (!old) return notFoundOr(StatusCode::kInternal, old.error());
  const vcenter::VCenter next = convert::ToDomainVCenter(msg);
  Status st = db_->UpdateVCenter(ctx, next.ID, [&](vcenter::Out& o) {
    if (!o.VCenter) o.VCenter = std::make_shared<vcenter::VCenter>();
    o.VCenter->Host = next.Host;
    o.VCenter->InventoryPath = next.InventoryPath;
    o.VCenter->IncludePerformanceMetrics = next.IncludePerformanceMetrics;
    o.VCenter->CredentialsID = next.CredentialsID;
    o.VCenter->LinuxCredsID = next.LinuxCredsID;
    o.VCenter->WindowsCredsID = next.WindowsCredsID;
    o.VCenter->Insecure = next.Insecure;
    o.LastCollection.reset();
    o.CollectionError = Error();
  });
  if (!st) return notFoundOr(StatusCode::kInternal, st.error());

  // New defaults replace the credentials of the vCenter's servers of that system; the vCenter
  // stays updated when this fails.
  static const vcenter::VCenter kNone;
  const vcenter::VCenter& before = old->VCenter ? *old->VCenter : kNone;
  if (next.LinuxCredsID != before.LinuxCredsID && !next.LinuxCredsID.empty()) {
    if (Status s = db_->UpdateVCenterServersCredentials(ctx, next.ID, servers::kOSLinux,
                                                        next.LinuxCredsID);
        !s) {
      return statusOf(StatusCode::kInternal, s.error());
    }
  }
  if (next.WindowsCredsID != before.WindowsCredsID && !next.WindowsCredsID.empty()) {
    if (Status s = db_->UpdateVCenterServersCredentials(ctx, next.ID, servers::kOSWindows,
                                                        next.WindowsCredsID);
        !s) {
      return statusOf(StatusCode::kInternal, s.error());
    }
  }
  return Empty();
}

Result<Empty> Server::DeleteVCenters(const Context& ctx, const DeleteVCentersRequest& req) {
  const std::vector<std::string> ids(req.ids().begin(), req.ids().end());
  if (Status st = db_->DeleteVCenters(ctx, ids); !st) {
    return statusOf(StatusCode::kInternal, st.error());
  }
  return Empty();
}

Result<VCenter> Server::GetVCenter(const Context& ctx, const GetVCenterRequest& req) {
  auto vc = db_->GetVCenter(ctx, req.id());
  if (!vc) return notFoundOr(StatusCode::kInternal, vc.error());
  return convert::ToAPIVCenter(*vc);
}

Result<ListVCentersResponse> Server::ListVCenters(const Context& ctx, const ListVCentersRequest&) {
  auto list = db_->ListVCenters(ctx);
  if (!list) return statusOf(StatusCode::kInternal, list.error());
  ListVCentersResponse resp;
  for (const vcenter::Out& vc : *list) *resp.add_vcenters() = convert::ToAPIVCenter(vc);
  return resp;
}

Result<VCenterExistsResponse> Server::VCenterExists(const Context& ctx,
                                                    const VCenterExistsRequest& req) {
  if (req.host().empty()) return required("Host");
  auto exists = db_->VCenterExists(ctx, req.host(), req.inventory_path());
  if (!exists) return statusOf(StatusCode::kInternal, exists.error());
  VCenterExistsResponse resp;
  resp.set_exists(*exists);
  return resp;
}

Result<GetVCenterStatsResponse> Server::GetVCenterStats(const Context& ctx,
                                                        const GetVCenterStatsRequest&) {
  auto total = db_->VCentersCount(ctx);
  if (!total) return statusOf(StatusCode::kInternal, total.error());
  auto errors = db_->VCentersErrorCount();
  if (!errors) return statusOf(StatusCode::kInternal, errors.error());
  GetVCenterStatsResponse resp;
  resp.set_total_vcenter_count(static_cast<int32_t>(*total));
  resp.set_total_vcenter_errors_count(static_cast<int32_t>(*errors));
  return resp;
}

Result<TestVCenterCredentialsResponse> Server::TestVCenterCredentials(
    const Context& ctx, const TestVCenterCredentialsRequest& req) {
  const VCenter& vc = req.vcenter();
  if (vc.host().empty()) return required("URL");
  if (!vc.has_credentials() || vc.credentials().id().empty()) return required("Credentials ID");
  auto creds = db_->GetCredentials(ctx, vc.credentials().id());
  if (!creds) return notFoundOr(StatusCode::kInternal, creds.error());
  if (creds->Target != credentials::kTargetVCenter) {
    return NewStatusError(StatusCode::kInvalidArgument, "Credentials type must be vCenter target.");
  }
  auto u = vcurl::URL(convert::ToDomainVCenter(&vc), *creds, 1);
  if (!u) return statusOf(StatusCode::kInternal, u.error());
  TestVCenterCredentialsResponse resp;
  auto client = vcenter::GetClient(ctx, &*u);
  if (!client) {
    resp.set_successful(false);
    resp.set_error_message(client.error().Message());
    return resp;
  }
  // vCenters limit the sessions of a user: the test gives its own back at once.
  (*client)->TeardownDetached(ctx);
  resp.set_successful(true);
  return resp;
}

Result<Empty> Server::TriggerVCenterCollection(const Context& ctx,
                                               const TriggerVCenterCollectionRequest& req) {
  if (req.id().empty()) return required("ID");
  if (!collectionManager_) {
    return NewStatusError(StatusCode::kInternal, "the periodic collector is not running");
  }
  if (Status st = collectionManager_->TriggerVCenterCollection(ctx, *db_, req.id()); !st) {
    return notFoundOr(StatusCode::kInternal, st.error());
  }
  return Empty();
}

Result<Empty> Server::StopVCenterCollection(const Context& ctx,
                                            const StopVCenterCollectionRequest& req) {
  if (req.id().empty()) return required("ID");
  if (!collectionManager_) {
    return NewStatusError(StatusCode::kInternal, "the periodic collector is not running");
  }
  if (Status st = collectionManager_->StopVCenterCollection(ctx, *db_, req.id()); !st) {
    return notFoundOr(StatusCode::kInternal, st.error());
  }
  return Empty();
}

}  // namespace kavet::api
