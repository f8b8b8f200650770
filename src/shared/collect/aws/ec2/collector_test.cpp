// The EC2 collector and its rate-limited clients against a loopback fake of EC2 (Query/XML),
// SSM (JSON 1.1) and CloudWatch (Query/XML) that pages its answers; limiter waits on a fake
// clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "reporter/reporter.h"
#include "shared/analytics/context/context.h"
#include "shared/collect/aws/ec2/collector.h"
#include "shared/collect/aws/testutil_test.h"
#include "shared/httpclient/test_server.h"

namespace kavet::ec2 {
namespace {

using httpclient::TestServer;

// Stores each call as "kind: text" under a mutex, so reporter calls from other threads can be
// checked afterwards.
class RecordingReporter final : public reporter::Reporter {
 public:
  void Error(std::string_view m) const override { add("error", m); }
  void Info(std::string_view m) const override { add("info", m); }
  void PlainText(std::string_view m) const override { add("plaintext", m); }
  void Raw(std::string_view m) const override { add("raw", m); }
  void Success(std::string_view m) const override { add("success", m); }
  void Warning(std::string_view m) const override { add("warning", m); }
  // Returns this reporter itself through self, which must be set right after make_shared, as the
  // harness does.
  reporter::ReporterPtr WithLogger(const applogger::Logger&) const override { return self.lock(); }
  std::weak_ptr<const RecordingReporter> self;
  // Returns a copy, so Has and HasPrefix scan without holding the lock.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu);
    return messages;
  }
  bool Has(const std::string& m) const {
    auto all = Messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }
  bool HasPrefix(const std::string& p) const {
    // rfind(p, 0) == 0 is a starts-with test.
    for (const auto& m : Messages()) if (m.rfind(p, 0) == 0) return true;
    return false;
  }

 private:
  void add(const char* kind, std::string_view m) const {
    std::lock_guard lock(mu);
    messages.push_back(std::string(kind) + ": " + std::string(m));
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> messages;
};

// Plays both sink roles. WithFingerprint records the fingerprint and then runs the callback on
// itself, so fingerprints[i] belongs to items[i]. It has no collection ID and no previous items.
class MemorySink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  Result<std::string> CollectionID() override { return std::string(); }
  Status WithFingerprint(const Context&, const std::string& fp, const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    fingerprints.push_back(fp);
    return fn(*this);
  }
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>&) override {
    items.push_back(rdi);
  }
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(const Context&,
                                                                            const std::string&) override {
    return std::vector<dataitem::RawDataItemPtr>{};
  }
  std::vector<std::string> fingerprints;
  std::vector<dataitem::RawDataItemPtr> items;
};

