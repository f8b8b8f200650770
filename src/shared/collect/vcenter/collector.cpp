/*
 * Collects the vCenter inventory. Collect connects, checks the server version and whether
 * performance queries are allowed, then lists VM references and handles them in batches under one
 * sink fingerprint. Each batch fetches VM records, falling back to one VM at a time, and runs one
 * task per VM. A task builds VSphereVMData from the record, the VM's inventory path and its stored
 * plus fresh performance samples, and adds it with relations to the vCenter item and a memoized
 * ESX host item. The tasks share the per-run collectionStats through stats_, and Collect turns
 * those flags into warnings and analytics afterwards. The perf helpers convert samples to and from
 * stored XML, choose the next start time and prune old samples.
 */
#include "shared/collect/vcenter/collector.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string_view>

#include "base/format.h"
#include "base/task.h"
#include "base/waitgroup.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "util/memoize/memoize.h"
#include "util/semver/version.h"

namespace kavet::vcenter {

using sorvicontracts::XMLElement;
using vsphere::EntityMetric;
using vsphere::ManagedObjectReference;
using vsphere::VMRecord;

std::string ErrNoPerformance::Message() const {
  return Sprintf("FetchPerformanceData: %v", Err);
}

std::string ErrNoPerformanceSamples::Message() const {
  return Sprintf("no performance samples for %q", vmID);
}

namespace {

const std::vector<std::string>& collectorSchemes() {
  static const std::vector<std::string> s = {kURLScheme};
  return s;
}

const semver::Version& minVCVersion() {
  // Dereferences the parse result directly; the literal is a fixed, well-formed version.
  static const semver::Version v = *semver::NewVersion("5.5");
  return v;
}

std::string_view Local(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Compares local names case-insensitively, so "ns:SampleInfo" matches "sampleinfo"; different
// lengths fail at once.
bool NameIs(const XMLElement& e, std::string_view want) {
  std::string_view n = Local(e.Name);
  if (n.size() != want.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(n[i])) !=
        std::tolower(static_cast<unsigned char>(want[i]))) {
      return false;
    }
  }
  return true;
}

XMLElement Leaf(std::string name, std::string text) {
  XMLElement e;
  e.Name = std::move(name);
  e.Text = std::move(text);
  return e;
}

// The VM's own reference, first in the stored VMInfo (the record has no property for it).
XMLElement SelfRef(const vsphere::ManagedObjectReference& ref) {
  // The reference's value becomes the element text and its type an attribute, the same layout
  // perf::ToXML uses for the entity.
  XMLElement e = Leaf(sorvicontracts::vmxml::kSelf, ref.Value);
  e.Attrs.push_back({sorvicontracts::vmxml::kRefType, ref.Type});
  return e;
}

Time AddSeconds(const Time& t, int64_t s) {
  return Time::FromUnixNano(t.UnixNano() + s * 1'000'000'000);
}

// A slash-separated path cleaned as Go's path.Clean does.
std::string CleanPath(const std::string& p) {
  // Examples: "/a/./b/../c" gives "/a/c", "a//b/" gives "a/b", "../x" stays "../x", "/.." gives
  // "/", and "" gives ".".
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the last real segment. With nothing to remove it is kept in a relative path
      // and dropped at the root, since nothing lies above "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(std::move(seg));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cleans to nothing, such as "a/..", becomes ".".
  return out.empty() ? "." : out;
}

// Shared by the VM tasks of one Collect.
struct collectionStats {
  // These are atomics because every VM task of a batch writes them concurrently. The perf flags
  // only ever go from false to true.
  std::atomic<bool> perfPartialNoSamples{false};
  std::atomic<bool> perfSamplesCollected{false};
  std::atomic<bool> perfCollectErrs{false};
  std::atomic<bool> missingRefError{false};
  std::atomic<int32_t> vmCollected{0};
  std::atomic<int32_t> perfSkippedPowerOff{0};
};

// Counts the cache computations still running. A computation runs on a task of its own and
// may outlive a caller that stopped waiting (its context ended); it holds a token, and a batch
// ends only once every token is gone, so no computation touches the sink afterwards.
class inflight {
 public:
  // Each token counts one running computation. A shared_ptr made from nullptr with a deleter still
  // runs that deleter when its last copy goes, and the deleter decrements the count and wakes Wait
  // at zero.
  std::shared_ptr<void> Token() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard lock(mu_);
      if (--n_ == 0) cv_.notify_all();
    });
  }
  // Blocks until every token handed out so far has been released.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class collector final : public collect::Collector {
 public:
  // vcURL_ wraps the same URL object as url_, so the items built from it see the same object.
  collector(std::shared_ptr<URL> url, bool return_warning)
      : url_(std::move(url)),
        vcURL_(asseturl::NewMultiPartURL(std::shared_ptr<const URL>(url_))),
        returnWarning_(return_warning) {}

  Status Collect(const Context& parent, collect::Sink& sink,
                 const std::vector<collect::CollectorOption>& opts) override;

  Result<std::shared_ptr<collect::DiagnosticResults>> Diagnose(const Context&) override {
    return NewError("not implemented");
  }

  collect::CollectionType Type() const override { return std::string(collect::kVCenter); }

 private:
  Status fingerprinted(const Context& ctx, collect::FingerprintedCollectSink& sink,
                       const sorvicontracts::HostInfo& info, int32_t& totalVMs);
  Status collectBatch(const Context& ctx, collect::FingerprintedCollectSink& sink,
                      const std::vector<ManagedObjectReference>& batch);
  Status collectVM(const Context& ctx, collect::FingerprintedCollectSink& sink,
                   const std::string& ref, const VMRecord* vm);
  std::string getVMInventoryPath(const Context& ctx, const VMRecord& vm);
  Result<std::vector<EntityMetric>> existingPerformance(const Context& ctx,
                                                       collect::FingerprintedCollectSink& sink,
                                                       const std::string& ref);
  Result<dataitem::RawDataItemPtr> getESXInfo(const Context& ctx,
                                              collect::FingerprintedCollectSink& sink,
                                              const std::string& hostID);
  // Ticks the progress monitor once per VM handled, whether it succeeded or not, when a monitor
  // was given.
  void increment() {
    if (monitor_) monitor_->Increment();
  }

  std::shared_ptr<URL> url_;  // CollectPerformance may be cleared during a run
  dataitem::URLPtr vcURL_;
  std::unique_ptr<vsphere::Client> vsphereClient_;
  // Keyed by ESX host ID, so each host is fetched and added once while its entry is cached.
  memoize::Cache<dataitem::RawDataItemPtr> collectedESXIDs_;
  // Keyed by the parent folder's reference value, so VMs in one folder share one inventory-path
  // lookup.
  memoize::Cache<std::string> folderToInventoryPathMapping_;
  bool returnWarning_;
  inflight computations_;

  // Per Collect.
  std::shared_ptr<collect::CollectionMonitor> monitor_;
  // Points at the collectionStats on Collect's stack; it is valid only during Collect and set back
  // to nullptr before that returns.
  collectionStats* stats_ = nullptr;
  dataitem::RawDataItemPtr vcItem_;
};

