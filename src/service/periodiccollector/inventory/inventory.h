// What the vCenter and AWS inventory jobs share: reading a VM item's guest OS and addresses,
// the defaults a new server gets from its OS, the job and frame records written per VM, and the
// paging over a stored collection's VM items. Stateless functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The common first steps for one VM of a page: `save` makes or updates its server; an
// UnsupportedAssetOS is logged and skipped, any other failure gathered as "save server: %v".
// Then the VM's job record is written; the VM counts as saved (`saved` grows) whether or not
// that write succeeds, a failure being gathered as "create collection job for server %q: %v".
// Returns the record when the VM's frames are to be built.
std::optional<collectionjobs::Job> SaveServerAndJobRecord(
    const Context& ctx, dataaccess::InstalledModeDAL& dal, const dataitem::ParsedDataItem& vm,
    const collectionjobs::CollectionMode& mode, const Time& collected_at,
    const std::function<Result<std::string>()>& save, std::vector<Error>& errs, int& saved);

// The item's asset frames with the options, source "inventory", its parents from the store.
Result<std::vector<trevanta::AssetFrame>> Frames(const Context& ctx,
                                                 dataaccess::InstalledModeDAL& dal,
                                                 const dataitem::ParsedDataItemPtr& vm,
                                                 std::vector<fg2trv::Option> opts);

// One page's outcome: the VMs saved and the gathered per-VM errors (nil when none).
struct PageOutcome {
  int saved = 0;
  Error errors;
};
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
