// The IP range methods: ranges typed in or uploaded as a CSV file of pairs, address lists
// uploaded as a CSV file of single addresses, the list and read with their scan counts and
// samples, delete, start and stop of scans through the scanner, and the per-address results.
// A create or upload runs every check before its one writing store call.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/uuid.h"
#include "service/webserver/api/convert/ipranges.h"
#include "service/webserver/api/server.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/iprange_events.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"
#include "util/csv/csv.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::api {
namespace {

// Turns typed or uploaded range pairs into stored, scheduled ranges, and uploaded address files
// into one stored address list with a pending result per address, then wakes the scanner if one is
// set. Both range paths go through createIPRanges. It checks the request count, the stored count,
// each pair's syntax and each range's size before its single capped insert, so any refusal stores
// nothing. Reads page through the store, then fill address lists (entries with no range pair) with
// sample addresses from one batched query. Start and stop are handed to the scanner, whose domain
// errors are mapped to status codes here.
constexpr size_t kMaxRangesInRequest = 100;
// Counted over stored ranges before the insert and again by the store inside it;
// UploadIPAddressesFile does not check it.
constexpr int64_t kMaxStoredRanges = 100;
constexpr int64_t kMaxRangeSize = 65536;
// Counts distinct addresses after repeats are dropped, checked only once the whole file has been
// read.
constexpr size_t kMaxAddresses = 10000;
// A page shorter than this ends the ListIPRanges loop.
constexpr int kListPageSize = 100;
// ListRangeScanResults asks for one page only, so results past this many are not returned.
constexpr int kScanResultsLimit = 10000;
// The one answer to any fault of either file, which never repeats the file's bytes.
constexpr char kMalformedCSV[] = "IP ranges CSV file is malformed";

// Keeps only the message of err, so the given code replaces whatever kind the error had.
Error statusOf(StatusCode code, const Error& err) { return NewStatusError(code, err.Message()); }

// Shared by the pre-check and the store's RecordLimitExceeded, so both refusals read alike, with
// code ResourceExhausted.
Error storedRangesLimit() {
  return Statusf(StatusCode::kResourceExhausted,
                 "creating given IP ranges would exceed maximum allowed IP ranges count (%v)",
                 kMaxStoredRanges);
}

// The analytics event of one created range or address list.
void reportCreateIPRangesEvent(const Context& ctx, int64_t size, bool isAddressList) {
  van4::IPRangeScanCreatedEvent e;
  // A missing request UUID or collector gives an empty action ID or a discarded event, never a
  // failed request.
  e.ActionID = uuidctx::FromContextOrEmpty(ctx);
  e.RangeSize = size;
  e.IsAddressList = isAddressList;
  analyticsctx::FromContextOrDiscard(ctx)->CollectEvent(ctx, e.ToEvent());
}

std::vector<std::string> ids(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// Start and stop need a scanner, while creates only skip the trigger without one.
Error noScanner() { return NewStatusError(StatusCode::kInternal, "no IP range scanner"); }

}  // namespace

// Nothing is written until every pair passes, but an event is reported for each range parsed
// before a fault, including an oversized one.
Status Server::createIPRanges(const Context& ctx,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  // An empty list, as from a request without ip_ranges or a file holding only headers, is refused
  // here.
  if (pairs.empty() || pairs.size() > kMaxRangesInRequest) {
    return Statusf(StatusCode::kInvalidArgument,
                   "IP ranges count in request is %v, must be between 1 and %d", pairs.size(),
                   kMaxRangesInRequest);
  }
  auto stored = db_->IPRangesCount(ctx);
  if (!stored) return stored.error();
  // Early refusal: 99 stored plus 2 new is 101 and fails, while 99 plus 1 passes.
  if (*stored + static_cast<int64_t>(pairs.size()) > kMaxStoredRanges) return storedRangesLimit();
  std::vector<ipranges::ScannedRange> ranges;
  ranges.reserve(pairs.size());
  for (const auto& [start, end] : pairs) {
    // Start above end or an unparsable address fails here, before any event is reported.
    auto r = ranges::NewIPRange(start, end);
    if (!r) return statusOf(StatusCode::kInvalidArgument, r.error());
    const auto size = static_cast<int64_t>(ranges::AddressesSize({*r}));
    // Reported before the size check, so an oversized range still leaves an event.
    reportCreateIPRangesEvent(ctx, size, false);
    if (size > kMaxRangeSize) {
      return Statusf(StatusCode::kInvalidArgument,
                     "IP range address size is %d, which is more than the maximum allowed range "
                     "size (%d)",
                     size, kMaxRangeSize);
    }
    ipranges::ScannedRange s;
    s.Range = *r;
    ranges.push_back(std::move(s));
  }
  // IDs and the scheduled status are given only after all pairs passed, so a refused request draws
  // no UUIDs.
  for (ipranges::ScannedRange& s : ranges) {
    s.ID = NewUUID();
    s.Status = ipranges::kStatusScheduled;
  }
  // The store counts again inside the insert's transaction, so concurrent creates stop at 100.
  if (Status st = db_->CreateIPRangesCapped(ctx, ranges, kMaxStoredRanges); !st) {
    // A concurrent create that fills the store between the count and the insert gets the same
    // answer as the pre-check.
    if (Is<domainerrors::RecordLimitExceeded>(st.error())) return storedRangesLimit();
    return statusOf(StatusCode::kInternal, st.error());
  }
  // The scanner is woken only after the write succeeded.
  if (ipScanner_) ipScanner_->Trigger(ctx);
  return Ok();
}

Status Server::augmentAddressListsWithSampleIPs(const Context& ctx,
                                                std::vector<IPRange*>& ranges) {
  std::vector<IPRange*> lists;
  std::vector<std::string> listIDs;
  for (IPRange* r : ranges) {
    if (r->has_range_pair()) continue;
    lists.push_back(r);
    listIDs.push_back(r->id());
  }
  if (lists.empty()) return Ok();
  auto samples = db_->IPAddressSamplesFromRanges(ctx, listIDs);
  if (!samples) return samples.error();
  for (IPRange* r : lists) {
    // Created before the lookup, so a list with no samples still carries an empty list_of_ips.
    IPsList* out = r->mutable_list_of_ips();
    auto it = samples->find(r->id());
    if (it == samples->end()) continue;
    for (const ip::IPv4Addr& a : it->second) out->add_ips(a.String());
  }
  return Ok();
}

Result<ListIPRangesResponse> Server::ListIPRanges(const Context& ctx,
                                                  const ListIPRangesRequest&) {
  // Every stored range, page by page: address lists may take the total past one page.
  ListIPRangesResponse resp;
  std::optional<page::Cursor> cursor;
  while (true) {
    auto page = db_->ListIPRangesPage(ctx, kListPageSize, cursor);
    if (!page) return page.error();
    for (const ipranges::Out& o : page->Items) *resp.add_ip_ranges() = convert::ToAPIRange(o);
    // A short page or a missing next cursor ends the loop; 105 stored rows take a page of 100,
    // then a page of 5.
    if (page->Items.size() < static_cast<size_t>(kListPageSize) || !page->Cursors.Next) break;
    cursor = page->Cursors.Next;
  }
  std::vector<IPRange*> all;
  all.reserve(resp.ip_ranges_size());
  for (IPRange& r : *resp.mutable_ip_ranges()) all.push_back(&r);
  // Samples are added after all pages are read, so the lists on every page share one store call.
  if (Status st = augmentAddressListsWithSampleIPs(ctx, all); !st) return st.error();
  return resp;
}

Result<IPRange> Server::GetIPRange(const Context& ctx, const GetIPRangeRequest& req) {
  auto out = db_->GetIPRange(ctx, req.id());
  // Only a NotFound from the store becomes 404; any other failure is Internal.
  if (!out) {
    return statusOf(Is<domainerrors::NotFound>(out.error()) ? StatusCode::kNotFound
                                                            : StatusCode::kInternal,
                    out.error());
  }
  IPRange r = convert::ToAPIRange(*out);
  std::vector<IPRange*> one{&r};
  if (Status st = augmentAddressListsWithSampleIPs(ctx, one); !st) return st.error();
  return r;
}

Result<Empty> Server::CreateIPRanges(const Context& ctx, const CreateIPRangesRequest& req) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Without ip_ranges the pair list stays empty, and createIPRanges refuses it as a count of 0.
  if (req.has_ip_ranges()) {
    for (const Range& p : req.ip_ranges().range_pairs()) pairs.emplace_back(p.start(), p.end());
  }
  if (Status st = createIPRanges(ctx, pairs); !st) return st.error();
  return Empty();
}