// Returns the still URL-encoded value of the first key= field in a form body, such as tag%3Aenv,
// or "" when the key is absent.
std::string Param(const std::string& body, const std::string& key) {
  std::string want = key + "=";
  size_t pos = 0;
  while (pos < body.size()) {
    size_t amp = body.find('&', pos);
    std::string item = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (item.rfind(want, 0) == 0) return item.substr(want.size());
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// An EC2 XML instance item. An empty vol gives an empty block device mapping, so that instance
// takes no part in any volume request.
std::string Instance(const std::string& id, const std::string& type, const std::string& vol) {
  std::string bdm = vol.empty() ? "<blockDeviceMapping/>"
                                : "<blockDeviceMapping><item><deviceName>/dev/xvda</deviceName><ebs><volumeId>" +
                                      vol + "</volumeId></ebs></item></blockDeviceMapping>";
  return "<item><instanceId>" + id + "</instanceId><instanceType>" + type +
         "</instanceType><launchTime>2026-01-02T03:04:05.000Z</launchTime>" + bdm + "</item>";
}

// An EC2 Query error envelope carrying the given code.
std::string Error(const char* code) {
  return std::string("<Response><Errors><Error><Code>") + code +
         "</Code><Message>denied</Message></Error></Errors><RequestID>r1</RequestID></Response>";
}

// The fake services: pages of instances (one reservation each), two pages of instance types.
struct Fake {
  std::vector<std::vector<std::string>> pages;  // instance XML per page
  std::string dryRunCode = "DryRunOperation";
  int failPage = -1;  // this page answers AccessDenied
  bool ssmDenied = false;
  std::mutex mu;
  std::vector<std::string> actions;
  std::vector<std::string> bodies;
  std::vector<int> volumeBatches;  // IDs per DescribeVolumes request

  // SSM calls are recognised by their X-Amz-Target header, which the JSON protocol sets. Every
  // other request is routed by its Action form field.
  TestServer::Response Serve(const TestServer::Request& r) {
    std::lock_guard lock(mu);
    std::string target = r.Header("X-Amz-Target");
    if (!target.empty()) {
      actions.push_back(target);
      bodies.push_back(r.body);
      if (ssmDenied) return {400, {}, R"({"__type":"AccessDeniedException","message":"no ssm"})"};
      // Pages one instance per answer. Those asked for among i-aaa1 and i-aaa2 come first, then an
      // unrequested i-other, and the NextToken is the next index. Asking for both gives three
      // pages; asking for i-bbb1 alone gives one.
      JsonValue in = ParseJSON(r.body).value();
      std::vector<std::string> known;
      for (const JsonValue& id : in.Find("Filters")->Items().at(0).Find("Values")->Items()) {
        if (id.Text() == "i-aaa1" || id.Text() == "i-aaa2") known.push_back(id.Text());
      }
      known.push_back("i-other");  // not asked for: ignored
      size_t at = in.Find("NextToken") ? std::stoul(in.Find("NextToken")->Text()) : 0;
      std::string out = R"({"InstanceInformationList":[{"InstanceId":")" + known[at] + R"(","PingStatus":"Online"}])";
      if (at + 1 < known.size()) out += R"(,"NextToken":")" + std::to_string(at + 1) + "\"";
      return {200, {}, out + "}"};
    }
    std::string action = Param(r.body, "Action");
    actions.push_back(action);
    bodies.push_back(r.body);
    if (action == "DescribeInstances") {
      // The allowed dry run answers 412 with DryRunOperation; any other code answers 403.
      if (Param(r.body, "DryRun") == "true") return {dryRunCode == "DryRunOperation" ? 412 : 403, {}, Error(dryRunCode.c_str())};
      std::string token = Param(r.body, "NextToken");
      // The token is the page index, and pages past the end give an empty reservation set.
      size_t page = token.empty() ? 0 : std::stoul(token);
      if (int(page) == failPage) return {403, {}, Error("AccessDenied")};
      std::string xml = "<DescribeInstancesResponse><reservationSet>";
      if (page < pages.size()) {
        for (const auto& i : pages[page]) xml += "<item><instancesSet>" + i + "</instancesSet></item>";
      }
      xml += "</reservationSet>";
      // A nextToken is sent only while more pages remain, which ends the collector's loop.
      if (page + 1 < pages.size()) xml += "<nextToken>" + std::to_string(page + 1) + "</nextToken>";
      return {200, {}, xml + "</DescribeInstancesResponse>"};
    }
    if (action == "DescribeInstanceTypes") {
      // Two pages of types, t2.micro with its vCPU count and then m5.large. No other type is
      // listed, so an instance of any other type gets a null InstanceType.
      if (Param(r.body, "NextToken").empty()) {
        return {200, {}, "<DescribeInstanceTypesResponse><instanceTypeSet><item><instanceType>t2.micro"
                         "</instanceType><vCpuInfo><defaultVCpus>1</defaultVCpus></vCpuInfo></item>"
                         "</instanceTypeSet><nextToken>p2</nextToken></DescribeInstanceTypesResponse>"};
      }
      return {200, {}, "<DescribeInstanceTypesResponse><instanceTypeSet><item><instanceType>m5.large"
                       "</instanceType></item></instanceTypeSet></DescribeInstanceTypesResponse>"};
    }
    // Echoes each Filter.1.Value.N back as an 8 GiB volume and records how many IDs the request
    // carried.
    if (action == "DescribeVolumes") {
      volumeBatches.push_back(0);
      std::string xml = "<DescribeVolumesResponse><volumeSet>";
      for (int v = 1;; ++v) {
        std::string id = Param(r.body, "Filter.1.Value." + std::to_string(v));
        if (id.empty()) break;
        volumeBatches.back()++;
        xml += "<item><volumeId>" + id + "</volumeId><size>8</size></item>";
      }
      return {200, {}, xml + "</volumeSet></DescribeVolumesResponse>"};
    }
    if (action == "GetMetricData") {
      // Two pages per instance: the first query's result, then the last one's.
      bool second = Param(r.body, "NextToken") == "m2";
      // Answers with the first query's Id and hands out token m2, then with the sixth query's Id
      // and no token. Requests with any other ScanBy or Period are rejected.
      std::string id = Param(r.body, second ? "MetricDataQueries.member.6.Id" : "MetricDataQueries.member.1.Id");
      if (Param(r.body, "ScanBy") != "TimestampAscending" || Param(r.body, "MetricDataQueries.member.1.MetricStat.Period") != "600") {
        return {400, {}, Error("InvalidParameterValue")};
      }
      return {200, {}, "<GetMetricDataResponse><GetMetricDataResult><MetricDataResults><member><Id>" + id +
                       "</Id><Label>CPUUtilization</Label><StatusCode>Complete</StatusCode><Timestamps>"
                       "<member>2026-12-01T00:00:00Z</member></Timestamps><Values><member>1.5</member>"
                       "</Values></member></MetricDataResults><Messages/>" +
                       std::string(second ? "" : "<NextToken>m2</NextToken>") +
                       "</GetMetricDataResult></GetMetricDataResponse>"};
    }
    return {400, {}, Error("InvalidAction")};
  }
  int Count(const std::string& action) {
    std::lock_guard lock(mu);
    return int(std::count(actions.begin(), actions.end(), action));
  }
};

struct Harness {
  Fake fake;
  TestServer srv;
  std::shared_ptr<RecordingReporter> rep = [] {
    auto r = std::make_shared<RecordingReporter>();
    r->self = r;
    return r;
  }();
  std::shared_ptr<van4::RecordingCollector> events = std::make_shared<van4::RecordingCollector>();
  MemorySink sink;

  Harness() {
    srv.Handle("/", [this](const TestServer::Request& r) { return fake.Serve(r); });
  }

  // AWS_ENDPOINT_URL points the SDK clients at the fake. The EC2 limiter keeps its default pacing;
  // this run stays within its burst.
  Status Collect(std::map<std::string, std::string> tags = {{"env", "prod"}}) {
    setenv("AWS_ENDPOINT_URL", srv.URL("").c_str(), 1);
    awsurl::URL u;
    u.Region = "eu-west-1";
    u.AccessKeyID = "AK";
    u.SecretAccessKey = "SK";
    u.Tags = std::move(tags);
    auto c = NewCollector(u, awsconfig::NewFactory(u), "eu-west-1", "123456789012");
    // The pacing has tests of its own; here SSM may go at once.
    auto f = std::make_shared<SDKClientFactory>();
    f->ssmLimiter = rate::NewLimiter(rate::Inf, 1);
    f->cloudWatchLimiter = rate::NewLimiter(rate::Inf, 1);
    c->ClientFactory = f;
    Context ctx = reporter::NewContext(Background(), rep);
    ctx = analyticsctx::NewContext(ctx, events);
    Status st = c->Collect(ctx, sink, {});
    unsetenv("AWS_ENDPOINT_URL");
    stats = c->Stats;
    return st;
  }
  JsonValue Item(size_t i) { return ParseJSON(std::string(sink.items.at(i)->Data.begin(), sink.items.at(i)->Data.end())).value(); }
  // Reads one parameter of the single analytics event. A bool is returned as 0 or 1, and a missing
  // name as -1.
  int64_t Param(const char* name) {
    auto all = events->Events();
    EXPECT_EQ(all.size(), 1u);
    for (const auto& [k, v] : all.back().Params) {
      if (k == name) {
        if (auto* i = std::get_if<int64_t>(&v)) return *i;
        if (auto* b = std::get_if<bool>(&v)) return *b;
      }
    }
    return -1;
  }
  ec2::stats stats;
};

// Two pages of instances, one with a volume, one with an unlisted type, and one whose type sits on
// the second type page. Together they exercise every enrichment step and the paging.
TEST(EC2CollectorTest, CollectsPagesWithTypesSSMVolumesAndMetrics) {
  Harness h;
  h.fake.pages = {{Instance("i-aaa1", "t2.micro", "vol-1"), Instance("i-aaa2", "x9.huge", "")},
                  {Instance("i-bbb1", "m5.large", "")}};
  ASSERT_TRUE(h.Collect({{"env", "prod"}, {"team", ""}}));
  ASSERT_EQ(h.sink.items.size(), 3u);
  // Within a page the records are written in instance-ID order.
  EXPECT_EQ(h.sink.fingerprints, (std::vector<std::string>{"i-aaa1", "i-aaa2", "i-bbb1"}));
  EXPECT_EQ(h.sink.items[0]->Type, "AWSVM");
  EXPECT_EQ(h.sink.items[0]->URL->String(), "aws://eu-west-1|awsvms://?instanceids=i-aaa1");

  JsonValue a1 = h.Item(0);
  std::vector<std::string> keys;
  for (const auto& m : a1.Members()) keys.push_back(m.key);
  // A record serialises all six members in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"Instance", "InstanceType", "InstanceInformation", "Volumes",
                                            "Metrics", "OwnerID"}));
  EXPECT_EQ(awsapi::TextMember(*a1.Find("Instance"), "LaunchTime"), "2026-01-02T03:04:05Z");
  EXPECT_TRUE(a1.Find("Instance")->Find("Platform")->IsNull());  // every member, null when absent
  EXPECT_EQ(ToJSON(*a1.Find("InstanceType")->Find("VCpuInfo")->Find("DefaultVCpus")).value(), "1");
  EXPECT_EQ(awsapi::TextMember(*a1.Find("InstanceInformation"), "PingStatus"), "Online");
  EXPECT_EQ(awsapi::TextMember(*h.Item(1).Find("InstanceInformation"), "InstanceId"), "i-aaa2");
  EXPECT_EQ(awsapi::TextMember(a1.Find("Volumes")->Items().at(0), "VolumeId"), "vol-1");
  ASSERT_EQ(a1.Find("Metrics")->Items().size(), 2u);  // both pages
  EXPECT_EQ(awsapi::TextMember(a1.Find("Metrics")->Items().at(0), "Id"), "cpuutilization_aaa1");
  EXPECT_EQ(awsapi::TextMember(a1.Find("Metrics")->Items().at(1), "Id"), "memusedpercent_aaa1");
  EXPECT_EQ(awsapi::TextMember(a1, "OwnerID"), "123456789012");

  JsonValue a2 = h.Item(1);
  // x9.huge is on neither type page.
  EXPECT_TRUE(a2.Find("InstanceType")->IsNull());  // type missing from the listing
  EXPECT_TRUE(h.Item(2).Find("InstanceInformation")->IsNull());
  EXPECT_TRUE(a2.Find("Volumes")->IsNull());
  EXPECT_FALSE(h.Item(2).Find("InstanceType")->IsNull());  // from the second type page

  EXPECT_EQ(h.fake.Count("DescribeInstanceTypes"), 2);
  // Three instances × two metric pages each.
  EXPECT_EQ(h.fake.Count("GetMetricData"), 6);
  // The listing's filters: one per tag, then the live states.
  std::string list = h.fake.bodies[std::find(h.fake.actions.begin() + 1, h.fake.actions.end(), "DescribeInstances") -
                                   h.fake.actions.begin()];
  EXPECT_EQ(Param(list, "Filter.1.Name"), "tag%3Aenv");
  EXPECT_EQ(Param(list, "Filter.1.Value.1"), "prod");
  EXPECT_EQ(Param(list, "Filter.2.Name"), "tag-key");
  EXPECT_EQ(Param(list, "Filter.2.Value.1"), "team");
  EXPECT_EQ(Param(list, "Filter.3.Name"), "instance-state-name");
  EXPECT_EQ(Param(list, "Filter.3.Value.4"), "stopped");
  EXPECT_EQ(Param(list, "MaxResults"), "100");

  EXPECT_TRUE(h.rep->Has("raw: \rCollected 2 EC2 instances"));
  EXPECT_TRUE(h.rep->Has("raw: \rCollected 3 EC2 instances"));
  EXPECT_TRUE(h.rep->Has("raw: \n"));
  EXPECT_FALSE(h.rep->HasPrefix("info: "));  // a region is set: no total line
  EXPECT_EQ(h.stats.VMsCount, 3);
  // Page one asks for i-aaa1 and i-aaa2, giving 3 pages. Page two asks for i-bbb1, giving only
  // i-other in 1 page. Only the two requested answers count as SSMInfo.
  EXPECT_EQ(h.fake.Count("AmazonSSM.DescribeInstanceInformation"), 4);  // 3 pages, then 1
  EXPECT_EQ(h.stats.SSMInfo, 2);
  EXPECT_EQ(h.Param("vms_count"), 3);
  EXPECT_EQ(h.Param("ssm_info"), 2);
  EXPECT_EQ(h.Param("is_error"), 0);
}

