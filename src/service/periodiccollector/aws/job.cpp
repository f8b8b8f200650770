/*
 * Builds and runs AWS inventory jobs. newAWSCollectionJob checks the entity's login, OS defaults
 * and region, asks for the account ID and builds the collector, and Dispatch reads the entity and
 * queues that job. Execute marks the entity in progress and runs the collector into a store sink
 * that remembers every collection ID. It then reads each collection back in pages, saving each
 * VM's server, job record and frames in one write per page. After the guarded run, one last update
 * writes the error, saved count and collection time to the entity, even after an exception.
 */
#include <algorithm>
#include <mutex>

#include "base/task.h"
#include "base/uuid.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/typed.h"
#include "logging/applogger/applogger.h"
#include "service/periodiccollector/aws/aws.h"
#include "service/periodiccollector/errors/periodicerrors.h"
#include "service/periodiccollector/inventory/inventory.h"
#include "service/periodiccollector/validators/validators.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/assets/manager/assetmanager.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/aws/api/services.h"
#include "shared/collect/aws/awsutils/awsutils.h"
#include "shared/collect/aws/config/config.h"
#include "shared/collect/aws/ec2/collector.h"
#include "shared/dataaccess/interface.h"
#include "trv/conversion/fg2trv/fg2trv.h"
#include "util/internalerrors/internalerrors.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::awsjob {

Result<std::shared_ptr<collect::Collector>> NewCollector(
    const dataitem::URLPtr& url, const std::string&, const std::string& account_id,
    const std::vector<collect::CollectorOption>&) {
  // A null URL and a non-AWS last part are both refused, with "<nil>" or the part's text in the
  // message.
  std::shared_ptr<const asseturl::AssetURL> last = url ? url->LastPart() : nullptr;
  auto u = std::dynamic_pointer_cast<const awsurl::URL>(last);
  if (!u) {
    return Errorf("last part of URL is not an AWS URL: %v", last ? last->String() : "<nil>");
  }
  // The collector's own factory carries fresh limiters that start with a full burst.
  return std::shared_ptr<collect::Collector>(
      ec2::NewCollector(*u, awsconfig::NewFactory(*u), u->Region, account_id));
}

Result<std::string> CollectAccountID(const Context& ctx, const awsurl::URL& url) {
  // The lookup builds its own factory from the URL and always uses kSTSRegion, so it also works
  // for an entity with no region.
  auto cfg = awsconfig::NewFactory(url)->New(ctx, kSTSRegion);
  if (!cfg) return Errorf("failed to create AWS config for STS: %w", cfg.error());
  auto who = awsapi::STS(*cfg).GetCallerIdentity(ctx);
  if (!who) return Errorf("failed to get caller identity: %w", who.error());
  std::string account = awsapi::TextMember(*who, "Account");
  // A reply without an Account value is an error of its own rather than an empty ID.
  if (account.empty()) return NewError("AWS account ID not found in caller identity");
  return account;
}

// Copies the entity's IDs so the job keeps no reference to the entity; the store is held by
// pointer and must outlive the job.
Job::Job(const aws::Entity& entity, std::shared_ptr<collect::Collector> collector,
         dataaccess::InstalledModeDAL& dal, awsurl::URL url, Config config)
    : id_(NewUUID()),
      entityID_(entity.ID),
      credentialsID_(entity.CredentialsID),
      linuxCredsID_(entity.LinuxCredsID),
      windowsCredsID_(entity.WindowsCredsID),
      useHostConfig_(entity.UseHostConfig),
      collector_(std::move(collector)),
      dal_(&dal),
      url_(std::move(url)),
      timeout_(config.Timeout),
      config_(std::move(config)) {}

