/*
 * Gives each authentication kind its client option, compares service-account keys by their bytes,
 * and loads the stored key from settings.
 */
#include "trv/client/auth/auth.h"

#include <algorithm>

namespace kavet::auth {

restclient::ClientOption JSONKey::ClientOption() const {
  return restclient::WithCredentialsJSON(key_);
}

bool Equal(const JSONKey* a, const JSONKey* b) {
  if (a == nullptr || b == nullptr) return a == b;
  const Bytes empty;
  // A missing key compares as empty bytes, so a JSONKey with no key equals one holding zero bytes.
  const Bytes& x = a->Key() ? *a->Key() : empty;
  const Bytes& y = b->Key() ? *b->Key() : empty;
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

restclient::ClientOption AccessToken::ClientOption() const {
  return restclient::WithTokenSource(AccessToken_);
}

restclient::ClientOption None::ClientOption() const { return restclient::WithoutAuthentication(); }

Result<std::shared_ptr<const JSONKey>> FromDB(DB& db) {
  auto s = db.GetInstalledModeSettings();
  if (!s) return s.error();
  // An empty stored key is reported as not yet provided; otherwise the bytes are moved into a
  // shared, immutable key.
  if (s->SAKey.empty()) {
    return NewError("service account key for Trevanta has not yet been provided");
  }
  return std::make_shared<const JSONKey>(std::move(s->SAKey));
}

}  // namespace kavet::auth