Status collector::Collect(const Context& parent, collect::Sink& sink,
                          const std::vector<collect::CollectorOption>& opts) {
  const collect::CollectorOptions options = collect::ApplyCollectorOptions(opts);
  monitor_ = options.Monitor;
  const Context ctx = applogger::ContextWithName(parent, "VCenterCollector");
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  const auto started = std::chrono::steady_clock::now();

  // The client is kept in a member because collectVM, getESXInfo and the memoized computations all
  // reach it through `this`.
  auto client = GetClient(ctx, url_.get());
  if (!client) return client.error();
  vsphereClient_ = std::move(*client);
  // The session is given back also when the collection's context has ended.
  struct Logout {
    vsphere::Client* c;
    const Context& ctx;
    // Runs on every return path out of Collect, including the early error returns after this
    // point.
    ~Logout() { c->TeardownDetached(ctx); }
  } logout{vsphereClient_.get(), ctx};

  auto info = vsphereClient_->VCInfo();
  if (!info) return info.error();
  // A version below the minimum stops the collection before anything is sent to the sink.
  if (Status st = CheckVCVersion(*info); !st) return st;

  const reporter::ReporterPtr rep = reporter::FromContextOrDiscard(ctx);
  std::vector<Error> warnings;
  // Each warning is both shown by the reporter and kept, so it can later be returned as a Warning
  // error.
  auto addWarning = [&](const std::string& text) {
    rep->Warning(text);
    warnings.push_back(NewError(text));
  };
  if (url_->CollectPerformance) {
    rep->Info(
        "To reduce the collection time, you can skip performance collection using the "
        "`--no-performance` flag");
    if (!vsphereClient_->IsPerformanceQueryEnabled(ctx)) {
      // Clearing the flag makes every VM task skip performance, and it keeps the "all VMs missing
      // samples" warning below from firing.
      url_->CollectPerformance = false;
      addWarning(std::string("Querying vSphere VMs performance is restricted, performance data "
                             "will not be collected. To solve this issue see: ") +
                 kStatsQueryLimitLink);
    }
  }

  collectionStats stats;
  stats_ = &stats;
  int32_t totalVMs = 0;
  // Keys the sink's previous-collection data to this vCenter, datacenter and path: UUID "u1", DC
  // "dc1" and path "vms" give "u1--dc1--vms".
  const std::string fingerprint = info->UUID + "--" + url_->DC + "--" + url_->Path;
  Status collectErr = sink.WithFingerprint(
      ctx, fingerprint, [&](collect::FingerprintedCollectSink& fs) {
        return fingerprinted(ctx, fs, *info, totalVMs);
      });

  const std::string logPath = log.LastRunFilePath();
  if (stats.missingRefError) {
    addWarning(Sprintf(
        "Some VM IDs are missing and could not be retrieved from vCenter. See the logs at %s",
        logPath));
  }
  // perfSamplesCollected is set by any VM whose collectVM succeeded, including powered-off VMs or
  // runs with performance off, so the last branch means no VM succeeded while performance was
  // being collected.
  if (stats.perfCollectErrs) {
    addWarning(Sprintf("Failed collecting performance data for some VMs in %s. See logs at %s",
                       url_->Host, logPath));
  } else if (stats.perfSamplesCollected || !url_->CollectPerformance) {
    if (stats.perfPartialNoSamples) {
      analyticsctx::FromContextOrDiscard(ctx)->CollectError(ctx,
                                                            "VCenterPartialPerformanceCollection");
      log.Warning("Some VMs have no performance samples", "Host", url_->Host);
    }
  } else {
    addWarning(Sprintf("All the VMs in %s are missing the required performance samples. Refer to ",
                       url_->Host) +
               kInventoryDiscoveryLink);
  }

  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
  analyticsctx::FromContextOrDiscard(ctx)->CollectVCenterDiscovery(
      ctx, ms, totalVMs, stats.vmCollected.load(), !collectErr.has_value(),
      url_->CollectPerformance);
  stats_ = nullptr;

  // A failure of the fingerprinted run is returned before the VM-count check and the warnings.
  if (!collectErr) return collectErr;
  // vmCollected counts fetched records, so zero means every reference failed to load.
  if (stats.vmCollected.load() == 0) {
    return Errorf(
        "All VM IDs are missing and could not be retrieved from vCenter. See the logs at %s",
        logPath);
  }
  // Warnings become an error only when the collector was made with return_warning;
  // RegisterInventoryCollector makes it with false.
  if (returnWarning_ && !warnings.empty()) {
    return Error(std::make_shared<Warning>(Join(std::move(warnings))));
  }
  log.Info("Finished vCenter collection", "collectedVMs", stats.vmCollected.load(), "totalVMs",
           totalVMs, "perfSkippedPowerOff", stats.perfSkippedPowerOff.load());
  return Ok();
}

