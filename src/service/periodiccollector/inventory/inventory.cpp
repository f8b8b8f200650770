/*
 * Shared helpers of the inventory jobs. RunGuarded turns an escaping exception into a logged
 * message. Addresses and DefaultsForGuestOS read a VM item's typed features, and
 * InventoryJobRecord and FrameRecord build the records written for each VM. ForEachVMPage reads a
 * collection's VM items from the store page by page and hands each page to a callback. SavePage
 * writes one page's servers, job records and prebuilt frames in one transaction, and Frames runs
 * the features-to-frames conversion for one item with the inventory source.
 */
#include "service/periodiccollector/inventory/inventory.h"

#include <stdexcept>

#include "base/task.h"
#include "base/uuid.h"
#include "logging/applogger/applogger.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/typed.h"
#include "fitassessment/features/types.h"
#include "service/periodiccollector/errors/periodicerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::inventory {

// Catches every exception type, including non-standard ones; an empty message still yields
// "unknown", so a non-empty return always means fn threw.
std::string RunGuarded(const Context& ctx, std::string_view prefix, const std::function<void()>& fn) {
  try {
    fn();
    return std::string();
  } catch (...) {
    PanicInfo p = CurrentPanic(prefix);
    applogger::FromContextOrDiscard(ctx).Error(
        Errorf("%s: internal error occurred: %v", prefix, p.message), "Internal Error", "stack",
        p.stack);
    return p.message.empty() ? std::string("unknown") : p.message;
  }
}

