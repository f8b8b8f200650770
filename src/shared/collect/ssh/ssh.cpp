/*
 * Collects a Linux guest over SSH with an embedded or a local-program client, chosen by the URL's
 * client config. Collect connects, makes a private work folder on the guest, uploads the collect
 * script and runs it. It then downloads the tar archive into memory under a size cap, removes the
 * folder and closes the connection. Last it derives a fingerprint from the archive and hands the
 * archive to the sink. Diagnose walks the same steps as a chain of checks. The work folder's name
 * carries an installation tag and a run tag, so leftovers of this installation's earlier runs can
 * be told apart and removed.
 */
#include "shared/collect/ssh/ssh.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <streambuf>

#include "base/format.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "featureextractors/bash/extractor.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "scripts/scripts.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/appfolder/appfolder.h"
#include "shared/collect/fingerprint/fingerprint.h"
#include "shared/collect/scanner/dial/dial.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "shared/collect/ssh/client/native/native.h"
#include "shellformat/shellformat.h"
#include "util/hash/hash.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::ssh {

namespace {

using shellformat::LangVariant;
using shellformat::SprintfLang;

// Only sshurl::kScheme is accepted; the static keeps the returned reference valid for the process.
const std::vector<std::string>& schemes() {
  static const std::vector<std::string> s = {sshurl::kScheme};
  return s;
}

constexpr char kScriptName[] = "kavet-linux-collect.sh";
// Prepended by runCommand to every guest command, so that programs in the sbin folders are found
// when the login's PATH lacks them.
constexpr char kPathPrefix[] = "PATH=$PATH:/sbin:/usr/sbin:/usr/local/sbin ";
// Given only to the embedded client.
constexpr auto kSCPTimeout = std::chrono::seconds(300);
// Length of the separate context that removeWorkDir runs under.
constexpr auto kCleanupTimeout = std::chrono::seconds(60);
// Dial timeout of the port check in Diagnose.
constexpr auto kDiagnoseDialTimeout = std::chrono::seconds(5);

// The collection kind, the archive's file name on the guest and the built-in script text, one set
// for full and one for performance collections.
struct collectionConf {
  collect::CollectionType collectionType;
  std::string remoteOutputBasename;
  std::string script;
};

// Both sets are built once, on first call, and live for the process; collectors keep a reference
// to one of them.
const collectionConf& confFor(bool performance) {
  static const collectionConf full{std::string(collect::kSSH), "kavet-linux-collect.tar",
                                   scripts::LinuxCollectScript()};
  static const collectionConf perf{std::string(collect::kSSHPerformance),
                                   "kavet-linux-collect-performance.tar",
                                   scripts::LinuxCollectPerformanceScript()};
  return performance ? perf : full;
}

// A process-wide archive limit, read when a collection downloads and when an embedded client is
// created; SetMaxArchiveBytesForTesting changes it.
std::atomic<size_t>& maxArchiveBytes() {
  static std::atomic<size_t> limit{kMaxArchiveBytes};
  return limit;
}

// A stream buffer that keeps at most `cap` bytes and fails every write beyond them.
class cappedBuffer final : public std::streambuf {
 public:
  explicit cappedBuffer(size_t cap) : cap_(cap) {}
  bool over() const { return over_; }
  std::string& data() { return data_; }

 protected:
  // A chunk that would pass the cap is refused whole and the earlier bytes stay. For example, with
  // cap 10 and 8 bytes stored, a 3-byte write returns 0 and sets over_; the ostream then marks
  // itself bad.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n < 0 || data_.size() + static_cast<size_t>(n) > cap_) {
      over_ = true;
      return 0;
    }
    data_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    // An end-of-file call stores nothing and does not count as going over.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (data_.size() + 1 > cap_) {
      over_ = true;
      return traits_type::eof();
    }
    data_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t cap_;
  bool over_ = false;
  std::string data_;
};

// The last line of the text that holds more than white space, trimmed; empty for none.
std::string lastNonEmptyLine(std::string_view text) {
  std::string_view last;
  size_t start = 0;
  // The bound is "<=" so that a last line without a line feed is still read. For
  // "banner\n/tmp/x\n" the lines are "banner", "/tmp/x" and an empty tail, and the result is
  // "/tmp/x". Empty text gives an empty result.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    if (!line.empty()) last = line;
    start = end + 1;
  }
  return std::string(last);
}

