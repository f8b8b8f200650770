/*
 * Loads the service's YAML configuration into a Conf record. FromFile reads the file beneath the
 * app directory, and Decode applies each known key through setters built once in a table. Validate
 * then replaces values out of range with the defaults. The setters parse plain integers, booleans
 * and durations by their own rules, and they report a mismatch with the line and key. If the read
 * or the decode fails, the whole record falls back to defaults. The record is logged with proxy
 * credentials masked before it is returned.
 */
#include "service/configuration/configuration.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <variant>

#include "base/time.h"
#include "logging/applogger/applogger.h"
#include "security/safeopen/safeopen.h"

namespace kavet::configuration {
namespace {

// The minute is the default bound of the schedule periods, and the fixed minimum of the maximum
// ages and timeouts.
constexpr Duration kMinute = std::chrono::minutes(1);
constexpr int64_t kMaxWMIThreadPoolSize = 256;

// API hosts of the three environments.
constexpr std::string_view kProdHost = "trevanta.velmora.example";
constexpr std::string_view kStagingHost = "staging-trevanta.sandbox.velmora.example";
constexpr std::string_view kAutopushHost = "autopush-trevanta.sandbox.velmora.example";

// ---- YAML scalars, read the way the program's YAML decoding reads them ----

bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// Every node that is neither map nor sequence is named "!!str", whatever its text.
std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    default:
      return "!!str";
  }
}

// A plain integer: sign, decimal, 0x, 0o/0 (octal), 0b, with "_" separators.
bool ParsePlainInt(std::string text, int64_t& out, bool& negative_only_unsigned) {
  // The flag is reset on each call, so a false return with the flag clear means the text is not an
  // integer.
  negative_only_unsigned = false;
  // Underscores are dropped anywhere: "1_000" reads as 1000. "_" alone becomes empty and fails.
  std::erase(text, '_');
  if (text.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  int base = 10;
  std::string_view digits(text);
  digits.remove_prefix(i);
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o") || digits.starts_with("0O")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0b") || digits.starts_with("0B")) {
    base = 2;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // from_chars fails on overflow of uint64 and on any trailing characters, so "12ab" is rejected.
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  if (neg) {
    // The magnitude may reach 2^63, so INT64_MIN parses. 0 − mag wraps in unsigned arithmetic
    // before the conversion.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - mag);
    return true;
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) {
    negative_only_unsigned = true;  // fits only an unsigned target
    out = 0;
    return false;
  }
  out = static_cast<int64_t>(mag);
  return true;
}

bool LooksNumeric(const std::string& s) {
  int64_t i;
  bool big;
  // Values too big for int64 still count as numeric.
  if (ParsePlainInt(s, i, big) || big) return true;
  // A plain float: digits with a point or exponent, or .inf/.nan forms.
  static const char* const kSpecial[] = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF",
                                         "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN",  ".NAN"};
  for (const char* sp : kSpecial) {
    if (s == sp) return true;
  }
  double d;
  // Texts like "1.5" or "1e3" count as numbers; "1h" does not.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && p == s.data() + s.size();
}

using Setter = std::function<Status(const YAML::Node&, Conf&)>;

Error Mismatch(const YAML::Node& n, std::string_view key, std::string_view type) {
  // The YAML mark line is zero-based, hence the +1. Scalars show their text; maps and sequences
  // show only their kind.
  std::string what = n.IsScalar() ? Sprintf("%s `%s`", KindName(n), n.Scalar()) : KindName(n);
  return Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s (key %s)",
                n.Mark().line + 1, what, type, key);
}

Setter BoolField(bool Conf::*f, std::string key) {
  return [f, key](const YAML::Node& n, Conf& c) -> Status {
    if (!n.IsScalar()) return Mismatch(n, key, "bool");
    const std::string& s = n.Scalar();
    static const char* const kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* const kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    // The true/false words count only when the scalar is plain. The y/yes/on and n/no/off words
    // count with any tag. So quoted "yes" sets true, while quoted "true" is a mismatch.
    if (IsPlain(n) && (s == "true" || s == "True" || s == "TRUE")) {
      c.*f = true;
      return Ok();
    }
    if (IsPlain(n) && (s == "false" || s == "False" || s == "FALSE")) {
      c.*f = false;
      return Ok();
    }
    for (const char* t : kTrue) {
      if (s == t) {
        c.*f = true;
        return Ok();
      }
    }
    for (const char* t : kFalse) {
      if (s == t) {
        c.*f = false;
        return Ok();
      }
    }
    return Mismatch(n, key, "bool");
  };
}