Status collector::fingerprinted(const Context& ctx, collect::FingerprintedCollectSink& sink,
                                const sorvicontracts::HostInfo& info, int32_t& totalVMs) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto json = ToJSON(info);
  if (!json) return Errorf("vCenter info: %v", json.error());
  // vcItem_ is added first because every ESX and VM item later names it as the source of a
  // relation.
  vcItem_ = dataitem::NewRawDataItem(vcURL_, dataitem::kVCenterInfo, Bytes(json->begin(), json->end()));
  sink.AddRDI(ctx, vcItem_, {});

  auto refs = LoadVMRefs(ctx, *url_, *vsphereClient_);
  if (!refs) return Errorf("getting list of VMs: %v", refs.error());
  // totalVMs is set before the empty check, so the analytics in Collect still sees 0 when no VMs
  // were found.
  totalVMs = static_cast<int32_t>(refs->size());
  if (refs->empty()) return NewError("No VMs found");

  log.Info("vmMORefs found", "amount", refs->size());
  reporter::FromContextOrDiscard(ctx)->Info(Sprintf("Found %d VMs", refs->size()));
  // Closes the monitor on every return, including a failed batch.
  struct CloseMonitor {
    collect::CollectionMonitor* m;
    ~CloseMonitor() {
      if (m) m->Close();
    }
  } closeMonitor{monitor_.get()};
  if (monitor_) monitor_->SetTotal(static_cast<int64_t>(refs->size()));

  // A BatchSize of 0 is treated as 1. With 250 references and a size of 100, the batches are 0-99,
  // 100-199 and 200-249.
  const size_t batchSize = std::max<uint64_t>(url_->BatchSize, 1);
  for (size_t at = 0; at < refs->size(); at += batchSize) {
    const size_t end = std::min(refs->size(), at + batchSize);
    std::vector<ManagedObjectReference> batch(refs->begin() + at, refs->begin() + end);
    // The first failing batch stops the remaining ones.
    if (Status st = collectBatch(ctx, sink, batch); !st) return st;
    log.Info("vCenter collection progress", "VMsProcessed", stats_->vmCollected.load(), "TotalVMs",
             totalVMs);
  }
  return Ok();
}

