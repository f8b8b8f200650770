#include "service/configuration/configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "logging/applogger/applogger.h"

namespace kavet::configuration {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  Conf conf;
  std::vector<std::string> lines;  // without time, level word and line end
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavet-config-XXXXXX";
    root_ = mkdtemp(tmpl);
    app_ = root_ + "/app";
    fs::create_directories(app_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome Run(std::optional<std::string> yaml) {
    if (yaml) std::ofstream(app_ + "/config.yaml") << *yaml;
    const std::string logs = root_ + "/logdir" + std::to_string(runs_++);
    const filelogger::Option fopts[] = {filelogger::DisableLastRun()};
    auto files = filelogger::New(logs, fopts);
    EXPECT_TRUE(files.has_value());
    auto log = applogger::New(files->handle, logs, files->closers);
    Outcome out;
    out.conf = FromFile(applogger::NewContext(Background(), log), app_);
    std::ifstream in(logs + "/logs/kavet.log");
    std::string line;
    while (std::getline(in, line)) {
      // time \t high \t message ...
      size_t second_tab = line.find('\t', line.find('\t') + 1);
      out.lines.push_back(line.substr(second_tab + 1, line.size() - second_tab - 2));
    }
    return out;
  }

  std::string root_, app_;
  int runs_ = 0;
};

std::string Json(const Conf& c) { return *ToJSON(c); }

TEST_F(ConfigTest, DefaultsAndLoggedForm) {
  EXPECT_EQ(Json(Default()),
            "{\"Verbose\":false,\"GuestCollectionWorkersPool\":10,\"PerfCollectionWorkersPool\":30,"
            "\"VCenterCollectionWorkersPool\":4,\"DispatcherFrequency\":60000000000,"
            "\"VCenterDispatcherFrequency\":60000000000,\"FullGuestFrequency\":86400000000000,"
            "\"PerformanceGuestFrequency\":600000000000,\"VCenterFrequency\":86400000000000,"
            "\"CollectionTimeout\":210000000000,\"FailedCollectionBackoff\":3600000000000,"
            "\"CollectionResultBatchSize\":10,\"CollectionResultBatchTime\":10000000000,"
            "\"CollectionHistorySize\":3,\"MaxAgePerformanceFrames\":2592000000000000,"
            "\"MaxAgeNetworkFrames\":43200000000000,\"SSHPort\":22,\"SSHProxy\":\"\","
            "\"SSHTempDirBase\":\"~/.kavet-temp\",\"Script\":false,\"WMIThreadPoolSize\":30,"
            "\"TRVUploadFrequency\":300000000000,\"TRVUploadMaxFrameSize\":1048576,"
            "\"TRVUploadLogFrameSampleRate\":100,\"CleanupFrequency\":3600000000000,"
            "\"TRVEndpoint\":\"PROD\",\"VCenterBatchSize\":5,\"VCenterPDIDBPageSize\":100,"
            "\"VCenterMaxPerformanceFrames\":5000,\"VCenterCollectionTimeout\":86400000000000,"
            "\"UseRandomizedFingerprint\":false,\"UseVMwareToolsByDefault\":true,"
            "\"StatisticsFrequency\":3600000000000,\"DisableCsharpCompilation\":false,"
            "\"RunCollectionScriptWithLowPriority\":true,\"EnableDebugServer\":false,"
            "\"EnableNetworkCollection\":true,\"AWSCollectionWorkersPool\":4,"
            "\"AWSPDIDBPageSize\":100,\"AWSCollectionTimeout\":10800000000000}");
}

TEST_F(ConfigTest, EveryKeyIsRead) {
  Outcome o = Run(
      "verbose: true\nguest_collection_workers_pool: 11\nguest_perf_collection_workers_pool: 31\n"
      "vcenter_collection_workers_pool: 5\ndispatcher_frequency: 2m\n"
      "vcenter_dispatcher_frequency: 3m\nfull_guest_frequency: 1h30m\n"
      "performance_guest_frequency: 11m\nvcenter_collection_frequency: 25h\n"
      "collection_timeout: 4m\nfailed_collection_backoff: 2h\ncollection_result_batch_size: 12\n"
      "collection_result_batch_time: 11s\ncollection_history: 4\n"
      "max_age_performance_frames: 721h\nmax_age_network_frames: 13h\nssh_port: 2222\n"
      "ssh_proxy: proxy:1080\nssh_temp_dir_base: /tmp/k\nscript: yes\n"
      "wmi_thread_pool_size: 31\ntrv_upload_frequency: 6m\ntrv_upload_max_frame_size: 2048\n"
      "trv_upload_log_frame_sample_rate: 200\ncleanup_frequency: 0s\ntrv_endpoint: STAGING\n"
      "vcenter_batch_size: 6\nvcenter_pdi_db_page_size: 101\n"
      "vcenter_max_performance_frames: 5001\nvcenter_collection_timeout: 23h\n"
      "use_randomized_fingerprint: true\nuse_vmware_tools_by_default: false\n"
      "statistics_frequency: 2h\ndisable_csharp_compilation: true\n"
      "run_collection_scripts_with_low_priority: false\nenable_debug_server: true\n"
      "enable_network_collection: false\naws_collection_workers_pool: 5\n"
      "aws_pdi_db_page_size: 101\naws_collection_timeout: 4h\nunknown_key: 1\n");
  EXPECT_EQ(Json(o.conf),
            "{\"Verbose\":true,\"GuestCollectionWorkersPool\":11,\"PerfCollectionWorkersPool\":31,"
            "\"VCenterCollectionWorkersPool\":5,\"DispatcherFrequency\":120000000000,"
            "\"VCenterDispatcherFrequency\":180000000000,\"FullGuestFrequency\":5400000000000,"
            "\"PerformanceGuestFrequency\":660000000000,\"VCenterFrequency\":90000000000000,"
            "\"CollectionTimeout\":240000000000,\"FailedCollectionBackoff\":7200000000000,"
            "\"CollectionResultBatchSize\":12,\"CollectionResultBatchTime\":11000000000,"
            "\"CollectionHistorySize\":4,\"MaxAgePerformanceFrames\":2595600000000000,"
            "\"MaxAgeNetworkFrames\":46800000000000,\"SSHPort\":2222,\"SSHProxy\":\"proxy:1080\","
            "\"SSHTempDirBase\":\"/tmp/k\",\"Script\":true,\"WMIThreadPoolSize\":31,"
            "\"TRVUploadFrequency\":360000000000,\"TRVUploadMaxFrameSize\":2048,"
            "\"TRVUploadLogFrameSampleRate\":200,\"CleanupFrequency\":0,"
            "\"TRVEndpoint\":\"STAGING\",\"VCenterBatchSize\":6,\"VCenterPDIDBPageSize\":101,"
            "\"VCenterMaxPerformanceFrames\":5001,\"VCenterCollectionTimeout\":82800000000000,"
            "\"UseRandomizedFingerprint\":true,\"UseVMwareToolsByDefault\":false,"
            "\"StatisticsFrequency\":7200000000000,\"DisableCsharpCompilation\":true,"
            "\"RunCollectionScriptWithLowPriority\":false,\"EnableDebugServer\":true,"
            "\"EnableNetworkCollection\":false,\"AWSCollectionWorkersPool\":5,"
            "\"AWSPDIDBPageSize\":101,\"AWSCollectionTimeout\":14400000000000}");
  // Nothing but the configuration line: unknown keys are ignored without a message.
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_TRUE(o.lines[0].starts_with("KAVET configuration\t{\"configuration\": {\"Verbose\":true"))
      << o.lines[0];
}

// Each bound: below it the key gets its default back with an info line carrying the value read;
// at the bound it stays.
TEST_F(ConfigTest, Bounds) {
  struct Case {
    const char* below;
    const char* message;
    const char* value;  // as the line shows it
    const char* at_bound;
  };
  const Case cases[] = {
      {"guest_collection_workers_pool: 0",
       "guest_collection_workers_pool should be greater or equal to 1", "0",
       "guest_collection_workers_pool: 1"},
      {"vcenter_collection_workers_pool: -1",
       "vcenter_collection_workers_pool should be greater or equal to 1", "-1",
       "vcenter_collection_workers_pool: 1"},
      {"dispatcher_frequency: 30s", "dispacher_frequency should be greater or equal to 1m", "30",
       "dispatcher_frequency: 1m"},
      {"vcenter_dispatcher_frequency: 59s",
       "vcenter_dispacher_frequency should be greater or equal to 1m", "59",
       "vcenter_dispatcher_frequency: 60s"},
      {"full_guest_frequency: 1s", "full_guest_frequency should be greater or equal to 1m", "1",
       "full_guest_frequency: 1m"},
      {"performance_guest_frequency: 500ms",
       "performance_guest_frequency should be greater or equal to 1m", "0.5",
       "performance_guest_frequency: 1m"},
      {"vcenter_collection_frequency: 0s",
       "vcenter_collection_frequency should be greater or equal to 1m", "0",
       "vcenter_collection_frequency: 1m"},
      {"failed_collection_backoff: -1m",
       "failed_collection_backoff should be greater or equal to 1m", "-60",
       "failed_collection_backoff: 1m"},
      {"collection_result_batch_size: 0", "collection_result_batch_size should be positive", "0",
       "collection_result_batch_size: 1"},
      {"collection_history: 0", "collection_history should be positive", "0",
       "collection_history: 1"},
      {"max_age_performance_frames: 1s",
       "max_age_performance_frames should be greater or equal to 1m", "1",
       "max_age_performance_frames: 1m"},
      {"max_age_network_frames: 1s", "max_age_network_frames should be greater or equal to 1m", "1",
       "max_age_network_frames: 1m"},
      {"trv_endpoint: prod", "trv_endpoint should be PROD, STAGING or AUTOPUSH", "\"prod\"",
       "trv_endpoint: AUTOPUSH"},
      {"trv_upload_frequency: 1s", "trv_upload_frequency should be greater or equal to 1m", "1",
       "trv_upload_frequency: 1m"},
      {"trv_upload_max_frame_size: 0", "trv_upload_max_frame_size should be greater or equal to 1",
       "0", "trv_upload_max_frame_size: 1"},
      {"trv_upload_log_frame_sample_rate: -5",
       "trv_upload_log_frame_sample_rate should be non-negative", "-5",
       "trv_upload_log_frame_sample_rate: 100"},
      {"vcenter_batch_size: 0", "vcenter_batch_size should be greater or equal to 1", "0",
       "vcenter_batch_size: 1"},
      {"vcenter_pdi_db_page_size: 0", "vcenter_pagination_size should be greater or equal to 1",
       "0", "vcenter_pdi_db_page_size: 1"},
      {"vcenter_max_performance_frames: 0",
       "vcenter_max_performance_frames should be greater or equal to 1", "0",
       "vcenter_max_performance_frames: 1"},
      {"vcenter_collection_timeout: 1s",
       "vcenter_collection_timeout should be greater or equal to 1m", "1",
       "vcenter_collection_timeout: 1m"},
      {"wmi_thread_pool_size: 0", "wmi_thread_pool_size should be greater or equal to 1", "0",
       "wmi_thread_pool_size: 1"},
      {"wmi_thread_pool_size: 257", "wmi_thread_pool_size should be less or equal to 256", "257",
       "wmi_thread_pool_size: 256"},
      // Would wrap to 1 as a worker count.
      {"wmi_thread_pool_size: 4294967297", "wmi_thread_pool_size should be less or equal to 256",
       "4294967297", "wmi_thread_pool_size: 256"},
      {"statistics_frequency: 1s", "statistics_frequency should be greater or equal to 1m", "1",
       "statistics_frequency: 1m"},
      {"aws_collection_workers_pool: 0",
       "aws_collection_workers_pool should be greater or equal to 1", "0",
       "aws_collection_workers_pool: 1"},
      {"aws_pdi_db_page_size: 0", "aws_pdi_db_page_size should be greater or equal to 1", "0",
       "aws_pdi_db_page_size: 1"},
      {"aws_collection_timeout: 1s", "aws_collection_timeout should be greater or equal to 1m", "1",
       "aws_collection_timeout: 1m"},
  };
  for (const auto& c : cases) {
    Outcome below = Run(c.below);
    EXPECT_EQ(Json(below.conf), Json(Default())) << c.below;
    ASSERT_EQ(below.lines.size(), 2u) << c.below;
    EXPECT_EQ(below.lines[0], std::string(c.message) + "\t{\"value\": " + c.value + "}") << c.below;
    EXPECT_TRUE(below.lines[1].starts_with("KAVET configuration\t")) << c.below;

    Outcome at = Run(c.at_bound);
    EXPECT_EQ(at.lines.size(), 1u) << c.at_bound;  // no reset line: the value stays
  }
}

// The test minimum lowers the bound of the schedule periods alone, with a warning; a value it
// cannot take is reported and leaves the minute.
TEST_F(ConfigTest, TestMinimumPeriod) {
  struct Case {
    const char* env;
    const char* warning;  // the first line
    int64_t dispatcher_s;  // from "dispatcher_frequency: 5s"
  };
  const Case cases[] = {
      {"5s", "Test minimum of the schedule periods in use\t{\"value\": \"5s\"}", 5},
      {"1m", "Test minimum of the schedule periods in use\t{\"value\": \"1m0s\"}", 60},
      {"500ms", "KAVET_TEST_MINIMUM_PERIOD should be a duration from 1s to 1m, ignored\t"
                "{\"value\": \"500ms\"}", 60},
      {"2m", "KAVET_TEST_MINIMUM_PERIOD should be a duration from 1s to 1m, ignored\t"
             "{\"value\": \"2m\"}", 60},
      {"soon", "KAVET_TEST_MINIMUM_PERIOD should be a duration from 1s to 1m, ignored\t"
               "{\"value\": \"soon\"}", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    setenv(std::string(kTestMinimumPeriodEnvVar).c_str(), c.env, 1);
    Outcome o = Run("dispatcher_frequency: 5s\ntrv_upload_frequency: 5s\n"
                    "vcenter_collection_timeout: 5s\n");
    unsetenv(std::string(kTestMinimumPeriodEnvVar).c_str());
    ASSERT_FALSE(o.lines.empty());
    EXPECT_EQ(o.lines[0], c.warning);
    EXPECT_EQ(o.conf.DispatcherFrequency, std::chrono::seconds(c.dispatcher_s));
    EXPECT_EQ(o.conf.TRVUploadFrequency, c.dispatcher_s == 5 ? std::chrono::seconds(5)
                                                               : std::chrono::seconds(300));
    // Timeouts keep their own bound.
    EXPECT_EQ(o.conf.VCenterCollectionTimeout, Default().VCenterCollectionTimeout);
  }
}

TEST_F(ConfigTest, SampleRateWarningAndEndpointCase) {
  Outcome low = Run("trv_upload_log_frame_sample_rate: 10");
  EXPECT_EQ(low.conf.TRVUploadLogFrameSampleRate, 10);
  ASSERT_EQ(low.lines.size(), 2u);
  EXPECT_EQ(low.lines[0],
            "trv_upload_log_frame_sample_rate is less than 100, this would slow down KAVET "
            "performance and should be used for debugging\t{\"value\": 10}");

  Outcome neg = Run("trv_upload_log_frame_sample_rate: -5");
  EXPECT_EQ(neg.conf.TRVUploadLogFrameSampleRate, 100);
  EXPECT_EQ(neg.lines.size(), 2u);  // the info line only, no warning

  Outcome history = Run("collection_history: 0");
  EXPECT_EQ(history.conf.CollectionHistorySize, 3u);
  EXPECT_EQ(Run("collection_history: 1").conf.CollectionHistorySize, 1u);

  Outcome endpoint = Run("trv_endpoint: prod");
  EXPECT_EQ(endpoint.conf.TRVEndpoint, kProd);
  EXPECT_EQ(kProd.URL(), "trevanta.velmora.example");
  EXPECT_EQ(Endpoint("prod").URL(), "");
}

TEST_F(ConfigTest, WrongKindsDiscardTheWholeFile) {
  const char* cases[] = {
      "dispatcher_frequency: 2m\nssh_port: abc\n",
      "dispatcher_frequency: 2m\nfull_guest_frequency: 30\n",  // a plain number
      "dispatcher_frequency: 2m\nfull_guest_frequency: 0\n",
      "dispatcher_frequency: 2m\ncollection_history: -1\n",  // unsigned
      "dispatcher_frequency: 2m\nssh_port: \"22\"\n",        // a text
      "dispatcher_frequency: 2m\nverbose: maybe\n",
      "dispatcher_frequency: 2m\nssh_port: 22.5\n",
      "dispatcher_frequency: 2m\nssh_proxy: [a, b]\n",
      "dispatcher_frequency: 2m\nfull_guest_frequency: 3 weeks\n",
      "dispatcher_frequency: [\n",  // not YAML
      "just text\n",
  };
  for (const char* yaml : cases) {
    Outcome o = Run(yaml);
    EXPECT_EQ(Json(o.conf), Json(Default())) << yaml;
    ASSERT_EQ(o.lines.size(), 2u) << yaml;
    EXPECT_TRUE(
        o.lines[0].starts_with("Failed parsing configuration file, using default values.\t"
                               "{\"path\": \"" +
                               app_ + "/config.yaml\", \"error\": "))
        << o.lines[0];
  }
  // Accepted forms of the same kinds.
  Outcome ok =
      Run("full_guest_frequency: \"0\"\nssh_port: 0x16\nverbose: on\nssh_proxy: 22\n"
          "collection_timeout: ~\n");
  EXPECT_EQ(ok.conf.SSHPort, 22);
  EXPECT_TRUE(ok.conf.Verbose);
  EXPECT_EQ(ok.conf.SSHProxy, "22");
  EXPECT_EQ(ok.conf.CollectionTimeout, Default().CollectionTimeout);
  EXPECT_EQ(ok.conf.FullGuestFrequency, Default().FullGuestFrequency);  // 0 is below the bound
}

TEST_F(ConfigTest, MissingFileAndLinks) {
  Outcome none = Run(std::nullopt);
  EXPECT_EQ(Json(none.conf), Json(Default()));
  ASSERT_EQ(none.lines.size(), 2u);
  EXPECT_TRUE(
      none.lines[0].starts_with("Failed loading configuration from file, using default "
                                "values.\t{\"path\": \"" +
                                app_ + "/config.yaml\""))
      << none.lines[0];
  EXPECT_TRUE(none.lines[1].starts_with("KAVET configuration\t"));

  // A link in place of the file is not followed.
  std::ofstream(root_ + "/elsewhere.yaml") << "dispatcher_frequency: 2m\n";
  fs::create_symlink(root_ + "/elsewhere.yaml", app_ + "/config.yaml");
  Outcome link = Run(std::nullopt);
  EXPECT_EQ(link.conf.DispatcherFrequency, Default().DispatcherFrequency);
  EXPECT_TRUE(link.lines[0].starts_with("Failed loading configuration from file")) << link.lines[0];
}

TEST_F(ConfigTest, ProxyUserInfoIsMaskedInTheLog) {
  Outcome o = Run("ssh_proxy: socks5://alice:s3cret@proxy:1080\n");
  EXPECT_EQ(o.conf.SSHProxy, "socks5://alice:s3cret@proxy:1080");
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(o.lines[0].find("s3cret"), std::string::npos);
  EXPECT_NE(o.lines[0].find("\"SSHProxy\":\"socks5://xxxxx@proxy:1080\""), std::string::npos);
  EXPECT_EQ(MaskUserInfo("bob@host:22"), "xxxxx@host:22");
  EXPECT_EQ(MaskUserInfo("host:22"), "host:22");
}

}  // namespace
}  // namespace kavet::configuration
