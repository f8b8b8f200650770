/*
 * Turns a vCenter record and its credentials into a CollectorURL. ParseURL checks the Host text
 * much as a common URL parser would. It cuts off the fragment, then reads the scheme and an
 * authority after "//" with optional userinfo, host and port, checking each part's escapes, and
 * keeps only the scheme and the decoded host. URL then requires username-password credentials, an
 * https scheme and a non-empty host, and copies the record's path, its flags and the batch size
 * across.
 */
#include "service/internal/vcenter/vcurl.h"

#include <string_view>

#include "base/format.h"

namespace kavet::vcurl {
namespace {

// The parts of an absolute or relative URL that the connection record needs, read with the
// rules of the common URL parser (scheme lowered, authority only after "//", host validated).
struct ParsedURL {
  std::string scheme;
  std::string host;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsHex accepted; anything else falls through to the last line.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host may hold unescaped (sub-delims, ":", brackets and the unreserved set).
bool HostCharAllowed(char c) {
  // Bytes from 0x80 up pass, so UTF-8 host names are not refused here.
  if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Percent-decoding; in host mode also the host character rules.
Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits. In host mode an escape below 0x80 (first digit under 8) is
      // refused unless it is %25: "%41" fails, while "%C3" and "%25" pass.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]) ||
          (host && HexVal(s[i + 1]) < 8 && s.substr(i, 3) != "%25")) {
        return Errorf("invalid URL escape %s", Quote(s.substr(i, 3)));
      }
      // For example, "%2F" gives 0x2 << 4 | 0xF = 0x2F.
      out += static_cast<char>(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2]));
      i += 2;
      continue;
    }
    if (host && !HostCharAllowed(c)) {
      return Errorf("invalid character %s in host name", Quote(std::string_view(&c, 1)));
    }
    out += c;
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      // '@' is allowed because the host was split off at the last '@'.
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  // Accepts an empty port, or a colon followed only by digits; a bare ":" is accepted.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  // For a bracketed host the port is whatever follows the last ']'; otherwise it is whatever
  // follows the last ':'.
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Errorf("invalid port %s after host", Quote(colon_port));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Errorf("invalid port %s after host", Quote(colon_port));
    }
  }
  // The returned host keeps its port, so "vc.lab:443" stays "vc.lab:443".
  return Unescape(host, true);
}

Result<ParsedURL> ParseRest(std::string_view raw) {
  ParsedURL u;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return NewError("net/url: invalid control character in URL");
  }
  // Scheme: letters, then letters, digits, "+", "-" or "." up to the first ":".
  std::string_view rest = raw;
  // A digit, '+', '-' or '.' first, or any other character before a ':', means there is no scheme.
  // Without "//" the text is still read as a scheme: "vc.lab:443" yields scheme "vc.lab", the
  // opaque rest "443" and no host.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The query is cut off and not checked.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) return u;  // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Without a scheme, a first segment that contains ':' is refused.
    if (segment.find(':') != std::string_view::npos) {
      return NewError("first path segment in URL cannot contain colon");
    }
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' &&
      (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    auto h = ParseHost(host);
    if (!h) return h.error();
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
      // Userinfo is only checked; its decoded value is dropped.
      if (auto ui = Unescape(userinfo, false); !ui) return ui.error();
    }
    u.host = *h;
  }
  // The path is only checked for valid escapes; the result keeps no path.
  if (auto path = Unescape(rest, false); !path) return path.error();
  return u;
}

Result<ParsedURL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  auto u = ParseRest(without_fragment);
  if (!u) return Errorf("parse %s: %v", Quote(without_fragment), u.error());
  if (hash != std::string_view::npos) {
    // The fragment is checked with the same escape rules and is otherwise ignored.
    if (auto frag = Unescape(raw.substr(hash + 1), false); !frag) {
      return Errorf("parse %s: %v", Quote(raw), frag.error());
    }
  }
  return u;
}

}  // namespace

Result<CollectorURL> URL(const vcenter::VCenter& vc, const credentials::Credentials& creds,
                         uint64_t batch_size) {
  auto parsed = ParseURL(vc.Host);
  if (!parsed) return parsed.error();
  // Any other kind of credential has no password to send, so it is refused.
  const auto* password = dynamic_cast<const auth::Password*>(creds.Auth.get());
  if (password == nullptr) return NewError("vCenter required username password credentials");
  // A plain-http vCenter would receive the login in the clear.
  if (parsed->scheme != "https") {
    return Errorf("vCenter URL scheme must be https, got %q", parsed->scheme);
  }
  if (parsed->host.empty()) return NewError("vCenter URL has no host");
  CollectorURL out;
  // The host may include a port, such as "vc.lab:443".
  out.Host = parsed->host;
  // The inventory path comes from the record, not from the URL's path.
  out.Path = vc.InventoryPath;
  out.User = creds.User;
  out.Password = password->Secret();
  out.BatchSize = batch_size;
  // Always TLS, since only an https scheme gets this far.
  out.IsTLS = true;
  out.Insecure = vc.Insecure;
  out.CollectPerformance = vc.IncludePerformanceMetrics;
  return out;
}

}  // namespace kavet::vcurl