Setter IntField(int64_t Conf::*f, std::string key) {
  return [f, key](const YAML::Node& n, Conf& c) -> Status {
    int64_t v;
    bool big;
    // Quoted numbers are rejected, and so are values above INT64_MAX.
    if (!n.IsScalar() || !IsPlain(n) || !ParsePlainInt(n.Scalar(), v, big)) {
      return Mismatch(n, key, "int64");
    }
    c.*f = v;
    return Ok();
  };
}

Setter UintField(uint64_t Conf::*f, std::string key) {
  return [f, key](const YAML::Node& n, Conf& c) -> Status {
    if (!n.IsScalar() || !IsPlain(n)) return Mismatch(n, key, "uint64");
    std::string text = n.Scalar();
    std::erase(text, '_');
    int64_t v;
    bool big;
    if (ParsePlainInt(text, v, big)) {
      // A negative value such as "-1" is a mismatch.
      if (v < 0) return Mismatch(n, key, "uint64");
      c.*f = static_cast<uint64_t>(v);
      return Ok();
    }
    // A value too big for int64 is retried as a decimal uint64, so "18446744073709551615" sets the
    // maximum.
    if (big) {
      std::string_view d(text);
      if (d.starts_with('+')) d.remove_prefix(1);
      uint64_t u;
      auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), u);
      if (ec == std::errc() && p == d.data() + d.size()) {
        c.*f = u;
        return Ok();
      }
    }
    return Mismatch(n, key, "uint64");
  };
}

Setter DurationField(Duration Conf::*f, std::string key) {
  return [f, key](const YAML::Node& n, Conf& c) -> Status {
    // A plain number is a number, not a duration text.
    if (!n.IsScalar() || (IsPlain(n) && LooksNumeric(n.Scalar()))) {
      return Mismatch(n, key, "time.Duration");
    }
    auto d = ParseDuration(n.Scalar());
    if (!d) return Mismatch(n, key, "time.Duration");
    c.*f = *d;
    return Ok();
  };
}

// Any scalar is accepted as text: a plain 8080 is stored as "8080".
Setter StringField(std::string Conf::*f, std::string key) {
  return [f, key](const YAML::Node& n, Conf& c) -> Status {
    if (!n.IsScalar()) return Mismatch(n, key, "string");
    c.*f = n.Scalar();
    return Ok();
  };
}

