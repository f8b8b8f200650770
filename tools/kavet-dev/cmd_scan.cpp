// kavet-dev sweep --range A-B... [--exclude IP]... [--iterations N] [--batch-size N]
//   [--sleep-between DUR] [--ping-timeout DUR] [--sleep-after DUR] [--errors-sample N]:
//   the ping sweep; {"type":"found","ip":...} per address as it arrives, the progress bar on
//   stderr; the result has "found" (the count), "fatal" and "nonFatal" and is ok=false only
//   when fatal is set. Options not given keep the sweep's defaults.
// kavet-dev probe IP (--cred ID:USER:ENVVAR | --cred-key ID:USER:KEYFILE[:ENVVAR])...
//   [--ssh-port N] [--temp-dir-base DIR]: the credential probe of one address into the scan
//   job's fingerprint sink, the credentials in the order given (passwords and passphrases from
//   the named environment variables); the result has "authType", "credentialsID" and
//   "fingerprint". Every credential is offered to the address.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "base/json.h"
#include "service/internal/ipranges/scanner/scanner.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/scanner/dial/dial.h"
#include "shared/collect/scanner/ip/ip.h"
#include "shared/collect/scanner/multiips/multiips.h"
#include "shared/collect/scanner/ping/ping.h"
#include "shared/collect/scanner/ranges/ranges.h"
#include "shared/collect/scanner/scanner.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "shared/collect/ssh/ssh.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

Duration DurationFlag(const Args& a, std::string_view name) {
  auto d = ParseDuration(*a.Get(name));
  if (!d) throw UsageError(Sprintf("--%s: %v", name, d.error()));
  if (*d < Duration::zero()) throw UsageError(Sprintf("--%s must not be negative", name));
  return *d;
}

int IntFlag(const Args& a, std::string_view name, int64_t min) {
  const int64_t v = *a.GetInt(name);
  if (v < min || v > 1'000'000'000) throw UsageError(Sprintf("--%s must be %d or more", name, min));
  return static_cast<int>(v);
}

ip::IPv4Addr AddressOf(std::string_view flag, std::string_view text) {
  auto a = ip::Parse(text);
  if (!a) throw UsageError(Sprintf("--%s: %v", flag, a.error()));
  return *a;
}

std::vector<std::string> SplitColons(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == ':') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

}  // namespace

int RunSweep(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("takes no positional arguments");
  std::vector<ranges::IPRange> rs;
  for (const std::string& r : a.GetAll("range")) {
    const size_t dash = r.find('-');
    if (dash == std::string::npos) throw UsageError(Sprintf("--range %s: expected START-END", r));
    const ip::IPv4Addr start = AddressOf("range", r.substr(0, dash));
    const ip::IPv4Addr end = AddressOf("range", r.substr(dash + 1));
    // Kept as given, as stored ranges are: the sweep walks none of a reversed range.
    if (end < start) {
      std::cerr << "kavet-dev sweep: --range " << r
                << ": the end is below the start, so it adds "
                   "no address\n";
    }
    rs.push_back(ranges::NewIPRangeFromInt(start.Uint32(), end.Uint32()));
  }
  if (rs.empty()) throw UsageError("--range START-END is required");
  std::vector<ip::IPv4Addr> excluded;
  for (const std::string& e : a.GetAll("exclude")) excluded.push_back(AddressOf("exclude", e));

  std::vector<scanner::Option> opts;
  if (a.Has("iterations")) opts.push_back(scanner::Iterations(IntFlag(a, "iterations", 1)));
  if (a.Has("batch-size")) opts.push_back(scanner::BatchSize(IntFlag(a, "batch-size", 0)));
  if (a.Has("sleep-between")) {
    opts.push_back(scanner::SleepBetweenBatches(DurationFlag(a, "sleep-between")));
  }
  if (a.Has("ping-timeout")) {
    const Duration t = DurationFlag(a, "ping-timeout");
    if (t <= Duration::zero()) throw UsageError("--ping-timeout must be positive");
    opts.push_back(scanner::ConnectionTimeout(t));
  }
  if (a.Has("sleep-after"))
    opts.push_back(scanner::SleepAfterPings(DurationFlag(a, "sleep-after")));
  if (a.Has("errors-sample")) {
    opts.push_back(scanner::ErrorsSampleSize(IntFlag(a, "errors-sample", 0)));
  }

  // Room for every address, as the scan job gives it, so the reader never waits for the
  // printing; drained while the sweep runs, so the lines come in arrival order.
  const uint64_t total = ranges::AddressesSize(rs);
  auto queue = std::make_shared<Channel<ip::IPv4Addr>>(
      size_t(std::clamp<uint64_t>(total, 1, uint64_t(1) << 24)));
  int64_t found = 0;
  std::thread printer([&] {
    while (auto addr = queue->Receive()) {
      ++found;
      d.Emit(JsonValue::Object(
          {{"type", JsonValue::String("found")}, {"ip", JsonValue::String(addr->String())}}));
    }
  });
  ping::PingerFactoryImpl factory;
  scanner::ScanErrors errs = scanner::ScanViaPing(d.ctx(), factory, rs, queue, excluded, opts);
  queue->Close();  // the sweep leaves it open when it could not start
  printer.join();

  JsonValue extra = JsonValue::Object({{"found", JsonValue::Int(found)}});
  extra.Add("fatal", errs.Fatal ? JsonValue::String(errs.Fatal.Message()) : JsonValue());
  extra.Add("nonFatal", errs.NonFatal ? JsonValue::String(errs.NonFatal.Message()) : JsonValue());
  return d.Finish(errs.Fatal ? Status(errs.Fatal) : Ok(), extra);
}

