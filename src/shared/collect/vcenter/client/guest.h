// The guest-operations client of one powered-on VM (made by Client::GetOperationsManagerClient):
// checks guest credentials, makes and deletes directories, copies files into and out of the
// guest, and runs programs there with their output fetched through temporary guest files.
// Every error is converted into a VIMError (a SOAP fault of the API) or a VixError (a VMware
// Tools error code found in an error text) where it is one. One caller at a time; it lives as
// long as the Client it came from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/vcenter/client/client.h"

namespace kavet::vsphere {

// The error of a SOAP fault: "%s error type: %s" with the display text and the fault's text.
class VIMError : public ErrorNode {
 public:
  VIMError(Error err, std::string error_type, std::string display_error);
  std::string Message() const override;
  const std::vector<Error>& Unwrap() const override { return causes_; }
  // Another VIMError with the same display text and type.
  bool Matches(const ErrorNode& target) const override;

  const std::string& Type() const { return errorType; }
  bool IsRetryable() const { return errorType == "types.InvalidState"; }

  const Error error;
  const std::string errorType;  // "types." and the vSphere fault type
  const std::string displayError;

 private:
  std::vector<Error> causes_;
};

// A VMware Tools (VIX) error code.
class VixError : public ErrorNode {
 public:
  explicit VixError(int64_t code) : code_(code) {}
  std::string Message() const override;
  bool Matches(const ErrorNode& target) const override;
  int64_t Code() const { return code_; }

 private:
  int64_t code_;
};

// The user texts of fault types ("types.InvalidState" -> "VMware tools is busy, ...").
const std::map<std::string, std::string>& vimErrorDisplayMessages();
// The VIX codes with a known description.
const std::map<int64_t, std::string>& vixErrorMessages();

// The VIX conversion: a text holding "vix error codes = (N" becomes VixError N; anything else
// is returned unchanged.
Error convertVixError(const Error& err);
// A SOAP fault becomes a VIMError, else the VIX conversion.
Error convertError(const Error& err);

// POSIX shell quoting: the text in single quotes, an embedded quote written '"'"'.
std::string QuotePOSIX(std::string_view arg);
// A PowerShell single-quoted literal: embedded single quotes doubled.
std::string QuotePowerShellPath(std::string_view path);

// Attributes of a file uploaded into the guest; permissions apply to POSIX guests only.
struct GuestFileAttributes {
  std::optional<int64_t> Permissions;  // POSIX mode bits
};

struct GuestCommand {
  std::string ProgramPath;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // "NAME=value"
  std::string WorkingDir;
  std::ostream* Stdout = nullptr;  // unset: not fetched
  std::ostream* Stderr = nullptr;
};

inline constexpr char kTempPrefix[] = "kavet-";
inline constexpr char kErrProcessStillRunning[] = "process still running";

class OperationsManagerClient {
 public:
  // Creates and deletes a temporary file with the login (VIX conversion only).
  Status ValidateCredentials(const Context& ctx);
  Result<std::string> CreateTemporaryDirectory(const Context& ctx);
  Status DeleteDirectory(const Context& ctx, const std::string& path, bool recursive);
  const std::string& GuestFamily() const { return family_; }
  Status Upload(const Context& ctx, std::string_view content, const std::string& guest_path,
                const GuestFileAttributes& attrs, bool overwrite);
  // Runs the program and waits (up to 240 s) for its end; a non-zero exit is "%s: exit %d".
  Status Run(const Context& ctx, GuestCommand cmd);
  struct Downloaded {
    std::string Content;
    int64_t Size = 0;
  };
  Result<Downloaded> Download(const Context& ctx, const std::string& guest_path);

  // The program line of Run for this guest family (program and argument text), with the
  // output redirections already in `args`.
  static std::pair<std::string, std::string> programLine(const std::string& family,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args);

 private:
  friend class Client;
  OperationsManagerClient(Client* c, ManagedObjectReference vm, ManagedObjectReference pm,
                          ManagedObjectReference fm, NamePasswordAuthentication auth,
                          std::string family)
      : client_(c),
        vm_(std::move(vm)),
        pm_(std::move(pm)),
        fm_(std::move(fm)),
        auth_(std::move(auth)),
        family_(std::move(family)) {}

  std::string common(const ManagedObjectReference& manager) const;
  Result<std::string> createTempFile(const Context& ctx);
  Status deleteFile(const Context& ctx, const std::string& path);
  Status runInGuest(const Context& ctx, GuestCommand cmd);
  Result<Downloaded> download(const Context& ctx, const std::string& guest_path);
  // The transfer address with the vCenter's host for a "*" host.
  std::string transferURL(std::string u) const;

  Client* client_;
  ManagedObjectReference vm_;
  ManagedObjectReference pm_;
  ManagedObjectReference fm_;
  NamePasswordAuthentication auth_;
  std::string family_;
};

}  // namespace kavet::vsphere
