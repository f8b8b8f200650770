/*
 * Runs one vCenter inventory collection as a queue job and stores its outcome on the vCenter
 * record. NewVCenterJob validates the vCenter's credentials and its guest default credentials,
 * builds the URL and collector, and constructs a Job. Execute marks the vCenter in progress and
 * collects through Collect. It then pages through the collected VMs, building frames and saving
 * one server per VM, keyed by vCenter UUID and VM reference. complete writes the final error,
 * warning, time and VM count even after the job's context has ended. JobMonitor writes progress
 * counts while the collector runs.
 */
#include <algorithm>

#include "base/task.h"
#include "base/uuid.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/typed.h"
#include "logging/applogger/applogger.h"
#include "service/internal/vcenter/vcurl.h"
#include "service/periodiccollector/errors/periodicerrors.h"
#include "service/periodiccollector/inventory/inventory.h"
#include "service/periodiccollector/validators/validators.h"
#include "service/periodiccollector/vcenter/vcenter.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/assets/manager/assetmanager.h"
#include "shared/collect/vcenter/collector.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"
#include "trv/conversion/fg2trv/fg2trv.h"
#include "util/internalerrors/internalerrors.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::vcenterjob {

namespace {

// The tools status of the item; a failed read is logged and gives `fallback`.
servers::VMwareToolsStatus toolsStatus(const Context& ctx, const dataitem::ParsedDataItem& vm,
                                       const servers::VMwareToolsStatus& fallback) {
  auto v = features::TypedValue<int32_t>(ctx, vm, features::kGuestToolsVersion);
  if (!v) {
    applogger::FromContextOrDiscard(ctx).Error(v.error(), "get guest tools version", "ID", vm.ID);
    return fallback;
  }
  // Any nonzero version counts as installed; 0 gives kToolsNotInstalled.
  return *v != 0 ? servers::kToolsInstalled : servers::kToolsNotInstalled;
}

}  // namespace

// Keeps n for later UpdateProgress calls and stores the progress as n total, 0 done; a failed
// write is only logged.
void JobMonitor::SetTotal(int64_t n) {
  total_ = n;
  if (Status st = dal_->UpdateVCenterProgress(ctx_, vCenterID_, n, 0); !st) {
    applogger::FromContextOrDiscard(ctx_).Error(st.error(), "UpdateVCenterProgress failed in SetTotal");
  }
}

void JobMonitor::UpdateProgress(int64_t n) {
  if (Status st = dal_->UpdateVCenterProgress(ctx_, vCenterID_, total_, n); !st) {
    applogger::FromContextOrDiscard(ctx_).Error(st.error(),
                                                "UpdateVCenterProgress failed in UpdateProgress");
  }
}

// The lock keeps each increment paired with its write, so concurrent callers report distinct
// counts.
void JobMonitor::Increment() {
  std::lock_guard lock(mu_);
  UpdateProgress(++collected_);
}

// Keeps only a pointer to dal, so the data layer must outlive the job. Each job gets a fresh UUID
// that appears in its log values.
Job::Job(std::string vcenter_id, std::string linux_creds_id, std::string windows_creds_id,
         std::shared_ptr<collect::Collector> collector, dataaccess::InstalledModeDAL& dal,
         dataitem::URLPtr url, std::string host, Config config)
    : id_(NewUUID()),
      vCenterID_(std::move(vcenter_id)),
      vCenterLinuxCredsID_(std::move(linux_creds_id)),
      vCenterWindowsCredsID_(std::move(windows_creds_id)),
      collector_(std::move(collector)),
      dal_(&dal),
      url_(std::move(url)),
      host_(std::move(host)),
      timeout_(config.Timeout),
      config_(config) {}

Job::~Job() {
  // Execute clears marked_, so only a job destroyed without ever running resets InProgress here.
  if (!marked_) return;
  // Dropped from its queue before it ran: the mark the trigger set for it goes with it.
  Status st = dal_->UpdateVCenter(Background(), vCenterID_,
                                  [](vcenter::Out& o) { o.InProgress = false; });
  if (!st) {
    applogger::FromContextOrDiscard(Background())
        .Error(st.error(), "Failed to update vCenter status to not InProgress", "vcenterID",
               vCenterID_);
  }
}

