#include "fitassessment/features/linux_types.h"

#include <cmath>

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

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string Mount::MntOpsString() const { return JoinStrings(MntOps, ","); }

std::string Mount::String() const {
  return Sprintf("%s %s %s %s %d %d", Spec, File, VfsType, MntOpsString(), Freq, PassNo);
}

bool Mount::IsNFS() const { return VfsType == "nfs" || VfsType == "nfs4"; }

std::string ConnectionInfo::String() const {
  return Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s", Protocol, RecvQ, SendQ, LocalAddress,
                 ForeignAddress, State, ProgramName);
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
  return Sprintf("%s: %q filesystem, type: %q, used: %q, available: %q", MountedOn, Filesystem,
                 Type, HumanReadableSize(Used), HumanReadableSize(Available));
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

ConnectionsCollection GetListeningConnections(const ConnectionsCollection& c) {
  ConnectionsCollection out;
  for (const ConnectionInfo& conn : c) {
    const std::string proto = Lower(conn.Protocol);
    if (((proto == "tcp" || proto == "tcp6") && conn.State == "LISTEN") ||
        ((proto == "udp" || proto == "udp6") && conn.State == "UNCONN")) {
      out.push_back(conn);
    }
  }
  return out;
}

std::string HumanReadableSize(int64_t n) {
  if (n < 10) return Sprintf("%d B", n);
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  const double size = static_cast<double>(n);
  // The floating formula as given, so that borderline counts round the same way (999999 gives
  // "1000 kB", not "1.0 MB").
  const double e = std::floor(std::log(size) / std::log(1000.0));
  const char* unit = kUnits[static_cast<size_t>(e)];
  const double v = std::floor(size / std::pow(1000.0, e) * 10 + 0.5) / 10;
  return v < 10 ? Sprintf("%.1f %s", v, unit) : Sprintf("%.0f %s", v, unit);
}

}  // namespace kavet::features
