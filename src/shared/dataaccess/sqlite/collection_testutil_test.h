// Helpers of the collection-store tests: an opened database in a temporary folder, a guest URL
// kind, and builders of raw and parsed items with features.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "dataitem/dataitem.h"
#include "fitassessment/features/feature.h"
#include "platform/data_protection.h"
#include "shared/assets/url/asseturl.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/testutil_test.h"

namespace kavet::sqlite::testing {

// A guest asset URL kind used by these tests. Its three fields make up its JSON form, and its
// string form shows only the host.
class GuestURL : public asseturl::JSONPart<GuestURL> {
 public:
  std::string Host;
  std::string MORefOrName;
  std::string Password;
  std::string Scheme() const override { return "csguest"; }
  std::string String() const override { return "csguest://" + Host; }
  // Returns a copy with the password emptied; the URL it was called on keeps its password.
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    auto c = std::make_shared<GuestURL>(*this);
    c->Password.clear();
    return c;
  }
};
// Names the fields that the JSON form of a guest URL carries.
KAVET_JSON_FIELDS(GuestURL, Host, MORefOrName, Password)

inline dataitem::URLPtr Guest(std::string host, std::string moref = "") {
  // The static initializer runs the registration once, on the first call, however many URLs the
  // tests build, so the kind is registered before any URL of it is made.
  static bool registered = [] {
    asseturl::RegisterURL<GuestURL>();
    return true;
  }();
  (void)registered;
  auto g = std::make_shared<GuestURL>();
  g->Host = std::move(host);
  g->MORefOrName = std::move(moref);
  g->Password = "pw";
  return asseturl::NewMultiPartURL(g);
}

// The string's characters as bytes, one byte each, with no terminator.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A feature entry holding the value, with a default confidence of 3, empty evidence and no error.
inline std::shared_ptr<dataitem::FeatureOrError> Val(features::AnyValue v, uint64_t confidence = 3,
                                                     std::string evidence = "") {
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(v);
  f->Confidence = confidence;
  f->Evidence = std::move(evidence);
  return dataitem::NewFeaturesOrError(f, {});
}

// An entry with no feature and only the error.
inline std::shared_ptr<dataitem::FeatureOrError> Err(std::string text) {
  return dataitem::NewFeaturesOrError(nullptr, NewError(std::move(text)));
}

class CollectionStoreTest : public ::testing::Test {
 protected:
  // The key file lives in its own temporary folder, apart from the database folder. protector_ can
  // use keys_ here only because keys_ is declared before it.
  CollectionStoreTest()
      : protector_(std::make_shared<platform::FileKeyDataProtection>(keys_.path() / "master.key")) {
    Options o;
    o.protector = protector_;
    db_ = DB::New((dir_.path() / "db").string(), o);
    auto st = db_->Open(Background());
    EXPECT_TRUE(st) << st.error().Message();
  }
  // The database closes here, before the temporary folders are removed, because members are
  // destroyed after the destructor body.
  ~CollectionStoreTest() override { db_->Close(Background()); }

  // The query must name its single result column "n". A failed read records a test failure and
  // returns -1.
  int64_t Count(std::string_view sql) {
    auto n = db_->WithReader([&](sqlite::Conn& c) -> Result<int64_t> {
      auto row = c.QueryRow(sql);
      if (!row) return row.error();
      return (*row)->Int64("n");
    });
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }
  int64_t Rows(std::string_view table) {
    return Count("SELECT count(*) AS n FROM " + std::string(table));
  }
  void Exec(std::string_view sql) {
    Status st = db_->WithWriter([&](sqlite::Conn& c) { return c.ExecScript(sql); });
    ASSERT_TRUE(st) << st.error().Message();
  }
  // id -> status of the collections of one fingerprint.
  std::map<std::string, std::string> Collections(const std::string& fingerprint) {
    std::map<std::string, std::string> out;
    auto rows = db_->WithReader([&](sqlite::Conn& c) {
      return c.Query("SELECT id, status FROM collections WHERE fingerprint = ?", fingerprint);
    });
    EXPECT_TRUE(rows);
    for (const Row& r : *rows) out[r.Text("id")] = r.Text("status");
    return out;
  }

  // Saves one collection whose function stores `n` raw items of `type`, each with one VM item
  // holding a fingerprint and a RAMSize feature; `fail` makes the function fail afterwards.
  Status SaveGuest(const std::string& fp, const std::string& ctype, int n = 1,
                   const Error& fail = Error(), std::string* id = nullptr,
                   std::optional<Time> at = std::nullopt, bool force = false,
                   const std::string& partialWarning = "") {
    collect::Config config(ctype, fp, at, force);
    config.SetPartialWarning(partialWarning);
    return db_->SaveCollection(
        Background(), Guest(fp), config,
        [&](dataaccess::CollectSink& sink) -> Status {
          // The collection id is taken before any item is saved, so it is filled in even when
          // `fail` is given.
          if (id) *id = sink.CollectionID();
          for (int i = 0; i < n; ++i) {
            auto rdi = dataitem::NewRawDataItem(Guest(fp), dataitem::kGuestLinux, B("payload"));
            // Saving the raw item returns the sink that takes the parsed item derived from it.
            auto es = sink.SaveRDI(Background(), *rdi);
            if (!es) return es.error();
            dataitem::FeatureOrErrorMap m;
            m["Fingerprint-BIOSUUID"] = Val(std::string("uuid-" + fp));
            m["RAMSize"] = Val(int64_t{4096});
            auto pdi = dataitem::NewParsedDataItem(*rdi, "VM", m);
            if (!pdi) return pdi.error();
            if (Status st = (*es)->SavePDI(Background(), **pdi); !st) return st;
          }
          // The failure comes only after all n items are stored, so the store sees a collection
          // that wrote data and then failed.
          if (fail) return fail;
          return Ok();
        });
  }

  TempDir dir_;
  TempDir keys_;
  std::shared_ptr<platform::FileKeyDataProtection> protector_;
  std::unique_ptr<DB> db_;
};

}  // namespace kavet::sqlite::testing
