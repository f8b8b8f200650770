// Request checks of the asset and credentials methods. Each check stops at its first failing
// rule; UpsertAsset and UpsertCredentials return a plain error whose text is the user-facing
// message, OSCredentials a ready status error that callers return unchanged.
// Heavy (the API messages): include it only in the web server's own units.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "service/webserver/api/messages.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}  // namespace kavet::dataaccess

namespace kavet::validate {

// None reads as an asset with every field empty.
Status UpsertAsset(const api::Asset* asset);
// Dotted-decimal IPv4 (four fields 0-255, no leading zeros) or IPv4-mapped IPv6 text.
bool ValidIPV4(std::string_view ip);
// On update an empty password or an absent key is accepted (the stored one is kept).
Status UpsertCredentials(const api::Credentials* creds, bool isCreate);
// None passes; else the credentials must be stored, for VMs, and a password.
Status OSCredentials(const Context& ctx, dataaccess::InstalledModeDAL& db,
                     const api::CredentialsDescriptor* descriptor);

// vCenter and opt-out schedule checks (validate/vcenter.cpp); each returns a plain error whose
// text is the user-facing message.
// None reads as a vCenter with every field empty. The host must parse as a URL with a host name.
Status VCenter(const api::VCenter* vc);
// A name, and every interval's start before its end; nothing else is checked.
Status UpsertOptOutSchedule(const api::OptOutSchedule* s);

// Proxy settings (proxy.cpp). None reads as a disabled proxy with every field empty. An empty
// password with `keepsStoredPassword` (the user is the stored one, whose password is kept) needs
// no password.
Status Proxy(const api::ConnectionProxy* proxy, bool keepsStoredPassword = false);

}  // namespace kavet::validate
