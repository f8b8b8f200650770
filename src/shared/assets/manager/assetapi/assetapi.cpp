/*
 * Groups the loaded parsed data items into assets and links the assets, for GetAllAssets. The
 * reader's correlation data is indexed into one record per item, each item's parent is taken from
 * relations whose mapping includes the inventory parent type, and items are then grouped type by
 * type in assetOrder: an item joins, or merges, the assets of earlier items that share a
 * fingerprint without a conflicting one. Each asset then gets a 25-character base-36 ID hashed
 * from a fingerprint only it holds or from its sorted item IDs. Item relations become asset
 * relations last.
 */
#include "shared/assets/manager/assetapi/assetapi.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "shared/assets/manager/assetapi/assetapi_internal.h"
#include "shared/dataaccess/interface.h"

namespace kavet::assetapi {

using internal::Tables;

namespace {

// Asset IDs are base-36 digits left-padded with zeros to this length; since 36^25 exceeds 2^128,
// no 128-bit digest needs more digits.
constexpr int assetIDBase = 36;
constexpr size_t assetIDLength = 25;

// Every digest of hashTwo and hashManyUnordered starts from this offset, and fnvAdd multiplies by
// the prime once per byte.
constexpr unsigned __int128 kFNVOffset =
    (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
constexpr unsigned __int128 kFNVPrime = (static_cast<unsigned __int128>(1) << 88) + 0x13B;

// Xors each byte in and then multiplies, so both the order of bytes and the order of the strings
// fed in change the result.
void fnvAdd(unsigned __int128& h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFNVPrime;
  }
}

// Built once, through DefaultTables.
Tables makeDefaultTables() {
  Tables t;
  t.assetOrder = {"VCenter",        "ESX",          "VM",
                  "Database",       "TomcatServer", "TomcatApp",
                  "IISSite",        "IISApp",       "InstalledSoftware",
                  "ApacheServer",   "ApacheVirtualHost", "WordPressSite",
                  "JBossServer",    "JBossApp",     "WebSphereAppServer"};
  // Globally matched fingerprints: equal values group items whatever their parents.
  for (const char* id : {"Fingerprint-PlatformVMID", "Fingerprint-DatabaseGeneratedID",
                         "Fingerprint-PlatformVCUUID", "Fingerprint-SMBIOSUUID",
                         "Fingerprint-NICs", "Fingerprint-MachineID"})
    t.requiresMatchingParent[id] = false;
  // Parent-bound fingerprints: they match only when both items' parents were grouped into the same
  // asset, so the same path on two different VMs keeps the two items apart.
  for (const char* id :
       {"Fingerprint-MORef", "Fingerprint-TomcatServerDirectory", "Fingerprint-TomcatAppPath",
        "Fingerprint-IISSiteName", "Fingerprint-IISAppPath", "Fingerprint-InstalledSoftwareName",
        "Fingerprint-ApacheServerHomeDirectory", "Fingerprint-ApacheVirtualHostPath",
        "Fingerprint-WordPress", "Fingerprint-JBossServerHomeDirectory",
        "Fingerprint-JBossAppPath", "Fingerprint-WebSphereInstallationPath"})
    t.requiresMatchingParent[id] = true;
  // Per asset type, the features tried in turn for its ID; the first one that all members holding
  // it agree on and that no other asset shares is used, else the sorted item IDs are hashed.
  t.orderOfFingerprintsToUseForAssetID = {
      // A machine ID names only a guest that has none of the others.
      {"VM",
       {"Fingerprint-PlatformVMID", "Fingerprint-NICs", "Fingerprint-SMBIOSUUID",
        "Fingerprint-MachineID"}},
      {"Database", {"Fingerprint-DatabaseGeneratedID"}},
      {"VCenter", {"Fingerprint-PlatformVCUUID"}},
      {"ESX", {"Fingerprint-MORef"}},
      {"TomcatServer", {"Fingerprint-TomcatServerDirectory"}},
      {"TomcatApp", {"Fingerprint-TomcatAppPath"}},
      {"IISSite", {"Fingerprint-IISSiteName"}},
      {"IISApp", {"Fingerprint-IISAppPath"}},
      {"InstalledSoftware", {"Fingerprint-InstalledSoftwareName"}},
      {"ApacheServer", {"Fingerprint-ApacheServerHomeDirectory"}},
      {"ApacheVirtualHost", {"Fingerprint-ApacheVirtualHostPath"}},
      {"WordPressSite", {"Fingerprint-WordPress"}},
      {"JBossServer", {"Fingerprint-JBossServerHomeDirectory"}},
      {"JBossApp", {"Fingerprint-JBossAppPath"}},
      {"WebSphereAppServer", {"Fingerprint-WebSphereInstallationPath"}},
  };
  const std::string parent(asset::RelationTypeInventoryParent);
  // Raw item relation types, each with the asset relation types it yields and the two parsed data
  // types passed to the loader; only those listing the inventory parent type also set item
  // parents, so ESXOfVM links assets but gives no VM a parent.
  t.rdiRelationToAssetRelationMappings = {
      {"VCenterOfVM", {{"VCenterOfVM", parent}, "", ""}},
      {"ESXOfVM", {{"ESXOfVM"}, "", ""}},
      {"VCenterOfESX", {{"VCenterOfESX", parent}, "", ""}},
      {"VMOfTomcatServer", {{"VMOfTomcatServer", parent}, "VM", "TomcatServer"}},
      {"VMOfIISSite", {{"VMOfIISSite", parent}, "VM", "IISSite"}},
      {"VMOfInstalledSoftware", {{parent}, "VM", "InstalledSoftware"}},
      {"VMOfApacheServer", {{"VMOfApacheServer", parent}, "VM", "ApacheServer"}},
      {"VMOfJBossServer", {{"VMOfJBossServer", parent}, "VM", "JBossServer"}},
      {"VMOfWebSphereAppServer", {{"VMOfWebSphereAppServer", parent}, "VM", "WebSphereAppServer"}},
  };
  // Parsed item relation types and the asset relation types they yield; they are read after the
  // raw item relations in both passes.
  t.pdiRelationToAssetRelationMappings = {
      {"VCenterOfVM", {"VCenterOfVM", parent}},
      {"VCenterOfESX", {"VCenterOfESX", parent}},
      {"ESXOfVM", {"ESXOfVM"}},
      {"TomcatServerOfTomcatApp", {"TomcatServerOfTomcatApp", parent}},
      {"IISSiteOfIISApp", {"IISSiteOfIISApp", parent}},
      {"ApacheServerOfApacheVirtualHost", {"ApacheServerOfApacheVirtualHost", parent}},
      {"ApacheVirtualHostOfWordPressSite", {"ApacheVirtualHostOfWordPressSite", parent}},
      {"JBossServerOfJBossApp", {"JBossServerOfJBossApp", parent}},
  };
  return t;
}

bool includesParentRelation(const std::vector<asset::RelationType>& types) {
  return std::find(types.begin(), types.end(), asset::RelationTypeInventoryParent) != types.end();
}

// The key of the fingerprint index. Views point into the loaded data and into asset IDs, both of
// which outlive the working state's use of them.
struct fingerprint {
  std::string_view ID;
  std::string_view Value;
  std::string_view ParentAssetID;
  bool operator==(const fingerprint&) const = default;
};

// Mixes the three fields' hashes in turn; equal fingerprints hash alike because operator==
// compares the same three fields.
struct fingerprintHash {
  size_t operator()(const fingerprint& f) const {
    std::hash<std::string_view> h;
    size_t x = h(f.ID);
    x ^= h(f.Value) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
    x ^= h(f.ParentAssetID) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
    return x;
  }
};

struct pdiFingerprintsAndParent {
  const dataaccess::PDIFingerprints* PDIFingerprints = nullptr;
  std::string parent;
  // The parent item's record; none when the parent item was not loaded.
  pdiFingerprintsAndParent* parentRecord = nullptr;
  // The asset the item belongs to: the item's entry of the item-to-asset map, kept on the
  // record because the conflict checks read it for every candidate.
  asset::Asset* asset = nullptr;
  // Per fingerprint entry: its feature ID as a small number and whether it is parent-bound,
  // so that the quadratic conflict checks compare numbers, not texts.
  std::vector<int> featureNums;
  std::vector<char> bound;
};

using Record = pdiFingerprintsAndParent;

// The working state of one GetAllAssets call.
class assetGetter {
 public:
  // Holds the tables by reference, so they must outlive the getter; the data is owned here so that
  // the views into it stay valid for the whole run.
  assetGetter(const Tables& t, dataaccess::AssetCorrelationData data)
      : t_(t), data_(std::move(data)) {}

