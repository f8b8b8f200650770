// Conversion between the API's vCenter message and the stored vCenter records. The message's
// output fields (status, error, collection time, counts) are only ever written, never read.
// Pure functions.
// Heavy (the API messages): include it only in the web server's own units.
#pragma once

#include "service/internal/vcenter/vcenter.h"
#include "service/webserver/api/messages.h"

namespace kavet::convert {

// None reads as a message with every field empty; the progress counters are zero.
vcenter::VCenter ToDomainVCenter(const api::VCenter* vc);
// Status and error in four steps, each later one winning: in progress or scheduled, missing
// credentials, a warning (its text in error), an error.
api::VCenter ToAPIVCenter(const vcenter::Out& out);

}  // namespace kavet::convert
