// The IP range methods through the router over a real store, with the real IP range scanner
// unstarted (its Start and Stop change the store; no pass runs) and the analytics collector
// of each request recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "service/internal/ipranges/scanner/iprangescanner.h"
#include "service/webserver/api/convert/ipranges.h"
#include "service/webserver/api/handlers_fixture_test.h"
#include "shared/analytics/context/context.h"
#include "shared/collect/scanner/dial/dial.h"
#include "shared/collect/scanner/ping/ping.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::api {
namespace {

// The scanner as the service hands it over, counting the wake-ups the handlers ask for.
class countingScanner final : public IPRangeScanner {
 public:
  // Forwards Start and Stop to the wrapped scanner unchanged; only Trigger is counted before being
  // passed on.
  explicit countingScanner(std::unique_ptr<scanner::IPRangeScanner> s) : s_(std::move(s)) {}
  Status Start(const Context& ctx, const std::vector<std::string>& ids) override {
    return s_->Start(ctx, ids);
  }
  Status Stop(const Context& ctx, const std::vector<std::string>& ids) override {
    return s_->Stop(ctx, ids);
  }
  void Trigger(const Context& ctx) override {
    // Atomic because the concurrent-create test triggers from several threads at once.
    ++triggers;
    s_->Trigger(ctx);
  }
  std::atomic<int> triggers{0};

 private:
  std::unique_ptr<scanner::IPRangeScanner> s_;
};

std::string pairs(int n, const char* start = "127.0.2.1", const char* end = "127.0.2.1") {
  std::string out = "[[[";
  for (int i = 0; i < n; ++i) out += Sprintf("%s[%q,%q]", i ? "," : "", start, end);
  return out + "]]]";
}

// A request body whose only field is the file's bytes in base64.
std::string file(const std::string& text) { return Sprintf("[%q]", Base64Encode(text)); }

class apiipranges : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    scanner_ = std::make_shared<countingScanner>(scanner::NewIPRangeScanner(
        scanner::Over(*db_), std::make_shared<ping::PingerFactoryImpl>(),
        std::make_shared<dial::NetDialer>()));
    // The server sees the same object the test holds, so triggers from handlers land in
    // scanner_->triggers.
    ipScanner_ = scanner_;
    analytics_ = std::make_shared<van4::RecordingCollector>();
    // Each routed request's context carries the action ID req-1 and the recording collector, which
    // Created reads back.
    requestContext_ = [this](const Context& ctx) {
      return analyticsctx::NewContext(uuidctx::NewContext(ctx, "req-1"), analytics_);
    };
    Rebuild();
  }
  // Counts every row of ip_ranges, address lists included, as the single stored list in
  // AddressesFile shows.
  int64_t Stored() { return Count("SELECT COUNT(*) FROM ip_ranges"); }
  ListIPRangesResponse List() { return Decode<ListIPRangesResponse>(Post("/ipranges:list", "[]")); }
  // The created ranges' events as (size, address list) pairs, all with the request's UUID.
  std::vector<std::pair<int64_t, bool>> Created() {
    std::vector<std::pair<int64_t, bool>> out;
    for (const van4::Event& e : analytics_->Events()) {
      // Events of other names are skipped; each creation event must hold the action ID, the size
      // and the address-list flag, in that order.
      if (e.Name != "ip_range_scan_created") continue;
      EXPECT_EQ(e.Params.size(), 3u);
      EXPECT_EQ(std::get<std::string>(e.Params[0].second), "req-1");
      out.emplace_back(std::get<int64_t>(e.Params[1].second), std::get<bool>(e.Params[2].second));
    }
    return out;
  }
  void SetStatus(const std::vector<std::string>& ids, const char* from, const char* to) {
    // Moves the given ranges between statuses straight in the store, bypassing the scanner, and
    // fails the test if the store refuses.
    ASSERT_TRUE(db_->UpdateIPRangesStatus(Background(), ids, {from}, to, std::nullopt,
                                          std::nullopt));
  }
  std::string UploadAddresses(const std::string& text) {
    return Post("/ipranges:uploadAddressesFile", file(text));
  }

  std::shared_ptr<countingScanner> scanner_;
  std::shared_ptr<van4::RecordingCollector> analytics_;
};