queue::JobResult Job::Execute(const Context& parent) {
  marked_ = false;  // from here on the mark is this run's own
  const applogger::Logger log =
      applogger::FromContextOrDiscard(parent).WithName("VCenter").WithValues(
          "Job ID", id_, "VCenterID", vCenterID_, "URL", url_ ? url_->String() : std::string());
  // Each run also gets its own UUID in the context, on top of the job's logger values.
  const Context ctx = uuidctx::NewContext(applogger::NewContext(parent, log), NewUUID());
  const auto start = std::chrono::steady_clock::now();
  // Wall-clock time taken at the start and later stored as LastCollection, so a collection is
  // dated by when it began.
  const Time collectedAt = Time::Now();
  Outcome out;
  // complete treats a non-empty result from RunGuarded as an abort. out keeps whatever the body
  // had set before that point.
  const std::string abort = inventory::RunGuarded(ctx, "vcenter", [&] {
    log.Info("Executing job started");
    // Marking the vCenter in progress also clears the previous run's error and warning; failures
    // here are logged and the collection goes on.
    Status st = dal_->UpdateVCenter(ctx, vCenterID_, [](vcenter::Out& o) {
      o.InProgress = true;
      o.CollectionError = Error();
      o.CollectionWarning = Error();
    });
    if (!st) log.Error(st.error(), "Update vCenter");
    if (Status r = dal_->ResetVCenterProgress(ctx, vCenterID_); !r) {
      log.Error(r.error(), "ResetVCenterProgress failed");
    }
    out = collectAndSaveAssets(ctx, collectedAt);
    if (out.err) log.Error(out.err, "Collect vCenter failed");
  });
  complete(ctx, collectedAt, start, std::move(out), abort);
  // The outcome is stored on the vCenter record; no result object is returned.
  return nullptr;
}

void Job::complete(const Context& ctx, const Time& collected_at,
                   std::chrono::steady_clock::time_point start, Outcome out,
                   const std::string& abort) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithValues(
      "ElapsedTime", Duration(std::chrono::steady_clock::now() - start));
  // An abort replaces any collected outcome with a generic internal error and drops the warning.
  if (!abort.empty()) {
    analyticsctx::FromContextOrDiscard(ctx)->CollectError(ctx, van4::kVCenterJobExecuterPanic);
    out.err = NewError("internal error");
    out.warning = Error();
  }
  // Only ErrCanceled counts as manual: such a run is stored as a warning with no error. A context
  // that ended any other way goes through the error branches.
  const bool cancelled = IsErr(ctx.Err(), ErrCanceled());
  if (cancelled) {
    log.Info("Collection was stopped manually");
    out.err = Error();
    out.warning = NewError("collection stopped by user");
  } else if (out.err) {
    log.Error(out.err, "Executing job failed", "CollectionError", out.err.Message());
  } else {
    log.Info("Executing job finished");
  }
  if (out.warning && !cancelled) {
    log.Info("Executing job finished with warning", "Warning", out.warning.Message());
  }
  // Only authentication failures set ErrorType; every other outcome clears it to empty.
  const bool authError = out.err && Is<internalerrors::AuthenticationError>(out.err);
  // The job's own context may have ended; the outcome is still written.
  Status st = dal_->UpdateVCenter(WithoutCancel(ctx), vCenterID_, [&](vcenter::Out& o) {
    o.InProgress = false;
    o.CollectionError = out.err;
    o.LastCollection = collected_at;
    // TotalVMs never shrinks: a stored 40 with 25 saved in this run stays 40.
    o.TotalVMs = std::max<uint32_t>(o.TotalVMs, static_cast<uint32_t>(out.saved));
    o.CollectionWarning = out.warning;
    o.ErrorType = authError ? collectionjobs::kAuthenticationError : "";
  });
  if (!st) log.Error(st.error(), "Update vCenter");
}

CollectOutcome Collect(const Context& ctx, collect::Collector& collector,
                       dataaccess::InstalledModeDAL& dal, const dataitem::URLPtr& url,
                       const std::vector<collect::CollectorOption>& opts) {
  assetmanager::dbCollectSinkFactory factory(dal);
  std::shared_ptr<collect::Sink> sink = factory.New(url, collector.Type());
  Status st = collector.Collect(ctx, *sink, opts);
  CollectOutcome out;
  // A vcenter::Warning is not fatal: the collection ID is still read from the sink and returned
  // with the warning. Any other error returns with no ID.
  if (!st && !Is<vcenter::Warning>(st.error())) {
    out.err = st.error();
    return out;
  }
  auto id = sink->CollectionID();
  if (!id) {
    out.err = id.error();
    return out;
  }
  out.collectionID = *id;
  if (!st) out.warning = st.error();
  return out;
}