Status collector::collectBatch(const Context& ctx, collect::FingerprintedCollectSink& sink,
                               const std::vector<ManagedObjectReference>& batch) {
  // An ended collection fetches nothing more.
  if (ctx.IsDone()) return ctx.Err();
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  std::vector<VMRecord> records;
  // One batched fetch first. If it fails, each VM is fetched alone, and a VM that still fails is
  // only logged, flagged as missing and counted on the monitor.
  auto fetched = vsphereClient_->FetchMultipleVMs(ctx, batch);
  if (fetched) {
    records = std::move(*fetched);
  } else {
    log.Error(fetched.error(), "FetchMultipleVMs", "vCenter", url_->String());
    log.Info("collectBatch(): Batch call failed, retrieving VMs one by one");
    for (const ManagedObjectReference& ref : batch) {
      auto one = vsphereClient_->FetchVMInfoFromRef(ctx, ref);
      if (!one) {
        stats_->missingRefError = true;
        log.Error(one.error(), "FetchVMInfoFromRef", "vCenter", url_->String());
        increment();
        continue;
      }
      records.push_back(std::move(*one));
    }
  }
  // Counts records obtained, not VMs whose collectVM later succeeded.
  stats_->vmCollected += static_cast<int32_t>(records.size());

  // One task per VM; the group's context ends with the first task that fails.
  auto [gctx, cancel] = WithCancel(ctx);
  std::mutex mu;
  Error first;
  WaitGroup wg;
  for (const VMRecord& vm : records) {
    Go(
        "collectVM",
        [&, vm = &vm, gctx = gctx, cancel = cancel] {
          const std::string ref = vm->Obj.Value;
          Status st = collectVM(gctx, sink, ref, vm);
          if (!st) {
            // Only a failure seen after the group's context ended stops the batch. Other failures
            // are logged and recorded in the stats, and the rest of the batch goes on.
            if (gctx.IsDone()) {
              std::lock_guard lock(mu);
              if (!first) first = gctx.Err();
              cancel();
              return;
            }
            // These typed errors come from collectVM after its item has already been added, so
            // they only mark the run's performance outcome.
            if (Is<ErrNoPerformance>(st.error())) stats_->perfCollectErrs = true;
            if (Is<ErrNoPerformanceSamples>(st.error())) stats_->perfPartialNoSamples = true;
            log.Error(st.error(), "collectVM", "vmID", ref, "vCenter", url_->String());
          } else {
            stats_->perfSamplesCollected = true;
          }
          increment();
        },
        wg);
  }
  // The tasks are waited for first, then any memoized computations they started that may still be
  // running after a waiter left. Only after that does the batch return, so nothing touches the
  // sink or stats_ afterwards.
  wg.Wait();
  computations_.Wait();
  cancel();
  if (first) return first;
  return Ok();
}

