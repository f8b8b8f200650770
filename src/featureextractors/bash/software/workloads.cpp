/*
 * Finds known software on a Linux guest by matching configured regular expressions against the
 * processes, file-system paths and open files parsed from a collection archive. DetectWorkloads
 * gathers the first parsed artifact of each input type into one shared detectorInputs, builds one
 * genericDetector per predefined configuration and keeps each non-null Workload. A detector
 * reports a workload when any process, path or open file matches; optional version and
 * install-path patterns then take named capture groups from a file in the raw archive and from
 * matching processes' command lines. A bad pattern throws ProgrammingError when the detector is
 * built.
 */
#include "featureextractors/bash/software/workloads.h"

#include <re2/re2.h>

#include <utility>

#include "base/format.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/programming_error.h"

namespace kavet::featureextractors::workloads {

namespace {

using PatternPtr = std::shared_ptr<const re2::RE2>;

// Null for an empty pattern. The patterns are our own configuration, never guest text.
PatternPtr compile(const std::string& pattern) {
  // An empty pattern turns its check off: callers test for null instead of matching everything.
  if (pattern.empty()) return nullptr;
  // Quiet stops RE2 from logging; the error text is put into the exception instead.
  auto re = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) {
    throw ProgrammingError(Sprintf("invalid detector pattern %q: %s", pattern, re->error()));
  }
  return re;
}

// A pattern only tested for a match anywhere in the text, compiled in its search form.
PatternPtr compileSearch(const std::string& pattern) {
  if (pattern.empty()) return nullptr;
  // Leading and trailing ".*" add nothing to an unanchored search; for example
  // ".*java.*weblogic.jar.*" becomes "java.*weblogic.jar".
  return compile(searchForm(pattern));
}

// Unanchored: the pattern matches anywhere in the text.
bool search(const PatternPtr& re, std::string_view text) {
  // A null pattern never matches.
  return re && re2::RE2::PartialMatch(text, *re);
}

struct genericProcessMatcher {
  PatternPtr UserPattern;
  PatternPtr CommandPattern;
  PatternPtr CommandDetailsPattern;

  bool Matches(const features::ProcessInfo& p) const {
    const bool commandOrDetails =
        search(CommandPattern, p.Command) || search(CommandDetailsPattern, p.CommandDetails);
    // With a user pattern, the user and either command pattern must both match; without it, either
    // command pattern is enough. When both command patterns are null nothing matches, whatever the
    // user.
    if (UserPattern) return search(UserPattern, p.User) && commandOrDetails;
    return commandOrDetails;
  }
};

// Fills in version and install path once a workload has been found.
class productDetailsDetector {
 public:
  virtual ~productDetailsDetector() = default;
  virtual std::optional<std::string> InstallPathByProcess(
      const std::vector<const features::ProcessInfo*>& processes) const = 0;
  virtual std::optional<std::string> VersionByCustomFile(
      const features::RawCollection& raw) const = 0;
};

class genericProductDetailsDetector final : public productDetailsDetector {
 public:
  genericProductDetailsDetector(std::string versionFilePath, PatternPtr versionPattern,
                                PatternPtr installPattern)
      : VersionFilePath_(std::move(versionFilePath)),
        VersionFileVersionPattern_(std::move(versionPattern)),
        InstallDirProcessPattern_(std::move(installPattern)) {}

  std::optional<std::string> InstallPathByProcess(
      const std::vector<const features::ProcessInfo*>& processes) const override {
    if (!InstallDirProcessPattern_) return std::nullopt;
    for (const features::ProcessInfo* p : processes) {
      // The first process whose command line yields an Install group wins, even when that group
      // took no part and gives an empty string.
      std::map<std::string, std::string> g = groups(*InstallDirProcessPattern_, p->CommandDetails);
      if (auto it = g.find("Install"); it != g.end()) return it->second;
    }
    return std::nullopt;
  }

  std::optional<std::string> VersionByCustomFile(
      const features::RawCollection& raw) const override {
    if (!VersionFileVersionPattern_) return std::nullopt;
    // The file is read only when the archive lists it.
    if (!raw.Rawitems.contains(VersionFilePath_)) return std::nullopt;
    // An archive read from memory has no file to open again: its name only marks the reader.
    if (raw.RawTar == artifacts::kGenericReaderName) return std::nullopt;
    // Reads the file from the archive again by path; any read error counts as no version.
    Result<std::string> text = artifacts::ReadSingleItem(raw.RawTar, VersionFilePath_);
    if (!text) return std::nullopt;
    std::map<std::string, std::string> g = groups(*VersionFileVersionPattern_, *text);
    if (auto it = g.find("Version"); it != g.end()) return it->second;
    return std::nullopt;
  }

