/*
 * Formats a record with "<nil>" for an absent time or auth method; masking the secret is left to
 * the auth method's own String().
 */
#include "service/internal/credentials/credentials.h"

#include "base/format.h"

namespace kavet::credentials {

std::string Credentials::String() const {
  std::string created = CreatedAt ? CreatedAt->String() : "<nil>";
  std::string auth = Auth ? Auth->String() : "<nil>";
  return Sprintf("{%s %s %s %s %s %s}", ID, Name, Target, created, User, auth);
}

}  // namespace kavet::credentials