  // The steps must run in this order: parents need the records, parent-bound fingerprints need
  // parent assets, and relations need every item's asset. A grouping error returns before any
  // relation is added.
  Result<std::vector<asset::AssetPtr>> run() {
    initialise();
    enrichPDIsWithParents();
    auto assets = createAssets();
    if (!assets) return assets;
    enrichAssetsWithRelations();
    return assets;
  }

 private:
  void initialise() {
    idsToPDIs_.reserve(data_.Fingerprints.size());
    size_t values = 0;
    for (const auto& p : data_.Fingerprints) values += p.Fingerprints.size();
    fingerprintsToPDIs_.reserve(values);
    for (const auto& p : data_.Fingerprints) {
      // A deque keeps each record's address fixed as more are appended, which every Record pointer
      // in the indexes relies on.
      records_.emplace_back();
      Record* r = &records_.back();
      r->PDIFingerprints = &p;
      for (const auto& e : p.Fingerprints) {
        // Features are numbered in first-seen order, e.g. a first item with entries NICs then
        // MachineID gives them 0 and 1, and later items reuse those numbers.
        auto [it, _] = featureNums_.try_emplace(e.FeatureID, static_cast<int>(featureNums_.size()));
        r->featureNums.push_back(it->second);
        r->bound.push_back(requiresMatchingParent(e.FeatureID));
      }
      // A repeated item ID replaces the map entry, while both records still join their type's
      // list.
      idsToPDIs_[p.ID] = r;
      assetTypesToPDIs_[p.AssetType].push_back(r);
    }
  }