TEST_F(apiipranges, CreateListAndRead) {
  // The second pair's start is padded with spaces, which the create trims, as the read below shows
  // 127.0.1.1.
  EXPECT_EQ(Post("/ipranges", R"j([[[["127.0.0.1","127.0.0.5"],[" 127.0.1.1 ","127.0.1.1"]]]])j"),
            "[]");
  // One trigger per successful create, not per range.
  EXPECT_EQ(scanner_->triggers, 1);
  EXPECT_EQ(Created(), (std::vector<std::pair<int64_t, bool>>{{5, false}, {1, false}}));
  ListIPRangesResponse l = List();
  ASSERT_EQ(l.ip_ranges_size(), 2);
  for (const IPRange& r : l.ip_ranges()) {
    // 36 characters is the text form of the UUID each range is given.
    EXPECT_EQ(r.id().size(), 36u);
    EXPECT_EQ(r.scan_status(), IPRange::SCHEDULED);
    EXPECT_TRUE(r.has_scan_duration());
    EXPECT_TRUE(r.has_range_pair());
  }
  const std::string id = l.ip_ranges(0).id();
  const std::string got = Call("GET", "/ipranges/" + id, "");
  const IPRange one = Decode<IPRange>(got);
  EXPECT_EQ(one.id(), id);
  // The reply starts with a bracket, the quoted 36-character ID and a comma, 40 characters in all.
  // The list order is not fixed, so the expected tail is chosen by size.
  EXPECT_EQ(got.substr(40), l.ip_ranges(0).size() == 5
                                ? R"j(["127.0.0.1","127.0.0.5"],null,5,1,null,[],[]])j"
                                : R"j(["127.0.1.1","127.0.1.1"],null,1,1,null,[],[]])j");
  // An ID the store does not know maps to 404.
  Call("GET", "/ipranges/nope", "");
  EXPECT_EQ(last_status_, 404);
}

TEST_F(apiipranges, CreateRefusals) {
  const struct {
    std::string body;
    std::string want;
    std::vector<std::pair<int64_t, bool>> events;
  } cases[] = {
      {pairs(101), R"j([3,"IP ranges count in request is 101, must be between 1 and 100"])j", {}},
      {"[]", R"j([3,"IP ranges count in request is 0, must be between 1 and 100"])j", {}},
      {R"j([null,[["127.0.0.1"]]])j", R"j([3,"IP ranges count in request is 0, must be between 1 and 100"])j", {}},
      {pairs(1, "10.0.0.0", "10.1.0.0"),
       R"j([3,"IP range address size is 65537, which is more than the maximum allowed range size (65536)"])j",
       {{65537, false}}},
      {pairs(1, "0.0.0.0", "255.255.255.255"),
       R"j([3,"IP range address size is 4294967296, which is more than the maximum allowed range size (65536)"])j",
       {{4294967296, false}}},
      {pairs(1, "127.0.0.9", "127.0.0.1"),
       R"j([3,"cannot create IP range, start IPv4 (127.0.0.9) is greater than end IPv4 (127.0.0.1)"])j", {}},
      {pairs(1, " x ", "127.0.0.1"), R"j([3,"cannot create IP range, invalid start IPv4 x"])j", {}},
      {pairs(1, "127.0.0.1", "127.0.0.256"),
       R"j([3,"cannot create IP range, invalid end IPv4 127.0.0.256"])j", {}},
      // A later fault stores nothing, but the ranges parsed before it were reported.
      {R"j([[[["127.0.0.1","127.0.0.2"],["10.0.0.0","10.2.0.0"],["a","b"]]]])j",
       R"j([3,"IP range address size is 131073, which is more than the maximum allowed range size (65536)"])j",
       {{2, false}, {131073, false}}},
  };
  // seen holds the event count before each case, so only that case's new events are compared.
  size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/ipranges", c.body), c.want) << c.body.substr(0, 80);
    auto events = Created();
    EXPECT_EQ(std::vector(events.begin() + seen, events.end()), c.events) << c.want;
    seen = events.size();
  }
  // No case stored anything or woke the scanner.
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(scanner_->triggers, 0);
}

