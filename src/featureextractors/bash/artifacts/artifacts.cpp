/*
 * Turns a collection archive, walked by TarReader, into an ArtifactsCollection keyed by input
 * type, and on request also into a file map from the same walk. InputTypesForPath maps each entry
 * path to its types through PathTable. collectionBuilder gathers the artifacts together with the
 * exit code and stderr side files, and drops failed commands in Finish. holdMore caps the bytes
 * read in one parse. ReadSingleItem pulls one entry from an archive on disk, and the parse
 * functions store an artifact's trimmed content as a string, a time or a date.
 */
#include "featureextractors/bash/artifacts/artifacts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "featureextractors/bash/artifacts/budget.h"
#include "featureextractors/bash/tarfiles/tar_reader.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"
#include "fitassessment/features/internal/strconv.h"
#include "util/date/date.h"

namespace kavet::artifacts {

using namespace features;  // the input type constants

namespace {

// kExact needs the whole path to be equal; kPrefix only needs the path to start with the row's
// text.
enum class Match { kExact, kPrefix };

// A row may list several paths that share its types. A match yields every type, and Add makes one
// artifact per type.
struct PathRow {
  Match match;
  std::vector<std::string_view> paths;
  std::vector<InputType> types;
};

// The archive's paths and their input types; the first matching row wins. Paths ending in "/"
// (directories) are handled before the table.
const std::vector<PathRow>& PathTable() {
  // Order matters because InputTypesForPath returns the first row that matches. Prefix rows match
  // anything beneath them, so "./diskstats/sda" gives kLDTDiskStats and "./files/boot/config-x"
  // gives kLDTDriversKernelConfiguration.
  static const std::vector<PathRow> rows = {
      {Match::kExact, {"./files/etc/fstab", "./files/proc/self/mounts"}, {kLDTFsTab}},
      {Match::kExact, {"./files/etc/issue"}, {kLDTOsIssue}},
      {Match::kExact, {"./files/etc/network/interfaces"}, {kLDTInterfaces}},
      {Match::kExact, {"./files/etc/os-release"}, {kLDTOSRelease}},
      {Match::kExact, {"./files/etc/centos-release"}, {kLDTCentOSRelease}},
      {Match::kExact, {"./files/etc/redhat-release"}, {kLDTRedHatRelease}},
      {Match::kExact, {"./files/etc/debian_version"}, {kLDTDebianVersion}},
      {Match::kExact, {"./machinename"}, {kLDTMachineName}},
      {Match::kExact, {"./timestamp"}, {kLDTTimestamp}},
      {Match::kExact, {"./commands/ps"}, {kLDTProcessList}},
      {Match::kExact, {"./commands/dpkg"}, {kLDTDpkgList}},
      {Match::kExact, {"./commands/rpm.delimited"}, {kLDTRPM}},
      {Match::kExact, {"./commands/netstat"}, {kLDTNetStat}},
      {Match::kExact, {"./commands/ss"}, {kLDTSS}},
      {Match::kExact, {"./commands/sestatus"}, {kLDTSeStatus}},
      {Match::kExact, {"./files/etc/exports"}, {kLDTExports}},
      {Match::kExact, {"./commands/lsof"}, {kLDTLsOf}},
      {Match::kExact, {"./commands/lscpu"}, {kLDTLsCPU}},
      {Match::kExact, {"./commands/lsmod"}, {kLDTKernelModules}},
      {Match::kExact, {"./commands/systemctl"}, {kLDTServiceList}},
      {Match::kExact, {"./commands/df"}, {kLDTDiskUsage}},
      {Match::kExact, {"./files/etc/hosts"}, {kLDTHostsFile}},
      {Match::kExact, {"./files/etc/hostname", "./files/etc/HOSTNAME"}, {kLDTHostname}},
      {Match::kExact, {"./found_paths"}, {kLDTFoundPaths}},
      {Match::kExact, {"./nics_symlinks"}, {kLDTNICsSymlinks}},
      {Match::kExact, {"./nics_operstate"}, {kLDTNICsOperstate}},
      {Match::kExact, {"./commands/ip"}, {kLDTNICsIPAddr}},
      {Match::kExact, {"./files/sys/class/dmi/id/product_serial"}, {kLDTBIOSUUID}},
      {Match::kExact, {"./files/sys/class/dmi/id/bios_date"}, {kLDTBIOSDate}},
      {Match::kExact, {"./files/sys/class/dmi/id/bios_version"}, {kLDTBIOSVersion}},
      {Match::kExact, {"./files/sys/class/dmi/id/bios_vendor"}, {kLDTBIOSVendor}},
      {Match::kExact, {"./files/sys/class/dmi/id/sys_vendor"}, {kLDTHardwareVendor}},
      {Match::kExact, {"./tomcat.tar"}, {kLDTTomcat}},
      {Match::kExact,
       {"./aws/instance-id", "./hvx/id", "./azure/vm_id"},
       {kLDTPlatform, kLDTPlatformVMID}},
      {Match::kExact, {"./aws/instance_identity_document.json"}, {kLDTAWSInstanceIdentityDocument}},
      {Match::kExact, {"./files/proc/meminfo"}, {kLDTMemInfo}},
      {Match::kExact, {"./files/proc/cpuinfo"}, {kLDTCPUInfo}},
      {Match::kExact, {"./commands/top"}, {kLDTTop}},
      {Match::kExact, {"./files/proc/net/dev"}, {kLDTNetDev}},
      {Match::kExact, {"./files/proc/uptime"}, {kLDTUpTime}},
      {Match::kPrefix, {"./diskstats/"}, {kLDTDiskStats}},
      {Match::kExact, {"./commands/lsblk"}, {kLDTLsblk}},
      {Match::kExact, {"./commands/lsblk-fallback"}, {kLDTLsblkFallback}},
      {Match::kExact, {"./commands/zpool"}, {kLDTZpool}},
      {Match::kExact, {"./commands/uname.m"}, {kLDTArchitecture}},
      {Match::kPrefix, {"./files/sys/devices/system/node"}, {kLDTNUMANodes}},
      {Match::kPrefix, {"./files/boot/config"}, {kLDTDriversKernelConfiguration}},
      {Match::kExact, {"./commands/lib.modules.kernel"}, {kLDTDriversKernelLibModules}},
      {Match::kExact,
       {"./commands/initrd.ramfs", "./commands/initrd", "./commands/initramf.rd"},
       {kLDTDriversKernelFSModules}},
      {Match::kExact, {"./collection_mode"}, {kLDTCollectionMode}},
      {Match::kExact,
       {"./files/etc/machine-id", "./files/var/lib/dbus/machine-id"},
       {kLDTMachineID}},
      {Match::kExact, {"./selinuxfs"}, {kLDTSELinuxFS}},
      {Match::kExact, {"./commands/btrfs"}, {kLDTBtrfs}},
  };
  // The table is built once, on the first call, by static local initialisation.
  return rows;
}

// A side file names its command output plus this suffix: "./commands/ss.exitcode" belongs to
// "./commands/ss".
constexpr std::string_view kExitCodeSuffix = ".exitcode";
constexpr std::string_view kStderrSuffix = ".stderr";

// Builds the collection from the archive's entries in their order. Side files may come after
// their output, so failed commands are dropped only at the end.
class collectionBuilder {
 public:
  // The reader name is kept in the raw artifact that Finish adds.
  explicit collectionBuilder(std::string_view name) { raw_.RawTar = std::string(name); }