 private:
  std::string VersionFilePath_;
  PatternPtr VersionFileVersionPattern_;
  PatternPtr InstallDirProcessPattern_;
};

class genericDetector final : public Detector {
 public:
  genericDetector(InputsPtr inputs, std::unique_ptr<const productDetailsDetector> details,
                  PatternPtr pathMatcher, PatternPtr openFileMatcher,
                  genericProcessMatcher processMatcher, std::string workloadName, bool isWebServer)
      : inputs_(std::move(inputs)),
        productDetailsDetector_(std::move(details)),
        pathMatcher_(std::move(pathMatcher)),
        openFileMatcher_(std::move(openFileMatcher)),
        processMatcher_(std::move(processMatcher)),
        workloadName_(std::move(workloadName)),
        isWebServer_(isWebServer) {}

  WorkloadPtr Detect() const override {
    std::vector<const features::ProcessInfo*> matching;
    // Keeps pointers into the inputs' process span, whose data must outlive this call.
    for (const features::ProcessInfo& p : inputs_->processes) {
      if (processMatcher_.Matches(p)) matching.push_back(&p);
    }
    bool pathFound = false;
    // Only existence counts: a path match marks the software installed, not running.
    if (pathMatcher_) {
      for (const std::string& path : inputs_->filesystemPaths) {
        if (search(pathMatcher_, path)) {
          pathFound = true;
          break;
        }
      }
    }
    bool openFileFound = false;
    if (openFileMatcher_) {
      for (const features::OpenFileInfo& f : inputs_->openFiles) {
        if (search(openFileMatcher_, f.FilePath)) {
          openFileFound = true;
          break;
        }
      }
    }
    // No process, path or open-file match means nothing is installed.
    if (matching.empty() && !pathFound && !openFileFound) return nullptr;

    auto w = std::make_shared<Workload>();
    w->Name = workloadName_;
    w->IsWebServer = isWebServer_;
    // A workload found by path alone is reported as not running.
    w->IsRunning = !matching.empty() || openFileFound;
    if (productDetailsDetector_) {
      // Used when the archive had no raw artifact, so the version check sees an empty collection.
      static const features::RawCollection kNoRawItems;
      w->Version = productDetailsDetector_->VersionByCustomFile(
          inputs_->rawItems ? *inputs_->rawItems : kNoRawItems);
      // Only matching processes are searched, so a workload found by path or open file alone gets
      // no install path.
      w->InstallPath = productDetailsDetector_->InstallPathByProcess(matching);
    }
    return w;
  }

 private:
  InputsPtr inputs_;
  std::unique_ptr<const productDetailsDetector> productDetailsDetector_;
  PatternPtr pathMatcher_;
  PatternPtr openFileMatcher_;
  genericProcessMatcher processMatcher_;
  std::string workloadName_;
  bool isWebServer_;
};

// The parsed value of the first artifact of the type, or null.
template <class T>
const T* firstParsed(const features::ArtifactsCollection& artifacts,
                     const features::InputType& type) {
  auto it = artifacts.find(type);
  // Only the first artifact of the type is read; any later ones are ignored.
  if (it == artifacts.end() || it->second.empty() || !it->second.front()) return nullptr;
  return it->second.front()->Parsed.Get<T>();
}

template <class T>
auto spanOf(const T* list) {
  // A missing artifact becomes an empty span, so the detector loops run zero times.
  return list ? std::span(*list) : std::span<const typename T::value_type>();
}

}  // namespace

const std::map<std::string, genericDetectorConfig, std::less<>>& predefinedConfigs() {
  static const std::map<std::string, genericDetectorConfig, std::less<>> configs = [] {
    genericDetectorConfig weblogic;
    // No user or short-command pattern and no version or install pattern: WebLogic is found by its
    // java command line or an open weblogic.jar, and its workloads carry neither version nor path.
    weblogic.OpenFileMatcherPattern = ".*weblogic.jar";
    weblogic.CommandDetailsPattern = ".*java.*weblogic.jar.*";
    weblogic.WorkloadName = "WebLogic";
    weblogic.IsWebServer = true;
    return std::map<std::string, genericDetectorConfig, std::less<>>{{"WebLogic", weblogic}};
  }();
  return configs;
}