const std::unordered_map<std::string, Setter>& Setters() {
  // The table is built on first use, once, and is read-only afterwards.
  static const std::unordered_map<std::string, Setter> table = [] {
    std::unordered_map<std::string, Setter> t;
    auto b = [&](const char* k, bool Conf::*f) { t[k] = BoolField(f, k); };
    auto i = [&](const char* k, int64_t Conf::*f) { t[k] = IntField(f, k); };
    auto d = [&](const char* k, Duration Conf::*f) { t[k] = DurationField(f, k); };
    auto s = [&](const char* k, std::string Conf::*f) { t[k] = StringField(f, k); };
    b("verbose", &Conf::Verbose);
    i("guest_collection_workers_pool", &Conf::GuestCollectionWorkersPool);
    i("guest_perf_collection_workers_pool", &Conf::PerfCollectionWorkersPool);
    i("vcenter_collection_workers_pool", &Conf::VCenterCollectionWorkersPool);
    d("dispatcher_frequency", &Conf::DispatcherFrequency);
    d("vcenter_dispatcher_frequency", &Conf::VCenterDispatcherFrequency);
    d("full_guest_frequency", &Conf::FullGuestFrequency);
    d("performance_guest_frequency", &Conf::PerformanceGuestFrequency);
    d("vcenter_collection_frequency", &Conf::VCenterFrequency);
    d("collection_timeout", &Conf::CollectionTimeout);
    d("failed_collection_backoff", &Conf::FailedCollectionBackoff);
    i("collection_result_batch_size", &Conf::CollectionResultBatchSize);
    d("collection_result_batch_time", &Conf::CollectionResultBatchTime);
    // collection_history is the one unsigned key, so it gets UintField directly.
    t["collection_history"] = UintField(&Conf::CollectionHistorySize, "collection_history");
    d("max_age_performance_frames", &Conf::MaxAgePerformanceFrames);
    d("max_age_network_frames", &Conf::MaxAgeNetworkFrames);
    i("ssh_port", &Conf::SSHPort);
    s("ssh_proxy", &Conf::SSHProxy);
    s("ssh_temp_dir_base", &Conf::SSHTempDirBase);
    b("script", &Conf::Script);
    i("wmi_thread_pool_size", &Conf::WMIThreadPoolSize);
    d("trv_upload_frequency", &Conf::TRVUploadFrequency);
    i("trv_upload_max_frame_size", &Conf::TRVUploadMaxFrameSize);
    i("trv_upload_log_frame_sample_rate", &Conf::TRVUploadLogFrameSampleRate);
    d("cleanup_frequency", &Conf::CleanupFrequency);
    // Any scalar text is taken as the endpoint here; Validate checks it later.
    t["trv_endpoint"] = [](const YAML::Node& n, Conf& c) -> Status {
      if (!n.IsScalar()) return Mismatch(n, "trv_endpoint", "configuration.Endpoint");
      c.TRVEndpoint = Endpoint(n.Scalar());
      return Ok();
    };
    i("vcenter_batch_size", &Conf::VCenterBatchSize);
    i("vcenter_pdi_db_page_size", &Conf::VCenterPDIDBPageSize);
    i("vcenter_max_performance_frames", &Conf::VCenterMaxPerformanceFrames);
    d("vcenter_collection_timeout", &Conf::VCenterCollectionTimeout);
    b("use_randomized_fingerprint", &Conf::UseRandomizedFingerprint);
    b("use_vmware_tools_by_default", &Conf::UseVMwareToolsByDefault);
    d("statistics_frequency", &Conf::StatisticsFrequency);
    b("disable_csharp_compilation", &Conf::DisableCsharpCompilation);
    b("run_collection_scripts_with_low_priority", &Conf::RunCollectionScriptWithLowPriority);
    b("enable_debug_server", &Conf::EnableDebugServer);
    // BoolField is reused through the Verbose field of a scratch Conf, seeded with the current
    // flag. A failed parse therefore leaves c untouched.
    t["enable_network_collection"] = [](const YAML::Node& n, Conf& c) -> Status {
      Conf tmp;
      tmp.Verbose = c.FeatureFlags.EnableNetworkCollection;
      if (Status st = BoolField(&Conf::Verbose, "enable_network_collection")(n, tmp); !st) {
        return st;
      }
      c.FeatureFlags.EnableNetworkCollection = tmp.Verbose;
      return Ok();
    };
    i("aws_collection_workers_pool", &Conf::AWSCollectionWorkersPool);
    i("aws_pdi_db_page_size", &Conf::AWSPDIDBPageSize);
    d("aws_collection_timeout", &Conf::AWSCollectionTimeout);
    return t;
  }();
  return table;
}

// Decodes the file over a default record. Unknown keys are ignored; a null value keeps the
// default; the first value of a wrong kind fails the whole decoding.
Status Decode(const std::string& text, Conf& conf) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: %s", e.what());
  } catch (const std::exception& e) {
    return Errorf("yaml: %s", e.what());
  }
  // An empty file or a null document keeps all defaults and succeeds.
  if (!root.IsDefined() || root.IsNull()) return Ok();
  if (!root.IsMap())
    return Errorf("yaml: cannot unmarshal %s into configuration.Conf", KindName(root));
  Error first;
  try {
    for (const auto& kv : root) {
      // Keys that are not scalars are skipped. Unknown keys are skipped too, and a null value
      // keeps the default.
      if (!kv.first.IsScalar()) continue;
      auto it = Setters().find(kv.first.Scalar());
      if (it == Setters().end() || kv.second.IsNull()) continue;
      // Decoding continues past a failure, so later keys still get applied; only the first error
      // is returned.
      if (Status st = it->second(kv.second, conf); !st && !first) first = st.error();
    }
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: %s", e.what());
  }
  return first;
}

