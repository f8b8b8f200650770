#include "featureextractors/featureextractors.h"

#include <gtest/gtest.h>

#include <mutex>

#include "reporter/reporter.h"

namespace kavet::featureextractors {
namespace {

class RecordingReporter : public reporter::Reporter {
 public:
  void Error(std::string_view msg) const override {
    std::lock_guard lock(mu_);
    errors_.emplace_back(msg);
  }
  void Info(std::string_view) const override {}
  void PlainText(std::string_view) const override {}
  void Raw(std::string_view) const override {}
  void Success(std::string_view) const override {}
  void Warning(std::string_view) const override {}
  reporter::ReporterPtr WithLogger(const applogger::Logger&) const override {
    return self_.lock();
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::weak_ptr<const RecordingReporter> self_;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> errors_;
};

dataitem::FeatureOrErrorMap WithFeature(std::string id) {
  auto f = std::make_shared<features::Feature>();
  f->Value = features::AnyValue(std::string("v"));
  dataitem::FeatureOrErrorMap m;
  m[id] = dataitem::NewFeaturesOrError(f, {});
  return m;
}

TEST(FeatureExtractorsTest, RunsInOrderReportsFailuresAndDropsUnfingerprintedItems) {
  Registry reg;
  std::vector<std::string> calls;
  reg.Register("GuestLinux", "first", [&](const Context&, const dataitem::RawDataItem& rdi,
                                          ExtractionResult& res) -> Status {
    calls.push_back("first");
    auto vm = *dataitem::NewParsedDataItem(rdi, "VM", WithFeature("Fingerprint-BIOSUUID"));
    auto app = *dataitem::NewParsedDataItem(rdi, "TomcatServer", WithFeature("TomcatVersion"));
    auto err_fp = dataitem::FeatureOrErrorMap{
        {"Fingerprint-X", dataitem::NewFeaturesOrError(nullptr, NewError("boom"))}};
    auto db = *dataitem::NewParsedDataItem(rdi, "Database", err_fp);
    res.AddPDI(vm);
    res.AddPDI(app);
    res.AddPDI(db);
    res.AddPDIRelation(dataitem::NewParsedDataItemRelation(vm, app, "VMOfTomcatServer"));
    res.AddSelfRDIRelation("VMOfTomcatServer");
    res.AddSelfRDIRelation("VMOfTomcatServer");
    return Ok();
  });
  reg.Register("GuestLinux", "failing", [&](const Context&, const dataitem::RawDataItem&,
                                            ExtractionResult& res) -> Status {
    calls.push_back("failing");
    res.AddSelfRDIRelation("VMOfApacheServer");
    return NewError("bad archive");
  });
  reg.Register("GuestWindows", "other", [&](const Context&, const dataitem::RawDataItem&,
                                            ExtractionResult&) -> Status {
    calls.push_back("other");
    return Ok();
  });
  reg.Register("GuestLinux", "third", [&](const Context&, const dataitem::RawDataItem&,
                                          ExtractionResult&) -> Status {
    calls.push_back("third");
    return Ok();
  });

  auto rep = std::make_shared<RecordingReporter>();
  rep->self_ = rep;
  Context ctx = reporter::NewContext(Background(), rep);
  auto rdi = dataitem::NewRawDataItem(nullptr, "GuestLinux", {});
  auto results = reg.Extract(ctx, rdi);

  EXPECT_EQ(calls, (std::vector<std::string>{"first", "failing", "third"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->RDI(), rdi);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  EXPECT_EQ(results[0]->PDIs()[0]->ParsedDataType, "VM");
  EXPECT_TRUE(results[0]->PDIRelations().empty());
  EXPECT_EQ(results[0]->SelfRDIRelations(), std::vector<std::string>{"VMOfTomcatServer"});
  EXPECT_TRUE(results[1]->PDIs().empty());
  EXPECT_EQ(rep->Errors(), std::vector<std::string>{
                               "Failed extracting assets from collected data item <nil>: bad archive"});
  EXPECT_TRUE(reg.HasExtractors("GuestWindows"));
  EXPECT_FALSE(reg.HasExtractors("AWSVM"));
}

TEST(FeatureExtractorsTest, RelationsBetweenKeptItemsStay) {
  auto rdi = dataitem::NewRawDataItem(nullptr, "GuestLinux", {});
  ExtractionResult res(rdi);
  auto vm = *dataitem::NewParsedDataItem(*rdi, "VM", WithFeature("Fingerprint-A"));
  auto app = *dataitem::NewParsedDataItem(*rdi, "TomcatServer", WithFeature("Fingerprint-B"));
  res.AddPDI(vm);
  res.AddPDI(app);
  res.AddPDIRelation(dataitem::NewParsedDataItemRelation(vm, app, "VMOfTomcatServer"));
  res.RemovePDIsWithoutFingerprint();
  EXPECT_EQ(res.PDIs().size(), 2u);
  EXPECT_EQ(res.PDIRelations().size(), 1u);
}

}  // namespace
}  // namespace kavet::featureextractors