// Finds the path through the VM's parent folder, whose type defaults to "Folder" when the
// attribute is absent. Any failure is logged and gives an empty path, and the VM is still
// collected.
std::string collector::getVMInventoryPath(const Context& ctx, const VMRecord& vm) {
  const std::string name = vm.Text("name");
  const XMLElement* parent = vm.Property("parent");
  Error err;
  std::string path;
  if (parent == nullptr) {
    err = NewError("vm parent is missing");
  } else {
    const std::string* type = parent->Attr("type");
    const ManagedObjectReference folder{type != nullptr ? *type : "Folder", parent->Text};
    auto got = folderToInventoryPathMapping_.Get(
        ctx, folder.Value,
        [this, ctx, folder, token = computations_.Token()]() -> std::tuple<std::string, Error, bool> {
          auto p = vsphereClient_->FetchInventoryPath(ctx, folder);
          if (!p) return {std::string(), p.error(), false};
          return {*p, Error(), true};
        });
    if (got) {
      // Joining and cleaning removes doubled or trailing slashes: folder path "/DC/vm/" and name
      // "web01" give "/DC/vm/web01".
      path = CleanPath(*got + "/" + name);
    } else {
      err = got.error();
    }
  }
  if (err) {
    applogger::FromContextOrDiscard(ctx).Error(err, "Getting vm inventory path", "vm", name);
    return {};
  }
  return path;
}

Result<std::vector<EntityMetric>> collector::existingPerformance(
    const Context& ctx, collect::FingerprintedCollectSink& sink, const std::string& ref) {
  // Looks up the VM's item from the previous collection by the MORefOrName field written from the
  // VMURL part in collectVM.
  auto items = sink.QueryPreviousCollectionRDIs(ctx, "\"MORefOrName\":" + Quote(ref));
  if (!items) return items.error();
  std::vector<EntityMetric> stored;
  // A VM never collected before simply has no stored samples.
  if (items->empty()) return stored;
  // More than one stored item for one VM is an error that lists them all, and collectVM then adds
  // nothing for this VM.
  if (items->size() > 1) {
    std::vector<std::string> texts;
    for (const auto& i : *items) texts.push_back(i ? i->String() : "<nil>");
    return Errorf("Got multiple RDI for VM %q: %v", ref, texts);
  }
  sorvicontracts::VSphereVMData prev;
  // Each stored Performance element is converted back with perf::FromXML, and any malformed one
  // fails the VM.
  if (Status st = prev.Unmarshal((*items)[0]->Data); !st) return st.error();
  for (const XMLElement& e : prev.Performance) {
    auto m = perf::FromXML(e);
    if (!m) return m.error();
    stored.push_back(std::move(*m));
  }
  return stored;
}

Result<dataitem::RawDataItemPtr> collector::getESXInfo(const Context& ctx,
                                                       collect::FingerprintedCollectSink& sink,
                                                       const std::string& hostID) {
  // Fetches the host, stores it as JSON under the vCenter URL joined with an ESX part, and relates
  // it to the vCenter item. Only the first caller per host ID gets here, through collectedESXIDs_.
  auto host = vsphereClient_->FetchHostInfo(ctx, hostID);
  if (!host) return host.error();
  sorvicontracts::ESXData data{std::make_shared<sorvicontracts::HostInfo>(std::move(*host)),
                               hostID};
  auto json = ToJSON(data);
  if (!json) return Errorf("ESX %q info: %v", hostID, json.error());
  auto esx = std::make_shared<ESXURL>();
  esx->ESXID = hostID;
  auto item = dataitem::NewRawDataItem(vcURL_->Join(esx), dataitem::kHostInfo,
                                       Bytes(json->begin(), json->end()));
  sink.AddRDI(ctx, item,
              {dataitem::NewRawDataItemRelation(vcItem_, item, dataitem::kVCenterOfESX)});
  return item;
}

