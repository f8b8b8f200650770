/*
 * Decodes a Tomcat server.xml, given as a string or a stream, into the Server record, and pulls a
 * version string out of release-notes or ServerInfo.properties text. The string path checks the
 * size cap and cuts the text after its first complete element with FirstElementEnd. It then parses
 * that text with pugixml under the shared guest-XML options and walks the tree from the root
 * through one Fill function per record type; each reads its attributes and dispatches on exact
 * child element names. Fill functions that can fail (integer attributes, realm depth) return a
 * Status that KAVET_TRY passes straight up, so the first failure ends the walk and discards the
 * record. The stream overload reads everything first and reuses the string path.
 */
#include "fitassessment/features/tomcat/server_xml.h"

#include <pugixml.hpp>
#include <re2/re2.h>

#include <cstring>
#include <iterator>

#include "base/format.h"
#include "fitassessment/features/guest_xml.h"
#include "fitassessment/features/internal/strconv.h"

namespace kavet::tomcat {
namespace {

// Reads the stream to its end; more than `limit` bytes is an error.
Result<std::string> ReadAll(std::istream& in, size_t limit, const char* what) {
  // Reads in 64 KiB chunks and checks the limit after each append. A stream of exactly limit bytes
  // passes and limit+1 fails, but up to one chunk past the limit is buffered before the error is
  // returned.
  std::string out;
  char buf[64 << 10];
  // The loop ends after the read that hits end of file; that read's partial chunk is still
  // appended, because gcount reports how many bytes it got.
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > limit) {
      return Errorf("%s exceeds the limit of %d bytes", what, limit);
    }
  }
  // End of file sets eofbit and failbit, which is the normal way out of the loop; only badbit is
  // reported as a read error.
  if (in.bad()) return Errorf("reading %s: read error", what);
  return out;
}