// The bound of the schedule periods: one minute, or the test minimum that
// KAVET_TEST_MINIMUM_PERIOD names (a duration from 1s to 1m), so that tests run the schedules at
// seconds. Anything else there is reported and leaves the minute.
Duration PeriodBound(const applogger::Logger& log) {
  const char* text = std::getenv(std::string(kTestMinimumPeriodEnvVar).c_str());
  // An unset or empty variable leaves the one-minute bound.
  if (text == nullptr || *text == '\0') return kMinute;
  Result<Duration> d = ParseDuration(text);
  // "30s" becomes the bound. "500ms" or "2m" is outside 1s–1m, so it is reported and the minute
  // stays.
  if (!d || *d < std::chrono::seconds(1) || *d > kMinute) {
    log.Warning("KAVET_TEST_MINIMUM_PERIOD should be a duration from 1s to 1m, ignored", "value",
                std::string(text));
    return kMinute;
  }
  log.Warning("Test minimum of the schedule periods in use", "value", FormatDuration(*d));
  return *d;
}

void Validate(const applogger::Logger& log, Conf& c) {
  const Conf def = Default();
  const Duration period = PeriodBound(log);
  // A value below its bound is logged and replaced by the default, not by the bound. For example,
  // full_guest_frequency 30s with a 1m bound becomes the default frequency.
  auto at_least = [&](auto Conf::*f, auto bound, const char* msg) {
    if (c.*f < bound) {
      log.Info(msg, "value", c.*f);
      c.*f = def.*f;
    }
  };
  at_least(&Conf::GuestCollectionWorkersPool, int64_t{1},
           "guest_collection_workers_pool should be greater or equal to 1");
  at_least(&Conf::VCenterCollectionWorkersPool, int64_t{1},
           "vcenter_collection_workers_pool should be greater or equal to 1");
  // The schedule frequencies use the possibly shortened period bound. The maximum ages and
  // timeouts keep the fixed minute.
  at_least(&Conf::DispatcherFrequency, period,
           "dispacher_frequency should be greater or equal to 1m");
  at_least(&Conf::VCenterDispatcherFrequency, period,
           "vcenter_dispacher_frequency should be greater or equal to 1m");
  at_least(&Conf::FullGuestFrequency, period,
           "full_guest_frequency should be greater or equal to 1m");
  at_least(&Conf::PerformanceGuestFrequency, period,
           "performance_guest_frequency should be greater or equal to 1m");
  at_least(&Conf::VCenterFrequency, period,
           "vcenter_collection_frequency should be greater or equal to 1m");
  at_least(&Conf::FailedCollectionBackoff, period,
           "failed_collection_backoff should be greater or equal to 1m");
  at_least(&Conf::CollectionResultBatchSize, int64_t{1},
           "collection_result_batch_size should be positive");
  // The field is unsigned, so only 0 is replaced.
  at_least(&Conf::CollectionHistorySize, uint64_t{1}, "collection_history should be positive");
  at_least(&Conf::MaxAgePerformanceFrames, kMinute,
           "max_age_performance_frames should be greater or equal to 1m");
  at_least(&Conf::MaxAgeNetworkFrames, kMinute,
           "max_age_network_frames should be greater or equal to 1m");
  // An endpoint text other than the three names falls back to the default endpoint.
  if (!c.TRVEndpoint.Valid()) {
    log.Info("trv_endpoint should be PROD, STAGING or AUTOPUSH", "value", c.TRVEndpoint.String());
    c.TRVEndpoint = def.TRVEndpoint;
  }
  at_least(&Conf::TRVUploadFrequency, period,
           "trv_upload_frequency should be greater or equal to 1m");
  at_least(&Conf::TRVUploadMaxFrameSize, int64_t{1},
           "trv_upload_max_frame_size should be greater or equal to 1");
  at_least(&Conf::TRVUploadLogFrameSampleRate, int64_t{0},
           "trv_upload_log_frame_sample_rate should be non-negative");
  // Negative rates were reset just above. A rate of 0 to 99 is kept and only warned about.
  if (c.TRVUploadLogFrameSampleRate < 100) {
    log.Warning(
        "trv_upload_log_frame_sample_rate is less than 100, this would slow down KAVET "
        "performance and should be used for debugging",
        "value", c.TRVUploadLogFrameSampleRate);
  }
  at_least(&Conf::VCenterBatchSize, int64_t{1},
           "vcenter_batch_size should be greater or equal to 1");
  at_least(&Conf::VCenterPDIDBPageSize, int64_t{1},
           "vcenter_pagination_size should be greater or equal to 1");
  at_least(&Conf::VCenterMaxPerformanceFrames, int64_t{1},
           "vcenter_max_performance_frames should be greater or equal to 1");
  at_least(&Conf::VCenterCollectionTimeout, kMinute,
           "vcenter_collection_timeout should be greater or equal to 1m");
  at_least(&Conf::WMIThreadPoolSize, int64_t{1},
           "wmi_thread_pool_size should be greater or equal to 1");
  // The pool size becomes a worker count (an int); each worker holds a WMI session.
  if (c.WMIThreadPoolSize > kMaxWMIThreadPoolSize) {
    log.Info("wmi_thread_pool_size should be less or equal to 256", "value", c.WMIThreadPoolSize);
    c.WMIThreadPoolSize = def.WMIThreadPoolSize;
  }
  at_least(&Conf::StatisticsFrequency, period,
           "statistics_frequency should be greater or equal to 1m");
  at_least(&Conf::AWSCollectionWorkersPool, int64_t{1},
           "aws_collection_workers_pool should be greater or equal to 1");
  at_least(&Conf::AWSPDIDBPageSize, int64_t{1},
           "aws_pdi_db_page_size should be greater or equal to 1");
  at_least(&Conf::AWSCollectionTimeout, kMinute,
           "aws_collection_timeout should be greater or equal to 1m");
}

}  // namespace

