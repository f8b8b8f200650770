// The AWS entity methods through the router over a real store; the AWS scanner is a fake that
// answers the errors the real one can give, so the trigger's mapping is seen without AWS.
#include <gtest/gtest.h>

#include "base/format.h"
#include "service/periodiccollector/queue/queue.h"
#include "service/webserver/api/convert/aws.h"
#include "service/webserver/api/handlers_fixture_test.h"

namespace kavet::api {
namespace {

// Records every id it is asked to trigger, then answers as set up. The cancel flag takes
// precedence over err, and with neither set it succeeds.
class fakeAWSScanner final : public AWSScanner {
 public:
  Status TriggerCollection(const Context& ctx, const std::string& id) override {
    triggered.push_back(id);
    // Returns the context's own error when there is one, otherwise ErrCanceled. Either way the
    // server should treat it as refused by the queue.
    if (cancel) return ctx.Err() ? ctx.Err() : ErrCanceled();
    if (err) return err;
    return Ok();
  }
  std::vector<std::string> triggered;
  Error err;
  bool cancel = false;
};

// Beside the VM credentials "pw" (a password) and "key" (a key): AWS credentials "a1" and "a2",
// vCenter credentials "vc".
class apiaws : public testing::apiassets {
 protected:
  void SetUp() override {
    apiassets::SetUp();
    scanner_ = std::make_shared<fakeAWSScanner>();
    // The fake is installed before Rebuild. The trigger test then sees its recorded calls, which
    // shows the router's server uses it.
    awsScanner_ = scanner_;
    Rebuild();
    // Written straight to the store with a password auth; only the target strings "aws" and
    // "vcenter" matter to the AWS checks.
    AddCredentials("a1", "aws1", "aws");
    AddCredentials("a2", "aws2", "aws");
    AddCredentials("vc", "vc1", "vcenter");
  }
  void AddCredentials(const std::string& id, const std::string& name, const std::string& target) {
    credentials::Credentials c;
    c.ID = id;
    c.Name = name;
    c.Target = target;
    c.User = "test";
    c.Auth = std::make_shared<const auth::Password>("test");
    ASSERT_TRUE(db_->CreateCredentials(Background(), c));
  }
  std::string Create(const std::string& entity) {
    // The entity is wrapped as the request's first field; a failed create fails the test but still
    // tries to decode the body.
    std::string body = Post("/aws", "[" + entity + "]");
    EXPECT_EQ(last_status_, 200) << body;
    return Decode<CreateAWSEntityResponse>(body).id();
  }
  AWSEntity Get(const std::string& id) { return Decode<AWSEntity>(Call("GET", "/aws/" + id, "")); }
  // Counts rows in the table directly, so refusals can be proven to store nothing.
  int64_t Stored() { return Count("SELECT COUNT(*) FROM aws_entities"); }