  // Whether Add reads the entry's content (the walk may skip it otherwise).
  static bool NeedsContent(std::string_view path, const std::vector<InputType>& types) {
    // Side files always need their content, because the exit code and stderr come from it.
    // Directories and unknown paths keep nothing but the path. types must not be empty;
    // InputTypesForPath never returns an empty list.
    if (path.ends_with(kExitCodeSuffix) || path.ends_with(kStderrSuffix)) return true;
    return types.front() != kLDTDirectory && types.front() != kLDTUnknown;
  }

  // types are InputTypesForPath(path); content is read only when NeedsContent says so. The
  // artifacts share the content, they do not copy it.
  void Add(const std::string& path, const std::vector<InputType>& types, const SharedText& content,
           const std::shared_ptr<Feature>& holder, const applogger::Logger& log) {
    if (path.ends_with(kExitCodeSuffix)) {
      // The content is trimmed and parsed as a 64-bit decimal. On failure the error is logged and
      // no code is stored, so Finish keeps that output.
      Result<int64_t> code = features::internal::ParseDecimal(TrimSpace(content), 64, "Atoi");
      if (!code) {
        log.Error(code.error(), "failed to extract exit code", "tarItem", path);
      } else {
        // The key is the path without the suffix: "./commands/ss.exitcode" holding "1\n" stores 1
        // under "./commands/ss". A repeated side file overwrites the earlier code.
        exit_codes_[path.substr(0, path.size() - kExitCodeSuffix.size())] = *code;
      }
      return;
    }
    if (path.ends_with(kStderrSuffix)) {
      // stderr is kept only so that Finish can log it when it drops an artifact.
      stderrs_[path.substr(0, path.size() - kStderrSuffix.size())] = content.str();
      return;
    }
    if (types.front() == kLDTDirectory) return;
    if (types.front() == kLDTUnknown) {
      // Unknown paths produce no artifact; they are only listed in the raw collection.
      raw_.Rawitems.insert(path);
      return;
    }
    for (const InputType& type : types) {
      auto art = std::make_shared<Artifact>();
      art->InputType = type;
      art->OriginalPath = path;
      if (type == kLDTPlatform) {
        // The platform artifact carries the entry's path as its content, such as "./azure/vm_id".
        // The same entry also gets a kLDTPlatformVMID artifact that holds the file content.
        art->Content = SharedText(path);
      } else {
        art->Content = content;
        // The holder keeps the Feature that owns the text alive as long as the artifact exists.
        art->ContentFeature = holder;
      }
      collection_[type].push_back(std::move(art));
    }
  }

