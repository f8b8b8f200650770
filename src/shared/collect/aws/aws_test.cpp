// The AWS asset URLs, the tag helpers and the configuration factories with the credential
// chain (its container and metadata sources against loopback fakes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared/collect/aws/awsutils/awsutils.h"
#include "shared/collect/aws/config/config.h"
#include "shared/collect/aws/url/url.h"
#include "shared/httpclient/test_server.h"

namespace kavet {
namespace {

using awsurl::GuestURL;
using awsurl::URL;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Records the value from before this test touched the variable, then overwrites it. The 1 makes
  // setenv replace a value that already exists.
  void Set(const char* name, const std::string& value) {
    save(name);
    setenv(name, value.c_str(), 1);
  }
  // Saves first as well, so a variable that is unset and later set again still goes back to its
  // value from before the test, not to being absent.
  void Unset(const char* name) {
    save(name);
    unsetenv(name);
  }
  // Restores each touched variable exactly once. Saved values are written back, and variables that
  // did not exist before are removed again.
  ~ScopedEnv() {
    for (auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }

 private:
  void save(const char* name) {
    // Only the first save of a name counts. After Set("X","a") then Set("X","b"), the destructor
    // restores the pre-test value, not "a".
    for (auto& s : saved_) if (s.first == name) return;
    const char* v = getenv(name);
    // nullopt marks a variable that did not exist, which is not the same as one set to an empty
    // string.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable the chain reads, cleared, with the shared files pointed into a fresh folder.
class ChainEnv : public ScopedEnv {
 public:
  // Clears every variable the chain and factories read, so the host's own AWS setup cannot change
  // results. Metadata is disabled so no test reaches the network unless it turns metadata back on.
  ChainEnv() {
    for (const char* n : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY",
                          "AWS_SECRET_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_DEFAULT_PROFILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_MAX_ATTEMPTS",
                          "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL",
                          "AWS_ENDPOINT_URL_EC2", "AWS_ENDPOINT_URL_SSM",
                          "AWS_EC2_METADATA_SERVICE_ENDPOINT"}) {
      Unset(n);
    }
    Set("AWS_EC2_METADATA_DISABLED", "true");
    // The process id plus a per-process counter gives each ChainEnv its own folder, such as
    // kavet-aws-4242-0 and then kavet-aws-4242-1.
    dir = std::filesystem::temp_directory_path() /
          ("kavet-aws-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    // Points both shared files into the fresh folder. They do not exist until Write, so by default
    // the chain finds no profile.
    Set("AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string());
    Set("AWS_CONFIG_FILE", (dir / "config").string());
  }
  // Removes the folder and its files. The base ScopedEnv destructor runs afterwards and puts the
  // variables back.
  ~ChainEnv() { std::filesystem::remove_all(dir); }
  // Replaces the whole file on each call. The temporary stream is closed at the end of the
  // statement, so the text is on disk before any later read.
  void Write(const char* name, const std::string& text) { std::ofstream(dir / name) << text; }

  std::filesystem::path dir;
  static inline int counter = 0;
};

// The account URL's text carries only the region. WithoutCredentials keeps the region and drops
// the keys, services and tags.
TEST(AWSURLTest, TextsAndCredentialFreeCopies) {
  URL u;
  u.Region = "us-east-1";
  u.AccessKeyID = "AKID";
  u.SecretAccessKey = "secret";
  u.Services = {"ec2"};
  u.Tags = {{"env", "prod"}};
  EXPECT_EQ(u.String(), "aws://us-east-1");
  // The copy comes back through a base pointer; the static cast depends on it actually being a
  // URL.
  auto bare = std::static_pointer_cast<const URL>(u.WithoutCredentials());
  EXPECT_EQ(bare->Region, "us-east-1");
  EXPECT_TRUE(bare->AccessKeyID.empty() && bare->SecretAccessKey.empty() && bare->Services.empty() &&
              bare->Tags.empty());
  URL eu;
  eu.Region = "eu-west-1";
  EXPECT_EQ(eu.String(), "aws://eu-west-1");
  EXPECT_EQ(URL().String(), "aws://");

  GuestURL g;
  g.InstanceIDs = {"i-1", "i-2"};
  // Instance IDs are joined with commas. An empty list still writes the query key with nothing
  // after it.
  EXPECT_EQ(g.String(), "awsvms://?instanceids=i-1,i-2");
  EXPECT_EQ(GuestURL().String(), "awsvms://?instanceids=");
}

// Service names match only in exact lower case: "EC2" does not turn on EC2, "rds" turns on RDS,
// and an empty list turns on nothing.
TEST(AWSURLTest, ServiceQuestionsWantExactLowerCase) {
  URL u;
  EXPECT_FALSE(u.ShouldCollectEC2());
  u.Services = {"EC2", "rds"};
  EXPECT_FALSE(u.ShouldCollectEC2());
  EXPECT_TRUE(u.ShouldCollectRDS());
  u.Services = {"ec2"};
  EXPECT_TRUE(u.ShouldCollectEC2());
  EXPECT_FALSE(u.ShouldCollectS3());
}

// The multi-part text joins its parts with "|". Its JSON must leave out the secret key yet still
// read back to the same text.
TEST(AWSURLTest, StoredMultiPartURLReadsBack) {
  awsurl::Register();
  auto acct = std::make_shared<URL>();
  acct->Region = "eu-west-1";
  acct->SecretAccessKey = "never-stored";
  auto vm = std::make_shared<GuestURL>();
  vm->InstanceIDs = {"i-0abc"};
  auto mp = asseturl::NewMultiPartURL(acct, vm);
  EXPECT_EQ(mp->String(), "aws://eu-west-1|awsvms://?instanceids=i-0abc");
  Result<std::string> json = mp->MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(json->find("never-stored"), std::string::npos);
  asseturl::MultiPartURL back;
  ASSERT_TRUE(back.UnmarshalJSON(*json));
  EXPECT_EQ(back.String(), mp->String());
}

// Traced: "env=prod" and then "env=dev" leave "dev" because later entries win. "team" gets an
// empty value, and "a=b=c" splits only at its first "=".
TEST(AWSUtilsTest, ParseTagsAndFrameTags) {
  EXPECT_EQ(awsutils::ParseTags({"env=prod", "team", "a=b=c", "env=dev"}),
            (std::map<std::string, std::string>{{"env", "dev"}, {"team", ""}, {"a", "b=c"}}));
  EXPECT_TRUE(awsutils::ParseTags({}).empty());
  EXPECT_EQ(awsutils::FormatAWSTagsForTRV({{"env", "dev"}, {"team", ""}}),
            (std::map<std::string, std::string>{{"tag:env", "dev"}, {"tag:team", ""}}));
}

// A URL with keys yields a StaticFactory. Its config has the requested region, 5 attempts, and the
// URL's keys unchanged.
TEST(AWSConfigTest, NewFactoryPicksBySetting) {
  ChainEnv env;
  URL u;
  u.AccessKeyID = "AKID";
  u.SecretAccessKey = "SECRET";
  u.SessionToken = "TOKEN";
  auto st = std::dynamic_pointer_cast<awsconfig::StaticFactory>(awsconfig::NewFactory(u));
  ASSERT_TRUE(st);
  Result<awsconfig::Config> cfg = st->New(Background(), "eu-west-1");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Region, "eu-west-1");
  EXPECT_EQ(cfg->RetryMaxAttempts, 5);
  Result<awsconfig::Credentials> c = cfg->Credentials->Retrieve(Background());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessKeyID, "AKID");
  EXPECT_EQ(c->SessionToken, "TOKEN");

  // With the machine's configuration the keys of the URL are ignored.
  u.UseHostConfig = true;
  // UseHostConfig switches to the default chain even though keys are set. With the cleared
  // environment, the empty folder and metadata disabled, every source fails.
  auto def = awsconfig::NewFactory(u);
  ASSERT_TRUE(std::dynamic_pointer_cast<awsconfig::DefaultFactory>(def));
  cfg = def->New(Background(), "eu-west-1");
  ASSERT_TRUE(cfg);
  Result<awsconfig::Credentials> none = cfg->Credentials->Retrieve(Background());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no valid credential sources"), std::string::npos);
}

// Checks precedence: the credentials file alone supplies its keys, environment keys then win over
// it, and a named profile comes from the config file.
TEST(AWSConfigTest, DefaultChainSourcesInOrder) {
  ChainEnv env;
  env.Write("credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n");
  awsconfig::DefaultFactory f;
  // Builds a fresh config on every call, so each call gets a new chain and the previous answer is
  // not served from its cache.
  auto creds = [&] {
    Result<awsconfig::Config> cfg = f.New(Background(), "eu-west-1");
    EXPECT_TRUE(cfg);
    return cfg->Credentials->Retrieve(Background());
  };
  Result<awsconfig::Credentials> c = creds();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "FILEKEY");
  EXPECT_EQ(c->Source, "SharedConfigCredentials");

  // The file still holds keys, but the environment is checked first and wins.
  env.Set("AWS_ACCESS_KEY_ID", "ENVKEY");
  env.Set("AWS_SECRET_ACCESS_KEY", "ENVSECRET");
  c = creds();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessKeyID, "ENVKEY");

