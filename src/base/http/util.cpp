// The parts of the HTTP module that need no network: headers, cookies, replies, the route
// table, dates and content sniffing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/http/internal.h"

namespace kavet::http {

namespace internal {

// Drops empty and "." segments, lets ".." pop the last kept segment (nothing at the root) and
// rejoins with leading slashes; looping until i == size lets the last segment be seen. Example:
// "/a//b/./../c/" keeps a, keeps b, pops b, keeps c, giving "/a/c" with no trailing slash; if
// nothing is kept the result is "/".
std::string CleanSlashPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view e : parts) {
    out += '/';
    out += e;
  }
  return out.empty() ? "/" : out;
}

// Escapes the five HTML-special characters so the text can sit in element content or a quoted
// attribute; all other bytes, non-ASCII included, pass unchanged.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace internal

namespace {

using internal::CleanSlashPath;
using internal::HTMLEscape;


std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True only for printable ASCII outside the listed separators: space, controls, bytes from 0x7F up
// and characters such as '=' or ';' all fail.
bool IsTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// The mux's form of a path: rooted, clean, with its trailing slash kept.
std::string CleanPath(std::string_view p) {
  // Empty means the root; an unrooted path is rooted first, and the trailing slash that cleaning
  // drops is put back, so "a/./b/" becomes "/a/b/" while "/" stays "/".
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : '/' + std::string(p);
  std::string np = CleanSlashPath(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// Indexed by struct tm's tm_wday (0 = Sunday) and tm_mon (0 = January), for both formatting and
// parsing.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

}  // namespace

// Names match ASCII case-insensitively and the first match wins; "" comes back both for a missing
// field and for an empty one, so Has is what tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

// Every field of that name, in any case, is removed first, so the single new field moves to the
// end of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

// Reads 32 KiB chunks into a stack buffer until Read reports 0 bytes; an error returns just the
// error and drops what was read so far.
Result<std::string> BodyReader::ReadAll() {
  std::string out;
  char buf[32 << 10];
  for (;;) {
    Result<size_t> n = Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

namespace {
class EmptyBody final : public BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};
}  // namespace

Request Request::WithContext(Context ctx) const {
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}

// Requests without a body share one static EmptyBody whose reads report the end at once, so
// callers never need a null check.
BodyReader& Request::Body() const {
  static EmptyBody empty;
  return body_ ? *body_ : empty;
}

// Each Cookie line is split on ';' with blanks trimmed around names and values. Empty parts and
// names holding a non-token character are dropped, a part without '=' has an empty value, and one
// pair of surrounding quotes is stripped. Example: "a=1; b=\"x y\"; =z; c" gives a=1, b=x y and c
// with an empty value.
std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (const std::string& line : Header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = TrimBlanks(part.substr(0, eq));
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : TrimBlanks(part.substr(eq + 1));
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return IsTokenChar(static_cast<unsigned char>(c));
          })) {
        continue;
      }
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.push_back({std::string(name), std::string(value)});
    }
  }
  return out;
}

std::string StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Drops any Content-Length set earlier, as the body here is the text plus a newline; the header is
// edited before WriteHeader, and the write's result is ignored.
void WriteError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

// A location holding "://" or starting with '/' is used unchanged; any other is resolved against
// the folder of the request path. Example: path "/a/b/c" with "../d/?x=1" gives "/a/b/../d/",
// cleaned to "/a/d", slash restored, query appended: "/a/d/?x=1".
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string url(location);
  const bool has_scheme = url.find("://") != std::string::npos;
  if (!has_scheme && !url.starts_with("/")) {
    // Relative to the request's folder, cleaned, its trailing slash kept.
    std::string dir = r.Path;
    dir = dir.substr(0, dir.rfind('/') + 1);
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = url.ends_with("/");
    url = CleanSlashPath(dir + url);
    if (trailing && !url.ends_with("/")) url += '/';
    url += query;
  }
  Headers& h = w.Header();
  // The type and the small HTML body are added only when no Content-Type was set; HEAD gets the
  // type without a body, other methods get neither.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", url);
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_type && r.Method == "GET") {
    (void)w.Write("<a href=\"" + HTMLEscape(url) + "\">" + StatusText(status) + "</a>.\n\n");
  }
}

