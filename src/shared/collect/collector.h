// The collector framework: what a collector is (`Collector`), where it delivers raw data items
// (`Sink`, `FingerprintedCollectSink`, one per collector from a `SinkFactory`), the registry of
// collector factories keyed by an asset URL's scheme list, and `Collect`, which runs every
// registered collector of one URL. Also the result of a connectivity diagnosis and the argument
// list of the Linux collection script.
// The registry is filled by RegisterCollector during single-threaded start-up (see
// service/components.h) and only read afterwards, so reading it needs no lock; Collect and
// CreateCollectorsForURL may run on many tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "shared/collect/collect.h"

namespace kavet::reporter {
class Reporter;
}  // namespace kavet::reporter

namespace kavet::collect {

// Progress of a long collection; only the vCenter collector reports through it.
class CollectionMonitor {
 public:
  virtual ~CollectionMonitor() = default;
  virtual void Close() = 0;
  virtual void Increment() = 0;
  virtual void SetTotal(int64_t total) = 0;
  virtual void UpdateProgress(int64_t value) = 0;
};

struct CollectorOptions {
  std::shared_ptr<CollectionMonitor> Monitor;  // may be unset
};

using CollectorOption = std::function<void(CollectorOptions&)>;

CollectorOption WithMonitor(std::shared_ptr<CollectionMonitor> monitor);

// The options applied in order to a fresh CollectorOptions; each collector builds its own.
CollectorOptions ApplyCollectorOptions(const std::vector<CollectorOption>& opts);

// The part of a collection that belongs to one asset.
class FingerprintedCollectSink {
 public:
  virtual ~FingerprintedCollectSink() = default;
  // An item whose features were extracted already (its data is a ready asset frame).
  virtual void AddExtractedRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi) = 0;
  // One raw item with its relations; the sink gathers its own failures.
  virtual void AddRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi,
                      const std::vector<dataitem::RawDataItemRelation>& relations) = 0;
  // The raw items of earlier collections whose asset URL text contains `text`.
  virtual Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context& ctx, const std::string& text) = 0;
};

using FingerprintedFunc = std::function<Status(FingerprintedCollectSink&)>;

// Where one collector of one asset delivers; used by that collector only.
class Sink {
 public:
  virtual ~Sink() = default;
  // The stored collection's identifier: empty for a sink in memory, an error for a storing
  // sink before its collection was saved.
  virtual Result<std::string> CollectionID() = 0;
  // Opens the part of the collection of the asset the fingerprint names and calls fn with a
  // sink for it; fn's error, or the sink's own.
  virtual Status WithFingerprint(const Context& ctx, const std::string& fingerprint,
                                 const FingerprintedFunc& fn,
                                 const std::vector<Option>& opts = {}) = 0;
};

class SinkFactory {
 public:
  virtual ~SinkFactory() = default;
  // A fresh sink for one collector of one asset.
  virtual std::shared_ptr<Sink> New(const dataitem::URLPtr& url, const CollectionType& type) = 0;
};

// "Success", "Failure", "Warning" or "Skipped".
using DiagnosticStatus = std::string;
inline constexpr char kDiagnosticSuccess[] = "Success";
inline constexpr char kDiagnosticFailure[] = "Failure";
inline constexpr char kDiagnosticWarning[] = "Warning";
inline constexpr char kDiagnosticSkipped[] = "Skipped";

struct DiagnosticResult {
  std::string Name;  // the check's title
  DiagnosticStatus Status;
  std::string Message;  // may be empty
};

struct CheckOutcome {
  DiagnosticStatus Status;
  std::string Message;
};

// The checks of one diagnosis, in the order they ran.
class DiagnosticResults {
 public:
  // Appends the check's outcome, or, with `skip`, a "Skipped" entry without running it.
  void AddCheck(std::string name, bool skip, const std::function<CheckOutcome()>& check);
  // Each result's status line, then its message as raw "\t%s\n" when not empty.
  void Report(const reporter::Reporter& r) const;

  std::vector<DiagnosticResult> Results;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Collects the collector's target into the sink; honours the context's end.
  virtual Status Collect(const Context& ctx, Sink& sink,
                         const std::vector<CollectorOption>& opts) = 0;
  // The ordered connectivity checks without collecting: results and no error, or an error.
  virtual Result<std::shared_ptr<DiagnosticResults>> Diagnose(const Context& ctx) = 0;
  // The same value on every call.
  virtual CollectionType Type() const = 0;
};

// Builds the collector of a URL; an error when the URL is not one its collector handles.
using CollectorFactory = std::function<Result<std::shared_ptr<Collector>>(const dataitem::URLPtr&)>;

// Appends the factory under the key of the scheme list. Start-up only.
void RegisterCollector(const std::vector<std::string>& urlSchemes, CollectorFactory factory);

// Empties the registry, as at program start. For tests that register collectors of their own.
void ResetCollectorsRegistryForTesting();

// Same length and equal schemes in the same order.
bool IsSupportedScheme(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The collectors the registered factories of the URL's scheme list build, in registration
// order; a refusing factory is logged ("Creating collector") and skipped.
std::vector<std::shared_ptr<Collector>> CreateCollectorsForURL(const Context& ctx,
                                                               const dataitem::URLPtr& url);

// Runs every collector of the URL, one after another, each into a fresh sink of the factory.
// All failed: their errors joined (one line each, each reachable for kind tests). Some failed:
// success, with the reporter's "Some collections failed: %s". None registered: "no collectors
// were registered for: %s".
Status Collect(const Context& ctx, const dataitem::URLPtr& url, SinkFactory& factory,
               const std::vector<CollectorOption>& opts = {});

// One run of the Linux collection script when it is started without a shell.
struct GuestCollectionCmd {
  std::string ScriptPath;
  std::string OutputPath;
  bool CollectNetstat = false;
  bool LowPriority = false;
  bool PrintStats = false;

  // ScriptPath, "--output", OutputPath, "--skip-print-file-location", then "--low-priority",
  // "--collect-netstat", "--stats" as set.
  std::vector<std::string> Build() const;
};

}  // namespace kavet::collect