// Text for error messages only; a null config is written as "<nil>".
std::string clientConfText(const std::shared_ptr<const sshurl::ClientConf>& conf) {
  return conf ? conf->TypeName() : std::string("<nil>");
}

// The embedded client gets either a password or a key with its passphrase, and no auth option when
// the config holds neither. The native client can be refused at creation, for example for an
// option-like user or host, so its result is checked.
Result<std::shared_ptr<client::SSHClient>> newClient(const sshurl::URL& u) {
  if (auto* ec = dynamic_cast<const sshurl::EmbeddedClient*>(u.ClientConf.get())) {
    std::vector<embedded::Option> opts = {
        embedded::ServerPort(u.ServerPort), embedded::Username(u.UserName),
        embedded::ProxyAddress(u.ProxyAddress), embedded::SCPTimeout(kSCPTimeout),
        embedded::MaxDownloadBytes(maxArchiveBytes()),
        embedded::ConnectionTimeout(std::chrono::seconds(u.ConnectTimeout))};
    if (auto* pw = dynamic_cast<const auth::Password*>(ec->Auth.get())) {
      opts.push_back(embedded::Password(pw->Secret()));
    } else if (auto* key = dynamic_cast<const auth::PrivateKey*>(ec->Auth.get())) {
      opts.push_back(embedded::PrivateKey(key->Key));
      opts.push_back(embedded::Passphrase(key->Passphrase));
    }
    return std::shared_ptr<client::SSHClient>(embedded::NewClient(u.ServerHost, opts));
  }
  if (auto* nc = dynamic_cast<const sshurl::NativeClient*>(u.ClientConf.get())) {
    auto c = native::NewClient(
        u.ServerHost,
        {native::ServerPort(u.ServerPort), native::Username(u.UserName),
         native::IdentityFile(nc->IdentityFilePath), native::ExtraSSHArgs(u.ExtraSSHArgs),
         native::ConnectTimeout(std::chrono::seconds(u.ConnectTimeout)),
         native::Verbose(u.Verbose)});
    if (!c) return Errorf("creating ssh client: %v", c.error());
    return std::shared_ptr<client::SSHClient>(std::move(*c));
  }
  return Errorf("invalid ssh client config: %v", clientConfText(u.ClientConf));
}

using ClientFactory = std::function<Result<std::shared_ptr<client::SSHClient>>()>;

// The URL, the connected client and the script set are held by the collector. fresh_ builds a
// second client when clean-up must reconnect.
class collector final : public collect::Collector {
 public:
  collector(sshurl::URL url, std::shared_ptr<client::SSHClient> c, const collectionConf& conf,
            ClientFactory fresh)
      : url_(std::move(url)), client_(std::move(c)), conf_(conf), fresh_(std::move(fresh)) {}

  collect::CollectionType Type() const override { return conf_.collectionType; }

