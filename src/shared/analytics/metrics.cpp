/*
 * Computes analytics counts from a report's assessments and remembers in store metadata what was
 * already reported, so each count covers only what is new. An assetIndex orders assets by ID and
 * resolves, once per parent chain, which VM each asset sits under. VM counts come from adding VM
 * IDs and containerization-fit VM IDs to two stored sorted lists. Framework counts come from
 * merging per-VM instance counts into one stored map per framework name and major.minor version.
 * Keys get a "_van4" suffix for that family, and the WithTransaction variants run all reads and
 * writes inside one store transaction.
 */
#include "shared/analytics/metrics.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "fitassessment/rules/rules.h"
#include "logging/applogger/applogger.h"
#include "shared/dataaccess/errors.h"
#include "sorvicontracts/metadata.h"

namespace kavet::analytics {
namespace {

using sorvicontracts::AssetID;
using instancesPerVM = std::map<AssetID, int64_t>;

constexpr std::string_view kVAN4Suffix = "_van4";

// Keeps the two families' stored metadata apart: key "k" becomes "k_van4" when isVAN4.
std::string withFamily(std::string key, bool isVAN4) {
  if (isVAN4) key += kVAN4Suffix;
  return key;
}

// A view into b's bytes, valid only while b lives, so JSON can be parsed without a copy.
std::string_view text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every record's parent link, and whether it is a VM (by reference: no copies).
class linkVisitor final : public sorvicontracts::MetadataVisitor {
 public:
  // Both point into the visited record, so they stay valid only while the assessment lives; vm
  // stays null for every non-VM record.
  const AssetID* parent = nullptr;
  const sorvicontracts::VMMetadata* vm = nullptr;

  void VisitApacheServer(const sorvicontracts::ApacheServerMetadata& m) override { link(m); }
  void VisitApacheVirtualHost(const sorvicontracts::ApacheVirtualHostMetadata& m) override {
    link(m);
  }
  void VisitESX(const sorvicontracts::ESXMetadata& m) override { link(m); }
  void VisitIISApp(const sorvicontracts::IISAppMetadata& m) override { link(m); }
  void VisitIISSite(const sorvicontracts::IISSiteMetadata& m) override { link(m); }
  void VisitInstalledSoftware(const sorvicontracts::InstalledSoftwareMetadata& m) override {
    link(m);
  }
  void VisitJBossApp(const sorvicontracts::JBossAppMetadata& m) override { link(m); }
  void VisitJBossServer(const sorvicontracts::JBossServerMetadata& m) override { link(m); }
  void VisitTomcatApp(const sorvicontracts::TomcatAppMetadata& m) override { link(m); }
  void VisitTomcatServer(const sorvicontracts::TomcatServerMetadata& m) override { link(m); }
  void VisitVCenter(const sorvicontracts::VCMetadata& m) override { link(m); }
  void VisitVM(const sorvicontracts::VMMetadata& m) override {
    link(m);
    vm = &m;
  }
  void VisitWebSphereAppServer(const sorvicontracts::WebSphereAppServerMetadata& m) override {
    link(m);
  }
  void VisitWordPressSite(const sorvicontracts::WordPressSiteMetadata& m) override { link(m); }

 private:
  // Every listed record type reaches this, so parent is set for each of them.
  void link(const sorvicontracts::GenericMetadata& m) { parent = &m.ParentAssetIDField; }
};

// The assessments in ID order, each with the position of its VM (ParentVM, or itself for a
// VM): every parent chain is walked once, so a report of many assets stays linear.
class assetIndex {
 public:
  // kNone is the public "no VM" mark. The private kUnresolved and kVisiting lie below it, so
  // resolve treats any value >= kNone as finished.
  static constexpr int64_t kNone = -1;