std::string searchForm(std::string_view pattern) {
  // Text quoted with \Q is returned whole, since stripping could cut into the literal part.
  if (pattern.find("\\Q") != std::string_view::npos) return std::string(pattern);
  std::string_view p = pattern;
  // ".*" at the start, unless a quantifier follows it.
  if (p.size() > 2 && p.starts_with(".*") && std::string_view("*+?{").find(p[2]) == p.npos) {
    // Stripping before a quantifier would leave it nothing to repeat, as with ".*+x".
    p.remove_prefix(2);
  }
  // ".*" at the end, unless its dot is escaped.
  if (p.size() > 2 && p.ends_with(".*")) {
    size_t slashes = 0;
    // Counts backslashes before the final dot; an odd count means the dot is escaped, so in "a\.*"
    // (zero or more literal dots) the suffix stays.
    for (size_t i = p.size() - 2; i > 0 && p[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 0) p.remove_suffix(2);
  }
  return std::string(p);
}

std::map<std::string, std::string> groups(const re2::RE2& pattern, std::string_view text) {
  std::map<std::string, std::string> out;
  const int n = pattern.NumberOfCapturingGroups();
  // Slot 0 holds the whole match, then one slot per group.
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
  // Takes the first match anywhere in text; no match gives an empty map.
  if (!pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                     re2::RE2::UNANCHORED, sub.data(), n + 1)) {
    return out;
  }
  const std::map<int, std::string>& names = pattern.CapturingGroupNames();
  for (int i = 1; i <= n; ++i) {
    auto name = names.find(i);
    const re2::StringPiece& s = sub[static_cast<size_t>(i)];
    // Unnamed groups all share the empty key, the last one winning; a group that took no part
    // stores an empty string.
    out[name == names.end() ? std::string() : name->second] =
        s.data() ? std::string(s.data(), s.size()) : std::string();
  }
  return out;
}

DetectorPtr newGenericDetector(const genericDetectorConfig& config, const InputsPtr& inputs) {
  PatternPtr versionPattern = compile(config.VersionFileVersionPattern);
  PatternPtr installPattern = compile(config.InstallDirProcessPattern);
  std::unique_ptr<const productDetailsDetector> details;
  // A details detector exists only when at least one of its patterns is set; VersionFilePath alone
  // does nothing.
  if (versionPattern || installPattern) {
    details = std::make_unique<genericProductDetailsDetector>(config.VersionFilePath,
                                                              versionPattern, installPattern);
  }
  genericProcessMatcher processMatcher{compileSearch(config.UserPattern),
                                       compileSearch(config.CommandPattern),
                                       compileSearch(config.CommandDetailsPattern)};
  // Null inputs become an empty set, so Detect reads it without null checks.
  return std::make_unique<genericDetector>(
      inputs ? inputs : std::make_shared<const detectorInputs>(), std::move(details),
      compileSearch(config.PathMatcherPattern), compileSearch(config.OpenFileMatcherPattern),
      std::move(processMatcher), config.WorkloadName, config.IsWebServer);
}

DetectorPtr createSingleDetector(std::string_view workloadName, const InputsPtr& inputs) {
  const auto& configs = predefinedConfigs();
  auto it = configs.find(workloadName);
  if (it == configs.end()) {
    // Reached only with a name that is not in predefinedConfigs.
    throw ProgrammingError(Sprintf("failed to construct detector for %s", workloadName));
  }
  return newGenericDetector(it->second, inputs);
}

std::vector<DetectorPtr> getAllPredefinedDetectors(const InputsPtr& inputs) {
  std::vector<DetectorPtr> out;
  // Detectors follow the map's key order, so workloads come out sorted by configuration name.
  for (const auto& [name, config] : predefinedConfigs()) {
    out.push_back(createSingleDetector(name, inputs));
  }
  return out;
}

WorkloadCollection detectWorkloadsInternal(const std::vector<DetectorPtr>& detectors) {
  WorkloadCollection out;
  for (const DetectorPtr& d : detectors) {
    // Null results are dropped: at most one workload per detector, none of them null.
    if (WorkloadPtr w = d->Detect()) out.push_back(std::move(w));
  }
  return out;
}

WorkloadCollection DetectWorkloads(const features::ArtifactsCollection& artifacts) {
  // All detectors share these inputs; the spans point into artifacts, which are used only within
  // this call.
  auto inputs = std::make_shared<detectorInputs>();
  inputs->filesystemPaths =
      spanOf(firstParsed<features::FoundPathsCollection>(artifacts, features::kLDTFoundPaths));
  inputs->openFiles =
      spanOf(firstParsed<features::OpenFilesCollection>(artifacts, features::kLDTLsOf));
  inputs->processes =
      spanOf(firstParsed<features::ProcessesCollection>(artifacts, features::kLDTProcessList));
  inputs->services =
      spanOf(firstParsed<features::ServiceCollection>(artifacts, features::kLDTServiceList));
  // Kept as a pointer: null when the archive had no raw artifact.
  inputs->rawItems = firstParsed<features::RawCollection>(artifacts, features::kLDTRaw);
  return detectWorkloadsInternal(getAllPredefinedDetectors(inputs));
}

}  // namespace kavet::featureextractors::workloads
