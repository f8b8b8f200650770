/*
 * Wraps vSphere guest operations for one VM: temp files and directories, file transfer, and
 * running a program with its output captured, each sent as an XML-string SOAP call through the
 * owning client's Soap transport. It also turns SOAP faults and VIX error text into VIMError and
 * VixError values that carry display texts. runInGuest chains the other calls: it creates temp
 * files for stdout and stderr, starts the program with redirections to them, polls
 * ListProcessesInGuest until the process ends, downloads the outputs, and deletes the files in a
 * destructor. Every guest call starts from common(), which names the manager, the VM and the guest
 * credentials.
 */
#include "shared/collect/vcenter/client/guest.h"

#include <charconv>
#include <utility>

#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "shared/collect/vcenter/client/internal/soap.h"
#include "util/retry/retry.h"

namespace kavet::vsphere {

using internal::Child;
using internal::Children;
using internal::RefXML;
using internal::TextXML;

namespace {

// Ref renders a ManagedObjectReference as an element of the given name through RefXML.
std::string Ref(std::string_view name, const ManagedObjectReference& r) {
  return RefXML(name, r.Type, r.Value);
}

// kRunWait bounds the whole wait for a started program, including the output downloads.
// kDeleteTimeout bounds each cleanup delete, which runs on a fresh background context.
constexpr Duration kRunWait = std::chrono::seconds(240);
constexpr Duration kDeleteTimeout = std::chrono::seconds(1);

// The descriptions the program ships; the other VIX codes read with the second format.
const std::pair<int64_t, const char*> kVixDescriptions[] = {
    {1, "Unknown error."},
    {3, "One of the parameters was invalid."},
    {4, "A file was not found."},
    {3000, "Timeout error while waiting for the guest tools to start."},
    {3004, "A program could not run on the guest operating system."},
    {3006, "The virtual machine needs to be powered on."},
    {3015, "Authentication failure or insufficient permissions in guest operating system."},
    {3016, "Guest tools is not running."},
    {3017, "Guest operations are not allowed on this virtual machine."},
    {3033, "The guest does not support empty passwords."},
    {4000, "The virtual machine cannot be found."},
    {14012, "NBD_ERR_HASHFILE_VOLUME."},
    {14013, "NBD_ERR_HASHFILE_INIT."},
    {16011, "than the version supported by this program."},
    {20003, "No such process."},
    {20004, "File name too long."},
};

// The same static Error is returned each time, so the poll's result and the retry predicate's
// target are one object.
Error ErrProcessStillRunning() {
  static const Error err = NewError(kErrProcessStillRunning);
  return err;
}

// Compares the raw fault type, without the "types." prefix that convertError adds.
bool IsFaultOfType(const Error& err, std::string_view type) {
  const auto* f = As<internal::SoapFault>(err);
  return f != nullptr && f->FaultType == type;
}

// cmd.exe needs no quotes for plain paths; a path with its special characters is put in
// double quotes, and one holding a double quote (never a valid Windows path) is refused.
Result<std::string> QuoteWindowsPath(const std::string& path) {
  if (path.find('"') != std::string::npos) {
    return Errorf("guest path %q holds a double quote", path);
  }
  // For example, C:\T\kavet-1 holds none of these characters and is returned bare, while a path
  // with a space or a '%' is wrapped in double quotes.
  if (path.find_first_of(" &|<>^();,=%!") == std::string::npos) return path;
  return "\"" + path + "\"";
}

}  // namespace

// The wrapped error is also the only cause, so searches through causes reach the original fault.
VIMError::VIMError(Error err, std::string error_type, std::string display_error)
    : error(std::move(err)),
      errorType(std::move(error_type)),
      displayError(std::move(display_error)),
      causes_{error} {}

// An empty displayError gives a message that starts with " error type: ".
std::string VIMError::Message() const {
  return Sprintf("%s error type: %s", displayError, error.Message());
}

// Only the type and the display text are compared; the wrapped error's text is ignored.
bool VIMError::Matches(const ErrorNode& target) const {
  const auto* t = dynamic_cast<const VIMError*>(&target);
  return t != nullptr && t->displayError == displayError && t->errorType == errorType;
}

// Codes in the table get the description form; any other code, such as 99999, gets the shorter
// form.
std::string VixError::Message() const {
  const auto& table = vixErrorMessages();
  auto it = table.find(code_);
  if (it != table.end()) {
    return Sprintf("vix server error occurred: vix error code = %d; description = %q", code_,
                   it->second);
  }
  return Sprintf("vix server error: vix error code: %d", code_);
}

// VixErrors match on their code alone.
bool VixError::Matches(const ErrorNode& target) const {
  const auto* t = dynamic_cast<const VixError*>(&target);
  return t != nullptr && t->code_ == code_;
}

// Keys are "types." plus the SOAP fault type. Types not listed here get an empty display text from
// convertError.
const std::map<std::string, std::string>& vimErrorDisplayMessages() {
  static const std::map<std::string, std::string> table = {
      {"types.InvalidState", "VMware tools is busy, please try again later."},
      {"types.InvalidGuestLogin", "Invalid guest credentials."},
      {"types.InvalidArgument",
       "Invalid guest credentials, please try using local user credentials."},
      {"types.GuestOperationsUnavailable", "VMware tools is not running on the VM."},
      {"types.GuestComponentsOutOfDate", "VMware tools is not running on the VM."},
      {"types.NoPermission",
       "The provided credentials do not have permission to perform the operation."},
  };
  return table;
}

const std::map<int64_t, std::string>& vixErrorMessages() {
  // Built once on first use from kVixDescriptions, then extended with the inclusive range 17000 to
  // 17012, which all share one text. emplace keeps the entry already present if a code repeats.
  static const std::map<int64_t, std::string> table = [] {
    std::map<int64_t, std::string> t;
    for (const auto& [code, text] : kVixDescriptions) t.emplace(code, text);
    for (int64_t code = 17000; code <= 17012; ++code) t.emplace(code, "Security library error.");
    return t;
  }();
  return table;
}

// Finds the marker and reads the run of digits right after it, ignoring the rest. "vix error codes
// = (3016, 0)" gives 3016, while "(abc)" or nothing after the marker returns err unchanged.
Error convertVixError(const Error& err) {
  if (!err) return err;
  static constexpr std::string_view kMarker = "vix error codes = (";
  const std::string text = err.Message();
  size_t at = text.find(kMarker);
  if (at == std::string::npos) return err;
  size_t start = at + kMarker.size();
  size_t end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == start) return err;
  int64_t code = 0;
  // from_chars can still fail on a run of digits too large for int64_t; err is then returned
  // unchanged.
  auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, code);
  if (ec != std::errc() || ptr != text.data() + end) return err;
  return Error(std::make_shared<VixError>(code));
}