TEST(EC2CollectorTest, FailuresAndTheirSummaries) {
  // Both codes fail the dry run, so the error comes back before the type listing and the total
  // stays zero.
  for (const char* code : {"UnauthorizedOperation", "AuthFailure"}) {
    // A denied dry run or wrong keys: the AWS error unchanged, before any instance type request.
    Harness h;
    h.fake.dryRunCode = code;
    Status st = h.Collect();
    ASSERT_FALSE(st);
    EXPECT_EQ(awsapi::ErrorCode(st.error()), code);
    EXPECT_EQ(h.fake.Count("DescribeInstanceTypes"), 0);
    EXPECT_TRUE(h.rep->Has("info: No EC2 instances were collected"));
    EXPECT_EQ(h.Param("is_error"), 1);
  }
  {  // No instances.
    // With no pages configured, one empty listing comes back. The collection succeeds with zero
    // items and still ends the progress line.
    Harness h;
    ASSERT_TRUE(h.Collect());
    EXPECT_TRUE(h.sink.items.empty());
    EXPECT_TRUE(h.rep->Has("raw: \n"));
    EXPECT_TRUE(h.rep->Has("info: No EC2 instances were collected"));
    EXPECT_EQ(h.Param("vms_count"), 0);
    EXPECT_EQ(h.Param("is_error"), 0);
  }
  {  // The second page fails: the first page's items stay delivered and counted.
    // Page one is written before page two's request fails, so its two items and the count of 2
    // survive the error.
    Harness h;
    h.fake.pages = {{Instance("i-aaa1", "t2.micro", ""), Instance("i-aaa2", "t2.micro", "")},
                    {Instance("i-bbb1", "t2.micro", "")}};
    h.fake.failPage = 1;
    Status st = h.Collect();
    ASSERT_FALSE(st);
    EXPECT_EQ(awsapi::ErrorCode(st.error()), "AccessDenied");
    EXPECT_EQ(h.sink.items.size(), 2u);
    EXPECT_EQ(h.stats.VMsCount, 2);
    EXPECT_FALSE(h.rep->Has("info: No EC2 instances were collected"));
    EXPECT_EQ(h.Param("vms_count"), 2);
  }
  {  // SSM denied for one page of two instances: the warning counts one page.
    // The SSM failure is counted once for the page of two instances. Both items are still written.
    Harness h;
    h.fake.pages = {{Instance("i-aaa1", "t2.micro", ""), Instance("i-aaa2", "t2.micro", "")}};
    h.fake.ssmDenied = true;
    ASSERT_TRUE(h.Collect());
    EXPECT_EQ(h.sink.items.size(), 2u);
    EXPECT_TRUE(h.rep->HasPrefix(
        "warning: Could not collect InstanceInformation from SSM for 1 EC2 instances, some data will "
        "be missing from collection. Last error: operation error SSM: DescribeInstanceInformation"));
    EXPECT_EQ(h.Param("ssm_errors"), 1);
  }
}

