// AWS SDK-style configuration for one region: where requests go, with which credentials and how
// often a request may be attempted. `NewFactory` picks the machine's default configuration
// (DefaultFactory: the default credential chain and the shared files) or the account's stored
// keys (StaticFactory). Credentials are resolved lazily, at the first request, and cached by the
// provider; providers are safe for use from several threads. Endpoint overrides come from
// AWS_ENDPOINT_URL and AWS_ENDPOINT_URL_<SERVICE> for both factories.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kavet::httpclient {
class Client;
}  // namespace kavet::httpclient

namespace kavet::awsurl {
class URL;
}  // namespace kavet::awsurl

namespace kavet::awsconfig {

// The SDK's maximum number of attempts per request that both factories set.
inline constexpr int maxRetryAttempts = 5;

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Source;              // the provider that gave them
  std::optional<Time> Expires;     // none: they do not expire
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  StaticCredentialsProvider(std::string key, std::string secret, std::string token)
      : creds_{std::move(key), std::move(secret), std::move(token), "StaticCredentials", {}} {}
  // "static credentials are empty" when key or secret is missing.
  Result<Credentials> Retrieve(const Context& ctx) override;
  const Credentials& Value() const { return creds_; }

 private:
  Credentials creds_;
};

// Where the default chain looks; every field has the SDKs' default (see DefaultChainSettings).
struct ChainSettings {
  std::string CredentialsFile;  // AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials
  std::string ConfigFile;       // AWS_CONFIG_FILE, else ~/.aws/config
  std::string Profile;          // AWS_PROFILE, else "default"
  bool ProfileExplicit = false;  // the profile was named, so it must exist
  bool IMDSDisabled = false;     // AWS_EC2_METADATA_DISABLED=true
  std::string IMDSEndpoint = "http://169.254.169.254";  // AWS_EC2_METADATA_SERVICE_ENDPOINT
  std::string ContainerHost = "http://169.254.170.2";
};

// Read from the environment.
ChainSettings DefaultChainSettings();

// One profile section of the shared files: the credentials file's entries win over the config
// file's.
using Profile = std::map<std::string, std::string>;
// The profile's entries; ok(nullopt) when neither file has it; an error for an unreadable file.
Result<std::optional<Profile>> LoadProfile(const ChainSettings& s);

// Environment, shared files, container credentials, instance metadata, in that order; the
// first that gives credentials wins, and they are kept until five minutes before they expire.
class DefaultCredentialChain final : public CredentialsProvider {
 public:
  DefaultCredentialChain(ChainSettings s, std::optional<Profile> profile,
                         httpclient::Client* http = nullptr, Clock* clock = nullptr);
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  Result<Credentials> resolve(const Context& ctx);
  Result<Credentials> fromContainer(const Context& ctx);
  Result<Credentials> fromIMDS(const Context& ctx);

  ChainSettings s_;
  std::optional<Profile> profile_;
  httpclient::Client* http_;
  Clock* clock_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

struct Config {
  std::string Region;
  std::shared_ptr<CredentialsProvider> Credentials;
  int RetryMaxAttempts = 0;  // 0: the SDK's default
  Duration RetryMaxBackoff = std::chrono::seconds(20);  // cap of the pause between attempts
  std::string BaseEndpoint;  // AWS_ENDPOINT_URL: every service
  // Service ID in upper case with "_" for blanks ("EC2", "SSM", "CLOUDWATCH", "STS") to its
  // endpoint (AWS_ENDPOINT_URL_<ID>).
  std::map<std::string, std::string> ServiceEndpoints;
  httpclient::Client* HTTPClient = nullptr;  // nullptr: the process's default client
  Clock* clock = nullptr;                    // nullptr: the real clock (signing, retry pauses)
};

// AWS_ENDPOINT_URL and AWS_ENDPOINT_URL_<ID> of the environment into cfg.
void ApplyEndpointEnvironment(Config& cfg);

class Factory {
 public:
  virtual ~Factory() = default;
  virtual Result<Config> New(const Context& ctx, const std::string& region) = 0;
};

// The collecting machine's configuration: the default chain, the shared files' profile (its
// region when none is given, its max_attempts) and AWS_MAX_ATTEMPTS; 5 attempts when nothing
// sets a number.
class DefaultFactory final : public Factory {
 public:
  Result<Config> New(const Context& ctx, const std::string& region) override;
};

// The given keys; never fails and contacts nothing.
class StaticFactory final : public Factory {
 public:
  StaticFactory(std::string key, std::string secret, std::string token)
      : cred(std::make_shared<StaticCredentialsProvider>(std::move(key), std::move(secret),
                                                         std::move(token))) {}
  Result<Config> New(const Context& ctx, const std::string& region) override;

  std::shared_ptr<StaticCredentialsProvider> cred;
};

// DefaultFactory when the URL says UseHostConfig (its keys are ignored), else a StaticFactory.
std::shared_ptr<Factory> NewFactory(const awsurl::URL& u);

}  // namespace kavet::awsconfig
