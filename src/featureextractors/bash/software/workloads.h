// Workload detectors: server software on a Linux machine recognised from a small configuration
// per product (patterns for running processes, open files and found paths, and optional ones
// that read the version and the installation folder). The built-in configuration knows
// WebLogic. Patterns are RE2 searches, so guest text is matched in linear time. The
// configuration is built on first use and only read afterwards; detectors keep no shared state,
// so everything here is safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fitassessment/features/linux_artifacts.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/types.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace kavet::featureextractors::workloads {

// The configuration of one detector; an empty pattern is not used.
struct genericDetectorConfig {
  std::string PathMatcherPattern;         // against every found path
  std::string OpenFileMatcherPattern;     // against every open file's path
  std::string UserPattern;                // against a process's user
  std::string CommandPattern;             // against a process's short command name
  std::string CommandDetailsPattern;      // against a process's full command line
  std::string VersionFilePath;            // archive entry holding the version
  std::string VersionFileVersionPattern;  // with a group named "Version"
  std::string InstallDirProcessPattern;   // with a group named "Install"
  std::string WorkloadName;
  bool IsWebServer = false;
};

// Workload name to configuration.
const std::map<std::string, genericDetectorConfig, std::less<>>& predefinedConfigs();

struct Workload {
  std::string Name;
  bool IsWebServer = false;
  std::optional<std::string> Version;
  std::optional<std::string> InstallPath;
  bool IsRunning = false;
};
using WorkloadPtr = std::shared_ptr<const Workload>;
using WorkloadCollection = std::vector<WorkloadPtr>;

class Detector {
 public:
  virtual ~Detector() = default;
  // The workload, or null when the product is not on the machine.
  virtual WorkloadPtr Detect() const = 0;
};
using DetectorPtr = std::unique_ptr<const Detector>;

// What the detectors look at: views of one archive's parsed artifacts (not copies), which must
// outlive the detectors. Services are carried but not consulted.
struct detectorInputs {
  const features::RawCollection* rawItems = nullptr;  // null: none
  std::span<const std::string> filesystemPaths;
  std::span<const features::OpenFileInfo> openFiles;
  std::span<const features::ProcessInfo> processes;
  std::span<const features::ServiceInfo> services;
};
using InputsPtr = std::shared_ptr<const detectorInputs>;

// Detects every configured product; workloads in detector order.
WorkloadCollection DetectWorkloads(const features::ArtifactsCollection& artifacts);

// One detector per entry of predefinedConfigs.
std::vector<DetectorPtr> getAllPredefinedDetectors(const InputsPtr& inputs);
// The detector of a predefined configuration; an unknown name is a programming error
// ("failed to construct detector for %s").
DetectorPtr createSingleDetector(std::string_view workloadName, const InputsPtr& inputs);
// The detector of any configuration. A pattern that does not compile is a programming error.
DetectorPtr newGenericDetector(const genericDetectorConfig& config, const InputsPtr& inputs);
// Every workload the detectors report, in their order.
WorkloadCollection detectWorkloadsInternal(const std::vector<DetectorPtr>& detectors);

// A pattern that finds a match in exactly the texts the given one does, when both search the
// whole text unanchored: a leading and a trailing ".*" dropped (they only cost time there). Kept
// whole when nothing would be left, and when it quotes with \Q.
std::string searchForm(std::string_view pattern);

// The first match's groups by name (unnamed groups share "", the last one winning; a group
// that took no part is ""). No match: an empty map.
std::map<std::string, std::string> groups(const re2::RE2& pattern, std::string_view text);

}  // namespace kavet::featureextractors::workloads
