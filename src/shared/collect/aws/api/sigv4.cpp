/*
 * Signs an HTTP request in place with AWS Signature Version 4. SignV4 stamps the date and any
 * session token header, then builds the canonical request from the method, the path, the sorted
 * query, the sorted headers and the body's SHA-256. It hashes that into the string to sign,
 * derives the signing key by chaining HMACs over date, region, service and aws4_request, and
 * appends the Authorization header. The request must already hold its final URL, headers and body,
 * because any later change to a signed part no longer matches the signature.
 */
#include "shared/collect/aws/api/sigv4.h"

#include <algorithm>
#include <map>
#include <vector>

#include "util/hash/hash.h"

namespace kavet::awsapi {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Header values: trimmed, inner runs of blanks as one blank.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

struct URLParts {
  std::string host;  // with a non-default port
  std::string path;
  std::string query;
};

// Keeps only what signing needs: user info before '@' is dropped, the authority is lowercased, a
// default port (:443 for https, :80 for http) is removed, the fragment is cut, and an empty path
// becomes "/".
URLParts SplitURL(const std::string& url) {
  URLParts p;
  size_t scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : Lower(url.substr(0, scheme_end));
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t path_start = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, path_start == std::string::npos ? std::string::npos
                                                                            : path_start - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  authority = Lower(authority);
  if ((scheme == "https" && authority.ends_with(":443")) ||
      (scheme == "http" && authority.ends_with(":80"))) {
    authority = authority.substr(0, authority.rfind(':'));
  }
  p.host = authority;
  if (path_start != std::string::npos) {
    std::string rest = url.substr(path_start);
    rest = rest.substr(0, rest.find('#'));
    size_t q = rest.find('?');
    p.path = rest.substr(0, q);
    if (q != std::string::npos) p.query = rest.substr(q + 1);
  }
  if (p.path.empty()) p.path = '/';
  return p;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits is kept as is; '+' becomes a space only when plusIsSpace is
// set, which the query uses and the path does not.
std::string Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Each pair is decoded and then re-encoded with slashes escaped, so differently spelled queries
// sign alike, and pairs are sorted by key, then value. For example, "b=2&&a=%7e" yields "a=~&b=2",
// and a key without '=' gets an empty value, so "c" becomes "c=".
std::string CanonicalQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string k = Unescape(item.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : Unescape(item.substr(eq + 1), true);
      params.emplace_back(URIEncode(k), URIEncode(v));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// The raw digest bytes, not their hex, key the next HMAC in the chain.
std::string Bytes(const hash::SHA256Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

// Only letters, digits and -_.~ pass through (plus '/' when keepSlash is set); every other byte,
// including each byte of a multibyte character, becomes %XX in uppercase hex.
std::string URIEncode(std::string_view s, bool keepSlash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Signature SignV4(httpclient::Request& req, const SigningKeys& keys, const std::string& service,
                 const std::string& region, const Time& t) {
  const Time utc = Time::FromUnixNano(t.UnixNano());
  const std::string amzDate = FormatLayout(utc, "20060102T150405Z");
  // The scope's date is the YYYYMMDD head of the X-Amz-Date stamp, so the two always name the same
  // day.
  const std::string date = amzDate.substr(0, 8);

  // Earlier signatures of a retried request go first.
  std::erase_if(req.headers, [](const auto& h) {
    std::string n = Lower(h.first);
    return n == "authorization" || n == "x-amz-date" || n == "x-amz-security-token";
  });
  req.headers.emplace_back("X-Amz-Date", amzDate);
  if (!keys.SessionToken.empty()) req.headers.emplace_back("X-Amz-Security-Token", keys.SessionToken);

  URLParts u = SplitURL(req.url);
  std::map<std::string, std::vector<std::string>> headers;
  bool hasHost = false;
  for (const auto& [name, value] : req.headers) {
    std::string n = Lower(name);
    // These headers are left out of the signed set, so their values can differ without breaking
    // the signature.
    if (n == "user-agent" || n == "expect" || n == "x-amzn-trace-id") continue;
    if (n == "host") hasHost = true;
    headers[n].push_back(CanonicalValue(value));
  }
  // When the request sets no Host header, the host taken from the URL is signed in its place.
  if (!hasHost) headers["host"].push_back(u.host);

  std::string canonicalHeaders, signedHeaders;
  // The map puts header names in sorted order, and repeated headers join their values with commas
  // in the order they were added.
  for (const auto& [n, values] : headers) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    canonicalHeaders += n + ":" + joined + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + n;
  }

  Signature sig;
  // The path is unescaped once and re-encoded with slashes kept, so a path that is already
  // percent-encoded is not encoded twice.
  sig.CanonicalRequest = req.method + "\n" + URIEncode(Unescape(u.path, false), true) + "\n" +
                         CanonicalQuery(u.query) + "\n" + canonicalHeaders + "\n" + signedHeaders +
                         "\n" + hash::SHA256Hex(req.body);
  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  sig.StringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" +
                     hash::SHA256Hex(sig.CanonicalRequest);
  std::string k = Bytes(hash::HMACSHA256("AWS4" + keys.SecretAccessKey, date));
  k = Bytes(hash::HMACSHA256(k, region));
  k = Bytes(hash::HMACSHA256(k, service));
  k = Bytes(hash::HMACSHA256(k, "aws4_request"));
  const std::string signature = hash::HexEncode(hash::HMACSHA256(k, sig.StringToSign));
  sig.Authorization = "AWS4-HMAC-SHA256 Credential=" + keys.AccessKeyID + "/" + scope +
                      ", SignedHeaders=" + signedHeaders + ", Signature=" + signature;
  // Authorization is appended only after signing, and any earlier one was erased, so it never
  // enters the signed headers.
  req.headers.emplace_back("Authorization", sig.Authorization);
  return sig;
}

}  // namespace kavet::awsapi