Result<Empty> Server::UploadIPRangesFile(const Context& ctx,
                                         const UploadIPRangesFileRequest& req) {
  std::vector<std::pair<std::string, std::string>> pairs;
  csv::Reader reader(req.file());
  while (true) {
    auto rec = reader.Read();
    // A read error and a record with fewer than two fields give the same answer; fields after the
    // second are ignored.
    if (!rec || (*rec && (*rec)->size() < 2)) {
      return NewStatusError(StatusCode::kInvalidArgument, kMalformedCSV);
    }
    // A null record marks the end of the file.
    if (!*rec) break;
    const csv::Record& r = **rec;
    // Header rows are matched on their first two fields and skipped wherever they appear, not only
    // on the first line.
    if (r[0] == ipranges::RangesCSVHeader[0] && r[1] == ipranges::RangesCSVHeader[1]) continue;
    pairs.emplace_back(r[0], r[1]);
  }
  if (Status st = createIPRanges(ctx, pairs); !st) return st.error();
  return Empty();
}

Result<UploadIPAddressesFileResponse> Server::UploadIPAddressesFile(
    const Context& ctx, const UploadIPAddressesFileRequest& req) {
  std::set<ip::IPv4Addr> addresses;
  // One event on every way out, with the distinct addresses read until then.
  struct reportOnReturn {
    const Context& ctx;
    const std::set<ip::IPv4Addr>& read;
    // Runs after the return value is built, so refusals and success alike report; a file refused
    // after two distinct addresses reports 2.
    ~reportOnReturn() { reportCreateIPRangesEvent(ctx, static_cast<int64_t>(read.size()), true); }
  } report{ctx, addresses};

  csv::Reader reader(req.file());
  while (true) {
    auto rec = reader.Read();
    if (!rec) return NewStatusError(StatusCode::kInvalidArgument, kMalformedCSV);
    if (!*rec) break;
    // Only the first field of each record is read.
    const std::string& field = (**rec)[0];
    if (field == ipranges::AddressesCSVHeader) continue;
    auto a = ip::Parse(field);
    if (!a) {
      return Statusf(StatusCode::kInvalidArgument,
                     "IP addresses CSV file contains invalid IPv4 address: %s", field);
    }
    addresses.insert(*a);
  }
  // Checked after the whole file, so a file of 10001 distinct addresses reads all of them and
  // reports 10001 before the refusal.
  if (addresses.size() > kMaxAddresses) {
    return Statusf(StatusCode::kInvalidArgument, "IP addresses count is more than %d",
                   kMaxAddresses);
  }
  if (addresses.empty()) return NewStatusError(StatusCode::kInvalidArgument, "No IP addresses found");

  ipranges::ScannedRange list;
  list.ID = NewUUID();
  list.Status = ipranges::kStatusScheduled;
  // Each distinct address gets a pending result under the new list's ID, and the list and its
  // results go to the store in one call.
  std::vector<scans::Result> results;
  results.reserve(addresses.size());
  for (const ip::IPv4Addr& a : addresses) {
    scans::Result r;
    r.RangeID = list.ID;
    r.IP = a;
    r.Status = scans::kStatusPending;
    results.push_back(std::move(r));
  }
  if (Status st = db_->CreateIPAddressList(ctx, list, results); !st) {
    return statusOf(StatusCode::kInternal, st.error());
  }
  if (ipScanner_) ipScanner_->Trigger(ctx);
  UploadIPAddressesFileResponse resp;
  resp.set_id(list.ID);
  return resp;
}