queue::JobResult Job::Execute(const Context& parent) {
  const applogger::Logger log =
      applogger::FromContextOrDiscard(parent).WithName("AWSEntity").WithValues(
          "Job ID", id_, "AWSEntityID", entityID_, "useHostConfig", useHostConfig_);
  // Each run gets a fresh UUID in its context and a logger carrying the job and entity IDs.
  const Context ctx = uuidctx::NewContext(applogger::NewContext(parent, log), NewUUID());
  const auto start = std::chrono::steady_clock::now();
  // The wall-clock time is stored on the entity and passed to every page's save; the steady clock
  // only measures elapsed time.
  const Time collectedAt = Time::Now();
  Outcome out;
  // RunGuarded returns a non-empty text when the body threw, which the test shows as "internal
  // error occurred: boom" in the log.
  const std::string abort = inventory::RunGuarded(ctx, "AWS", [&] {
    log.Info("Executing job started");
    // The in-progress flag is set first; if setting it fails, that is logged and the collection
    // still goes on.
    Status st = dal_->UpdateAWSEntity(ctx, entityID_, [](aws::Out& o) { o.InProgress = true; });
    if (!st) log.Error(st.error(), "Failed to update AWS entity");
    out = collectAndSaveAssets(ctx, collectedAt);
    if (out.err) log.Error(out.err, "Collect AWS entity failed");
  });

  // The completion step.
  applogger::Logger done = log.WithValues("ElapsedTime",
                                          Duration(std::chrono::steady_clock::now() - start));
  if (!abort.empty()) {
    // An abort keeps its cause off the entity: only "internal error" is stored, and analytics gets
    // the panic event.
    analyticsctx::FromContextOrDiscard(ctx)->CollectError(ctx, van4::kAWSJobExecuterPanic);
    out.err = NewError("internal error");
  }
  if (out.err) done = done.WithValues("CollectionError", out.err.Message());
  // Only an authentication error sets ErrorType; any other outcome, success included, clears it.
  const bool authError = out.err && Is<internalerrors::AuthenticationError>(out.err);
  // WithoutCancel lets the outcome be written after the job's context has ended, so the entity is
  // not left in progress.
  Status st = dal_->UpdateAWSEntity(WithoutCancel(ctx), entityID_, [&](aws::Out& o) {
    o.InProgress = false;
    o.CollectionError = out.err;
    o.LastCollection = collectedAt;
    o.TotalVMs = out.saved;
    o.ErrorType = authError ? collectionjobs::kAuthenticationError : "";
  });
  if (!st) done.Error(st.error(), "Update AWS entity");
  if (out.err) {
    done.Error(out.err, "Executing job failed");
  } else {
    done.Info("Executing job finished");
  }
  return nullptr;
}

