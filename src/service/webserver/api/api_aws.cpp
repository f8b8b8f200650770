// The AWS entity methods: create and update with their credential checks, read, list, delete,
// and the trigger of one collection through the AWS scanner. A rejected create or update
// changes nothing; a trigger leaves the entity as it is.
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/uuid.h"
#include "service/periodiccollector/queue/queue.h"
#include "service/webserver/api/convert/aws.h"
#include "service/webserver/api/server.h"
#include "service/webserver/api/validate/validate.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::api {
namespace {

// Keeps only the message of err under the code the caller picks, so an answer reads like the
// store's text (for example "DB.GetAWSEntity: record not found") with that code.
Error statusOf(StatusCode code, const Error& err) { return NewStatusError(code, err.Message()); }

// A store NotFound becomes kNotFound and every other failure becomes the code passed in. The read,
// update and trigger methods all pass kInternal.
Error notFoundOr(StatusCode other, const Error& err) {
  return statusOf(Is<domainerrors::NotFound>(err) ? StatusCode::kNotFound : other, err);
}

// Shared by create and update, so both refuse a missing authentication method with the same
// kInvalidArgument text.
Error authMethodRequired() {
  return Statusf(StatusCode::kInvalidArgument, "'%s' is a required field",
                 "Authentication method");
}

// An update may turn the host configuration off only for an entity with stored credentials.
Status validateAuthMethod(const AWSEntity& update, const aws::Out& stored) {
  // Only the stored record's credentials count here, not any sent in the same update. A stored row
  // with no entity part counts as having no credentials.
  const bool storedCreds = stored.AWSEntity && !stored.AWSEntity->CredentialsID.empty();
  // Only an explicit false is weighed. An update that leaves use_host_config unset passes this
  // check.
  if (update.has_use_host_config() && !update.use_host_config() && !storedCreds) {
    return authMethodRequired();
  }
  return Ok();
}

// Whether a failed trigger is the request's or the queue's, not the entity's.
bool refusedByQueue(const Context& ctx, const Error& err) {
  // Context errors, a stopped queue and a collection already queued or running all return true
  // here, and the caller answers kInternal for them. Any other scanner error is taken as the
  // entity's own state.
  return ctx.Err() || IsErr(err, ErrCanceled()) || IsErr(err, ErrDeadlineExceeded()) ||
         IsErr(err, queue::ErrQueueStopped()) || Is<queue::AlreadyQueuedError>(err);
}

}  // namespace

// Checks that a credentials reference names an existing AWS record. An unknown id is the caller's
// mistake, so NotFound becomes kInvalidArgument with the store's message, while any other store
// failure is kInternal.
Status Server::validateAWSCredentials(const Context& ctx, const CredentialsDescriptor& descriptor) {
  auto creds = db_->GetCredentials(ctx, descriptor.id());
  if (!creds) {
    return statusOf(Is<domainerrors::NotFound>(creds.error()) ? StatusCode::kInvalidArgument
                                                              : StatusCode::kInternal,
                    creds.error());
  }
  // Existing VM or vCenter records are still refused; the tests try "pw" and "vc".
  if (creds->Target != credentials::kTargetAWS) {
    return NewStatusError(StatusCode::kInvalidArgument, "Credentials type must be AWS target.");
  }
  return Ok();
}

// Validates the request, stores it under a new id and answers only that id. Any refusal returns
// before the store is written.
Result<CreateAWSEntityResponse> Server::CreateAWSEntity(const Context& ctx,
                                                        const CreateAWSEntityRequest& req) {
  AWSEntity entity = req.aws();
  // With credentials, the host configuration flag is not needed. Without them it must be present
  // and true, so an empty entity or an explicit false both get authMethodRequired.
  if (entity.has_credentials()) {
    if (Status st = validateAWSCredentials(ctx, entity.credentials()); !st) return st.error();
  } else if (!entity.has_use_host_config() || !entity.use_host_config()) {
    return authMethodRequired();
  }
  // Both OS defaults go through the same check, and an absent one is passed as nullptr. The tests
  // create entities with no defaults successfully.
  for (const CredentialsDescriptor* d :
       {entity.has_default_linux_credentials() ? &entity.default_linux_credentials() : nullptr,
        entity.has_default_windows_credentials() ? &entity.default_windows_credentials()
                                                 : nullptr}) {
    if (Status st = validate::OSCredentials(ctx, *db_, d); !st) return st.error();
  }
  // The id is set only after every check passes, and it overwrites any id the client sent, so
  // "mine" in a request never becomes the stored id.
  entity.set_id(NewUUID());
  // Any store failure on insert, whatever its kind, answers kInternal.
  if (Status st = db_->CreateAWSEntity(ctx, convert::ToDomainAWSEntity(entity)); !st) {
    return statusOf(StatusCode::kInternal, st.error());
  }
  CreateAWSEntityResponse resp;
  resp.set_id(entity.id());
  return resp;
}