Status collector::collectVM(const Context& ctx, collect::FingerprintedCollectSink& sink,
                            const std::string& ref, const VMRecord* vm) {
  // The caller passes pointers into a record list, so null is checked before any field is read.
  if (vm == nullptr) return Errorf("getting data for VM %v: vmInfo is nil", ref);
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // The path is looked up before the performance work; a failed lookup only leaves it empty.
  const std::string path = getVMInventoryPath(ctx, *vm);

  auto stored = existingPerformance(ctx, sink, ref);
  if (!stored) return stored.error();
  const Time now = Time::Now();
  std::vector<EntityMetric> list = std::move(*stored);
  // The start time follows the stored samples, so only newer samples are requested.
  const Time start = perf::NextStart(list, now);

  Error result;
  if (url_->CollectPerformance) {
    if (vm->Text("runtime.powerState") == "poweredOn") {
      log.Debug("Fetching vm performance data", "VM", ref, "start time", start);
      auto fresh = vsphereClient_->FetchPerformanceData(ctx, ref, start);
      if (!fresh) {
        // A fetch failure or an empty result is kept in `result` instead of being returned at
        // once, so the VM's item is still written with its stored samples.
        result = Error(std::make_shared<ErrNoPerformance>(fresh.error()));
        log.Error(result, "Getting vm performance data", "VM", ref, "start time", start);
      } else if (fresh->empty()) {
        result = Error(std::make_shared<ErrNoPerformanceSamples>(ref));
      } else {
        fresh->insert(fresh->end(), std::make_move_iterator(list.begin()),
                      std::make_move_iterator(list.end()));
        // Fresh entries go ahead of the stored ones; NextStart does not depend on that order.
        list = std::move(*fresh);
      }
    } else {
      ++stats_->perfSkippedPowerOff;
      log.Warning("Skipping performance collection for VM that is not powered on", "VM", ref);
    }
  }
  // Pruning runs after the merge, so both stored and fresh samples older than the history window
  // are dropped, and so are entries left with no samples.
  perf::Prune(list, now);

  sorvicontracts::VSphereVMData data;
  data.VMInfo = vm->Properties;
  // The reference goes first in VMInfo; the record's properties do not include it.
  data.VMInfo->Children.insert(data.VMInfo->Children.begin(), SelfRef(vm->Obj));
  data.InventoryPath = path;
  for (const EntityMetric& m : list) data.Performance.push_back(perf::ToXML(m));
  auto bytes = data.Marshal();
  if (!bytes) return Errorf("xml marshaling vm '%s' data: %v", ref, bytes.error());

  const XMLElement* host = vm->Property("runtime.host");
  // A VM without a host reference is not added at all, and this error replaces any performance
  // error.
  if (host == nullptr || host->Text.empty()) return Errorf("host missing for VM: %v", ref);
  const std::string hostID = host->Text;
  // Memoized per host ID, so VMs sharing a host fetch and add its ESX item once, and concurrent
  // callers wait for the same computation.
  auto hostItem = collectedESXIDs_.Get(
      ctx, hostID,
      [this, ctx, &sink, hostID, log,
       token = computations_.Token()]() -> std::tuple<dataitem::RawDataItemPtr, Error, bool> {
        auto item = getESXInfo(ctx, sink, hostID);
        if (!item) {
          log.Error(item.error(), "Getting esx data", "ESX MoRef", hostID);
          return {nullptr, item.error(), false};
        }
        return {*item, Error(), true};
      });
  if (!hostItem) return hostItem.error();

  auto vmPart = std::make_shared<VMURL>();
  vmPart->MORefOrName = ref;
  auto item = dataitem::NewRawDataItem(vcURL_->Join(vmPart), dataitem::kVSphereVMData,
                                       std::move(*bytes));
  std::vector<dataitem::RawDataItemRelation> relations = {
      dataitem::NewRawDataItemRelation(vcItem_, item, dataitem::kVCenterOfVM)};
  // The ESX relation is added only when the cached item is non-null.
  if (*hostItem) {
    relations.push_back(dataitem::NewRawDataItemRelation(*hostItem, item, dataitem::kESXOfVM));
  }
  sink.AddRDI(ctx, item, relations);
  // The performance error is returned only after the item is in the sink, so collectBatch can set
  // its stats flags without losing the VM.
  if (result) return result;
  return Ok();
}

}  // namespace

// Accepts only a supported scheme whose first part is a vCenter URL. The part is copied, so
// clearing CollectPerformance during a run leaves the caller's URL unchanged.
Result<std::shared_ptr<collect::Collector>> NewCollector(const dataitem::URLPtr& url,
                                                         bool return_warning) {
  const std::vector<std::string> got = url ? url->Schemes() : std::vector<std::string>{};
  std::shared_ptr<const URL> part;
  if (url && collect::IsSupportedScheme(got, collectorSchemes()) && !url->Parts.empty()) {
    part = std::dynamic_pointer_cast<const URL>(url->Parts.front());
  }
  if (!part) {
    return Errorf("unexpected url: %s, expected schemes to be one of: %v",
                  url ? url->String() : std::string(), collectorSchemes());
  }
  return std::shared_ptr<collect::Collector>(
      std::make_shared<collector>(std::make_shared<URL>(*part), return_warning));
}

