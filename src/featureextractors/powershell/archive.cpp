/*
 * Parses a Windows collection archive into a map from normalised entry path to a file object, then
 * serves entries as UTF-8 text and turns collector ".error" entries into errors. parseWDTArchive
 * picks the zip or tar reader by the leading bytes and then requires a "windows" entry. Zip
 * entries stay compressed and are inflated again on each Open through a shared reader. Tar entries
 * are decompressed into memory at parse time, under the per-entry, total and count limits.
 * findAndReadFile tries the entry, then collectionError's walk up the path, then the data-missing
 * error; combineErrors and timestamp serve the feature providers on top of this.
 */
#include "featureextractors/powershell/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::powershell {

namespace {

// Input shorter than the signature never matches; bytes are compared as unsigned so values at 0x80
// and above compare correctly.
bool startsWith(std::string_view data, std::initializer_list<uint8_t> magic) {
  if (data.size() < magic.size()) return false;
  size_t i = 0;
  for (uint8_t b : magic) {
    if (static_cast<uint8_t>(data[i++]) != b) return false;
  }
  return true;
}

// Each entry holds a shared reference to the one reader, so the reader lives as long as any entry.
// Open asks the reader for a fresh stream every time and caches nothing.
class zipFile final : public archiveFile {
 public:
  zipFile(std::shared_ptr<const zip::Reader> reader, size_t index, std::string name)
      : reader_(std::move(reader)), index_(index), name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  Result<std::unique_ptr<ByteStream>> Open() const override { return reader_->OpenEntry(index_); }

 private:
  std::shared_ptr<const zip::Reader> reader_;
  size_t index_;
  std::string name_;
};

// Streams share the tar entry's bytes but each keeps its own position; once pos_ reaches the end,
// k is 0, which signals end of data.
class bytesStream final : public ByteStream {
 public:
  explicit bytesStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, bytes_->size() - pos_);
    std::memcpy(buf, bytes_->data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

// The entry's decompressed content is owned here, so a tar archive does not depend on the caller's
// input bytes.
class tarFile final : public archiveFile {
 public:
  tarFile(std::string bytes, std::string name)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))), name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  Result<std::unique_ptr<ByteStream>> Open() const override {
    return std::unique_ptr<ByteStream>(std::make_unique<bytesStream>(bytes_));
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::string name_;
};

// Prefers libarchive's own message and falls back to the given text when libarchive has none.
Error libarchiveError(::archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return NewError(msg != nullptr ? std::string(msg) : std::string(what));
}

struct ArchiveReadFree {
  void operator()(::archive* a) const { archive_read_free(a); }
};

// Decodes UTF-16 in pairs of bytes. A high surrogate joins a following low one, e.g. D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The i + 3 bound ensures the second unit is
// whole.
void appendUTF16(std::string& out, std::string_view raw, bool bigEndian) {
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<uint8_t>(raw[i]), b = static_cast<uint8_t>(raw[i + 1]);
    return bigEndian ? (uint32_t{a} << 8 | b) : (uint32_t{b} << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < raw.size(); i += 2) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < raw.size()) {
      const uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        utf8::AppendUtf8(out, static_cast<int32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        i += 2;
        continue;
      }
    }
    // A lone surrogate becomes U+FFFD (AppendUtf8 replaces it).
    utf8::AppendUtf8(out, static_cast<int32_t>(u));
  }
  if (i < raw.size()) utf8::AppendUtf8(out, 0xFFFD);  // an odd trailing byte
}

}  // namespace

// Backslashes become slashes first, so "\windows\" ends as "windows"; "//" becomes empty, while
// inner runs such as "a//b" and a leading "./" are kept.
std::string normalizeFilePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  const size_t first = out.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  const size_t last = out.find_last_not_of('/');
  return out.substr(first, last - first + 1);
}

// Exactly four signature bytes go to the tar reader, because the zip reader is chosen only when
// more follows. The "windows" check runs after a successful parse, so reader errors surface
// unchanged.
Result<archive> parseWDTArchive(std::string_view data) {
  Result<archive> files = data.size() > 4 && startsWith(data, {0x50, 0x4B, 0x03, 0x04})
                              ? parseWDTZipArchive(data)
                              : parseWDTTarArchive(data);
  if (!files) return files.error();
  if (!files->contains("windows")) return NewError("unrecognized wdt archive format");
  return files;
}