Error convertError(const Error& err) {
  if (!err) return err;
  // The dynamic_cast looks only at the top node: a SoapFault becomes a VIMError that wraps it, and
  // any other error gets the VIX parsing instead.
  if (const auto* f = dynamic_cast<const internal::SoapFault*>(err.Node())) {
    std::string type = "types." + f->FaultType;
    const auto& table = vimErrorDisplayMessages();
    auto it = table.find(type);
    return Error(std::make_shared<VIMError>(err, type, it != table.end() ? it->second : ""));
  }
  return convertVixError(err);
}

// Each apostrophe closes the quote, adds a double-quoted apostrophe and reopens the quote, so
// "it's" becomes 'it'"'"'s'.
std::string QuotePOSIX(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// An apostrophe is doubled inside the single quotes, so C:\it's becomes 'C:\it''s'.
std::string QuotePowerShellPath(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Leading parameters of every guest operation: the manager as _this, the VM, and name-and-password
// auth with interactiveSession set to false.
std::string OperationsManagerClient::common(const ManagedObjectReference& manager) const {
  return Ref("_this", manager) + Ref("vm", vm_) +
         "<auth xsi:type=\"NamePasswordAuthentication\"><interactiveSession>false"
         "</interactiveSession>" +
         TextXML("username", auth_.Username) + TextXML("password", auth_.Password) + "</auth>";
}

// Returns the guest path of a new temp file named with kTempPrefix. Errors are left unconverted so
// that each caller picks its own conversion.
Result<std::string> OperationsManagerClient::createTempFile(const Context& ctx) {
  auto answer = client_->soap_->Call(
      ctx, "CreateTemporaryFileInGuest",
      common(fm_) + TextXML("prefix", kTempPrefix) + TextXML("suffix", ""));
  if (!answer) return answer.error();
  return std::string(answer->Returnval().text().get());
}

// Also unconverted; the cleanup in runInGuest and ValidateCredentials call it.
Status OperationsManagerClient::deleteFile(const Context& ctx, const std::string& path) {
  auto answer =
      client_->soap_->Call(ctx, "DeleteFileInGuest", common(fm_) + TextXML("filePath", path));
  if (!answer) return answer.error();
  return Ok();
}

// Checks the guest credentials by creating and then removing a temp file. Only the VIX conversion
// applies, so a fault without the marker comes back as the raw SoapFault.
Status OperationsManagerClient::ValidateCredentials(const Context& ctx) {
  auto path = createTempFile(ctx);
  if (!path) return convertVixError(path.error());
  if (Status st = deleteFile(ctx, *path); !st) return convertVixError(st.error());
  return Ok();
}

Result<std::string> OperationsManagerClient::CreateTemporaryDirectory(const Context& ctx) {
  auto answer = client_->soap_->Call(
      ctx, "CreateTemporaryDirectoryInGuest",
      common(fm_) + TextXML("prefix", kTempPrefix) + TextXML("suffix", ""));
  if (!answer) return convertError(answer.error());
  return std::string(answer->Returnval().text().get());
}

Status OperationsManagerClient::DeleteDirectory(const Context& ctx, const std::string& path,
                                                bool recursive) {
  auto answer = client_->soap_->Call(
      ctx, "DeleteDirectoryInGuest",
      common(fm_) + TextXML("directoryPath", path) +
          TextXML("recursive", recursive ? "true" : "false"));
  if (!answer) return convertError(answer.error());
  return Ok();
}

// Only the first character after "://" is checked; if it is '*', it is replaced with the host of
// the client's URL.
std::string OperationsManagerClient::transferURL(std::string u) const {
  // The server may leave the host as "*" for the client to fill in with the address it used.
  size_t scheme_end = u.find("://");
  if (scheme_end != std::string::npos && u.compare(scheme_end + 3, 1, "*") == 0) {
    u.replace(scheme_end + 3, 1, client_->url_.Host);
  }
  return u;
}

Status OperationsManagerClient::Upload(const Context& ctx, std::string_view content,
                                       const std::string& guest_path,
                                       const GuestFileAttributes& attrs, bool overwrite) {
  // Windows guests get empty Windows attributes, while other guests get POSIX attributes with
  // permissions only when they are set.
  std::string attributes = family_ == "windowsGuest"
                               ? "<fileAttributes xsi:type=\"GuestWindowsFileAttributes\"/>"
                               : "<fileAttributes xsi:type=\"GuestPosixFileAttributes\">" +
                                     (attrs.Permissions
                                          ? TextXML("permissions", std::to_string(*attrs.Permissions))
                                          : std::string()) +
                                     "</fileAttributes>";
  auto answer = client_->soap_->Call(
      ctx, "InitiateFileTransferToGuest",
      common(fm_) + TextXML("guestFilePath", guest_path) + attributes +
          TextXML("fileSize", std::to_string(content.size())) +
          TextXML("overwrite", overwrite ? "true" : "false"));
  if (!answer) return convertError(answer.error());
  // The SOAP answer is the upload URL, and the content is then PUT to it; any status other than
  // 200 counts as a failure.
  httpclient::Request req{"PUT",
                          transferURL(answer->Returnval().text().get()),
                          {{"Content-Type", "application/octet-stream"}},
                          std::string(content)};
  auto resp = client_->soap_->HTTP().Do(ctx, req);
  if (!resp) return convertError(resp.error());
  if (resp->status_code != 200) {
    return convertError(Errorf("upload of %q: %d", guest_path, resp->status_code));
  }
  return Ok();
}

// Starts the transfer, then GETs the URL found in the answer's url child. Size is the number of
// bytes received. Errors stay unconverted for runInGuest.
Result<OperationsManagerClient::Downloaded> OperationsManagerClient::download(
    const Context& ctx, const std::string& guest_path) {
  auto answer = client_->soap_->Call(ctx, "InitiateFileTransferFromGuest",
                                     common(fm_) + TextXML("guestFilePath", guest_path));
  if (!answer) return answer.error();
  pugi::xml_node info = answer->Returnval();
  // The transfer is bounded by the HTTP client's body cap: a guest cannot make it unbounded.
  auto resp = client_->soap_->HTTP().Do(
      ctx, {"GET", transferURL(Child(info, "url").text().get()), {}, ""});
  if (!resp) return resp.error();
  if (resp->status_code != 200) {
    return Errorf("download of %q: %d", guest_path, resp->status_code);
  }
  Downloaded d;
  d.Size = static_cast<int64_t>(resp->body.size());
  d.Content = std::move(resp->body);
  return d;
}

// The public form; it converts errors that download leaves raw.
Result<OperationsManagerClient::Downloaded> OperationsManagerClient::Download(
    const Context& ctx, const std::string& guest_path) {
  auto d = download(ctx, guest_path);
  if (!d) return convertError(d.error());
  return d;
}

std::pair<std::string, std::string> OperationsManagerClient::programLine(
    const std::string& family, const std::string& program, const std::vector<std::string>& args) {
  auto join = [](const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) {
      if (!s.empty()) s += ' ';
      s += p;
    }
    return s;
  };
  // The arguments are joined unquoted, so any quoting of paths must already be in args, as
  // runInGuest does for the redirections.
  if (family == "windowsGuest") {
    std::vector<std::string> all = {"/c", program};
    all.insert(all.end(), args.begin(), args.end());
    return {"c:\\Windows\\System32\\cmd.exe", join(all)};
  }
  if (program.find('/') == std::string::npos) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    // The whole line is one argument of bash, quoted so that nothing in it ends the quote.
    return {"/bin/bash", "-c " + QuotePOSIX(join(all))};
  }
  return {program, join(args)};
}

