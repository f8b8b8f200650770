// The subcommand table and the error kinds the result line names. One row per subcommand.
#include "shared/restclient/restclient.h"
#include "base/context.h"
#include "service/components.h"
#include "shared/collect/scanner/multiips/errors.h"
#include "shared/collect/ssh/ssh.h"
#include "shared/collect/vcenter/client/guest.h"
#include "shared/collect/vcenter/collector.h"
#include "shared/collect/wmi/client/client.h"
#include "tools/kavet-dev/driver.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::dev {

// Handlers defined elsewhere, as the wmi, xlsx and rvtools commands are. main reaches a handler
// only through a row in kCommands, so a declaration here needs a row below to be usable.
int RunAnalytics(Driver& d, const Args& a);
int RunApiEnum(Driver& d, const Args& a);
int RunApiMethods(Driver& d, const Args& a);
int RunArtifacts(Driver& d, const Args& a);
int RunAssess(Driver& d, const Args& a);
int RunAssetID(Driver& d, const Args& a);
int RunAssets(Driver& d, const Args& a);
int RunSeedCredentials(Driver& d, const Args& a);
int RunSeedServer(Driver& d, const Args& a);
int RunSeedRegistration(Driver& d, const Args& a);
int RunSeedFrames(Driver& d, const Args& a);
int RunUploadOnce(Driver& d, const Args& a);
int RunSyncOnce(Driver& d, const Args& a);
int RunCronDemo(Driver& d, const Args& a);
int RunDB(Driver& d, const Args& a);
int RunDispatchOnce(Driver& d, const Args& a);
int RunSeedAWS(Driver& d, const Args& a);
int RunSeedVCenter(Driver& d, const Args& a);
int RunTriggerAWS(Driver& d, const Args& a);
int RunTriggerVCenter(Driver& d, const Args& a);
int RunCollectSSH(Driver& d, const Args& a);
int RunDiagnoseSSH(Driver& d, const Args& a);
int RunEC2Collect(Driver& d, const Args& a);
int RunEvaluate(Driver& d, const Args& a);
int RunExample(Driver& d, const Args& a);
int RunExtract(Driver& d, const Args& a);
int RunExtractors(Driver& d, const Args& a);
int RunFingerprint(Driver& d, const Args& a);
int RunFpString(Driver& d, const Args& a);
int RunGuestOS(Driver& d, const Args& a);
int RunItems(Driver& d, const Args& a);
int RunJourneyCodes(Driver& d, const Args& a);
int RunLattix(Driver& d, const Args& a);
int RunParseStats(Driver& d, const Args& a);
int RunFrameFields(Driver& d, const Args& a);
int RunFrameJson(Driver& d, const Args& a);
int RunFrames(Driver& d, const Args& a);
int RunFramesZip(Driver& d, const Args& a);
int RunProbe(Driver& d, const Args& a);
int RunQueueDemo(Driver& d, const Args& a);
int RunReport(Driver& d, const Args& a);
int RunReports(Driver& d, const Args& a);
int RunRules(Driver& d, const Args& a);
int RunRanges(Driver& d, const Args& a);
int RunRunScanner(Driver& d, const Args& a);
int RunRVToolsFixture(Driver& d, const Args& a);
int RunScore(Driver& d, const Args& a);
int RunScript(Driver& d, const Args& a);
int RunSSH(Driver& d, const Args& a);
int RunSettings(Driver& d, const Args& a);
int RunShfmt(Driver& d, const Args& a);
int RunStoreRDI(Driver& d, const Args& a);
int RunSweep(Driver& d, const Args& a);
int RunTCPCheck(Driver& d, const Args& a);
int RunVCenterCollect(Driver& d, const Args& a);
int RunVCenterInfo(Driver& d, const Args& a);
int RunVMToolsCollect(Driver& d, const Args& a);
int RunWMICollect(Driver& d, const Args& a);
int RunWMIPreflight(Driver& d, const Args& a);
int RunXlsxDump(Driver& d, const Args& a);
int RunTestKey(Driver& d, const Args& a);
int RunTrv(Driver& d, const Args& a);
int RunHldn(Driver& d, const Args& a);
int RunIam(Driver& d, const Args& a);
int RunRoutes(Driver& d, const Args& a);
int RunRoute(Driver& d, const Args& a);
int RunEnums(Driver& d, const Args& a);

