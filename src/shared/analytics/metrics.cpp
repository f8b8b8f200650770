#include "shared/analytics/metrics.h"

#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "fitassessment/rules/rules.h"
#include "logging/applogger/applogger.h"
#include "shared/dataaccess/errors.h"
#include "sorvicontracts/metadata.h"

namespace kavet::analytics {
namespace {

using vmIDsSet = std::set<sorvicontracts::AssetID>;
using instancesPerVM = std::map<sorvicontracts::AssetID, int64_t>;
using passingJourneys = std::unordered_map<sorvicontracts::AssetID,
                                           std::unordered_set<rules::Journey>>;

constexpr std::string_view kVAN4Suffix = "_van4";

std::string withFamily(std::string key, bool isVAN4) {
  if (isVAN4) key += kVAN4Suffix;
  return key;
}

bool isVM(const assess::Assessment& a) { return a.Metadata && a.Metadata->AssetType() == "VM"; }

std::string_view text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The stored value under key, or none when the key is missing or the value is damaged (logged;
// the next write replaces it). Other store errors are returned.
template <class T>
Result<std::optional<T>> readStored(const Context& ctx, metadataReader& db,
                                    const std::string& key) {
  auto got = db.Metadata(ctx, key);
  if (!got) {
    if (Is<dataaccess::MetadataKeyNotFoundError>(got.error())) return std::optional<T>();
    return got.error();
  }
  T value;
  if (Status st = FromJSON(text(*got), value); !st) {
    applogger::FromContextOrDiscard(ctx).Warning(kResettingDamagedMetadata, "key", key);
    return std::optional<T>();
  }
  return std::optional<T>(std::move(value));
}

Result<vmIDsSet> vmIDsByKey(const Context& ctx, metadataReader& db, const std::string& key) {
  auto stored = readStored<std::vector<std::string>>(ctx, db, key);
  if (!stored) return stored.error();
  if (!*stored) return vmIDsSet();
  return vmIDsSet(std::make_move_iterator((*stored)->begin()),
                  std::make_move_iterator((*stored)->end()));
}

Status saveVMIDsByKey(const Context& ctx, metadataWriter& db, const std::string& key,
                      const vmIDsSet& ids) {
  // Written by hand: an empty list is "[]", not null.
  JsonWriter w;
  w.BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray();
  if (w.Failed()) return Errorf("marshalling reported VM IDs of %s: %v", key, w.Err());
  if (Status st = db.SetMetadata(ctx, key, bytesOf(w.Take())); !st) {
    return Errorf("storing reported VM IDs of %s: %v", key, st.error());
  }
  return Ok();
}

// Adds `ids` to the list under key and writes it back; the number of IDs that were not in it.
Result<int64_t> addToVMList(const Context& ctx, metadataDB& db, const std::string& key,
                            const std::vector<const sorvicontracts::AssetID*>& ids) {
  auto set = vmIDsByKey(ctx, db, key);
  if (!set) return set.error();
  // Distinct stored IDs: a list with repeats must not make the count negative.
  const size_t before = set->size();
  for (const auto* id : ids) set->insert(*id);
  if (Status st = saveVMIDsByKey(ctx, db, key, *set); !st) return st.error();
  return static_cast<int64_t>(set->size() - before);
}

// VM ID to the journeys that pass on the VM or on any asset below it.
passingJourneys passingJourneysForVMs(const assess::Assessments& assessments) {
  passingJourneys out;
  for (const auto& [id, a] : assessments) {
    if (!a) continue;
    sorvicontracts::AssetID entry = isVM(*a) ? id : assess::ParentVM(*a, assessments);
    if (entry.empty()) continue;
    auto& journeys = out[entry];
    for (const assess::JourneyScore& s : a->Scores) {
      if (assess::IsFit(s.Fit)) journeys.insert(s.Journey);
    }
  }
  return out;
}

bool fitForContainerization(const passingJourneys& passing, const sorvicontracts::AssetID& vm) {
  auto it = passing.find(vm);
  if (it == passing.end()) return false;
  for (const rules::Journey& j : rules::ContainerizeJourneys) {
    if (it->second.contains(j)) return true;
  }
  return false;
}

// ---- frameworks

class frameworkVisitor final : public sorvicontracts::MetadataVisitor {
 public:
  explicit frameworkVisitor(const assess::Assessments& assessments) : assessments_(assessments) {}

  const Framework& framework() const { return framework_; }
  bool isInstance() const { return isInstance_; }

  void VisitVCenter(const sorvicontracts::VCMetadata&) override {}
  void VisitESX(const sorvicontracts::ESXMetadata&) override {}
  void VisitVM(const sorvicontracts::VMMetadata&) override {}
  void VisitWebSphereAppServer(const sorvicontracts::WebSphereAppServerMetadata& m) override {
    set("websphere", false, m.Version);
  }
  void VisitJBossServer(const sorvicontracts::JBossServerMetadata& m) override {
    set("jboss", false, m.Version);
  }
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
  const Framework none;
  for (const auto& [id, a] : assessments) {
    if (!a || !a->Metadata) continue;
    frameworkVisitor v(assessments);
    a->Metadata->Accept(v);
    if (v.framework() == none) continue;
    const sorvicontracts::AssetID vm = assess::ParentVM(*a, assessments);
    if (vm.empty()) {
      applogger::FromContextOrDiscard(ctx).Warning("framework asset is not descended from a VM",
                                                   "assetID", id, "assetType",
                                                   a->Metadata->AssetType());
      continue;
    }
    int64_t& count = out[v.framework()][vm];
    if (v.isInstance()) ++count;
  }
  return out;
}

Result<instancesPerVM> reportedVMsAndInstances(const Context& ctx, metadataReader& db,
                                               const std::string& key) {
  auto stored = readStored<instancesPerVM>(ctx, db, key);
  if (!stored) return stored.error();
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
    auto [it, added] = merged->try_emplace(vm, count);
    if (added) {
      m.NewInstances += count;
      ++m.NewVMs;
    } else if (it->second < count) {
      m.NewInstances += count - it->second;
      it->second = count;
    }
  }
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
    if (m->NewVMs != 0 || m->NewInstances != 0) out.emplace(framework, *m);
  }
  return out;
}

}  // namespace

