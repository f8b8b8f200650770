// Helpers of the inventory job tests: a test extractor on the vCenter and EC2 raw types whose
// payload ("test:" then blank-separated key=value words) says what to produce, and a collector
// that delivers such items into the sink it is given. Real payloads (the live peers' items) are
// left to the real extractors: the test extractor ignores anything not starting with "test:".
//   "test:vc uuid=U"                                      a "VCenter" item with VCUUID
//   "test:vm moref=M name=N ips=A,B os=Linux tools=1 pvmid=P bios=B samples=K bad"
//                                                         a "VM" item; absent words give no
//                                                         feature; "bad" makes GuestOS mistyped
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/types.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/components.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/collector.h"
#include "shared/collect/collector_testutil_test.h"
#include "shared/dataaccess/sqlite/collection_testutil_test.h"
#include "util/net/ip.h"

namespace kavet::inventory::testing {

inline std::map<std::string, std::string> Words(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    size_t eq = w.find('=');
    out[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
  }
  return out;
}

inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

inline void RegisterTestExtractors() {
  static bool done = [] {
    auto fn = [](const Context&, const dataitem::RawDataItem& rdi,
                 featureextractors::ExtractionResult& result) -> Status {
      const std::string data(rdi.Data.begin(), rdi.Data.end());
      if (!data.starts_with("test:")) return Ok();
      auto w = Words(data.substr(5));
      dataitem::FeatureOrErrorMap m;
      auto put = [&](std::string id, features::AnyValue v) {
        auto f = std::make_shared<features::Feature>();
        f->Value = std::move(v);
        f->Confidence = 5;
        m[id] = dataitem::NewFeaturesOrError(f, Error());
      };
      std::string type = std::string(dataitem::kPDTVM);
      if (w.count("vc")) {
        type = std::string(dataitem::kPDTVCenter);
        put("VCUUID", w["uuid"]);
      } else {
        if (w.count("moref")) put("VMMORef", w["moref"]);
        if (w.count("name")) put("VMName", w["name"]);
        if (w.count("pvmid")) put("PlatformVMID", w["pvmid"]);
        if (w.count("bios")) put("BIOSUUID", w["bios"]);
        if (w.count("ips")) {
          features::IPAddressesCollection ips;
          for (const auto& ip : Split(w["ips"], ',')) ips.push_back(net::ParseIP(ip));
          put("IPAddresses", ips);
        }
        if (w.count("os")) {
          features::GuestOSType os;
          os.Family = features::OSFamily(w["os"]);
          if (w.count("bad")) {
            put("GuestOS", std::string("not an OS record"));
          } else {
            put("GuestOS", os);
          }
        }
        if (w.count("tools")) put("GuestToolsVersion", static_cast<int32_t>(std::stoi(w["tools"])));
        if (w.count("samples")) {
          features::ListOf<features::InventoryPerfSample> samples;
          const int n = std::stoi(w["samples"]);
          for (int i = 0; i < n; ++i) {
            features::InventoryPerfSample s;
            s.Timestamp = Time::Now().Add(-std::chrono::minutes(5 * (i + 1)));
            for (int k = 0; k < 6; ++k) s.Metrics[features::PerformanceMetric(k)] = 10.0 + k;
            samples.push_back(s);
          }
          put("InventoryPerfSamples", samples);
        }
      }
      auto pdi = dataitem::NewParsedDataItem(rdi, type, std::move(m));
      if (!pdi) return pdi.error();
      result.AddPDI(*pdi);
      return Ok();
    };
    for (std::string_view t : {dataitem::kVCenterInfo, dataitem::kVSphereVMData, dataitem::kAWSVM}) {
      featureextractors::RegisterFeatureExtractor(t, "InventoryTestExtractor", fn);
    }
    return true;
  }();
  (void)done;
}

// One raw item of the fake collection.
struct Item {
  std::string_view rdiType;
  std::string payload;
};

// Delivers the items under one fingerprint, then answers `err` (nil: success); `before` runs
// first (a test's way to block, throw or report progress).
inline std::shared_ptr<collect::Collector> FakeCollector(
    collect::CollectionType type, dataitem::URLPtr url, std::vector<Item> items, Error err = Error(),
    std::function<void(const Context&, const std::vector<collect::CollectorOption>&)> before = {}) {
  return std::make_shared<collect::testing::FuncCollector>(
      type, [url, items = std::move(items), err, before](const Context& ctx, collect::Sink& sink,
                                                    const std::vector<collect::CollectorOption>& opts) -> Status {
        if (before) before(ctx, opts);
        Status st = sink.WithFingerprint(ctx, "fake-fp", [&](collect::FingerprintedCollectSink& s) {
          for (const Item& it : items) {
            s.AddRDI(ctx,
                     dataitem::NewRawDataItem(url, it.rdiType,
                                              Bytes(it.payload.begin(), it.payload.end())),
                     {});
          }
          return Ok();
        });
        if (!st) return st;
        if (err) return err;
        return Ok();
      });
}

// A real store, the start-up registrations and the test extractors, a context whose log lines and
// analytics events are recorded.
class StoreTest : public sqlite::testing::CollectionStoreTest {
 protected:
  StoreTest() {
    service::RegisterComponents();
    RegisterTestExtractors();
    mirror_ = std::make_shared<collect::testing::RecordingMirror>();
    recorder_ = std::make_shared<van4::RecordingCollector>();
    ctx_ = analyticsctx::NewContext(
        collect::testing::TestContext(mirror_, collect::testing::NewRecordingReporter()), recorder_);
  }

  void AddCreds(const std::string& id, const std::string& target,
                std::shared_ptr<const auth::Method> m = std::make_shared<const auth::Password>("pw")) {
    credentials::Credentials c;
    c.ID = id;
    c.Name = "name-" + id;
    c.Target = target;
    c.User = "user-" + id;
    c.Auth = std::move(m);
    c.CreatedAt = Time::Now();
    ASSERT_TRUE(db_->CreateCredentials(Background(), c));
  }

  std::vector<servers::Server> Servers() {
    auto page = db_->ListServers(Background(), 1000, servers::PagedQuery{});
    EXPECT_TRUE(page) << page.error().Message();
    return page ? page->Items : std::vector<servers::Server>{};
  }

  bool Logged(const std::string& needle) {
    for (const auto& l : mirror_->Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Whether an "action_error" of the category was sent.
  bool Reported(const std::string& category) {
    for (const auto& e : recorder_->Events()) {
      for (const auto& [k, v] : e.Params) {
        if (k == "categorized_error" && std::get<std::string>(v) == category) return true;
      }
    }
    return false;
  }

  Context ctx_;
  std::shared_ptr<collect::testing::RecordingMirror> mirror_;
  std::shared_ptr<van4::RecordingCollector> recorder_;
};

}  // namespace kavet::inventory::testing
