/*
 * Serves files over HTTP from an open descriptor or from an in-memory embedded file set, both
 * behind the File and FileSystem interfaces. FileServer's handler hands the request path to
 * ServeFile. ServeFile opens the name, redirects to the canonical slash form, and swaps a
 * directory for its index.html or lists it. Otherwise ServeContent sets Last-Modified, evaluates
 * the conditional headers, picks a Content-Type, resolves at most one byte range and streams that
 * slice with File::SendTo. Embedded files report a zero modification time, which leaves date
 * conditions undecided and makes a date If-Range fail.
 */
#include "base/http/fileserver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "base/format.h"
#include "base/http/internal.h"

namespace kavet::http {

// Default for non-directories; only MemoryDir overrides it, so DirList gets an error for any other
// kind of File.
Result<std::vector<FileInfo>> File::ReadDir() { return NewError("not a directory"); }

namespace {

using internal::HTMLEscape;

// Drops trailing slashes, then keeps the last segment: "a/b/" gives "b", while "/" and "" give
// "/".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view b = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return b.empty() ? "/" : std::string(b);
}

class DescriptorFile final : public File {
 public:
  // Takes ownership of fd and closes it in the destructor. If fstat fails, info_ keeps FileInfo's
  // defaults apart from the name.
  DescriptorFile(int fd, std::string name) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      info_.Size = st.st_size;
      info_.IsDir = S_ISDIR(st.st_mode);
      info_.ModTime = st.st_mtim.tv_sec;
    }
    info_.Name = BaseName(name);
  }
  ~DescriptorFile() override { ::close(fd_); }
  const FileInfo& Stat() const override { return info_; }
  // pread is retried on EINTR, and the buffer is shrunk to the count actually read, so a read near
  // the end returns fewer than n bytes and one at the end returns an empty string.
  Result<std::string> ReadAt(int64_t offset, size_t n) override {
    std::string out(n, '\0');
    ssize_t got;
    do {
      got = ::pread(fd_, out.data(), n, offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return NewError(std::strerror(errno));
    out.resize(static_cast<size_t>(got));
    return out;
  }
  Status SendTo(ResponseWriter& w, int64_t offset, int64_t length) override {
    return w.WriteFromFile(fd_, offset, length);
  }

 private:
  int fd_;
  FileInfo info_;
};

class MemoryFile final : public File {
 public:
  // data_ is only a view, so whatever owns those bytes must outlive this object.
  MemoryFile(std::string_view data, FileInfo info) : data_(data), info_(std::move(info)) {}
  const FileInfo& Stat() const override { return info_; }
  Result<std::string> ReadAt(int64_t offset, size_t n) override {
    // An offset at or past the end yields an empty string rather than an error, matching what
    // pread gives at end of file.
    if (offset >= static_cast<int64_t>(data_.size())) return std::string();
    return std::string(data_.substr(static_cast<size_t>(offset), n));
  }
  Status SendTo(ResponseWriter& w, int64_t offset, int64_t length) override {
    return w.Write(data_.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  }

 private:
  std::string_view data_;
  FileInfo info_;
};

// A synthetic directory built by EmbeddedFS::Open: it has no content, and its listing is fixed
// when it is made.
class MemoryDir final : public File {
 public:
  MemoryDir(FileInfo info, std::vector<FileInfo> entries)
      : info_(std::move(info)), entries_(std::move(entries)) {}
  const FileInfo& Stat() const override { return info_; }
  Result<std::string> ReadAt(int64_t, size_t) override { return NewError("is a directory"); }
  Status SendTo(ResponseWriter&, int64_t, int64_t) override { return NewError("is a directory"); }
  Result<std::vector<FileInfo>> ReadDir() override { return entries_; }

 private:
  FileInfo info_;
  std::vector<FileInfo> entries_;
};

class EmbeddedFS final : public FileSystem {
 public:
  // files_ is a span, so the caller's file array must stay alive as long as this file system.
  EmbeddedFS(std::span<const embed::File> files, std::string root)
      : files_(files), root_(std::move(root)) {}

  Result<std::unique_ptr<File>> Open(const std::string& name) override {
    // Names must be relative with no trailing slash; "." stands for the root itself.
    if (name.empty() || name.starts_with("/") || name.ends_with("/")) {
      return MakeError<NotExistError>(Sprintf("open %s: file does not exist", name));
    }
    // Maps the request name under root_: with root "static", "." becomes "static" and "css/a.css"
    // becomes "static/css/a.css".
    const std::string full = name == "." ? root_ : root_.empty() ? name : root_ + "/" + name;
    std::map<std::string, FileInfo> entries;
    const std::string prefix = full.empty() ? "" : full + "/";
    // An exact name match returns that file at once. Otherwise each name under prefix contributes
    // its first remaining segment, and a further slash marks it as a directory. For example,
    // "static/css/a.css" adds "css" as a directory.
    for (const embed::File& f : files_) {
      if (f.name == full) {
        return std::unique_ptr<File>(std::make_unique<MemoryFile>(
            f.text(), FileInfo{BaseName(full), static_cast<int64_t>(f.bytes.size()), false, 0}));
      }
      if (!std::string_view(f.name).starts_with(prefix)) continue;
      std::string_view rest = std::string_view(f.name).substr(prefix.size());
      size_t slash = rest.find('/');
      FileInfo e;
      e.Name = std::string(rest.substr(0, slash));
      e.IsDir = slash != std::string_view::npos;
      e.Size = e.IsDir ? 0 : static_cast<int64_t>(f.bytes.size());
      // emplace keeps the first entry per name, so many files under one subdirectory yield a
      // single entry; the map also sorts the listing by name.
      entries.emplace(e.Name, e);
    }
    // Nothing matched exactly and nothing lies beneath, so the name does not exist.
    if (entries.empty()) {
      return MakeError<NotExistError>(Sprintf("open %s: file does not exist", name));
    }
    std::vector<FileInfo> list;
    for (auto& [k, v] : entries) list.push_back(v);
    return std::unique_ptr<File>(std::make_unique<MemoryDir>(
        FileInfo{name == "." ? "." : BaseName(name), 0, true, 0}, std::move(list)));
  }

 private:
  std::span<const embed::File> files_;
  std::string root_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps alphanumerics and "-_.~!$&'()*+,;=:@"; any other byte becomes %XX with uppercase hex, so a
// space gives %20 and the two UTF-8 bytes of "é" give %C3%A9.
std::string PathEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void LocalRedirect(ResponseWriter& w, const Request& r, const std::string& to) {
  // The original query string is carried over to the new location.
  std::string loc = r.RawQuery.empty() ? to : to + "?" + r.RawQuery;
  w.Header().Set("Location", loc);
  w.WriteHeader(301);
}

void ToHTTPError(ResponseWriter& w, const Error& err) {
  // Only the two error kinds are told apart; anything else, including its message, is reported as
  // a plain 500.
  if (Is<NotExistError>(err)) return WriteError(w, "404 page not found", 404);
  if (Is<PermissionError>(err)) return WriteError(w, "403 Forbidden", 403);
  WriteError(w, "500 Internal Server Error", 500);
}

// Result of one conditional header: kNone means the header is absent or gives no decision, which
// lets the next check in order run.
enum class Cond { kNone, kTrue, kFalse };

// After leading blanks are skipped, the whole value must be exactly "*".
bool ETagListHasStar(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v == "*";
}

// If-Match / If-None-Match: with no entity tags served, only "*" can match.
Cond CheckIfMatch(const Request& r) {
  std::string im = r.Header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return ETagListHasStar(im) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, int64_t modtime) {
  std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || modtime == 0) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  // Passes when the file is no newer than the given date; an unparsable date is ignored rather
  // than failing the request.
  return modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& r) {
  std::string inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // Inverted sense: "*" makes the condition fail (the resource exists). Any tag list passes,
  // because no tag is ever served that it could match.
  return ETagListHasStar(inm) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& r, int64_t modtime) {
  // Only GET and HEAD consult If-Modified-Since; kFalse means "not modified", which leads to a
  // 304.
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::kNone;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || modtime == 0) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& r, int64_t modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::kNone;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  // Entity-tag forms can never match since no tags are served, so they and any unparsable or
  // unknown date cancel the Range and the whole file is sent; a date must equal modtime exactly.
  if (ir.starts_with("\"") || ir.starts_with("W/")) return Cond::kFalse;
  if (modtime == 0) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return modtime == *t ? Cond::kTrue : Cond::kFalse;
}

// A 304 carries no body, so the headers that would describe one are dropped first.
void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// Whether the answer is complete; `range` is the Range header still to honour ("" for none).
bool CheckPreconditions(ResponseWriter& w, const Request& r, int64_t modtime, std::string& range) {
  // If-Unmodified-Since is consulted only when If-Match is absent; a failure of either ends the
  // request with 412.
  Cond ch = CheckIfMatch(r);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  // Likewise If-Modified-Since is used only without If-None-Match. A failed If-None-Match gives
  // 304 for GET and HEAD and 412 for other methods.
  switch (CheckIfNoneMatch(r)) {
    case Cond::kFalse:
      if (r.Method == "GET" || r.Method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue: break;
  }
  range = r.Header.Get("Range");
  // Range is read only after every other precondition passed, and If-Range can still drop it so
  // the full body is served.
  if (!range.empty() && CheckIfRange(r, modtime) == Cond::kFalse) range.clear();
  return false;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Accepts only a non-negative decimal integer spanning the whole text; "", "12x", "-3" and values
// that overflow yield nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

struct ParsedRange {
  bool valid = true;
  bool no_overlap = false;  // every range lies past the end
  std::vector<ByteRange> ranges;
};

std::string_view TrimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Example with size 1000: "bytes=-200" gives start 800, length 200; "bytes=900-" gives 900 and
// 100; "bytes=990-2000" clamps to length 10. An empty header is valid with no ranges, and a
// missing "bytes=" prefix or any malformed piece makes the whole header invalid.
ParsedRange ParseRange(std::string_view s, int64_t size) {
  ParsedRange out;
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return {false, false, {}};
  s.remove_prefix(6);
  bool no_overlap = false;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view ra = TrimSpace(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return {false, false, {}};
      std::string_view a = TrimSpace(ra.substr(0, dash)), b = TrimSpace(ra.substr(dash + 1));
      ByteRange br;
      bool skip = false;
      if (a.empty()) {
        // Suffix form "-N": the last N bytes, clamped to the file, so "-5000" on 1000 bytes starts
        // at 0.
        auto n = b.empty() || b.front() == '-' ? std::nullopt : ParseInt(b);
        if (!n) return {false, false, {}};
        br.start = size - std::min(*n, size);
        br.length = size - br.start;
      } else {
        auto i = ParseInt(a);
        if (!i) return {false, false, {}};
        // A start at or past the end is left out, but remembered so that a header with nothing
        // else in it can be answered 416.
        if (*i >= size) {
          no_overlap = true;
          skip = true;
        } else {
          br.start = *i;
          if (b.empty()) {
            br.length = size - br.start;
          } else {
            auto j = ParseInt(b);
            if (!j || br.start > *j) return {false, false, {}};
            br.length = std::min(*j, size - 1) - br.start + 1;
          }
        }
      }
      if (!skip) out.ranges.push_back(br);
    }
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  // With size 1000, "bytes=1000-" alone sets no_overlap; "bytes=1000-,0-9" keeps 0-9 and does not.
  out.no_overlap = no_overlap && out.ranges.empty();
  return out;
}

void ServeContent(ResponseWriter& w, const Request& r, File& f) {
  const FileInfo& info = f.Stat();
  if (info.ModTime != 0) w.Header().Set("Last-Modified", FormatHTTPDate(info.ModTime));
  std::string range;
  if (CheckPreconditions(w, r, info.ModTime, range)) return;
  int code = 200;
  // A Content-Type already set by the caller wins. Otherwise the extension decides, and if it is
  // unknown the first 512 bytes are sniffed.
  if (!w.Header().Has("Content-Type")) {
    std::string type = TypeByExtension(info.Name);
    if (type.empty()) {
      Result<std::string> head = f.ReadAt(0, 512);
      if (!head) return WriteError(w, "seeker can't seek", 500);
      type = DetectContentType(*head);
    }
    w.Header().Set("Content-Type", type);
  }
  const int64_t size = info.Size;
  int64_t offset = 0, send = size;
  const ParsedRange pr = ParseRange(range, size);
  if (!pr.valid || pr.no_overlap) {
    if (pr.no_overlap) w.Header().Set("Content-Range", Sprintf("bytes */%d", size));
    return WriteError(w, pr.valid ? "invalid range: failed to overlap" : "invalid range", 416);
  }
  int64_t total = 0;
  for (const ByteRange& br : pr.ranges) total += br.length;
  // One range is answered as such; several (or more than the file) get the whole file.
  if (pr.ranges.size() == 1 && total <= size) {
    const ByteRange& br = pr.ranges.front();
    code = 206;
    offset = br.start;
    send = br.length;
    w.Header().Set("Content-Range",
                   Sprintf("bytes %d-%d/%d", br.start, br.start + br.length - 1, size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set the byte count would not describe the transferred body, so
  // Content-Length is left out.
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(send));
  }
  w.WriteHeader(code);
  // The header is already written, so a failure while sending cannot change the response and is
  // discarded.
  if (r.Method != "HEAD") (void)f.SendTo(w, offset, send);
}

void DirList(ResponseWriter& w, File& dir) {
  Result<std::vector<FileInfo>> entries = dir.ReadDir();
  if (!entries) return WriteError(w, "Error reading directory", 500);
  std::sort(entries->begin(), entries->end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FileInfo& e : *entries) {
    std::string name = e.IsDir ? e.Name + "/" : e.Name;
    // The href is path-escaped and then HTML-escaped for the attribute; the visible text is only
    // HTML-escaped.
    page += "<a href=\"" + HTMLEscape(PathEscape(name)) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  page += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(page);
}

void ServeFile(ResponseWriter& w, const Request& r, FileSystem& fs, const std::string& upath) {
  // Any ".../index.html" request is redirected to its directory, so an index page is reachable
  // only through the directory path.
  if (upath.ends_with("/index.html")) return LocalRedirect(w, r, "./");
  const std::string name = internal::CleanSlashPath(upath);
  // Turns the cleaned "/a/b" into the file system name "a/b", and the root into ".".
  const std::string fsname = name == "/" ? "." : name.substr(1);
  Result<std::unique_ptr<File>> f = fs.Open(fsname);
  if (!f) return ToHTTPError(w, f.error());
  std::unique_ptr<File> file = std::move(*f);
  if (file->Stat().IsDir) {
    // Directory URLs must end in "/": "/docs" is redirected to "docs/", relative to the current
    // path.
    if (!upath.ends_with("/")) return LocalRedirect(w, r, BaseName(upath) + "/");
    const std::string index = (fsname == "." ? std::string() : fsname + "/") + "index.html";
    // An index.html that opens as a regular file replaces the directory; otherwise the directory
    // itself is kept and listed below.
    if (Result<std::unique_ptr<File>> ff = fs.Open(index); ff && !(*ff)->Stat().IsDir) {
      file = std::move(*ff);
    }
  } else if (upath.ends_with("/")) {
    // A file requested with a trailing slash, such as "/a.txt/", is redirected to "../a.txt".
    return LocalRedirect(w, r, "../" + BaseName(upath));
  }
  // Listings honour only If-Modified-Since; no other precondition or range applies to them.
  if (file->Stat().IsDir) {
    if (CheckIfModifiedSince(r, file->Stat().ModTime) == Cond::kFalse) {
      return WriteNotModified(w);
    }
    return DirList(w, *file);
  }
  ServeContent(w, r, *file);
}

}  // namespace

std::unique_ptr<File> NewDescriptorFile(int fd, std::string name) {
  return std::make_unique<DescriptorFile>(fd, std::move(name));
}

Result<std::shared_ptr<FileSystem>> NewEmbeddedFS(std::span<const embed::File> files,
                                                  std::string root) {
  // Succeeds when at least one file lies under root (any file at all when root is empty); each
  // Open still checks its own name.
  const std::string prefix = root.empty() ? "" : root + "/";
  for (const embed::File& f : files) {
    if (std::string_view(f.name).starts_with(prefix)) {
      return std::shared_ptr<FileSystem>(std::make_shared<EmbeddedFS>(files, std::move(root)));
    }
  }
  return NewError(Sprintf("open %s: file does not exist", root));
}

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // The extension is the text from the last dot, provided the dot lies after the last slash:
  // "x.PNG" is looked up as ".png", and "dir.d/file" has none.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  auto it = kTypes.find(Lower(name.substr(dot)));
  return it == kTypes.end() ? "" : it->second;
}

Handler FileServer(std::shared_ptr<FileSystem> fs) {
  // The handler holds a shared_ptr, so the file system lives as long as any copy of the handler; a
  // path without a leading slash gets one before ServeFile.
  return [fs = std::move(fs)](ResponseWriter& w, const Request& r) {
    std::string upath = r.Path.starts_with("/") ? r.Path : "/" + r.Path;
    ServeFile(w, r, *fs, upath);
  };
}

}  // namespace kavet::http