int RunProbe(Driver& d, const Args& a) {
  if (a.positional.size() != 1) {
    throw UsageError(
        "usage: probe IP (--cred ID:USER:ENVVAR | --cred-key ID:USER:KEYFILE[:ENVVAR])... "
        "[--ssh-port N] [--temp-dir-base DIR]");
  }
  const std::string address = AddressOf("probe", a.positional[0]).String();
  multiips::ScanArgs args;
  args.OnlyFingerprint = true;
  const int64_t port = a.GetInt("ssh-port").value_or(22);
  if (port < 1 || port > 65535) throw UsageError("--ssh-port must be 1 to 65535");
  args.SSHPort = static_cast<int>(port);
  args.TempDirBase = a.Get("temp-dir-base").value_or("~/.kavet-temp");

  // In the order given, across both flags.
  for (const auto& [flag, value] : a.flags) {
    if (flag != "cred" && flag != "cred-key") continue;
    const std::vector<std::string> f = SplitColons(value);
    const bool key = flag == "cred-key";
    if (f.size() < 3 || f.size() > (key ? 4u : 3u) || f[0].empty() || f[1].empty() ||
        f[2].empty()) {
      throw UsageError(Sprintf("--%s %s: expected %s", flag, value,
                               key ? "ID:USER:KEYFILE[:ENVVAR]" : "ID:USER:ENVVAR"));
    }
    // A secret variable that is not set leaves the credential out (said on stderr), so that
    // no credential is offered with a secret the user did not give.
    const std::string secretVar = key ? (f.size() == 4 ? f[3] : "") : f[2];
    const char* secret = secretVar.empty() ? "" : std::getenv(secretVar.c_str());
    if (secret == nullptr) {
      std::cerr << "kavet-dev probe: --" << flag << " " << f[0] << ": environment variable "
                << secretVar << " is not set; the credential is left out\n";
      continue;
    }
    auth::Credentials c{f[0], f[1], nullptr};
    if (key) {
      std::ifstream in(f[2], std::ios::binary);
      if (!in) throw UsageError(Sprintf("--cred-key %s: cannot read %s", f[0], f[2]));
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      c.Auth = std::make_shared<auth::PrivateKey>(std::move(bytes), secret);
    } else {
      c.Auth = std::make_shared<auth::Password>(secret);
    }
    args.Credentials.push_back(std::move(c));
  }
  if (!a.Has("cred") && !a.Has("cred-key")) throw UsageError("at least one --cred or --cred-key");

  EnsureRegistered();
  // The host keys the built-in client records live in the application folder.
  embedded::SetApplicationFolder(d.AppDir());
  ssh::SetApplicationFolder(d.AppDir());
  dial::NetDialer dialer;
  auto sink = scanner::InMemoryFingerprintsSink::Make();
  Result<multiips::AuthFinding> got = multiips::CollectAsset(d.ctx(), address, dialer, *sink, args);

  JsonValue extra = JsonValue::Object();
  extra.Add("authType", got ? JsonValue::String(got->AuthType) : JsonValue());
  extra.Add("credentialsID", got ? JsonValue::String(got->CredentialsID) : JsonValue());
  const std::string fp = sink->Fingerprint();
  extra.Add("fingerprint", fp.empty() ? JsonValue() : JsonValue::String(fp));
  return d.Finish(got ? Ok() : Status(got.error()), extra);
}

}  // namespace kavet::dev