PartialVersion toPartialVersion(const features::VersionRef& v) {
  if (!v) return {};
  const std::vector<int64_t>& segs = v->Segments();
  if (segs.size() < 2) return {};
  auto inRange = [](int64_t n) { return n >= 0 && n <= 255; };
  if (!inRange(segs[0]) || !inRange(segs[1])) return {};
  return {static_cast<uint8_t>(segs[0]), static_cast<uint8_t>(segs[1]), true};
}

std::string metadataKey(const Framework& f, bool isVAN4) {
  const std::string version =
      f.Version.HasVersion
          ? Sprintf("%d_%d", static_cast<int>(f.Version.Major), static_cast<int>(f.Version.Minor))
          : std::string("versionless");
  return withFamily(Sprintf("analytics_%v_%v_reported_vms_and_instances", f.Name, version),
                    isVAN4);
}

Result<VMsMetrics> NewVMsMetrics(const Context& ctx, metadataDB& db, bool isVAN4,
                                 const assess::Assessments& assessments) {
  const passingJourneys passing = passingJourneysForVMs(assessments);
  std::vector<const sorvicontracts::AssetID*> vms;
  std::vector<const sorvicontracts::AssetID*> fit;
  VMsMetrics m;
  for (const auto& [id, a] : assessments) {
    if (!a || !isVM(*a)) continue;
    vms.push_back(&id);
    if (fitForContainerization(passing, id)) fit.push_back(&id);
    const auto* vm = dynamic_cast<const sorvicontracts::VMMetadata*>(a->Metadata.get());
    if (vm && vm->Collection.HasGuestData) ++m.CountTotalWithGuestData;
  }

  auto added = addToVMList(applogger::ContextWithName(ctx, "Analytics new VMs count"), db,
                           withFamily(kAllReportedVMsIDsKey, isVAN4), vms);
  if (!added) return added.error();
  m.CountNew = *added;
  added = addToVMList(
      applogger::ContextWithName(ctx, "Analytics new fit for containerization VMs count"), db,
      withFamily(kReportedVMsFitForContainerizationIDsKey, isVAN4), fit);
  if (!added) return added.error();
  m.CountNewFitContainerization = *added;
  m.CountTotal = static_cast<int64_t>(vms.size());
  m.CountTotalFitContainerization = static_cast<int64_t>(fit.size());
  return m;
}

Result<VMsMetrics> NewVMsMetricsWithTransaction(const Context& ctx, MetadataDBWithTransaction& db,
                                                bool isVAN4,
                                                const assess::Assessments& assessments) {
  VMsMetrics out;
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