TEST_F(apiipranges, StoredRangesLimit) {
  // Exactly 100 pairs, one of them the largest range allowed.
  std::string body = pairs(99);
  body.insert(body.size() - 3, R"j(,["10.0.0.0","10.0.255.255"])j");
  EXPECT_EQ(Post("/ipranges", body), "[]");
  EXPECT_EQ(Stored(), 100);
  const std::string full =
      R"j([8,"creating given IP ranges would exceed maximum allowed IP ranges count (100)"])j";
  // 100 stored plus 1 is over the limit; code 8 is ResourceExhausted.
  EXPECT_EQ(Post("/ipranges", pairs(1)), full);
  ListIPRangesResponse l = List();
  // After one delete, 99 plus 2 is still over, while 99 plus 1 fits.
  EXPECT_EQ(Post("/ipranges:delete", Sprintf("[[%q]]", l.ip_ranges(0).id())), "[]");
  EXPECT_EQ(Post("/ipranges", pairs(2)), full);
  EXPECT_EQ(Post("/ipranges", pairs(1)), "[]");
  EXPECT_EQ(Stored(), 100);
  // Address lists are not held to the limit, and every stored range is listed.
  for (int i = 1; i <= 5; ++i) {
    // An accepted list answers with its quoted ID in brackets: 2 plus 36 plus 2 is 40 characters.
    EXPECT_EQ(UploadAddresses(Sprintf("127.0.9.%d\n127.0.8.%d\n", i, i)).size(), 40u);
  }
  l = List();
  // 105 rows take both pages of the list loop, 100 and then 5.
  ASSERT_EQ(l.ip_ranges_size(), 105);
  // The lists come after the 100 ranges, each sampled with both its addresses, the lower first:
  // 127.0.8.i sorts before 127.0.9.i.
  for (int i = 100; i < 105; ++i) {
    EXPECT_EQ(l.ip_ranges(i).list_of_ips().ips_size(), 2) << i;
    EXPECT_EQ(l.ip_ranges(i).list_of_ips().ips(0), Sprintf("127.0.8.%d", i - 99));
  }
  EXPECT_EQ(Post("/ipranges", pairs(1)), full);
}

// Concurrent creates cannot pass the limit together: the count and insert share a transaction.
TEST_F(apiipranges, ConcurrentCreatesHoldTheLimit) {
  // Ten ranges of nine addresses each, sent 16 times at once against an empty store.
  CreateIPRangesRequest req;
  for (int i = 0; i < 10; ++i) {
    Range* r = req.mutable_ip_ranges()->add_range_pairs();
    r->set_start("127.0.5.1");
    r->set_end("127.0.5.9");
  }
  std::atomic<int> ok{0}, exhausted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      // Called on the server directly, bypassing the router, so the context carries no collector.
      auto r = srv_->CreateIPRanges(Background(), req);
      if (r) ++ok;
      else if (CodeOf(r.error()) == StatusCode::kResourceExhausted) ++exhausted;
    });
  }
  for (auto& t : threads) t.join();
  // Only ten of the 10-range requests fit in 100; the other six get ResourceExhausted, whether
  // from the pre-check or from the store's capped insert.
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(exhausted, 6);
  EXPECT_EQ(Stored(), 100);
}

TEST_F(apiipranges, RangesFile) {
  const std::string malformed = R"j([3,"IP ranges CSV file is malformed"])j";
  const struct {
    std::string text;
    std::string want;
    int64_t stored;
  } cases[] = {
      {"StartIpAddress,EndIpAddress\n", R"j([3,"IP ranges count in request is 0, must be between 1 and 100"])j", 0},
      {"a\n", malformed, 0},
      {"127.0.0.1,127.0.0.2\n127.0.0.3\n", malformed, 0},
      {"127.0.0.1,\"127.0.0.2\n", malformed, 0},
      {"127.0.0.1,127.0\"0.2\n", malformed, 0},
      {"127.0.0.1,127.0.0.2\xff\n", malformed, 0},
      {"127.0.0.1,127.0.0.300\n", R"j([3,"cannot create IP range, invalid end IPv4 127.0.0.300"])j", 0},
      // Headers anywhere, further fields, quotes, CRLF and blank lines.
      {"StartIpAddress,EndIpAddress,note\r\n127.0.0.1,127.0.0.4,a\r\n\r\nStartIpAddress,EndIpAddress,x\r\n"
       "\" 127.0.0.9\",\"127.0.0.9 \",\"b,c\"\r\n",
       "[]", 2},
  };
  // Cases share one store, so stored is cumulative and every refusal before the last case must
  // leave it at 0.
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/ipranges:uploadRangesFile", file(c.text)), c.want) << c.text;
    EXPECT_EQ(Stored(), c.stored) << c.text;
  }
  ListIPRangesResponse l = List();
  ASSERT_EQ(l.ip_ranges_size(), 2);
  std::set<int> sizes{l.ip_ranges(0).size(), l.ip_ranges(1).size()};
  EXPECT_EQ(sizes, (std::set<int>{1, 4}));
}