namespace {

// The EC2 collector announces one fingerprint, and so the store one collection, per instance:
// this sink keeps the ID of each, so that the job reads every instance back, not the last alone.
class everyCollectionSink final : public collect::Sink {
 public:
  explicit everyCollectionSink(std::shared_ptr<collect::Sink> inner) : inner_(std::move(inner)) {}
  Result<std::string> CollectionID() override { return inner_->CollectionID(); }
  Status WithFingerprint(const Context& ctx, const std::string& fingerprint,
                         const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>& opts = {}) override {
    // The inner sink is called first, then its current collection ID is read. A duplicate ID is
    // skipped, so each collection is paged once, and a failed ID read is ignored here; mu_ guards
    // ids_ across concurrent calls.
    Status st = inner_->WithFingerprint(ctx, fingerprint, fn, opts);
    if (auto id = inner_->CollectionID()) {
      std::lock_guard lock(mu_);
      if (std::find(ids_.begin(), ids_.end(), *id) == ids_.end()) ids_.push_back(*id);
    }
    return st;
  }
  std::vector<std::string> IDs() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::shared_ptr<collect::Sink> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

}  // namespace

Job::Outcome Job::collectAndSaveAssets(const Context& ctx, const Time& collected_at) {
  assetmanager::dbCollectSinkFactory factory(*dal_);
  // The sink is built on the job's store for the job's URL in multipart form, typed by the
  // collector.
  everyCollectionSink sink(factory.New(
      asseturl::NewMultiPartURL(std::make_shared<awsurl::URL>(url_)), collector_->Type()));
  // A collector failure, or a sink with no collection ID, ends the run with zero saved.
  if (Status st = collector_->Collect(ctx, sink, {}); !st) return Outcome{0, st.error()};
  if (auto id = sink.CollectionID(); !id) return Outcome{0, id.error()};
  Outcome out;
  std::vector<Error> errs;
  // Each collection is read in pages of PDIPaginationSize. Page errors are collected and reading
  // goes on, but a store error stops after that collection's saved count has been added.
  for (const std::string& id : sink.IDs()) {
    inventory::PagingOutcome paged = inventory::ForEachVMPage(
        ctx, *dal_, id, config_.PDIPaginationSize,
        [&](const std::vector<dataitem::ParsedDataItemPtr>& page) {
          auto [saved, pageErrs] = saveAssets(ctx, page, collected_at);
          return inventory::PageOutcome{saved, pageErrs};
        });
    out.saved += paged.saved;
    errs.push_back(paged.errors);
    if (paged.storeError) {
      errs.push_back(paged.storeError);
      break;
    }
  }
  out.err = Join(std::move(errs));
  return out;
}

std::pair<int, Error> Job::saveAssets(const Context& ctx,
                                      const std::vector<dataitem::ParsedDataItemPtr>& page,
                                      const Time& collected_at) {
  // The frames first, outside the page's write. No sample cap: AWS frames carry no
  // performance samples.
  std::vector<inventory::BuiltFrames> built(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    auto made = inventory::Frames(
        ctx, *dal_, page[i],
        {fg2trv::WithFullMachineDetails(), fg2trv::WithNetwork(), fg2trv::WithPerformance()});
    if (!made) {
      built[i].err = Errorf("convert pdi to AWS inventory frame: %v", made.error());
      continue;
    }
    // Each converted frame is tagged with the AWS inventory frame type.
    for (auto& af : *made) built[i].frames.emplace_back(frames::kTypeAWSInventory, std::move(af));
  }
  // SavePage writes the page in one transaction and calls saveServer with it; the page test shows
  // that a refused frame also undoes that page's servers and job records.
  inventory::PageOutcome out = inventory::SavePage(
      ctx, *dal_, page, collectionjobs::kModeAWSInventory, collected_at,
      [&](dataaccess::InstalledModeDAL& tx, const dataitem::ParsedDataItem& vm) {
        return saveServer(ctx, tx, vm);
      },
      std::move(built));
  return {out.saved, out.errors};
}

Result<std::string> Job::saveServer(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                    const dataitem::ParsedDataItem& vm) {
  // A VM without a platform VM ID cannot be matched to a server, so its save fails.
  auto fingerprint = features::TypedValue<std::string>(ctx, vm, features::kPlatformVMID);
  if (!fingerprint) return fingerprint.error();
  std::vector<std::string> ips;
  // Unreadable addresses are only logged, and the server is then saved without an IP.
  if (auto read = inventory::Addresses(ctx, vm)) {
    ips = std::move(*read);
  } else {
    applogger::FromContextOrDiscard(ctx).Error(read.error(),
                                               "saveServer() - failed to get IP addresses", "ID",
                                               vm.ID);
  }
  servers::Server s;
  s.ID = NewUUID();
  s.VMFingerprint = *fingerprint;
  s.Source = servers::kSourceAWS;
  s.Name = features::TypedValueOrDefault<std::string>(ctx, vm, features::kVMName, "");
  if (!ips.empty()) s.IP = ips.front();
  // The guest OS picks the method and credentials from the entity's defaults: in the tests Linux
  // gives SSH with the Linux ID and Windows gives WMIScript with the Windows ID. A VM without an
  // OS fails here.
  auto os = inventory::DefaultsForGuestOS(ctx, vm, linuxCredsID_, windowsCredsID_);
  if (!os) return os.error();
  s.OS = os->OS;
  s.GuestCollectionMethod = os->Method;
  s.CredentialsID = os->CredentialsID;
  s.CreatedAt = Time::Now();
  // The copies feed the callback used for an existing server with this fingerprint, which takes
  // only a non-empty name and IP. That is how the known-instance test keeps the OS, method and
  // credentials set on a known server.
  const std::string ip = s.IP, name = s.Name;
  return dal.UpdateOrCreateServerByFingerprint(
      ctx, s,
      [ip, name](servers::Server& existing) {
        if (!ip.empty()) existing.IP = ip;
        if (!name.empty()) existing.Name = name;
      },
      *fingerprint);
}

Result<std::shared_ptr<Job>> newAWSCollectionJob(const Context& ctx,
                                                 dataaccess::InstalledModeDAL& dal,
                                                 const aws::Entity& entity, const Config& config) {
  std::optional<credentials::Credentials> creds;
  // A failed lookup of an empty ID is not an error, since the entity may rely on host
  // configuration alone.
  if (auto c = dal.GetCredentials(ctx, entity.CredentialsID)) {
    creds = std::move(*c);
  } else if (!entity.CredentialsID.empty()) {
    return MakeError<periodicerrors::CredentialsNotFoundError>(c.error(), entity.CredentialsID);
  }
  if (!creds && !entity.UseHostConfig) {
    return NewError("either AWS credentials or AWS host configuration must be provided");
  }
  // Both OS defaults are checked against the store; the tests show an AWS credential used as the
  // Linux default being refused.
  if (Status st = validators::OSCreds(ctx, dal, entity.LinuxCredsID); !st) return st.error();
  if (Status st = validators::OSCreds(ctx, dal, entity.WindowsCredsID); !st) return st.error();
  // No region is allowed and leaves the URL region empty.
  if (entity.Regions.size() > 1) {
    return NewError("multiple regions are not supported, please use only one region");
  }
  awsurl::URL u;
  if (!entity.Regions.empty()) u.Region = entity.Regions.front();
  if (creds) {
    u.AccessKeyID = creds->User;
    // Only a password credential gives a secret. Any other kind passes only with host
    // configuration, and it still supplies its user as the key ID.
    if (auto* pw = dynamic_cast<const auth::Password*>(creds->Auth.get())) {
      u.SecretAccessKey = pw->Secret();
    } else if (!entity.UseHostConfig) {
      return NewError("missing AWS secret access key");
    }
  }
  u.Tags = awsutils::ParseTags(entity.Tags);
  u.UseHostConfig = entity.UseHostConfig;
  u.Services = {"ec2"};
  // The lookup gets the finished URL, so it logs in the same way the collector will; if it fails,
  // no job is built.
  auto account = config.builders.CollectAccountID(ctx, u);
  if (!account) return Errorf("failed to determine AWS account ID: %w", account.error());
  auto collector = config.builders.NewCollector(
      asseturl::NewMultiPartURL(std::make_shared<awsurl::URL>(u)), u.Region, *account, {});
  if (!collector) return collector.error();
  // When JobsStore is set, the job writes through it, while the building above always reads
  // through dal.
  return std::make_shared<Job>(entity, *collector, config.JobsStore ? *config.JobsStore : dal,
                               std::move(u), config);
}

Status Dispatch(const Context& parent, dataaccess::InstalledModeDAL& dal, const Config& config,
                const std::string& entity_id, queue::Queue& jobs) {
  const applogger::Logger log = applogger::FromContextOrDiscard(parent).WithName("AWSDispatch");
  const Context ctx = applogger::NewContext(parent, log);
  auto entity = dal.GetAWSEntity(ctx, entity_id);
  if (!entity) {
    log.Error(entity.error(), "GetAWSEntity");
    return entity.error();
  }
  // An entity row without its AWS record is refused before the job building, which would otherwise
  // dereference it.
  if (!entity->AWSEntity) {
    Error err = Errorf("AWS entity %q has no record", entity_id);
    log.Error(err, "GetAWSEntity");
    return err;
  }
  auto job = newAWSCollectionJob(ctx, dal, *entity->AWSEntity, config);
  if (!job) {
    log.Error(job.error(), "newAWSCollectionJob");
    return job.error();
  }
  // The job is built before queueing, so every building error reaches the trigger's caller and the
  // queue only ever receives jobs that were fully built.
  if (Status st = jobs.Enqueue(ctx, *job); !st) {
    log.Error(st.error(), "Enqueue");
    return st.error();
  }
  return Ok();
}

}  // namespace kavet::awsjob
