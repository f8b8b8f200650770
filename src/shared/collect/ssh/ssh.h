// The SSH guest collector: logs into a Linux or Unix guest named by an "ssh" asset URL, makes
// a private work folder there, uploads the collection script, runs it, downloads the archive
// it wrote, removes the folder and hands the archive to the sink as one "GuestLinux" item under
// the machine's fingerprint. Also a step-by-step connectivity diagnosis. A collector serves one
// collection and is used by one task; collectors of different guests share nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/collector.h"
#include "shared/collect/ssh/client/client.h"
#include "shared/collect/ssh/url/url.h"

namespace kavet::ssh {

// A failure to log in to the guest; its text and its chain are those of Err (a built-in
// client's AuthenticationError stays reachable through it).
class ConnectionError : public ErrorNode {
 public:
  explicit ConnectionError(Error err) : Err(std::move(err)), causes_{Err} {}
  std::string Message() const override { return Err.Message(); }
  const std::vector<Error>& Unwrap() const override { return causes_; }
  Error Err;

 private:
  std::vector<Error> causes_;
};

// The largest archive a collection downloads; a bigger one fails the collection.
inline constexpr size_t kMaxArchiveBytes = size_t(512) << 20;

// The folder below which a URL's CollectScriptPath must lie. Until it is set, the folder is
// $KAVET_APP_DIR, else %ProgramData%/Velmora/kavet. Start-up only.
void SetApplicationFolder(std::string dir);

// The collector of a URL whose scheme list is exactly ["ssh"], with the client its ClientConf
// selects.
Result<std::shared_ptr<collect::Collector>> NewCollector(const dataitem::URLPtr& url);

// The collector for the URL over the given client (full or performance by url.Performance).
std::shared_ptr<collect::Collector> New(const sshurl::URL& url,
                                        std::shared_ptr<client::SSHClient> client);

// Registers NewCollector under ["ssh"]. Start-up only.
void Register();

namespace internal {
// Replaces kMaxArchiveBytes (0 restores it), so that tests need no huge archive.
void SetMaxArchiveBytesForTesting(size_t limit);
// This process's part of its work folder names on guests (eight hex digits).
const std::string& WorkFolderRunTag();
// The installation's prefix of its work folder names on guests (eight hex digits, from the
// machine's ID and the application folder).
const std::string& WorkFolderInstallTag();
}  // namespace internal

}  // namespace kavet::ssh
