/*
 * Tests what RegisterComponents leaves in the default feature-extractor registry. Calling it again
 * must change nothing. The extractor names for guest Linux and guest Windows items must follow the
 * fixed kOrder lists. Each vSphere and cloud item type must have one extractor, named as listed.
 */
#include "service/components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "featureextractors/featureextractors.h"

namespace kavet::service {
namespace {

TEST(RegisterComponents, IsIdempotentAndKeepsTheGuestLinuxOrder) {
  RegisterComponents();
  const auto first = featureextractors::DefaultRegistry().Names(dataitem::kGuestLinux);
  // The second call must not register anything twice or change the order.
  RegisterComponents();
  const auto names = featureextractors::DefaultRegistry().Names(dataitem::kGuestLinux);
  EXPECT_EQ(names, first);
  // Whatever extractors exist so far run in the fixed order, none twice.
  std::vector<std::string> order(std::begin(featureextractors::guestlinux::kOrder),
                                 std::end(featureextractors::guestlinux::kOrder));
  std::vector<std::string> known;
  // known is kOrder filtered to the registered names, kept in kOrder order. names equals it only
  // if every registered name is in kOrder, appears once and comes in that order.
  std::copy_if(order.begin(), order.end(), std::back_inserter(known), [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  });
  EXPECT_EQ(names, known);
}

TEST(RegisterComponents, GuestWindowsKeepsItsOrderWithTheVMExtractorLast) {
  RegisterComponents();
  const auto names = featureextractors::DefaultRegistry().Names(dataitem::kGuestWindows);
  ASSERT_FALSE(names.empty());
  // The VM extractor must be the last guest Windows extractor.
  EXPECT_EQ(names.back(), featureextractors::guestwindows::kVM);
  std::vector<std::string> known;
  for (std::string_view n : featureextractors::guestwindows::kOrder) {
    if (std::find(names.begin(), names.end(), n) != names.end()) known.emplace_back(n);
  }
  EXPECT_EQ(names, known);
}

TEST(RegisterComponents, GuestWindowsHasItsThreeExtractors) {
  RegisterComponents();
  const std::vector<std::string> want(std::begin(featureextractors::guestwindows::kOrder),
                                      std::end(featureextractors::guestwindows::kOrder));
  // Exact equality with kOrder: every listed extractor must be registered, in order, with nothing
  // else.
  EXPECT_EQ(featureextractors::DefaultRegistry().Names(dataitem::kGuestWindows), want);
}

TEST(RegisterComponents, EachVSphereItemTypeHasItsOneExtractor) {
  RegisterComponents();
  // Each expected name is the one the registry reports for the item type.
  const std::pair<std::string_view, std::string_view> want[] = {
      {dataitem::kVSphereVMData, "VMConfigFeatureExtractor"},
      {dataitem::kHostInfo, "FeatureExtractor"},
      {dataitem::kVCenterInfo, "FeatureExtractor"},
  };
  for (const auto& [type, name] : want) {
    EXPECT_EQ(featureextractors::DefaultRegistry().Names(type),
              std::vector<std::string>{std::string(name)})
        << type;
  }
}

TEST(RegisterComponents, EachCloudRecordTypeHasItsOneExtractor) {
  RegisterComponents();
  const std::pair<std::string_view, std::string_view> want[] = {
      {dataitem::kAWSVM, "extract"},
      {dataitem::kRDSDatabase, "extract"},
      {dataitem::kAzureVM, "extract"},
      {dataitem::kHVXVM, "extractHVXVMFeatures"},
      {dataitem::kLDSTVM, "extractLDSTVMFeatures"},
  };
  for (const auto& [type, name] : want) {
    EXPECT_EQ(featureextractors::DefaultRegistry().Names(type),
              std::vector<std::string>{std::string(name)})
        << type;
  }
}

}  // namespace
}  // namespace kavet::service