  // The && qualifier means Finish consumes the builder, whose collection is moved out. The raw
  // artifact is added before the filter runs.
  ArtifactsCollection Finish(const applogger::Logger& log) && {
    collection_[kLDTRaw].push_back(NewParsedArtifact(kLDTRaw, std::move(raw_)));
    for (auto it = collection_.begin(); it != collection_.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](const std::shared_ptr<Artifact>& art) {
        auto code = exit_codes_.find(art->OriginalPath);
        // An artifact is dropped only when its path has a nonzero exit code and its content is
        // empty. A missing or unparsable exit code keeps it, and so does a failed command that
        // still wrote output.
        if (code == exit_codes_.end() || code->second == 0 || !art->Content.empty()) return false;
        auto err = stderrs_.find(art->OriginalPath);
        log.Debug("bad artifact, skipping", "inputType", art->InputType.String(), "pathInTar",
                  art->OriginalPath, "exitCode", code->second, "stderr",
                  err != stderrs_.end() ? err->second : std::string());
        return true;
      });
      // Input types left with no artifact are removed, so every key that remains has at least one
      // artifact.
      it = list.empty() ? collection_.erase(it) : std::next(it);
    }
    return std::move(collection_);
  }

 private:
  ArtifactsCollection collection_;
  std::map<std::string, int64_t> exit_codes_;
  std::map<std::string, std::string> stderrs_;
  RawCollection raw_;
};

// Counts the entry's declared content against what one parse may hold (ParseBudget), before
// it is read.
Status holdMore(int64_t& held, const tarfiles::TarEntry& entry) {
  // held is a running total over all the entries of one parse. The declared size is counted before
  // any read, so an archive that is too large fails before its bytes are copied.
  held += entry.size;
  if (held <= tarfiles::kMaxHeldBytes) return Ok();
  return Errorf("parsed data of %s exceeds the limit of %d bytes", entry.path,
                tarfiles::kMaxHeldBytes);
}

// The entry's content, held as the evidence of a feature of its own (see Artifact).
struct heldContent {
  SharedText text;
  std::shared_ptr<Feature> holder;
};

Result<heldContent> readHeld(tarfiles::TarReader& reader) {
  Result<std::string> read = reader.ReadContent();
  if (!read) return read.error();
  auto holder = std::make_shared<Feature>();
  // The read bytes move into the Feature's Evidence. The SharedText points into that string, with
  // the Feature as owner, so artifacts and file maps can share the text without copying it.
  holder->Evidence = std::move(*read);
  return heldContent{SharedText(holder, holder->Evidence), holder};
}