  // The steps run in a fixed order: connect, folder, upload, run, download, remove the folder,
  // fingerprint, deliver. Every return after a successful Connect closes the client.
  Status Collect(const Context& parent, collect::Sink& sink,
                 const std::vector<collect::CollectorOption>&) override {
    const Context ctx = applogger::ContextWithName(parent, "ssh.Collect");
    const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
    const reporter::ReporterPtr rep = reporter::FromContextOrDiscard(ctx);
    const auto start = std::chrono::steady_clock::now();

    const std::string host = hostText();
    rep->PlainText(Sprintf("Connecting to VM %q...", host));
    if (Status st = client_->Connect(ctx); !st) {
      return MakeError<ConnectionError>(Errorf("connecting to server %s: %w", host, st.error()));
    }
    rep->Success(Sprintf("Connected to VM %q", host));

    // Declared before the Remover, so it is destroyed after it. The folder removal therefore still
    // has the connection.
    struct Closer {
      collector* self;
      const Context& ctx;
      ~Closer() { (void)self->close(ctx); }
    } closer{this, ctx};

    rep->Raw("Uploading collect script...");
    Result<std::string> dir = createTempDir(ctx);
    if (!dir) return dir.error();

    // done makes the explicit run() below and the destructor remove the folder once. ctx.IsDone()
    // tells removeWorkDir whether the collection's context had ended, which allows a fresh
    // connection.
    struct Remover {
      collector* self;
      const Context& ctx;
      const applogger::Logger& log;
      const std::string& dir;
      bool done = false;
      void run() {
        if (done) return;
        done = true;
        self->removeWorkDir(log, dir, ctx.IsDone());
      }
      ~Remover() { run(); }
    } remover{this, ctx, log, *dir};

    const std::string scriptPath = *dir + "/" + kScriptName;
    if (Status st = uploadScript(ctx, scriptPath); !st) return st;
    rep->Success("Uploaded collect script");
    const std::string outputPath = *dir + "/" + conf_.remoteOutputBasename;

    rep->Raw("Running collect script...");
    const std::shared_ptr<van4::Collector> analytics = analyticsctx::FromContextOrDiscard(ctx);
    // A failed run reports its own analytics error and goes no further; the Remover and Closer
    // still clean up.
    Result<client::RunResult> ran = runScript(ctx, scriptPath, outputPath);
    if (!ran) {
      analytics->CollectError(ctx, "SSHGuestCollectError");
      return ran.error();
    }
    rep->Success("Collect script ran successfully");
    rep->Info(Sprintf("STDOUT: %s", ran->Stdout));
    rep->Info(Sprintf("STDERR: %s", ran->Stderr));

    rep->Raw("Downloading collected data...");
    // The limit is read once, so the buffer and the message quote the same number.
    const size_t limit = maxArchiveBytes().load();
    cappedBuffer buf(limit);
    {
      std::ostream out(&buf);
      Status st = downloadFile(ctx, outputPath, out);
      // The cap is checked before the client's status, so a download cut off by the cap reports
      // the limit rather than the client's write error.
      if (buf.over()) {
        return Errorf("downloading output: %v",
                      Errorf("the archive is larger than the limit of %d bytes", int64_t(limit)));
      }
      if (!st) return Errorf("downloading output: %v", st.error());
    }
    rep->Success("Downloaded collected data");
    // A reference into buf, which lives to the end of Collect and so also serves the sink callback
    // below.
    const std::string& archive = buf.data();
    // The guest keeps nothing once the archive is here.
    remover.run();

    const int64_t durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
    log.Debug("collection script finished successfully", "duration", durationMs,
              "archive size", int64_t(archive.size()));

    // Script statistics are parsed and sent only for full collections.
    if (!url_.Performance) {
      const scripts::Statistics stats = scripts::ParseScriptOutput(ctx, ran->Stdout);
      analytics->CollectEvent(ctx, van4::CollectionScriptStatsEvent{
                                       .ActionID = uuidctx::FromContextOrEmpty(ctx),
                                       .TargetOS = "linux",
                                       .Duration = durationMs,
                                       .ArchiveSize = int64_t(archive.size()),
                                       .MonitoringEnabled = url_.PrintStats,
                                       .CPUUsage = stats.CPUUsage,
                                       .PeakMemory = stats.PeakMemory,
                                       .PeakMemoryStage = stats.PeakMemoryStage}
                                       .ToEvent());
    }

    // A run without root rights is known only by the script's warning text in its standard error.
    const bool partial = ran->Stderr.find(scripts::kNonRootWarning) != std::string::npos;
    Result<features::Map> fps =
        featureextractors::bash::ExtractFingerprints(ctx, archive, url_.ServerHost);
    // An extraction error passes through as is. An empty feature map becomes the noFingerprint
    // refusal, whose text names what the guest lacked. Otherwise the features are combined into
    // one fingerprint.
    Result<std::string> fp = !fps           ? Result<std::string>(fps.error())
                             : fps->empty() ? Result<std::string>(noFingerprint(partial))
                                            : fingerprint::CollectFingerprintFromFeatureFingerprints(*fps);
    if (!fp) {
      analytics->CollectError(ctx, "SSHFingerprintError");
      return fp.error();
    }

    // A run without root rights is delivered, marked partial with the script's own words.
    std::vector<collect::Option> opts;
    if (partial) {
      log.Warning("the collection script ran without root rights; the collection is partial",
                  "warning", scripts::kNonRootWarning);
      rep->Warning(scripts::kNonRootWarning);
      opts.push_back(collect::WithPartialWarning(scripts::kNonRootWarning));
    }
    // The archive's data item gets a multi-part URL built from a copy of this collector's URL.
    auto part = std::make_shared<sshurl::URL>(url_);
    return sink.WithFingerprint(
        ctx, *fp,
        [&](collect::FingerprintedCollectSink& fs) -> Status {
          // The archive is copied into Bytes for the data item; the callback runs while archive is
          // still in scope.
          dataitem::RawDataItemPtr rdi =
              dataitem::NewRawDataItem(asseturl::NewMultiPartURL(part), dataitem::kGuestLinux,
                                       Bytes(archive.begin(), archive.end()));
          fs.AddRDI(ctx, rdi, {});
          return Ok();
        },
        opts);
  }