Result<Empty> Server::DeleteIPRanges(const Context& ctx, const DeleteIPRangesRequest& req) {
  // A scan in progress of a deleted range is not stopped.
  if (Status st = db_->DeleteIPRanges(ctx, ids(req.ids())); !st) {
    return statusOf(StatusCode::kInternal, st.error());
  }
  return Empty();
}

Result<Empty> Server::StartIPRangesScan(const Context& ctx, const StartIPRangesScanRequest& req) {
  if (!ipScanner_) return noScanner();
  if (Status st = ipScanner_->Start(ctx, ids(req.ids())); !st) {
    // NoIPRangesToBeUpdated becomes FailedPrecondition; any other scanner failure is Internal.
    if (Is<domainerrors::NoIPRangesToBeUpdated>(st.error())) {
      return NewStatusError(StatusCode::kFailedPrecondition,
                            "None of the selected IP ranges is in a state eligible for 'Start'");
    }
    return statusOf(StatusCode::kInternal, st.error());
  }
  return Empty();
}

Result<Empty> Server::StopIPRangesScan(const Context& ctx, const StopIPRangesScanRequest& req) {
  if (!ipScanner_) return noScanner();
  // Stop maps no domain error, so every failure is Internal.
  if (Status st = ipScanner_->Stop(ctx, ids(req.ids())); !st) {
    return statusOf(StatusCode::kInternal, st.error());
  }
  return Empty();
}

Result<ListRangeScanResultsResponse> Server::ListRangeScanResults(
    const Context& ctx, const ListRangeScanResultsRequest& req) {
  if (req.ip_range_id().empty()) {
    return NewStatusError(StatusCode::kInvalidArgument, "IP range ID is required");
  }
  // One page of at most kScanResultsLimit results from an empty paged query; no cursor is handed
  // back to the caller.
  auto page = db_->ListIPRangeScanResults(ctx, req.ip_range_id(), kScanResultsLimit,
                                          scans::PagedQuery{});
  if (!page) return statusOf(StatusCode::kInternal, page.error());
  ListRangeScanResultsResponse resp;
  for (const scans::Result& r : page->Items) {
    *resp.add_range_scan_results() = convert::ToAPIRangeScanResult(r);
  }
  return resp;
}

}  // namespace kavet::api
