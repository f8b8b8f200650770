// Request rates of the rate-limited AWS clients against moto on loopback, compared with their
// caps (EC2 6/s after a burst of 30, CloudWatch 3/s after 3, SSM 0.6/s), and the CPU time per
// instance of one EC2 collection. Starts its own moto (scripts/peers/moto.sh) in a temporary
// folder. By design CloudWatch takes one request per instance, so N instances need at least
// (N - 3) / 3 seconds.
//
// Usage: aws_bench [INSTANCES]   (default 30; run from the source tree or set KAVET_SOURCE_DIR)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "shared/collect/aws/config/config.h"
#include "shared/collect/aws/ec2/collector.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavet::Background;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Calls f n times; the rate of the calls beyond the bucket's `burst`, over the whole run (the
// bucket refills while the burst goes out, so this is the figure the cap bounds).
template <class F>
double RateAfterBurst(int burst, int n, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return (n - burst) / Seconds(Clock::now() - start);
}

void Row(const char* name, double rate, double cap) {
  std::printf("%-11s %7.3f req/s  cap %.1f  (%+.1f %%)%s\n", name, rate, cap, (rate - cap) / cap * 100,
              rate <= cap * 1.05 ? "" : "  ABOVE CAP");
}

class QuickFactory final : public kavet::awsconfig::Factory {
 public:
  explicit QuickFactory(int attempts) : attempts_(attempts) {}
  kavet::Result<kavet::awsconfig::Config> New(const kavet::Context& ctx, const std::string& region) override {
    auto c = kavet::awsconfig::StaticFactory("test", "test", "").New(ctx, region);
    if (c) {
      c->RetryMaxAttempts = attempts_;
      c->RetryMaxBackoff = std::chrono::milliseconds(1);
    }
    return c;
  }

 private:
  int attempts_;
};

class CountingSink final : public kavet::collect::Sink, public kavet::collect::FingerprintedCollectSink {
 public:
  kavet::Result<std::string> CollectionID() override { return std::string(); }
  kavet::Status WithFingerprint(const kavet::Context&, const std::string&,
                                const kavet::collect::FingerprintedFunc& fn,
                                const std::vector<kavet::collect::Option>&) override {
    return fn(*this);
  }
  void AddExtractedRDI(const kavet::Context&, const kavet::dataitem::RawDataItemPtr&) override {}
  void AddRDI(const kavet::Context&, const kavet::dataitem::RawDataItemPtr& rdi,
              const std::vector<kavet::dataitem::RawDataItemRelation>&) override {
    items++;
    bytes += rdi->Data.size();
  }
  kavet::Result<std::vector<kavet::dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const kavet::Context&, const std::string&) override {
    return std::vector<kavet::dataitem::RawDataItemPtr>{};
  }
  int items = 0;
  size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int instances = argc > 1 ? std::atoi(argv[1]) : 30;
  const char* srcEnv = std::getenv("KAVET_SOURCE_DIR");
  const std::string src = srcEnv ? srcEnv : ".";
  const std::string dir = (std::filesystem::temp_directory_path() / ("kavet-aws-bench-" + std::to_string(getpid()))).string();
  if (std::system((src + "/scripts/peers/moto.sh " + dir + " --no-seed --owner " + std::to_string(getpid())).c_str()) != 0) {
    std::fprintf(stderr, "aws_bench: moto could not be started\n");
    return 1;
  }
  std::string endpoint;
  {
    std::ifstream env(dir + "/env");
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("PEER_AWS_ENDPOINT=", 0) == 0) endpoint = line.substr(18);
    }
  }
  if (std::system(("python3 " + src + "/scripts/peers/moto_seed.py " + endpoint + " " +
                   std::to_string(instances + 1) + " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "aws_bench: seeding failed\n");
    return 1;
  }
  setenv("AWS_ENDPOINT_URL", endpoint.c_str(), 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);

  auto cfg = QuickFactory(1).New(Background(), "eu-west-1").value();
  kavet::ec2::SDKClientFactory f;
  auto ec2 = f.NewEC2(cfg);
  auto cw = f.NewCloudWatch(cfg);
  auto ssm = f.NewSSM(cfg);
  std::printf("moto at %s; rates after each bucket's burst:\n", endpoint.c_str());
  Row("EC2", RateAfterBurst(30, 30 + 36, [&] { (void)ec2->DescribeRegions(Background(), {}); }), 6);
  kavet::awsapi::GetMetricDataInput q;
  q.StartTime = kavet::Time::FromUnix(1765000000);
  q.EndTime = kavet::Time::FromUnix(1765003600);
  q.MetricDataQueries.push_back({"cpu", {{"AWS/EC2", "CPUUtilization", {}}, 600, "Average", "Percent"}});
  Row("CloudWatch", RateAfterBurst(3, 3 + 15, [&] { (void)cw->GetMetricData(Background(), q); }), 3);
  // moto answers SSM with HTTP 500; one attempt per call still takes one token each.
  Row("SSM", RateAfterBurst(1, 1 + 6, [&] { (void)ssm->DescribeInstanceInformation(Background(), {}); }), 0.6);

  kavet::awsurl::URL u;
  u.Region = "eu-west-1";
  u.Tags = {{"env", "prod"}};
  auto c = kavet::ec2::NewCollector(u, std::make_shared<QuickFactory>(1), "eu-west-1", "123456789012");
  CountingSink sink;
  // The instance-type listing (moto: all types on one page) is paid once per collection.
  double typesCPU = CPUSeconds();
  (void)ec2->DescribeInstanceTypes(Background(), {});
  typesCPU = CPUSeconds() - typesCPU;
  const double cpu0 = CPUSeconds();
  const auto t0 = Clock::now();
  kavet::Status st = c->Collect(Background(), sink, {});
  const double wall = Seconds(Clock::now() - t0);
  const double cpu = CPUSeconds() - cpu0;
  std::printf("collection: %d instances in %.2f s (bound (N-3)/3 = %.2f s), %s\n", sink.items, wall,
              std::max(0, sink.items - 3) / 3.0, st ? "ok" : st.error().Message().c_str());
  std::printf("CPU per instance: %.3f ms (target <= 1 ms), %.3f ms without the one instance-type "
              "listing (%.1f ms), %.1f KB JSON per instance\n",
              sink.items ? cpu * 1000 / sink.items : 0.0,
              sink.items ? (cpu - typesCPU) * 1000 / sink.items : 0.0, typesCPU * 1000,
              sink.items ? sink.bytes / 1024.0 / sink.items : 0.0);
  (void)std::system((src + "/scripts/peers/moto.sh --stop " + dir + " && rm -rf " + dir).c_str());
  return 0;
}
