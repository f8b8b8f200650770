// Registration of this installation with Trevanta: the permission checks of the user and of an
// uploaded key, registering with an uploaded or a newly created service account, putting a new
// account on the registration, and dropping it here (nothing is removed in the cloud). The
// cloud calls run under the request's context; nothing made in the cloud is rolled back.
// Neither access tokens nor keys are logged.
#include <random>

#include "base/json.h"
#include "base/status.h"
#include "logging/applogger/applogger.h"
#include "service/internal/registration/permissions/permissions.h"
#include "service/internal/registration/serviceaccount/serviceaccount.h"
#include "service/webserver/api/server.h"
#include "shared/analytics/context/context.h"
#include "shared/dataaccess/interface.h"
#include "shared/restclient/restclient.h"
#include "trv/client/hldnclient/hldnclient.h"
#include "trv/client/iamclient/iamclient.h"
#include "trv/client/trvclient/trvclient.h"
#include "trv/common/source/source.h"

namespace kavet::api {
namespace {

// The limit counts bytes, not characters. A name of 63 ASCII letters passes, but 32 two-byte
// characters make 64 bytes and are refused.
constexpr size_t kMaxDisplayNameBytes = 63;
// How long updateDiscoveryClient waits for the cloud's update operation to finish. If it does not
// finish in time, the wait's error becomes the answer.
constexpr auto kUpdateWait = std::chrono::seconds(60);
// The only role given to each service account this file creates.
constexpr char kDiscoveryClientRole[] = "roles/trevanta.discoveryClient";

// Builds options that authenticate cloud calls with the user's access token. Every cloud call here
// uses them, except the key's own permission test.
request::ClientOptions tokenOptions(const std::string& accessToken) {
  request::ClientOptions o;
  o.Auth = std::make_shared<auth::AccessToken>(accessToken);
  return o;
}

// Copies the text byte for byte, because the settings store keeps the key as bytes.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes two draws from the random device and shifts the first into the high 32 bits. A 64-bit
// value has 1 to 20 decimal digits, so IDs run from "kavet-app-0" to
// "kavet-app-18446744073709551615". Nothing checks that an ID is unused.
std::string newClientID() {
  std::random_device rd;
  const uint64_t n = (static_cast<uint64_t>(rd()) << 32) | rd();
  return "kavet-app-" + std::to_string(n);
}

// Appends a copy of each string to a repeated response field, keeping their order.
template <class List>
void assign(List* out, const std::vector<std::string>& in) {
  for (const std::string& s : in) out->Add(std::string(s));
}

}  // namespace

// The status code of a refused cloud call's HTTP status.
StatusCode CodeForHTTPStatus(int status) {
  // Each listed status maps to exactly one code. Any other status falls through to its class
  // below.
  switch (status) {
    case 400: return StatusCode::kInvalidArgument;
    case 401: return StatusCode::kUnauthenticated;
    case 403: return StatusCode::kPermissionDenied;
    case 404: return StatusCode::kNotFound;
    case 409: return StatusCode::kAborted;
    case 416: return StatusCode::kOutOfRange;
    case 429: return StatusCode::kResourceExhausted;
    case 501: return StatusCode::kUnimplemented;
    case 503: return StatusCode::kUnavailable;
    case 504: return StatusCode::kDeadlineExceeded;
    default: break;
  }
  // Other 4xx statuses, such as 402 or 499, become FailedPrecondition. Other 5xx statuses, such as
  // 502, become Internal. Anything outside 400 to 599, such as 302 or 200, is Unknown.
  if (status >= 400 && status < 500) return StatusCode::kFailedPrecondition;
  if (status >= 500 && status < 600) return StatusCode::kInternal;
  return StatusCode::kUnknown;
}

// Checks the length in bytes only, so an empty name passes.
Status Server::validateDisplayName(const std::string& name) {
  if (name.size() > kMaxDisplayNameBytes) {
    return Statusf(StatusCode::kInvalidArgument,
                   "discovery client display name %q is too long (max length is 63)", name);
  }
  return Ok();
}

// Reads only client_email from the key JSON and ignores every other field. The context argument is
// not used. Any string value is returned as is, whether or not it looks like an address.
Result<std::string> Server::extractSAName(const Context&, const std::string& key) {
  auto doc = ParseJSON(key);
  if (!doc) return Errorf("failed to unmarshal service account key: %v", doc.error());
  // A JSON null document is not reported as a type error here. The lookup below finds no field in
  // it, so it is reported as missing client_email.
  if (doc->Kind() != JsonKind::kObject) {
    // The table is indexed by the kind's numeric value, so its order must follow JsonKind's. For
    // example, an array key yields "cannot unmarshal array into ...".
    static constexpr const char* kKinds[] = {"null", "bool", "number", "string", "array", "object"};
    if (doc->Kind() != JsonKind::kNull) {
      return Errorf("failed to unmarshal service account key: %v",
                    Sprintf("json: cannot unmarshal %s into Go value of type "
                            "map[string]interface {}",
                            kKinds[static_cast<int>(doc->Kind())]));
    }
  }
  // The field name is matched with exact case. When the field appears twice, the tests expect the
  // last value.
  const JsonValue* email = doc->Find("client_email");
  if (email == nullptr) return NewError("field client_email missing from service account key");
  if (email->Kind() != JsonKind::kString) {
    return NewError("field client_email in service account key is not a string");
  }
  return email->Text();
}

// "Registered" means only that a key is stored; DiscoveryClientState is not read. A row marked
// DELETED or EXPIRED still counts as registered if it has a key.
Result<bool> Server::isRegistered() {
  auto s = db_->GetInstalledModeSettings();
  if (!s) return s.error();
  return !s->SAKey.empty();
}

// Authenticates with the uploaded key itself. The result therefore lists what the key lacks on the
// project, not what the user lacks.
Result<permissions::Missing> Server::checkSAKeyPermissions(const Context& ctx,
                                                           const std::string& key,
                                                           const std::string& projectID) {
  request::ClientOptions opts;
  opts.Auth = std::make_shared<auth::JSONKey>(bytesOf(key));
  return permissions::Check(ctx, *hldnClient_, &opts, projectID, permissions::SAKeyPerms);
}

Status Server::checkSAKey(const Context& ctx, const std::string& key,
                          const std::string& projectID) {
  auto missing = checkSAKeyPermissions(ctx, key, projectID);
  // If the check itself fails, for example because the cloud refused the permission test, the
  // result is a plain error. The cause goes into its text, not an InvalidArgument code.
  if (!missing) {
    return NewError(
        Sprintf("failed in check of service account key permissions: %v", missing.error()));
  }
  // Missing permissions are the caller's to fix, so this returns InvalidArgument. The message
  // names the missing permissions and the roles suggested for them.
  if (!missing->Perms.empty()) {
    return Statusf(StatusCode::kInvalidArgument,
                   "provided saKey is missing permissions %v - consider assigning it the roles %v",
                   missing->Perms, missing->Roles);
  }
  return Ok();
}

// The cloud steps run first and the store write last. If the store write fails, the new cloud
// source and discovery client remain. The row keeps the former registration.
Status Server::registerDiscoveryClient(const Context& ctx, const std::string& accessToken,
                                       const std::string& projectID,
                                       const std::string& clientName, const std::string& email,
                                       const std::string& key) {
  const request::ClientOptions opts = tokenOptions(accessToken);
  // The location is looked up on every call, using the user's token.
  auto location = hldnclient::TRVLocation(ctx, *hldnClient_, &opts, projectID);
  if (!location) return Errorf("failed to get TRV location: %v", location.error());
  // Each call makes a new ID, so registering again creates new cloud records and the stored paths
  // are repointed to them.
  const std::string id = newClientID();
  if (Status st = source::CreateDiscoveryClient(ctx, *trvClient_, &opts, projectID, *location, id,
                                                clientName, email);
      !st) {
    return st;
  }
  // Writes every registration field in one update. With project p1, location r1 and ID
  // kavet-app-7, the source path is projects/p1/locations/r1/sources/kavet-app-7.
  if (Status st = db_->UpdateInstalledModeSettings(
          ctx,
          [&](settings::InstalledModeSettings& s) {
            s.SAKey = bytesOf(key);
            s.DiscoveryClientState = settings::kStateActive;
            s.ExportProject = projectID;
            s.DisplayName = clientName;
            s.TRVSourcePath = Sprintf("projects/%s/locations/%s/sources/%s", projectID,
                                      *location, id);
            s.TRVDiscoveryClientPath = Sprintf("projects/%s/locations/%s/discoveryClients/%s",
                                               projectID, *location, id);
          });
      !st) {
    return st;
  }
  // The log settings are refreshed and the analytics mode set to online only after the store write
  // succeeds. An earlier failure leaves both unchanged.
  if (loggerUpdater_) loggerUpdater_->TriggerUpdate();
  analyticsctx::FromContextOrDiscard(ctx)->SetMode(van4::kModeOnline);
  return Ok();
}

// Changes only the account of the discovery client named by the stored path. The stored state,
// project, display name and paths are all kept.
Status Server::updateDiscoveryClient(const Context& ctx,
                                     const settings::InstalledModeSettings& row,
                                     const std::string& accessToken, const std::string& email,
                                     const std::string& key) {
  const request::ClientOptions opts = tokenOptions(accessToken);
  // Only ServiceAccount is filled in. The "service_account" mask limits the cloud update to that
  // one field.
  trevanta::DiscoveryClient dc;
  dc.ServiceAccount = email;
  auto op = trvClient_->UpdateDiscoveryClient(ctx, &opts, row.TRVDiscoveryClientPath, dc,
                                              "service_account");
  if (!op) return op.error();
  // The new key is stored only after the operation ends without error. A refused update therefore
  // leaves the former key in place.
  if (Error err = trvclient::WaitForOperation(ctx, &opts, *trvClient_, *op, kUpdateWait).second) {
    return err;
  }
  if (Status st = db_->UpdateInstalledModeSettings(
          ctx, [&](settings::InstalledModeSettings& s) { s.SAKey = bytesOf(key); });
      !st) {
    return st;
  }
  // Unlike registration, this does not change the analytics mode.
  if (loggerUpdater_) loggerUpdater_->TriggerUpdate();
  return Ok();
}

// Runs three checks with the user's token: for registering, for updating the key and for creating
// a key. The first check that fails returns its error unchanged, and no partial answer is built.
Result<CheckPermissionsResponse> Server::CheckPermissions(const Context& ctx,
                                                          const CheckPermissionsRequest& req) {
  const request::ClientOptions opts = tokenOptions(req.access_token());
  auto reg = permissions::Check(ctx, *hldnClient_, &opts, req.project(),
                                permissions::RegistrationPerms);
  if (!reg) return reg.error();
  auto update =
      permissions::Check(ctx, *hldnClient_, &opts, req.project(), permissions::UpdatePerms);
  if (!update) return update.error();
  auto create =
      permissions::Check(ctx, *hldnClient_, &opts, req.project(), permissions::CreateSAKeyPerms);
  if (!create) return create.error();
  CheckPermissionsResponse resp;
  assign(resp.mutable_missing_registration_perms(), reg->Perms);
  assign(resp.mutable_suggested_registration_roles(), reg->Roles);
  assign(resp.mutable_missing_update_sakey_perms(), update->Perms);
  assign(resp.mutable_suggested_update_sakey_roles(), update->Roles);
  assign(resp.mutable_missing_sakey_creation_perms(), create->Perms);
  assign(resp.mutable_suggested_sakey_creation_roles(), create->Roles);
  return resp;
}

// Unlike checkSAKey, missing permissions are returned as data in the answer, not as an error.
Result<CheckSAPermissionsResponse> Server::CheckSAPermissions(
    const Context& ctx, const CheckSAPermissionsRequest& req) {
  auto missing = checkSAKeyPermissions(ctx, req.key(), req.project());
  if (!missing) {
    // A refused cloud call keeps its HTTP meaning by going through CodeForHTTPStatus; for example,
    // 403 becomes PermissionDenied. Any other error passes through unchanged.
    if (const auto* apiErr = As<restclient::APIError>(missing.error())) {
      return NewStatusError(CodeForHTTPStatus(apiErr->Code), missing.error().Message());
    }
    return missing.error();
  }
  CheckSAPermissionsResponse resp;
  assign(resp.mutable_missing_perms(), missing->Perms);
  assign(resp.mutable_suggested_roles(), missing->Roles);
  return resp;
}

// The order of checks matters: the name first, then the key's permissions, then its e-mail. A bad
// name is therefore refused before any cloud call.
Result<Empty> Server::RegisterDiscoveryClient(const Context& ctx,
                                              const RegisterDiscoveryClientRequest& req) {
  if (Status st = validateDisplayName(req.client_name()); !st) return st.error();
  if (Status st = checkSAKey(ctx, req.key(), req.project()); !st) return st.error();
  auto email = extractSAName(ctx, req.key());
  // A key without a usable client_email is the caller's fault, so this returns InvalidArgument.
  if (!email) return NewStatusError(StatusCode::kInvalidArgument, email.error().Message());
  if (Status st = registerDiscoveryClient(ctx, req.access_token(), req.project(),
                                          req.client_name(), *email, req.key());
      !st) {
    return st.error();
  }
  return Empty();
}

// The name is checked before the account is created. The new account's key is not tested for
// permissions, since the account is created with the discovery client role.
Result<Empty> Server::CreateSAAndRegisterDiscoveryClient(
    const Context& ctx, const CreateSAAndRegisterDiscoveryClientRequest& req) {
  if (Status st = validateDisplayName(req.client_name()); !st) return st.error();
  const request::ClientOptions opts = tokenOptions(req.access_token());
  auto sa = serviceaccount::CreateWithRoles(ctx, *iamClient_, *hldnClient_, &opts, req.project(),
                                            req.client_name(), {kDiscoveryClientRole});
  if (!sa) return sa.error();
  // The created key arrives as bytes and is passed on as text.
  const std::string key(sa->Key.begin(), sa->Key.end());
  if (Status st = registerDiscoveryClient(ctx, req.access_token(), req.project(),
                                          req.client_name(), sa->Email, key);
      !st) {
    return st.error();
  }
  return Empty();
}

// Returns FailedPrecondition when no key is stored, so the update routes refuse before any cloud
// call. Otherwise the settings row is read a second time and returned.
Result<settings::InstalledModeSettings> Server::registeredRow() {
  auto registered = isRegistered();
  if (!registered) return registered.error();
  if (!*registered) {
    return NewStatusError(StatusCode::kFailedPrecondition,
                          "discovery client has not been registered");
  }
  return db_->GetInstalledModeSettings();
}

Result<Empty> Server::UpdateDiscoveryClient(const Context& ctx,
                                            const UpdateDiscoveryClientRequest& req) {
  auto row = registeredRow();
  if (!row) return row.error();
  // The key is checked against the stored project, not a project taken from the request.
  if (Status st = checkSAKey(ctx, req.key(), row->ExportProject); !st) return st.error();
  auto email = extractSAName(ctx, req.key());
  if (!email) return NewStatusError(StatusCode::kInvalidArgument, email.error().Message());
  if (Status st = updateDiscoveryClient(ctx, *row, req.access_token(), *email, req.key()); !st) {
    return st.error();
  }
  return Empty();
}

Result<Empty> Server::CreateSAAndUpdateDiscoveryClient(
    const Context& ctx, const CreateSAAndUpdateDiscoveryClientRequest& req) {
  auto row = registeredRow();
  if (!row) return row.error();
  const request::ClientOptions opts = tokenOptions(req.access_token());
  // The new account is created in the stored project and named from the stored display name.
  auto sa = serviceaccount::CreateWithRoles(ctx, *iamClient_, *hldnClient_, &opts,
                                            row->ExportProject, row->DisplayName,
                                            {kDiscoveryClientRole});
  if (!sa) return sa.error();
  const std::string key(sa->Key.begin(), sa->Key.end());
  if (Status st = updateDiscoveryClient(ctx, *row, req.access_token(), sa->Email, key); !st) {
    return st.error();
  }
  return Empty();
}

// Clears the registration locally only. The cloud source and discovery client are not touched.
Result<Empty> Server::UnregisterDiscoveryClient(const Context& ctx,
                                                const UnregisterDiscoveryClientRequest&) {
  auto registered = isRegistered();
  if (!registered) return registered.error();
  // With nothing registered there is nothing to do: the call succeeds with no store write and no
  // log refresh.
  if (!*registered) return Empty();
  // Clears only the registration fields. Other settings in the row, such as proxy, analytics,
  // expiry and client ID, are kept.
  if (Status st = db_->UpdateInstalledModeSettings(
          ctx,
          [](settings::InstalledModeSettings& s) {
            s.SAKey.clear();
            s.DiscoveryClientState = settings::kStateOffline;
            s.ExportProject.clear();
            s.DisplayName.clear();
            s.TRVSourcePath.clear();
            s.TRVDiscoveryClientPath.clear();
            s.TenantProjectID.clear();
          });
      !st) {
    return st.error();
  }
  // The analytics mode goes to offline only after the row is written.
  analyticsctx::FromContextOrDiscard(ctx)->SetMode(van4::kModeOffline);
  if (loggerUpdater_) loggerUpdater_->TriggerUpdate();
  return Empty();
}

}  // namespace kavet::api