// The length of the text up to the end of its first element, or npos when the text holds no
// complete element (the parser then reports what is wrong). Markup that may contain "<" or ">"
// without being a tag (comments, CDATA, processing instructions, declarations, quoted
// attribute values) is skipped as a whole.
size_t FirstElementEnd(std::string_view s) {
  constexpr size_t npos = std::string_view::npos;
  auto skip_past = [&](size_t from, std::string_view end) -> size_t {
    size_t p = s.find(end, from);
    return p == npos ? npos : p + end.size();
  };
  // depth counts start tags still open. For "<a><b/></a>x": <a> raises depth to 1, <b/> is empty
  // and leaves it, and </a> drops it to 0, so the function returns 11 and "x" is cut off.
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = s.substr(i);
    size_t next;
    if (rest.starts_with("<!--")) {
      next = skip_past(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = skip_past(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      next = skip_past(i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // A declaration; a DOCTYPE may hold an internal subset in brackets.
      next = npos;
      // brackets tracks the DOCTYPE internal subset, so a '>' that closes an ENTITY declaration
      // inside [ ... ] does not end the DOCTYPE. quote skips quoted text, so a '>' or bracket
      // inside a quoted value is ignored.
      int brackets = 0;
      char quote = 0;
      for (size_t j = i + 2; j < s.size(); ++j) {
        char c = s[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++brackets;
        } else if (c == ']') {
          --brackets;
        } else if (c == '>' && brackets <= 0) {
          next = j + 1;
          break;
        }
      }
    } else {
      // A start, end or empty-element tag.
      next = npos;
      // Quote tracking keeps a '>' inside an attribute value from ending the tag.
      char quote = 0;
      for (size_t j = i + 1; j < s.size(); ++j) {
        char c = s[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          next = j + 1;
          break;
        }
      }
      // An unterminated tag means there is no complete element, so the whole text is left to the
      // parser to diagnose.
      if (next == npos) return npos;
      if (rest.starts_with("</")) {
        if (--depth <= 0) return next;
      } else if (s[next - 2] != '/') {
        ++depth;
      } else if (depth == 0) {
        return next;
      }
    }
    // Reached when a comment, CDATA section, processing instruction or declaration has no
    // terminator.
    if (next == npos) return npos;
    i = next;
  }
  return npos;
}

bool Named(const pugi::xml_node& n, const char* name) {
  // The node_element check keeps text, comment and PI nodes from matching. strcmp makes the match
  // case-sensitive, so "service" is not read as Service.
  return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
}

// A present attribute replaces the field; a missing one leaves it.
void Attr(const pugi::xml_node& n, const char* name, std::string& field) {
  // An absent attribute tests false, so the field keeps any value left by an earlier repeated
  // element; a present but empty attribute sets it to "".
  if (pugi::xml_attribute a = n.attribute(name)) field = a.value();
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An integer attribute: empty gives 0; otherwise a 32-bit decimal, blanks around it ignored.
Status IntAttr(const pugi::xml_node& n, const char* name, int32_t& field) {
  // An absent attribute leaves the field untouched and succeeds.
  pugi::xml_attribute a = n.attribute(name);
  if (!a) return Ok();
  std::string_view text = a.value();
  if (text.empty()) {
    field = 0;
    return Ok();
  }
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  // Going by the tests, this accepts a sign ("+5" gives 5), rejects "0x10" and anything outside
  // the 32-bit range such as 2147483648, and its error text names ParseInt.
  Result<int64_t> v = features::internal::ParseDecimal(text, 32, "ParseInt");
  if (!v) return v.error();
  field = static_cast<int32_t>(*v);
  return Ok();
}

// Evaluates expr once and returns its failed Status from the enclosing function. The do-while
// makes the macro a single statement, so it can sit in the brace-less if/else chains below.
#define KAVET_TRY(expr)                      \
  do {                                       \
    if (Status st_ = (expr); !st_) return st_; \
  } while (0)

void FillMembership(const pugi::xml_node& n, Membership& m) { Attr(n, "className", m.ClassName); }

void FillChannel(const pugi::xml_node& n, Channel& c) {
  Attr(n, "className", c.ClassName);
  for (const pugi::xml_node& k : n.children()) {
    if (Named(k, "Membership")) FillMembership(k, c.Membership);
  }
}

void FillCluster(const pugi::xml_node& n, Cluster& c) {
  Attr(n, "className", c.ClassName);
  for (const pugi::xml_node& k : n.children()) {
    if (Named(k, "Channel")) FillChannel(k, c.Channel);
  }
}

void FillValve(const pugi::xml_node& n, Valve& v) {
  Attr(n, "className", v.ClassName);
  Attr(n, "directory", v.Directory);
}

// Realms nest (a lock-out realm wraps a user-database realm); the depth is capped because the
// record is built, copied and freed recursively.
Status FillRealm(const pugi::xml_node& n, Realm& r, int depth) {
  // An Engine's direct Realm comes in at depth 1, so kMaxRealmDepth nested realms pass and one
  // more fails.
  if (depth > kMaxRealmDepth) return Errorf("realms nested deeper than %d levels", kMaxRealmDepth);
  Attr(n, "className", r.ClassName);
  Attr(n, "resourceName", r.ResourceName);
  for (const pugi::xml_node& k : n.children()) {
    // The entry is appended before it is filled; if a deeper realm fails, the error still discards
    // the whole record.
    if (Named(k, "Realm")) KAVET_TRY(FillRealm(k, r.Realms.emplace_back(), depth + 1));
  }
  return Ok();
}

void FillHost(const pugi::xml_node& n, Host& h) {
  Attr(n, "name", h.Name);
  Attr(n, "appBase", h.AppBase);
  // A Host takes only Cluster and Valve children; a Connector or anything else inside a Host is
  // ignored.
  for (const pugi::xml_node& k : n.children()) {
    if (Named(k, "Cluster")) FillCluster(k, h.Cluster);
    else if (Named(k, "Valve")) FillValve(k, h.Valves.emplace_back());
  }
}

Status FillEngine(const pugi::xml_node& n, Engine& e) {
  Attr(n, "jvmRoute", e.JVMRoute);
  // A single Engine record may be filled by several Engine elements: jvmRoute is overwritten only
  // when present, while hosts, realms and valves are appended.
  for (const pugi::xml_node& k : n.children()) {
    if (Named(k, "Cluster")) FillCluster(k, e.Cluster);
    else if (Named(k, "Host")) FillHost(k, e.Hosts.emplace_back());
    else if (Named(k, "Realm")) KAVET_TRY(FillRealm(k, e.Realms.emplace_back(), 1));
    else if (Named(k, "Valve")) FillValve(k, e.Valves.emplace_back());
  }
  return Ok();
}

void FillCertificate(const pugi::xml_node& n, Certificate& c) {
  Attr(n, "certificateFile", c.CertificateFile);
  Attr(n, "certificateChainFile", c.CertificateChainFile);
  Attr(n, "certificateKeyFile", c.CertificateKeyFile);
  Attr(n, "certificateKeystoreFile", c.CertificateKeystoreFile);
}

void FillSSLHostConfig(const pugi::xml_node& n, SSLHostConfig& s) {
  Attr(n, "caCertificateFile", s.CaCertificateFile);
  Attr(n, "truststoreFile", s.TruststoreFile);
  for (const pugi::xml_node& k : n.children()) {
    if (Named(k, "Certificate")) FillCertificate(k, s.Certificate);
  }
}

Status FillConnector(const pugi::xml_node& n, Connector& c) {
  // Integer attributes are read in this order; the first bad one returns before the later
  // attributes and the SSLHostConfig child are read.
  KAVET_TRY(IntAttr(n, "port", c.Port));
  Attr(n, "protocol", c.Protocol);
  Attr(n, "proxyName", c.ProxyName);
  KAVET_TRY(IntAttr(n, "proxyPort", c.ProxyPort));
  KAVET_TRY(IntAttr(n, "connectionTimeout", c.ConnectionTimeOut));
  KAVET_TRY(IntAttr(n, "redirectPort", c.RedirectPort));
  Attr(n, "SSLEnabled", c.SSLEnabled);
  Attr(n, "scheme", c.Scheme);
  Attr(n, "secure", c.Secure);
  Attr(n, "keystoreFile", c.KeystoreFile);
  Attr(n, "truststoreFile", c.TruststoreFile);
  Attr(n, "SSLCertificateFile", c.SSLCertificateFile);
  Attr(n, "SSLCertificateKeyFile", c.SSLCertificateKeyFile);
  Attr(n, "SSLCACertificateFile", c.SSLCACertificateFile);
  for (const pugi::xml_node& k : n.children()) {
    // A second SSLHostConfig fills the same record again, replacing only the attributes it
    // carries.
    if (Named(k, "SSLHostConfig")) FillSSLHostConfig(k, c.SSLHostConfig);
  }
  return Ok();
}

Status FillService(const pugi::xml_node& n, Service& s) {
  for (const pugi::xml_node& k : n.children()) {
    // Only Connector and Engine children count; a Connector placed directly under the root is
    // never looked at.
    if (Named(k, "Connector")) KAVET_TRY(FillConnector(k, s.Connectors.emplace_back()));
    else if (Named(k, "Engine")) KAVET_TRY(FillEngine(k, s.Engine));
  }
  return Ok();
}

void FillGlobalNamingResources(const pugi::xml_node& n, GlobalNamingResources& g) {
  for (const pugi::xml_node& k : n.children()) {
    if (Named(k, "Resource")) {
      // A Resource is appended even with neither name nor type, leaving both strings empty.
      Resource& r = g.Resources.emplace_back();
      Attr(k, "name", r.Name);
      Attr(k, "type", r.Type);
    }
  }
}

Status FillServer(const pugi::xml_node& n, Server& s) {
  // The root element's name is never checked, so any root is read as the Server.
  KAVET_TRY(IntAttr(n, "port", s.Port));
  for (const pugi::xml_node& k : n.children()) {
    if (Named(k, "GlobalNamingResources")) FillGlobalNamingResources(k, s.GlobalNamingResources);
    else if (Named(k, "Service")) KAVET_TRY(FillService(k, s.Services.emplace_back()));
  }
  return Ok();
}

#undef KAVET_TRY

}  // namespace

Result<Server> ServerXMLExtraction(std::string_view xml) {
  // The cap is checked before trimming, so text after the first element counts toward it.
  if (xml.size() > kMaxServerXMLBytes) {
    return Errorf("server.xml exceeds the limit of %d bytes", kMaxServerXMLBytes);
  }
  // What follows the first element is not part of the record.
  if (size_t end = FirstElementEnd(xml); end != std::string_view::npos) xml = xml.substr(0, end);

  // Cutting the text after the first element lets malformed trailing text parse, as the test input
  // shows; when no complete element is found, the whole text goes to the parser.
  pugi::xml_document doc;
  // No DOCTYPE node and no entities beyond the predefined and numeric ones; attribute values
  // are kept as written (line ends normalised).
  const unsigned options = features::kGuestXMLParseOptions;
  pugi::xml_parse_result res =
      doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  // Empty input, or input holding only comments, has no document element and is reported as "EOF",
  // which the tests expect.
  if (res.status == pugi::status_no_document_element) return NewError("EOF");
  if (!res) {
    // The offset is into the text after trimming, which starts at the same byte as the input.
    return Errorf("XML syntax error at offset %d: %s", static_cast<int64_t>(res.offset),
                  res.description());
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return NewError("EOF");
  Server server;
  // The Status error is returned as the Result's error, so no partial Server escapes.
  if (Status st = FillServer(root, server); !st) return st.error();
  return server;
}

Result<Server> ServerXMLExtraction(std::istream& in) {
  Result<std::string> text = ReadAll(in, kMaxServerXMLBytes, "server.xml");
  if (!text) return text.error();
  return ServerXMLExtraction(std::string_view(*text));
}

namespace {
// The version the pattern's one group catches in text, else the error named by what.
Result<std::string> versionIn(std::string_view text, const re2::RE2& pattern, const char* what) {
  std::string version;
  // PartialMatch takes the leftmost match anywhere in the text and stores the one group in
  // version. "Apache Tomcat Version 9.0.65." yields "9.0.65", because the group needs a digit
  // after each dot.
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &version)) {
    return NewError(Sprintf("could not find version in %s", what));
  }
  return version;
}
}  // namespace

Result<std::string> ParseVersionFromReleaseNotes(std::string_view text) {
  // The static regex is compiled once on first call; the language makes that initialisation
  // thread-safe.
  static const re2::RE2 kVersion(R"(Apache Tomcat Version (\d+(?:\.\d+)*))");
  return versionIn(text, kVersion, "the release notes");
}

Result<std::string> ParseVersionFromServerInfo(std::string_view text) {
  // (?m) lets ^ match after any newline, so the line can sit anywhere in the file. A leading '#'
  // is not matched by [ \t]*, so commented lines are skipped, and a suffix such as " (Debian)"
  // lies outside the group.
  static const re2::RE2 kVersion(
      R"((?m)^[ \t]*server\.info[ \t]*[=:][ \t]*Apache Tomcat/(\d+(?:\.\d+)*))");
  return versionIn(text, kVersion, "ServerInfo.properties");
}

Result<std::string> ParseVersionFromReleaseNotes(std::istream& in) {
  // Reads the whole stream; reaching end of file is normal here, and only badbit is treated as an
  // error.
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return NewError("reading the release notes: read error");
  return ParseVersionFromReleaseNotes(std::string_view(text));
}

}  // namespace kavet::tomcat
