/*
 * Builds per-region configurations from the environment and the shared INI files, and resolves
 * credentials through a chain of sources. DefaultFactory::New reads ChainSettings, loads the
 * profile once, and sets region, attempts and endpoints. It then hands the settings and profile to
 * a DefaultCredentialChain, and nothing is contacted until Retrieve. Retrieve holds a mutex and
 * reuses cached credentials until five minutes before they expire. Otherwise it walks the
 * environment, the profile, container credentials and instance metadata, in that order.
 * StaticFactory wraps fixed keys and shares only the endpoint overrides with the default path.
 */
#include "shared/collect/aws/config/config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "shared/collect/aws/url/url.h"
#include "shared/httpclient/httpclient.h"

namespace kavet::awsconfig {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Strips blanks, tabs and carriage returns at both ends. On an all-blank string the first erase
// clears everything, and the second erases from npos+1 = 0, which does nothing.
std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r"));
  s.erase(s.find_last_not_of(" \t\r") + 1);
  return s;
}

std::string Lower(std::string s) {
  // Converting through unsigned char keeps bytes above 127 valid input for tolower.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The entries of section `want` of an INI file; nullopt when the file or section is missing.
Result<std::optional<Profile>> ReadSection(const std::string& path, const std::string& want,
                                           bool configFile) {
  // A path that cannot be opened counts as a missing file, not an error. Only a malformed section
  // header fails.
  std::ifstream in(path);
  if (!in) return std::optional<Profile>();
  std::optional<Profile> out;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return Errorf("failed to load shared config file %s: bad section %q", path, line);
      std::string name = Trim(line.substr(1, line.size() - 2));
      // In the config file, "[profile work]" names profile work, while the credentials file uses
      // bare names. "[default]" matches "default" in both files.
      if (configFile && name.rfind("profile ", 0) == 0) name = Trim(name.substr(8));
      // Each header switches inSection on or off. A repeated section reopens the same map, and its
      // later entries overwrite earlier ones.
      inSection = name == want;
      if (inSection && !out) out.emplace();
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;  // sub-section bodies and the like
    (*out)[Lower(Trim(line.substr(0, eq)))] = Trim(line.substr(eq + 1));
  }
  return out;
}

std::string Home() {
  std::string h = Env("HOME");
  // Falls back to "/root" when HOME is unset or empty.
  return h.empty() ? "/root" : h;
}

struct CredentialsDoc {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string Token;
  std::string Expiration;
  std::string Code;
};
KAVET_JSON_FIELDS(CredentialsDoc, AccessKeyId, SecretAccessKey, Token, Expiration, Code)

Result<Credentials> ParseCredentialsDoc(std::string_view body, const char* source) {
  CredentialsDoc doc;
  if (Status st = FromJSON(body, doc); !st) return Errorf("%s: bad credentials document: %w", source, st.error());
  // A missing Code is accepted, but any value other than "Success" rejects the document.
  if (!doc.Code.empty() && doc.Code != "Success") return Errorf("%s: credentials code %s", source, doc.Code);
  if (doc.AccessKeyId.empty() || doc.SecretAccessKey.empty()) return Errorf("%s: empty credentials", source);
  Credentials c{doc.AccessKeyId, doc.SecretAccessKey, doc.Token, source, {}};
  if (!doc.Expiration.empty()) {
    Result<Time> t = ParseRFC3339(doc.Expiration);
    // An unparsable Expiration leaves Expires empty, and Retrieve treats that as never expiring.
    if (t) c.Expires = *t;
  }
  return c;
}

bool IsLoopbackOrHTTPS(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  for (const char* p : {"http://127.", "http://localhost:", "http://localhost/", "http://[::1]"}) {
    if (url.rfind(p, 0) == 0) return true;
  }
  return url == "http://localhost";
}

}  // namespace

Result<Credentials> StaticCredentialsProvider::Retrieve(const Context&) {
  if (creds_.AccessKeyID.empty() || creds_.SecretAccessKey.empty()) {
    return NewError("static credentials are empty");
  }
  return creds_;
}

ChainSettings DefaultChainSettings() {
  ChainSettings s;
  s.CredentialsFile = Env("AWS_SHARED_CREDENTIALS_FILE");
  if (s.CredentialsFile.empty()) s.CredentialsFile = Home() + "/.aws/credentials";
  s.ConfigFile = Env("AWS_CONFIG_FILE");
  if (s.ConfigFile.empty()) s.ConfigFile = Home() + "/.aws/config";
  s.Profile = Env("AWS_PROFILE");
  if (s.Profile.empty()) s.Profile = Env("AWS_DEFAULT_PROFILE");
  // Taken before "default" is filled in, so only a profile named by the environment has to exist.
  s.ProfileExplicit = !s.Profile.empty();
  if (s.Profile.empty()) s.Profile = "default";
  // Only "true" in any case disables metadata; values such as "1" leave it enabled.
  s.IMDSDisabled = Lower(Env("AWS_EC2_METADATA_DISABLED")) == "true";
  if (std::string e = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT"); !e.empty()) {
    while (!e.empty() && e.back() == '/') e.pop_back();
    s.IMDSEndpoint = e;
  }
  return s;
}

