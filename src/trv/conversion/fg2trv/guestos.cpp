// The guest OS member of the full machine details (family, version, configuration, runtime)
// and the runtime network connections.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "trv/conversion/fg2trv/fg2trv.h"
#include "trv/conversion/fg2trv/internal.h"

namespace kavet::fg2trv {

namespace {

using features::TypedValueRef;

// Builds the guest configuration from the fstab, hosts-file, OS issue and SELinux features, and
// returns nullopt rather than an all-default struct when none of them produced anything.
std::optional<trevanta::GuestConfigDetails> Config(const Context& ctx,
                                                   const features::FeatureGetter& fg) {
  trevanta::GuestConfigDetails c;
  if (auto fstab = TypedValueRef<features::Mounts>(ctx, fg, features::kFSTab);
      fstab && !(*fstab)->empty()) {
    trevanta::FstabEntryList list;
    // Entries that hold no value are skipped, so the output list can be shorter than the stored
    // one.
    for (const std::optional<features::Mount>& m : **fstab) {
      if (!m) continue;  // a null entry of the stored list
      trevanta::FstabEntry e;
      e.Spec = m->Spec;
      e.File = m->File;
      e.Vfstype = m->VfsType;
      e.Mntops = m->MntOpsString();
      e.Freq = m->Freq;
      e.Passno = m->PassNo;
      list.Entries.push_back(std::move(e));
    }
    c.Fstab = std::move(list);
  }
  if (auto hosts = TypedValueRef<features::HostEntriesCollection>(ctx, fg, features::kHostsFile);
      hosts && !(*hosts)->empty()) {
    trevanta::HostsEntryList list;
    for (const features::HostEntry& h : **hosts) {
      trevanta::HostsEntry e;
      e.Ip = internal::AddressText(h.IP);
      // Only the map keys are kept, so the names come out in the map's sorted order, not in the
      // order they had in the file.
      for (const auto& [name, _] : h.HostNames) e.HostNames.push_back(name);  // map: sorted
      list.Entries.push_back(std::move(e));
    }
    c.Hosts = std::move(list);
  }
  c.Issue = internal::Text(ctx, fg, features::kOSIssue);
  // When SELinux is enabled but the mode is neither "permissive" nor "enforcing", SelinuxMode is
  // left unset.
  if (auto se = TypedValueRef<features::SEStatusInfo>(ctx, fg, features::kSeStatus)) {
    if (!(*se)->Enabled) {
      c.SelinuxMode = "SE_LINUX_MODE_DISABLED";
    } else if ((*se)->Mode.String() == "permissive") {
      c.SelinuxMode = "SE_LINUX_MODE_PERMISSIVE";
    } else if ((*se)->Mode.String() == "enforcing") {
      c.SelinuxMode = "SE_LINUX_MODE_ENFORCING";
    }
  }
  // Comparing against a default-constructed value makes a feature set with no usable entries yield
  // no Config at all.
  if (c == trevanta::GuestConfigDetails{}) return std::nullopt;
  return c;
}

// Maps the exact, case-sensitive start-mode names to upper-case tokens; any other input, such as
// "auto", gives an empty string.
std::string StartModeText(const std::string& m) {
  if (m == "Auto") return "AUTO";
  if (m == "Boot") return "BOOT";
  if (m == "Manual") return "MANUAL";
  if (m == "System") return "SYSTEM";
  if (m == "Disabled") return "DISABLED";
  return {};
}

std::string ServiceStateText(const std::string& s) {
  if (s == "Active") return "ACTIVE";
  if (s == "Paused") return "PAUSED";
  if (s == "Stopped") return "STOPPED";
  return {};
}

// Gathers installed applications, machine name, block-device open files, processes and services,
// and returns nullopt when all of them are empty.
std::optional<trevanta::GuestRuntimeDetails> Runtime(const Context& ctx,
                                                     const features::FeatureGetter& fg) {
  trevanta::GuestRuntimeDetails r;
  if (auto apps = TypedValueRef<features::ApplicationCollection>(ctx, fg,
                                                                 features::kApplicationList);
      apps && !(*apps)->empty()) {
    trevanta::GuestInstalledApplicationList list;
    list.Entries.reserve((*apps)->size());
    for (const features::ApplicationInfo& a : **apps) {
      trevanta::GuestInstalledApplication e;
      e.ApplicationName = a.ApplicationName;
      // A zero install time is treated as unknown and left unset instead of being formatted.
      if (!a.InstallTime.IsZero()) e.InstallTime = internal::TimeText(a.InstallTime);
      e.Path = a.Path;
      e.Vendor = a.Vendor;
      e.Version = a.Version;
      // Each application carries at most one license, so Licenses holds zero or one element.
      if (!a.License.empty()) e.Licenses.push_back(a.License);
      list.Entries.push_back(std::move(e));
    }
    r.InstalledApps = std::move(list);
  }
  r.MachineName = internal::Text(ctx, fg, features::kMachineName);
  if (auto files = TypedValueRef<features::OpenFilesCollection>(ctx, fg, features::kLsOf);
      files && !(*files)->empty()) {
    trevanta::OpenFileList list;
    for (const features::OpenFileInfo& f : **files) {
      // Only open files of type "BLK" are kept; if the collection has no such entry, the list is
      // still set but empty.
      if (f.FileType != "BLK") continue;
      list.Entries.push_back({f.Command, f.FilePath, f.FileType, f.User, {}, {}});
    }
    r.OpenFileList = std::move(list);
  }
  if (auto procs = TypedValueRef<features::ProcessesCollection>(ctx, fg, features::kProcessList);
      procs && !(*procs)->empty()) {
    trevanta::RunningProcessList list;
    list.Processes.reserve((*procs)->size());
    // CommandDetails goes to Cmdline and Command goes to ExePath, so the full command line and the
    // executable path stay separate.
    for (const features::ProcessInfo& p : **procs) {
      trevanta::RunningProcess e;
      e.Cmdline = p.CommandDetails;
      e.ExePath = p.Command;
      e.Pid = p.Pid;
      e.User = p.User;
      list.Processes.push_back(std::move(e));
    }
    r.Processes = std::move(list);
  }
  if (auto svcs = TypedValueRef<features::ServiceCollection>(ctx, fg, features::kServiceList);
      svcs && !(*svcs)->empty()) {
    trevanta::RunningServiceList list;
    for (const features::ServiceInfo& s : **svcs) {
      trevanta::RunningService e;
      e.Name = s.ServiceName;
      e.ExePath = s.Path;
      e.Cmdline = s.CmdLine;
      e.Pid = s.Pid;
      e.StartMode = StartModeText(s.StartMode.String());
      e.State = ServiceStateText(s.State.String());
      list.Services.push_back(std::move(e));
    }
    r.Services = std::move(list);
  }
  if (r == trevanta::GuestRuntimeDetails{}) return std::nullopt;
  return r;
}

// State names are matched after ASCII lower-casing, so "ESTAB" and "Listen" are handled like
// "estab" and "listen"; unrecognised states give an empty string.
std::string ConnectionState(const std::string& state) {
  std::string s = state;
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
  if (s == "established" || s == "estab") return "OPEN";
  // "unconn" maps to LISTEN so that unconnected sockets pass the OPEN/LISTEN filter applied in
  // ConvertRuntimeNetwork.
  if (s == "listen" || s == "listening" || s == "unconn") return "LISTEN";
  if (s == "syn_sent" || s == "syn_recv") return "OPENING";
  if (s == "close" || s == "closed") return "CLOSED";
  if (s == "closing" || s == "close_wait" || s == "last_ack" || s == "time_wait" ||
      s == "fin_wait1" || s == "fin_wait2") {
    return "CLOSING";
  }
  return {};
}

// Go's strconv.ParseInt(s, 10, 64): on a range error the nearest limit, on a syntax error 0.
std::pair<int64_t, Error> ParseInt64(const std::string& s) {
  std::string_view digits = s;
  bool neg = false;
  // from_chars does not accept a leading '+', so the sign is removed here and only a '-' is added
  // back to the text that gets parsed.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  // An empty string, a lone sign or any non-digit character gives 0 together with a syntax error.
  if (!allDigits) {
    return {0, Errorf("strconv.ParseInt: parsing %q: invalid syntax", s)};
  }
  int64_t v = 0;
  const std::string text = (neg ? "-" : "") + std::string(digits);
  auto [_, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // For example, "-9223372036854775809" overflows and yields the int64 minimum plus an error,
  // while "+42" is parsed as "42" and yields 42.
  if (ec == std::errc::result_out_of_range) {
    return {neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
            Errorf("strconv.ParseInt: parsing %q: value out of range", s)};
  }
  return {v, Error()};
}

}  // namespace

namespace internal {

std::optional<trevanta::GuestOsDetails> GuestOs(const Context& ctx,
                                                const features::FeatureGetter& fg) {
  trevanta::GuestOsDetails g;
  // A family other than "Linux" or "Windows" leaves Family empty, but the name and version are
  // still copied.
  if (auto os = TypedValueRef<features::GuestOSType>(ctx, fg, features::kGuestOS)) {
    const std::string family = (*os)->Family.String();
    if (family == "Linux") g.Family = "OS_FAMILY_LINUX";
    if (family == "Windows") g.Family = "OS_FAMILY_WINDOWS";
    g.OsName = (*os)->Name;
    g.Version = VersionText((*os)->Version);
  }
  g.Config = Config(ctx, fg);
  g.Runtime = Runtime(ctx, fg);
  // Returns nothing when the OS type, Config and Runtime all came back empty.
  if (g == trevanta::GuestOsDetails{}) return std::nullopt;
  return g;
}

Result<HostPort> splitIPAndPort(std::string_view text) {
  // Splitting at the last colon keeps the colons of an IPv6 host inside the host part.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("missing network address delimiter");
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // Anything from '%' onward is dropped, so "[fe80::1%eth0]:22" gives host "fe80::1" and port 22.
  if (const size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  HostPort out;
  out.ip = net::ParseIP(host);
  if (out.ip.empty()) return Errorf("bad ip address: %s", host);
  const std::string port(text.substr(colon + 1));
  if (port == "*") return out;
  auto [v, err] = ParseInt64(port);
  if (err) return Errorf("bad port: %s", err.Message());
  out.port = v;
  return out;
}

}  // namespace internal

// Returns nullopt only when the netstat feature is missing or empty; otherwise it returns a result
// even when every connection is filtered out, leaving an empty list.
std::optional<trevanta::RuntimeNetworkInfo> ConvertRuntimeNetwork(
    const Context& ctx, const features::FeatureGetter& fg) {
  auto conns = TypedValueRef<features::ConnectionsCollection>(ctx, fg, features::kNetStat);
  if (!conns || (*conns)->empty()) return std::nullopt;
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("ConvertNetwork");
  trevanta::NetworkConnectionList list;
  for (const features::ConnectionInfo& c : **conns) {
    const std::string state = ConnectionState(c.State);
    // Only open and listening connections are reported; closing and half-open states are dropped.
    if (state != "OPEN" && state != "LISTEN") continue;
    trevanta::NetworkConnection e;
    std::string_view name = c.ProgramName;
    // The program name is cut at the first ':' and then at the first space, so "sshd: root" and
    // "java -jar" become "sshd" and "java".
    name = name.substr(0, name.find(':'));
    name = name.substr(0, name.find(' '));
    e.ProcessName = std::string(name);
    if (!c.PID.empty()) {
      auto [pid, err] = ParseInt64(c.PID);
      // A bad PID is only logged, and the value ParseInt64 returned (0, or the nearest limit on
      // overflow) is still stored.
      if (err) log.Debug("invalid PID", "err", err, "PID", c.PID);
      e.Pid = pid;
    }
    e.Protocol = c.Protocol;
    e.State = state;
    Result<internal::HostPort> local = internal::splitIPAndPort(c.LocalAddress);
    // A connection is dropped entirely when its local address cannot be split, when that address
    // is loopback, or when its foreign address cannot be split.
    if (!local) {
      log.Debug("Skipping local address", "err", local.error(), "address", c.LocalAddress);
      continue;
    }
    if (internal::IsLoopback(local->ip)) {
      log.Debug("Skipping loopback address", "address", c.LocalAddress);
      continue;
    }
    e.LocalIpAddress = internal::AddressText(local->ip);
    e.LocalPort = local->port;
    Result<internal::HostPort> remote = internal::splitIPAndPort(c.ForeignAddress);
    if (!remote) {
      log.Debug("Skipping remote address", "err", remote.error(), "address", c.ForeignAddress);
      continue;
    }
    e.RemoteIpAddress = internal::AddressText(remote->ip);
    e.RemotePort = remote->port;
    list.Entries.push_back(std::move(e));
  }
  trevanta::RuntimeNetworkInfo out;
  out.Connections = std::move(list);
  // ScanTime is set only when a timestamp feature is present.
  if (auto ts = features::TypedValue<Time>(ctx, fg, features::kTimestamp)) {
    out.ScanTime = internal::TimeText(*ts);
  }
  return out;
}

}  // namespace kavet::fg2trv