Job::Outcome Job::collectAndSaveAssets(const Context& ctx, const Time& collected_at) {
  auto monitor = std::make_shared<JobMonitor>(ctx, *dal_, vCenterID_);
  CollectOutcome c = Collect(ctx, *collector_, *dal_, url_, {collect::WithMonitor(monitor)});
  // Nothing was saved, and the collector's warning is not kept.
  if (c.err) return Outcome{0, c.err, Error()};

  auto vcs = dal_->LoadCollectionPDIs(ctx, c.collectionID, 0, 1, std::string(dataitem::kPDTVCenter));
  if (!vcs) return Outcome{0, vcs.error(), c.warning};
  // Exactly one vCenter item is expected; its UUID prefixes every VM's fingerprint.
  if (vcs->size() != 1) {
    return Outcome{0, Errorf("collection resulted in %d vCenters (expected 1)", vcs->size()),
                   c.warning};
  }
  auto uuid = features::TypedValue<std::string>(ctx, *(*vcs)[0], features::kVCUUID);
  if (!uuid) return Outcome{0, uuid.error(), c.warning};

  // Walks the collection's VMs in pages of PDIPaginationSize, saving each page through saveAssets;
  // paged.saved totals the servers saved over all pages.
  inventory::PagingOutcome paged = inventory::ForEachVMPage(
      ctx, *dal_, c.collectionID, config_.PDIPaginationSize,
      [&](const std::vector<dataitem::ParsedDataItemPtr>& page) {
        auto [saved, errs] = saveAssets(ctx, page, collected_at, *uuid);
        return inventory::PageOutcome{saved, errs};
      });
  // One bad VM does not fail the inventory: the VMs' failures join the collector's warning.
  return Outcome{paged.saved, paged.storeError, Join({c.warning, paged.errors})};
}

std::pair<int, Error> Job::saveAssets(const Context& ctx,
                                      const std::vector<dataitem::ParsedDataItemPtr>& page,
                                      const Time& collected_at, const std::string& vc_uuid) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // The frames first, outside the page's write.
  std::vector<inventory::BuiltFrames> built(page.size());
  // built[i] belongs to page[i]. A conversion failure sets b.err and skips the rest of that VM's
  // conversion, keeping any inventory frames already added.
  for (size_t i = 0; i < page.size(); ++i) {
    const auto& vm = page[i];
    inventory::BuiltFrames& b = built[i];
    auto inv = inventory::Frames(ctx, *dal_, vm, {fg2trv::WithFullMachineDetails(), fg2trv::WithNetwork()});
    if (!inv) {
      b.err = Errorf("convert pdi to VC inventory frame: %v", inv.error());
      continue;
    }
    for (auto& af : *inv) b.frames.emplace_back(frames::kTypeVCenterInventory, std::move(af));
    auto perf = inventory::Frames(ctx, *dal_, vm,
                         {fg2trv::WithPerformance(),
                          fg2trv::WithMaxSampleCount(config_.MaxPerformanceFrames)});
    if (!perf) {
      b.err = Errorf("convert pdi to performance frame: %v", perf.error());
      continue;
    }
    for (auto& af : *perf) {
      // Frames without samples are skipped, so a VM may end with inventory frames and no
      // performance frame.
      if (!af.PerformanceSamples || af.PerformanceSamples->empty()) {
        log.Debug("Skipping performance frame", "ID", vm->ID);
        continue;
      }
      b.frames.emplace_back(frames::kTypePerformance, std::move(af));
    }
  }
  // saveServer gets the handle SavePage passes as tx rather than dal_, so its writes go through
  // that handle.
  inventory::PageOutcome out = inventory::SavePage(
      ctx, *dal_, page, collectionjobs::kModeVCenterInventory, collected_at,
      [&](dataaccess::InstalledModeDAL& tx, const dataitem::ParsedDataItem& vm) {
        return saveServer(ctx, tx, vm, vc_uuid);
      },
      std::move(built));
  return {out.saved, out.errors};
}

