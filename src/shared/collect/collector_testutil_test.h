// Helpers of the collector-framework and sink tests: URL parts of any scheme, a reporter and a
// log mirror that record what they get, collectors and sinks driven by the test, and one test
// extractor for "GuestLinux" items whose payload says what to produce.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/collector.h"

namespace kavet::collect::testing {

// A URL part whose scheme is chosen per value; its JSON form is just the host.
class SchemePart : public asseturl::AssetURL {
 public:
  SchemePart(std::string scheme, std::string host)
      : scheme_(std::move(scheme)), host_(std::move(host)) {}
  std::string Scheme() const override { return scheme_; }
  std::string String() const override { return scheme_ + "://" + host_; }
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<SchemePart>(*this);
  }
  void EncodeJSONPart(JsonWriter& w) const override {
    w.BeginObject();
    w.Key("Host");
    w.Value(host_);
    w.EndObject();
  }
  Status DecodeJSONPart(std::string_view) override { return Ok(); }

 private:
  std::string scheme_, host_;
};

inline dataitem::URLPtr URLOf(const std::vector<std::string>& schemes,
                              const std::string& host = "h") {
  std::vector<std::shared_ptr<const asseturl::AssetURL>> parts;
  for (const auto& s : schemes) parts.push_back(std::make_shared<SchemePart>(s, host));
  return asseturl::NewMultiPartURL(std::move(parts));
}

// Keeps every message as "<kind>: <text>".
class RecordingReporter : public reporter::Reporter {
 public:
  void Error(std::string_view m) const override { add("error", m); }
  void Info(std::string_view m) const override { add("info", m); }
  void PlainText(std::string_view m) const override { add("plaintext", m); }
  void Raw(std::string_view m) const override { add("raw", m); }
  void Success(std::string_view m) const override { add("success", m); }
  void Warning(std::string_view m) const override { add("warning", m); }
  reporter::ReporterPtr WithLogger(const applogger::Logger&) const override {
    return self.lock();
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu);
    return messages;
  }

  std::weak_ptr<const RecordingReporter> self;

 private:
  void add(const char* kind, std::string_view m) const {
    std::lock_guard lock(mu);
    messages.push_back(std::string(kind) + ": " + std::string(m));
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> messages;
};

inline std::shared_ptr<RecordingReporter> NewRecordingReporter() {
  auto r = std::make_shared<RecordingReporter>();
  r->self = r;
  return r;
}

// Keeps every log record as "<message> <k>=<v> ..." (errors as "<message> error=<text> ...").
class RecordingMirror : public applogger::Mirror {
 public:
  void Log(int, const std::string& message, std::span<const applogger::Value> kv) override {
    add(message, Error(), kv);
  }
  void LogError(const kavet::Error& err, const std::string& message,
                std::span<const applogger::Value> kv) override {
    add(message, err, kv);
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(const std::string& message, const kavet::Error& err,
           std::span<const applogger::Value> kv) {
    std::string line = message;
    if (err) line += " error=" + err.Message();
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      line += " " + kv[i].Text() + "=" + kv[i + 1].Text();
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A context with a logger of verbosity 3 that copies into the mirror, and the reporter.
inline Context TestContext(const std::shared_ptr<RecordingMirror>& mirror,
                           const std::shared_ptr<RecordingReporter>& rep) {
  const applogger::Option opts[] = {applogger::WithCloudLogger(mirror),
                                    applogger::WithVerbosity(3)};
  Context ctx =
      applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts));
  return reporter::NewContext(ctx, rep);
}

// A collector of a fixed type whose Collect runs the test's function.
class FuncCollector : public Collector {
 public:
  using CollectFn =
      std::function<Status(const Context&, Sink&, const std::vector<CollectorOption>&)>;
  FuncCollector(CollectionType type, CollectFn fn) : type_(std::move(type)), fn_(std::move(fn)) {}
  Status Collect(const Context& ctx, Sink& sink,
                 const std::vector<CollectorOption>& opts) override {
    return fn_ ? fn_(ctx, sink, opts) : Ok();
  }
  Result<std::shared_ptr<DiagnosticResults>> Diagnose(const Context&) override {
    return NewError("no diagnosis");
  }
  CollectionType Type() const override { return type_; }

 private:
  CollectionType type_;
  CollectFn fn_;
};

// Payloads of "GuestLinux" items that the test extractor understands:
//   "vm:<uuid>"  one VM item with a BIOSUUID (so it gets a fingerprint);
//   "fail"       the extractor fails;
//   anything else: no item.
inline constexpr char kTestExtractorName[] = "CollectTestExtractor";

inline void RegisterTestExtractor() {
  featureextractors::RegisterFeatureExtractor(
      dataitem::kGuestLinux, kTestExtractorName,
      [](const Context&, const dataitem::RawDataItem& rdi,
         featureextractors::ExtractionResult& result) -> Status {
        const std::string data(rdi.Data.begin(), rdi.Data.end());
        if (data == "fail") return NewError("test extractor failed");
        if (!data.starts_with("vm:")) return Ok();
        auto f = std::make_shared<features::Feature>();
        f->Value = data.substr(3);
        f->Confidence = 5;
        dataitem::FeatureOrErrorMap m;
        m["BIOSUUID"] = dataitem::NewFeaturesOrError(f, Error());
        m["Fingerprint-SMBIOSUUID"] = dataitem::NewFeaturesOrError(f, Error());
        auto pdi = dataitem::NewParsedDataItem(rdi, dataitem::kPDTVM, std::move(m));
        if (!pdi) return pdi.error();
        result.AddPDI(*pdi);
        result.AddSelfRDIRelation("VMOfTestThing");
        return Ok();
      });
}

inline dataitem::RawDataItemPtr GuestItem(const dataitem::URLPtr& url, std::string_view payload) {
  return dataitem::NewRawDataItem(url, dataitem::kGuestLinux, Bytes(payload.begin(), payload.end()));
}

}  // namespace kavet::collect::testing