  // For relations whose mapped types include the inventory parent, the target item's parent is
  // set; a later relation for the same target overwrites an earlier one, so parsed item relations,
  // read second, win over raw ones. The parent record is null when the source item was not loaded.
  void setParents(const std::vector<dataaccess::Relation>& rels, auto&& mappingTypes) {
    for (const auto& rel : rels) {
      const std::vector<asset::RelationType>* types = mappingTypes(rel.Type);
      if (!types || !includesParentRelation(*types)) continue;
      auto it = idsToPDIs_.find(rel.TargetPDIID);
      if (it == idsToPDIs_.end()) continue;
      it->second->parent = rel.SourcePDIID;
      auto p = idsToPDIs_.find(rel.SourcePDIID);
      it->second->parentRecord = p == idsToPDIs_.end() ? nullptr : p->second;
    }
  }

  const std::vector<asset::RelationType>* rdiTypes(std::string_view type) const {
    auto it = t_.rdiRelationToAssetRelationMappings.find(type);
    return it == t_.rdiRelationToAssetRelationMappings.end() ? nullptr
                                                             : &it->second.AssetRelationTypes;
  }
  const std::vector<asset::RelationType>* pdiTypes(std::string_view type) const {
    auto it = t_.pdiRelationToAssetRelationMappings.find(type);
    return it == t_.pdiRelationToAssetRelationMappings.end() ? nullptr : &it->second;
  }