  // Port 0 in the URL is checked as 22. A failed connection or folder creation sets skip, which is
  // passed to the checks that follow.
  Result<std::shared_ptr<collect::DiagnosticResults>> Diagnose(const Context& parent) override {
    const Context ctx = applogger::ContextWithName(parent, "ssh.Diagnose");
    const int port = url_.ServerPort != 0 ? url_.ServerPort : 22;
    auto res = std::make_shared<collect::DiagnosticResults>();
    bool skip = false;

    res->AddCheck(Sprintf("Port %d is reachable on the target machine", port), false, [&] {
      dial::NetDialer d;
      Status st = d.CheckAvailability(ctx, url_.ServerHost, std::to_string(port),
                                      kDiagnoseDialTimeout);
      if (!st) {
        return collect::CheckOutcome{
            collect::kDiagnosticFailure,
            Sprintf("Port %d is not reachable on the target machine, please check if the "
                    "machine is online and SSH is enabled",
                    port)};
      }
      return collect::CheckOutcome{collect::kDiagnosticSuccess, ""};
    });

    res->AddCheck("Establish SSH connection to the target machine", false, [&] {
      Status st = client_->Connect(ctx);
      if (!st) {
        skip = true;
        return collect::CheckOutcome{
            collect::kDiagnosticFailure,
            Sprintf("Failed to establish SSH connection to the target machine: %v", st.error())};
      }
      return collect::CheckOutcome{collect::kDiagnosticSuccess, ""};
    });
    // Set up after the connection check, so the client is closed on return whether Connect
    // succeeded or not.
    struct Closer {
      collector* self;
      const Context& ctx;
      ~Closer() { (void)self->close(ctx); }
    } closer{this, ctx};

    // Stays empty when the folder could not be made. scriptPath is built from dir as it stands
    // after that check.
    std::string dir;
    res->AddCheck("Create a temporary directory on the target machine", skip, [&] {
      Result<std::string> d = createTempDir(ctx);
      if (!d) {
        skip = true;
        return collect::CheckOutcome{
            collect::kDiagnosticFailure,
            Sprintf("Failed to create a temporary directory on the target machine: %v",
                    d.error())};
      }
      dir = *d;
      return collect::CheckOutcome{collect::kDiagnosticSuccess, ""};
    });

    const std::string scriptPath = dir + "/" + kScriptName;
    res->AddCheck("SCP allows uploading script", skip, [&] {
      if (Status st = uploadScript(ctx, scriptPath); !st) {
        return collect::CheckOutcome{
            collect::kDiagnosticFailure,
            Sprintf("Failed to upload script to the target machine: %v", st.error())};
      }
      return collect::CheckOutcome{collect::kDiagnosticSuccess, ""};
    });

    // "sudo -n" fails instead of asking for a password. The outcome is a warning, since collection
    // still runs without root, only partially.
    res->AddCheck("User can run the script as sudo", skip, [&] {
      // The path comes from the guest, so the formatter may refuse it; that is a finding of
      // this check, not the end of the diagnosis.
      Result<std::string> cmd =
          SprintfLang("sudo -n \"%s\" --preflight", LangVariant::kBash, scriptPath);
      if (!cmd) return collect::CheckOutcome{collect::kDiagnosticWarning, cmd.error().Message()};
      client::RunResult r = client_->RunCommand(ctx, *cmd);
      if (r.Err) {
        return collect::CheckOutcome{
            collect::kDiagnosticWarning,
            "Failed to run the script as sudo. Please check if the user has non interactive "
            "sudo access. \nCollection is still possible, but it might yield partial results."};
      }
      return collect::CheckOutcome{collect::kDiagnosticSuccess, ""};
    });

    // Removes the folder the diagnosis made; a refused command or a failed removal is a failure
    // here.
    res->AddCheck("Temporary directory can be deleted", skip, [&] {
      Result<std::string> cmd = SprintfLang("rm -rf \"%s\"", LangVariant::kBash, dir);
      if (!cmd) {
        return collect::CheckOutcome{collect::kDiagnosticFailure,
                                     Sprintf("Failed to build delete command: %v", cmd.error())};
      }
      client::RunResult r = client_->RunCommand(ctx, *cmd);
      if (r.Err) {
        return collect::CheckOutcome{
            collect::kDiagnosticFailure,
            Sprintf("Failed to delete the temporary directory: %v", r.Err)};
      }
      return collect::CheckOutcome{collect::kDiagnosticSuccess, ""};
    });
    return res;
  }

