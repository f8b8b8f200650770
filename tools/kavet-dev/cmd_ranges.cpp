// The IP range scan from the shell, over the store of --app-dir:
//   ranges add RANGE...      A-B or one address; one "Scheduled" range each, in the order given
//   ranges add-list FILE     one address per line; one "Scheduled" address-list entry
//                            (both print only the result line, with "IDs")
//   ranges start ID... | stop ID...
//   ranges show [ID]         {"type":"range",...} per entry (oldest first), and with an ID
//                            {"type":"result","IP","Status","FailReason"} per result of it, in
//                            address order; the last of them is the closing result line itself
//                            (with "ok", "error" and "kinds"), so every "result" line is a row
//   run-scanner [--until-idle] [--stop-after DUR]: the scanner with the folder's configuration,
//     run in this process; prints the event lines.
#include <fstream>
#include <thread>

#include "base/uuid.h"
#include "service/configuration/configuration.h"
#include "service/internal/ipranges/scanner/iprangescanner.h"
#include "shared/collect/scanner/dial/dial.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "shared/collect/scanner/ping/ping.h"
#include "shared/collect/scanner/ranges/ranges.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

ranges::IPRange ParseRangeArg(const std::string& text) {
  const size_t dash = text.find('-');
  auto r = dash == std::string::npos ? ranges::NewIPRange(text, text)
                                     : ranges::NewIPRange(text.substr(0, dash), text.substr(dash + 1));
  if (!r) throw UsageError(Sprintf("bad range %q: %v", text, r.error()));
  return *r;
}

JsonValue RangeJSON(const ipranges::Out& o) {
  const ipranges::Stats st = o.Stats ? *o.Stats : ipranges::Stats{};
  return JsonValue::Object({
      {"type", JsonValue::String("range")},
      {"ID", JsonValue::String(o.ID())},
      {"Status", JsonValue::String(o.Status())},
      {"Error", JsonValue::String(o.Range ? o.Range->Error : std::string())},
      {"Stats", JsonValue::Object({{"ResultEntriesCount", JsonValue::Int(st.ResultEntriesCount)},
                                   {"Successful", JsonValue::Int(st.Successful)},
                                   {"AuthFailed", JsonValue::Int(st.AuthFailed)},
                                   {"Duplicate", JsonValue::Int(st.Duplicate)}})},
  });
}

std::unique_ptr<scanner::IPRangeScanner> NewScanner(const Driver& d, sqlite::DB& db) {
  const configuration::Conf conf = configuration::FromFile(d.ctx(), d.AppDir());
  return scanner::NewIPRangeScanner(
      scanner::Over(db), std::make_shared<ping::PingerFactoryImpl>(),
      std::make_shared<dial::NetDialer>(),
      {scanner::WithRandomizedFingerprint(conf.UseRandomizedFingerprint),
       scanner::WithSSHPort(static_cast<int>(conf.SSHPort)),
       scanner::WithSSHTempDirBase(conf.SSHTempDirBase)});
}

JsonValue ResultRow(const scans::Result& res) {
  return JsonValue::Object({{"IP", JsonValue::String(res.IP.String())},
                            {"Status", JsonValue::String(res.Status)},
                            {"FailReason", JsonValue::String(res.FailReason)}});
}

// With an ID, the last result row is held back in `last`: it goes into the closing line.
Status ShowRanges(Driver& d, sqlite::DB& db, const std::string& id, JsonValue& last) {
  if (!id.empty()) {
    auto r = db.GetIPRange(d.ctx(), id);
    if (!r) return r.error();
    d.Emit(RangeJSON(*r));
    scans::PagedQuery q;
    while (true) {
      auto page = db.ListIPRangeScanResults(d.ctx(), id, 10000, q);
      if (!page) return page.error();
      for (const auto& res : page->Items) {
        if (!last.IsNull()) {
          JsonValue row = JsonValue::Object({{"type", JsonValue::String("result")}});
          for (const JsonMember& m : last.Members()) row.Add(m.key, m.value);
          d.Emit(row);
        }
        last = ResultRow(res);
      }
      if (!page->Cursors.Next || page->Items.empty()) return Ok();
      q.Cursor = page->Cursors.Next;
    }
  }
  std::optional<page::Cursor> cursor;
  while (true) {
    auto page = db.ListIPRangesPage(d.ctx(), 100, cursor);
    if (!page) return page.error();
    for (const auto& o : page->Items) d.Emit(RangeJSON(o));
    if (!page->Cursors.Next || page->Items.empty()) return Ok();
    cursor = page->Cursors.Next;
  }
}