  void enrichPDIsWithParents() {
    setParents(data_.RDIRelations, [this](std::string_view t) { return rdiTypes(t); });
    setParents(data_.PDIRelations, [this](std::string_view t) { return pdiTypes(t); });
  }

  bool requiresMatchingParent(std::string_view featureID) const {
    auto it = t_.requiresMatchingParent.find(featureID);
    return it != t_.requiresMatchingParent.end() && it->second;
  }

  // Null for unknown items and for items that joined no asset.
  asset::Asset* assetOf(std::string_view pdiID) const {
    auto it = idsToPDIs_.find(pdiID);
    return it == idsToPDIs_.end() ? nullptr : it->second->asset;
  }

  // The fingerprint of entry `i` of the record (i < 0: no entry).
  std::optional<fingerprint> fingerprintOf(const Record& r, int i) const {
    if (i < 0) return std::nullopt;
    const auto& entry = r.PDIFingerprints->Fingerprints[i];
    // A parent-bound entry counts only once the parent item has an asset, and then carries that
    // asset's ID, which calculateAssetID sets when the parent's type has been grouped; so a parent
    // type must come before its children in assetOrder.
    if (r.bound[i]) {
      asset::Asset* parent = r.parentRecord ? r.parentRecord->asset : nullptr;
      if (!parent) return std::nullopt;
      return fingerprint{entry.FeatureID, entry.Value, parent->ID};
    }
    return fingerprint{entry.FeatureID, entry.Value, {}};
  }

  // The index of the record's first entry with the feature, or -1.
  static int getFingerprintByID(const Record& r, int featureNum) {
    for (size_t i = 0; i < r.featureNums.size(); ++i)
      if (r.featureNums[i] == featureNum) return static_cast<int>(i);
    return -1;
  }
  int getFingerprintByID(const Record& r, std::string_view featureID) const {
    auto it = featureNums_.find(featureID);
    return it == featureNums_.end() ? -1 : getFingerprintByID(r, it->second);
  }

  // False for an item whose entries are all parent-bound without a grouped parent; such an item
  // joins no asset and its relations are skipped.
  bool hasAnyValidFingerprints(const Record& r) const {
    for (size_t i = 0; i < r.featureNums.size(); ++i)
      if (fingerprintOf(r, static_cast<int>(i))) return true;
    return false;
  }

  // Conflict means: for one of the item's valid fingerprints, the candidate's first entry of that
  // feature is valid but differs. E.g. MachineID "a" against "b" conflicts, while a feature the
  // candidate lacks does not. Only the candidate record itself is compared, not the other members
  // of its asset.
  bool hasConflictingFPs(const Record& item, const Record& candidate) const {
    for (size_t i = 0; i < item.featureNums.size(); ++i) {
      auto mine = fingerprintOf(item, static_cast<int>(i));
      if (!mine) continue;
      auto theirs = fingerprintOf(candidate, getFingerprintByID(candidate, item.featureNums[i]));
      if (theirs && *theirs != *mine) return true;
    }
    return false;
  }

  // One type's assets, in the order they came about, with their members' records; merged
  // ones are set to null.
  struct typeSet {
    // Kept in step: slot i of assets and of members belong together, and index maps each live
    // asset to its slot.
    std::vector<asset::AssetPtr> assets;
    std::vector<std::vector<Record*>> members;
    std::unordered_map<asset::Asset*, size_t> index;
    void add(asset::AssetPtr a, Record* r) {
      index[a.get()] = assets.size();
      assets.push_back(std::move(a));
      members.push_back({r});
    }
    std::vector<Record*>* membersOf(asset::Asset* a) {
      auto it = index.find(a);
      return it == index.end() ? nullptr : &members[it->second];
    }
    // Takes the asset out of the set; it stays alive until the run ends.
    asset::AssetPtr remove(asset::Asset* a) {
      auto it = index.find(a);
      if (it == index.end()) return nullptr;
      // The slot keeps a null asset and an empty member list so the other slots' indices stay
      // valid; createAssetsOfType skips null slots.
      asset::AssetPtr out = std::move(assets[it->second]);
      members[it->second].clear();
      index.erase(it);
      return out;
    }
  };