Result<std::unique_ptr<vsphere::Client>> GetClient(const Context& ctx, const URL* vc) {
  if (vc == nullptr) return NewError("nil vCenter URL");
  auto web = vc->WebURL();
  if (!web) return web.error();
  url::URL u = *web;
  // An address without a path gets the default SDK endpoint "/sdk".
  if (u.Path.empty()) u.Path = "/sdk";
  u.User = url::UserPassword(vc->User, vc->Password);
  auto client = vsphere::New(
      ctx, &u, !vc->Insecure,
      {vsphere::SetProxy(vc->Proxy), vsphere::SetDC(vc->DC), vsphere::SetPath(vc->Path)});
  if (!client) {
    // Redacted leaves the password added just above out of the error text.
    return Errorf("connecting to vSphere at %s: %w", u.Redacted(), client.error());
  }
  // A client whose container view fails is torn down here, since the caller never receives it.
  if (auto view = (*client)->CreateContainerView(ctx); !view) {
    (*client)->TeardownDetached(ctx);
    return Errorf("creating container view: %w", view.error());
  }
  return client;
}

Status CheckVCVersion(const sorvicontracts::HostInfo& info) {
  // A missing version passes the check. "5.1" is refused, while "5.5" and above pass.
  if (info.Version && info.Version->LessThan(minVCVersion())) {
    return Errorf("minimum supported VC version: %s, current: %s", minVCVersion().String(),
                  info.Version->String());
  }
  return Ok();
}

Result<std::vector<ManagedObjectReference>> LoadVMRefs(const Context& ctx, const URL& url,
                                                       vsphere::Client& client) {
  // Listed VM IDs are used without asking the server. An unknown ID only shows up later as a
  // failed fetch, flagged as a missing reference.
  if (!url.VMIDs.empty()) {
    std::vector<ManagedObjectReference> refs;
    for (const std::string& id : url.VMIDs) refs.push_back({"VirtualMachine", id});
    return refs;
  }
  return client.ListVMRefs(ctx);
}

void RegisterInventoryCollector() {
  static std::once_flag once;
  // call_once makes repeated calls register the factory only once, even from several threads.
  std::call_once(once, [] {
    collect::RegisterCollector(collectorSchemes(), [](const dataitem::URLPtr& url) {
      return NewCollector(url, false);
    });
  });
}