// The reader itself enforces the entry count, per-entry and total limits. Names that normalise
// alike replace earlier entries, e.g. "a\b" then "a/b" keeps the second.
Result<archive> parseWDTZipArchive(std::string_view data) {
  zip::Limits limits;
  limits.maxEntries = kMaxArchiveEntries;
  limits.maxEntryBytes = kMaxEntryBytes;
  limits.maxTotalBytes = kMaxArchiveBytes;
  Result<std::shared_ptr<const zip::Reader>> reader = zip::Reader::Open(data, limits);
  if (!reader) return reader.error();
  archive files;
  const auto& entries = (*reader)->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string name = normalizeFilePath(entries[i].name);
    files.insert_or_assign(name, std::make_shared<zipFile>(*reader, i, name));
  }
  return files;
}

Result<archive> parseWDTTarArchive(std::string_view data) {
  // An empty input is an empty tar stream; libarchive would not recognise it.
  if (data.empty()) return archive();
  std::unique_ptr<::archive, ArchiveReadFree> a(archive_read_new());
  if (!a) return NewError("cannot allocate the tar reader");
  // Only tar is enabled, plus the empty format; anything else fails when the stream is opened or
  // its first header is read.
  archive_read_support_format_tar(a.get());
  // A gzip stream of nothing is an empty tar stream too.
  archive_read_support_format_empty(a.get());
  // The gzip filter is added only past two bytes of gzip signature, so a bare two-byte signature
  // is read as tar and fails.
  if (data.size() > 2 && startsWith(data, {0x1F, 0x8B})) {
    archive_read_support_filter_gzip(a.get());
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return libarchiveError(a.get(), "cannot open the tar stream");
  }
  archive files;
  uint64_t entries = 0, total = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ::archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Values below ARCHIVE_WARN are libarchive's failed and fatal codes.
    if (rc < ARCHIVE_WARN) return libarchiveError(a.get(), "cannot read the tar header");
    // A damaged header that libarchive would resynchronise past fails the archive.
    if (rc != ARCHIVE_OK) {
      return Errorf("damaged archive: %v", libarchiveError(a.get(), "damaged tar header"));
    }
    // The decompressed stream counts too: headers (pax records included) are read whole.
    if (static_cast<uint64_t>(archive_filter_bytes(a.get(), 0)) > kMaxArchiveBytes) {
      return Errorf("tar archive exceeds the limit of %d bytes in total", kMaxArchiveBytes);
    }
    // The "windows" marker counts too, so the marker plus 100,000 other entries already exceeds
    // the limit.
    if (++entries > kMaxArchiveEntries) {
      return Errorf("tar archive exceeds the limit of %d entries", kMaxArchiveEntries);
    }
    const char* path = archive_entry_pathname(entry);
    std::string name = normalizeFilePath(path != nullptr ? path : "");
    // A declared size over the limit fails before any data is read; an unset size counts as 0,
    // which leaves the read loop's check to catch it.
    const int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared > 0 && static_cast<uint64_t>(declared) > kMaxEntryBytes) {
      return Errorf("tar entry %s exceeds the limit of %d bytes per entry", name, kMaxEntryBytes);
    }
    std::string content;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return libarchiveError(a.get(), "cannot read the tar entry");
      // Checked before appending, so no entry ever holds more than kMaxEntryBytes.
      if (content.size() + static_cast<size_t>(n) > kMaxEntryBytes) {
        return Errorf("tar entry %s exceeds the limit of %d bytes per entry", name,
                      kMaxEntryBytes);
      }
      // total counts entry data only and complements the header-stream check above.
      total += static_cast<uint64_t>(n);
      if (total > kMaxArchiveBytes) {
        return Errorf("tar archive exceeds the limit of %d bytes in total", kMaxArchiveBytes);
      }
      content.append(buf.data(), static_cast<size_t>(n));
    }
    files.insert_or_assign(name, std::make_shared<tarFile>(std::move(content), name));
  }
  return files;
}

