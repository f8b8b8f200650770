// Conversion between the API's credentials messages and the stored credentials records. The
// record-to-message direction never carries a secret: a password reads back empty, a key
// without its bytes and passphrase. Pure functions.
// Heavy (the API messages): include it only in the web server's own units.
#pragma once

#include "service/internal/credentials/credentials.h"
#include "service/webserver/api/messages.h"

namespace kavet::convert {

// None reads as a message with every field empty. CreatedAt stays unset.
credentials::Credentials ToDomainCredentials(const api::Credentials* c);
// Gives the message a new random id first, then converts it.
credentials::Credentials NewDomainCredentials(api::Credentials* c);
api::Credentials ToAPICredentials(const credentials::Credentials& c);
api::Credentials ToAPICredentialsWithStats(const credentials::WithStats& c);

}  // namespace kavet::convert
