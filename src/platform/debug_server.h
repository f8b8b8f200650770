// The plain-HTTP debugging server and the process-wide table of its pages. It listens on a
// loopback address only and serves small text status pages that code registers with
// HandleDebugPage; it has no memory or profile dumps. Listen, then Serve on a task of its own;
// Shutdown (from any thread) makes Serve return. Thread safety: HandleDebugPage and Shutdown may
// be called from any thread; Listen and Serve by the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace kavet::platform {

// Gives the text of a page at the time it is asked for.
using DebugPage = std::function<std::string()>;

// Registers (or replaces) the page at `path` in the process-wide table.
void HandleDebugPage(std::string path, DebugPage page);

class DebugServer {
 public:
  // "localhost" means 127.0.0.1; any other host must be a loopback address.
  explicit DebugServer(std::string host = "localhost", uint16_t port = 6060);
  ~DebugServer();
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;

  // Binds and listens ("listen tcp 127.0.0.1:6060: ..." on failure).
  Status Listen();
  // The bound port, after Listen (useful with port 0).
  uint16_t Port() const;
  // Serves the pages until Shutdown; returns at once when Shutdown came first.
  void Serve();
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavet::platform