  std::shared_ptr<fakeAWSScanner> scanner_;
};

TEST_F(apiaws, CreateAndRead) {
  // Positions in the entity array as the tests use them: id first, credentials at index 6,
  // use_host_config at 7, regions at 8, tags at 9, and the Linux and Windows defaults at 10 and
  // 11.
  const std::string host = Create(R"j([null,null,null,null,null,null,null,true,["us-east-1"]])j");
  EXPECT_EQ(host.size(), 36u);
  // The read-back puts 1 in the second place although none was sent.
  EXPECT_EQ(Call("GET", "/aws/" + host, ""),
            Sprintf(R"j([%q,1,null,null,null,null,null,true,["us-east-1"]])j", host));
  // A given id is ignored; credentials read back with their name; defaults with their id only.
  const std::string creds =
      Create(R"j(["mine",5,null,null,null,3,["a1","ignored"],null,["eu-west-1","us-east-2"],["env=prod","team"],["pw"],["pw"]])j");
  EXPECT_NE(creds, "mine");
  EXPECT_EQ(Call("GET", "/aws/" + creds, ""),
            Sprintf(R"j([%q,1,null,null,null,null,["a1","aws1"],null,["eu-west-1","us-east-2"],["env=prod","team"],["pw"],["pw"]])j",
                    creds));
  ListAWSEntitiesResponse l = Decode<ListAWSEntitiesResponse>(Post("/aws:list", "[]"));
  EXPECT_EQ(l.entities_size(), 2);
  // A miss on read must answer 404 and not an internal error.
  Call("GET", "/aws/nope", "");
  EXPECT_EQ(last_status_, 404);
}

TEST_F(apiaws, CreateRefusals) {
  // Each refusal answers a two-element array of status code and message. Code 3 is
  // kInvalidArgument.
  const std::string auth = R"j([3,"'Authentication method' is a required field"])j";
  const struct {
    const char* body;
    std::string want;
  } cases[] = {
      {"[]", auth},
      {"[[]]", auth},
      {"[[null,null,null,null,null,null,null,false]]", auth},
      {R"j([[null,null,null,null,null,null,["vc"]]])j", R"j([3,"Credentials type must be AWS target."])j"},
      {R"j([[null,null,null,null,null,null,["pw"]]])j", R"j([3,"Credentials type must be AWS target."])j"},
      {R"j([[null,null,null,null,null,null,[""]]])j", R"j([3,"DB.GetCredentials: record not found"])j"},
      {R"j([[null,null,null,null,null,null,["a1"],null,null,null,["vc"]]])j", R"j([3,"Credentials type must be VM target."])j"},
      {R"j([[null,null,null,null,null,null,["a1"],null,null,null,null,["key"]]])j", R"j([3,"Certificate based credentials is not supported"])j"},
      {R"j([[null,null,null,null,null,null,null,true,null,null,["nope"]]])j", R"j([3,"DB.GetCredentials: record not found"])j"},
  };
  for (const auto& c : cases) EXPECT_EQ(Post("/aws", c.body), c.want) << c.body;
  // None of the refused bodies reached the store.
  EXPECT_EQ(Stored(), 0);
}

TEST_F(apiaws, StatusRules) {
  const struct {
    // Each row feeds a hand-built store record to the conversion and states the status it must
    // read as.
    bool creds, host, inProgress, warning, error;
    AWSEntity::Status want;
  } cases[] = {
      {true, false, false, false, false, AWSEntity::NOT_STARTED},
      {false, true, true, false, false, AWSEntity::IN_PROGRESS},
      {false, false, true, false, false, AWSEntity::MISSING_CREDENTIALS},
      {false, false, true, true, false, AWSEntity::WARNING},
      {true, false, true, true, true, AWSEntity::ERROR},
      {true, false, false, false, true, AWSEntity::ERROR},
  };
  for (const auto& c : cases) {
    aws::Out o;
    o.AWSEntity = std::make_shared<aws::Entity>();
    if (c.creds) o.AWSEntity->CredentialsID = "a1";
    o.AWSEntity->UseHostConfig = c.host;
    o.InProgress = c.inProgress;
    if (c.warning) o.CollectionWarning = NewError("slow");
    if (c.error) o.CollectionError = NewError("denied");
    AWSEntity m = convert::ToAPIAWSEntity(o);
    EXPECT_EQ(m.status(), c.want) << c.creds << c.host << c.inProgress << c.warning << c.error;
    // The warning and error fields appear exactly when the stored record has them.
    EXPECT_EQ(m.has_warning(), c.warning);
    EXPECT_EQ(m.has_error(), c.error);
    // Host configuration wins over credentials; neither reads as host configuration off.
    EXPECT_EQ(m.auth_case(), c.host || !c.creds ? AWSEntity::kUseHostConfig : AWSEntity::kCredentials);
  }
}

TEST_F(apiaws, Update) {
  // The entity starts with host configuration, region "us-east-1", tag "a" and Linux default "pw".
  const std::string id = Create(R"j([null,null,null,null,null,null,null,true,["us-east-1"],["a"],["pw"]])j");
  // An empty region list keeps the stored one; one region replaces it.
  EXPECT_EQ(Post("/aws:update", Sprintf(R"j([[%q,null,null,null,null,null,null,true]])j", id)), "[]");
  // The update above sent no regions, so the stored region stays.
  EXPECT_EQ(Get(id).regions(0), "us-east-1");
  EXPECT_EQ(Post("/aws:update", Sprintf(R"j([[%q,null,null,null,null,null,null,true,["eu-west-1"],["b"]]])j", id)), "[]");
  AWSEntity e = Get(id);
  EXPECT_EQ(e.regions_size(), 1);
  EXPECT_EQ(e.regions(0), "eu-west-1");
  EXPECT_EQ(e.tags(0), "b");
  // The default was not sent in either update, so it is kept.
  EXPECT_EQ(e.default_linux_credentials().id(), "pw");

  const std::string auth = R"j([3,"'Authentication method' is a required field"])j";
  const struct {
    std::string body;
    std::string want;
  } refusals[] = {
      {Sprintf(R"j([[%q,null,null,null,null,null,null,false]])j", id), auth},
      {Sprintf(R"j([[%q]])j", id), "[]"},  // no auth: host configuration off (kept as specified)
      {Sprintf(R"j([[%q,null,null,null,null,null,["vc"]]])j", id), R"j([3,"Credentials type must be AWS target."])j"},
      {Sprintf(R"j([[%q,null,null,null,null,null,null,true,null,null,[""]]])j", id), R"j([3,"DB.GetCredentials: record not found"])j"},
      {R"j([["nope",null,null,null,null,null,null,true]])j", R"j([5,"DB.GetAWSEntity: record not found"])j"},
      {R"j([])j", R"j([5,"DB.GetAWSEntity: record not found"])j"},
  };
  for (const auto& c : refusals) EXPECT_EQ(Post("/aws:update", c.body), c.want) << c.body;
  EXPECT_FALSE(Get(id).use_host_config());
  // Host configuration off and no stored credentials read as MISSING_CREDENTIALS.
  EXPECT_EQ(Get(id).status(), AWSEntity::MISSING_CREDENTIALS);

  // Host configuration to credentials and back: the credentials stay under the host configuration.
  EXPECT_EQ(Post("/aws:update", Sprintf(R"j([[%q,null,null,null,null,null,["a2"]]])j", id)), "[]");
  e = Get(id);
  // The read joins the stored reference with the credentials' name "aws2".
  EXPECT_EQ(e.credentials().id(), "a2");
  EXPECT_EQ(e.credentials().name(), "aws2");
  EXPECT_EQ(Post("/aws:update", Sprintf(R"j([[%q,null,null,null,null,null,null,true]])j", id)), "[]");
  // Sending host configuration does not remove the stored credentials reference, which is what
  // allows the next step.
  EXPECT_TRUE(Get(id).use_host_config());
  // With credentials stored, turning the host configuration off is allowed.
  EXPECT_EQ(Post("/aws:update", Sprintf(R"j([[%q,null,null,null,null,null,null,false]])j", id)), "[]");
  // The reference survives both host configuration changes because only a sent credentials field
  // overwrites it.
  EXPECT_EQ(Get(id).credentials().id(), "a2");

  // An update clears the last collection's outcome; the instance count stays.
  ASSERT_TRUE(db_->UpdateAWSEntity(Background(), id, [](aws::Out& o) {
    o.CollectionError = NewError("AccessDenied");
    o.CollectionWarning = NewError("slow");
    o.LastCollection = Time::Now();
    o.TotalVMs = 4;
  }));
  EXPECT_EQ(Get(id).status(), AWSEntity::ERROR);
  EXPECT_EQ(Post("/aws:update", Sprintf(R"j([[%q,null,null,null,null,null,["a2"]]])j", id)), "[]");
  e = Get(id);
  EXPECT_EQ(e.status(), AWSEntity::NOT_STARTED);
  EXPECT_FALSE(e.has_error());
  EXPECT_FALSE(e.has_warning());
  EXPECT_FALSE(e.has_collection_time());
  // TotalVMs is not touched by the update, so 4 remains. Regions also stay, because none were
  // sent.
  EXPECT_EQ(e.total_vm_scanned(), 4);
  EXPECT_EQ(e.regions(0), "eu-west-1");
}

TEST_F(apiaws, TriggerAndDelete) {
  const std::string id = Create(R"j([null,null,null,null,null,null,["a1"],null,["us-east-1"]])j");
  // A successful trigger answers an empty array and passes the entity's id to the scanner.
  EXPECT_EQ(Post("/aws:triggerCollection", Sprintf("[%q]", id)), "[]");
  EXPECT_EQ(scanner_->triggered, std::vector<std::string>{id});
  EXPECT_EQ(Post("/aws:triggerCollection", R"j(["nope"])j"), R"j([5,"DB.GetAWSEntity: record not found"])j");
  // The unknown id was refused before the scanner, so the call count stays at one.
  EXPECT_EQ(scanner_->triggered.size(), 1u);

  const struct {
    Error err;
    bool cancel;
    std::string want;
  } cases[] = {
      {NewError("multiple regions are not supported, please use only one region"), false,
       R"j([9,"multiple regions are not supported, please use only one region"])j"},
      {queue::ErrQueueStopped(), false, R"j([13,"queue is stopped"])j"},
      {MakeError<queue::AlreadyQueuedError>(id), false,
       Sprintf(R"j([13,"collection of asset %s is already queued or running"])j", id)},
      {Error(), true, R"j([13,"context canceled"])j"},
  };
  for (const auto& c : cases) {
    // err and cancel are reset on each row, so each case is seen alone; the cancel row clears err.
    scanner_->err = c.err;
    scanner_->cancel = c.cancel;
    EXPECT_EQ(Post("/aws:triggerCollection", Sprintf("[%q]", id)), c.want);
  }
  // No failed trigger wrote to the entity, so it still reads NOT_STARTED.
  EXPECT_EQ(Get(id).status(), AWSEntity::NOT_STARTED);

  // An empty id list and an absent list both succeed and remove nothing.
  EXPECT_EQ(Post("/aws:delete", "[[]]"), "[]");
  EXPECT_EQ(Post("/aws:delete", "[]"), "[]");
  EXPECT_EQ(Stored(), 1);
  // An unknown id beside a real one does not stop the real one from being deleted.
  EXPECT_EQ(Post("/aws:delete", Sprintf(R"j([["nope",%q]])j", id)), "[]");
  EXPECT_EQ(Stored(), 0);
}

}  // namespace
}  // namespace kavet::api
