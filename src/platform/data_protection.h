// Stand-in for the operating system's data protection (protect / unprotect with an optional
// entropy value). On Linux the protection is an AES-256-GCM seal under a per-installation master
// key kept in a file of its own (mode 0600), outside the folders it protects data for; whoever
// cannot read that file cannot unprotect. The store uses it to guard each database's key.
// Thread safety: DataProtection objects may be used from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/format.h"  // Bytes

namespace kavet::platform {

// The blob was protected under another master key (another installation or account): the
// stand-in of the system's "key not valid for use in specified state".
class KeyNotValidError : public MessageError {
 public:
  KeyNotValidError() : MessageError("Key not valid for use in specified state.") {}
};

// The blob is damaged, or the entropy differs from the one it was protected with.
class InvalidDataError : public MessageError {
 public:
  InvalidDataError() : MessageError("The data is invalid.") {}
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual Result<Bytes> Protect(std::span<const uint8_t> data,
                                std::span<const uint8_t> entropy) = 0;
  // Errors: KeyNotValidError, InvalidDataError, or a failure to reach the master key.
  virtual Result<Bytes> Unprotect(std::span<const uint8_t> blob,
                                  std::span<const uint8_t> entropy) = 0;
};

// Data protection under a master key file. The file is made on the first Protect (32 random
// bytes, mode 0600, published with link(2) so concurrent first uses agree on one key); its
// folder is created with mode 0700 when missing. Unprotect never creates a key.
class FileKeyDataProtection : public DataProtection {
 public:
  explicit FileKeyDataProtection(std::filesystem::path key_file);

  Result<Bytes> Protect(std::span<const uint8_t> data, std::span<const uint8_t> entropy) override;
  Result<Bytes> Unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) override;

  const std::filesystem::path& KeyFile() const { return key_file_; }

 private:
  Result<Bytes> Key(bool create);

  std::filesystem::path key_file_;
  std::mutex mu_;
  std::optional<Bytes> key_;  // cached once read or made
};

// Where the master key lives by default: $XDG_DATA_HOME/kavet/master.key, else
// $HOME/.local/share/kavet/master.key, else /var/lib/kavet/master.key. Bound to the account that
// runs the service, as the system's user-scope protection is.
std::filesystem::path DefaultMasterKeyPath();

// A FileKeyDataProtection over DefaultMasterKeyPath(), made once and shared.
std::shared_ptr<DataProtection> DefaultDataProtection();

}  // namespace kavet::platform