 private:
  // The refusal for a guest that gave nothing to name it by: what it lacks.
  static Error noFingerprint(bool partial) {
    return NewError(Sprintf(
        "could not find any fingerprints for the discovered asset - the guest has no DMI product "
        "UUID (/sys/class/dmi/id/product_serial), no MAC address of a physical network card and "
        "no machine ID (/etc/machine-id, /var/lib/dbus/machine-id)%s",
        partial ? "; the script ran without root rights, and only root may read the product UUID"
                : ""));
  }

  // Without a port the host is shown alone, for example "h"; with port 2222 it is "h:2222".
  std::string hostText() const {
    if (url_.ServerPort == 0) return url_.ServerHost;
    return url_.ServerHost + ":" + std::to_string(url_.ServerPort);
  }

  // A command that fails carries the full command line and both outputs in its error.
  Result<client::RunResult> runCommand(const Context& ctx, const std::string& cmd) {
    const std::string full = kPathPrefix + cmd;
    applogger::FromContextOrDiscard(ctx).Debug("STARTED running command via SSH", "cmd", full);
    client::RunResult r = client_->RunCommand(ctx, full);
    if (r.Err) {
      return Errorf("running command. Command: %s\nError: %v\nSTDOUT: %s\nSTDERR: %s", full, r.Err,
                    r.Stdout, r.Stderr);
    }
    return r;
  }

  Status uploadFile(const Context& ctx, std::istream& src, const std::string& target,
                    const std::string& perms) {
    applogger::FromContextOrDiscard(ctx).Debug("STARTED uploading a file via SSH", "targetPath",
                                               target, "targetPermissions", perms);
    if (Status st = client_->UploadFile(ctx, src, target, perms); !st) {
      return Errorf("uploading file. Target path: %s\nTarget permissions: %s\nError: %v", target,
                    perms, st.error());
    }
    return Ok();
  }

  Status downloadFile(const Context& ctx, const std::string& src, std::ostream& dest) {
    applogger::FromContextOrDiscard(ctx).Debug("STARTED downloading a file via SSH", "srcPath",
                                               src, "dest", "memory buffer");
    if (Status st = client_->DownloadFile(ctx, src, dest); !st) {
      return Errorf("downloading file. Source path: %s\nDestination: %s\nError: %v", src,
                    "memory buffer", st.error());
    }
    return Ok();
  }

  // Called by the Closer of Collect and of Diagnose; its error is dropped there.
  Status close(const Context& ctx) {
    applogger::FromContextOrDiscard(ctx).Debug(
        "STARTED closing the SSH client's connection to the server");
    if (Status st = client_->Close(); !st) {
      return Errorf("closing connection to server: %v", st.error());
    }
    return Ok();
  }