  // For each valid fingerprint of the item, the earlier items filed under it are checked: the
  // first suitable candidate's asset takes the item and each further one's asset is merged into
  // it; with none the item starts its own asset. E.g. A{NICs x}, B{MachineID y}, C{NICs x,
  // MachineID y} give A and B separate assets, then C joins A's and merges B's into it.
  void createOrUpdateAsset(const asset::AssetType& type, Record& r, typeSet& set) {
    asset::Asset* current = nullptr;
    const std::string& id = r.PDIFingerprints->ID;
    for (size_t i = 0; i < r.featureNums.size(); ++i) {
      auto fp = fingerprintOf(r, static_cast<int>(i));
      if (!fp) continue;
      auto& filed = fingerprintsToPDIs_[*fp];
      for (Record* cand : filed) {
        asset::Asset* ca = cand->asset;
        // The second test also skips records already moved into the current asset by an earlier
        // merge in this loop.
        if (!ca || ca == current || hasConflictingFPs(r, *cand)) continue;
        if (!current) {
          ca->PDIIDs.push_back(id);
          r.asset = ca;
          // An asset from an earlier type's set is not tracked here, so the item gets no member
          // entry for it.
          if (auto* m = set.membersOf(ca)) m->push_back(&r);
          current = ca;
          continue;
        }
        // Merge the candidate's asset into the current one.
        std::vector<Record*>* into = set.membersOf(current);
        std::vector<Record*>* from = set.membersOf(ca);
        if (from) {
          for (Record* m : *from) {
            m->asset = current;
            if (into) into->push_back(m);
          }
        } else {
          // An asset of another type filed under a shared feature: reach its items by ID.
          for (const auto& m : ca->PDIIDs) {
            auto rit = idsToPDIs_.find(m);
            if (rit == idsToPDIs_.end()) continue;
            rit->second->asset = current;
            if (into) into->push_back(rit->second);
          }
        }
        // The merged IDs are appended unsorted; createAssetsOfType sorts them before naming.
        current->PDIIDs.insert(current->PDIIDs.end(), ca->PDIIDs.begin(), ca->PDIIDs.end());
        ca->PDIIDs.clear();
        merged_.push_back(set.remove(ca));
      }
      // Filed after the candidate scan, so an item is never its own candidate under this
      // fingerprint.
      filed.push_back(&r);
    }
    if (!current) {
      auto a = asset::NewAsset(type, {id});
      r.asset = a.get();
      set.add(std::move(a), &r);
    }
  }

  // Fails only when the type has no entry in the ID table; otherwise an ID is always set.
  Status calculateAssetID(asset::Asset& a, const std::vector<Record*>& members) {
    auto it = t_.orderOfFingerprintsToUseForAssetID.find(a.Type);
    if (it == t_.orderOfFingerprintsToUseForAssetID.end())
      return Errorf("missing entry in orderOfFingerprintsToUseForAssetID for assetType %s", a.Type);
    for (const auto& featureID : it->second) {
      if (auto id = tryUseFingerprintAsID(featureID, a, members)) {
        a.ID = std::move(*id);
        return Ok();
      }
    }
    // Copied because hashManyUnordered sorts its argument in place.
    std::vector<std::string> ids = a.PDIIDs;
    a.ID = hashToAssetID(hashManyUnordered(ids));
    return Ok();
  }

