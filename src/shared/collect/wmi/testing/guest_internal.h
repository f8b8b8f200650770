// The fake guest's state and the pieces that act on it: the cmd/PowerShell interpreter
// (guest_shell.cpp) and the collection script's run (guest_script.cpp). Everything here runs
// under State::mu.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "shared/collect/wmi/testing/fake_guest.h"

namespace kavet::wmi::testing {

namespace internal {

// Upper-case ASCII form: the key of every case-insensitive name (paths, keys, classes).
std::string Fold(std::string_view s);
bool Same(std::string_view a, std::string_view b);
// A Windows path with "/" turned into "\" and without a trailing "\" (a drive root keeps it).
std::string CleanPath(std::string_view path);
// The folder part of a path ("" for a root).
std::string ParentPath(std::string_view path);
std::string BaseName(std::string_view path);

inline constexpr std::string_view kAdministrators = "BUILTIN\\Administrators";
inline constexpr std::string_view kSystem = "NT AUTHORITY\\SYSTEM";
inline constexpr std::string_view kUsers = "BUILTIN\\Users";
inline constexpr std::string_view kCreatorOwner = "CREATOR OWNER";

}  // namespace internal

struct FakeWmiGuest::State {
  struct Class {
    std::string name;
    std::vector<std::string> properties;
    std::vector<std::vector<client::Variant>> rows;  // aligned with properties
    bool nullResult = false;
    int Property(std::string_view name) const;  // index, -1 when absent
  };
  struct Namespace {
    std::string name;
    std::map<std::string, Class> classes;  // by folded name
    std::vector<std::string> order;        // folded names as declared
  };
  struct Key {
    std::string path;  // as created
    std::vector<std::pair<std::string, RegValue>> values;
    bool isVolatile = false;
    Access access;
  };
  struct Node {
    std::string path;  // as created
    bool dir = false;
    std::string data;
    Access access;
  };

  mutable std::mutex mu;
  std::string host, user;
  std::map<std::string, Namespace> namespaces;  // by folded name
  std::map<std::string, Key> keys;              // by folded path
  std::map<std::string, Node> files;            // by folded path
  std::vector<Fault> faults;
  ScriptBehaviour script;
  std::function<void(const Context&, const std::string&)> hook;
  std::optional<std::int64_t> unixTime;
  int utcOffsetMinutes = 0;

  std::vector<CommandRecord> commands;
  std::vector<std::string> problems, guestErrors;
  std::vector<ScriptRun> runs;
  std::uint32_t nextPid = 4100;

  // ---- namespaces
  Namespace* FindNamespace(std::string_view name);
  Class* FindClass(std::string_view nameSpace, std::string_view className);
  Class& EnsureClass(const std::string& nameSpace, const std::string& className);

  // ---- registry (paths below HKLM, without the hive)
  Key* FindKey(std::string_view path);
  const Key* FindKey(std::string_view path) const;
  // Creates the key and missing parents; new keys get `isVolatile` and `access`.
  Key& EnsureKey(std::string_view path, bool isVolatile, const Access& access);
  const RegValue* FindValue(std::string_view keyPath, std::string_view name) const;
  void SetValue(std::string_view keyPath, const std::string& name, RegValue value);
  bool RemoveValue(std::string_view keyPath, std::string_view name);
  std::vector<std::string> SubKeys(std::string_view path) const;       // direct children, sorted
  std::vector<std::string> AllKeysBelow(std::string_view path) const;  // any depth, sorted

  // ---- file system (absolute paths with a drive)
  Node* FindPath(std::string_view path);
  const Node* FindPath(std::string_view path) const;
  // mkdir's rule: creates the folder and its parents; false when it exists already.
  bool MakeFolders(std::string_view path);
  // A file in an existing folder; false when the folder is missing or the path is a folder.
  bool WriteFile(std::string_view path, std::string data);
  void RemoveTree(std::string_view path);
  std::vector<std::string> Children(std::string_view path) const;  // full paths, sorted
  bool HasChildren(std::string_view path) const;
  // Inherited access for a new entry below parent.
  Access InheritedAccess(std::string_view parent) const;

  // ---- faults and time
  std::optional<Fault> TakeFault(std::string_view op, std::string_view nameSpace,
                                 std::string_view className, std::string_view key,
                                 std::string_view value, std::optional<Step> step);
  Time Now() const;  // in the guest's local zone
  std::string UserTempFolder() const;
};

namespace internal {

// A command line understood by the guest, ready to run.
class ParsedCommand {
 public:
  virtual ~ParsedCommand() = default;
  virtual Step step() const = 0;
  virtual void Run(FakeWmiGuest::State& state) = 0;
};

// Parses one Win32_Process.Create command line as cmd.exe and Windows PowerShell would, and
// tells which step of the transfer channel it is. An error says what was not understood.
Result<std::unique_ptr<ParsedCommand>> ParseCommandLine(const std::string& line);

// Runs the collection script file with its arguments the way the script would: its archive
// goes into the guest's file system, its console output into the run's record. `timeout` is
// Wait-Job's limit in seconds.
ScriptRun RunCollectionScript(FakeWmiGuest::State& state, const std::string& scriptPath,
                              const std::vector<std::string>& arguments, int timeoutSeconds);

}  // namespace internal
}  // namespace kavet::wmi::testing