// UTF-16 output is reserved at half the input size. For UTF-8, ASCII runs are copied whole and
// each multi-byte sequence is either copied as decoded or replaced by one U+FFFD, advancing by the
// length DecodeRune reports.
std::string decodeText(std::string_view raw) {
  std::string out;
  if (startsWith(raw, {0xFF, 0xFE})) {
    out.reserve(raw.size() / 2);
    appendUTF16(out, raw.substr(2), false);
    return out;
  }
  if (startsWith(raw, {0xFE, 0xFF})) {
    out.reserve(raw.size() / 2);
    appendUTF16(out, raw.substr(2), true);
    return out;
  }
  if (startsWith(raw, {0xEF, 0xBB, 0xBF})) raw.remove_prefix(3);
  out.reserve(raw.size());
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end) {
    // Exports are mostly ASCII: copy such runs whole.
    const char* q = p;
    while (q < end && static_cast<unsigned char>(*q) < 0x80) ++q;
    out.append(p, static_cast<size_t>(q - p));
    p = q;
    if (p == end) break;
    auto [r, n] = utf8::DecodeRune(p, end);
    if (r < 0) {
      utf8::AppendUtf8(out, 0xFFFD);
    } else {
      out.append(p, static_cast<size_t>(n));
    }
    p += n;
  }
  return out;
}

// Opening and reading errors wrap the cause with the entry name, so a caller can still match the
// inner error.
Result<std::string> readFile(const archiveFile& file, bool decode) {
  Result<std::unique_ptr<ByteStream>> stream = file.Open();
  if (!stream) return Errorf("opening zip file %s: %w", file.Name(), stream.error());
  Result<std::string> raw = zip::ReadAll(**stream);
  if (!raw) return Errorf("reading zip file %s: %w", file.Name(), raw.error());
  if (!decode) return raw;
  return decodeText(*raw);
}

const archiveFile* findFile(const archive& files, std::string_view fileName) {
  auto it = files.find(fileName);
  return it == files.end() ? nullptr : it->second.get();
}

// Walks from the file to its folders, e.g. "wmi/os.csv" tries "wmi/os.csv.error", then
// "wmi.error", and stops once no slash is left. The first .error found decides, and a failure to
// read it is returned as is.
Status collectionError(const archive& files, std::string_view fileName) {
  std::string_view candidate = fileName;
  for (;;) {
    if (const archiveFile* f = findFile(files, std::string(candidate) + ".error")) {
      Result<std::string> text = readTextFile(*f);
      if (!text) return text.error();
      return Errorf("collecting %s data: %s", candidate, *text);
    }
    const size_t slash = candidate.rfind('/');
    if (slash == std::string_view::npos) return Ok();
    candidate = candidate.substr(0, slash);
  }
}

Result<std::string> findAndReadFile(const archive& files, std::string_view fileName,
                                    std::string_view featureID, bool decode) {
  // A present entry is read even when an .error entry exists beside it.
  if (const archiveFile* f = findFile(files, fileName)) return readFile(*f, decode);
  Status err = collectionError(files, fileName);
  if (!err) return err.error();
  return features::NewErrorFeatureDataMissing(featureID);
}

// Iterates in name order and drops a missing-data error only while more than one entry remains.
// When every error is missing-data, the last one by name survives, e.g. {"A", "B"} keeps "B".
Error combineErrors(std::map<std::string, Error>& sourceToError) {
  std::string body;
  for (auto it = sourceToError.begin(); it != sourceToError.end();) {
    if (Is<features::ErrorFeatureDataMissing>(it->second) && sourceToError.size() > 1) {
      it = sourceToError.erase(it);
      continue;
    }
    body += Sprintf("\n%s: %v", it->first, it->second);
    ++it;
  }
  // A single survivor is returned as the same error, without the summary prefix.
  if (sourceToError.size() == 1) return sourceToError.begin()->second;
  return Errorf("could not extract feature from any source:%s", body);
}

Result<Time> parseUtcTime(std::string_view text) { return ParseRFC3339(TrimSpace(text)); }

// The time is parsed from the trimmed text, but the evidence keeps the text exactly as decoded,
// line ending included.
Result<features::FeaturePtr> timestamp(const archive& files, const applogger::Logger&) {
  Result<std::string> text = findAndReadTextFile(files, "timestamp", features::kTimestamp);
  if (!text) return text.error();
  Result<Time> t = parseUtcTime(*text);
  if (!t) return t.error();
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(*t);
  f->Evidence = std::move(*text);
  f->Confidence = 4;
  return features::FeaturePtr(std::move(f));
}

}  // namespace kavet::featureextractors::powershell
