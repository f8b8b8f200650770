/*
 * Builds the collector for "wmi-script" asset URLs and runs one collection. On a pool worker it
 * gathers an archive from the guest, either by queries or by the collection script, as the
 * configuration's Remote flag chooses. It then derives the fingerprint from that archive and hands
 * the archive to the sink as one raw item under that fingerprint. The URL part, the pool and the
 * loaded configuration are fixed at construction and shared with the job by reference counting.
 * Preflight is a separate check, run with a client the caller obtains from the pool.
 */
#include "shared/collect/wmi/collector.h"

#include <mutex>

#include "base/format.h"
#include "base/uuid.h"
#include "featureextractors/powershell/extractor.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/fingerprint/fingerprint.h"
#include "shared/collect/wmi/config.h"
#include "shared/collect/wmi/remote/wmi.h"
#include "shared/collect/wmi/script/commands.h"
#include "shared/collect/wmi/script/wmi.h"
#include "shared/collect/wmi/url.h"

namespace kavet::wmi {
namespace {

// Built on first use and never changed, so the returned reference stays valid.
const std::vector<std::string>& schemes() {
  static const std::vector<std::string> s = {wmiurl::kScheme};
  return s;
}

class collector final : public collect::Collector {
 public:
  collector(std::shared_ptr<const wmiurl::URL> url, std::shared_ptr<contract::Pool> pool,
            wmiconfig::Config config)
      : wmiURL_(std::move(url)),
        pool_(std::move(pool)),
        config_(std::make_shared<const wmiconfig::Config>(std::move(config))) {}

  // Taken from the loaded configuration; the tests show the Performance flag choosing between the
  // two collection types.
  collect::CollectionType Type() const override { return config_->CollectionType; }

  Result<std::shared_ptr<collect::DiagnosticResults>> Diagnose(const Context&) override {
    return NewError("not implemented");
  }

  Status Collect(const Context& ctx, collect::Sink& sink,
                 const std::vector<collect::CollectorOption>&) override {
    const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
    const reporter::ReporterPtr rep = reporter::FromContextOrDiscard(ctx);
    const std::string host = wmiURL_->ServerHost;
    rep->Raw(Sprintf("Connecting to VM %q...", host));

    // The job may outlive this call when ctx ends first (the pool then returns at once), so
    // it owns everything it touches.
    auto archive = std::make_shared<std::string>();
    // Copied into the job so the configuration lives as long as the job does, even past this
    // object.
    auto config = config_;
    Status st = pool_->WaitAndRunWithClient(
        ctx, host, wmiURL_->UserName, wmiURL_->Password,
        [ctx, host, config, archive, log, rep](contract::Client& client) -> Status {
          log.Info("Running collectWindowsScript");
          rep->Success(Sprintf("Connected to VM %q", host));
          Result<std::string> got =
              config->Remote ? wmiremote::CollectWMI(ctx, client, *config)
                             : wmiscript::CollectWindowsScript(ctx, client, host, *config);
          // On failure the archive stays empty but the error is returned, so the empty check below
          // only sees jobs that reported success.
          if (!got) return got.error();
          *archive = std::move(*got);
          return Ok();
        });
    // %w keeps the cause, so callers still recognise a connection error as one.
    if (!st) return Errorf("WMI collection failed: %w", st.error());
    // Reached when the job succeeded but left no bytes.
    if (archive->empty()) return NewError("collectWindowsScript returned empty zip");
    log.Info("Finished collectWindowsScript successfully");

    Result<features::Map> fps =
        featureextractors::powershell::ExtractFingerprints(ctx, *archive, host);
    if (!fps) return fps.error();
    Result<std::string> fp = fingerprint::CollectFingerprintFromFeatureFingerprints(*fps);
    if (!fp) return fp.error();

    auto part = wmiURL_;
    // The archive's bytes are copied into the single raw item.
    return sink.WithFingerprint(ctx, *fp, [&](collect::FingerprintedCollectSink& fs) -> Status {
      dataitem::RawDataItemPtr rdi =
          dataitem::NewRawDataItem(asseturl::NewMultiPartURL(part), dataitem::kGuestWindows,
                                   Bytes(archive->begin(), archive->end()));
      fs.AddRDI(ctx, rdi, {});
      return Ok();
    });
  }

 private:
  std::shared_ptr<const wmiurl::URL> wmiURL_;
  std::shared_ptr<contract::Pool> pool_;
  std::shared_ptr<const wmiconfig::Config> config_;
};

}  // namespace

Result<std::shared_ptr<collect::Collector>> NewCollector(const dataitem::URLPtr& url,
                                                         std::shared_ptr<contract::Pool> pool) {
  // A null URL yields an empty scheme list, and the error message then shows an empty URI.
  const std::vector<std::string> got = url ? url->Schemes() : std::vector<std::string>{};
  // The cast yields null when the last part is not a WMI URL, which takes the same error path as a
  // wrong scheme list.
  auto part = url && collect::IsSupportedScheme(got, schemes())
                  ? std::dynamic_pointer_cast<const wmiurl::URL>(url->LastPart())
                  : nullptr;
  if (!part) {
    return Errorf("unexpected uri: %s, expected schemes to be one of: %v",
                  url ? url->String() : std::string(), schemes());
  }
  return std::shared_ptr<collect::Collector>(
      std::make_shared<collector>(part, std::move(pool), wmiconfig::Load(*part)));
}

Result<std::shared_ptr<collect::Collector>> NewCollector(const dataitem::URLPtr& url) {
  const std::vector<std::string> got = url ? url->Schemes() : std::vector<std::string>{};
  if (!url || !collect::IsSupportedScheme(got, schemes())) {
    return Errorf("unexpected uri: %s, expected schemes to be one of: %v",
                  url ? url->String() : std::string(), schemes());
  }
  return NewCollector(url, pool::GlobalPool());
}

void Register() {
  static std::once_flag once;
  // call_once makes repeated calls register the constructor only once.
  std::call_once(once, [] {
    collect::RegisterCollector(schemes(),
                               [](const dataitem::URLPtr& u) { return NewCollector(u); });
  });
}

Status Preflight(const Context& ctx, contract::Client& client) {
  // The command started on the guest is meant to create the transfer key; a failure to start it is
  // reported apart from the key being missing afterwards.
  if (Status st = client.RunOnMachine(ctx, wmiscript::CreateKeyCommand()); !st) {
    return Errorf("failed creating a process on target machine: %w", st.error());
  }
  Result<bool> exists = client.TargetMachineRegistryKeyExists(ctx, wmiscript::kRegistryKey);
  if (!exists) return Errorf("failed accessing target machine registry: %w", exists.error());
  // The process started but the key is absent, which is reported as PowerShell not running.
  if (!*exists) return NewError("failed executing powershell on target machine");
  static constexpr std::string_view kCheck = "ConnectivityCheck";
  // The value's bytes are the characters of its own name, so reading it back gives the same text
  // as the name.
  const std::vector<std::uint8_t> data(kCheck.begin(), kCheck.end());
  if (Status st = client.SetTargetMachineRegistryKey(ctx, wmiscript::kRegistryKey,
                                                     std::string(kCheck), data);
      !st) {
    return Errorf("failed writing to target machine registry: %w", st.error());
  }
  return Ok();
}

}  // namespace kavet::wmi
