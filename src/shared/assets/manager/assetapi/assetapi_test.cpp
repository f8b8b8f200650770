/*
 * Tests for asset correlation. They check the ID hash helpers on fixed values, then save
 * hand-built cases into a collection store through its writers, run GetAllAssets through
 * SORVIDALReaderView, and compare the assets and relations it returns, rendered as text, with each
 * case's expectations. Further tests check that asset IDs stay the same when item IDs and save
 * order are permuted, that a real collection of this machine saved twice gives one VM, that faulty
 * tables produce errors, and that a store error comes back unchanged. Every CorrelationTest case
 * empties the store tables before it saves.
 */
#include "shared/assets/manager/assetapi/assetapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "base/uuid.h"
#include "scripts/scripts.h"
#include "service/components.h"
#include "shared/assets/manager/assetmanager.h"
#include "shared/collect/ssh/url/url.h"

#include "shared/assets/manager/assetapi/assetapi_internal.h"
#include "shared/dataaccess/interface.h"
#include "shared/dataaccess/sqlite/collection_testutil_test.h"

namespace kavet::assetapi {
namespace {

using sqlite::testing::B;
using sqlite::testing::Guest;
using sqlite::testing::Val;

// With b left empty, the ID depends on a alone, and because hashTwo digests the plain
// concatenation, ID("ab", "c") must equal ID("abc"), which the test below asserts.
std::string ID(std::string_view a, std::string_view b = "") { return hashToAssetID(hashTwo(a, b)); }

TEST(AssetIDHash, KnownValuesAndForm) {
  EXPECT_EQ(ID("abc"), "9uyy2byqcnb85e1heq7andlx7");
  EXPECT_EQ(ID("ab", "c"), "9uyy2byqcnb85e1heq7andlx7");
  EXPECT_EQ(ID("02:00:5e:10:00:01"), "eu4mrpbpu6gl2gt7vy46gvswv");
  // A zero digest has no base-36 digits, so all 25 characters are the left padding.
  EXPECT_EQ(hashToAssetID(0), std::string(25, '0'));
  // 35 is the last single base-36 digit, so it renders as 'z' after 24 padding zeros.
  EXPECT_EQ(hashToAssetID(35), std::string(24, '0') + "z");
  // The largest digest fills the 25 characters exactly.
  EXPECT_EQ(hashToAssetID(~static_cast<unsigned __int128>(0)), "f5lxx1zz5pnorynqglhzmsp33");
  std::vector<std::string> a = {"c", "ab"}, b = {"ab", "c"};
  EXPECT_EQ(hashManyUnordered(a), hashManyUnordered(b));
  EXPECT_EQ(a, b);  // sorted in place
  // After sorting, {"ab", "c"} concatenates to "abc", so the digest equals hashTwo of "abc"
  // followed by nothing.
  EXPECT_EQ(hashManyUnordered(a), hashTwo("abc", ""));
}

// One stored parsed item of a case: items with the same `rdi` share a raw item.
struct Item {
  // rdt is passed as the type of the raw item and pdt as the type of the parsed item; name keys
  // the item in the test maps and in the raw item's URL.
  std::string name, rdt, pdt;
  // Each pair becomes one feature of the parsed item; Save also adds RAMSize to every item.
  std::vector<std::pair<std::string, std::string>> fps;
  std::string rdi;  // empty: a raw item of its own
};
// src and dst are item names from the same case; type is the relation type string handed to the
// store.
struct Rel {
  std::string src, dst, type;
};

// Each Save call uses a new host name ("h1", "h2", ...), so every call is stored as a separate
// collection.
class CorrelationTest : public sqlite::testing::CollectionStoreTest {
 protected:
  // Saves the items in one collection with the store's writers; `ids` gives each item's ID
  // ("p-<name>" by default). Returns name -> item ID.
  std::map<std::string, std::string> Save(const std::vector<Item>& items,
                                          const std::vector<Rel>& rdiRels,
                                          const std::vector<Rel>& pdiRels,
                                          std::map<std::string, std::string> ids = {}) {
    std::map<std::string, std::string> out;
    // Incrementing first makes the host names unique across calls within one fixture.
    std::string host = "h" + std::to_string(++saves_);
    Status st = db_->SaveCollection(
        Background(), Guest(host), collect::Config("SSH", host),
        [&](dataaccess::CollectSink& sink) -> Status {
          // These maps are keyed by item name, so items that share a raw item hold the same raw
          // item pointer and the same sink.
          std::map<std::string, dataitem::RawDataItemPtr> rdis;       // by item name
          std::map<std::string, std::shared_ptr<dataaccess::ExtractionSink>> sinks;
          std::map<std::string, dataitem::ParsedDataItemPtr> pdis;
          // The first item saved under a key creates the raw item. Later items with that key reuse
          // its raw item and sink, so their parsed items hang off one raw item.
          std::map<std::string, std::string> rdiOwner;  // rdi key -> first item name
          for (const Item& it : items) {
            std::string key = it.rdi.empty() ? it.name : it.rdi;
            if (auto o = rdiOwner.find(key); o != rdiOwner.end()) {
              rdis[it.name] = rdis[o->second];
              sinks[it.name] = sinks[o->second];
            } else {
              auto rdi = dataitem::NewRawDataItem(Guest(host, it.name), it.rdt, B("x"));
              std::vector<dataitem::RawDataItemRelation> rr;
              // A raw relation is saved only when its source was saved earlier in `items`. A
              // source listed later is skipped silently, so callers must put parents before
              // children.
              for (const Rel& r : rdiRels) {
                if (r.dst != it.name || !rdis.count(r.src)) continue;
                rr.push_back(dataitem::NewRawDataItemRelation(rdis[r.src], rdi, r.type));
              }
              // The sink returned here is the only way to save parsed items and self relations for
              // this raw item.
              auto es = sink.SaveRDI(Background(), *rdi, rr);
              if (!es) return es.error();
              rdiOwner[key] = it.name;
              rdis[it.name] = rdi;
              sinks[it.name] = *es;
            }
            dataitem::FeatureOrErrorMap m;
            for (const auto& [f, v] : it.fps) m[f] = Val(v);
            // RAMSize is set after the case's pairs, so it overwrites any RAMSize a case gives.
            m["RAMSize"] = Val(int64_t{1024});
            auto pdi = dataitem::NewParsedDataItem(*rdis[it.name], it.pdt, m);
            if (!pdi) return pdi.error();
            auto idIt = ids.find(it.name);
            (*pdi)->ID = idIt != ids.end() ? idIt->second : "p-" + it.name;
            if (Status s = sinks[it.name]->SavePDI(Background(), **pdi); !s) return s;
            pdis[it.name] = *pdi;
            out[it.name] = (*pdi)->ID;
          }
          // Relations between different raw items were already saved with SaveRDI. Only those
          // whose ends share one raw item are saved here, as self relations on that raw item's
          // sink.
          for (const Rel& r : rdiRels) {
            if (rdis.at(r.src) != rdis.at(r.dst)) continue;
            if (Status s = sinks[r.src]->SaveSelfRDIRelation(Background(), r.type); !s) return s;
          }
          // A parsed relation is saved through the sink of its target's raw item. at() throws if a
          // case names an unknown item.
          for (const Rel& r : pdiRels) {
            auto rel = dataitem::NewParsedDataItemRelation(pdis.at(r.src), pdis.at(r.dst), r.type);
            if (Status s = sinks[r.dst]->SavePDIRelation(Background(), rel); !s) return s;
          }
          return Ok();
        });
    // A failure here is only recorded, so the caller still gets the names saved before the error.
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  // A fresh view over the fixture's store on each call.
  Result<std::vector<asset::AssetPtr>> Assets() {
    SORVIDALReaderView view(*db_);
    return GetAllAssets(Background(), view);
  }

  int saves_ = 0;
};

// Each expected asset: "Type name name... id" where id is "=value" (hashTwo of the value),
// "=value@name" (hashTwo of the value and the ID of the asset holding item `name`) or "*"
// (hashManyUnordered of the item IDs). Relations: "from>Type>to" by the assets' first names.
struct Case {
  const char* name;
  std::vector<Item> items;
  std::vector<Rel> rdiRels;
  std::vector<Rel> pdiRels;
  std::vector<std::string> assets;
  std::vector<std::string> relations;
};

// A guest scan: raw type GuestLinux, parsed type VM. With an empty rdi the item gets its own raw
// item, keyed by its name.
Item Guest_(std::string name, std::vector<std::pair<std::string, std::string>> fps,
            std::string rdi = "") {
  return {std::move(name), "GuestLinux", "VM", std::move(fps), std::move(rdi)};
}
// A parsed item of type pdt on a guest raw item. A non-empty rdi must equal the rdi of a Guest_
// item listed earlier, so that both share one raw item.
Item OnGuest(std::string name, std::string pdt, std::string rdi,
             std::vector<std::pair<std::string, std::string>> fps) {
  return {std::move(name), "GuestLinux", std::move(pdt), std::move(fps), std::move(rdi)};
}
// An item on its own raw item of type rdt; the cases vary the raw type and give no parsed type.
Item Inventory(std::string name, std::string rdt,
               std::vector<std::pair<std::string, std::string>> fps) {
  return {std::move(name), std::move(rdt), "", std::move(fps), ""};
}

const std::string P = "Fingerprint-PlatformVMID", N = "Fingerprint-NICs",
                  S = "Fingerprint-SMBIOSUUID", MORef = "Fingerprint-MORef",
                  VC = "Fingerprint-PlatformVCUUID", TD = "Fingerprint-TomcatServerDirectory",
                  SW = "Fingerprint-InstalledSoftwareName";

TEST_F(CorrelationTest, GroupingIDsAndRelations) {
  // In "shared values outside the asset fall back to the item IDs", x shares PlatformVMID "a" with
  // y and NICs "n" with z. Its two fingerprints differ from each of them, so x stays a VM of its
  // own. Neither of its values belongs to x alone, so its ID is expected from the hash of its item
  // IDs.
  const std::vector<Case> cases = {
      {"empty store", {}, {}, {}, {}, {}},
      {"two scans of one machine form one VM",
       {Guest_("a", {{S, "s1"}, {N, "n1"}}), Guest_("b", {{S, "s1"}, {N, "n1"}})},
       {}, {}, {"VM a b =n1"}, {}},
      {"different PlatformVMIDs keep equal NICs apart",
       {Guest_("x", {{N, "n"}, {P, "a"}}), Guest_("y", {{N, "n"}, {P, "b"}})},
       {}, {}, {"VM x =a", "VM y =b"}, {}},
      {"a third item bridges and merges them",
       {Guest_("x", {{N, "n"}, {P, "a"}}), Guest_("y", {{N, "n"}, {P, "b"}}),
        Guest_("z", {{N, "n"}})},
       {}, {}, {"VM x y z =n"}, {}},
      {"conflict only against the candidate met, a feature one side lacks is none",
       {Guest_("x", {{N, "n"}, {P, "a"}}), Guest_("y", {{N, "n"}}),
        Guest_("z", {{N, "n"}, {P, "b"}})},
       {}, {}, {"VM x y z =n"}, {}},
      {"equal PlatformVMID with different NIC lists stays two",
       {Guest_("x", {{P, "a"}, {N, "n1"}}), Guest_("y", {{P, "a"}, {N, "n2"}})},
       {}, {}, {"VM x =n1", "VM y =n2"}, {}},
      {"shared values outside the asset fall back to the item IDs",
       {Guest_("x", {{P, "a"}, {N, "n"}}), Guest_("y", {{P, "a"}, {N, "m"}}),
        Guest_("z", {{P, "c"}, {N, "n"}})},
       {}, {}, {"VM x *", "VM y =m", "VM z =c"}, {}},
      {"equal values through different fingerprints give equal IDs",
       {Guest_("x", {{S, "v"}}), Guest_("y", {{P, "v"}})}, {}, {}, {"VM x =v", "VM y =v"}, {}},
      {"items without a valid fingerprint join nothing",
       {Guest_("x", {}), OnGuest("t", "TomcatServer", "", {{TD, "/opt/t"}})},
       {}, {}, {}, {}},
      {"parent-bound: one directory on two VMs is two servers, relations on each",
       {Guest_("v1", {{S, "s1"}}, "g1"), OnGuest("t1", "TomcatServer", "g1", {{TD, "/opt/t"}}),
        Guest_("v2", {{S, "s2"}}, "g2"), OnGuest("t2", "TomcatServer", "g2", {{TD, "/opt/t"}})},
       {{"v1", "t1", "VMOfTomcatServer"}, {"v2", "t2", "VMOfTomcatServer"}},
       {},
       {"VM v1 =s1", "VM v2 =s2", "TomcatServer t1 =/opt/t@v1", "TomcatServer t2 =/opt/t@v2"},
       {"v1>VMOfTomcatServer>t1", "v1>InventoryParent>t1", "v2>VMOfTomcatServer>t2",
        "v2>InventoryParent>t2"}},
      {"parent-bound: two scans of one VM give one server; relations not de-duplicated",
       {Guest_("v1", {{S, "s1"}}, "g1"), OnGuest("t1", "TomcatServer", "g1", {{TD, "/opt/t"}}),
        Guest_("v2", {{S, "s1"}}, "g2"), OnGuest("t2", "TomcatServer", "g2", {{TD, "/opt/t"}})},
       {{"v1", "t1", "VMOfTomcatServer"}, {"v2", "t2", "VMOfTomcatServer"}},
       {},
       {"VM v1 v2 =s1", "TomcatServer t1 t2 =/opt/t@v1"},
       {"v1>VMOfTomcatServer>t1", "v1>InventoryParent>t1", "v1>VMOfTomcatServer>t1",
        "v1>InventoryParent>t1"}},
      {"a server whose VM is in no asset has no asset",
       {Guest_("v1", {}, "g1"), OnGuest("t1", "TomcatServer", "g1", {{TD, "/opt/t"}})},
       {{"v1", "t1", "VMOfTomcatServer"}}, {}, {}, {}},
      {"inventory mappings: parents from VCenterOf, none from ESXOfVM, software parent only",
       {Inventory("vc", "VCenterInfo", {{VC, "vcu"}}), Inventory("esx", "HostInfo", {{MORef, "host-1"}}),
        Inventory("vm", "VSphereVMData", {{P, "vmid"}}),
        Guest_("g", {{P, "vmid"}}, "gr"), OnGuest("sw", "InstalledSoftware", "gr", {{SW, "nginx"}})},
       {{"vc", "esx", "VCenterOfESX"}, {"esx", "vm", "ESXOfVM"}, {"vc", "vm", "VCenterOfVM"},
        {"g", "sw", "VMOfInstalledSoftware"}},
       {},
       {"VCenter vc =vcu", "ESX esx =host-1@vc", "VM g vm =vmid", "InstalledSoftware sw =nginx@g"},
       {"vc>VCenterOfESX>esx", "vc>InventoryParent>esx", "esx>ESXOfVM>g", "vc>VCenterOfVM>g",
        "vc>InventoryParent>g", "g>InventoryParent>sw"}},
      {"parsed-item relations set the parent after raw-item ones",
       {Inventory("vc1", "VCenterInfo", {{VC, "u1"}}), Inventory("vc2", "VCenterInfo", {{VC, "u2"}}),
        Inventory("esx", "HostInfo", {{MORef, "host-1"}})},
       {{"vc1", "esx", "VCenterOfESX"}},
       {{"vc2", "esx", "VCenterOfESX"}},
       {"VCenter vc1 =u1", "VCenter vc2 =u2", "ESX esx =host-1@vc2"},
       {"vc1>VCenterOfESX>esx", "vc1>InventoryParent>esx", "vc2>VCenterOfESX>esx",
        "vc2>InventoryParent>esx"}},
      {"a relation inside one asset is a self relation",
       {Inventory("vc", "VCenterInfo", {{VC, "u"}}), Inventory("e1", "HostInfo", {{MORef, "h"}}),
        Inventory("e2", "HostInfo", {{MORef, "h"}})},
       {{"vc", "e1", "VCenterOfESX"}, {"vc", "e2", "VCenterOfESX"}},
       {{"e1", "e2", "ESXOfVM"}},
       {"VCenter vc =u", "ESX e1 e2 =h@vc"},
       {"vc>VCenterOfESX>e1", "vc>InventoryParent>e1", "vc>VCenterOfESX>e1",
        "vc>InventoryParent>e1", "e1>ESXOfVM>e1"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case.
    Exec("DELETE FROM parsed_data_item_relations; DELETE FROM raw_data_item_relations; "
         "DELETE FROM features; DELETE FROM parsed_data_items; DELETE FROM raw_data_items;");
    auto ids = Save(c.items, c.rdiRels, c.pdiRels);
    std::map<std::string, std::string> names;  // item ID -> name
    // Reverse map, so the asset item IDs can be shown by case names.
    for (const auto& [n, id] : ids) names[id] = n;

    auto got = Assets();
    ASSERT_TRUE(got) << got.error().Message();
    std::map<std::string, const asset::Asset*> byName;  // item name -> its asset
    for (const auto& a : *got)
      for (const auto& p : a->PDIIDs) byName[names.at(p)] = a.get();
    // Expected relations name each asset by its first item, so a merged VM "v1 v2" is written as
    // "v1".
    auto firstName = [&](const asset::Asset* a) { return names.at(a->PDIIDs.front()); };

    std::vector<std::string> gotAssets, wantAssets;
    for (const auto& a : *got) {
      std::string line = a->Type;
      for (const auto& p : a->PDIIDs) line += " " + names.at(p);
      gotAssets.push_back(line + " " + a->ID);
    }
    // Each expectation splits at its last space into "Type name..." and the ID form, which is then
    // turned into the expected ID.
    for (const std::string& w : c.assets) {
      auto sp = w.rfind(' ');
      std::string head = w.substr(0, sp), form = w.substr(sp + 1), id;
      // For "VM x *", the names after the type are mapped to their saved IDs and hashed unordered.
      // The sort inside hashManyUnordered makes member order irrelevant.
      if (form == "*") {
        std::vector<std::string> pdis;
        std::string rest = head.substr(head.find(' ') + 1);
        // Using <= lets the final token, which has no trailing space, be taken when find returns
        // npos; i then passes the size and the loop stops.
        for (size_t i = 0; i <= rest.size();) {
          size_t j = rest.find(' ', i);
          if (j == std::string::npos) j = rest.size();
          pdis.push_back(ids.at(rest.substr(i, j - i)));
          i = j + 1;
        }
        id = hashToAssetID(hashManyUnordered(pdis));
      } else if (auto at = form.find('@'); at != std::string::npos) {
        const asset::Asset* parent = byName[form.substr(at + 1)];
        id = ID(form.substr(1, at - 1), parent ? parent->ID : "?");
      } else {
        id = ID(form.substr(1));
      }
      wantAssets.push_back(head + " " + id);
    }
    // Within one type the order is free; the types come in assetOrder.
    std::vector<std::string> gotTypes, order;
    for (const auto& a : *got) gotTypes.push_back(a->Type);
    const auto& ao = internal::DefaultTables().assetOrder;
    // Types are compared by their position in assetOrder. A type missing from assetOrder takes the
    // end position and must therefore come last.
    EXPECT_TRUE(std::is_sorted(gotTypes.begin(), gotTypes.end(), [&](auto& x, auto& y) {
      return std::find(ao.begin(), ao.end(), x) < std::find(ao.begin(), ao.end(), y);
    }));
    // Only the multiset of lines is compared, since the order within a type is free.
    std::sort(gotAssets.begin(), gotAssets.end());
    std::sort(wantAssets.begin(), wantAssets.end());
    EXPECT_EQ(gotAssets, wantAssets);

    std::vector<std::string> rels;
    // Every outgoing relation must name its holder as Source and also appear in the target's
    // IncomingRelations.
    for (const auto& a : *got) {
      for (const auto& r : a->OutgoingRelations) {
        EXPECT_EQ(r->Source, a.get());
        rels.push_back(firstName(r->Source) + ">" + r->Type + ">" + firstName(r->Target));
        // Held by both ends.
        const auto& in = r->Target->IncomingRelations;
        EXPECT_NE(std::find(in.begin(), in.end(), r), in.end());
      }
    }
    std::vector<std::string> want = c.relations;
    // Sorted vectors, not sets, are compared, so duplicate relations count; the "not
    // de-duplicated" case relies on this.
    std::sort(rels.begin(), rels.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rels, want);
  }
}

TEST_F(CorrelationTest, GetRelatedAssetsFollowsTypeAndDirection) {
  Save({Inventory("vc", "VCenterInfo", {{VC, "u"}}), Inventory("esx", "HostInfo", {{MORef, "h"}}),
        Inventory("vm", "VSphereVMData", {{P, "p"}})},
       {{"vc", "esx", "VCenterOfESX"}, {"esx", "vm", "ESXOfVM"}, {"vc", "vm", "VCenterOfVM"}}, {});
  auto got = Assets();
  ASSERT_TRUE(got) << got.error().Message();
  // With one asset of each type, the indices follow assetOrder: VCenter, then ESX, then VM.
  ASSERT_EQ(got->size(), 3u);
  const asset::Asset& vc = *(*got)[0];
  const asset::Asset& esx = *(*got)[1];
  const asset::Asset& vm = *(*got)[2];
  // The VM's inventory parent is the vCenter through VCenterOfVM; ESXOfVM adds a typed relation
  // but no parent.
  EXPECT_EQ(vm.GetRelatedAssets("InventoryParent", "Incoming"), std::vector<asset::Asset*>{(*got)[0].get()});
  EXPECT_EQ(vm.GetRelatedAssets("ESXOfVM", "Incoming"), std::vector<asset::Asset*>{(*got)[1].get()});
  EXPECT_TRUE(vm.GetRelatedAssets("ESXOfVM", "Outgoing").empty());
  EXPECT_EQ(vc.GetRelatedAssets("VCenterOfVM", "Outgoing"), std::vector<asset::Asset*>{(*got)[2].get()});
  EXPECT_EQ(esx.GetRelatedAssets("InventoryParent", "Incoming"),
            std::vector<asset::Asset*>{(*got)[0].get()});

  // The asset's own feature view reads its items from the store.
  auto fg = vm.GetFeatureGetter(Background(), *db_);
  ASSERT_TRUE(fg) << fg.error().Message();
  auto p = (*fg)->Get(Background(), P);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*(*p)->Value.Get<std::string>(), "p");
}

// The same machines under permuted item IDs, saved in shuffled order, get the same asset IDs.
TEST_F(CorrelationTest, IDsDoNotDependOnItemIDsOrLoadOrder) {
  std::vector<Item> items;
  std::vector<Rel> rdiRels;
  for (int v = 0; v < 3; ++v) {
    std::string vc = "vc" + std::to_string(v);
    items.push_back(Inventory(vc, "VCenterInfo", {{VC, "vcu" + std::to_string(v)}}));
  }
  // ESX i has MORef host-(i%2) under vCenter i%3. Since the ESX ID includes the parent's ID, the
  // 12 hosts form 6 distinct (vCenter, MORef) pairs, so 6 ESX assets result.
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    std::string vc = "vc" + std::to_string(i % 3);
    items.push_back(Inventory("esx" + n, "HostInfo", {{MORef, "host-" + std::to_string(i % 2)}}));
    rdiRels.push_back({vc, "esx" + n, "VCenterOfESX"});
    // The inventory VM shares PlatformVMID with gb and NICs with ga and gb, so the three items of
    // each machine merge into one VM.
    items.push_back(Inventory("vm" + n, "VSphereVMData", {{P, "vm-" + n}, {N, "mac" + n}}));
    rdiRels.push_back({vc, "vm" + n, "VCenterOfVM"});
    // Two guest scans per machine, one without the platform ID.
    items.push_back(Guest_("ga" + n, {{N, "mac" + n}, {S, "bios" + n}}, "gra" + n));
    items.push_back(Guest_("gb" + n, {{N, "mac" + n}, {P, "vm-" + n}}, "grb" + n));
    // t and u sit on the two guest scans of one machine. Once those scans merge, the shared
    // directory gives one server per machine, 12 in total.
    items.push_back(OnGuest("t" + n, "TomcatServer", "gra" + n, {{TD, "/opt/tomcat"}}));
    items.push_back(OnGuest("u" + n, "TomcatServer", "grb" + n, {{TD, "/opt/tomcat"}}));
    rdiRels.push_back({"ga" + n, "t" + n, "VMOfTomcatServer"});
    rdiRels.push_back({"gb" + n, "u" + n, "VMOfTomcatServer"});
  }
  auto run = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Item> order = items;
    std::vector<Rel> rels = rdiRels;
    // Parents are saved before their children so the raw relations can name them.
    std::vector<Item> parents, children;
    // The VCenterInfo items go first, so every raw relation from a vCenter finds its source
    // already saved.
    for (auto& it : order) (it.rdt == "VCenterInfo" ? parents : children).push_back(it);
    std::shuffle(children.begin(), children.end(), rng);
    // Keep items that share a raw item together, owner first.
    std::stable_sort(children.begin(), children.end(),
                     [](const Item& a, const Item& b) { return a.pdt == "VM" && b.pdt != "VM"; });
    parents.insert(parents.end(), children.begin(), children.end());
    std::vector<std::string> idPool;
    // The pool holds one ID per item, "id-0000" upward, and is then shuffled, so each run assigns
    // the item IDs differently.
    for (size_t i = 0; i < parents.size(); ++i) idPool.push_back(Sprintf("id-%04d", i));
    std::shuffle(idPool.begin(), idPool.end(), rng);
    std::map<std::string, std::string> ids;
    for (size_t i = 0; i < parents.size(); ++i) ids[parents[i].name] = idPool[i];
    Exec("DELETE FROM parsed_data_item_relations; DELETE FROM raw_data_item_relations; "
         "DELETE FROM features; DELETE FROM parsed_data_items; DELETE FROM raw_data_items;");
    auto saved = Save(parents, rels, {}, ids);
    std::map<std::string, std::string> names;
    for (const auto& [n, id] : saved) names[id] = n;
    auto got = Assets();
    EXPECT_TRUE(got) << got.error().Message();
    // Members go into a set by name and lines into a set, so the result ignores member order,
    // asset order and the random item IDs.
    std::set<std::string> out;
    for (const auto& a : *got) {
      std::set<std::string> members;
      for (const auto& p : a->PDIIDs) members.insert(names.at(p));
      std::string line = a->Type + " " + a->ID + ":";
      for (const auto& m : members) line += " " + m;
      out.insert(line);
    }
    return out;
  };
  auto first = run(1);
  // 3 vCenters, 6 ESX hosts, 12 VMs and 12 Tomcat servers give 33 assets.
  EXPECT_EQ(first.size(), 3u + 6u + 12u + 12u);  // vCenters, ESX hosts by vCenter and MORef, VMs, servers
  for (uint32_t seed : {2u, 3u, 4u}) EXPECT_EQ(run(seed), first) << "seed " << seed;
}

// The output of a shell command, trailing white space removed; nullopt when it fails.
std::optional<std::string> Output(const std::string& cmd) {
  // popen runs cmd through the shell and reads its standard output.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero exit status discards any output that was read.
  if (::pclose(p) != 0) return std::nullopt;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// This machine, collected by the embedded script in the launcher's guest mode and saved twice
// as a collection saves it, is one VM named by its card's MAC.
TEST_F(CorrelationTest, ThisMachineCollectedTwiceIsOneVM) {
  const std::string launcher = std::string(KAVET_SOURCE_DIR) + "/scripts/netns-run.sh";
  // A unique directory, so concurrent runs do not share the script or the archive.
  const std::string dir = (std::filesystem::temp_directory_path() / ("kavet-corr-" + NewUUID())).string();
  std::filesystem::create_directories(dir);
  // The directory is removed on every exit from the test, including skips and failed asserts;
  // removal errors are ignored through the error_code overload.
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  std::ofstream(dir + "/c.sh") << scripts::LinuxCollectScript();
  auto mac = Output("'" + launcher + "' --print-guest-mac");
  // Output is discarded; only the exit code and the archive file are checked.
  const int rc = std::system(("'" + launcher + "' --guest bash '" + dir + "/c.sh' --output '" + dir +
                              "/a.tar' --skip-print-file-location >/dev/null 2>&1")
                                 .c_str());
  // Missing guest mode skips the test, except when CI is "true", where it fails instead.
  if (!mac || rc != 0) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "the launcher's guest mode is not available";
    GTEST_SKIP() << "needs the guest mode of scripts/netns-run.sh (root, veth)";
  }
  std::ifstream in(dir + "/a.tar", std::ios::binary);
  const std::string tar((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(tar.empty());

  service::RegisterComponents();
  // The same archive is saved twice, each time with a new fingerprint UUID and its own sink,
  // giving two parsed VM items from one machine.
  for (int i = 0; i < 2; ++i) {
    auto url = std::make_shared<sshurl::URL>();
    url->ServerHost = "guest";
    auto chain = asseturl::NewMultiPartURL(url);
    auto rdi = dataitem::NewRawDataItem(chain, dataitem::kGuestLinux, Bytes(tar.begin(), tar.end()));
    assetmanager::dbCollectSink sink(*db_, chain, "SSH");
    Status st = sink.WithFingerprint(Background(), NewUUID(),
                                     [&](collect::FingerprintedCollectSink& s) -> Status {
                                       s.AddRDI(Background(), rdi, {});
                                       return Ok();
                                     });
    ASSERT_TRUE(st) << st.error().Message();
  }
  auto got = Assets();
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<const asset::Asset*> vms;
  for (const auto& a : *got)
    if (a->Type == "VM") vms.push_back(a.get());
  ASSERT_EQ(vms.size(), 1u);
  EXPECT_EQ(vms[0]->PDIIDs.size(), 2u);
  // The expected ID is hashTwo of the MAC followed by an empty string.
  EXPECT_EQ(vms[0]->ID, ID(*mac));
}

TEST_F(CorrelationTest, ProgrammingErrorsOfTheTables) {
  Save({Guest_("x", {{P, "a"}})}, {}, {});
  SORVIDALReaderView view(*db_);

  // Copies of the default tables are changed, so DefaultTables itself stays untouched for the
  // other tests.
  internal::Tables noOrder = internal::DefaultTables();
  // The stored item is a VM, so removing VM from assetOrder must yield this exact error.
  std::erase(noOrder.assetOrder, "VM");
  auto got = internal::GetAllAssets(Background(), view, noOrder);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "assetType VM not found in assetOrder");

  internal::Tables noIDs = internal::DefaultTables();
  noIDs.orderOfFingerprintsToUseForAssetID.erase("VM");
  got = internal::GetAllAssets(Background(), view, noIDs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "missing entry in orderOfFingerprintsToUseForAssetID for assetType VM");
}

// Records the mappings and types it is asked for, then fails as a store would.
class FailingReader : public DALReader {
 public:
  Result<dataaccess::AssetCorrelationData> LoadAssetCorrelationData(
      const Context&, const std::vector<dataaccess::RDIRelationMapping>& m,
      const std::vector<std::string>& t) override {
    mappings = m;
    types = t;
    // %w wraps the inner error, so the message reads "DB.LoadAssetCorrelationData: disk I/O
    // error".
    return Errorf("DB.LoadAssetCorrelationData: %w", NewError("disk I/O error"));
  }
  std::vector<dataaccess::RDIRelationMapping> mappings;
  std::vector<std::string> types;
};

TEST(GetAllAssets, StoreErrorIsReturnedUnchangedAndTablesAreAskedFor) {
  FailingReader r;
  auto got = GetAllAssets(Background(), r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "DB.LoadAssetCorrelationData: disk I/O error");
  // These counts are the entries the built-in tables pass to the store, even though the call
  // fails.
  EXPECT_EQ(r.mappings.size(), 9u);
  EXPECT_EQ(r.types.size(), 8u);
  for (const auto& m : r.mappings) {
    // The mapping names the parsed types at each end of VMOfInstalledSoftware.
    if (m.RelationType == "VMOfInstalledSoftware") {
      EXPECT_EQ(m.SourcePDIType, "VM");
      EXPECT_EQ(m.TargetPDIType, "InstalledSoftware");
    }
    if (m.RelationType == "ESXOfVM") {
      EXPECT_EQ(m.SourcePDIType + m.TargetPDIType, "");
    }
  }
}

}  // namespace
}  // namespace kavet::assetapi
