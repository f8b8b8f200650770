// How one call to the cloud APIs authenticates: a service-account key (JSONKey), a static
// access token (AccessToken) or nothing (None), each giving one client option of the REST
// support library; and FromDB, which reads the stored key. Plain values, safe to share.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/format.h"
#include "service/internal/settings/settings.h"
#include "shared/restclient/restclient.h"

namespace kavet::auth {

class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual restclient::ClientOption ClientOption() const = 0;
};

// A service-account key in JSON; never serialised.
class JSONKey : public Authentication {
 public:
  JSONKey() = default;
  explicit JSONKey(std::shared_ptr<const Bytes> key) : key_(std::move(key)) {}
  explicit JSONKey(Bytes key) : key_(std::make_shared<const Bytes>(std::move(key))) {}
  const std::shared_ptr<const Bytes>& Key() const { return key_; }
  restclient::ClientOption ClientOption() const override;

 private:
  std::shared_ptr<const Bytes> key_;
};

// Both absent: true; one absent: false; else the same bytes.
bool Equal(const JSONKey* a, const JSONKey* b);

class AccessToken : public Authentication {
 public:
  explicit AccessToken(std::string token) : AccessToken_(std::move(token)) {}
  std::string AccessToken_;
  restclient::ClientOption ClientOption() const override;
};

class None : public Authentication {
 public:
  restclient::ClientOption ClientOption() const override;
};

class DB {
 public:
  virtual ~DB() = default;
  virtual Result<settings::InstalledModeSettings> GetInstalledModeSettings() = 0;
};

// The stored key, or "service account key for Trevanta has not yet been provided".
Result<std::shared_ptr<const JSONKey>> FromDB(DB& db);

}  // namespace kavet::auth