Result<std::optional<Profile>> LoadProfile(const ChainSettings& s) {
  // Reads the config file first and the credentials file second. Either read fails only on a
  // malformed section header.
  Result<std::optional<Profile>> cfg = ReadSection(s.ConfigFile, s.Profile, true);
  if (!cfg) return cfg.error();
  Result<std::optional<Profile>> cred = ReadSection(s.CredentialsFile, s.Profile, false);
  if (!cred) return cred.error();
  if (!*cfg && !*cred) return std::optional<Profile>();
  Profile p = cfg->value_or(Profile{});
  if (*cred) {
    // The credentials file's entries overwrite the config file's. If both set aws_access_key_id,
    // the credentials file wins.
    for (const auto& [k, v] : **cred) p[k] = v;
  }
  return std::optional<Profile>(std::move(p));
}

// A null http client or clock falls back to the process default or the real clock.
DefaultCredentialChain::DefaultCredentialChain(ChainSettings s, std::optional<Profile> profile,
                                               httpclient::Client* http, Clock* clock)
    : s_(std::move(s)),
      profile_(std::move(profile)),
      http_(http ? http : &httpclient::DefaultClient()),
      clock_(clock ? clock : &RealClock()) {}

Result<Credentials> DefaultCredentialChain::Retrieve(const Context& ctx) {
  // The lock is held through resolve, including its network calls. Concurrent callers wait and
  // then find the cache filled instead of resolving a second time.
  std::lock_guard lock(mu_);
  // Credentials that expire at T are served until now + 300 s is no longer before T, that is,
  // until T minus five minutes. Without Expires they are kept for the chain's lifetime.
  if (cached_ && (!cached_->Expires ||
                  clock_->Now().UnixNano() + int64_t(300) * 1'000'000'000 < cached_->Expires->UnixNano())) {
    return *cached_;
  }
  Result<Credentials> c = resolve(ctx);
  // Failures are not cached, so the next call tries every source again.
  if (c) cached_ = *c;
  return c;
}

Result<Credentials> DefaultCredentialChain::resolve(const Context& ctx) {
  std::vector<Error> tried;
  // Environment.
  std::string key = Env("AWS_ACCESS_KEY_ID");
  if (key.empty()) key = Env("AWS_ACCESS_KEY");
  std::string secret = Env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = Env("AWS_SECRET_KEY");
  // Both a key and a secret are needed; a key alone falls through to the shared files.
  if (!key.empty() && !secret.empty()) {
    return Credentials{key, secret, Env("AWS_SESSION_TOKEN"), "EnvConfigCredentials", {}};
  }
  tried.push_back(NewError("EnvConfigCredentials: not found"));
  // Shared files.
  if (profile_) {
    auto k = profile_->find("aws_access_key_id");
    auto sk = profile_->find("aws_secret_access_key");
    // Empty values count as absent.
    if (k != profile_->end() && sk != profile_->end() && !k->second.empty() && !sk->second.empty()) {
      auto t = profile_->find("aws_session_token");
      return Credentials{k->second, sk->second, t == profile_->end() ? "" : t->second,
                         "SharedConfigCredentials", {}};
    }
  }
  tried.push_back(Errorf("SharedConfigCredentials: no keys in profile %s", s_.Profile));
  // Container credentials.
  if (!Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
      !Env("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
    // Once a container variable is set, its result is final. A failure there is returned alone,
    // with no metadata attempt and none of the collected messages.
    return fromContainer(ctx);
  }
  // Instance metadata.
  if (s_.IMDSDisabled) {
    tried.push_back(NewError("EC2RoleCredentials: instance metadata is disabled"));
  } else {
    Result<Credentials> c = fromIMDS(ctx);
    if (c) return c;
    tried.push_back(c.error());
  }
  return WrapError("failed to refresh cached credentials, no valid credential sources found",
                   {Join(std::move(tried))});
}

Result<Credentials> DefaultCredentialChain::fromContainer(const Context& ctx) {
  std::string url;
  if (std::string rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    // The relative URI is appended to the fixed container host in the settings.
    url = s_.ContainerHost + rel;
  } else {
    url = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    // A full URI may send the authorization token anywhere: only loopback or TLS hosts.
    if (!IsLoopbackOrHTTPS(url)) {
      return Errorf("ContainerCredentials: full URI %q must be https or a loopback host", url);
    }
  }
  httpclient::Request req;
  req.url = url;
  std::string token = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // When a token file is named, its trimmed content replaces the token variable's value.
  if (std::string file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    token = Trim(ss.str());
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  // Limits the request to five seconds; cancel releases the timer once the response is in.
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  Result<httpclient::Response> resp = http_->Do(tctx, req);
  cancel();
  if (!resp) return Errorf("ContainerCredentials: %w", resp.error());
  if (resp->status_code != 200) {
    return Errorf("ContainerCredentials: status %d", resp->status_code);
  }
  return ParseCredentialsDoc(resp->body, "ContainerCredentials");
}

Result<Credentials> DefaultCredentialChain::fromIMDS(const Context& ctx) {
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  // The guard runs cancel on every return path, including the early error returns.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  httpclient::Request tok;
  tok.method = "PUT";
  tok.url = s_.IMDSEndpoint + "/latest/api/token";
  // Asks for a token valid for 21600 seconds, which is six hours.
  tok.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  Result<httpclient::Response> tr = http_->Do(tctx, tok);
  // A transport failure ends the attempt. A non-200 answer only means no token header is sent
  // later.
  if (!tr) return Errorf("EC2RoleCredentials: %w", tr.error());
  std::string token = tr->status_code == 200 ? tr->body : "";  // else IMDSv1
  auto get = [&](const std::string& path) -> Result<std::string> {
    httpclient::Request r;
    r.url = s_.IMDSEndpoint + path;
    if (!token.empty()) r.headers.emplace_back("X-aws-ec2-metadata-token", token);
    Result<httpclient::Response> resp = http_->Do(tctx, r);
    if (!resp) return Errorf("EC2RoleCredentials: %w", resp.error());
    if (resp->status_code != 200) {
      return Errorf("EC2RoleCredentials: no EC2 IMDS role found, status %d", resp->status_code);
    }
    return resp->body;
  };
  Result<std::string> roles = get("/latest/meta-data/iam/security-credentials/");
  if (!roles) return roles.error();
  // Keeps the first line of the listing, trimmed: "my-role\n" becomes "my-role".
  std::string role = Trim(roles->substr(0, roles->find('\n')));
  if (role.empty()) return NewError("EC2RoleCredentials: no EC2 IMDS role found");
  Result<std::string> doc = get("/latest/meta-data/iam/security-credentials/" + role);
  if (!doc) return doc.error();
  return ParseCredentialsDoc(*doc, "EC2RoleCredentials");
}

void ApplyEndpointEnvironment(Config& cfg) {
  // Runs last in both factories, so AWS_ENDPOINT_URL overrides a profile's endpoint_url.
  if (std::string e = Env("AWS_ENDPOINT_URL"); !e.empty()) cfg.BaseEndpoint = e;
  for (const char* id : {"EC2", "SSM", "CLOUDWATCH", "STS"}) {
    std::string name = std::string("AWS_ENDPOINT_URL_") + id;
    if (std::string e = Env(name.c_str()); !e.empty()) cfg.ServiceEndpoints[id] = e;
  }
}

Result<Config> DefaultFactory::New(const Context&, const std::string& region) {
  ChainSettings s = DefaultChainSettings();
  Result<std::optional<Profile>> profile = LoadProfile(s);
  if (!profile) return profile.error();
  if (s.ProfileExplicit && !*profile) {
    return Errorf("failed to get shared config profile, %s", s.Profile);
  }
  Config cfg;
  cfg.Region = region;
  // Region priority: the argument, then AWS_REGION, then AWS_DEFAULT_REGION, then the profile's
  // region.
  if (cfg.Region.empty()) cfg.Region = Env("AWS_REGION");
  if (cfg.Region.empty()) cfg.Region = Env("AWS_DEFAULT_REGION");
  std::string attempts = Env("AWS_MAX_ATTEMPTS");
  if (*profile) {
    const Profile& p = **profile;
    if (auto it = p.find("region"); cfg.Region.empty() && it != p.end()) cfg.Region = it->second;
    // AWS_MAX_ATTEMPTS wins over the profile's max_attempts.
    if (auto it = p.find("max_attempts"); attempts.empty() && it != p.end()) attempts = it->second;
    if (auto it = p.find("endpoint_url"); it != p.end()) cfg.BaseEndpoint = it->second;
  }
  if (!attempts.empty()) {
    char* end = nullptr;
    long n = std::strtol(attempts.c_str(), &end, 10);
    // "3" parses fully. "many" stops at 'm', so end does not point at the terminator and the value
    // is rejected. Accepted values run from 0 to 1000.
    if (*end != '\0' || n < 0 || n > 1000) {
      return Errorf("invalid value for max attempts, %s", attempts);
    }
    cfg.RetryMaxAttempts = static_cast<int>(n);
  }
  // Both an unset count and an explicit "0" end up as 5.
  if (cfg.RetryMaxAttempts == 0) cfg.RetryMaxAttempts = maxRetryAttempts;
  // The profile moves into the chain; the settings are copied.
  cfg.Credentials = std::make_shared<DefaultCredentialChain>(s, std::move(*profile));
  ApplyEndpointEnvironment(cfg);
  return cfg;
}

Result<Config> StaticFactory::New(const Context&, const std::string& region) {
  Config cfg;
  cfg.Region = region;
  // Every config from this factory shares one provider.
  cfg.Credentials = cred;
  cfg.RetryMaxAttempts = maxRetryAttempts;
  ApplyEndpointEnvironment(cfg);
  return cfg;
}

std::shared_ptr<Factory> NewFactory(const awsurl::URL& u) {
  if (u.UseHostConfig) return std::make_shared<DefaultFactory>();
  return std::make_shared<StaticFactory>(u.AccessKeyID, u.SecretAccessKey, u.SessionToken);
}

}  // namespace kavet::awsconfig