// from > to gives no EBS volumes. The trailing /dev/sr0 mapping without ebs always takes the
// skip-and-warn path.
std::string InstanceWithVolumes(const std::string& id, int from, int to) {
  std::string bdm;
  for (int v = from; v <= to; ++v) {
    bdm += "<item><ebs><volumeId>vol-" + std::to_string(v) + "</volumeId></ebs></item>";
  }
  return "<item><instanceId>" + id + "</instanceId><instanceType>t2.micro</instanceType>"
         "<blockDeviceMapping>" + bdm + "<item><deviceName>/dev/sr0</deviceName></item></blockDeviceMapping></item>";
}

// Records run in ID order i-, i-b1, i-b2, i-b3. i-b1 and i-b2 fill the first batch with exactly
// 100 IDs, and i-b3's repeat of vol-1 starts the second batch.
TEST(EC2CollectorTest, VolumesGoInBatchesOfAHundredToTheirOwners) {
  Harness h;
  // 101 volume IDs on one page; i-b3 names vol-1 again after the first batch went out.
  // "i-" is too short for query identifiers: no metrics and no request for it.
  h.fake.pages = {{InstanceWithVolumes("i-b1", 1, 60), InstanceWithVolumes("i-b2", 61, 100) +
                                                           InstanceWithVolumes("i-b3", 1, 1),
                   InstanceWithVolumes("i-", 1, 0)}};
  ASSERT_TRUE(h.Collect());
  EXPECT_EQ(h.fake.volumeBatches, (std::vector<int>{100, 1}));
  ASSERT_EQ(h.sink.items.size(), 4u);
  // "i-" sorts first, so Item(0) is the instance with no volumes and no metrics.
  EXPECT_TRUE(h.Item(0).Find("Volumes")->IsNull());
  EXPECT_TRUE(h.Item(0).Find("Metrics")->IsNull());
  EXPECT_EQ(h.Item(1).Find("Volumes")->Items().size(), 60u);
  EXPECT_EQ(h.Item(2).Find("Volumes")->Items().size(), 40u);
  // The first batch was answered before i-b3 claimed vol-1; the second holds vol-1 for i-b3.
  EXPECT_EQ(h.Item(3).Find("Volumes")->Items().size(), 1u);
  EXPECT_EQ(h.stats.VolumesErrors, 0);
  EXPECT_EQ(h.fake.Count("GetMetricData"), 6);  // two pages for each of the three others
  EXPECT_EQ(h.stats.MetricsErrors, 0);
}

