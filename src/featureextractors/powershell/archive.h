// The Windows collection archive held in memory (a "GuestWindows" raw item): a zip container or
// a tar stream, plain or gzip-compressed, whose entries are looked up by normalised path. Gives
// the feature providers their toolkit: text decoding by byte-order mark, CSV exports read into
// typed records (csv.h), collector ".error" entries turned into errors, and the merge of the
// failures of alternative sources. Nothing is extracted to disk; entry names are only map keys.
// An archive is read-only once parsed; a zip archive views the caller's bytes, which must
// outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fitassessment/features/feature.h"
#include "logging/applogger/applogger.h"
#include "util/zip/zip.h"

namespace kavet::featureextractors::powershell {

// What a guest's archive may make us hold in memory.
inline constexpr uint64_t kMaxEntryBytes = uint64_t{256} << 20;   // decompressed, per entry
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{1} << 30;  // decompressed, per archive
inline constexpr uint64_t kMaxArchiveEntries = 100'000;

// A readable stream over one entry; closing is destruction.
using ByteStream = zip::EntryStream;

class archiveFile {
 public:
  virtual ~archiveFile() = default;
  virtual const std::string& Name() const = 0;
  virtual Result<std::unique_ptr<ByteStream>> Open() const = 0;
};

using archive = std::map<std::string, std::shared_ptr<const archiveFile>, std::less<>>;

// The zip or tar reader by the input's first bytes; "unrecognized wdt archive format" when the
// parsed container has no "windows" entry.
Result<archive> parseWDTArchive(std::string_view data);
Result<archive> parseWDTZipArchive(std::string_view data);
Result<archive> parseWDTTarArchive(std::string_view data);

// "\" becomes "/", then every leading and trailing "/" goes.
std::string normalizeFilePath(std::string_view path);

// The entry's bytes decoded to UTF-8: UTF-16 LE/BE or UTF-8 by a leading byte-order mark (the
// mark dropped), else UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decodeText(std::string_view raw);

// Reads one entry whole, decoded as text or raw. Errors: "opening zip file %s: %w",
// "reading zip file %s: %w".
Result<std::string> readFile(const archiveFile& file, bool decode);
inline Result<std::string> readTextFile(const archiveFile& file) { return readFile(file, true); }

// The entry named fileName, or null.
const archiveFile* findFile(const archive& files, std::string_view fileName);

// The collector's error for fileName: "<file>.error", then "<folder>.error" up the path;
// "collecting %s data: %s" with the path and the untrimmed text. Ok when there is none.
Status collectionError(const archive& files, std::string_view fileName);

// The entry's text (decoded, or raw when decode is false); when absent, its collection error
// or ErrorFeatureDataMissing for featureID.
Result<std::string> findAndReadFile(const archive& files, std::string_view fileName,
                                    std::string_view featureID, bool decode);
inline Result<std::string> findAndReadTextFile(const archive& files, std::string_view fileName,
                                               std::string_view featureID) {
  return findAndReadFile(files, fileName, featureID, true);
}

// One error out of the failures of a feature's sources (source name to error): missing-data
// errors are dropped while more than one source remains; one left is returned unchanged,
// several give "could not extract feature from any source:" and a line per source in name
// order. Changes the map.
Error combineErrors(std::map<std::string, Error>& sourceToError);

// RFC 3339 with a required zone, white space around it ignored; keeps the offset written.
Result<Time> parseUtcTime(std::string_view text);

// The provider of "Timestamp": the "timestamp" entry, evidence its decoded text, confidence 4.
Result<features::FeaturePtr> timestamp(const archive& files, const applogger::Logger& log);

}  // namespace kavet::featureextractors::powershell