  // A named profile is read from the config file's "[profile NAME]" section.
  env.Unset("AWS_ACCESS_KEY_ID");
  // The credentials file has only [default], so profile "work" comes entirely from the config
  // file's "[profile work]" section.
  env.Write("config", "[profile work]\nregion = ap-south-1\naws_access_key_id = CFGKEY\n"
                      "aws_secret_access_key = CFGSECRET\nmax_attempts = 3\n");
  env.Set("AWS_PROFILE", "work");
  // No region is given and AWS_REGION is cleared, so the profile's region is used.
  Result<awsconfig::Config> cfg = f.New(Background(), "");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Region, "ap-south-1");
  EXPECT_EQ(cfg->RetryMaxAttempts, 3);  // the machine's own number stays
  EXPECT_EQ(cfg->Credentials->Retrieve(Background())->AccessKeyID, "CFGKEY");

  // A profile named through AWS_PROFILE must exist in one of the files. New fails instead of
  // falling back to default.
  env.Set("AWS_PROFILE", "missing");
  Result<awsconfig::Config> bad = f.New(Background(), "eu-west-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to get shared config profile, missing");
}

TEST(AWSConfigTest, ContainerAndMetadataCredentials) {
  ChainEnv env;
  httpclient::TestServer srv;
  const std::string doc =
      R"({"AccessKeyId":"ROLEKEY","SecretAccessKey":"ROLESECRET","Token":"ROLETOKEN",)"
      R"("Expiration":"2099-01-01T00:00:00Z","Code":"Success"})";
  // This fake answers only when the Authorization header carries the token from the environment,
  // which shows that the chain sends it.
  srv.Handle("/creds", [&](const httpclient::TestServer::Request& r) {
    if (r.Header("Authorization") != "tok") return httpclient::TestServer::Response{401, {}, ""};
    return httpclient::TestServer::Response{200, {}, doc};
  });
  // The token endpoint always returns a token, so the chain takes the token path. The role listing
  // refuses requests that lack it.
  srv.Handle("/latest/api/token", [](const auto&) { return httpclient::TestServer::Response{200, {}, "imds-token"}; });
  srv.Handle("/latest/meta-data/iam/security-credentials/", [](const auto& r) {
    if (r.Header("X-aws-ec2-metadata-token") != "imds-token") return httpclient::TestServer::Response{401, {}, ""};
    // The trailing newline checks that the chain takes only the first line and trims it.
    return httpclient::TestServer::Response{200, {}, "my-role\n"};
  });
  srv.Handle("/latest/meta-data/iam/security-credentials/my-role",
             [&](const auto&) { return httpclient::TestServer::Response{200, {}, doc}; });

  awsconfig::DefaultFactory f;
  // A full URI on the loopback test server is accepted. Since the environment keys and files are
  // empty, the chain reaches the container source.
  env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", srv.URL("/creds"));
  env.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "tok");
  Result<awsconfig::Credentials> c = f.New(Background(), "eu-west-1")->Credentials->Retrieve(Background());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->SessionToken, "ROLETOKEN");
  EXPECT_EQ(c->Source, "ContainerCredentials");

  // A full URI that is neither TLS nor loopback would carry the token off the machine.
  env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://198.51.100.7/creds");
  // A non-loopback http URI is refused before any request is made. Once a container variable is
  // set, the chain does not go on to metadata, so Retrieve fails.
  c = f.New(Background(), "eu-west-1")->Credentials->Retrieve(Background());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("must be https or a loopback host"), std::string::npos);
  // With the variable removed, the chain moves past the container source to instance metadata.
  env.Unset("AWS_CONTAINER_CREDENTIALS_FULL_URI");

  // Metadata: disabled by the test environment, then pointed at the fake.
  const int before = srv.Requests();
  c = f.New(Background(), "eu-west-1")->Credentials->Retrieve(Background());
  ASSERT_FALSE(c);
  EXPECT_EQ(srv.Requests(), before);
  env.Set("AWS_EC2_METADATA_DISABLED", "false");
  // srv.URL("") is the server's base address, and the chain appends the /latest/... paths to it.
  env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", srv.URL(""));
  c = f.New(Background(), "eu-west-1")->Credentials->Retrieve(Background());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "ROLEKEY");
  EXPECT_EQ(c->Source, "EC2RoleCredentials");
  // The document's Expiration value sets Expires.
  ASSERT_TRUE(c->Expires);
}