  // A folder of the collection's own below TempDirBase, mode 0700 (the archive holds data
  // only root may read). Its path is the last line the command printed, so that a banner of
  // the user's login shell does not end up in it. A leading "~" of the base is the login's
  // home: it is written as $HOME, which the guest's shell expands inside quotes.
  // The folder's name is "<installation tag>.<run tag>.<uuid>". Folders of this installation's
  // other runs belong to collections that ended without their clean-up (a killed process) and go
  // here, unless a process on the guest still runs from one (another run of the installation
  // collecting the same guest). Folders of other installations stay. Below a home base, the
  // folders that older versions made in a folder literally named "~" go the same way.
  Result<std::string> createTempDir(const Context& ctx) {
    // The run tag is shared by every collection of this process, and the install tag by every run
    // of this installation.
    const std::string& run = internal::WorkFolderRunTag();
    const std::string& install = internal::WorkFolderInstallTag();
    const std::string name = install + "." + run + "." + NewUUID();
    const std::string& base = url_.TempDirBase;
    const bool home = base == "~" || base.starts_with("~/");
    // "~" gives "" and "~/x" gives "x". The min keeps substr inside "~", whose length is 1.
    const std::string rest = home ? base.substr(std::min<size_t>(base.size(), 2)) : base;
    // The base as a shell word, and what goes only with a home base.
    const std::string b = home ? "\"$HOME/%s\"" : "\"%s\"";
    // mkdir makes the folder and readlink prints its resolved path, the last line read by
    // lastNonEmptyLine. The group runs only after both succeed, and its output is discarded. Its
    // glob matches "<install>.<8-char run tag>.<uuid>" folders. The first case keeps this run's
    // own folders. The second keeps a folder whose "/<name>/" appears in some process's arguments.
    // When ps fails or prints nothing, p is empty and nothing is removed. The closing true keeps
    // the group's status at 0.
    const std::string format =
        "mkdir -p -m 700 " + b + "/\"%s\" >/dev/null && readlink -f " + b + "/\"%s\" && { " +
        "p=$(ps -eo args= 2>/dev/null) || p=; [ -n \"$p\" ] && for d in " + b +
        "/\"%s\".????????.*-*-*-*-*" + (home ? " \"$HOME/~/%s\"/????????.*-*-*-*-*" : "") +
        "; do case \"${d##*/}\" in \"%s.%s\".*) continue ;; esac; [ -d \"$d\" ] || continue; " +
        "case \"$p\" in *\"/${d##*/}/\"*) ;; *) rm -rf -- \"$d\" ;; esac; done; " +
        (home ? "rmdir \"$HOME/~/%s\" && rmdir \"$HOME/~\"; " : "") + "true; } >/dev/null 2>&1";
    // The arguments follow the %s order of the format. The home form adds rest for the legacy "~"
    // glob and for the rmdir at the end.
    Result<std::string> cmd =
        home ? SprintfLang(format, LangVariant::kBash, rest, name, rest, name, rest, install, rest,
                           install, run, rest)
             : SprintfLang(format, LangVariant::kBash, base, name, base, name, base, install,
                           install, run);
    if (!cmd) return Errorf("building remote work dir command: %w", cmd.error());
    Result<client::RunResult> r = runCommand(ctx, *cmd);
    if (!r) return Errorf("creating remote work dir: %v", r.error());
    return lastNonEmptyLine(r->Stdout);
  }

  // Runs under a context of its own (60 s), also when the collection's context has ended.
  // A client whose step was cut short by the end of that context has lost its connection, so
  // the folder is then removed over a fresh one.
  void removeWorkDir(const applogger::Logger& log, const std::string& dir, bool parentEnded) {
    // The folder path is quoted by the bash formatter; a path it refuses leaves the folder in
    // place and is only logged.
    Result<std::string> cmd = SprintfLang("rm -rf \"%s\"", LangVariant::kBash, dir);
    if (!cmd) {
      log.Error(cmd.error(), "failed to build cleanup command");
      return;
    }
    // A Background-based context lets clean-up run after the collection's own context has ended.
    auto [cctx, cancel] = WithTimeout(applogger::NewContext(Background(), log), kCleanupTimeout);
    Result<client::RunResult> r = runCommand(cctx, *cmd);
    // Reconnects only when the first attempt failed, the parent context had ended and a factory
    // exists; New passes none.
    if (!r && parentEnded && fresh_) {
      Result<std::shared_ptr<client::SSHClient>> c = fresh_();
      if (c && (*c)->Connect(cctx)) {
        // The prefix is added by hand because runCommand always uses client_.
        const std::string full = kPathPrefix + *cmd;
        (void)(*c)->RunCommand(cctx, full);
      }
      // The fresh client is closed whether or not its Connect succeeded; its errors are dropped.
      if (c) (void)(*c)->Close();
    }
    cancel();
  }

