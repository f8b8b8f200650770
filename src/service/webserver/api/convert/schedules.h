// Conversion between the API's opt-out schedule message and the stored schedule. The week
// starts on Monday in the API (MONDAY = 0) and on Sunday in the record (Sunday = 0); a day
// outside either numbering is logged as a warning through the context's logger and left out.
// Pure functions apart from that log line.
// Heavy (the API messages): include it only in the web server's own units.
#pragma once

#include "base/context.h"
#include "service/internal/schedule/schedule.h"
#include "service/webserver/api/messages.h"

namespace kavet::convert {

// None reads as a message with every field empty. Days and intervals keep the sent order.
schedule::OptOutSchedule ToDomainOptOutSchedule(const Context& ctx, const api::OptOutSchedule* s);
api::OptOutSchedule ToAPIOptOutSchedule(const Context& ctx, const schedule::OptOutSchedule& s);

}  // namespace kavet::convert