// The Cleanup object is declared before any file is created, so its destructor runs at every
// return below.
Status OperationsManagerClient::runInGuest(const Context& ctx, GuestCommand cmd) {
  const auto log = applogger::FromContextOrDiscard(ctx);
  std::vector<std::string> temp_files;
  // Whatever happens, the output files are removed once they exist, also after ctx ended.
  struct Cleanup {
    OperationsManagerClient* self;
    std::vector<std::string>* files;
    applogger::Logger log;
    ~Cleanup() {
      for (const std::string& path : *files) {
        // Each delete gets its own short context, so it still runs when ctx is cancelled. Failures
        // are logged, not returned.
        auto [del_ctx, cancel] = WithTimeout(Background(), kDeleteTimeout);
        Status st = self->deleteFile(del_ctx, path);
        cancel();
        if (!st) log.Error(st.error(), "failed to delete temporary file", "path", path);
      }
    }
  } cleanup{this, &temp_files, log};

  // Index 0 is stdout, redirected with "1>", and index 1 is stderr with "2>". A null stream gets
  // neither a temp file nor a redirection.
  std::ostream* writers[2] = {cmd.Stdout, cmd.Stderr};
  std::string paths[2];
  for (int stream = 1; stream <= 2; ++stream) {
    if (writers[stream - 1] == nullptr) continue;
    auto path = createTempFile(ctx);
    if (!path) return path.error();
    temp_files.push_back(*path);
    paths[stream - 1] = *path;
    // The path is the guest's choice: quoted so that it cannot change the command.
    std::string target;
    if (family_ == "windowsGuest") {
      auto q = QuoteWindowsPath(*path);
      if (!q) return q.error();
      target = *q;
    } else {
      target = QuotePOSIX(*path);
    }
    // The redirection and the quoted path are pushed as separate args, and programLine later joins
    // them with spaces.
    cmd.Args.push_back(Sprintf("%d>", stream));
    cmd.Args.push_back(target);
  }

  auto [program, arguments] = programLine(family_, cmd.ProgramPath, cmd.Args);
  std::string spec = "<spec xsi:type=\"GuestProgramSpec\">" + TextXML("programPath", program) +
                     TextXML("arguments", arguments);
  // workingDirectory is left out when empty, and envVariables repeats once per entry.
  if (!cmd.WorkingDir.empty()) spec += TextXML("workingDirectory", cmd.WorkingDir);
  for (const std::string& e : cmd.Env) spec += TextXML("envVariables", e);
  spec += "</spec>";
  auto started = client_->soap_->Call(ctx, "StartProgramInGuest", common(pm_) + spec);
  if (!started) return started.error();
  // The returned process id filters the process list in each poll.
  const std::string pid = started->Returnval().text().get();

  // cancel_on_exit calls cancel_wait at every return below.
  auto [wait_ctx, cancel_wait] = WithTimeout(ctx, kRunWait);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_wait};
  int64_t exit_code = 0;
  // Retries with a backoff from 1 s up to 30 s, without a limit on attempts, until wait_ctx
  // expires after 240 s. Only "still running" and InvalidState retry; any other error ends the
  // wait.
  Status waited = retry::WithPolicy(
      wait_ctx,
      [](const Error& err) {
        return IsErr(err, ErrProcessStillRunning()) || IsFaultOfType(err, "InvalidState");
      },
      retry::BackoffPolicy{std::chrono::seconds(1), std::chrono::seconds(30),
                           retry::UnlimitedAttempts},
      [&]() -> Status {
        auto listed = client_->soap_->Call(wait_ctx, "ListProcessesInGuest",
                                           common(pm_) + TextXML("pids", pid));
        if (!listed) return listed.error();
        pugi::xml_node first = listed->Returnval();
        // No entry, or an entry without endTime, means the process has not finished.
        if (!first || !Child(first, "endTime")) return ErrProcessStillRunning();
        exit_code = Child(first, "exitCode").text().as_llong();
        return Ok();
      });
  if (!waited) return waited.error();

  for (int i = 0; i < 2; ++i) {
    if (paths[i].empty()) continue;
    // Downloads share wait_ctx, and so whatever is left of the 240-second budget.
    auto d = download(wait_ctx, paths[i]);
    if (!d) return d.error();
    // Output is copied even when the exit code is non-zero; the exit error is reported only after
    // both streams are written.
    writers[i]->write(d->Content.data(), static_cast<std::streamsize>(d->Content.size()));
    if (!*writers[i]) return Errorf("writing the output of %q failed", cmd.ProgramPath);
  }
  if (exit_code != 0) return Errorf("%s: exit %d", cmd.ProgramPath, exit_code);
  return Ok();
}

// Errors from the whole run are converted once, here.
Status OperationsManagerClient::Run(const Context& ctx, GuestCommand cmd) {
  Status st = runInGuest(ctx, std::move(cmd));
  if (!st) return convertError(st.error());
  return Ok();
}

}  // namespace kavet::vsphere
