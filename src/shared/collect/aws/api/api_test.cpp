// SigV4 against botocore's signer, the shape table against botocore's models, and the shared
// transport (decoding, error answers, retries) against a loopback fake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "shared/collect/aws/api/client.h"
#include "shared/collect/aws/api/services.h"
#include "shared/collect/aws/api/shapes.h"
#include "shared/collect/aws/api/sigv4.h"
#include "shared/collect/aws/testutil_test.h"
#include "shared/httpclient/test_server.h"

namespace kavet::awsapi {
namespace {

using awstest::SourceDir;

// Asks the system python3 whether botocore imports; the oracle tests depend on it.
bool HaveBotocore() {
  return std::system("/usr/bin/python3 -c 'import botocore' >/dev/null 2>&1") == 0;
}

// When CI is "true", a missing botocore is reported as a failure; otherwise the test is skipped.
void NeedBotocore() {
  if (HaveBotocore()) return;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") FAIL() << "python3-botocore is missing";
  GTEST_SKIP() << "python3-botocore is not installed";
}

// Runs cmd with input on its standard input and returns its output. Each call has its own
// input file: test cases run concurrently.
std::string RunScript(const std::string& cmd, const std::string& input) {
  // mkstemp replaces the XXXXXX in place, so in ends up holding the unique name; the descriptor is
  // closed and the file is reopened as a stream.
  std::string in = testing::TempDir() + "/kavet-oracle-in-XXXXXX";
  int fd = mkstemp(in.data());
  // A failure here yields empty output, which then mismatches in the comparing test.
  if (fd < 0) return "";
  close(fd);
  std::ofstream(in) << input;
  // The shell redirects the file into cmd's standard input, and the command's output is read
  // through the pipe until end of file.
  FILE* p = popen((cmd + " < " + in).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  unlink(in.c_str());
  return out;
}

// One request to sign and the scope it is signed for; an empty token means no session token.
struct SignCase {
  const char* name;
  const char* method;
  const char* url;
  httpclient::Headers headers;
  const char* body;
  const char* service;
  const char* region;
  const char* token;
};

TEST(SigV4Test, MatchesBotocore) {
  NeedBotocore();
  // Covers the query form, a session token with an explicit default port, a JSON target header, a
  // GET with unsorted, encoded query and blank-padded header, and an empty body in a cn- region.
  const SignCase cases[] = {
      {"ec2 query", "POST", "http://127.0.0.1:5000/",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=DescribeInstances&Version=2016-11-15&Filter.1.Name=tag%3Aenv", "ec2", "eu-west-1", ""},
      {"sts with token, default port", "POST", "https://sts.us-east-1.amazonaws.com:443/",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=GetCallerIdentity&Version=2011-06-15", "sts", "us-east-1", "FQoGZXIvYXdzEJr//token=="},
      {"ssm json target", "POST", "https://ssm.eu-west-1.amazonaws.com/",
       {{"Content-Type", "application/x-amz-json-1.1"},
        {"X-Amz-Target", "AmazonSSM.DescribeInstanceInformation"}},
       R"({"Filters":[{"Key":"InstanceIds","Values":["i-1"]}]})", "ssm", "eu-west-1", ""},
      {"get with unsorted query", "GET", "https://monitoring.ap-south-1.amazonaws.com/a/b?z=1&a=x%20y&b=~",
       {{"X-Custom", "  two   blanks  "}}, "", "monitoring", "ap-south-1", ""},
      {"empty body", "POST", "http://localhost:8080/", {}, "", "ec2", "cn-north-1", ""},
  };
  // A fixed signing time; the oracle receives the same instant below as basic-format text.
  const Time t = Time::FromDate(2026, 12, 17, 5, 4, 3, 0);
  std::string table;
  std::vector<std::string> ours;
  for (const SignCase& c : cases) {
    httpclient::Request req{c.method, c.url, c.headers, c.body};
    // Only the Authorization header is compared, and our signer gets the same key, secret and
    // token as the oracle.
    ours.push_back(SignV4(req, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token},
                          c.service, c.region, t)
                       .Authorization);
    // Each case becomes one JSON line, with headers written as [name, value] pairs so their order
    // and any duplicates reach the oracle unchanged.
    JsonWriter w;
    w.BeginObject();
    w.Key("method"); w.String(c.method);
    w.Key("url"); w.String(c.url);
    w.Key("headers");
    w.BeginArray();
    for (const auto& [k, v] : c.headers) {
      w.BeginArray(); w.String(k); w.String(v); w.EndArray();
    }
    w.EndArray();
    w.Key("body"); w.String(c.body);
    w.Key("service"); w.String(c.service);
    w.Key("region"); w.String(c.region);
    w.Key("key"); w.String("AKIDEXAMPLE");
    w.Key("secret"); w.String("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    w.Key("token"); w.String(c.token);
    w.Key("time"); w.String("20261217T050403Z");
    w.EndObject();
    table += w.Take() + "\n";
  }
  // The oracle prints one Authorization line per input line in the same order, so results pair
  // with cases by index.
  std::istringstream expected(
      RunScript("/usr/bin/python3 " + SourceDir() + "/src/shared/collect/aws/api/testdata/sigv4_oracle.py", table));
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string line;
    std::getline(expected, line);
    EXPECT_EQ(ours[i], line) << cases[i].name;
  }
}

// Regenerates the shape table from the installed models and compares it with shapes.inc, ignoring
// the first line of each.
TEST(ShapesTest, CommittedTableMatchesTheModels) {
  NeedBotocore();
  std::string fresh = RunScript("/usr/bin/python3 " + SourceDir() + "/src/shared/collect/aws/api/gen_shapes.py", "");
  std::ifstream in(SourceDir() + "/src/shared/collect/aws/api/shapes.inc");
  std::stringstream committed;
  committed << in.rdbuf();
  // The first line names the botocore version; the table itself must agree.
  auto body = [](const std::string& s) { return s.substr(s.find('\n') + 1); };
  EXPECT_EQ(body(fresh), body(committed.str()));
}

TEST(ShapesTest, TableHoldsTheCollectedShapes) {
  // Reads the compiled-in table, so this test runs without botocore.
  const ServiceShapes* ec2 = ShapesOf("ec2");
  ASSERT_TRUE(ec2);
  const Shape& inst = ec2->Get("Instance");
  EXPECT_GT(inst.Members.size(), 50u);
  bool found = false;
  for (const auto& m : inst.Members) {
    if (m.Name == "BlockDeviceMappings") {
      // Location is the member's wire name in EC2 answers, which differs from its name in the
      // model.
      EXPECT_EQ(m.Location, "blockDeviceMapping");
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // List items in these XML answers are wrapped in item elements.
  EXPECT_EQ(ec2->Get("InstanceBlockDeviceMappingList").ItemLocation, "item");
  for (auto [svc, shape] : {std::pair{"ec2", "InstanceTypeInfo"}, {"ec2", "Volume"},
                            {"ssm", "InstanceInformation"}, {"monitoring", "MetricDataResult"}}) {
    ASSERT_TRUE(ShapesOf(svc)) << svc;
    EXPECT_FALSE(ShapesOf(svc)->Get(shape).Members.empty()) << shape;
  }
}

TEST(ShapesTest, TimesNumbersAndAbsentMembers) {
  // FormatAWSTime takes nanoseconds: whole seconds print no fraction, and 120 ms prints as .12
  // with trailing zeros dropped.
  EXPECT_EQ(FormatAWSTime(1765947600LL * 1'000'000'000), "2025-12-17T05:00:00Z");
  EXPECT_EQ(FormatAWSTime(1765947600LL * 1'000'000'000 + 120'000'000), "2025-12-17T05:00:00.12Z");
  httpclient::TestServer srv;
  // An XML answer with an empty attachment set, an escaped '<' in a tag key and a time with zero
  // milliseconds.
  srv.Respond(200,
              "<DescribeVolumesResponse><requestId>r</requestId><volumeSet><item>"
              "<volumeId>vol-1</volumeId><size>8</size><createTime>2026-01-02T03:04:05.000Z</createTime>"
              "<encrypted>false</encrypted><attachmentSet/><tagSet><item><key>a&lt;b</key>"
              "<value>x</value></item></tagSet></item></volumeSet></DescribeVolumesResponse>");
  awsconfig::Config cfg;
  cfg.Region = "eu-west-1";
  // BaseEndpoint sends this service's requests to the fake.
  cfg.BaseEndpoint = srv.URL("");
  cfg.Credentials = std::make_shared<awsconfig::StaticCredentialsProvider>("a", "b", "");
  EC2 c(cfg);
  Result<JsonValue> out = c.DescribeVolumes(Background(), {});
  ASSERT_TRUE(out) << out.error().Message();
  const JsonValue& vol = out->Find("Volumes")->Items().at(0);
  EXPECT_EQ(ToJSON(vol).value(),
            R"({"Attachments":[],"AvailabilityZone":null,"CreateTime":"2026-01-02T03:04:05Z",)"
            R"("Encrypted":false,"KmsKeyId":null,"OutpostArn":null,"Size":8,"SnapshotId":null,)"
            R"("State":null,"VolumeId":"vol-1","Iops":null,"Tags":[{"Key":"a\u003cb","Value":"x"}],)"
            R"("VolumeType":null,"FastRestored":null,"MultiAttachEnabled":null,"Throughput":null})");
}

struct RetryCase {
  const char* name;
  std::vector<std::pair<int, std::string>> answers;  // status, body; the last repeats
  int wantRequests;
  std::string wantCode;  // "" for success
  // When set, the whole expected error message.
  std::string wantText = "";
};

TEST(ClientTest, RetryRule) {
  const std::string ok = "<DescribeRegionsResponse><regionInfo/></DescribeRegionsResponse>";
  auto err = [](const char* code) {
    return std::string("<Response><Errors><Error><Code>") + code +
           "</Code><Message>m</Message></Error></Errors><RequestID>rid</RequestID></Response>";
  };
  // With a cap of 5 attempts: throttling codes retry until success on the third; a 500 retries to
  // the cap and its message names the count and last error. An unparsable 502 is UnknownError but
  // is still retried by status; 403 and 401 codes stop after one request.
  const RetryCase cases[] = {
      {"throttled twice", {{503, err("RequestLimitExceeded")}, {400, err("Throttling")}, {200, ok}}, 3, ""},
      {"server errors until the cap", {{500, err("InternalError")}}, 5, "InternalError",
       "operation error EC2: DescribeRegions, exceeded maximum number of attempts, 5, https response "
       "error StatusCode: 500, RequestID: rid, api error InternalError: m"},
      {"unknown answer", {{502, "<html>proxy</html>"}}, 5, "UnknownError"},
      {"denied once", {{403, err("UnauthorizedOperation")}}, 1, "UnauthorizedOperation"},
      {"wrong keys", {{401, err("AuthFailure")}}, 1, "AuthFailure"},
  };
  for (const RetryCase& c : cases) {
    httpclient::TestServer srv;
    int n = 0;
    srv.Handle("/", [&](const auto&) {
      // Answers by request count and repeats the last answer once the list runs out, so with one
      // answer every request gets it.
      const auto& a = c.answers[std::min<size_t>(n++, c.answers.size() - 1)];
      return httpclient::TestServer::Response{a.first, {}, a.second};
    });
    awsconfig::Config cfg;
    cfg.Region = "eu-west-1";
    // The key is the service ID in upper case, as Client::Endpoint looks it up.
    cfg.ServiceEndpoints["EC2"] = srv.URL("");
    cfg.RetryMaxAttempts = 5;
    // A 1 ms backoff cap keeps five attempts fast.
    cfg.RetryMaxBackoff = std::chrono::milliseconds(1);
    cfg.Credentials = std::make_shared<awsconfig::StaticCredentialsProvider>("a", "b", "");
    Result<JsonValue> out = EC2(cfg).DescribeRegions(Background(), {});
    EXPECT_EQ(srv.Requests(), c.wantRequests) << c.name;
    if (c.wantCode.empty()) {
      EXPECT_TRUE(out) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(ErrorCode(out.error()), c.wantCode) << c.name;
      EXPECT_NE(out.error().Message().find("operation error EC2: DescribeRegions"), std::string::npos)
          << out.error().Message();
      if (!c.wantText.empty()) {
        EXPECT_EQ(out.error().Message(), c.wantText);
      }
    }
  }
}

TEST(ClientTest, JSONProtocolAndScope) {
  httpclient::TestServer srv;
  // Answers only when the target header names the operation and the credential scope names
  // eu-west-1 and ssm; otherwise it returns a 400 JSON error.
  srv.Handle("/", [](const httpclient::TestServer::Request& r) {
    if (r.Header("X-Amz-Target") != "AmazonSSM.DescribeInstanceInformation" ||
        r.Header("Authorization").find("/eu-west-1/ssm/aws4_request") == std::string::npos) {
      return httpclient::TestServer::Response{400, {}, R"({"__type":"com.amazon#Bad","message":"no"})"};
    }
    return httpclient::TestServer::Response{
        200, {}, R"({"InstanceInformationList":[{"InstanceId":"i-1","LastPingDateTime":1.7659476001E9}]})"};
  });
  awsconfig::Config cfg;
  cfg.Region = "eu-west-1";
  cfg.BaseEndpoint = srv.URL("");
  cfg.Credentials = std::make_shared<awsconfig::StaticCredentialsProvider>("a", "b", "");
  Result<JsonValue> out = SSM(cfg).DescribeInstanceInformation(Background(), {});
  ASSERT_TRUE(out) << out.error().Message();
  const JsonValue& info = out->Find("InstanceInformationList")->Items().at(0);
  EXPECT_EQ(TextMember(info, "InstanceId"), "i-1");
  // The epoch number is returned as ISO text with its fraction kept.
  EXPECT_EQ(TextMember(info, "LastPingDateTime"), "2025-12-17T05:00:00.1Z");
  // Members absent from the answer are present as null.
  EXPECT_TRUE(info.Find("PlatformName")->IsNull());
  EXPECT_TRUE(out->Find("NextToken")->IsNull());
}

}  // namespace
}  // namespace kavet::awsapi