  // The members' order does not matter: every fingerprint found must equal the first.
  std::optional<std::string> tryUseFingerprintAsID(std::string_view featureID,
                                                    const asset::Asset& a,
                                                    const std::vector<Record*>& members) const {
    auto num = featureNums_.find(featureID);
    if (num == featureNums_.end()) return std::nullopt;  // no item has the feature
    std::optional<fingerprint> chosen;
    for (const Record* r : members) {
      auto fp = fingerprintOf(*r, getFingerprintByID(*r, num->second));
      if (!fp) continue;
      if (!chosen)
        chosen = fp;
      else if (*chosen != *fp)
        return std::nullopt;
    }
    if (!chosen) return std::nullopt;
    // The fingerprint must also be unique to this asset: any record filed under it that belongs to
    // another asset, or to none, makes it unusable.
    auto fit = fingerprintsToPDIs_.find(*chosen);
    if (fit != fingerprintsToPDIs_.end()) {
      for (const Record* r : fit->second)
        if (r->asset != &a) return std::nullopt;
    }
    // The parent asset's ID is part of the hash, so the same value under two parents gives two
    // IDs.
    return hashToAssetID(hashTwo(chosen->Value, chosen->ParentAssetID));
  }

  Result<std::vector<asset::AssetPtr>> createAssetsOfType(const asset::AssetType& type,
                                                         std::vector<Record*>& records) {
    typeSet set;
    for (Record* r : records)
      if (hasAnyValidFingerprints(*r)) createOrUpdateAsset(type, *r, set);
    std::vector<asset::AssetPtr> out;
    // Assets come out in the order they were first made, without the merged-away slots.
    for (size_t i = 0; i < set.assets.size(); ++i) {
      asset::AssetPtr& a = set.assets[i];
      if (!a) continue;
      std::sort(a->PDIIDs.begin(), a->PDIIDs.end());
      // The first naming error aborts the whole run.
      if (Status s = calculateAssetID(*a, set.members[i]); !s) return std::unexpected(s.error());
      out.push_back(std::move(a));
    }
    return out;
  }

  // Types are grouped in assetOrder against one shared fingerprint index, so earlier types' items
  // are already filed when a later type is grouped; each grouped type is erased, leaving only
  // types assetOrder lacks.
  Result<std::vector<asset::AssetPtr>> createAssets() {
    std::vector<asset::AssetPtr> all;
    for (const auto& type : t_.assetOrder) {
      auto it = assetTypesToPDIs_.find(type);
      if (it != assetTypesToPDIs_.end()) {
        auto got = createAssetsOfType(type, it->second);
        if (!got) return got;
        for (auto& a : *got) all.push_back(std::move(a));
        assetTypesToPDIs_.erase(it);
      }
    }
    // Any leftover type fails the run, naming the byte-wise smallest one, e.g. "Foo" and "Bar"
    // left gives "Bar".
    if (!assetTypesToPDIs_.empty()) {
      std::string first = assetTypesToPDIs_.begin()->first;
      for (const auto& [type, _] : assetTypesToPDIs_) first = std::min(first, type);
      return Errorf("assetType %s not found in assetOrder", first);
    }
    return all;
  }

  // Each item relation with a mapped type gives one asset relation per mapped type, in the table's
  // order; relations touching an item with no asset are dropped. Two items of one asset give a
  // relation from that asset to itself, and repeated item relations repeat the asset relation.
  void addRelations(const std::vector<dataaccess::Relation>& rels, auto&& mappingTypes) {
    for (const auto& rel : rels) {
      const std::vector<asset::RelationType>* types = mappingTypes(rel.Type);
      if (!types) continue;
      asset::Asset* src = assetOf(rel.SourcePDIID);
      asset::Asset* dst = assetOf(rel.TargetPDIID);
      if (!src || !dst) continue;
      for (const auto& t : *types) createAssetRelations(src, dst, t);
    }
  }

  static void createAssetRelations(asset::Asset* src, asset::Asset* dst,
                                   const asset::RelationType& type) {
    // One relation object is shared by the source's outgoing list and the target's incoming list.
    auto r = std::make_shared<asset::Relation>(asset::Relation{src, dst, type});
    src->OutgoingRelations.push_back(r);
    dst->IncomingRelations.push_back(std::move(r));
  }

