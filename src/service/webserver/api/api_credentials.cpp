// The credentials methods: create under the record limit, update keeping unsent secrets, delete,
// read, list with usage counts, name test and counts. No answer carries a secret.
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "service/webserver/api/convert/credentials.h"
#include "service/webserver/api/server.h"
#include "service/webserver/api/validate/validate.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::api {
namespace {

// Cap on stored credential records. Create checks it both before validation and again inside the
// store's insert.
constexpr int64_t kMaxCredentials = 200;
// Passed to the store as the page size on every list; the request's own page size is never read.
constexpr int kCredentialsListLimit = 10000;

// With these constants, the answer is kResourceExhausted with "creating given credentials exceeds
// the maximum allowed credentials count (200)".
Error credentialsLimitError() {
  return Statusf(StatusCode::kResourceExhausted,
                 "creating given %s exceeds the maximum allowed %s count (%v)", "credentials",
                 "credentials", kMaxCredentials);
}

Error statusOf(StatusCode code, const Error& err) { return NewStatusError(code, err.Message()); }

// Both kind tests return false for a null method, so a record without Auth counts as neither a
// password nor a key.
bool isPassword(const std::shared_ptr<const auth::Method>& m) {
  return m && m->AuthMethod() == auth::kPasswordMethod;
}
bool isKey(const std::shared_ptr<const auth::Method>& m) {
  return m && m->AuthMethod() == auth::kCertificateMethod;
}

}  // namespace

Result<CreateCredentialsResponse> Server::CreateCredentials(const Context& ctx,
                                                            const CreateCredentialsRequest& req) {
  // The quick count comes before validation, so once the cap is reached even an invalid body gets
  // the limit answer. By itself it cannot stop concurrent creates.
  auto count = db_->CredentialsCount();
  if (!count) return statusOf(StatusCode::kInternal, count.error());
  if (*count >= kMaxCredentials) return credentialsLimitError();
  Credentials creds = req.credentials();
  // A client-sent id is dropped; the response carries the id of the record built below.
  creds.clear_id();
  // A request without credentials is validated as nullptr and refused with the validator's
  // message.
  if (Status st = validate::UpsertCredentials(req.has_credentials() ? &creds : nullptr, true); !st) {
    return statusOf(StatusCode::kInvalidArgument, st.error());
  }
  credentials::Credentials record = convert::NewDomainCredentials(&creds);
  // The store counts again in the insert's own transaction, so concurrent creates stop at the cap.
  if (Status st = db_->CreateCredentialsCapped(ctx, record, kMaxCredentials); !st) {
    // A cap hit at insert answers exactly like the early check. A duplicate name is the caller's
    // error, so it is kInvalidArgument.
    if (Is<domainerrors::RecordLimitExceeded>(st.error())) return credentialsLimitError();
    if (Is<domainerrors::DuplicateKeyError>(st.error())) {
      return statusOf(StatusCode::kInvalidArgument, st.error());
    }
    return statusOf(StatusCode::kInternal, st.error());
  }
  CreateCredentialsResponse resp;
  resp.set_id(record.ID);
  return resp;
}

Result<Empty> Server::UpdateCredentials(const Context& ctx, const UpdateCredentialsRequest& req) {
  // An absent credentials message goes to the validator as nullptr and is refused there.
  const Credentials* msg = req.has_credentials() ? &req.credentials() : nullptr;
  if (Status st = validate::UpsertCredentials(msg, false); !st) {
    return statusOf(StatusCode::kInvalidArgument, st.error());
  }
  const credentials::Credentials next = convert::ToDomainCredentials(msg);
  auto stored = db_->GetCredentials(ctx, next.ID);
  // Every lookup failure answers kNotFound here, not only a store NotFound.
  if (!stored) return statusOf(StatusCode::kNotFound, stored.error());
  // dynamic_cast of a null Auth gives nullptr, so a request with no auth part matches neither kind
  // below.
  const auto* newKey = dynamic_cast<const auth::PrivateKey*>(next.Auth.get());
  // True both when no key message was sent and when one came with empty key bytes.
  const bool keyAbsent = newKey == nullptr || newKey->Key.empty();
  // Turning a password record into a key record needs the key bytes. For example, a stored
  // password with a certificate carrying only a user is refused with "certificate is missing".
  if (isPassword(stored->Auth) && newKey && keyAbsent) {
    return NewStatusError(StatusCode::kInvalidArgument, "certificate is missing");
  }
  const auto* newPassword = dynamic_cast<const auth::Password*>(next.Auth.get());
  // The reverse switch, from a key to a password, needs a non-empty password.
  if (isKey(stored->Auth) && newPassword && newPassword->Secret().empty()) {
    return NewStatusError(StatusCode::kInvalidArgument, "user and password are missing");
  }
  // Name, Target and User always take the request's values. The kind tests read c.Auth from the
  // record the store passes in, not the earlier lookup. An empty password over a password keeps
  // the stored one. A key message without bytes over a key keeps the whole stored key, passphrase
  // included, so a new passphrase alone is dropped. Any other case replaces Auth, for example a
  // password over a key.
  Status st = db_->UpdateCredentials(ctx, next.ID, [&](credentials::Credentials& c) {
    c.Name = next.Name;
    c.Target = next.Target;
    c.User = next.User;
    const bool keepPassword = isPassword(c.Auth) && newPassword && newPassword->Secret().empty();
    const bool keepKey = isKey(c.Auth) && newKey && keyAbsent;
    if (!keepPassword && !keepKey) c.Auth = next.Auth;
  });
  // Only NotFound answers kNotFound. A store refusal such as a taken name answers kInternal.
  if (!st) {
    return statusOf(Is<domainerrors::NotFound>(st.error()) ? StatusCode::kNotFound
                                                           : StatusCode::kInternal,
                    st.error());
  }
  return Empty();
}