namespace perf {

// Writes the entity reference, then one SampleInfo per sample with an RFC 3339 nanosecond
// timestamp, then one series per counter with its values. FromXML reads this same layout back.
XMLElement ToXML(const EntityMetric& m) {
  namespace x = sorvicontracts::vmxml;
  XMLElement e;
  e.Name = "Performance";
  XMLElement entity = Leaf(x::kEntity, m.Entity.Value);
  entity.Attrs.push_back({x::kRefType, m.Entity.Type});
  e.Children.push_back(std::move(entity));
  for (const vsphere::PerfSampleInfo& si : m.SampleInfo) {
    XMLElement s;
    s.Name = x::kSampleInfo;
    s.Children.push_back(Leaf(x::kTimestamp, FormatRFC3339Nano(si.Timestamp.UTC())));
    s.Children.push_back(Leaf(x::kInterval, std::to_string(si.Interval)));
    e.Children.push_back(std::move(s));
  }
  for (const vsphere::MetricSeries& series : m.Value) {
    XMLElement v;
    v.Name = x::kSeries;
    v.Children.push_back(Leaf(x::kCounterName, series.Name));
    v.Children.push_back(Leaf(x::kInstance, series.Instance));
    for (int64_t n : series.Value) v.Children.push_back(Leaf(x::kSample, std::to_string(n)));
    e.Children.push_back(std::move(v));
  }
  return e;
}

namespace {
// Rejects empty text, trailing characters and overflow: "12a" and "99999999999" as int32 fail.
// std::from_chars also refuses a leading '+', so "+5" fails.
template <class T>
Result<T> ParseInt(const std::string& text, std::string_view what) {
  T n{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Errorf("performance data: bad %s %q", what, text);
  }
  return n;
}
}  // namespace

// Child names are matched case-insensitively and unknown children are ignored. The first bad
// timestamp or number fails the whole entity.
Result<EntityMetric> FromXML(const XMLElement& e) {
  namespace x = sorvicontracts::vmxml;
  EntityMetric m;
  for (const XMLElement& c : e.Children) {
    if (NameIs(c, x::kEntity)) {
      const std::string* type = c.Attr(x::kRefType);
      // A missing type attribute leaves the reference type empty instead of failing.
      m.Entity = {type != nullptr ? *type : "", c.Text};
    } else if (NameIs(c, x::kSampleInfo)) {
      vsphere::PerfSampleInfo si;
      for (const XMLElement& f : c.Children) {
        if (NameIs(f, x::kTimestamp)) {
          auto ts = ParseRFC3339(f.Text);
          if (!ts) return Errorf("performance data: %v", ts.error());
          si.Timestamp = *ts;
        } else if (NameIs(f, x::kInterval)) {
          auto n = ParseInt<int32_t>(f.Text, "interval");
          if (!n) return n.error();
          si.Interval = *n;
        }
      }
      // A SampleInfo without a timestamp child is still kept, with a default Time.
      m.SampleInfo.push_back(std::move(si));
    } else if (NameIs(c, x::kSeries)) {
      vsphere::MetricSeries s;
      for (const XMLElement& f : c.Children) {
        if (NameIs(f, x::kCounterName)) {
          s.Name = f.Text;
        } else if (NameIs(f, x::kInstance)) {
          s.Instance = f.Text;
        } else if (NameIs(f, x::kSample)) {
          auto n = ParseInt<int64_t>(f.Text, "value");
          if (!n) return n.error();
          s.Value.push_back(*n);
        }
      }
      m.Value.push_back(std::move(s));
    }
  }
  return m;
}

// Resumes one second after the newest stored sample, but never before the start of the history
// window. A newest sample at now minus 10 minutes gives now minus 10 minutes plus 1 s; no samples,
// or only ones older than the window, give the window's start.
Time NextStart(const std::vector<EntityMetric>& stored, Time now) {
  const int64_t earliest = AddSeconds(now, -std::chrono::duration_cast<std::chrono::seconds>(
                                                  kPerformanceHistory)
                                                  .count())
                               .UnixNano();
  // The server's order is not relied on: some list samples newest first.
  std::optional<int64_t> latest;
  for (const EntityMetric& m : stored) {
    for (const vsphere::PerfSampleInfo& si : m.SampleInfo) {
      const int64_t t = si.Timestamp.UnixNano();
      if (!latest || t > *latest) latest = t;
    }
  }
  // The <= only decides which branch returns; both give the same time when latest + 1 s equals
  // earliest.
  if (!latest || *latest + 1'000'000'000 <= earliest) return Time::FromUnixNano(earliest);
  return Time::FromUnixNano(*latest + 1'000'000'000);
}

// Drops samples older than now minus kPerformanceHistory. Series values line up with SampleInfo by
// index: infos at t1 (old), t2 and t3 with values [a, b, c] become [t2, t3] and [b, c].
void Prune(std::vector<EntityMetric>& metrics, Time now) {
  const int64_t cutoff =
      now.UnixNano() - std::chrono::duration_cast<std::chrono::nanoseconds>(kPerformanceHistory).count();
  for (EntityMetric& m : metrics) {
    std::vector<bool> keep(m.SampleInfo.size());
    bool all = true;
    for (size_t i = 0; i < m.SampleInfo.size(); ++i) {
      keep[i] = m.SampleInfo[i].Timestamp.UnixNano() >= cutoff;
      all = all && keep[i];
    }
    // An entity whose samples all lie in the window is left untouched, including any extra values
    // beyond its sample count.
    if (all) continue;
    std::vector<vsphere::PerfSampleInfo> infos;
    for (size_t i = 0; i < m.SampleInfo.size(); ++i) {
      if (keep[i]) infos.push_back(m.SampleInfo[i]);
    }
    m.SampleInfo = std::move(infos);
    for (vsphere::MetricSeries& s : m.Value) {
      std::vector<int64_t> values;
      for (size_t i = 0; i < s.Value.size(); ++i) {
        // A value without a sample info of its own has no time and cannot be kept.
        if (i < keep.size() && keep[i]) values.push_back(s.Value[i]);
      }
      s.Value = std::move(values);
    }
  }
  // Entities left with no sample info are removed, so a VM may end up with no Performance
  // elements.
  std::erase_if(metrics, [](const EntityMetric& m) { return m.SampleInfo.empty(); });
}

}  // namespace perf

}  // namespace kavet::vcenter
