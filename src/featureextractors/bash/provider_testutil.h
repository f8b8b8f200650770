// Test-only: artifacts collections for the provider tests, each entry run through its parser as
// the extraction does, and short checks of a provider's three outcomes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/bash/providers.h"
#include "fitassessment/features/feature.h"

namespace kavet::featureextractors::bash::testing {

// One artifact of the type with the content, parsed when the type has a parser.
inline std::shared_ptr<features::Artifact> Art(
    const features::InputType& type, std::string_view content,
    const applogger::Logger& log = applogger::Discard()) {
  auto art = std::make_shared<features::Artifact>();
  art->InputType = type;
  art->OriginalPath = "./test/" + type.String();
  art->Content = SharedText(std::string(content));
  const auto& parsers = artifacts::ParsersByType();
  if (auto p = parsers.find(type); p != parsers.end()) p->second(log, *art, content);
  return art;
}

struct Entry {
  features::InputType type;
  std::string content;
};

// The entries in order, grouped by type as the archive reader groups them.
inline ArtifactsCollection Collection(const std::vector<Entry>& entries,
                                      const applogger::Logger& log = applogger::Discard()) {
  ArtifactsCollection out;
  for (const Entry& e : entries) out[e.type].push_back(Art(e.type, e.content, log));
  return out;
}

// The provider's feature; fails the test on an error.
inline FeaturePtr MustFeature(const Result<FeaturePtr>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : std::make_shared<const features::Feature>();
}

// True when the result is the data-missing error for id.
inline bool IsMissing(const Result<FeaturePtr>& r, std::string_view id) {
  return !r && Is<features::ErrorFeatureDataMissing>(r.error()) &&
         r.error().Message() == "missing data for feature " + std::string(id);
}

// True when the result is an empty feature: no value, no evidence, confidence 0.
inline bool IsEmptyFeature(const Result<FeaturePtr>& r) {
  return r && *r && !(*r)->Value.HasValue() && (*r)->Evidence.empty() && (*r)->Confidence == 0;
}

}  // namespace kavet::featureextractors::bash::testing