TEST(EC2CollectorTest, QueryPrefixAndDiagnose) {
  const std::pair<const char*, const char*> cases[] = {
      {"CPUUtilization", "cpuutilization"}, {"EBSReadOps", "ebsreadops"}, {"EBSWriteOps", "ebswriteops"},
      {"NetworkOut", "networkout"},         {"NetworkIn", "networkin"},   {"mem_used_percent", "memusedpercent"}};
  for (auto [in, want] : cases) EXPECT_EQ(QueryPrefix(in), want);
  // Rebuilds the Id of a query: the prefix, an underscore, and the ID without "i-".
  EXPECT_EQ(QueryPrefix("mem_used_percent") + "_" + std::string("i-0abc").substr(2), "memusedpercent_0abc");
  Collector c;
  Result<std::shared_ptr<collect::DiagnosticResults>> d = c.Diagnose(Background());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "not implemented");
  EXPECT_EQ(c.Type(), "AWSInventory");
}

// Runs f on a thread and reports whether it finished.
struct Background_ {
  std::atomic<bool> done{false};
  std::thread t;
  template <class F>
  explicit Background_(F f) : t([this, f] { f(); done = true; }) {}
  ~Background_() { t.join(); }
};

// Five attempts with a 1 ms backoff cap keep the retries after throttling quick, and static keys
// avoid any credential lookup.
awsconfig::Config ConfigFor(TestServer& srv) {
  awsconfig::Config cfg;
  cfg.Region = "eu-west-1";
  cfg.BaseEndpoint = srv.URL("");
  cfg.RetryMaxAttempts = 5;
  cfg.RetryMaxBackoff = std::chrono::milliseconds(1);
  cfg.Credentials = std::make_shared<awsconfig::StaticCredentialsProvider>("a", "b", "");
  return cfg;
}