Result<ArtifactsCollection> readTar(std::string_view name, std::string_view data,
                                    const applogger::Logger& log) {
  // The reader enforces its own caps on archive size and entry size, which are separate from the
  // held-bytes budget.
  tarfiles::TarReader reader(tarfiles::kMaxArchiveBytes, tarfiles::kMaxEntryBytes);
  if (Status st = reader.Open(data); !st) return st.error();
  collectionBuilder builder(name);
  int64_t held = 0;
  for (;;) {
    tarfiles::TarEntry entry;
    Result<bool> more = reader.Next(entry);
    if (!more) return more.error();
    if (!*more) break;
    // Entries that need no content get an empty text and a null holder.
    const std::vector<InputType> types = InputTypesForPath(entry.path);
    heldContent content;
    if (collectionBuilder::NeedsContent(entry.path, types)) {
      // Any failure in the budget, the header or the content ends the whole read. No partial
      // collection is returned.
      if (Status st = holdMore(held, entry); !st) return st.error();
      Result<heldContent> read = readHeld(reader);
      if (!read) return read.error();
      content = std::move(*read);
    }
    builder.Add(entry.path, types, content.text, content.holder, log);
  }
  return std::move(builder).Finish(log);
}

// Both forms from one walk that reads every file entry. A damaged archive reads each form on
// its own instead, so that each keeps the exact error its own reader gives.
ArchiveContents readBoth(std::string_view data, const applogger::Logger& log) {
  ArchiveContents out;
  // Each form is read by its own reader: the artifacts through ReadTarFromReader, with its
  // "parsing tar" error, and the files through TarOrTgzBufferToFileMap.
  auto apart = [&] {
    out.Artifacts = ReadTarFromReader(data, log);
    out.Files = tarfiles::TarOrTgzBufferToFileMap(data);
    return std::move(out);
  };
  // Empty data goes straight to the separate readers, so each one reports its own result.
  if (data.empty()) return apart();
  tarfiles::TarReader reader(tarfiles::kMaxArchiveBytes, tarfiles::kMaxEntryBytes);
  if (Status st = reader.Open(data); !st) return apart();
  collectionBuilder builder(kGenericReaderName);
  tarfiles::FileMap files;
  int64_t held = 0;
  // What was read so far is let go before the forms are read again.
  auto dropAndApart = [&] {
    // Resetting the file map and the builder lets go of the content held so far, so it is not held
    // again while the archive is read a second time.
    files = {};
    builder = collectionBuilder(kGenericReaderName);
    return apart();
  };
  for (;;) {
    tarfiles::TarEntry entry;
    Result<bool> more = reader.Next(entry);
    if (!more) return dropAndApart();
    if (!*more) break;
    const std::vector<InputType> types = InputTypesForPath(entry.path);
    const bool needed = collectionBuilder::NeedsContent(entry.path, types);
    heldContent content;
    // Unlike readTar, every non-directory entry is read, because the file map needs it. All of
    // these entries count against the held budget.
    if (!entry.is_dir || needed) {
      if (!holdMore(held, entry)) return dropAndApart();
      Result<heldContent> read = readHeld(reader);
      if (!read) return dropAndApart();
      content = std::move(*read);
    }
    builder.Add(entry.path, types, content.text, content.holder, log);
    // The path and text are moved only after Add has taken what it needs. With insert_or_assign, a
    // later entry with the same path replaces the earlier one in the file map.
    if (!entry.is_dir) files.insert_or_assign(std::move(entry.path), std::move(content.text));
  }
  out.Artifacts = std::move(builder).Finish(log);
  out.Files = std::move(files);
  return out;
}

}  // namespace

std::vector<InputType> InputTypesForPath(std::string_view path) {
  // A trailing "/" makes the path a directory, whatever the table says.
  if (path.ends_with("/")) return {kLDTDirectory};
  for (const PathRow& row : PathTable()) {
    for (std::string_view p : row.paths) {
      // For example, "./files/etc/HOSTNAME" gives kLDTHostname, and
      // "./files/sys/devices/system/node/node0/cpulist" gives kLDTNUMANodes by prefix.
      if (row.match == Match::kExact ? path == p : path.starts_with(p)) return row.types;
    }
  }
  return {kLDTUnknown};
}