std::string Endpoint::URL() const {
  // Valid endpoints map to their API host; any other text gives an empty string.
  if (*this == kProd) return std::string(kProdHost);
  if (*this == kStaging) return std::string(kStagingHost);
  if (*this == kAutopush) return std::string(kAutopushHost);
  return "";
}

bool Endpoint::Valid() const { return *this == kProd || *this == kStaging || *this == kAutopush; }

void EncodeJSON(JsonWriter& w, const Endpoint& e) { w.String(e.String()); }

Status DecodeJSON(JsonReader& r, Endpoint& e) {
  // A JSON null keeps the endpoint. A string replaces it. Anything else leaves it as it was and
  // returns the reader's error state.
  if (r.ConsumeNull()) return Ok();
  std::string s;
  if (r.ReadString(s)) e = Endpoint(std::move(s));
  return r.Err();
}

Conf Default() { return Conf{}; }

std::string MaskUserInfo(std::string_view address) {
  size_t start = 0;
  // Without "://" the authority starts at the beginning: "u:p@h" becomes "xxxxx@h".
  if (size_t scheme = address.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  size_t end = address.find('/', start);
  std::string_view authority =
      address.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  // An address with no user info, including an empty one, comes back unchanged.
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start)) + "xxxxx" + std::string(address.substr(start + at));
}

Conf FromFile(const Context& ctx, const std::string& appDir) {
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  const std::string path =
      (std::filesystem::path(appDir) / std::string(kConfigFile)).lexically_normal().string();
  Conf conf = Default();
  auto data = safeopen::ReadFile(appDir, std::string(kConfigFile), safeopen::OpenFileBeneath);
  if (!data) {
    log.Error(data.error(), "Failed loading configuration from file, using default values.", "path",
              path);
  } else if (Status st = Decode(*data, conf); !st) {
    log.Error(st.error(), "Failed parsing configuration file, using default values.", "path", path);
    // The record is reset because Decode may have applied keys before and after the key that
    // failed.
    conf = Default();
  } else {
    // Validation runs only on a decoded file; the defaults are not validated.
    Validate(log, conf);
  }
  // Only the logged copy is masked; the returned record keeps the real proxy address.
  Conf shown = conf;
  shown.SSHProxy = MaskUserInfo(shown.SSHProxy);
  log.Info("KAVET configuration", "configuration", shown);
  return conf;
}

}  // namespace kavet::configuration