// Whether an entry waits for or is in a scan.
Result<bool> Busy(const Context& ctx, sqlite::DB& db) {
  std::optional<page::Cursor> cursor;
  while (true) {
    auto page = db.ListIPRangesPage(ctx, 100, cursor);
    if (!page) return page.error();
    for (const auto& o : page->Items) {
      if (o.Status() == ipranges::kStatusScheduled || o.Status() == ipranges::kStatusInProgress) {
        return true;
      }
    }
    if (!page->Cursors.Next || page->Items.empty()) return false;
    cursor = page->Cursors.Next;
  }
}

}  // namespace

int RunRanges(Driver& d, const Args& a) {
  static constexpr const char* kUsage =
      "usage: ranges add RANGE... | add-list FILE | start ID... | stop ID... | show [ID]";
  if (a.positional.empty()) throw UsageError(kUsage);
  const std::string& op = a.positional[0];
  const std::vector<std::string> rest(a.positional.begin() + 1, a.positional.end());
  std::vector<ranges::IPRange> spans;
  std::vector<ip::IPv4Addr> list;
  if (op == "add") {
    if (rest.empty()) throw UsageError(kUsage);
    for (const auto& r : rest) spans.push_back(ParseRangeArg(r));
  } else if (op == "add-list") {
    if (rest.size() != 1) throw UsageError(kUsage);
    std::ifstream in(rest[0]);
    if (!in) throw UsageError("cannot read " + rest[0]);
    std::string line;
    while (std::getline(in, line)) {
      const auto b = line.find_first_not_of(" \t\r");
      if (b == std::string::npos) continue;
      const auto e = line.find_last_not_of(" \t\r");
      auto addr = ip::Parse(line.substr(b, e - b + 1));
      if (!addr) throw UsageError(Sprintf("bad address %q: %v", line, addr.error()));
      list.push_back(*addr);
    }
    if (list.empty()) throw UsageError("the address list is empty");
  } else if (op == "start" || op == "stop") {
    if (rest.empty()) throw UsageError(kUsage);
  } else if (op == "show") {
    if (rest.size() > 1) throw UsageError(kUsage);
  } else {
    throw UsageError(kUsage);
  }

  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  Status st = Ok();
  JsonValue extra;
  JsonValue ids = JsonValue::Array();
  if (op == "add") {
    for (const auto& r : spans) {
      ipranges::ScannedRange sr;
      sr.ID = NewUUID();
      sr.Range = r;
      sr.Status = ipranges::kStatusScheduled;
      st = (*db)->CreateIPRanges(d.ctx(), {sr});
      if (!st) break;
      ids.Append(JsonValue::String(sr.ID));
    }
    extra = JsonValue::Object({{"IDs", ids}});
  } else if (op == "add-list") {
    ipranges::ScannedRange sr;
    sr.ID = NewUUID();
    sr.Status = ipranges::kStatusScheduled;
    std::vector<scans::Result> results;
    for (ip::IPv4Addr addr : list) {
      results.push_back({sr.ID, addr, scans::kStatusPending, "", std::nullopt});
    }
    st = (*db)->CreateIPAddressList(d.ctx(), sr, results);
    if (st) ids.Append(JsonValue::String(sr.ID));
    extra = JsonValue::Object({{"IDs", ids}});
  } else if (op == "start" || op == "stop") {
    auto s = NewScanner(d, **db);
    st = op == "start" ? s->Start(d.ctx(), rest) : s->Stop(d.ctx(), rest);
  } else {
    st = ShowRanges(d, **db, rest.empty() ? std::string() : rest[0], extra);
  }
  (*db)->Close(Background());
  return d.Finish(st, extra);
}

int RunRunScanner(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: run-scanner [--until-idle] [--stop-after DUR]");
  const bool untilIdle = a.Has("until-idle");
  const Duration stopAfter = DurationFlagOr(a, "stop-after", Duration(0));
  // The probes record host keys in the folder's ssh/known_hosts, as the service does.
  embedded::SetApplicationFolder(d.AppDir());
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  auto s = NewScanner(d, **db);
  const auto started = std::chrono::steady_clock::now();
  bool stopped = !a.Has("stop-after");
  s->Run(d.ctx());
  Status st = Ok();
  while (!d.ctx().IsDone()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!stopped && std::chrono::steady_clock::now() - started >= stopAfter) {
      stopped = true;
      auto id = (*db)->GetInProgressRangeScanID(d.ctx());
      if (!id) {
        st = id.error();
        break;
      }
      if (!id->empty()) {
        if (st = s->Stop(d.ctx(), {*id}); !st) break;
      }
    }
    if (untilIdle && s->Idle()) {
      auto busy = Busy(d.ctx(), **db);
      if (!busy) {
        st = busy.error();
        break;
      }
      // Idle seen twice around the store read: no pass started in between.
      if (!*busy && s->Idle()) break;
    }
  }
  if (st && d.ctx().IsDone()) st = d.ctx().Err();
  s->Shutdown();
  (*db)->Close(Background());
  return d.Finish(st);
}

}  // namespace kavet::dev
