// The credentials a collector logs in with: the stored credentials' ID, the user and the secret.
// The installed-mode record (service/internal/credentials) carries more than a collector may
// see, so collectors get this one. String() masks the secret. Plain immutable values.
#pragma once

#include <memory>
#include <string>

#include "shared/collect/auth/auth.h"

namespace kavet::auth {

struct Credentials {
  std::string ID;
  std::string Username;
  std::shared_ptr<const Method> Auth;

  // "{ID Username ******}" ("<nil>" without a secret): safe to log.
  std::string String() const {
    return "{" + ID + " " + Username + " " + (Auth ? Auth->String() : std::string("<nil>")) + "}";
  }
};

}  // namespace kavet::auth
