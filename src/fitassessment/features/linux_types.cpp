#include "fitassessment/features/linux_types.h"

#include <cmath>
#include <cstdint>

#include "base/ascii.h"

namespace kavet::features {
namespace {

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

template <class C>
std::string JoinLines(const C& c) {
  std::string out;
  bool first = true;
  for (const auto& e : c) {
    if (!first) out += '\n';
    first = false;
    out += e.String();
  }
  return out;
}

// "%.1f %s" of tenths / 10 below ten, else "%.0f %s", for a whole, non-negative count of
// tenths, in integers: rule evidence writes sizes for every disk and mount of every asset, and
// printf's float path cost more than the rest of the line. tenths / 10 is then exact to far
// better than a tenth, so "%.1f" prints its digits; and it is exactly x.5 only when the last
// digit is 5, where "%.0f" rounds to even.
std::string SizeText(double tenths, const char* unit) {
  const auto count = static_cast<uint64_t>(tenths);
  const uint64_t whole = count / 10, last = count % 10;
  std::string out;
  if (count < 100) {
    out = std::to_string(whole);
    out += '.';
    out += static_cast<char>('0' + last);
  } else {
    const bool up = last > 5 || (last == 5 && whole % 2 == 1);
    out = std::to_string(whole + (up ? 1 : 0));
  }
  out += ' ';
  out += unit;
  return out;
}

// "%d B".
std::string ByteCountText(int64_t n) { return std::to_string(n) + " B"; }

}  // namespace

std::string Mount::MntOpsString() const { return JoinStrings(MntOps, ","); }

std::string Mount::String() const {
  return Sprintf("%s %s %s %s %d %d", Spec, File, VfsType, MntOpsString(), Freq, PassNo);
}

bool Mount::IsNFS() const { return VfsType == "nfs" || VfsType == "nfs4"; }

std::string ConnectionInfo::String() const {
  // "%s\t" seven times over, without the formatter: evidence may list every socket.
  std::string out;
  out.reserve(Protocol.size() + RecvQ.size() + SendQ.size() + LocalAddress.size() +
              ForeignAddress.size() + State.size() + ProgramName.size() + 6);
  for (const std::string* field :
       {&Protocol, &RecvQ, &SendQ, &LocalAddress, &ForeignAddress, &State, &ProgramName}) {
    if (field != &Protocol) out += '\t';
    out += *field;
  }
  return out;
}

std::string ModuleInfo::String() const { return Sprintf("%s %d %s", Name, Size, UsedBy); }

std::string HostEntry::String() const {
  // The names come sorted from the map, so the text is the same on every run.
  std::string names;
  for (const auto& [name, _] : HostNames) {
    if (!names.empty()) names += ' ';
    names += name;
  }
  return Sprintf("%s %s", IP.String(), names);
}

std::string DiskUsageInfo::String() const {
  // "%s: %q filesystem, type: %q, used: %q, available: %q", spelt out.
  std::string out = MountedOn;
  out += ": ";
  out += Quote(Filesystem);
  out += " filesystem, type: ";
  out += Quote(Type);
  out += ", used: ";
  out += Quote(HumanReadableSize(Used * 1024));
  out += ", available: ";
  out += Quote(HumanReadableSize(Available * 1024));
  return out;
}

std::string String(const ConnectionsCollection& c) { return JoinLines(c); }
std::string String(const ModulesCollection& c) { return JoinLines(c); }
std::string String(const DiskUsageInfoCollection& c) { return JoinLines(c); }

std::string String(const HostEntriesCollection& c) {
  std::string out;
  for (const HostEntry& e : c) {
    out += e.String();
    out += '\n';
  }
  return out;
}

bool IsListeningConnection(const ConnectionInfo& conn) {
  // Asked of every socket of every assessed guest: no per-connection allocation.
  auto is = [](std::string_view proto, std::string_view a, std::string_view b) {
    return EqualFoldASCII(proto, a) || EqualFoldASCII(proto, b);
  };
  const std::string_view state = conn.State;
  return (state == "LISTEN" && is(conn.Protocol, "tcp", "tcp6")) ||
         (state == "UNCONN" && is(conn.Protocol, "udp", "udp6"));
}

ConnectionsCollection GetListeningConnections(const ConnectionsCollection& c) {
  ConnectionsCollection out;
  for (const ConnectionInfo& conn : c) {
    if (IsListeningConnection(conn)) out.push_back(conn);
  }
  return out;
}

std::string HumanReadableSize(int64_t n) {
  if (n < 10) return ByteCountText(n);
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  const double size = static_cast<double>(n);
  // The floating formula as given, so that borderline counts round the same way (999999 gives
  // "1000 kB", not "1.0 MB").
  const double e = std::floor(std::log(size) / std::log(1000.0));
  const char* unit = kUnits[static_cast<size_t>(e)];
  return SizeText(std::floor(size / std::pow(1000.0, e) * 10 + 0.5), unit);
}

std::string HumanReadableBinarySize(int64_t n) {
  if (n < 10) return ByteCountText(n);
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  const double size = static_cast<double>(n);
  // The same formula as the decimal form (the logarithms of exact powers of 1024 divide
  // exactly).
  const double e = std::floor(std::log(size) / std::log(1024.0));
  const char* unit = kUnits[static_cast<size_t>(e)];
  return SizeText(std::floor(size / std::pow(1024.0, e) * 10 + 0.5), unit);
}

}  // namespace kavet::features