Result<std::string> Job::saveServer(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                    const dataitem::ParsedDataItem& vm,
                                    const std::string& vc_uuid) {
  auto moref = features::TypedValue<std::string>(ctx, vm, features::kVMMORef);
  if (!moref) return moref.error();
  std::vector<std::string> ips;
  // A failed address read is ignored and leaves ips empty.
  if (auto read = inventory::Addresses(ctx, vm)) ips = std::move(*read);
  // For example, vCenter UUID U and MORef vm-42 give "U:vm-42", which finds the same server on
  // every run.
  const std::string fingerprint = Sprintf("%s:%s", vc_uuid, *moref);

  auto found = dal.ServerByVSphereFingerprint(ctx, fingerprint);
  if (!found) {
    // Any lookup error other than NotFound fails this VM.
    if (!Is<domainerrors::NotFound>(found.error())) return found.error();
    // A new server.
    servers::Server s;
    s.ID = NewUUID();
    s.VsphereFingerprint = fingerprint;
    s.Source = servers::kSourceVCenter;
    s.VCenterID = vCenterID_;
    s.VCenterVMID = *moref;
    if (!ips.empty()) s.IP = ips.front();
    auto os = inventory::DefaultsForGuestOS(ctx, vm, vCenterLinuxCredsID_, vCenterWindowsCredsID_);
    if (!os) return os.error();
    s.OS = os->OS;
    s.GuestCollectionMethod = os->Method;
    s.CredentialsID = os->CredentialsID;
    s.VMwareToolsStatus = toolsStatus(ctx, vm, servers::kToolsUnknown);
    // VMware Tools replaces the OS default method only when the tools are installed and the config
    // enables it.
    if (s.VMwareToolsStatus == servers::kToolsInstalled && config_.UseVMwareToolsByDefault) {
      s.GuestCollectionMethod = servers::kMethodVMwareTools;
    }
    auto name = features::TypedValueOrDefault<std::string>(ctx, vm, features::kVMName, "");
    // The name is the host, a slash, and the VM name, or the MORef when the VM name is empty.
    s.Name = Sprintf("%s/%s", host_, name.empty() ? *moref : name);
    s.CreatedAt = Time::Now();
    const std::string ip = s.IP;
    // For an existing record the callback changes only IP, and only when an address was found.
    return dal.UpdateOrCreateVCenterVM(ctx, s, [ip](servers::Server& existing) {
      if (!ip.empty()) existing.IP = ip;
    });
  }

  // An existing server: its method and OS stay, and so do its credentials and an IP the VM
  // still has.
  servers::Server& s = *found;
  // A VM now reported by another vCenter is reassigned to this one.
  bool update = s.VCenterID != vCenterID_;
  std::string ip = s.IP;
  // The stored IP stays while the VM still reports it; otherwise the first reported address
  // replaces it. With no addresses, the IP is kept.
  if (!ips.empty() && std::find(ips.begin(), ips.end(), s.IP) == ips.end()) {
    ip = ips.front();
    update = true;
  }
  std::string creds = s.CredentialsID;
  // Default credentials fill only an empty CredentialsID, chosen by the server's stored OS; an OS
  // other than Linux or Windows gets none.
  if (creds.empty()) {
    if (s.OS == servers::kOSLinux && !vCenterLinuxCredsID_.empty()) {
      creds = vCenterLinuxCredsID_;
      update = true;
    } else if (s.OS == servers::kOSWindows && !vCenterWindowsCredsID_.empty()) {
      creds = vCenterWindowsCredsID_;
      update = true;
    }
  }
  const servers::VMwareToolsStatus tools = toolsStatus(ctx, vm, s.VMwareToolsStatus);
  // Nothing changed, so there is no write.
  if (tools == s.VMwareToolsStatus && !update) return s.ID;
  Status st = dal.UpdateServer(ctx, s.ID, [&](servers::Server& x) {
    x.VCenterID = vCenterID_;
    x.IP = ip;
    x.CredentialsID = creds;
    x.VMwareToolsStatus = tools;
  });
  if (!st) return st.error();
  return s.ID;
}

Result<std::shared_ptr<Job>> NewVCenterJob(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                           const vcenter::VCenter& vc, const Config& config) {
  auto creds = dal.GetCredentials(ctx, vc.CredentialsID);
  if (!creds) {
    // The error carries the lookup error together with the missing credentials ID.
    return MakeError<periodicerrors::CredentialsNotFoundError>(creds.error(), vc.CredentialsID);
  }
  if (Status st = validators::OSCreds(ctx, dal, vc.LinuxCredsID); !st) return st.error();
  if (Status st = validators::OSCreds(ctx, dal, vc.WindowsCredsID); !st) return st.error();
  // A negative batch size becomes 0 before the unsigned cast.
  auto u = vcurl::URL(vc, *creds, static_cast<uint64_t>(std::max(config.VMsCollectionBatchSize, 0)));
  if (!u) return u.error();
  // Copied before *u is moved into the URL below.
  const std::string host = u->Host;
  dataitem::URLPtr url = asseturl::NewMultiPartURL(std::make_shared<vcenter::URL>(std::move(*u)));
  auto collector = vcenter::NewCollector(url, true);
  if (!collector) return collector.error();
  return std::make_shared<Job>(vc.ID, vc.LinuxCredsID, vc.WindowsCredsID, *collector, dal, url,
                               host, config);
}

}  // namespace kavet::vcenterjob