  // A configured local script replaces the built-in text; a failed read stops the upload. The file
  // is written with mode 0750 so the login can run it.
  Status uploadScript(const Context& ctx, const std::string& scriptPath) {
    std::string local;
    const std::string* text = &conf_.script;
    if (!url_.CollectScriptPath.empty()) {
      Result<std::string> read = appfolder::ReadCollectScript(url_.CollectScriptPath);
      if (!read) return Errorf("uploading collector script: %v", read.error());
      local = std::move(*read);
      text = &local;
    }
    std::istringstream in(*text);
    if (Status st = uploadFile(ctx, in, scriptPath, "0750"); !st) {
      return Errorf("uploading collector script: %v", st.error());
    }
    return Ok();
  }

  Result<client::RunResult> runScript(const Context& ctx, const std::string& scriptPath,
                                      const std::string& outputPath) {
    // Both paths are quoted by the bash formatter. Options follow the URL's flags in a fixed
    // order.
    std::string tmpl = "\"%s\" --output \"%s\" --skip-print-file-location";
    if (url_.RunScriptWithLowPriority) tmpl += " --low-priority";
    if (url_.PrintStats) tmpl += " --stats";
    if (url_.Network) tmpl += " --collect-netstat";
    Result<std::string> cmd = SprintfLang(tmpl, LangVariant::kBash, scriptPath, outputPath);
    if (!cmd) return Errorf("building collect script command: %w", cmd.error());
    return runCommand(ctx, *cmd);
  }

  sshurl::URL url_;
  std::shared_ptr<client::SSHClient> client_;
  // A reference to one of confFor's static sets, valid for the process.
  const collectionConf& conf_;
  ClientFactory fresh_;  // may be unset
};

}  // namespace

namespace internal {
const std::string& WorkFolderRunTag() {
  // The first 8 characters of a UUID made once per process.
  static const std::string tag = NewUUID().substr(0, 8);
  return tag;
}
const std::string& WorkFolderInstallTag() {
  // The machine ID, or the host name when none is read, hashed together with the absolute,
  // normalized application folder. Two installations on one machine thus get different tags. Only
  // the first 8 hex digits are kept. gethostname gets one byte less than the array, so the name
  // stays terminated.
  static const std::string tag = [] {
    std::string machine;
    std::ifstream("/etc/machine-id") >> machine;
    if (machine.empty()) {
      char host[256] = {};
      (void)::gethostname(host, sizeof host - 1);
      machine = host;
    }
    std::error_code ec;
    const std::string app = appfolder::ApplicationFolder();
    const std::filesystem::path abs = std::filesystem::absolute(app, ec);
    return hash::SHA256Hex(machine + "\n" + (ec ? app : abs.lexically_normal().string()))
        .substr(0, 8);
  }();
  return tag;
}
void SetMaxArchiveBytesForTesting(size_t limit) {
  // Zero restores the default limit.
  maxArchiveBytes() = limit == 0 ? kMaxArchiveBytes : limit;
}
}  // namespace internal

void SetApplicationFolder(std::string dir) { appfolder::SetApplicationFolder(std::move(dir)); }

// The URL's schemes must include ssh and its last part must be an sshurl::URL. The factory
// captures that part, so a fresh client can be built later for clean-up.
Result<std::shared_ptr<collect::Collector>> NewCollector(const dataitem::URLPtr& url) {
  const std::vector<std::string> got = url ? url->Schemes() : std::vector<std::string>{};
  if (!url || !collect::IsSupportedScheme(got, schemes())) {
    return Errorf("unexpected uri: %s, expected schemes to be one of: %v",
                  url ? url->String() : std::string(), schemes());
  }
  auto part = std::dynamic_pointer_cast<const sshurl::URL>(url->LastPart());
  if (!part) {
    return Errorf("unexpected uri: %s, expected schemes to be one of: %v", url->String(),
                  schemes());
  }
  Result<std::shared_ptr<client::SSHClient>> c = newClient(*part);
  if (!c) return c.error();
  return std::shared_ptr<collect::Collector>(std::make_shared<collector>(
      *part, std::move(*c), confFor(part->Performance), [part] { return newClient(*part); }));
}

// The given client is used as is, and no fresh client can be built for clean-up.
std::shared_ptr<collect::Collector> New(const sshurl::URL& url,
                                        std::shared_ptr<client::SSHClient> c) {
  return std::make_shared<collector>(url, std::move(c), confFor(url.Performance), nullptr);
}

void Register() {
  static std::once_flag once;
  // call_once registers the factory once, however often Register is called.
  std::call_once(once, [] { collect::RegisterCollector(schemes(), NewCollector); });
}

}  // namespace kavet::ssh