Result<Empty> Server::DeleteCredentials(const Context& ctx, const DeleteCredentialsRequest& req) {
  const std::vector<std::string> ids(req.ids().begin(), req.ids().end());
  // The id list goes to the store as sent. Any store failure answers kInternal.
  if (Status st = db_->DeleteCredentials(ctx, ids); !st) {
    return statusOf(StatusCode::kInternal, st.error());
  }
  return Empty();
}

Result<Credentials> Server::GetCredentials(const Context& ctx, const GetCredentialsRequest& req) {
  auto c = db_->GetCredentials(ctx, req.id());
  if (!c) {
    // NotFound answers kNotFound (404); any other store failure answers kInternal.
    return statusOf(Is<domainerrors::NotFound>(c.error()) ? StatusCode::kNotFound
                                                          : StatusCode::kInternal,
                    c.error());
  }
  return convert::ToAPICredentials(*c);
}

Result<ListCredentialsResponse> Server::ListCredentials(const Context& ctx,
                                                        const ListCredentialsRequest& req) {
  credentials::PagedQuery q;
  if (req.has_filter() && req.filter().has_target_type()) {
    // VCENTER, OS and AWS map to the store's target names. Any other value leaves the filter
    // unset, so every target is listed.
    switch (req.filter().target_type()) {
      case VCENTER_TARGET: q.TargetFilter = credentials::kTargetVCenter; break;
      case OS_TARGET: q.TargetFilter = credentials::kTargetVM; break;
      case AWS_TARGET: q.TargetFilter = credentials::kTargetAWS; break;
      default: break;
    }
  }
  auto page = db_->ListCredentialsWithStats(ctx, kCredentialsListLimit, q);
  if (!page) {
    // A query the store rejects is the caller's error (kInvalidArgument); anything else is
    // kInternal.
    return statusOf(Is<domainerrors::InvalidListQuery>(page.error()) ? StatusCode::kInvalidArgument
                                                                     : StatusCode::kInternal,
                    page.error());
  }
  ListCredentialsResponse resp;
  for (const credentials::WithStats& c : page->Items) {
    *resp.add_credentials() = convert::ToAPICredentialsWithStats(c);
  }
  return resp;
}

Result<CredentialsNameExistsResponse> Server::CredentialsNameExists(
    const Context& ctx, const CredentialsNameExistsRequest& req) {
  auto exists = db_->CredentialsNameExists(ctx, req.name());
  // Any store failure answers kInvalidArgument, not kInternal.
  if (!exists) return statusOf(StatusCode::kInvalidArgument, exists.error());
  CredentialsNameExistsResponse resp;
  resp.set_exists(*exists);
  return resp;
}

Result<GetCredentialsStatsResponse> Server::GetCredentialsStats(const Context&,
                                                                const GetCredentialsStatsRequest&) {
  // Total and error counts come from two separate store calls, and either one failing answers
  // kInternal.
  auto total = db_->CredentialsCount();
  if (!total) return statusOf(StatusCode::kInternal, total.error());
  auto errors = db_->CredentialsErrorCount();
  if (!errors) return statusOf(StatusCode::kInternal, errors.error());
  GetCredentialsStatsResponse resp;
  resp.set_total_credentials_count(static_cast<int32_t>(*total));
  resp.set_credentials_errors_count(static_cast<int32_t>(*errors));
  return resp;
}

}  // namespace kavet::api
