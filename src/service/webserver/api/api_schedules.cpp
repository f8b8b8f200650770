// The opt-out schedule methods: create, read, update as a whole, list, delete and the name test.
// Days and intervals are stored as sent; only a name and each interval's order are checked.
#include <string>

#include "base/status.h"
#include "base/uuid.h"
#include "service/webserver/api/convert/schedules.h"
#include "service/webserver/api/server.h"
#include "service/webserver/api/validate/validate.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::api {
namespace {

// Keeps only the message of err, so callers see the given code and not the wrapped error's type.
Error statusOf(StatusCode code, const Error& err) { return NewStatusError(code, err.Message()); }

// INVALID_ARGUMENT for a taken name, NOT_FOUND for a missing record, else INTERNAL.
Error saveError(const Error& err) {
  if (Is<domainerrors::DuplicateKeyError>(err)) return statusOf(StatusCode::kInvalidArgument, err);
  if (Is<domainerrors::NotFound>(err)) return statusOf(StatusCode::kNotFound, err);
  return statusOf(StatusCode::kInternal, err);
}

}  // namespace

Result<CreateOptOutScheduleResponse> Server::CreateOptOutSchedule(
    const Context& ctx, const CreateOptOutScheduleRequest& req) {
  // A missing schedule reaches validation as null, which answers "'Name' is a required field", as
  // the tests expect for "[]".
  const OptOutSchedule* msg = req.has_opt_out_schedule() ? &req.opt_out_schedule() : nullptr;
  if (Status st = validate::UpsertOptOutSchedule(msg); !st) {
    return statusOf(StatusCode::kInvalidArgument, st.error());
  }
  // The message is copied so the request stays unchanged. Any id the client sent is replaced by a
  // new UUID; the tests check that "mine" is not kept.
  OptOutSchedule s = *msg;
  s.set_id(NewUUID());
  if (Status st = db_->CreateOptOutSchedule(ctx, convert::ToDomainOptOutSchedule(ctx, &s)); !st) {
    return saveError(st.error());
  }
  CreateOptOutScheduleResponse resp;
  resp.set_id(s.id());
  return resp;
}

Result<OptOutSchedule> Server::GetOptOutSchedule(const Context& ctx,
                                                 const GetOptOutScheduleRequest& req) {
  auto s = db_->GetOptOutSchedule(ctx, req.id());
  if (!s) {
    // Only NotFound becomes NOT_FOUND; every other lookup error is INTERNAL.
    return statusOf(Is<domainerrors::NotFound>(s.error()) ? StatusCode::kNotFound
                                                          : StatusCode::kInternal,
                    s.error());
  }
  return convert::ToAPIOptOutSchedule(ctx, *s);
}

Result<Empty> Server::UpdateOptOutSchedule(const Context& ctx,
                                           const UpdateOptOutScheduleRequest& req) {
  const OptOutSchedule* msg = req.has_optout_schedule() ? &req.optout_schedule() : nullptr;
  if (Status st = validate::UpsertOptOutSchedule(msg); !st) {
    return statusOf(StatusCode::kInvalidArgument, st.error());
  }
  // Converting before the update lets the callback only copy fields; only Name and Days are
  // replaced, as a whole. The id comes from the message, so an unknown or empty id fails as
  // NotFound through saveError.
  const schedule::OptOutSchedule next = convert::ToDomainOptOutSchedule(ctx, msg);
  Status st = db_->UpdateOptOutSchedule(ctx, msg->id(), [&](schedule::OptOutSchedule& s) {
    s.Name = next.Name;
    s.Days = next.Days;
  });
  if (!st) return saveError(st.error());
  return Empty();
}

Result<ListOptOutSchedulesResponse> Server::ListOptOutSchedules(const Context& ctx,
                                                                const ListOptOutSchedulesRequest&) {
  auto list = db_->ListOptOutSchedules(ctx);
  // Any list failure is INTERNAL; nothing is mapped to NOT_FOUND here.
  if (!list) return statusOf(StatusCode::kInternal, list.error());
  ListOptOutSchedulesResponse resp;
  for (const schedule::OptOutSchedule& s : *list) {
    *resp.add_opt_out_schedules() = convert::ToAPIOptOutSchedule(ctx, s);
  }
  return resp;
}

Result<Empty> Server::DeleteOptOutSchedule(const Context& ctx,
                                           const DeleteOptOutScheduleRequest& req) {
  // The servers that used it lose their reference in the same delete.
  if (Status st = db_->DeleteOptOutSchedule(ctx, req.id()); !st) {
    // Every failure here is INTERNAL. In the tests, an unknown id still answers Empty, and an
    // empty id answers code 13 with HTTP 500.
    return statusOf(StatusCode::kInternal, st.error());
  }
  return Empty();
}

Result<OptOutScheduleNameExistsResponse> Server::OptOutScheduleNameExists(
    const Context& ctx, const OptOutScheduleNameExistsRequest& req) {
  auto exists = db_->OptOutScheduleNameExists(ctx, req.name());
  if (!exists) return statusOf(StatusCode::kInternal, exists.error());
  OptOutScheduleNameExistsResponse resp;
  resp.set_exists(*exists);
  return resp;
}

}  // namespace kavet::api