// Polls done every millisecond for up to 2000 tries, about two seconds.
bool Finishes(std::atomic<bool>& done) {
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done;
}

TEST(RateLimitedClientsTest, LimiterWaitsOnAFakeClock) {
  TestServer srv;
  srv.Respond(200, "<DescribeRegionsResponse/>");
  FakeClock clock;
  SDKClientFactory f({rate::WithClock(clock)});
  auto ec2 = f.NewEC2(ConfigFor(srv));
  // Thirty immediate calls use up the EC2 burst, so the next call has to wait for a refill.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(ec2->DescribeRegions(Background(), {}));  // the burst
  {
    Background_ call([&] { EXPECT_TRUE(ec2->DescribeRegions(Background(), {})); });
    // Waits until the blocked call has set its timer, so the clock advances below hit that wait.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::milliseconds(166));
    // Real time for the waiting thread to run, should 166 ms have released it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(call.done) << "the 31st call went before 1/6 s";
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(Finishes(call.done));
  }
  // 30 burst calls plus the one that waited; waiting alone sent nothing extra.
  EXPECT_EQ(srv.Requests(), 31);

  srv.Respond(200, "{}");
  auto ssm = f.NewSSM(ConfigFor(srv));
  // The first SSM call takes the single token; the next needs about 1.667 s on the fake clock.
  ASSERT_TRUE(ssm->DescribeInstanceInformation(Background(), {}));
  {
    Background_ call([&] { EXPECT_TRUE(ssm->DescribeInstanceInformation(Background(), {})); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::milliseconds(1666));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(call.done) << "the second SSM call went before 1.67 s";
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(Finishes(call.done));
  }

  // A deadline before the next token fails at once and sends nothing.
  const int before = srv.Requests();
  // The 1 s deadline ends before the next SSM token would come, so the limiter fails at once
  // without waiting.
  auto [dctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  Result<JsonValue> r = ssm->DescribeInstanceInformation(dctx, {});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mandated wait time ends after context deadline");
  EXPECT_EQ(srv.Requests(), before);
}

TEST(RateLimitedClientsTest, CancelledContextSendsNothingAndRetriesTakeNoTokens) {
  TestServer srv;
  srv.Respond(200, "{}");
  FakeClock clock;
  SDKClientFactory f({rate::WithClock(clock)});
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto cfg = ConfigFor(srv);
  // Every method of all three services fails on the cancelled context before sending.
  EXPECT_FALSE(f.NewEC2(cfg)->DescribeInstances(ctx, {}));
  EXPECT_FALSE(f.NewEC2(cfg)->DescribeInstanceTypes(ctx, {}));
  EXPECT_FALSE(f.NewEC2(cfg)->DescribeVolumes(ctx, {}));
  EXPECT_FALSE(f.NewEC2(cfg)->DescribeRegions(ctx, {}));
  EXPECT_FALSE(f.NewSSM(cfg)->DescribeInstanceInformation(ctx, {}));
  EXPECT_FALSE(f.NewCloudWatch(cfg)->GetMetricData(ctx, {}));
  EXPECT_EQ(srv.Requests(), 0);

  // SSM holds one token: a call throttled twice still needs only that one.
  int n = 0;
  // Throttles the first two attempts, then succeeds. Only the transport's retries follow, and none
  // of them asks the limiter.
  srv.Handle("/", [&](const auto&) {
    if (n++ < 2) return TestServer::Response{400, {}, R"({"__type":"ThrottlingException","message":"slow"})"};
    return TestServer::Response{200, {}, "{}"};
  });
  Background_ call([&] { EXPECT_TRUE(f.NewSSM(cfg)->DescribeInstanceInformation(Background(), {})); });
  // The fresh factory's SSM token is still unspent, because the cancelled calls above did not take
  // it.
  EXPECT_TRUE(Finishes(call.done));  // the fake clock never moved
  EXPECT_EQ(srv.Requests(), 3);
}

}  // namespace
}  // namespace kavet::ec2