// Formats in UTC through gmtime_r; 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries the three HTTP date layouts in turn, as in "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday,
// 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". %n must reach the end of the text, so
// trailing text fails; the first two must end in GMT, and the day name is never checked.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  struct tm tm {};
  char wday[16] = {}, mon[4] = {}, zone[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
  bool ok = false;
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &hh,
                  &mm, &ss, zone, &used) == 8 &&
      static_cast<size_t>(used) == s.size() && std::string_view(zone) == "GMT") {
    ok = true;
  } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &day,
                         mon, &year, &hh, &mm, &ss, zone, &used) == 8 &&
             static_cast<size_t>(used) == s.size() && std::string_view(zone) == "GMT") {
    // Two-digit years below 70 become 20xx and the rest 19xx: "94" is 1994, "05" is 2005.
    year += year < 70 ? 2000 : 1900;
    ok = true;
  } else if (std::sscanf(s.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm,
                         &ss, &year, &used) == 7 &&
             static_cast<size_t>(used) == s.size()) {
    ok = true;
  }
  const int m = MonthIndex(mon);
  // Fields are checked before timegm, which would otherwise quietly normalise them; a second of 60
  // allows a leap second, and the year is not checked.
  if (!ok || m < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return static_cast<int64_t>(timegm(&tm));
}

// Each %XX, with hex digits in either case, becomes one byte, and other bytes, '+' included, are
// copied. A '%' without two hex digits after it fails, quoting up to three bytes: "a%2" reports
// "%2".
Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() + 0 || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
      std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return NewError(Sprintf("invalid URL escape %q", bad));
    }
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

// Only the first 512 bytes count. Markup is matched after leading white space, ignoring case, and
// needs a space or '>' right after the tag, so "<htmlx" is not HTML. Fixed signatures must start
// at byte 0. Anything else is text unless it holds a control byte other than tab, line feed, form
// feed, carriage return or escape.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  // Markup, after leading white space.
  size_t ws = 0;
  while (ws < data.size() && std::string_view("\t\n\x0C\r ").find(data[ws]) != std::string_view::npos) {
    ++ws;
  }
  const std::string_view text = data.substr(ws);
  static constexpr std::string_view kHTML[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHTML) {
    if (text.size() > sig.size() && EqualFoldASCII(text.substr(0, sig.size()), sig) &&
        (text[sig.size()] == ' ' || text[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  static constexpr std::pair<std::string_view, std::string_view> kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"OTTO", "font/otf"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& [sig, type] : kExact) {
    if (starts(sig)) return std::string(type);
  }
  // "RIFF" at 0 and "WEBPVP" at 8, past the four size bytes between them; 14 bytes are needed to
  // read that far.
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Nothing rejects duplicates; of equal patterns the first registered serves, because ServeHTTP
// replaces its pick only with a longer one.
void ServeMux::Handle(std::string pattern, Handler h) {
  entries_.emplace_back(std::move(pattern), std::move(h));
}

// An unclean path gets a 301 to its clean form with the query kept. A pattern ending in '/'
// matches every path under it, any other only itself, and the longest match wins: with "/img/" and
// "/img/logo.png" registered, "/img/logo.png" picks the exact one and "/img/a.gif" the subtree.
void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  const std::string path = CleanPath(r.Path);
  auto with_query = [&](std::string p) {
    return r.RawQuery.empty() ? p : p + "?" + r.RawQuery;
  };
  if (path != r.Path) {
    Redirect(w, r, with_query(path), 301);
    return;
  }
  const Handler* best = nullptr;
  size_t best_len = 0;
  bool exact = false, subtree_root = false;
  for (const auto& [pattern, h] : entries_) {
    if (pattern == path) exact = true;
    if (!pattern.ends_with('/') ? pattern == path : path.starts_with(pattern)) {
      if (best == nullptr || pattern.size() > best_len) {
        best = &h;
        best_len = pattern.size();
      }
    }
    if (pattern.ends_with('/') && pattern.size() == path.size() + 1 &&
        pattern.starts_with(path)) {
      subtree_root = true;
    }
  }
  // With "/docs/" registered but not "/docs", a request for "/docs" is redirected to "/docs/"
  // instead of matching a shorter pattern such as "/".
  if (!exact && subtree_root) {
    Redirect(w, r, with_query(path + "/"), 301);
    return;
  }
  if (best == nullptr) {
    NotFound(w, r);
    return;
  }
  (*best)(w, r);
}

// Only Path changes, in a copy of the request; the query passes through. Prefix "/static" turns
// "/static/app.js" into "/app.js" and "/static" into an empty path; other paths get 404.
Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w,
                                                              const Request& r) {
    if (!r.Path.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    Request stripped = r;
    stripped.Path = r.Path.substr(prefix.size());
    next(w, stripped);
  };
}

}  // namespace kavet::http
