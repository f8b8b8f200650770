// Reads the Linux collection archive (a tar, usually gzip-compressed) into artifacts: each entry
// is classified by its path into an input type, failed commands without output are dropped, and
// the parsers of parsersByType turn the contents into typed values. Guest data is untrusted: the
// decompressed size of an archive and of each entry is capped. Tables are built once and only
// read afterwards; every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"
#include "fitassessment/features/linux_artifacts.h"
#include "logging/applogger/applogger.h"

namespace kavet::artifacts {

using features::Artifact;
using features::ArtifactsCollection;
using features::InputType;

// The name under which archives read from memory are recorded in the Raw artifact.
inline constexpr std::string_view kGenericReaderName = "generic-reader";

// Reads an archive held in memory. Failure: "parsing tar: <cause>", and nothing partial.
Result<ArtifactsCollection> ReadTarFromReader(std::string_view data, const applogger::Logger& log);

// Every line of a ps listing, in order: the entries of its ProcessList value and the
// duplicates that value leaves out. A duplicate keeps only its own fields; its command line
// and user are those of the entry it repeats, not a copy.
struct PsListing {
  struct Duplicate {
    int64_t Pid = -1;
    int64_t UID = -1;
    int64_t ParentPid = -1;
    double MemUsagePercentage = 0;
    std::string Command;
    uint32_t Of = 0;  // the entry with the same command line and user
  };
  static constexpr uint32_t kDuplicate = uint32_t{1} << 31;

  features::AnyValue Value;  // the ProcessList value
  const std::vector<features::ProcessInfo>* Entries = nullptr;  // Value's records
  std::vector<Duplicate> Duplicates;
  // Per line: the index of its entry, or kDuplicate | the index of its duplicate.
  std::vector<uint32_t> Order;

  size_t size() const { return Order.size(); }
  const std::string& Command(size_t line) const;
  int64_t Pid(size_t line) const;
  int64_t ParentPid(size_t line) const;
  // The line whole, as ParsePsContent gives it.
  features::ProcessInfo Line(size_t line) const;
};

// An archive's two forms: its artifacts, unparsed, as ReadTarFromReader gives them, and its
// file map as tarfiles::TarOrTgzBufferToFileMap gives it, errors included. Both share each
// entry's content. Processes is left to whoever parses the artifacts: every line of the file
// map's ps listing, once parsed.
struct ArchiveContents {
  Result<ArtifactsCollection> Artifacts;
  Result<tarfiles::FileMap> Files;
  std::shared_ptr<const PsListing> Processes;
};

// Both forms of an archive held in memory, read in one walk.
ArchiveContents ReadTarWithFiles(std::string_view data, const applogger::Logger& log);

// The whole content of the first entry whose path is entryPath, in the archive file at
// archivePath; "item not found" when the archive has none.
Result<std::string> ReadSingleItem(const std::string& archivePath, std::string_view entryPath);

// A parser fills the artifact's Parsed and, on failure, ParseError; it keeps the rest.
using parserFunc = void (*)(const applogger::Logger& log, Artifact& art, std::string_view content);

// The parser of each input type that has one.
const std::map<InputType, parserFunc>& ParsersByType();

// The artifact's parsed value in its JSON form ("null" without one), for display.
Result<std::string> ParsedToJSON(const Artifact& art);

// Classifies an archive path (first matching row of the path table wins). Cloud instance
// files give two types: Platform, then PlatformVMID.
std::vector<InputType> InputTypesForPath(std::string_view path);

// The generic parsers.
void parseToString(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseToTime(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseToDate(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseSkip(const applogger::Logger& log, Artifact& art, std::string_view content);

}  // namespace kavet::artifacts
