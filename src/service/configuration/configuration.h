// The tuning of the whole system: `config.yaml` in the application folder, read once at start
// (FromFile) through the safe open beneath the folder. Every key has a default; a value below
// its bound gets the key's default back; a file that cannot be read or decoded gives the whole
// default record. FromFile never fails and logs what it did on the context's logger. Conf is
// plain data, handed on by value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"

namespace kavet::configuration {

inline constexpr std::string_view kConfigFile = "config.yaml";
// Names a lower bound than one minute for the schedule periods (dispatch, collection, back-off,
// upload and statistics frequencies): for tests only, logged as a warning when in use.
inline constexpr std::string_view kTestMinimumPeriodEnvVar = "KAVET_TEST_MINIMUM_PERIOD";

// The environment of the migration-planning service: "PROD", "STAGING" or "AUTOPUSH".
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::string v) : value_(std::move(v)) {}
  const std::string& String() const { return value_; }
  // The API host of the environment; empty for any other value.
  std::string URL() const;
  bool Valid() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  std::string value_;
};

inline const Endpoint kProd{"PROD"};
inline const Endpoint kStaging{"STAGING"};
inline const Endpoint kAutopush{"AUTOPUSH"};

void EncodeJSON(JsonWriter& w, const Endpoint& e);
Status DecodeJSON(JsonReader& r, Endpoint& e);

struct FeatureFlags {
  bool EnableNetworkCollection = true;
};
KAVET_JSON_FIELDS(FeatureFlags, EnableNetworkCollection)

// One field per key, in the file's key order (the key names are in configuration.cpp).
struct Conf {
  bool Verbose = false;
  int64_t GuestCollectionWorkersPool = 10;
  int64_t PerfCollectionWorkersPool = 30;
  int64_t VCenterCollectionWorkersPool = 4;
  Duration DispatcherFrequency = std::chrono::minutes(1);
  Duration VCenterDispatcherFrequency = std::chrono::minutes(1);
  Duration FullGuestFrequency = std::chrono::hours(24);
  Duration PerformanceGuestFrequency = std::chrono::minutes(10);
  Duration VCenterFrequency = std::chrono::hours(24);
  Duration CollectionTimeout = std::chrono::minutes(3) + std::chrono::seconds(30);
  Duration FailedCollectionBackoff = std::chrono::hours(1);
  int64_t CollectionResultBatchSize = 10;
  Duration CollectionResultBatchTime = std::chrono::seconds(10);
  uint64_t CollectionHistorySize = 3;
  Duration MaxAgePerformanceFrames = std::chrono::hours(720);
  Duration MaxAgeNetworkFrames = std::chrono::hours(12);
  int64_t SSHPort = 22;
  std::string SSHProxy;
  std::string SSHTempDirBase = "~/.kavet-temp";
  bool Script = false;
  int64_t WMIThreadPoolSize = 30;
  Duration TRVUploadFrequency = std::chrono::minutes(5);
  int64_t TRVUploadMaxFrameSize = 1048576;
  int64_t TRVUploadLogFrameSampleRate = 100;
  Duration CleanupFrequency = std::chrono::hours(1);
  Endpoint TRVEndpoint = kProd;
  int64_t VCenterBatchSize = 5;
  int64_t VCenterPDIDBPageSize = 100;
  int64_t VCenterMaxPerformanceFrames = 5000;
  Duration VCenterCollectionTimeout = std::chrono::hours(24);
  bool UseRandomizedFingerprint = false;
  bool UseVMwareToolsByDefault = true;
  Duration StatisticsFrequency = std::chrono::hours(1);
  bool DisableCsharpCompilation = false;
  bool RunCollectionScriptWithLowPriority = true;
  bool EnableDebugServer = false;
  configuration::FeatureFlags FeatureFlags;  // embedded: its key stands at the top level
  int64_t AWSCollectionWorkersPool = 4;
  int64_t AWSPDIDBPageSize = 100;
  Duration AWSCollectionTimeout = std::chrono::hours(3);
};

// Logged form: the field names, durations in nanoseconds.
KAVET_JSON_FIELDS(Conf, Verbose, GuestCollectionWorkersPool, PerfCollectionWorkersPool,
                  VCenterCollectionWorkersPool, DispatcherFrequency, VCenterDispatcherFrequency,
                  FullGuestFrequency, PerformanceGuestFrequency, VCenterFrequency,
                  CollectionTimeout, FailedCollectionBackoff, CollectionResultBatchSize,
                  CollectionResultBatchTime, CollectionHistorySize, MaxAgePerformanceFrames,
                  MaxAgeNetworkFrames, SSHPort, SSHProxy, SSHTempDirBase, Script, WMIThreadPoolSize,
                  TRVUploadFrequency, TRVUploadMaxFrameSize, TRVUploadLogFrameSampleRate,
                  CleanupFrequency, TRVEndpoint, VCenterBatchSize, VCenterPDIDBPageSize,
                  VCenterMaxPerformanceFrames, VCenterCollectionTimeout, UseRandomizedFingerprint,
                  UseVMwareToolsByDefault, StatisticsFrequency, DisableCsharpCompilation,
                  RunCollectionScriptWithLowPriority, EnableDebugServer, (FeatureFlags, ",embed"),
                  AWSCollectionWorkersPool, AWSPDIDBPageSize, AWSCollectionTimeout)

// A fresh record with every default.
Conf Default();

// The configuration to use, from appDir/config.yaml; never fails (see the header comment).
Conf FromFile(const Context& ctx, const std::string& appDir);

// The user information of a proxy address replaced by "xxxxx", for logging.
std::string MaskUserInfo(std::string_view address);

}  // namespace kavet::configuration