namespace kavet::ec2 {
namespace {

// moto on loopback, started once for the suite by scripts/peers/moto.sh and seeded with three
// env=prod instances (one terminated).
class MotoTest : public ::testing::Test {
 protected:
  // Without the Python moto server module or a started peer, endpoint_ stays empty and every test
  // goes to SetUp's skip.
  static void SetUpTestSuite() {
    if (std::system("python3 -c 'import moto.server' >/dev/null 2>&1") != 0) return;
    dir_ = testing::TempDir() + "/kavet-moto-" + std::to_string(getpid());
    std::string cmd = awstest::SourceDir() + "/scripts/peers/moto.sh " +
                      dir_ + " --owner " + std::to_string(getpid()) + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream env(dir_ + "/env");
    std::string line;
    while (std::getline(env, line)) {
      // 18 is the length of PEER_AWS_ENDPOINT=, so the rest of the line is the endpoint.
      if (line.rfind("PEER_AWS_ENDPOINT=", 0) == 0) endpoint_ = line.substr(18);
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) {
      std::string cmd = awstest::SourceDir() + "/scripts/peers/moto.sh --stop " + dir_;
      (void)std::system(cmd.c_str());
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  // Under CI=true a missing server is a failure; elsewhere the test is skipped.
  void SetUp() override {
    if (!endpoint_.empty()) return;
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "moto could not be started";
    GTEST_SKIP() << "moto is not available";
  }

  // The account's keys with short retry pauses (moto answers SSM with HTTP 500).
  class QuickFactory final : public awsconfig::Factory {
   public:
    Result<awsconfig::Config> New(const Context& ctx, const std::string& region) override {
      Result<awsconfig::Config> c = awsconfig::StaticFactory("test", "test", "").New(ctx, region);
      if (c) c->RetryMaxBackoff = std::chrono::milliseconds(1);
      return c;
    }
  };

  struct Outcome {
    Status st;
    std::shared_ptr<RecordingReporter> rep;
    std::vector<JsonValue> items;
    ec2::stats stats;
  };
  // Runs one collection against the peer and returns its status, reporter, parsed items and stats.
  Outcome Collect(std::map<std::string, std::string> tags) {
    setenv("AWS_ENDPOINT_URL", endpoint_.c_str(), 1);
    awsurl::URL u;
    u.Region = "eu-west-1";
    u.Tags = std::move(tags);
    auto c = NewCollector(u, std::make_shared<QuickFactory>(), "eu-west-1", "123456789012");
    Outcome o;
    o.rep = std::make_shared<RecordingReporter>();
    o.rep->self = o.rep;
    MemorySink sink;
    o.st = c->Collect(reporter::NewContext(Background(), o.rep), sink, {});
    unsetenv("AWS_ENDPOINT_URL");
    for (const auto& i : sink.items) o.items.push_back(ParseJSON(std::string(i->Data.begin(), i->Data.end())).value());
    o.stats = c->Stats;
    return o;
  }

  static inline std::string dir_, endpoint_;
};

TEST_F(MotoTest, CollectsLiveTaggedInstancesWithVolumes) {
  Outcome o = Collect({{"env", "prod"}});
  ASSERT_TRUE(o.st) << o.st.error().Message();
  ASSERT_EQ(o.items.size(), 2u);  // the terminated one is not listed
  for (const JsonValue& item : o.items) {
    EXPECT_EQ(awsapi::TextMember(*item.Find("InstanceType"), "InstanceType"), "t2.micro");
    ASSERT_FALSE(item.Find("Volumes")->IsNull());
    EXPECT_EQ(item.Find("Volumes")->Items().size(), 1u);
    EXPECT_EQ(item.Find("Metrics")->Items().size(), 6u);
    EXPECT_EQ(awsapi::TextMember(*item.Find("Instance"), "State").size(), 0u);  // a record, not text
    EXPECT_EQ(awsapi::TextMember(*item.Find("Instance")->Find("State"), "Name"), "running");
  }
  // moto does not implement DescribeInstanceInformation: the failure path.
  EXPECT_EQ(o.stats.InstanceInformationErrors, 1);
  EXPECT_TRUE(o.rep->HasPrefix("warning: Could not collect InstanceInformation from SSM for 1 EC2 instances"));

  // An empty tag value filters on the key alone and still finds both live instances.
  Outcome key = Collect({{"env", ""}});
  ASSERT_TRUE(key.st);
  EXPECT_EQ(key.items.size(), 2u);

  // No instance carries env=dev, so the run succeeds with no items.
  Outcome none = Collect({{"env", "dev"}});
  ASSERT_TRUE(none.st);
  EXPECT_TRUE(none.items.empty());
  EXPECT_TRUE(none.rep->Has("raw: \n"));
  EXPECT_TRUE(none.rep->Has("info: No EC2 instances were collected"));
}

}  // namespace
}  // namespace kavet::ec2

namespace kavet::ec2 {
namespace {

// GetCallerIdentity on the peer reports the same account ID that the collections above pass to
// NewCollector.
TEST_F(MotoTest, CallerIdentityGivesTheAccount) {
  setenv("AWS_ENDPOINT_URL", endpoint_.c_str(), 1);
  Result<awsconfig::Config> cfg = awsconfig::StaticFactory("test", "test", "").New(Background(), "us-east-1");
  Result<JsonValue> who = awsapi::STS(*cfg).GetCallerIdentity(Background());
  unsetenv("AWS_ENDPOINT_URL");
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_EQ(awsapi::TextMember(*who, "Account"), "123456789012");
}

}  // namespace
}  // namespace kavet::ec2