TEST_F(apiipranges, AddressesFile) {
  const std::string id = Decode<UploadIPAddressesFileResponse>(
                             UploadAddresses("ipAddress\n127.0.3.1\n127.0.3.2\n127.0.3.2\n127.0.3.3"))
                             .id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(scanner_->triggers, 1);
  const std::string got = Call("GET", "/ipranges/" + id, "");
  // The list has no range pair, size 3, and a sample of two addresses, the lowest ones.
  EXPECT_EQ(got, Sprintf(R"j([%q,null,[["127.0.3.1","127.0.3.2"]],3,1,null,[],[]])j", id));
  ListRangeScanResultsResponse res =
      Decode<ListRangeScanResultsResponse>(Post("/ipranges:listScanResults", Sprintf("[%q]", id)));
  ASSERT_EQ(res.range_scan_results_size(), 3);
  EXPECT_EQ(res.range_scan_results(2).ip_address(), "127.0.3.3");
  EXPECT_EQ(res.range_scan_results(2).last_scan_result(), RangeScanResult::PENDING_VALIDATION);

  const struct {
    std::string text;
    std::string want;
    int64_t read;  // the event's count of addresses read
  } refusals[] = {
      {"ipAddress\n 127.0.3.9", R"j([3,"IP addresses CSV file contains invalid IPv4 address:  127.0.3.9"])j", 0},
      {"127.0.0.1\n127.0.0.2\n127.0.0.1\n010.0.0.1\n", R"j([3,"IP addresses CSV file contains invalid IPv4 address: 010.0.0.1"])j", 2},
      {"ipAddress\n", R"j([3,"No IP addresses found"])j", 0},
      {"", R"j([3,"No IP addresses found"])j", 0},
      {"ipAddress\na,b\n", R"j([3,"IP ranges CSV file is malformed"])j", 0},
      {"127.0.0.1\n127.0.0.2\n\"127.0.0.3\n", R"j([3,"IP ranges CSV file is malformed"])j", 2},
      {"127.0.0.1\n\xc3\x28\n", R"j([3,"IP ranges CSV file is malformed"])j", 0},
  };
  // Each refusal, whatever its cause, adds exactly one event counting the distinct addresses read
  // before it.
  for (const auto& c : refusals) {
    const size_t before = Created().size();
    EXPECT_EQ(UploadAddresses(c.text), c.want) << c.text;
    auto events = Created();
    ASSERT_EQ(events.size(), before + 1) << c.text;
    EXPECT_EQ(events.back(), std::make_pair(c.read, true)) << c.text;
  }
  // Only the first upload stored anything.
  EXPECT_EQ(Stored(), 1);

  // 10,001 addresses are refused, 10,001 lines with one repeated are 10,000 and accepted.
  std::string many;
  // i runs from 0 to 10000, giving 10001 distinct addresses: the third octet is i/250, up to 40,
  // and the fourth is 1 to 250.
  for (int i = 0; i <= 10000; ++i) many += Sprintf("127.4.%d.%d\n", i / 250, i % 250 + 1);
  EXPECT_EQ(UploadAddresses(many), R"j([3,"IP addresses count is more than 10000"])j");
  // Refused only after the whole file was read, so its event counts all 10001.
  EXPECT_EQ(Created().back(), std::make_pair(int64_t{10001}, true));
  many += "::ffff:127.4.0.2\n";  // a repeat, written as IPv4-mapped
  many.erase(0, many.find('\n') + 1);
  many.insert(0, "ipAddress\n");
  // The upload time is printed and recorded as a test property, not asserted.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string big = UploadAddresses(many);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  std::cout << "upload of 10,000 addresses: " << ms << " ms\n";
  RecordProperty("upload_10000_addresses_ms", static_cast<int>(ms));
  // A 40-character reply is the ID form; anything else is an error body, shown in part.
  ASSERT_EQ(big.size(), 40u) << big.substr(0, 200);
  const IPRange list =
      Decode<IPRange>(Call("GET", "/ipranges/" + Decode<UploadIPAddressesFileResponse>(big).id(), ""));
  EXPECT_EQ(list.size(), 10000);
  EXPECT_EQ(list.list_of_ips().ips(0), "127.4.0.2");
}