Result<ArtifactsCollection> ReadTarFromReader(std::string_view data,
                                              const applogger::Logger& log) {
  Result<ArtifactsCollection> c = readTar(kGenericReaderName, data, log);
  // The error is wrapped with a "parsing tar: " prefix; a good result passes through unchanged.
  if (!c) return Errorf("parsing tar: %v", c.error());
  return c;
}

ArchiveContents ReadTarWithFiles(std::string_view data, const applogger::Logger& log) {
  return readBoth(data, log);
}

Result<std::string> ReadSingleItem(const std::string& archivePath, std::string_view entryPath) {
  // The whole file is read into memory, and reads cut short by a signal are retried.
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", archivePath, std::strerror(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Errorf("read %s: %s", archivePath, std::strerror(e));
    }
    if (n == 0) break;
    // The check comes before the append, so data never grows past kMaxArchiveBytes.
    if (static_cast<int64_t>(data.size()) + n > tarfiles::kMaxArchiveBytes) {
      ::close(fd);
      return Errorf("read %s: larger than the limit of %d bytes", archivePath,
                    tarfiles::kMaxArchiveBytes);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  tarfiles::TarReader reader(tarfiles::kMaxArchiveBytes, tarfiles::kMaxEntryBytes);
  if (Status st = reader.Open(data); !st) return st.error();
  // Entries are scanned in order, and the first whose stored path equals entryPath exactly wins,
  // for example "./commands/ps".
  for (;;) {
    tarfiles::TarEntry entry;
    Result<bool> more = reader.Next(entry);
    if (!more) {
      // The walk cannot pass an unreadable header: the lookup ends here.
      applogger::Discard().Warning("reading tar item", "tarFileName", archivePath, "err",
                                   more.error().Message());
      return more.error();
    }
    // The end of the archive with no match gives "item not found".
    if (!*more) return NewError("item not found");
    if (entry.path == entryPath) return reader.ReadContent();
  }
}

void parseToString(const applogger::Logger&, Artifact& art, std::string_view content) {
  // Parsed becomes the text with surrounding whitespace removed.
  art.Parsed = std::string(TrimSpace(content));
}

void parseToTime(const applogger::Logger&, Artifact& art, std::string_view content) {
  // The layout uses the Go reference-time style: fractional seconds are optional and the zone is a
  // numeric offset or Z. On failure Parsed is a zero Time and the error is kept.
  Result<Time> t = ParseLayout("2006-01-02T15:04:05.999999999Z0700", TrimSpace(content));
  if (t) {
    art.Parsed = *t;
  } else {
    art.Parsed = Time();
    art.ParseError = t.error();
  }
}

void parseToDate(const applogger::Logger&, Artifact& art, std::string_view content) {
  std::string_view text = TrimSpace(content);
  // PartialMatch only checks that digits/digits/digits appear somewhere in the text. The split
  // below still works on the whole trimmed text, so extra text around the digits makes a part fail
  // to parse.
  static const re2::RE2 dateRe(R"(\d+/\d+/\d+)");
  bool found = re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), dateRe);
  // When there is no match, only ParseError is set and Parsed is left as it was.
  if (!found) {
    art.ParseError = Errorf("invalid date: %q", text);
    return;
  }
  std::vector<std::string_view> parts;
  // The text is split at every slash. Because the regex matched, there are at least three parts,
  // and any part after the third is ignored.
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  date::Date d;
  // The parts are month/day/year, read year first. The first part that is not a plain decimal sets
  // ParseError and stops, so Parsed is not set.
  const std::pair<size_t, int64_t*> order[] = {{2, &d.Year}, {0, &d.Month}, {1, &d.Day}};
  for (auto [index, field] : order) {
    std::string_view part = index < parts.size() ? parts[index] : std::string_view();
    Result<int64_t> n = features::internal::ParseDecimal(part, 64, "Atoi");
    if (!n) {
      art.ParseError = n.error();
      return;
    }
    *field = *n;
  }
  art.Parsed = d;
}

// Leaves the artifact unchanged, for input types that are kept unparsed.
void parseSkip(const applogger::Logger&, Artifact&, std::string_view) {}

}  // namespace kavet::artifacts