// Parse accepts only the flags listed in a command's row, plus the global --app-dir, --log,
// --verbosity, --timeout and --service-store. A value flag takes a value, as in "--out x.zip" or
// "--out=x.zip". A boolean flag rejects a value, so "--store=yes" is a usage error for
// wmi-collect. Row 0 has an empty name and a null run; Commands() skips it, so main never calls a
// null handler. FindCommand takes the first matching name, so names must be unique. Row order is
// the order PrintUsage lists commands, not a sorted order.
const Command kCommands[] = {
    // {name, run, value flags, boolean flags}
    {"", nullptr, {}, {}},  // placeholder, never matched
    {"analytics", RunAnalytics,
     {"client-id", "events", "name", "queue", "flush", "request-timeout", "close", "hold",
      "entrypoint", "mode", "from", "example", "seed"},
     {}},
    {"api-enum", RunApiEnum, {}, {}},
    {"api-methods", RunApiMethods, {}, {}},
    {"artifacts", RunArtifacts, {"type"}, {"file-map"}},
    {"assess", RunAssess, {"target", "journey"}, {}},
    {"asset-id", RunAssetID, {}, {}},
    {"assets", RunAssets, {}, {}},
    {"collect-ssh", RunCollectSSH,
     {"host", "port", "user", "password-env", "key", "passphrase-env", "proxy",
      "connect-timeout", "temp-dir-base", "db-engine", "db-id", "script", "script-path",
      "identity", "ssh-arg", "out"},
     {"performance", "network", "no-low-priority", "no-stats", "native", "verbose", "extract",
      "store"}},
    {"cron-demo", RunCronDemo, {"wrapper", "period", "run", "for"}, {}},
    {"db", RunDB, {"status", "type", "source", "server"}, {}},
    {"diagnose-ssh", RunDiagnoseSSH,
     {"host", "port", "user", "password-env", "key", "passphrase-env", "proxy",
      "connect-timeout", "temp-dir-base", "identity", "ssh-arg"},
     {"native", "verbose"}},
    {"dispatch-once", RunDispatchOnce, {"mode"}, {"wait"}},
    {"ec2-collect", RunEC2Collect,
     {"region", "access-key-env", "secret-key-env", "session-token-env", "tag", "endpoint"},
     {"host-config", "store"}},
    {"enums", RunEnums, {}, {}},
    {"evaluate", RunEvaluate, {"asset-type", "features", "journey", "target"}, {}},
    {"example", RunExample, {"vms", "seed", "journey"}, {}},
    {"extract", RunExtract,
     {"rdi-type", "host", "port", "user", "db-engine", "db-id", "feature"}, {}},
    {"extractors", RunExtractors, {}, {}},
    {"fingerprint", RunFingerprint, {"rdi-type"}, {}},
    {"fp-string", RunFpString, {}, {}},
    {"frame-fields", RunFrameFields, {}, {}},
    {"frame-json", RunFrameJson, {}, {"canon"}},
    {"frames-zip", RunFramesZip, {"out", "chunk-bytes"}, {}},
    {"frames", RunFrames,
     {"rdi-type", "with", "source", "max-samples", "ip", "host", "port", "user", "db-engine",
      "db-id"},
     {}},
    {"guest-os", RunGuestOS, {"full-name", "guest-id"}, {"table"}},
    {"hldn", RunHldn, {"key", "token-env", "endpoint", "role", "member"}, {}},
    {"iam", RunIam, {"key", "token-env", "endpoint", "project", "id", "display-name", "out"}, {}},
    {"items", RunItems, {}, {}},
    {"journey-codes", RunJourneyCodes, {}, {}},
    {"lattix", RunLattix, {"type"}, {}},
    {"parse-stats", RunParseStats, {}, {}},
    {"probe", RunProbe, {"cred", "cred-key", "ssh-port", "temp-dir-base"}, {}},
    {"queue-demo", RunQueueDemo,
     {"workers", "job-timeout", "jobs", "batch-size", "batch-time", "stop-after"}, {}},
    {"ranges", RunRanges, {}, {}},
    {"report", RunReport,
     {"format", "out", "from", "example", "seed", "created-at", "created-by", "tool-version",
      "target"},
     {"summary", "data-only"}},
    {"reports", RunReports, {"type", "name", "delete-after", "export-batch"}, {"example", "wait"}},
    {"route", RunRoute, {"header", "answer"}, {}},
    {"routes", RunRoutes, {}, {}},
    {"rules", RunRules, {"target", "journey", "documents", "sort-ids"}, {}},
    {"run-scanner", RunRunScanner, {"stop-after"}, {"until-idle"}},
    {"rvtools-fixture", RunRVToolsFixture, {"vms", "bad-mac"}, {}},
    {"score", RunScore, {}, {}},
    {"seed-credentials", RunSeedCredentials,
     {"id", "name", "target", "user", "password-env", "key", "passphrase-env"}, {}},
    {"seed-aws", RunSeedAWS,
     {"region", "credentials", "tag", "linux-creds", "windows-creds"}, {"host-config"}},
    {"seed-frames", RunSeedFrames,
     {"guest", "guest-bytes", "perf", "perf-samples", "network", "oversize"}, {}},
    {"seed-registration", RunSeedRegistration,
     {"key", "project", "location", "id", "display-name", "source-path", "export-project",
      "state"},
     {}},
    {"seed-server", RunSeedServer,
     {"ip", "os", "method", "credentials", "name", "full-success-at"}, {}},
    {"script", RunScript, {}, {"raw"}},
    {"seed-vcenter", RunSeedVCenter,
     {"host", "credentials", "linux-creds", "windows-creds", "path"}, {"insecure", "performance"}},
    {"settings", RunSettings, {"analytics"}, {}},
    {"shfmt", RunShfmt, {"str", "int"}, {"windows"}},
    {"store-rdi", RunStoreRDI, {"rdi-type", "host", "port", "user", "db-engine", "db-id"}, {}},
    {"sync-once", RunSyncOnce, {}, {}},
    {"sweep", RunSweep,
     {"range", "exclude", "iterations", "batch-size", "sleep-between", "ping-timeout",
      "sleep-after", "errors-sample"},
     {}},
    {"tcp-check", RunTCPCheck, {"dial-timeout"}, {}},
    {"test-key", RunTestKey, {"out", "pub", "email", "key-id"}, {}},
    {"trigger-aws", RunTriggerAWS, {}, {"wait"}},
    {"trigger-vcenter", RunTriggerVCenter, {"stop-after"}, {"wait"}},
    {"trv", RunTrv,
     {"key", "token-env", "endpoint", "version", "parent", "source", "project", "location", "id",
      "name", "sa", "default-endpoint", "op-timeout"},
     {}},
    {"ssh", RunSSH,
     {"host", "port", "user", "password-env", "key", "passphrase-env", "proxy",
      "connect-timeout", "scp-timeout", "run", "put", "get", "mode"},
     {"reconnect"}},
    {"upload-once", RunUploadOnce, {}, {}},
    {"vcenter-collect", RunVCenterCollect,
     {"vc-url", "user", "password-env", "proxy", "dc", "path", "batch", "vm-id", "save",
      "previous"},
     {"insecure", "performance", "return-warning", "store"}},
    {"vcenter-info", RunVCenterInfo,
     {"vc-url", "user", "password-env", "proxy", "dc", "path", "perf-vm", "since"},
     {"insecure", "vms"}},
    {"vmtools-collect", RunVMToolsCollect,
     {"vc-url", "user", "password-env", "proxy", "dc", "path", "vm", "guest-user",
      "guest-password-env", "script", "out"},
     {"insecure", "performance", "network", "store"}},
    {"wmi-collect", RunWMICollect, {"fake-guest", "user", "password-env", "out"},
     {"script-mode", "performance", "network", "print-commands", "extract", "store"}},
    {"wmi-preflight", RunWMIPreflight, {"fake-guest", "user", "password-env"}, {}},
    {"xlsx-dump", RunXlsxDump, {"sheet"}, {}},
};