  explicit assetIndex(const assess::Assessments& all) {
    nodes_.reserve(all.size());
    for (const auto& [id, a] : all) {
      // a may be null; such a node has no parent and no VM, so it resolves to kNone.
      node n{&id, a.get()};
      if (a && a->Metadata) {
        linkVisitor v;
        a->Metadata->Accept(v);
        n.parent = v.parent;
        n.vm = v.vm;
      }
      nodes_.push_back(n);
    }
    // Later walks stop at the first node already resolved and every walked node is resolved before
    // the next start, so each node is walked at most once.
    for (size_t i = 0; i < nodes_.size(); ++i) resolve(i);
  }

  size_t size() const { return nodes_.size(); }
  const AssetID& id(size_t i) const { return *nodes_[i].id; }
  const assess::Assessment* at(size_t i) const { return nodes_[i].a; }
  // The VM record of a VM, else null.
  const sorvicontracts::VMMetadata* vm(size_t i) const { return nodes_[i].vm; }
  // The position of the asset's VM: its own for a VM, kNone when it has none.
  int64_t vmOf(size_t i) const { return nodes_[i].vmOf; }

 private:
  static constexpr int64_t kUnresolved = -2;
  static constexpr int64_t kVisiting = -3;
  struct node {
    const AssetID* id;
    const assess::Assessment* a;
    const AssetID* parent = nullptr;
    const sorvicontracts::VMMetadata* vm = nullptr;
    int64_t vmOf = kUnresolved;
  };

  int64_t find(const AssetID& id) const {
    // The binary search relies on nodes_ being in ascending ID order, as the constructor fills it.
    auto it = std::lower_bound(nodes_.begin(), nodes_.end(), id,
                               [](const node& n, const AssetID& key) { return *n.id < key; });
    if (it == nodes_.end() || *it->id != id) return kNone;
    return it - nodes_.begin();
  }

  // Walks up to the first asset whose VM is known (a VM, none, or resolved before); a chain
  // that loops has no VM.
  void resolve(size_t start) {
    std::vector<size_t> path;
    int64_t result = kNone;
    for (int64_t i = static_cast<int64_t>(start);;) {
      node& n = nodes_[i];
      // Already resolved, kNone included: reuse the answer.
      if (n.vmOf >= kNone) {
        result = n.vmOf;
        break;
      }
      // A node already on this path means the chain loops, so every node on it gets kNone.
      if (n.vmOf == kVisiting) break;
      // The start itself is a VM and owns its own position. Ancestors that are VMs are caught
      // below before being entered.
      if (n.vm && path.empty()) {
        result = i;
        break;
      }
      path.push_back(static_cast<size_t>(i));
      n.vmOf = kVisiting;
      if (!n.parent || n.parent->empty()) break;
      const int64_t p = find(*n.parent);
      // A parent that is missing, unassessed or without metadata ends the chain with no VM.
      if (p == kNone || !nodes_[p].a || !nodes_[p].a->Metadata) break;
      if (nodes_[p].vm) {
        result = p;
        break;
      }
      i = p;
    }
    // The path is empty when the start was a VM or already resolved; either way the start gets
    // result.
    if (path.empty()) nodes_[start].vmOf = result;
    // Example: app → server → VM at position 7. The path holds app and server, and both get 7.
    for (size_t i : path) nodes_[i].vmOf = result;
  }

