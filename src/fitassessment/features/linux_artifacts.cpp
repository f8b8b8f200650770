/*
 * Builds artifacts that hold an already parsed value, finds a Tomcat server's directory from its
 * process's properties, and splits socket addresses into IP and port. The port goes to the shared
 * decimal parser, so port errors keep that parser's message.
 */
#include "fitassessment/features/linux_artifacts.h"

#include "fitassessment/features/internal/strconv.h"

namespace kavet::features {

std::shared_ptr<Artifact> NewParsedArtifact(InputType kind, AnyValue parsed) {
  auto a = std::make_shared<Artifact>();
  a->InputType = std::move(kind);
  a->Parsed = std::move(parsed);
  return a;
}

Result<std::string> TomcatServerInfo::GetServerDir() const {
  if (!PsInfo) return NewError("serverInfo.PsInfo is nil");
  // Base is tried before home; an empty value falls through as if absent.
  for (const char* key : {"catalina.base", "catalina.home"}) {
    auto it = PsInfo->CliKeywords.find(key);
    if (it != PsInfo->CliKeywords.end() && !it->second.empty()) return it->second;
  }
  return NewError("no catalinaBase and catalinaHome");
}

std::string TomcatServerInfo::String() const {
  Result<std::string> dir = GetServerDir();
  return Sprintf("TomcatServer<%s>", dir ? *dir : std::string());
}

Result<IPAndPort> SplitIPAndPort(std::string_view address) {
  // Splitting at the last colon keeps IPv6 colons in the host: ":::22" gives host "::" and port
  // "22".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return NewError("missing network address delimiter");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);

  IPAndPort out;
  out.IP = net::ParseIP(host).To16();
  if (out.IP.empty()) return Errorf("bad ip address: %s", host);
  // The sign is accepted and the width is 64 bits, so "-1" and "+70000" pass; no port range is
  // checked.
  Result<int64_t> p = internal::ParseDecimal(port, 64, "Atoi");
  if (!p) return Errorf("bad port: %s", p.error().Message());
  out.Port = *p;
  return out;
}

}  // namespace kavet::features
