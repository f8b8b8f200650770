/*
 * Stores a batch of guest job results by gathering each result's job record, then its frames. For
 * a full-mode result with a fingerprint, its raw items are first stored under that fingerprint.
 * Results of an unexpected type or without a job are logged and dropped, with no record written.
 * All gathered job records and frames are then written in one transaction.
 */
#include <stdexcept>

#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "service/periodiccollector/guest/guest.h"
#include "shared/assets/manager/assetmanager.h"
#include "shared/dataaccess/interface.h"

namespace kavet::guest {

void ResultHandler::Handle(const Context& parent, const std::vector<queue::JobResult>& results) {
  const applogger::Logger base =
      applogger::FromContextOrDiscard(parent).WithName("ResultHandler.Handle");
  std::vector<std::shared_ptr<collectionjobs::Job>> jobs;
  std::vector<frames::Frame> frameList;

  for (const auto& value : results) {
    const auto* r = dynamic_cast<const guestJobResult*>(value.get());
    if (r == nullptr) {
      const std::string type = value ? typeid(*value).name() : "<nil>";
      base.Error(Errorf("Unexpected job result type: %v", type), "Type error");
      continue;
    }
    if (!r->job) {
      base.Error(Errorf("Invalid job result: %v", r->url ? r->url->String() : std::string()),
                 "Job is nil");
      continue;
    }
    applogger::Logger log = base.WithValues("Job ID", r->job->ID, "Mode", r->job->Mode, "URL",
                                            r->url ? r->url->String() : std::string());
    Context ctx = applogger::NewContext(parent, log);
    log.Info("Writing job result");
    // The record is gathered before the failure checks, so failed attempts are stored too, along
    // with their error.
    jobs.push_back(r->job);
    if (r->job->Failed()) continue;
    if (!r->collectionResult) {
      log.Error(Errorf("Invalid job result: %v", r->job->ID), "Collection result is nil");
      continue;
    }
    const collectors::CollectionResult& cr = *r->collectionResult;
    // Performance-mode results and results without a fingerprint store no raw items, only frames.
    if (r->job->Mode == collectionjobs::kModeFull && cr.Fingerprint) {
      assetmanager::dbCollectSink sink(*dal_, r->url, cr.Type);
      std::vector<collect::Option> opts;
      // A partial collection is stored with its warning passed along.
      if (!cr.Warning.empty()) opts.push_back(collect::WithPartialWarning(cr.Warning));
      Status st = sink.WithFingerprint(
          ctx, *cr.Fingerprint,
          [&](collect::FingerprintedCollectSink& s) -> Status {
            for (const auto& item : cr.RDIs) s.AddRDI(ctx, item.RDI, item.RDIRelations);
            return Ok();
          },
          opts);
      if (!st) {
        log.Error(st.error(), "sink.WithFingerprint()");
        // The collection was not kept: the attempt is recorded as failed, without frames.
        r->job->Error = Errorf("storing collection: %v", st.error());
        r->job->ErrorType.clear();
        continue;
      }
    }
    if (r->frames.empty()) {
      log.Warning("No frames to write");
      continue;
    }
    frameList.insert(frameList.end(), r->frames.begin(), r->frames.end());
  }

  std::vector<collectionjobs::Job> records;
  records.reserve(jobs.size());
  // Records are copied only after the loop, so errors set on a record while storing its collection
  // are included.
  for (const auto& j : jobs) records.push_back(*j);
  // The job records and their frames together: a job recorded as done always has its frames,
  // also when the process dies in between; without them the server stays due.
  (void)dal_->RunInTransaction(parent, [&](dataaccess::SORVIDAL& tx) -> Status {
    // The transaction's store must be the installed-mode store; any other store is a logic error
    // thrown out of the callback.
    auto* store = dynamic_cast<dataaccess::InstalledModeDAL*>(&tx);
    if (store == nullptr) throw std::logic_error("the store's transaction writes no job results");
    // Returning the failure ends the transaction; the error is only logged here, since the
    // transaction's status is discarded.
    if (Status st = store->CreateCollectionJobs(parent, records); !st) {
      base.Error(st.error(), "Creating job results");
      return st;
    }
    if (Status st = store->CreateFrames(parent, frameList); !st) {
      base.Error(st.error(), "CreateFrames()");
      return st;
    }
    return Ok();
  });
}

}  // namespace kavet::guest