// subspan(1) drops the placeholder. FindCommand and PrintUsage both read the table through this
// function, so the placeholder must stay first or the real first row would disappear.
std::span<const Command> Commands() {
  return std::span<const Command>(kCommands).subspan(1);
}

namespace {
// Each predicate tests one error for ErrorKinds, by type with Is<T> or by sentinel with IsErr. A
// new kind needs a predicate here and a row in kErrorKinds.
bool IsAuthenticationError(const Error& e) { return Is<internalerrors::AuthenticationError>(e); }
// SSH and contract connection failures share the kind ConnectionError. The wrong-password
// wmi-collect test expects kinds to be exactly ["ConnectionError"], so its access-denied error
// must match this predicate and no other.
bool IsConnectionError(const Error& e) {
  return Is<ssh::ConnectionError>(e) || Is<contract::ConnectionError>(e);
}
bool IsPortNotOpenError(const Error& e) { return Is<multiips::PortNotOpenError>(e); }
bool IsCollectionError(const Error& e) { return Is<multiips::CollectionError>(e); }
bool IsVerificationError(const Error& e) { return Is<multiips::VerificationError>(e); }
bool IsVIMError(const Error& e) { return Is<vsphere::VIMError>(e); }
bool IsVixError(const Error& e) { return Is<vsphere::VixError>(e); }
bool IsWarning(const Error& e) { return Is<vcenter::Warning>(e); }
// Canceled and DeadlineExceeded are matched by comparison with sentinel errors rather than by
// type. This is how a command stopped by the --timeout Context can be reported.
bool IsCanceled(const Error& e) { return IsErr(e, ErrCanceled()); }
bool IsDeadlineExceeded(const Error& e) { return IsErr(e, ErrDeadlineExceeded()); }
bool IsAPIError(const Error& e) { return Is<restclient::APIError>(e); }
}  // namespace

// In the order the result line lists them.
const ErrorKind kErrorKinds[] = {
    {"AuthenticationError", IsAuthenticationError},
    {"ConnectionError", IsConnectionError},
    {"PortNotOpenError", IsPortNotOpenError},
    {"CollectionError", IsCollectionError},
    {"VerificationError", IsVerificationError},
    {"VIMError", IsVIMError},
    {"VixError", IsVixError},
    {"Warning", IsWarning},
    {"Canceled", IsCanceled},
    {"DeadlineExceeded", IsDeadlineExceeded},
    {"APIError", IsAPIError},
};

// ErrorKinds walks this table in order and adds every name whose test matches, so one error can
// carry several kinds.
std::span<const ErrorKind> ErrorKindTable() { return kErrorKinds; }

// main calls this before every command, and RunWMICollect calls it again, so RegisterComponents
// runs twice in a wmi-collect process.
void EnsureRegistered() { service::RegisterComponents(); }

}  // namespace kavet::dev