  void enrichAssetsWithRelations() {
    addRelations(data_.RDIRelations, [this](std::string_view t) { return rdiTypes(t); });
    addRelations(data_.PDIRelations, [this](std::string_view t) { return pdiTypes(t); });
  }

  const Tables& t_;
  dataaccess::AssetCorrelationData data_;
  std::deque<Record> records_;
  std::unordered_map<std::string_view, Record*> idsToPDIs_;  // keys view the loaded IDs
  std::map<std::string, int, std::less<>> featureNums_;
  std::unordered_map<fingerprint, std::vector<Record*>, fingerprintHash> fingerprintsToPDIs_;
  std::map<asset::AssetType, std::vector<Record*>> assetTypesToPDIs_;
  // Assets merged away stay alive until the run ends, so no pointer to one can dangle.
  std::vector<asset::AssetPtr> merged_;
};

}  // namespace

// Forwards to the wrapped reader unchanged.
Result<dataaccess::AssetCorrelationData> SORVIDALReaderView::LoadAssetCorrelationData(
    const Context& ctx, const std::vector<dataaccess::RDIRelationMapping>& rdi_mappings,
    const std::vector<std::string>& pdi_types) {
  return r_.LoadAssetCorrelationData(ctx, rdi_mappings, pdi_types);
}

unsigned __int128 hashTwo(std::string_view a, std::string_view b) {
  unsigned __int128 h = kFNVOffset;
  fnvAdd(h, a);
  fnvAdd(h, b);
  return h;
}

// Sorting the caller's vector in place makes the digest independent of input order: {"b","a"} and
// {"a","b"} hash alike.
unsigned __int128 hashManyUnordered(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  unsigned __int128 h = kFNVOffset;
  for (const auto& s : ids) fnvAdd(h, s);
  return h;
}

// Digits are written least significant first, padded with '0' to 25 and reversed: digest 37 gives
// "11", padded and reversed to 23 zeros followed by "11"; digest 0 gives 25 zeros.
std::string hashToAssetID(unsigned __int128 digest) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.push_back(kDigits[static_cast<int>(digest % assetIDBase)]);
    digest /= assetIDBase;
  } while (digest != 0);
  if (out.size() < assetIDLength) out.append(assetIDLength - out.size(), '0');
  std::reverse(out.begin(), out.end());
  return out;
}

namespace internal {

// A function-local static is initialised once, even with concurrent first calls, so all calls
// share one instance.
const Tables& DefaultTables() {
  static const Tables t = makeDefaultTables();
  return t;
}

// The reader is asked only for the relation types the tables map, each raw type with its two
// parsed data types; its errors are returned unchanged.
Result<std::vector<asset::AssetPtr>> GetAllAssets(const Context& ctx, DALReader& reader,
                                                  const Tables& tables) {
  std::vector<dataaccess::RDIRelationMapping> rdiRelationMappings;
  for (const auto& [type, m] : tables.rdiRelationToAssetRelationMappings)
    rdiRelationMappings.push_back({type, m.SourceParsedDataType, m.TargetParsedDataType});
  std::vector<std::string> pdiRelationTypes;
  for (const auto& [type, _] : tables.pdiRelationToAssetRelationMappings)
    pdiRelationTypes.push_back(type);
  auto data = reader.LoadAssetCorrelationData(ctx, rdiRelationMappings, pdiRelationTypes);
  if (!data) return std::unexpected(std::move(data.error()));
  assetGetter g(tables, std::move(*data));
  return g.run();
}

}  // namespace internal

// Uses the built-in tables.
Result<std::vector<asset::AssetPtr>> GetAllAssets(const Context& ctx, DALReader& reader) {
  return internal::GetAllAssets(ctx, reader, internal::DefaultTables());
}

}  // namespace kavet::assetapi
