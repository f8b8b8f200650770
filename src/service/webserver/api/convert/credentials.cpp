/*
 * Maps credentials between the API message and the stored record. Incoming, the target enum picks
 * a target string, and whichever of password or certificate is set becomes the Auth object.
 * Outgoing, the Auth method decides which descriptor carries the user, and only the user is
 * copied.
 */
#include "service/webserver/api/convert/credentials.h"

#include <memory>

#include "base/uuid.h"

namespace kavet::convert {

credentials::Credentials ToDomainCredentials(const api::Credentials* c) {
  // A null message reads as this empty default, so every field comes out empty.
  static const api::Credentials kEmpty;
  const api::Credentials& m = c ? *c : kEmpty;
  credentials::Credentials out;
  out.ID = m.id();
  out.Name = m.name();
  // Any target other than OS or AWS, UNSPECIFIED included, becomes vCenter.
  switch (m.target_type()) {
    case api::OS_TARGET: out.Target = credentials::kTargetVM; break;
    case api::AWS_TARGET: out.Target = credentials::kTargetAWS; break;
    default: out.Target = credentials::kTargetVCenter; break;
  }
  // A password wins if both are set. With neither, Auth stays empty.
  if (m.has_user_and_password()) {
    out.User = m.user_and_password().user();
    out.Auth = std::make_shared<const auth::Password>(m.user_and_password().password());
  } else if (m.has_certificate()) {
    const api::Certificate& cert = m.certificate();
    out.User = cert.user();
    const std::string& key = cert.pem_certificate();
    out.Auth = std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>(key.begin(), key.end()),
                                                        cert.passphrase());
  }
  return out;
}

credentials::Credentials NewDomainCredentials(api::Credentials* c) {
  // The id is written into the caller's message first, so the message and the returned record
  // share it. With no message, the record gets its own fresh id.
  if (c) c->set_id(NewUUID());
  credentials::Credentials out = ToDomainCredentials(c);
  if (!c) out.ID = NewUUID();
  return out;
}

api::Credentials ToAPICredentials(const credentials::Credentials& c) {
  api::Credentials m;
  m.set_id(c.ID);
  m.set_name(c.Name);
  if (c.Target == credentials::kTargetVM) {
    m.set_target_type(api::OS_TARGET);
  } else if (c.Target == credentials::kTargetVCenter) {
    m.set_target_type(api::VCENTER_TARGET);
  } else if (c.Target == credentials::kTargetAWS) {
    m.set_target_type(api::AWS_TARGET);
  } else {
    m.set_target_type(api::UNSPECIFIED);
  }
  if (c.CreatedAt) {
    m.mutable_create_time()->set_seconds(c.CreatedAt->Unix());
    m.mutable_create_time()->set_nanos(c.CreatedAt->Nanosecond());
  }
  // Any Auth other than a password reads as a certificate. Either way only the user is set, and
  // with no Auth neither descriptor appears.
  if (c.Auth && c.Auth->AuthMethod() == auth::kPasswordMethod) {
    m.mutable_user_and_password()->set_user(c.User);
  } else if (c.Auth) {
    m.mutable_certificate()->set_user(c.User);
  }
  return m;
}

api::Credentials ToAPICredentialsWithStats(const credentials::WithStats& c) {
  api::Credentials m = ToAPICredentials(c);
  m.set_server_count(static_cast<int32_t>(c.Stats.ServersCount));
  m.set_error_count(static_cast<int32_t>(c.Stats.ErrorsCount));
  return m;
}

}  // namespace kavet::convert