Result<AWSEntity> Server::GetAWSEntity(const Context& ctx, const GetAWSEntityRequest& req) {
  // An unknown id answers kNotFound (404 through the router); other store failures answer
  // kInternal.
  auto out = db_->GetAWSEntity(ctx, req.id());
  if (!out) return notFoundOr(StatusCode::kInternal, out.error());
  return convert::ToAPIAWSEntity(*out);
}

Result<ListAWSEntitiesResponse> Server::ListAWSEntities(const Context& ctx,
                                                        const ListAWSEntitiesRequest&) {
  auto list = db_->ListAWSEntities(ctx);
  if (!list) return statusOf(StatusCode::kInternal, list.error());
  ListAWSEntitiesResponse resp;
  // Entities are converted one by one in the store's order, each with the same conversion as a
  // single read.
  for (const aws::Out& o : *list) *resp.add_entities() = convert::ToAPIAWSEntity(o);
  return resp;
}

Result<Empty> Server::UpdateAWSEntity(const Context& ctx, const UpdateAWSEntityRequest& req) {
  const AWSEntity& entity = req.entity();
  // Credentials are checked only when sent. A missing reference keeps the stored one, as the later
  // write shows.
  if (entity.has_credentials()) {
    if (Status st = validateAWSCredentials(ctx, entity.credentials()); !st) return st.error();
  }
  for (const CredentialsDescriptor* d :
       {entity.has_default_linux_credentials() ? &entity.default_linux_credentials() : nullptr,
        entity.has_default_windows_credentials() ? &entity.default_windows_credentials()
                                                 : nullptr}) {
    if (Status st = validate::OSCredentials(ctx, *db_, d); !st) return st.error();
  }
  // The existence lookup runs after the credential checks, so an unknown id sent with bad
  // credentials answers kInvalidArgument rather than kNotFound.
  auto stored = db_->GetAWSEntity(ctx, entity.id());
  if (!stored) return notFoundOr(StatusCode::kInternal, stored.error());
  // This check needs the stored record, which is why it follows the lookup.
  if (Status st = validateAuthMethod(entity, *stored); !st) return st.error();
  const aws::Entity next = convert::ToDomainAWSEntity(entity);
  // Only fields the request carries overwrite the stored ones. Empty region or tag lists keep the
  // stored lists, so this method cannot clear them, and credential references change only when
  // sent. UseHostConfig is always written from the converted request.
  Status st = db_->UpdateAWSEntity(ctx, next.ID, [&](aws::Out& o) {
    // Gives the field writes below a target when the stored row has no entity part.
    if (!o.AWSEntity) o.AWSEntity = std::make_shared<aws::Entity>();
    aws::Entity& e = *o.AWSEntity;
    if (!next.Regions.empty()) e.Regions = next.Regions;
    if (!next.Tags.empty()) e.Tags = next.Tags;
    if (entity.has_credentials()) e.CredentialsID = next.CredentialsID;
    if (entity.has_default_linux_credentials()) e.LinuxCredsID = next.LinuxCredsID;
    if (entity.has_default_windows_credentials()) e.WindowsCredsID = next.WindowsCredsID;
    e.UseHostConfig = next.UseHostConfig;
    // The entity reads uncollected until its next collection; the count stays.
    o.CollectionError = Error();
    o.CollectionWarning = Error();
    o.LastCollection.reset();
  });
  // The row can vanish between the lookup and this write; NotFound then still answers kNotFound.
  if (!st) return notFoundOr(StatusCode::kInternal, st.error());
  return Empty();
}

Result<Empty> Server::DeleteAWSEntities(const Context& ctx, const DeleteAWSEntitiesRequest& req) {
  // An empty list succeeds, and the tests show that unknown ids are passed over without error.
  const std::vector<std::string> ids(req.ids().begin(), req.ids().end());
  if (Status st = db_->DeleteAWSEntities(ctx, ids); !st) {
    return statusOf(StatusCode::kInternal, st.error());
  }
  return Empty();
}

Result<Empty> Server::TriggerAWSCollection(const Context& ctx,
                                           const TriggerAWSCollectionRequest& req) {
  // The lookup comes first, so an unknown id answers kNotFound and the scanner is never called for
  // it.
  auto out = db_->GetAWSEntity(ctx, req.id());
  if (!out) return notFoundOr(StatusCode::kInternal, out.error());
  // Without a scanner, every existing entity answers kInternal.
  if (!awsScanner_) return NewStatusError(StatusCode::kInternal, "no AWS scanner");
  // The scanner gets only the id, and nothing here writes the entity, so its status reads the same
  // after any outcome.
  if (Status st = awsScanner_->TriggerCollection(ctx, req.id()); !st) {
    // A job that cannot be built is the entity's state; the rest is the service's.
    return statusOf(refusedByQueue(ctx, st.error()) ? StatusCode::kInternal
                                                    : StatusCode::kFailedPrecondition,
                    st.error());
  }
  return Empty();
}

}  // namespace kavet::api