  std::vector<node> nodes_;
};

// The stored value under key, or none when the key is missing or the value is damaged (logged;
// the next write replaces it). Other store errors are returned.
template <class T>
Result<std::optional<T>> readStored(const Context& ctx, metadataReader& db,
                                    const std::string& key) {
  auto got = db.Metadata(ctx, key);
  if (!got) {
    // A missing key counts as nothing stored yet, not as an error.
    if (Is<dataaccess::MetadataKeyNotFoundError>(got.error())) return std::optional<T>();
    return got.error();
  }
  T value;
  // A value that does not parse is treated like a missing one, with only a warning logged.
  if (Status st = FromJSON(text(*got), value); !st) {
    applogger::FromContextOrDiscard(ctx).Warning(kResettingDamagedMetadata, "key", key);
    return std::optional<T>();
  }
  return std::optional<T>(std::move(value));
}

// The stored list as a sorted set without repeats.
Result<std::vector<std::string>> vmIDsByKey(const Context& ctx, metadataReader& db,
                                            const std::string& key) {
  auto stored = readStored<std::vector<std::string>>(ctx, db, key);
  if (!stored) return stored.error();
  std::vector<std::string> ids = stored->value_or(std::vector<std::string>());
  std::sort(ids.begin(), ids.end());
  // Stored ["b","a","b"] becomes ["a","b"], ready for binary_search in addToVMList.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Writes the union of two sorted sets as one sorted JSON array ("[]" when both are empty).
Status saveVMIDsByKey(const Context& ctx, metadataWriter& db, const std::string& key,
                      const std::vector<std::string>& stored,
                      const std::vector<const AssetID*>& added) {
  JsonWriter w;
  w.BeginArray();
  auto a = stored.begin();
  auto b = added.begin();
  while (a != stored.end() || b != added.end()) {
    // Two-way merge that takes from stored while it is smaller, else from added. Example: stored
    // [a,c] and added [b] write [a,b,c].
    if (b == added.end() || (a != stored.end() && *a < **b)) {
      w.String(*a++);
    } else {
      w.String(**b++);
    }
  }
  w.EndArray();
  if (w.Failed()) return Errorf("marshalling reported VM IDs of %s: %v", key, w.Err());
  if (Status st = db.SetMetadata(ctx, key, bytesOf(w.Take())); !st) {
    return Errorf("storing reported VM IDs of %s: %v", key, st.error());
  }
  return Ok();
}

// Adds `ids` (sorted, distinct) to the list under key and writes it back, also when nothing
// was added; the number of IDs that were not in it.
Result<int64_t> addToVMList(const Context& ctx, metadataDB& db, const std::string& key,
                            const std::vector<const AssetID*>& ids) {
  auto stored = vmIDsByKey(ctx, db, key);
  if (!stored) return stored.error();
  std::vector<const AssetID*> added;
  for (const AssetID* id : ids) {
    // ids must already be sorted for the merge; stored is sorted by vmIDsByKey.
    if (!std::binary_search(stored->begin(), stored->end(), *id)) added.push_back(id);
  }
  // Written even when added is empty, which also rewrites a damaged or unsorted stored value in
  // sorted form.
  if (Status st = saveVMIDsByKey(ctx, db, key, *stored, added); !st) return st.error();
  return static_cast<int64_t>(added.size());
}

// Per asset position, for VMs: the containerization journeys that pass on the VM or on any
// asset below it, as bits of their positions in ContainerizeJourneys.
std::vector<uint64_t> passingJourneysForVMs(const assetIndex& index) {
  std::vector<uint64_t> out(index.size(), 0);
  for (size_t i = 0; i < index.size(); ++i) {
    const int64_t vm = index.vmOf(i);
    // Assets under no VM add nothing. For the others at(i) is non-null, since a null assessment
    // never resolves to a VM.
    if (vm == assetIndex::kNone) continue;
    for (const assess::JourneyScore& s : index.at(i)->Scores) {
      if (!assess::IsFit(s.Fit)) continue;
      for (size_t j = 0; j < rules::ContainerizeJourneys.size(); ++j) {
        if (rules::ContainerizeJourneys[j] == s.Journey) {
          // Bit j marks journey j, and positions past 63 all share bit 63. A fit at journey 2 on
          // the VM plus a fit at journey 0 on a child gives 0b101.
          out[vm] |= uint64_t{1} << std::min<size_t>(j, 63);
        }
      }
    }
  }
  return out;
}

// ---- frameworks

class frameworkVisitor final : public sorvicontracts::MetadataVisitor {
 public:
  // Holds a reference, so assessments must outlive the visitor.
  explicit frameworkVisitor(const assess::Assessments& assessments) : assessments_(assessments) {}

  const Framework& framework() const { return framework_; }
  bool isInstance() const { return isInstance_; }

  // VCenter, ESX and VM records leave the framework at its default, which allVMsWithFrameworks
  // skips.
  void VisitVCenter(const sorvicontracts::VCMetadata&) override {}
  void VisitESX(const sorvicontracts::ESXMetadata&) override {}
  void VisitVM(const sorvicontracts::VMMetadata&) override {}
  void VisitWebSphereAppServer(const sorvicontracts::WebSphereAppServerMetadata& m) override {
    set("websphere", false, m.Version);
  }
  void VisitJBossServer(const sorvicontracts::JBossServerMetadata& m) override {
    set("jboss", false, m.Version);
  }
  // Apps and virtual hosts take their server parent's version, or an empty VersionRef when the
  // parent is missing or of another type.
  void VisitJBossApp(const sorvicontracts::JBossAppMetadata& m) override {
    const auto* server = typedParent<sorvicontracts::JBossServerMetadata>(m.ParentAssetIDField);
    set("jboss", true, server ? server->Version : features::VersionRef());
  }
  void VisitTomcatServer(const sorvicontracts::TomcatServerMetadata& m) override {
    set("tomcat", false, m.Version);
  }
  void VisitTomcatApp(const sorvicontracts::TomcatAppMetadata& m) override {
    const auto* server = typedParent<sorvicontracts::TomcatServerMetadata>(m.ParentAssetIDField);
    set("tomcat", true, server ? server->Version : features::VersionRef());
  }
  void VisitApacheServer(const sorvicontracts::ApacheServerMetadata& m) override {
    set("apache", false, m.Version);
  }
  void VisitApacheVirtualHost(const sorvicontracts::ApacheVirtualHostMetadata& m) override {
    const auto* server = typedParent<sorvicontracts::ApacheServerMetadata>(m.ParentAssetIDField);
    set("apache", true, server ? server->Version : features::VersionRef());
  }
  void VisitWordPressSite(const sorvicontracts::WordPressSiteMetadata& m) override {
    set("wordpress", true, m.Version);
  }
  // IIS takes the VM's operating system version; for an app the VM is two levels up, through its
  // site.
  void VisitIISSite(const sorvicontracts::IISSiteMetadata& m) override {
    const auto* vm = typedParent<sorvicontracts::VMMetadata>(m.ParentAssetIDField);
    set("iis", false, vm ? vm->OS.Version : features::VersionRef());
  }
  void VisitIISApp(const sorvicontracts::IISAppMetadata& m) override {
    const auto* site = typedParent<sorvicontracts::IISSiteMetadata>(m.ParentAssetIDField);
    const auto* vm =
        site ? typedParent<sorvicontracts::VMMetadata>(site->ParentAssetIDField) : nullptr;
    set("iis", true, vm ? vm->OS.Version : features::VersionRef());
  }
  // Lowercasing maps one product named in different cases to one framework key.
  void VisitInstalledSoftware(const sorvicontracts::InstalledSoftwareMetadata& m) override {
    set(ToLower(m.Name), false, m.Version);
  }

 private:
  // The parent's metadata when the parent is assessed and of type T.
  template <class T>
  const T* typedParent(const sorvicontracts::AssetID& parentID) const {
    if (parentID.empty()) return nullptr;
    auto it = assessments_.find(parentID);
    if (it == assessments_.end() || !it->second || !it->second->Metadata) return nullptr;
    // dynamic_cast yields null when the parent is of another type.
    return dynamic_cast<const T*>(it->second->Metadata.get());
  }
  void set(std::string name, bool instance, const features::VersionRef& version) {
    framework_ = Framework{std::move(name), toPartialVersion(version)};
    isInstance_ = instance;
  }

  const assess::Assessments& assessments_;
  Framework framework_;
  bool isInstance_ = false;
};

std::map<Framework, instancesPerVM> allVMsWithFrameworks(const Context& ctx,
                                                         const assess::Assessments& assessments) {
  std::map<Framework, instancesPerVM> out;
  const assetIndex index(assessments);
  const Framework none;
  for (size_t i = 0; i < index.size(); ++i) {
    const assess::Assessment* a = index.at(i);
    if (!a || !a->Metadata) continue;
    frameworkVisitor v(assessments);
    a->Metadata->Accept(v);
    // A default Framework marks records that carry none.
    if (v.framework() == none) continue;
    const int64_t vm = index.vmOf(i);
    if (vm == assetIndex::kNone) {
      applogger::FromContextOrDiscard(ctx).Warning("framework asset is not descended from a VM",
                                                   "assetID", index.id(i), "assetType",
                                                   a->Metadata->AssetType());
      continue;
    }
    // operator[] creates the entry at 0, so a server registers its VM with count 0 and that VM can
    // count as new; each instance adds 1.
    int64_t& count = out[v.framework()][index.id(vm)];
    if (v.isInstance()) ++count;
  }
  return out;
}

Result<instancesPerVM> reportedVMsAndInstances(const Context& ctx, metadataReader& db,
                                               const std::string& key) {
  auto stored = readStored<instancesPerVM>(ctx, db, key);
  if (!stored) return stored.error();
  // A missing or damaged stored map starts empty.
  return stored->value_or(instancesPerVM());
}

Status updateReportedVMsAndInstances(const Context& ctx, metadataWriter& db,
                                     const std::string& key, const instancesPerVM& merged) {
  auto encoded = ToJSON(merged);
  if (!encoded) return encoded.error();
  return db.SetMetadata(ctx, key, bytesOf(*encoded));
}

Result<FrameworkMetrics> unreportedFrameworkMetrics(const Context& ctx, metadataDB& db,
                                                    bool isVAN4, const Framework& framework,
                                                    const instancesPerVM& current) {
  const std::string key = metadataKey(framework, isVAN4);
  auto merged = reportedVMsAndInstances(ctx, db, key);
  if (!merged) return merged.error();
  FrameworkMetrics m;
  for (const auto& [vm, count] : current) {
    // A new VM adds all its instances. A known VM adds only growth, and the stored count keeps the
    // maximum: stored 3 with current 5 adds 2 and stores 5, while current 2 adds nothing.
    auto [it, added] = merged->try_emplace(vm, count);
    if (added) {
      m.NewInstances += count;
      ++m.NewVMs;
    } else if (it->second < count) {
      m.NewInstances += count - it->second;
      it->second = count;
    }
  }
  // Nothing new, so the write is skipped.
  if (m.NewVMs == 0 && m.NewInstances == 0) return m;
  if (Status st = updateReportedVMsAndInstances(ctx, db, key, *merged); !st) return st.error();
  return m;
}

Result<std::map<Framework, FrameworkMetrics>> calculateAllFrameworksMetrics(
    const Context& ctx, metadataDB& db, bool isVAN4, const assess::Assessments& assessments) {
  std::map<Framework, FrameworkMetrics> out;
  for (const auto& [framework, current] : allVMsWithFrameworks(ctx, assessments)) {
    auto m = unreportedFrameworkMetrics(ctx, db, isVAN4, framework, current);
    if (!m) return m.error();
    // Frameworks with nothing new are left out of the result.
    if (m->NewVMs != 0 || m->NewInstances != 0) out.emplace(framework, *m);
  }
  return out;
}

}  // namespace

PartialVersion toPartialVersion(const features::VersionRef& v) {
  // An empty ref, or fewer than two segments, gives HasVersion false.
  if (!v) return {};
  const std::vector<int64_t>& segs = v->Segments();
  if (segs.size() < 2) return {};
  // Both segments must fit in a byte: "2.4.1" gives 2, 4, true, while "300.1" gives no version.
  auto inRange = [](int64_t n) { return n >= 0 && n <= 255; };
  if (!inRange(segs[0]) || !inRange(segs[1])) return {};
  return {static_cast<uint8_t>(segs[0]), static_cast<uint8_t>(segs[1]), true};
}

std::string metadataKey(const Framework& f, bool isVAN4) {
  // Framework tomcat 9.0 gives "analytics_tomcat_9_0_reported_vms_and_instances"; without a
  // version the middle part is "versionless".
  const std::string version =
      f.Version.HasVersion
          ? Sprintf("%d_%d", static_cast<int>(f.Version.Major), static_cast<int>(f.Version.Minor))
          : std::string("versionless");
  return withFamily(Sprintf("analytics_%v_%v_reported_vms_and_instances", f.Name, version),
                    isVAN4);
}

Result<VMsMetrics> NewVMsMetrics(const Context& ctx, metadataDB& db, bool isVAN4,
                                 const assess::Assessments& assessments) {
  const assetIndex index(assessments);
  const std::vector<uint64_t> passing = passingJourneysForVMs(index);
  // In ID order: sorted and distinct, as addToVMList takes them.
  std::vector<const AssetID*> vms;
  std::vector<const AssetID*> fit;
  VMsMetrics m;
  for (size_t i = 0; i < index.size(); ++i) {
    const sorvicontracts::VMMetadata* vm = index.vm(i);
    if (!vm) continue;
    vms.push_back(&index.id(i));
    // fit is a subset of vms and so is also in ID order.
    if (passing[i] != 0) fit.push_back(&index.id(i));
    if (vm->Collection.HasGuestData) ++m.CountTotalWithGuestData;
  }

  // Each list is updated under its own logger name, so warnings name the count they belong to.
  auto added = addToVMList(applogger::ContextWithName(ctx, "Analytics new VMs count"), db,
                           withFamily(kAllReportedVMsIDsKey, isVAN4), vms);
  if (!added) return added.error();
  m.CountNew = *added;
  added = addToVMList(
      applogger::ContextWithName(ctx, "Analytics new fit for containerization VMs count"), db,
      withFamily(kReportedVMsFitForContainerizationIDsKey, isVAN4), fit);
  if (!added) return added.error();
  m.CountNewFitContainerization = *added;
  // The totals count every VM of this report, new or not.
  m.CountTotal = static_cast<int64_t>(vms.size());
  m.CountTotalFitContainerization = static_cast<int64_t>(fit.size());
  return m;
}

Result<VMsMetrics> NewVMsMetricsWithTransaction(const Context& ctx, MetadataDBWithTransaction& db,
                                                bool isVAN4,
                                                const assess::Assessments& assessments) {
  VMsMetrics out;
  // The callback gets the transaction-bound store. out is set only when NewVMsMetrics succeeds,
  // and is returned only when the whole transaction ends without error.
  Status st = db.RunInTransaction(ctx, [&](MetadataDBWithTransaction& tx) -> Status {
    auto m = NewVMsMetrics(ctx, tx, isVAN4, assessments);
    if (!m) return m.error();
    out = *m;
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::map<Framework, FrameworkMetrics>> CalculateAllFrameworksMetricsWithTransaction(
    const Context& ctx, MetadataDBWithTransaction& db, bool isVAN4,
    const assess::Assessments& assessments) {
  std::map<Framework, FrameworkMetrics> out;
  // Same pattern as for VMs: the framework map is moved out only on success and returned only when
  // the transaction succeeds.
  Status st = db.RunInTransaction(ctx, [&](MetadataDBWithTransaction& tx) -> Status {
    auto m = calculateAllFrameworksMetrics(ctx, tx, isVAN4, assessments);
    if (!m) return m.error();
    out = std::move(*m);
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

}  // namespace kavet::analytics