// Covers the base endpoint, a per-service endpoint, a parsed attempt count and a rejected
// non-number. It also shows that StaticFactory takes the endpoints but ignores AWS_MAX_ATTEMPTS.
TEST(AWSConfigTest, EndpointOverridesFromEnvironment) {
  ChainEnv env;
  env.Set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
  env.Set("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:2");
  env.Set("AWS_MAX_ATTEMPTS", "2");
  Result<awsconfig::Config> d = awsconfig::DefaultFactory().New(Background(), "eu-west-1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->BaseEndpoint, "http://127.0.0.1:1");
  EXPECT_EQ(d->ServiceEndpoints.at("SSM"), "http://127.0.0.1:2");
  EXPECT_EQ(d->RetryMaxAttempts, 2);
  env.Set("AWS_MAX_ATTEMPTS", "many");
  // "many" fails the check that the whole text parsed as a number.
  EXPECT_FALSE(awsconfig::DefaultFactory().New(Background(), "eu-west-1"));
  // StaticFactory keeps 5 attempts even though AWS_MAX_ATTEMPTS is set to 2 here.
  Result<awsconfig::Config> s = awsconfig::StaticFactory("a", "b", "").New(Background(), "x");
  EXPECT_EQ(s->BaseEndpoint, "http://127.0.0.1:1");
  EXPECT_EQ(s->RetryMaxAttempts, 5);
}

}  // namespace
}  // namespace kavet