Result<std::vector<std::string>> Addresses(const Context& ctx, const dataitem::ParsedDataItem& vm) {
  auto ips = features::TypedValueRef<features::IPAddressesCollection>(ctx, vm, features::kIPAddresses);
  if (!ips) return ips.error();
  std::vector<std::string> out;
  // Addresses whose text form is empty are dropped, so the list can be shorter than the feature's
  // collection.
  for (const auto& ip : **ips) {
    std::string text = ip.String();
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

Result<OSDefaults> DefaultsForGuestOS(const Context& ctx, const dataitem::ParsedDataItem& vm,
                                      const std::string& linux_creds,
                                      const std::string& windows_creds) {
  auto os = features::TypedValueRef<features::GuestOSType>(ctx, vm, features::kGuestOS);
  if (!os) return os.error();
  // The family is compared as text with the servers' OS names, e.g. a "Linux" family yields SSH
  // with the Linux credentials ID.
  const std::string family = (*os)->Family.String();
  if (family == servers::kOSLinux) {
    return OSDefaults{servers::kOSLinux, servers::kMethodSSH, linux_creds};
  }
  if (family == servers::kOSWindows) {
    return OSDefaults{servers::kOSWindows, servers::kMethodWMIScript, windows_creds};
  }
  return MakeError<periodicerrors::UnsupportedAssetOS>(family);
}

collectionjobs::Job InventoryJobRecord(const std::string& server_id,
                                       const collectionjobs::CollectionMode& mode,
                                       const Time& collected_at) {
  collectionjobs::Job j;
  j.ID = NewUUID();
  j.AssetID = server_id;
  j.Mode = mode;
  j.CollectedAt = collected_at;
  return j;
}

frames::Frame FrameRecord(const collectionjobs::Job& job, const frames::Type& type,
                          trevanta::AssetFrame frame) {
  frames::Frame f;
  f.ID = NewUUID();
  f.CollectionJobID = job.ID;
  f.CollectedAt = job.CollectedAt;
  f.Type = type;
  f.Frame = std::make_shared<trevanta::AssetFrame>(std::move(frame));
  return f;
}

Result<std::vector<trevanta::AssetFrame>> Frames(const Context& ctx,
                                                 dataaccess::InstalledModeDAL& dal,
                                                 const dataitem::ParsedDataItemPtr& vm,
                                                 std::vector<fg2trv::Option> opts) {
  // The same conversion as the guest jobs use, but with the inventory source and the caller's
  // options.
  fg2trv::StoreParents<dataaccess::InstalledModeDAL> parents(dal);
  auto made = fg2trv::Frames(ctx, parents, vm, fg2trv::kSourceInventory, opts);
  if (!made) return made.error();
  std::vector<trevanta::AssetFrame> out;
  out.reserve(made->size());
  for (const auto& f : *made) out.push_back(std::move(*f));
  return out;
}

PageOutcome SavePage(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                     const std::vector<dataitem::ParsedDataItemPtr>& page,
                     const collectionjobs::CollectionMode& mode, const Time& collected_at,
                     const SaveServerFunc& save, std::vector<BuiltFrames> built) {
  std::vector<Error> errs;
  int saved = 0;
  // Tells a failed frame write, whose error is already gathered, apart from a failure of the
  // transaction itself.
  bool framesRefused = false;
  Status written = dal.RunInTransaction(ctx, [&](dataaccess::SORVIDAL& bound) -> Status {
    auto* tx = dynamic_cast<dataaccess::InstalledModeDAL*>(&bound);
    if (tx == nullptr) throw std::logic_error("the store's transaction writes no servers");
    std::vector<frames::Frame> records;
    for (size_t i = 0; i < page.size(); ++i) {
      const dataitem::ParsedDataItem& vm = *page[i];
      auto serverID = save(*tx, vm);
      if (!serverID) {
        // An unsupported OS is not an error of the page: the VM is only logged and skipped.
        if (auto* os = As<periodicerrors::UnsupportedAssetOS>(serverID.error())) {
          applogger::FromContextOrDiscard(ctx).Info("Skip creating server due to unsupported OS",
                                                    "ID", vm.ID, "OS", os->OS);
        } else {
          errs.push_back(Errorf("save server: %v", serverID.error()));
        }
        continue;
      }
      collectionjobs::Job job = InventoryJobRecord(*serverID, mode, collected_at);
      ++saved;
      if (Status st = tx->CreateCollectionJobs(ctx, {job}); !st) {
        errs.push_back(Errorf("create collection job for server %q: %v", *serverID, st.error()));
        continue;
      }
      // Built frames are matched to VMs by index; a VM beyond the built list gets a job record but
      // no frames.
      if (i >= built.size()) continue;
      for (auto& [type, af] : built[i].frames) records.push_back(FrameRecord(job, type, std::move(af)));
      if (built[i].err) errs.push_back(built[i].err);
    }
    // All of the page's frames go in one write, run even when no frame was built; its failure
    // rolls back the whole page, servers and job records included.
    if (Status st = tx->CreateFrames(ctx, records); !st) {
      errs.push_back(Errorf("create frames: %v", st.error()));
      framesRefused = true;
      return st;
    }
    return Ok();
  });
  // A failed transaction saves nothing, so saved is reset; e.g. three VMs saved and a failed frame
  // write give 0 saved and the "create frames" error once, not twice.
  if (!written) {
    saved = 0;
    if (!framesRefused) errs.push_back(written.error());
  }
  return PageOutcome{saved, Join(std::move(errs))};
}

PagingOutcome ForEachVMPage(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                            const std::string& collection_id, int page_size, const PageFunc& fn) {
  PagingOutcome out;
  std::vector<Error> gathered;
  // The offset advances by the rows actually returned, so a short page is followed by one more
  // read, which ends the loop when it comes back empty.
  int offset = 0;
  for (;;) {
    auto page = dal.LoadCollectionPDIs(ctx, collection_id, offset, page_size,
                                       std::string(dataitem::kPDTVM));
    // A store error stops the paging, while the pages already handled keep their counts and
    // errors.
    if (!page) {
      out.storeError = page.error();
      break;
    }
    if (page->empty()) break;
    PageOutcome p = fn(*page);
    out.saved += p.saved;
    if (p.errors) gathered.push_back(p.errors);
    offset += static_cast<int>(page->size());
  }
  out.errors = Join(std::move(gathered));
  return out;
}

}  // namespace kavet::inventory
