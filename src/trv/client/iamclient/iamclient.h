// Our client of the identity-and-access API (v1) that registration uses: create a service
// account and a key for it. The key reply holds a live private key: it is never logged, and
// the reply's buffer is cleansed once decoded. The client holds no state.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "trv/client/request/request.h"

namespace kavet::iamclient {

using request::ClientOptions;

// KAVET_IAM_BASE_URL overrides it.
inline constexpr std::string_view kDefaultBasePath = "https://iam.velmora.example/";

struct ServiceAccount {
  std::string Name;
  std::string ProjectId;
  std::string UniqueId;
  std::string Email;
  std::string DisplayName;
  std::string Description;
};
struct CreateServiceAccountRequest {
  std::string AccountId;
  ServiceAccount ServiceAccount_;
};
struct ServiceAccountKey {
  std::string Name;
  std::string PrivateKeyType;
  std::string KeyAlgorithm;
  std::string PrivateKeyData;  // base64 of the key file; secret
  std::string PublicKeyData;
  std::string ValidAfterTime;
  std::string ValidBeforeTime;
};
struct CreateServiceAccountKeyRequest {
  std::string PrivateKeyType;
  std::string KeyAlgorithm;
};

KAVET_JSON_FIELDS(ServiceAccount, (Name, "name,omitempty"), (ProjectId, "projectId,omitempty"),
                  (UniqueId, "uniqueId,omitempty"), (Email, "email,omitempty"),
                  (DisplayName, "displayName,omitempty"), (Description, "description,omitempty"))
KAVET_JSON_FIELDS(CreateServiceAccountRequest, (AccountId, "accountId,omitempty"),
                  (ServiceAccount_, "serviceAccount"))
KAVET_JSON_FIELDS(ServiceAccountKey, (Name, "name,omitempty"),
                  (PrivateKeyType, "privateKeyType,omitempty"),
                  (KeyAlgorithm, "keyAlgorithm,omitempty"),
                  (PrivateKeyData, "privateKeyData,omitempty"),
                  (PublicKeyData, "publicKeyData,omitempty"),
                  (ValidAfterTime, "validAfterTime,omitempty"),
                  (ValidBeforeTime, "validBeforeTime,omitempty"))
KAVET_JSON_FIELDS(CreateServiceAccountKeyRequest, (PrivateKeyType, "privateKeyType,omitempty"),
                  (KeyAlgorithm, "keyAlgorithm,omitempty"))

class Client {
 public:
  virtual ~Client() = default;
  virtual ::kavet::Status CheckConnectivity(const Context& ctx, const ClientOptions* opts) = 0;
  virtual Result<ServiceAccount> CreateServiceAccount(const Context& ctx,
                                                      const ClientOptions* opts,
                                                      const std::string& name,
                                                      const CreateServiceAccountRequest& req) = 0;
  virtual Result<ServiceAccountKey> CreateServiceAccountKey(
      const Context& ctx, const ClientOptions* opts, const std::string& name,
      const CreateServiceAccountKeyRequest& req) = 0;
};

std::unique_ptr<Client> New();

}  // namespace kavet::iamclient
