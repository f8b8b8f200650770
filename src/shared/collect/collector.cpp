/*
 * Keeps a registry of collector factories keyed by an asset URL's schemes, builds the collectors
 * registered for a URL and runs each one against a sink made for its collection type. Registration
 * must end before lookups, as the registry is read without a lock. Diagnostic check results with
 * their reporting, and the guest collection script's argument list, are also built here.
 */
#include "shared/collect/collector.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"

namespace kavet::collect {
namespace {

// Filled during start-up only, read afterwards without a lock. A function-local object, so
// nothing is built before main.
std::map<std::string, std::vector<CollectorFactory>, std::less<>>& collectorsRegistry() {
  static std::map<std::string, std::vector<CollectorFactory>, std::less<>> registry;
  return registry;
}

// Joins the schemes with commas in their given order, so {"a","b"} gives "a,b", and {"b","a"}
// makes a different key.
std::string getCollectorsRegistryKey(const std::vector<std::string>& schemes) {
  std::string key;
  for (size_t i = 0; i < schemes.size(); ++i) {
    if (i > 0) key += ',';
    key += schemes[i];
  }
  return key;
}

std::string urlText(const dataitem::URLPtr& url) { return url ? url->String() : std::string(); }

}  // namespace

CollectorOption WithMonitor(std::shared_ptr<CollectionMonitor> monitor) {
  return [monitor = std::move(monitor)](CollectorOptions& o) { o.Monitor = monitor; };
}

CollectorOptions ApplyCollectorOptions(const std::vector<CollectorOption>& opts) {
  CollectorOptions o;
  for (const CollectorOption& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

void RegisterCollector(const std::vector<std::string>& urlSchemes, CollectorFactory factory) {
  collectorsRegistry()[getCollectorsRegistryKey(urlSchemes)].push_back(std::move(factory));
}

void ResetCollectorsRegistryForTesting() { collectorsRegistry().clear(); }

// Order counts: {"a","b"} does not match {"b","a"}.
bool IsSupportedScheme(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

std::vector<std::shared_ptr<Collector>> CreateCollectorsForURL(const Context& ctx,
                                                               const dataitem::URLPtr& url) {
  std::vector<std::shared_ptr<Collector>> out;
  if (!url) return out;
  const std::string key = getCollectorsRegistryKey(url->Schemes());
  const auto& registry = collectorsRegistry();
  auto it = registry.find(key);
  // A URL whose schemes were never registered yields no collectors, which Collect turns into an
  // error.
  if (it == registry.end()) return out;
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  for (size_t i = 0; i < it->second.size(); ++i) {
    const CollectorFactory& factory = it->second[i];
    Result<std::shared_ptr<Collector>> c =
        factory ? factory(url) : Result<std::shared_ptr<Collector>>(NewError("no factory"));
    // A failed result and a null collector are both logged and skipped, so one bad factory does
    // not stop the rest; the second factory under "aws" is named "aws#2".
    if (!c || *c == nullptr) {
      Error err = c ? NewError("factory made no collector") : c.error();
      // A factory has no name of its own: the key and its position name it.
      log.Error(err, "Creating collector", "collectorFactory", Sprintf("%s#%d", key, i + 1),
                "url", urlText(url));
      continue;
    }
    out.push_back(std::move(*c));
  }
  return out;
}

Status Collect(const Context& ctx, const dataitem::URLPtr& url, SinkFactory& factory,
               const std::vector<CollectorOption>& opts) {
  std::vector<std::shared_ptr<Collector>> collectors = CreateCollectorsForURL(ctx, url);
  if (collectors.empty()) return Errorf("no collectors were registered for: %s", urlText(url));

  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  std::vector<Error> errs;
  bool anySucceeded = false;
  for (const auto& collector : collectors) {
    const CollectionType type = collector->Type();
    // A missing sink counts as that collector's failure, like a failed Collect.
    std::shared_ptr<Sink> sink = factory.New(url, type);
    Status st = sink ? collector->Collect(ctx, *sink, opts)
                     : Status(Errorf("no sink for collector type %s", type));
    if (!st) {
      errs.push_back(st.error());
      log.Error(st.error(), "Collection failed", "collectorType", type);
      continue;
    }
    anySucceeded = true;
  }
  // When every collector has failed, the joined errors are returned and nothing goes to the
  // reporter.
  if (!anySucceeded) return Join(std::move(errs));
  reporter::ReporterPtr rep = reporter::FromContextOrDiscard(ctx);
  // With at least one success, the failures only become a reporter error message and the call
  // still returns Ok.
  if (!errs.empty()) {
    rep->Error(Sprintf("Some collections failed: %s", Join(std::move(errs)).Message()));
  } else {
    rep->Success("Collection completed.");
  }
  return Ok();
}

void DiagnosticResults::AddCheck(std::string name, bool skip,
                                 const std::function<CheckOutcome()>& check) {
  // A skipped check is recorded without being run, and it is reported at warning level.
  if (skip) {
    Results.push_back({std::move(name), kDiagnosticSkipped, "Skipped due to previous failures"});
    return;
  }
  // An empty function is recorded as a failure rather than called.
  CheckOutcome out = check ? check() : CheckOutcome{kDiagnosticFailure, "no check"};
  Results.push_back({std::move(name), std::move(out.Status), std::move(out.Message)});
}

void DiagnosticResults::Report(const reporter::Reporter& r) const {
  for (const DiagnosticResult& res : Results) {
    if (res.Status == kDiagnosticSuccess) {
      r.Success(res.Name);
    } else if (res.Status == kDiagnosticFailure) {
      r.Error(res.Name);
    } else if (res.Status == kDiagnosticWarning || res.Status == kDiagnosticSkipped) {
      r.Warning(res.Name);
    }
    // A result with any other status gets no headline, but its message is still printed,
    // tab-indented.
    if (!res.Message.empty()) r.Raw(Sprintf("\t%s\n", res.Message));
  }
}

std::vector<std::string> GuestCollectionCmd::Build() const {
  // Arguments always start with the script, its output path and the fixed skip flag; the optional
  // flags follow in a fixed order.
  std::vector<std::string> args{ScriptPath, "--output", OutputPath, "--skip-print-file-location"};
  if (LowPriority) args.emplace_back("--low-priority");
  if (CollectNetstat) args.emplace_back("--collect-netstat");
  if (PrintStats) args.emplace_back("--stats");
  return args;
}

}  // namespace kavet::collect
