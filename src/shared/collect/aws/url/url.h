// The asset URL parts of AWS collections: an account in one region (URL, "aws") and EC2
// instances (GuestURL, "awsvms"). Register() enters both in the asset URL registry at start-up.
// String() never shows keys; the stored form is made from WithoutCredentials(), which keeps the
// region alone. Values are immutable once built and may be shared between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "shared/assets/url/asseturl.h"

namespace kavet::awsurl {

inline constexpr char kURLScheme[] = "aws";
inline constexpr char kGuestURLScheme[] = "awsvms";

class URL final : public asseturl::JSONPart<URL> {
 public:
  static constexpr const char* kGoTypeName = "*url.URL";

  std::string Scheme() const override { return kURLScheme; }
  // aws://REGION
  std::string String() const override;
  // Only Region.
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override;

  // Whether Services holds the exact lower-case name.
  bool ShouldCollectEC2() const { return hasService("ec2"); }
  bool ShouldCollectRDS() const { return hasService("rds"); }
  bool ShouldCollectS3() const { return hasService("s3"); }
  bool ShouldCollectEKS() const { return hasService("eks"); }
  bool ShouldCollectLambda() const { return hasService("lambda"); }
  bool ShouldCollectELB() const { return hasService("elb"); }
  bool ShouldCollectECS() const { return hasService("ecs"); }
  bool ShouldCollectEFS() const { return hasService("efs"); }
  bool ShouldCollectRedshift() const { return hasService("redshift"); }
  bool ShouldCollectDynamoDB() const { return hasService("dynamodb"); }
  bool ShouldCollectVPC() const { return hasService("vpc"); }
  bool ShouldCollectCloudFront() const { return hasService("cloudfront"); }
  bool ShouldCollectRoute53() const { return hasService("route53"); }
  bool ShouldCollectNATGateway() const { return hasService("natgateway"); }

  bool UseHostConfig = false;  // the collecting machine's default credential chain
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Region;  // may be empty
  std::vector<std::string> Services;
  std::map<std::string, std::string> Tags;  // instance tag filters; "" asks for the key only
  std::string RoleName;
  std::vector<std::string> AccountIDs;
  bool AllAccounts = false;

 private:
  bool hasService(const char* name) const;
};
KAVET_JSON_FIELDS(URL, UseHostConfig, AccessKeyID, SecretAccessKey, SessionToken, Region, Services,
                  Tags, RoleName, AccountIDs, AllAccounts)

class GuestURL final : public asseturl::JSONPart<GuestURL> {
 public:
  static constexpr const char* kGoTypeName = "*url.GuestURL";

  std::string Scheme() const override { return kGuestURLScheme; }
  // awsvms://?instanceids=ID,ID
  std::string String() const override;
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<GuestURL>(*this);
  }

  std::vector<std::string> InstanceIDs;
};
KAVET_JSON_FIELDS(GuestURL, InstanceIDs)

// Registers URL, then GuestURL. Idempotent; start-up only.
void Register();

}  // namespace kavet::awsurl
