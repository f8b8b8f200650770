/*
 * Exercises the parsed-item read side against the database of the CollectionStoreTest fixture.
 * SaveItems writes one collection through SaveCollection. Each Item either gets a raw item of its
 * own or reuses an earlier one, and raw-item relations are attached when the child's raw item is
 * saved. The tests then read back through the loaders and compare the results with what was saved.
 * Several tests also write rows directly with SQL to build cases SaveItems cannot, such as
 * hundreds of items, values that fail to decrypt, self relations and parsed relations.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/dataaccess/sqlite/collection_testutil_test.h"

namespace kavet::sqlite {
namespace {

using dataitem::FeatureOrErrorMap;
using dataitem::ParsedDataItemPtr;
using dataitem::RawDataItemPtr;
using testing::B;
using testing::Err;
using testing::Guest;
using testing::Val;

// Fixture adding the SaveItems builder and helpers on top of CollectionStoreTest.
class PDIsTest : public testing::CollectionStoreTest {
 protected:
  // rdis and pdis run in parallel, one entry per Item, so a shared raw item appears at several
  // indexes.
  struct Saved {
    std::string collection;
    std::vector<RawDataItemPtr> rdis;
    std::vector<ParsedDataItemPtr> pdis;
  };

  // One collection: each entry of `items` is (raw type, sub-type, features) of one parsed item
  // on a raw item of its own; `rels` (parent index, child index, type) are stored as raw-item
  // relations between their raw items.
  struct Item {
    std::string rdt, pdt;
    FeatureOrErrorMap features;
    int same_rdi_as = -1;  // extracted from the raw item of an earlier entry
  };
  // A relation is attached when the raw item of its child index is saved, so the parent index must
  // be lower than the child's. An entry reusing a raw item gets no relations. `at` becomes the
  // collection time passed to the config.
  Saved SaveItems(const std::string& fp, std::vector<Item> items,
                  std::vector<std::tuple<int, int, std::string>> rels = {},
                  std::optional<Time> at = std::nullopt) {
    Saved s;
    Status st = db_->SaveCollection(
        Background(), Guest(fp), collect::Config("SSH", fp, at),
        [&](dataaccess::CollectSink& sink) -> Status {
          s.collection = sink.CollectionID();
          std::vector<std::shared_ptr<dataaccess::ExtractionSink>> sinks;
          for (const Item& it : items) {
            RawDataItemPtr rdi;
            std::shared_ptr<dataaccess::ExtractionSink> es;
            // Reusing the earlier extraction sink saves this item under the same raw item.
            if (it.same_rdi_as >= 0) {
              rdi = s.rdis[it.same_rdi_as];
              es = sinks[it.same_rdi_as];
            } else {
              rdi = dataitem::NewRawDataItem(Guest(fp), it.rdt, B("data"));
              std::vector<dataitem::RawDataItemRelation> rr;
              for (const auto& [p, c, t] : rels) {
                if (c == static_cast<int>(s.rdis.size()))
                  rr.push_back(dataitem::NewRawDataItemRelation(s.rdis[p], rdi, t));
              }
              auto got = sink.SaveRDI(Background(), *rdi, rr);
              if (!got) return got.error();
              es = *got;
            }
            s.rdis.push_back(rdi);
            sinks.push_back(es);
            auto pdi = dataitem::NewParsedDataItem(*rdi, it.pdt, it.features);
            if (!pdi) return pdi.error();
            if (Status e = es->SavePDI(Background(), **pdi); !e) return e;
            s.pdis.push_back(*pdi);
          }
          return Ok();
        });
    // EXPECT rather than ASSERT, so a failed save still returns what was built.
    EXPECT_TRUE(st) << st.error().Message();
    return s;
  }

  static std::vector<std::string> IDs(const std::vector<ParsedDataItemPtr>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p->ID);
    return out;
  }

  // Reads the stored created_at text of a collection row; the row is dereferenced without a check.
  std::string CreatedAt(const std::string& collection) {
    auto row = db_->WithReader([&](sqlite::Conn& c) {
      return c.QueryRow("SELECT created_at FROM collections WHERE id = ?", collection);
    });
    return (*row)->Text("created_at");
  }
};

// Three features: a fingerprint with confidence 5, RAMSize with evidence "meminfo", and CPUName
// stored as an error.
FeatureOrErrorMap VMFeatures(std::string fingerprint) {
  FeatureOrErrorMap m;
  m["Fingerprint-BIOSUUID"] = Val(std::move(fingerprint), 5);
  m["RAMSize"] = Val(int64_t{8192}, 3, "meminfo");
  m["CPUName"] = Err("no lscpu");
  return m;
}

// One collection gets an explicit time and one does not, covering both sources of a feature's
// CreatedAt.
TEST_F(PDIsTest, LoadedItemsCarryTheirFeatures) {
  const Time at = Time::FromDate(2026, 2, 1, 8, 0, 0, 500, 0, "UTC");
  auto timed = SaveItems("g1", {{"GuestLinux", "VM", VMFeatures("u1")}}, {}, at);
  auto untimed = SaveItems("g2", {{"VSphereVMData", "", VMFeatures("u2")}});

  std::map<std::string, ParsedDataItemPtr> got;
  ASSERT_TRUE(db_->LoadAllParsedDataItems(Background(), [&](const ParsedDataItemPtr& p) { got[p->ID] = p; }));
  ASSERT_EQ(got.size(), 2u);

  const auto& a = got.at(timed.pdis[0]->ID);
  EXPECT_EQ(a->RawDataItemID, timed.rdis[0]->ID);
  EXPECT_EQ(a->OriginalRawDataType, "GuestLinux");
  EXPECT_EQ(a->ParsedDataType, "VM");
  // Asset type "VM" is expected for this GuestLinux item parsed as "VM".
  EXPECT_EQ(a->AssetType, "VM");
  EXPECT_EQ(a->GetType(), "GuestLinux/VM");
  ASSERT_TRUE(a->URL);
  EXPECT_EQ(a->URL->String(), "csguest://g1");
  ASSERT_EQ(a->Features.size(), 3u);
  auto ram = a->Get(Background(), "RAMSize");
  ASSERT_TRUE(ram) << ram.error().Message();
  EXPECT_EQ(*(*ram)->Value.Get<int64_t>(), 8192);
  EXPECT_EQ((*ram)->Evidence, "meminfo");
  EXPECT_EQ((*ram)->Confidence, 3u);
  ASSERT_TRUE((*ram)->CreatedAt);
  EXPECT_TRUE((*ram)->CreatedAt->Equal(at));  // the collection time
  auto cpu = a->Get(Background(), "CPUName");
  ASSERT_FALSE(cpu);
  EXPECT_EQ(cpu.error().Message(), "no lscpu");
  EXPECT_EQ(*(*a->Get(Background(), "Fingerprint-BIOSUUID"))->Value.Get<std::string>(), "u1");

  // Without a collection time, features are as old as the collection row.
  const auto& b = got.at(untimed.pdis[0]->ID);
  // With an empty sub-type, the type is the raw type alone.
  EXPECT_EQ(b->GetType(), "VSphereVMData");
  auto bram = b->Get(Background(), "RAMSize");
  ASSERT_TRUE(bram && (*bram)->CreatedAt);
  EXPECT_TRUE((*bram)->CreatedAt->Equal(ParseStoreTime(CreatedAt(untimed.collection))));

  // By asset type.
  std::vector<std::string> dbs;
  // Neither saved item has asset type "Database", so nothing is handed over.
  ASSERT_TRUE(db_->LoadParsedDataItems(Background(), "Database", [&](const ParsedDataItemPtr& p) { dbs.push_back(p->ID); }));
  EXPECT_TRUE(dbs.empty());
}

// Overwrites the stored RAMSize value with bytes that fail to decrypt; every loader that reads
// that row then fails.
TEST_F(PDIsTest, AFeatureThatNoLongerDecryptsFailsEveryLoad) {
  auto s = SaveItems("g", {{"GuestLinux", "VM", VMFeatures("u")}});
  Exec(
      "UPDATE features SET value = X'87518CF4B7C4172300' || randomblob(30) "
      "WHERE feature_id = 'RAMSize'");
  int calls = 0;
  auto st = db_->LoadAllParsedDataItems(Background(), [&](const ParsedDataItemPtr&) { ++calls; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unable to decrypt data")) << st.error().Message();
  // The batch is mapped before any callback runs, so the callback never fires.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(db_->ParsedDataItems(Background(), {s.pdis[0]->ID}));
  auto page = db_->LoadCollectionPDIs(Background(), s.collection, 0, 10, "");
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Message().starts_with("db.LoadCollectionPDIs: unable to decrypt data"));
  // A feature that is not asked for is not read.
  EXPECT_TRUE(db_->FeaturesByIDs(Background(), {s.pdis[0]->ID}, {"CPUName"}));
}

// Inserts p0001 through p0249 on the saved raw item. Odd i gives asset type VM, which is 125
// items; with the saved VM that makes 126 VMs out of 250 items, read in batches of 100, 100 and
// 50.
TEST_F(PDIsTest, LoadsInBatchesOfAHundredInIDOrder) {
  auto s = SaveItems("g", {{"GuestLinux", "VM", VMFeatures("u")}});
  // 249 more items of the same raw item, each with one (plaintext) feature row.
  Exec(Sprintf(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 249) "
      "INSERT INTO parsed_data_items (id, rdi_id, parsed_data_type, asset_type, url) "
      "SELECT printf('p%%04d', i), '%s', 'VM', CASE WHEN i %% 2 THEN 'VM' ELSE 'Database' END, "
      "'null' FROM n;"
      "INSERT INTO features (pdi_id, feature_id, value, confidence) "
      "SELECT id, 'RAMSize', CAST('1' AS BLOB), 1 FROM parsed_data_items WHERE id LIKE 'p%%';",
      s.rdis[0]->ID));
  std::vector<std::string> ids;
  ASSERT_TRUE(db_->LoadAllParsedDataItems(Background(), [&](const ParsedDataItemPtr& p) {
    ids.push_back(p->ID);
    EXPECT_EQ(p->Features.size(), p->ID == s.pdis[0]->ID ? 3u : 1u);
  }));
  ASSERT_EQ(ids.size(), 250u);
  // Sorted order with no repeats shows the id cursor carries over between batches.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 250u);

  size_t vms = 0;
  ASSERT_TRUE(db_->LoadParsedDataItems(Background(), "VM", [&](const ParsedDataItemPtr& p) {
    EXPECT_EQ(p->AssetType, "VM");
    ++vms;
  }));
  EXPECT_EQ(vms, 126u);

  // A context cancelled during the first batch ends the call before the second is handed over.
  auto [ctx, cancel] = WithCancel(Background());
  size_t calls = 0;
  auto st = db_->LoadAllParsedDataItems(ctx, [&](const ParsedDataItemPtr&) {
    if (++calls == 50) cancel();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErr(st.error(), ErrCanceled())) << st.error().Message();
  EXPECT_EQ(calls, 100u);
}

// Three items share one raw item in collection "g"; the item in "other" must never be counted. For
// example, offset 2 with limit 2 leaves one item.
TEST_F(PDIsTest, LoadCollectionPDIs) {
  auto s = SaveItems("g", {{"GuestLinux", "VM", VMFeatures("u")},
                           {"GuestLinux", "TomcatServer", {}, 0},
                           {"GuestLinux", "Database", {}, 0}});
  SaveItems("other", {{"GuestLinux", "VM", VMFeatures("o")}});
  struct Case {
    int offset, limit;
    std::string asset_type;
    size_t want;
  } cases[] = {
      {0, 100, "", 3}, {0, 2, "", 2}, {2, 2, "", 1}, {3, 10, "", 0}, {50, 10, "", 0},
      {0, 100, "VM", 1}, {0, 1, "TomcatServer", 1}, {0, 100, "ESX", 0},
  };
  for (const Case& c : cases) {
    auto got = db_->LoadCollectionPDIs(Background(), s.collection, c.offset, c.limit, c.asset_type);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), c.want) << c.offset << " " << c.limit << " " << c.asset_type;
  }
  auto vm = db_->LoadCollectionPDIs(Background(), s.collection, 0, 1, "VM");
  ASSERT_EQ(vm->size(), 1u);
  const auto& p = (*vm)[0];
  EXPECT_EQ(p->ID, s.pdis[0]->ID);
  EXPECT_EQ(p->OriginalRawDataType, "");  // the raw item is not loaded
  auto ram = p->Get(Background(), "RAMSize");
  ASSERT_TRUE(ram);
  EXPECT_FALSE((*ram)->CreatedAt);
}

// Relations are stored parent to child, and the query reads them by target, so the VM's incoming
// parents are the vCenter and the ESX item.
TEST_F(PDIsTest, IncomingRelatedPDIs) {
  auto s = SaveItems("vc", {{"VCenterInfo", "", {}},
                            {"HostInfo", "", {}},
                            {"VSphereVMData", "", {}}},
                     {{0, 2, "VCenterOfVM"}, {1, 2, "ESXOfVM"}, {0, 1, "VCenterOfESX"}});
  auto vm = s.pdis[2];
  auto none = db_->IncomingRelatedPDIs(Background(), nullptr, {"VCenterOfVM"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "pdi is nil");

  struct Case {
    std::vector<std::string> types;
    ParsedDataItemPtr item;
    std::vector<std::string> want;
  } cases[] = {
      {{}, vm, {}},
      {{"VMOfTomcatServer"}, vm, {}},
      {{"ESXOfVM"}, vm, {s.pdis[1]->ID}},
      {{"VCenterOfVM", "ESXOfVM"}, vm, {s.pdis[0]->ID, s.pdis[1]->ID}},
      {{"VCenterOfESX"}, s.pdis[1], {s.pdis[0]->ID}},
  };
  for (const Case& c : cases) {
    auto got = db_->IncomingRelatedPDIs(Background(), c.item, c.types);
    ASSERT_TRUE(got) << got.error().Message();
    auto ids = IDs(*got);
    auto want = c.want;
    // Order is only fixed for a single type, so multi-type results are compared sorted.
    if (c.types.size() > 1) {
      std::sort(ids.begin(), ids.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(ids, want);
    for (const auto& p : *got) EXPECT_EQ(p->OriginalRawDataType, "");
  }
}

// "missing" is silently absent. BIOSName was never saved, the Tomcat item has no features, an
// empty feature list gives empty maps, and empty ids give an empty result.
TEST_F(PDIsTest, ParsedDataItemsAndFeaturesByIDs) {
  auto s = SaveItems("g", {{"GuestLinux", "VM", VMFeatures("u")},
                           {"GuestLinux", "TomcatServer", {}, 0}});
  const std::string vm = s.pdis[0]->ID, app = s.pdis[1]->ID;

  auto empty = db_->ParsedDataItems(Background(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto two = db_->ParsedDataItems(Background(), {vm, "missing", app});
  ASSERT_TRUE(two);
  auto ids = IDs(*two);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{vm, app};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  for (const auto& p : *two) EXPECT_EQ(p->OriginalRawDataType, "GuestLinux");

  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> features;
    std::map<std::string, std::vector<std::string>> want;
  } cases[] = {
      {{vm, app, "missing"}, {"RAMSize", "CPUName", "BIOSName"},
       {{vm, {"CPUName", "RAMSize"}}, {app, {}}}},
      {{vm}, {}, {{vm, {}}}},
      {{}, {"RAMSize"}, {}},
  };
  for (const Case& c : cases) {
    auto got = db_->FeaturesByIDs(Background(), c.ids, c.features);
    ASSERT_TRUE(got) << got.error().Message();
    std::map<std::string, std::vector<std::string>> keys;
    for (const auto& [id, m] : *got) keys[id] = m.FeatureIDs();
    EXPECT_EQ(keys, c.want);
  }
  auto got = db_->FeaturesByIDs(Background(), {vm}, {"RAMSize"});
  auto ram = got->at(vm).Get(Background(), "RAMSize");
  ASSERT_TRUE(ram);
  EXPECT_TRUE((*ram)->CreatedAt);
}

// The Tomcat item's fingerprints are an empty string and an error, so its entry stays empty. The
// expected map has no entry for the GenericAsset item.
TEST_F(PDIsTest, LoadAssetCorrelationData) {
  FeatureOrErrorMap empty_fp;
  empty_fp["Fingerprint-A"] = Val(std::string(""));
  empty_fp["Fingerprint-B"] = Err("failed");
  empty_fp["RAMSize"] = Val(int64_t{1});
  FeatureOrErrorMap generic;
  generic["Fingerprint-G"] = Val(std::string("g"));
  auto s = SaveItems("g",
                     {{"GuestLinux", "VM", VMFeatures("u1")},
                      {"GuestLinux", "TomcatServer", empty_fp, 0},
                      {"GenericAsset", "", generic},
                      {"VSphereVMData", "", VMFeatures("u2")}},
                     {{0, 3, "VCenterOfVM"}});
  // A self relation of the guest, and a parsed relation.
  Status st = db_->WithWriter([&](sqlite::Conn& c) -> Status {
    if (Status e = c.Exec("INSERT INTO raw_data_item_relations (source, target, type, is_extracted) "
                          "VALUES (?, ?, 'VMOfTomcatServer', 1)",
                          s.rdis[0]->ID, s.rdis[0]->ID);
        !e)
      return e;
    return c.Exec("INSERT INTO parsed_data_item_relations (source, target, type) VALUES (?, ?, ?)",
                  s.pdis[0]->ID, s.pdis[1]->ID, "VMOfTomcatServer");
  });
  ASSERT_TRUE(st) << st.error().Message();

  // VMOfTomcatServer matches the guest's self relation and pairs its VM and Tomcat items.
  // VCenterOfVM with an empty target type matches the VSphereVMData item, whose sub-type is empty.
  // ESXOfVM matches nothing.
  std::vector<dataaccess::RDIRelationMapping> mappings = {
      {"VMOfTomcatServer", "VM", "TomcatServer"},
      {"VCenterOfVM", "VM", ""},
      {"ESXOfVM", "ESX", "VM"},
  };
  // The read takes no write lock: it works while this thread holds the writer.
  auto writer = db_->Conn()->Writer();
  ASSERT_TRUE(writer);
  auto data = db_->LoadAssetCorrelationData(Background(), mappings, {"VMOfTomcatServer", "Other"});
  ASSERT_TRUE(data) << data.error().Message();

  std::map<std::string, std::vector<std::string>> fps;
  for (const auto& f : data->Fingerprints) {
    std::vector<std::string> v;
    for (const auto& fv : f.Fingerprints) v.push_back(fv.FeatureID + "=" + fv.Value);
    fps[f.AssetType + ":" + f.ID] = v;
  }
  EXPECT_EQ(fps, (std::map<std::string, std::vector<std::string>>{
                     {"VM:" + s.pdis[0]->ID, {"Fingerprint-BIOSUUID=u1"}},
                     {"TomcatServer:" + s.pdis[1]->ID, {}},
                     {"VM:" + s.pdis[3]->ID, {"Fingerprint-BIOSUUID=u2"}},
                 }));
  // Relations come back in mapping order: VMOfTomcatServer first, then VCenterOfVM.
  ASSERT_EQ(data->RDIRelations.size(), 2u);
  EXPECT_EQ(data->RDIRelations[0].SourcePDIID, s.pdis[0]->ID);
  EXPECT_EQ(data->RDIRelations[0].TargetPDIID, s.pdis[1]->ID);
  EXPECT_EQ(data->RDIRelations[0].Type, "VMOfTomcatServer");
  EXPECT_EQ(data->RDIRelations[1].SourcePDIID, s.pdis[0]->ID);
  EXPECT_EQ(data->RDIRelations[1].TargetPDIID, s.pdis[3]->ID);
  EXPECT_EQ(data->RDIRelations[1].Type, "VCenterOfVM");
  // The "Other" type has no stored rows, so only one parsed relation comes back.
  ASSERT_EQ(data->PDIRelations.size(), 1u);
  EXPECT_EQ(data->PDIRelations[0].Type, "VMOfTomcatServer");
}

// Only items parsed as "VM" count, so the Database item in "a" is left out; the expectations carry
// no BIOSName row.
TEST_F(PDIsTest, FeaturesStatistics) {
  auto stats = db_->FeaturesStatistics(Background());
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->empty());

  FeatureOrErrorMap ram_err;
  ram_err["RAMSize"] = Err("dmidecode failed");
  FeatureOrErrorMap ram_ok;
  ram_ok["RAMSize"] = Val(int64_t{1});
  ram_ok["BIOSName"] = dataitem::NewFeaturesOrError(nullptr, features::NewErrorFeatureDataMissing("BIOSName"));
  SaveItems("a", {{"GuestLinux", "VM", ram_err}, {"GuestLinux", "Database", ram_ok, 0}});
  SaveItems("b", {{"VSphereVMData", "VM", ram_ok}});
  auto rows = [&] {
    std::vector<std::string> out;
    auto got = db_->FeaturesStatistics(Background());
    EXPECT_TRUE(got);
    for (const auto& r : *got)
      out.push_back(Sprintf("%s %s %d %d", r.FeatureID, r.RDIType, r.ErrorCount, r.SuccessCount));
    return out;
  };
  EXPECT_EQ(rows(), (std::vector<std::string>{"RAMSize GuestLinux 1 0", "RAMSize VSphereVMData 0 1"}));
  SaveItems("c", {{"GuestLinux", "VM", ram_ok}});
  // A third GuestLinux VM with a stored RAMSize raises that row's success count from 0 to 1.
  EXPECT_EQ(rows(), (std::vector<std::string>{"RAMSize GuestLinux 1 1", "RAMSize VSphereVMData 0 1"}));

  // Three raw items, since "a" shares one raw item between its two entries; four parsed items, two
  // from "a" and one each from "b" and "c".
  EXPECT_EQ(*db_->RDICount(Background()), 3);
  EXPECT_EQ(*db_->PDICount(), 4);
}

}  // namespace
}  // namespace kavet::sqlite