TEST_F(apiipranges, StartAndStop) {
  // Four single-address ranges, all scheduled; their roles come from list order.
  ASSERT_EQ(Post("/ipranges", pairs(4)), "[]");
  ListIPRangesResponse l = List();
  const std::string done = l.ip_ranges(0).id(), running = l.ip_ranges(1).id(),
                    waiting = l.ip_ranges(2).id(), stopped = l.ip_ranges(3).id();
  // done becomes Completed with one Collected result, and running becomes InProgress; waiting and
  // stopped stay Scheduled.
  SetStatus({done}, "Scheduled", "Completed");
  SetStatus({running}, "Scheduled", "InProgress");
  ASSERT_TRUE(db_->UpsertIPRangeScanResults(
      Background(), {{done, ip::IPv4Addr(0x7f000201), "Collected", "", Time::Now()}}));
  const std::string none =
      R"j([9,"None of the selected IP ranges is in a state eligible for 'Start'"])j";
  auto status = [&](const std::string& id) { return Decode<IPRange>(Call("GET", "/ipranges/" + id, "")).scan_status(); };
  // In-progress, already scheduled and unknown IDs are all ineligible, answered with code 9,
  // FailedPrecondition.
  EXPECT_EQ(Post("/ipranges:startScan", Sprintf("[[%q]]", running)), none);
  EXPECT_EQ(Post("/ipranges:startScan", Sprintf("[[%q]]", waiting)), none);
  EXPECT_EQ(Post("/ipranges:startScan", "[[\"nope\"]]"), none);
  // An empty ID list is answered with success.
  EXPECT_EQ(Post("/ipranges:startScan", "[]"), "[]");
  // A scheduled range beside a completed one: only the completed one restarts.
  EXPECT_EQ(Post("/ipranges:startScan", Sprintf("[[%q,%q]]", waiting, done)), "[]");
  // Restarting done set it back to Scheduled and removed its earlier result.
  EXPECT_EQ(status(done), IPRange::SCHEDULED);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ip_scan_results"), 0);

  // Stop: completed stays, scheduled and in progress stop.
  SetStatus({done}, "Scheduled", "Completed");
  // done was reset to Completed just before, so this stop sees a completed, a scheduled and an
  // in-progress range.
  EXPECT_EQ(Post("/ipranges:stopScan", Sprintf("[[%q,%q,%q]]", done, waiting, running)), "[]");
  EXPECT_EQ(status(done), IPRange::COMPLETED);
  EXPECT_EQ(status(waiting), IPRange::STOPPED);
  EXPECT_EQ(status(running), IPRange::STOPPED);
  // stopped was never named, so it stays Scheduled.
  EXPECT_EQ(status(stopped), IPRange::SCHEDULED);
  EXPECT_EQ(Post("/ipranges:stopScan", "[]"), "[]");

  // An address list starts again with its addresses pending.
  const std::string list = Decode<UploadIPAddressesFileResponse>(UploadAddresses("127.0.7.1\n127.0.7.2")).id();
  // One result is marked failed with a reason, and the list itself is marked Failed, before the
  // restart.
  ASSERT_TRUE(db_->UpsertIPRangeScanResults(
      Background(), {{list, ip::IPv4Addr(0x7f000701), "CredsValidationFailed", "NoMatch", Time::Now()}}));
  ASSERT_TRUE(db_->UpdateIPRangesWithFailure(Background(), list, "Failed", "ping failed", Time::Now()));
  EXPECT_EQ(Post("/ipranges:startScan", Sprintf("[[%q]]", list)), "[]");
  ListRangeScanResultsResponse res = Decode<ListRangeScanResultsResponse>(
      Post("/ipranges:listScanResults", Sprintf("[%q]", list)));
  ASSERT_EQ(res.range_scan_results_size(), 2);
  // Both results are back to pending, with no failure reason.
  for (const RangeScanResult& r : res.range_scan_results()) {
    EXPECT_EQ(r.last_scan_result(), RangeScanResult::PENDING_VALIDATION);
    EXPECT_EQ(r.validation_failure_reason(), RangeScanResult::UNSPECIFIED_VALIDATION_FAILURE_REASON);
  }
}

TEST_F(apiipranges, ResultsAndDelete) {
  // An empty ID is refused, and an unknown one gives an empty reply.
  EXPECT_EQ(Post("/ipranges:listScanResults", R"j([""])j"), R"j([3,"IP range ID is required"])j");
  EXPECT_EQ(Post("/ipranges:listScanResults", R"j(["nope"])j"), "[]");
  const std::string id = Decode<UploadIPAddressesFileResponse>(UploadAddresses("127.0.7.1\n")).id();
  // Deleting nothing, and deleting an unknown ID beside a real one, both succeed.
  EXPECT_EQ(Post("/ipranges:delete", "[]"), "[]");
  EXPECT_EQ(Post("/ipranges:delete", Sprintf(R"j([["nope",%q]])j", id)), "[]");
  EXPECT_EQ(Stored(), 0);
  // The list's pending result went with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ip_scan_results"), 0);
  EXPECT_EQ(Post("/ipranges:list", "[]"), "[]");
}

