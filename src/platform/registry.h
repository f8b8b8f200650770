// Linux stand-in for the Windows registry below HKEY_LOCAL_MACHINE, as far as the service reads
// it: a file tree below a root folder. A key path ("SOFTWARE\Velmora\KAVET") names nested
// folders; a value is a file in the key's folder holding "<type>:<data>" as a .reg export writes
// it ("dword:00000001", "qword:000000000000002a", "sz:text"). Only dword and qword values read as
// integers. A tree is honoured only when every folder from the root down and the value file are
// owned by root and writable by neither group nor others. Thread safety: objects are not shared;
// separate objects may be used from separate threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavet::platform {

// "The system cannot find the file specified.": a missing key or value.
Error ErrRegistryNotExist();
// "unexpected key value type": a value that is not an integer.
Error ErrRegistryUnexpectedType();

enum class RegistryAccess { kQueryValue, kSetValue };

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(std::string dir, std::string path, RegistryAccess access)
      : dir_(std::move(dir)), path_(std::move(path)), access_(access) {}

  // A dword or qword value.
  Result<uint64_t> GetIntegerValue(std::string_view name) const;
  // Needs a key opened with kSetValue.
  Status DeleteValue(std::string_view name) const;
  void Close() { dir_.clear(); }

 private:
  std::string dir_;
  std::string path_;
  RegistryAccess access_ = RegistryAccess::kQueryValue;
};

class Registry {
 public:
  explicit Registry(std::string root) : root_(std::move(root)) {}
  // The folder KAVET_REGISTRY_ROOT names, else /etc/kavet/registry.
  static std::string DefaultRoot();

  const std::string& Root() const { return root_; }
  // Opens a key below HKEY_LOCAL_MACHINE; kSetValue also needs the key's folder writable.
  Result<RegistryKey> OpenKey(std::string_view path, RegistryAccess access) const;

 private:
  std::string root_;
};

}  // namespace kavet::platform
