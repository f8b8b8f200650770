// Items the store benchmarks save: URL parts of their own, random payloads and feature maps of
// a realistic shape.
#pragma once

#include <stdint.h>

#include <memory>
#include <random>
#include <string>

#include "base/format.h"
#include "dataitem/dataitem.h"
#include "fitassessment/features/feature.h"
#include "service/internal/servers/servers.h"
#include "shared/assets/url/asseturl.h"

namespace kavet::storebench {

// Every sort field of the server list.
inline const char* const kServerSortFields[] = {servers::kSortName,
                                                servers::kSortIP,
                                                servers::kSortCredentialsName,
                                                servers::kSortLastRun,
                                                servers::kSortOptOutScheduleName,
                                                servers::kSortStatus};

class BenchURL : public asseturl::JSONPart<BenchURL> {
 public:
  std::string Host;
  std::string Scheme() const override { return "benchguest"; }
  std::string String() const override { return "benchguest://" + Host; }
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<BenchURL>(*this);
  }
};
KAVET_JSON_FIELDS(BenchURL, Host)

// The inner part of an inventory item's URL: the object's reference value.
class BenchObjectURL : public asseturl::JSONPart<BenchObjectURL> {
 public:
  std::string MORefOrName;
  std::string Scheme() const override { return "benchobject"; }
  std::string String() const override { return "benchobject://" + MORefOrName; }
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<BenchObjectURL>(*this);
  }
};
KAVET_JSON_FIELDS(BenchObjectURL, MORefOrName)

inline void RegisterBenchURLs() {
  asseturl::RegisterURL<BenchURL>();
  asseturl::RegisterURL<BenchObjectURL>();
}

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// `n` features: text values of a realistic length, the last one a number.
inline dataitem::FeatureOrErrorMap BenchFeatures(int n, int item) {
  dataitem::FeatureOrErrorMap m;
  for (int i = 0; i < n - 1; ++i) {
    auto f = std::make_shared<features::Feature>();
    f->Value = features::AnyValue(Sprintf("value-%d-of-item-%d-with-some-text", i, item));
    f->Confidence = 3;
    f->Evidence = (i % 4 == 0) ? "from the collection script" : "";
    m[Sprintf("Fingerprint-F%02d", i)] = dataitem::NewFeaturesOrError(f, {});
  }
  auto ram = std::make_shared<features::Feature>();
  ram->Value = features::AnyValue(int64_t{16384} + item);
  ram->Confidence = 5;
  m["RAMSize"] = dataitem::NewFeaturesOrError(ram, {});
  return m;
}

}  // namespace kavet::storebench