TEST_F(apiipranges, Conversions) {
  // An Out with no range pair stands for an address list.
  ipranges::Out list{std::make_shared<ipranges::ScannedRange>(), std::make_shared<ipranges::Stats>()};
  list.Range->ID = "l";
  list.Range->Status = "Unknown";
  list.Range->Error = "boom";
  list.Range->LastScanStart = Time::FromUnix(100, 5);
  *list.Stats = {7, 3, 2, 1};
  IPRange m = convert::ToAPIRange(list);
  // Without a range pair the size comes from the first stat, and total scanned shows 0.
  EXPECT_EQ(m.size(), 7);
  // The unknown status maps to SCHEDULED.
  EXPECT_EQ(m.scan_status(), IPRange::SCHEDULED);
  EXPECT_EQ(m.scan_stats().total_scanned(), 0);
  EXPECT_EQ(m.scan_stats().successful(), 3);
  EXPECT_EQ(m.scan_stats().authentication_failed(), 2);
  EXPECT_EQ(m.scan_stats().duplicate(), 1);
  EXPECT_EQ(m.scan_duration().start_time().seconds(), 100);
  // Only a start time was set, so the duration has no end.
  EXPECT_FALSE(m.scan_duration().has_end_time());
  EXPECT_EQ(m.error_message(), "boom");
  list.Range->Range = ranges::IPRange{ip::IPv4Addr(10), ip::IPv4Addr(19)};
  m = convert::ToAPIRange(list);
  EXPECT_EQ(m.size(), 10);
  EXPECT_EQ(m.scan_stats().total_scanned(), 7);
  EXPECT_EQ(m.range_pair().start(), "0.0.0.10");
  const std::pair<const char*, IPRange::ScanStatus> statuses[] = {
      {"Failed", IPRange::FAILED}, {"Stopped", IPRange::STOPPED}, {"Completed", IPRange::COMPLETED},
      {"InProgress", IPRange::IN_PROGRESS}, {"Scheduled", IPRange::SCHEDULED}, {"", IPRange::SCHEDULED}};
  // Each known status maps to its value, and an empty one, like Unknown above, gives SCHEDULED.
  for (const auto& [s, want] : statuses) {
    list.Range->Status = s;
    EXPECT_EQ(convert::ToAPIRange(list).scan_status(), want) << s;
  }

  // Status and reason map independently; an unknown value of either gives the unspecified member.
  const struct {
    const char* status;
    const char* reason;
    RangeScanResult::ScanResult result;
    RangeScanResult::ValidationFailureReason why;
  } results[] = {
      {"Pending", "", RangeScanResult::PENDING_VALIDATION, RangeScanResult::UNSPECIFIED_VALIDATION_FAILURE_REASON},
      {"CredsValidationFailed", "NoMatch", RangeScanResult::CREDENTIALS_VALIDATION_FAILED, RangeScanResult::NO_MATCHING_CREDENTIALS},
      {"Duplicate", "PortsNotAvailable", RangeScanResult::ALREADY_LISTED, RangeScanResult::PORTS_NOT_AVAILABLE},
      {"Collected", "CollectionFailed", RangeScanResult::SUCCESS, RangeScanResult::COLLECTION_FAILED},
      {"Other", "Stopped", RangeScanResult::UNSPECIFIED_SCAN_RESULT, RangeScanResult::STOPPED},
      {"", "GeneralFailure", RangeScanResult::UNSPECIFIED_SCAN_RESULT, RangeScanResult::GENERAL_ERROR},
      {"", "Else", RangeScanResult::UNSPECIFIED_SCAN_RESULT, RangeScanResult::UNSPECIFIED_VALIDATION_FAILURE_REASON},
  };
  for (const auto& c : results) {
    RangeScanResult r = convert::ToAPIRangeScanResult({"r", ip::IPv4Addr(0x7f000001), c.status, c.reason, std::nullopt});
    EXPECT_EQ(r.ip_address(), "127.0.0.1");
    // A null scan time leaves last_scan_time unset.
    EXPECT_FALSE(r.has_last_scan_time());
    EXPECT_EQ(r.last_scan_result(), c.result) << c.status;
    EXPECT_EQ(r.validation_failure_reason(), c.why) << c.reason;
  }
}

}  // namespace
}  // namespace kavet::api
