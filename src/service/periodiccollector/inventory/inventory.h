// What the vCenter and AWS inventory jobs share: reading a VM item's guest OS and addresses,
// the defaults a new server gets from its OS, the job and frame records written per VM, and the
// paging over a stored collection's VM items. Stateless functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cloud/trevanta/asset_frame.h"
#include "dataitem/dataitem.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/frames/frames.h"
#include "service/internal/servers/servers.h"
#include "trv/conversion/fg2trv/fg2trv.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}

namespace kavet::inventory {

// Runs fn; an exception escaping it is logged "Internal Error" with the error "<prefix>: internal
// error occurred: <message>" and its stack, and its message is returned (empty when fn returned).
std::string RunGuarded(const Context& ctx, std::string_view prefix, const std::function<void()>& fn);

// The item's IPAddresses as texts, empty ones dropped; the read's failure (a missing feature
// included) when they cannot be read.
Result<std::vector<std::string>> Addresses(const Context& ctx, const dataitem::ParsedDataItem& vm);

// What a new server of the item's guest OS family gets: "Linux" → SSH with the Linux default,
// "Windows" → WMIScript with the Windows default; any other family is UnsupportedAssetOS.
struct OSDefaults {
  servers::OS OS;
  servers::GuestCollectionMethod Method;
  std::string CredentialsID;
};
Result<OSDefaults> DefaultsForGuestOS(const Context& ctx, const dataitem::ParsedDataItem& vm,
                                      const std::string& linux_creds,
                                      const std::string& windows_creds);

// A successful inventory attempt of the server: a new ID, no error.
collectionjobs::Job InventoryJobRecord(const std::string& server_id,
                                       const collectionjobs::CollectionMode& mode,
                                       const Time& collected_at);

// A new frame record of the job record.
frames::Frame FrameRecord(const collectionjobs::Job& job, const frames::Type& type,
                          trevanta::AssetFrame frame);

// One VM's frames, built before its page is written: the frames with their record types, and
// the conversion failure to gather after its job record (the frames built before it remain).
struct BuiltFrames {
  std::vector<std::pair<frames::Type, trevanta::AssetFrame>> frames;
  Error err;
};

// One page's outcome: the VMs saved and the gathered per-VM errors (nil when none).
struct PageOutcome {
  int saved = 0;
  Error errors;
};

// Writes one page in one transaction, so that a kill leaves either none of it or all of it:
// for each VM in page order `save` makes or updates its server on the transaction's store (an
// UnsupportedAssetOS is logged and skipped, any other failure gathered as "save server: %v"),
// then its job record is written (the VM counts as saved whether or not that write succeeds, a
// failure being gathered as "create collection job for server %q: %v"), then its built frames
// become records of that job. All frame records go in one CreateFrames at the end; when that
// fails ("create frames: %v") the page is rolled back and counts no VM as saved.
using SaveServerFunc =
    std::function<Result<std::string>(dataaccess::InstalledModeDAL&, const dataitem::ParsedDataItem&)>;
PageOutcome SavePage(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                     const std::vector<dataitem::ParsedDataItemPtr>& page,
                     const collectionjobs::CollectionMode& mode, const Time& collected_at,
                     const SaveServerFunc& save, std::vector<BuiltFrames> built);

// The item's asset frames with the options, source "inventory", its parents from the store.
Result<std::vector<trevanta::AssetFrame>> Frames(const Context& ctx,
                                                 dataaccess::InstalledModeDAL& dal,
                                                 const dataitem::ParsedDataItemPtr& vm,
                                                 std::vector<fg2trv::Option> opts);

using PageFunc = std::function<PageOutcome(const std::vector<dataitem::ParsedDataItemPtr>&)>;

// The whole collection: the saved total, the pages' gathered errors joined, and the store
// error that ended the paging early (nil when an empty page ended it).
struct PagingOutcome {
  int saved = 0;
  Error errors;
  Error storeError;
};
PagingOutcome ForEachVMPage(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                            const std::string& collection_id, int page_size, const PageFunc& fn);

}  // namespace kavet::inventory
