/*
 * Checks request messages before they are used: a VCenter needs a host that parses as a URL with a
 * host name, plus a credentials ID, and an opt-out schedule needs a name and ordered hour
 * intervals. The first rule that fails is returned as an error status.
 */
#include <string>

#include "base/format.h"
#include "base/url.h"
#include "service/webserver/api/validate/validate.h"

namespace kavet::validate {

Status VCenter(const api::VCenter* vc) {
  static const api::VCenter kEmpty;
  // A null pointer is checked as a default message, so it fails the URL rule just like an empty
  // one.
  const api::VCenter& m = vc ? *vc : kEmpty;
  if (m.host().empty()) return Errorf("'%s' is a required field", "URL");
  if (!m.has_credentials() || m.credentials().id().empty()) {
    return Errorf("'%s' is a required field", "Credentials ID");
  }
  auto u = url::Parse(m.host());
  if (!u) return Errorf("invalid url: %v", u.error());
  // A bare name ("vc.local") parses as a relative path: there is no parser error to show.
  if (u->Host.empty()) return Errorf("invalid url: missing host name in %q", m.host());
  return Ok();
}

Status UpsertOptOutSchedule(const api::OptOutSchedule* s) {
  if (!s || s->name().empty()) return Errorf("'%s' is a required field", "Name");
  for (const api::DaySchedule& d : s->day_schedules()) {
    for (const api::TimeInterval& t : d.time_intervals()) {
      // Equal hours fail as well: an interval from 9 to 9 is rejected, and only a strictly later
      // end passes.
      if (t.start_hour() >= t.end_hour()) {
        return Errorf("time interval start (%d) must be less than end (%d)", t.start_hour(),
                      t.end_hour());
      }
    }
  }
  return Ok();
}

}  // namespace kavet::validate
