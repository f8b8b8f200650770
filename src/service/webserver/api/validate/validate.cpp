/*
 * Checks asset and credentials requests and returns the first rule that fails. UpsertAsset and
 * UpsertCredentials look at the request message alone; for certificate credentials the PEM key is
 * parsed with libssh, so only keys the SSH client can import pass. OSCredentials instead reads the
 * stored credentials that a descriptor names and maps store failures to status codes. ValidIPV4 is
 * the address check that UpsertAsset uses.
 */
#include "service/webserver/api/validate/validate.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>

#include <string>

#include "base/format.h"
#include "base/status.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::validate {
namespace {

// Builds the message of every missing-field rule, e.g. required("IP") gives "'IP' is a required
// field".
Error required(std::string_view label) { return Errorf("'%s' is a required field", label); }

// The key as the SSH client imports it: with a passphrase it must be an encrypted key that the
// passphrase opens, without one an unencrypted key.
Status validatePrivateKey(const std::string& key, const std::string& passphrase) {
  // Encryption is detected before the import, so a key and passphrase that do not match in kind
  // get their own message rather than a generic import failure.
  const bool encrypted = embedded::KeyNeedsPassphrase(key);
  if (passphrase.empty() && encrypted) return NewError("ssh: this private key is passphrase protected");
  if (!passphrase.empty() && !encrypted) return NewError("ssh: key is not password protected");
  ssh_key k = nullptr;
  // An empty passphrase is passed as nullptr, so an unencrypted key is imported without one.
  const int rc = ssh_pki_import_privkey_base64(
      key.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr, nullptr, &k);
  // Any key the import produced is freed at once; only the return code decides the result.
  if (k != nullptr) ssh_key_free(k);
  if (rc == SSH_OK) return Ok();
  // A failed import of an encrypted key is reported as a wrong passphrase; any other failure as no
  // key.
  if (encrypted) return NewError("x509: decryption password incorrect");
  return NewError("ssh: no key found");
}

}  // namespace

bool ValidIPV4(std::string_view ip) {
  // A copy is made because inet_pton needs a NUL-terminated string, which a string_view does not
  // guarantee.
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_V4MAPPED(&v6);
}

// The rules run in this order: name, type, IP, then VMware Tools. A null asset fails the first of
// them.
Status UpsertAsset(const api::Asset* asset) {
  if (!asset || asset->name().empty()) return required("Name");
  // An absent type and an explicit UNSPECIFIED are both rejected.
  if (!asset->has_type() || asset->type() == api::Asset::UNSPECIFIED) {
    return NewError("Asset Type must be specified");
  }
  if (asset->ip().empty()) return required("IP");
  if (!ValidIPV4(asset->ip())) return Errorf("invalid IPv4 format: %v", asset->ip());
  // VMware Tools may be on only when the source is set and equals VCENTER; an unset source fails
  // as well.
  if (asset->has_use_vmwaretools() && asset->use_vmwaretools() &&
      !(asset->has_source() && asset->source() == api::Asset::VCENTER)) {
    return NewError("VMware Tools is invalid for servers not discovered via vCenter collection");
  }
  return Ok();
}

Status UpsertCredentials(const api::Credentials* creds, bool isCreate) {
  static const api::Credentials kEmpty;
  // A null pointer becomes an empty message, whose UNSPECIFIED target fails the first rule.
  const api::Credentials& c = creds ? *creds : kEmpty;
  // The target is checked before the variant, so even credentials with neither variant fail here
  // first.
  if (c.target_type() == api::UNSPECIFIED) {
    return NewError("Credentials Target Type must be specified");
  }
  if (c.has_user_and_password()) {
    if (c.user_and_password().user().empty()) return required("User");
    // The password is required only on create; an update with an empty password passes.
    if (isCreate && c.user_and_password().password().empty()) return required("Password");
    return Ok();
  }
  if (c.has_certificate()) {
    const api::Certificate& cert = c.certificate();
    // The user is checked before the target, so a vCenter certificate without a user reports the
    // missing user.
    if (cert.user().empty()) return required("User");
    if (c.target_type() == api::VCENTER_TARGET) {
      return NewError("Certificate based credentials is not supported");
    }
    if (cert.pem_certificate().empty()) {
      // On update an empty key passes whatever the passphrase; on create it fails with the same
      // prefix as a bad key.
      if (!isCreate) return Ok();
      return Errorf("invalid private key or passphrase: %v", "empty private key");
    }
    if (Status st = validatePrivateKey(cert.pem_certificate(), cert.passphrase()); !st) {
      // Wraps the key check's message, e.g. "invalid private key or passphrase: ssh: no key
      // found".
      return Errorf("invalid private key or passphrase: %v", st.error());
    }
    return Ok();
  }
  return NewError("Credentials must contain either user/password or a certificate");
}

Status OSCredentials(const Context& ctx, dataaccess::InstalledModeDAL& db,
                     const api::CredentialsDescriptor* descriptor) {
  // Without a descriptor there is nothing to check.
  if (!descriptor) return Ok();
  auto creds = db.GetCredentials(ctx, descriptor->id());
  if (!creds) {
    // A missing record is the caller's bad id (InvalidArgument); any other store error is
    // Internal. The store's message passes through unchanged.
    const StatusCode code = Is<domainerrors::NotFound>(creds.error())
                                ? StatusCode::kInvalidArgument
                                : StatusCode::kInternal;
    return NewStatusError(code, creds.error().Message());
  }
  if (creds->Target != credentials::kTargetVM) {
    return NewStatusError(StatusCode::kInvalidArgument, "Credentials type must be VM target.");
  }
  // Credentials without an auth method are rejected the same way as key-based ones.
  if (!creds->Auth || creds->Auth->AuthMethod() != auth::kPasswordMethod) {
    return NewStatusError(StatusCode::kInvalidArgument,
                          "Certificate based credentials is not supported");
  }
  return Ok();
}

}  // namespace kavet::validate
