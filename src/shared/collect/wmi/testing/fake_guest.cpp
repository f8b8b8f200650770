/*
 * A fake Windows host for WMI tests. It keeps a registry, a file tree, WMI classes, injected
 * faults and a command log in one State guarded by one mutex, and hands out Sessions that answer
 * client::Services calls against that state. Registry and file paths are keyed by their
 * upper-cased form, so lookups ignore ASCII case. CreateProcess parses each command line into a
 * step, records it, checks for a fault and then runs it on the state. Tests build a guest in code
 * or from a JSON description through FromJSON, and read the state back through accessors that each
 * take the lock.
 */
#include "shared/collect/wmi/testing/fake_guest.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "shared/collect/wmi/testing/guest_internal.h"

namespace kavet::wmi::testing {

namespace internal {

// Upper-cases ASCII letters only. Bytes outside a to z are left as they are, so non-ASCII letters
// that differ only in case stay different.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Same(std::string_view a, std::string_view b) { return Fold(a) == Fold(b); }

std::string CleanPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  while (out.size() > 3 && out.back() == '\\') out.pop_back();
  return out;
}

// Returns an empty string when there is no backslash, which ends EnsureKey's recursion at a
// top-level key such as SOFTWARE. A path directly under a drive root gets the root with its
// backslash: C:\temp gives C:\, and C:\Windows\system32 gives C:\Windows.
std::string ParentPath(std::string_view path) {
  size_t i = path.rfind('\\');
  if (i == std::string_view::npos) return "";
  if (i == 2 && path.size() > 3 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, i));
}

std::string BaseName(std::string_view path) {
  size_t i = path.rfind('\\');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

}  // namespace internal

using internal::Fold;

// These names are what the JSON "step" member of a fault accepts, and they appear in guestErrors
// messages.
std::string_view StepName(Step step) {
  switch (step) {
    case Step::kCreateKey:
      return "create-key";
    case Step::kMakeFolder:
      return "make-folder";
    case Step::kRegistryToFile:
      return "registry-to-file";
    case Step::kRun:
      return "run";
    case Step::kResultToRegistry:
      return "result-to-registry";
    case Step::kCleanUp:
      return "clean-up";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// The inverse of StepName, using an exact, case-sensitive comparison.
std::optional<Step> ParseStep(std::string_view name) {
  for (Step s : {Step::kCreateKey, Step::kMakeFolder, Step::kRegistryToFile, Step::kRun,
                 Step::kResultToRegistry, Step::kCleanUp}) {
    if (StepName(s) == name) return s;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// State

int FakeWmiGuest::State::Class::Property(std::string_view name) const {
  // Returns the column index that each row uses for this property, compared without case, or -1
  // when the property is absent.
  for (size_t i = 0; i < properties.size(); ++i) {
    if (internal::Same(properties[i], name)) return static_cast<int>(i);
  }
  return -1;
}

FakeWmiGuest::State::Namespace* FakeWmiGuest::State::FindNamespace(std::string_view name) {
  auto it = namespaces.find(Fold(name));
  return it == namespaces.end() ? nullptr : &it->second;
}

FakeWmiGuest::State::Class* FakeWmiGuest::State::FindClass(std::string_view nameSpace,
                                                           std::string_view className) {
  // An empty namespace means root\cimv2.
  Namespace* ns = FindNamespace(nameSpace.empty() ? "root\\cimv2" : nameSpace);
  if (!ns) return nullptr;
  auto it = ns->classes.find(Fold(className));
  return it == ns->classes.end() ? nullptr : &it->second;
}

FakeWmiGuest::State::Class& FakeWmiGuest::State::EnsureClass(const std::string& nameSpace,
                                                             const std::string& className) {
  // Creates the namespace on demand and keeps the first spelling seen as its name. order records
  // the insertion order of classes, separately from the map's sorted keys.
  std::string nsKey = Fold(nameSpace.empty() ? "root\\cimv2" : nameSpace);
  Namespace& ns = namespaces[nsKey];
  if (ns.name.empty()) ns.name = nameSpace.empty() ? "root\\cimv2" : nameSpace;
  std::string key = Fold(className);
  auto [it, added] = ns.classes.try_emplace(key);
  if (added) {
    it->second.name = className;
    ns.order.push_back(key);
  }
  return it->second;
}

FakeWmiGuest::State::Key* FakeWmiGuest::State::FindKey(std::string_view path) {
  auto it = keys.find(Fold(internal::CleanPath(path)));
  return it == keys.end() ? nullptr : &it->second;
}

const FakeWmiGuest::State::Key* FakeWmiGuest::State::FindKey(std::string_view path) const {
  auto it = keys.find(Fold(internal::CleanPath(path)));
  return it == keys.end() ? nullptr : &it->second;
}

// Creates every missing ancestor first, with the same volatility and access. Keys that already
// exist keep their own flags. For example, SOFTWARE\A\B creates SOFTWARE\A and then B, because the
// constructor has already made SOFTWARE.
FakeWmiGuest::State::Key& FakeWmiGuest::State::EnsureKey(std::string_view path, bool isVolatile,
                                                         const Access& access) {
  std::string clean = internal::CleanPath(path);
  std::string parent = internal::ParentPath(clean);
  if (!parent.empty()) EnsureKey(parent, isVolatile, access);
  auto [it, added] = keys.try_emplace(Fold(clean));
  if (added) {
    it->second.path = clean;
    it->second.isVolatile = isVolatile;
    it->second.access = access;
  }
  return it->second;
}

// A linear search through the values, which keep the order in which they were first set.
const RegValue* FakeWmiGuest::State::FindValue(std::string_view keyPath,
                                               std::string_view name) const {
  const Key* k = FindKey(keyPath);
  if (!k) return nullptr;
  for (const auto& [n, v] : k->values) {
    if (internal::Same(n, name)) return &v;
  }
  return nullptr;
}

// Does nothing when the key is missing. An existing value is replaced in place, keeping its first
// spelling and its position.
void FakeWmiGuest::State::SetValue(std::string_view keyPath, const std::string& name,
                                   RegValue value) {
  Key* k = FindKey(keyPath);
  if (!k) return;
  for (auto& [n, v] : k->values) {
    if (internal::Same(n, name)) {
      v = std::move(value);
      return;
    }
  }
  k->values.emplace_back(name, std::move(value));
}

// Returns false when either the key or the value is missing.
bool FakeWmiGuest::State::RemoveValue(std::string_view keyPath, std::string_view name) {
  Key* k = FindKey(keyPath);
  if (!k) return false;
  auto it = std::find_if(k->values.begin(), k->values.end(),
                         [&](const auto& p) { return internal::Same(p.first, name); });
  if (it == k->values.end()) return false;
  k->values.erase(it);
  return true;
}

// The map is ordered by folded path, so every key under the prefix forms one run starting at
// lower_bound. An entry whose remainder still contains a backslash is a deeper descendant and is
// skipped. Names come from the stored original spelling.
std::vector<std::string> FakeWmiGuest::State::SubKeys(std::string_view path) const {
  std::string prefix = Fold(internal::CleanPath(path)) + "\\";
  std::vector<std::string> out;
  for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (rest.find('\\') != std::string_view::npos) continue;
    out.push_back(internal::BaseName(it->second.path));
  }
  return out;
}

// Keys at every depth below the path, not counting the key itself.
std::vector<std::string> FakeWmiGuest::State::AllKeysBelow(std::string_view path) const {
  std::string prefix = Fold(internal::CleanPath(path)) + "\\";
  std::vector<std::string> out;
  for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->second.path);
  }
  return out;
}

FakeWmiGuest::State::Node* FakeWmiGuest::State::FindPath(std::string_view path) {
  auto it = files.find(Fold(internal::CleanPath(path)));
  return it == files.end() ? nullptr : &it->second;
}

const FakeWmiGuest::State::Node* FakeWmiGuest::State::FindPath(std::string_view path) const {
  auto it = files.find(Fold(internal::CleanPath(path)));
  return it == files.end() ? nullptr : &it->second;
}

// Returns empty access when the parent does not exist.
Access FakeWmiGuest::State::InheritedAccess(std::string_view parent) const {
  const Node* p = FindPath(parent);
  return p ? p->access : Access{};
}

bool FakeWmiGuest::State::MakeFolders(std::string_view path) {
  std::string clean = internal::CleanPath(path);
  if (FindPath(clean)) return false;
  std::string parent = internal::ParentPath(clean);
  if (!parent.empty() && !FindPath(parent)) MakeFolders(parent);
  const Node* p = FindPath(parent);
  if (p && !p->dir) return false;
  Node n;
  n.path = clean;
  n.dir = true;
  n.access = InheritedAccess(parent);
  files[Fold(clean)] = std::move(n);
  return true;
}

// Needs an existing parent folder and never creates one. It refuses to replace a folder.
// Overwriting a file keeps that file's access, while a new file takes its parent's access.
bool FakeWmiGuest::State::WriteFile(std::string_view path, std::string data) {
  std::string clean = internal::CleanPath(path);
  const Node* parent = FindPath(internal::ParentPath(clean));
  if (!parent || !parent->dir) return false;
  Node* existing = FindPath(clean);
  if (existing) {
    if (existing->dir) return false;
    existing->data = std::move(data);
    return true;
  }
  Node n;
  n.path = clean;
  n.data = std::move(data);
  n.access = parent->access;
  files[Fold(clean)] = std::move(n);
  return true;
}

// Erases the prefix range of descendants first, then the node itself. The prefix ends in a
// backslash, so removing C:\temp leaves C:\temp2 alone. A missing path is a no-op.
void FakeWmiGuest::State::RemoveTree(std::string_view path) {
  std::string key = Fold(internal::CleanPath(path));
  std::string prefix = key + "\\";
  for (auto it = files.lower_bound(prefix); it != files.end();) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    it = files.erase(it);
  }
  files.erase(key);
}

std::vector<std::string> FakeWmiGuest::State::Children(std::string_view path) const {
  std::string prefix = Fold(internal::CleanPath(path));
  if (prefix.back() != '\\') prefix += "\\";
  std::vector<std::string> out;
  for (auto it = files.lower_bound(prefix); it != files.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (std::string_view(it->first).substr(prefix.size()).find('\\') != std::string_view::npos) {
      continue;
    }
    out.push_back(it->second.path);
  }
  return out;
}

bool FakeWmiGuest::State::HasChildren(std::string_view path) const {
  return !Children(path).empty();
}

// Returns a copy of the first fault, in the order added, that matches the call. An empty filter
// matches anything, a trailing * makes a case-insensitive prefix match, and any other filter needs
// case-insensitive equality. op is compared exactly. A fault with a step never matches a call made
// without one. A count of 0 means the fault is used up, a positive count drops by one per use (so
// 1 fires once), and a negative count fires every time.
std::optional<Fault> FakeWmiGuest::State::TakeFault(std::string_view op, std::string_view nameSpace,
                                                    std::string_view className,
                                                    std::string_view key, std::string_view value,
                                                    std::optional<Step> step) {
  auto matches = [](const std::string& filter, std::string_view actual) {
    if (filter.empty()) return true;
    if (filter.back() == '*') {
      std::string_view prefix(filter.data(), filter.size() - 1);
      return actual.size() >= prefix.size() &&
             internal::Same(actual.substr(0, prefix.size()), prefix);
    }
    return internal::Same(filter, actual);
  };
  for (Fault& f : faults) {
    if (f.count == 0 || f.op != op) continue;
    if (!matches(f.nameSpace, nameSpace) || !matches(f.className, className) ||
        !matches(f.key, key) || !matches(f.value, value)) {
      continue;
    }
    if (f.step && f.step != step) continue;
    if (f.count > 0) --f.count;
    return f;
  }
  return std::nullopt;
}

Time FakeWmiGuest::State::Now() const {
  // Uses the fixed time when one is set, otherwise the wall clock. The offset is passed in
  // seconds, so -300 minutes becomes -18000.
  Time t = unixTime ? Time::FromUnix(*unixTime) : Time::Now();
  return t.In(utcOffsetMinutes * 60, "");
}

// Drops a domain prefix from the account, so HOST\admin gives C:\Users\admin\AppData\Local\Temp.
std::string FakeWmiGuest::State::UserTempFolder() const {
  std::string name = user;
  if (size_t i = name.rfind('\\'); i != std::string::npos) name = name.substr(i + 1);
  return "C:\\Users\\" + name + "\\AppData\\Local\\Temp";
}

// ---------------------------------------------------------------------------------------------
// The session of one connected namespace.

namespace {

using client::MethodResult;
using client::Scalar;
using client::Variant;

// A fault with no error text reports kAccessDenied.
Error FaultError(const Fault& f) {
  return NewError(f.error.empty() ? std::string(kAccessDenied) : f.error);
}

// Each byte becomes an integer from 0 to 255. Without the unsigned cast, bytes above 127 would
// come out negative.
Variant ByteArray(std::string_view bytes) {
  std::vector<Scalar> out;
  out.reserve(bytes.size());
  for (char c : bytes) out.emplace_back(static_cast<std::int64_t>(static_cast<unsigned char>(c)));
  return Variant(std::move(out));
}

// An empty list becomes an empty Variant, not an empty array.
Variant NameArray(const std::vector<std::string>& names) {
  if (names.empty()) return Variant();
  std::vector<Scalar> out(names.begin(), names.end());
  return Variant(std::move(out));
}

}  // namespace

// One session per ConnectServer call. It holds the guest through a shared_ptr so the guest
// outlives it, and every query runs in the namespace it connected to.
class FakeWmiGuest::Session final : public client::Services {
 public:
  Session(std::shared_ptr<FakeWmiGuest> guest, std::string nameSpace)
      : guest_(std::move(guest)), ns_(std::move(nameSpace)) {}

  Result<std::optional<std::vector<std::vector<Variant>>>> ExecQuery(
      const Context&, const std::string& query, const std::string& className,
      const std::vector<std::string>& fields) override {
    State& s = *guest_->state_;
    std::lock_guard lock(s.mu);
    // Query faults can match by namespace and class.
    if (auto f = s.TakeFault("query", ns_, className, "", "", std::nullopt)) return FaultError(*f);
    // The query text must equal what BuildQuery produces for the same class and fields, ignoring
    // case. Any other shape is refused.
    if (Fold(query) != Fold(BuildQuery(className, fields))) return NewError("Invalid query");
    State::Class* c = s.FindClass(ns_, className);
    if (!c) return NewError("Invalid class");
    std::vector<int> index;
    for (const std::string& f : fields) {
      int i = c->Property(f);
      if (i < 0) return NewError("Invalid query");
      index.push_back(i);
    }
    // nullResult gives no result set at all, which differs from a result set with no rows.
    if (c->nullResult) return std::optional<std::vector<std::vector<Variant>>>();
    std::vector<std::vector<Variant>> rows;
    rows.reserve(c->rows.size());
    for (const auto& r : c->rows) {
      std::vector<Variant> row;
      for (int i : index) row.push_back(r[static_cast<size_t>(i)]);
      rows.push_back(std::move(row));
    }
    return std::optional(std::move(rows));
  }

  // The value is written only under an existing key; a missing key returns the not-found code.
  Result<MethodResult> SetBinaryValue(const Context&, const std::string& key,
                                      const std::string& name,
                                      const std::vector<std::uint8_t>& data) override {
    State& s = *guest_->state_;
    std::lock_guard lock(s.mu);
    if (auto r = Injected(s, "SetBinaryValue", key, name)) return *r;
    if (!s.FindKey(key)) return MethodResult{client::kRegFileNotFound, {}};
    s.SetValue(key, name, RegValue{RegValue::Type::kBinary, std::string(data.begin(), data.end())});
    return MethodResult{client::kRegSuccess, {}};
  }

  Result<MethodResult> GetBinaryValue(const Context&, const std::string& key,
                                      const std::string& name) override {
    State& s = *guest_->state_;
    std::lock_guard lock(s.mu);
    // The checks come in this order: injected fault, key, value, then value type.
    if (auto r = Injected(s, "GetBinaryValue", key, name)) return *r;
    if (!s.FindKey(key)) return MethodResult{client::kRegFileNotFound, {}};
    const RegValue* v = s.FindValue(key, name);
    if (!v) return MethodResult{kRegValueNotFound, {}};
    if (v->type != RegValue::Type::kBinary) return MethodResult{kRegTypeMismatch, {}};
    // An empty binary value comes back without an array.
    if (v->data.empty()) return MethodResult{client::kRegSuccess, {}};
    return MethodResult{client::kRegSuccess, ByteArray(v->data)};
  }

  Result<MethodResult> EnumKey(const Context&, const std::string& key) override {
    State& s = *guest_->state_;
    std::lock_guard lock(s.mu);
    if (auto r = Injected(s, "EnumKey", key, "")) return *r;
    if (!s.FindKey(key)) return MethodResult{client::kRegFileNotFound, {}};
    return MethodResult{client::kRegSuccess, NameArray(s.SubKeys(key))};
  }

  Result<MethodResult> EnumValues(const Context&, const std::string& key) override {
    State& s = *guest_->state_;
    std::lock_guard lock(s.mu);
    if (auto r = Injected(s, "EnumValues", key, "")) return *r;
    const State::Key* k = s.FindKey(key);
    if (!k) return MethodResult{client::kRegFileNotFound, {}};
    std::vector<std::string> names;
    for (const auto& [n, v] : k->values) names.push_back(n);
    return MethodResult{client::kRegSuccess, NameArray(names)};
  }

  Result<MethodResult> GetStringValue(const Context&, const std::string& key,
                                      const std::string& name) override {
    State& s = *guest_->state_;
    std::lock_guard lock(s.mu);
    if (auto r = Injected(s, "GetStringValue", key, name)) return *r;
    if (!s.FindKey(key)) return MethodResult{client::kRegFileNotFound, {}};
    const RegValue* v = s.FindValue(key, name);
    if (!v) return MethodResult{kRegValueNotFound, {}};
    if (v->type != RegValue::Type::kString) return MethodResult{kRegTypeMismatch, {}};
    return MethodResult{client::kRegSuccess, Variant(v->data)};
  }

  Result<client::ProcessCreated> CreateProcess(const Context& ctx,
                                               const std::string& commandLine) override {
    State& s = *guest_->state_;
    std::function<void(const Context&, const std::string&)> hook;
    {
      std::lock_guard lock(s.mu);
      hook = s.hook;
    }
    if (hook) hook(ctx, commandLine);
    std::lock_guard lock(s.mu);
    auto parsed = internal::ParseCommandLine(commandLine);
    CommandRecord rec{commandLine, std::nullopt, ""};
    // A command that does not parse is still recorded with its problem and is then refused, so
    // Commands and Problems both show it.
    if (!parsed) {
      rec.problem = parsed.error().Message();
      s.commands.push_back(rec);
      s.problems.push_back(Sprintf("unexpected command %q: %s", commandLine, rec.problem));
      return Errorf("fake guest refused the command: %s", rec.problem);
    }
    rec.step = (*parsed)->step();
    // The command is recorded before the fault check, so a faulted command still appears in
    // Commands with its step.
    s.commands.push_back(rec);
    if (auto f = s.TakeFault("CreateProcess", "", "", "", "", rec.step)) {
      // A guest failure reports a created process but does not run the command. A return value
      // gives a nonzero creation code with process id 0. Any other fault fails the call itself.
      if (!f->guestFailure) {
        if (f->returnValue) return client::ProcessCreated{*f->returnValue, 0};
        return FaultError(*f);
      }
      s.guestErrors.push_back(Sprintf("%s: the command failed on the guest", StepName(*rec.step)));
      return client::ProcessCreated{0, s.nextPid++};
    }
    (*parsed)->Run(s);
    // Process ids count up by one for each command that was reported as created.
    return client::ProcessCreated{0, s.nextPid++};
  }

  // Every process has ended by the time Create returns: the guest runs commands at once.
  bool IsProcessRunning(const Context&, std::uint32_t) override { return false; }

 private:
  // Produces for example SELECT a,b FROM C, with no space after the commas. The client's text has
  // to match it, ignoring case.
  static std::string BuildQuery(const std::string& className,
                                const std::vector<std::string>& fields) {
    std::string q = "SELECT ";
    for (size_t i = 0; i < fields.size(); ++i) q += (i ? "," : "") + fields[i];
    return q + " FROM " + className;
  }

  // A fault with a return value gives that code and no data. Any other fault becomes an error from
  // the call.
  std::optional<Result<MethodResult>> Injected(State& s, std::string_view op,
                                               const std::string& key, const std::string& value) {
    auto f = s.TakeFault(op, "", "", key, value, std::nullopt);
    if (!f) return std::nullopt;
    if (f->returnValue) return Result<MethodResult>(MethodResult{*f->returnValue, {}});
    return Result<MethodResult>(FaultError(*f));
  }

  std::shared_ptr<FakeWmiGuest> guest_;
  std::string ns_;
};

// ---------------------------------------------------------------------------------------------
// FakeWmiGuest

FakeWmiGuest::FakeWmiGuest(std::string host, std::string user, std::string password)
    : host_(std::move(host)),
      user_(std::move(user)),
      password_(std::move(password)),
      state_(std::make_unique<State>()) {
  State& s = *state_;
  s.host = host_;
  s.user = user_;
  AddNamespace("root\\cimv2");
  AddNamespace("Root\\StandardCimv2");
  // The SOFTWARE and SYSTEM hives grant Administrators, SYSTEM and Users. The drive root also
  // grants creator owner, and the folders made below take the root's access.
  const Access machine{std::string(internal::kAdministrators), std::string(internal::kSystem),
                       std::string(internal::kUsers)};
  s.EnsureKey("SOFTWARE", false, machine);
  s.EnsureKey("SYSTEM", false, machine);
  State::Node root;
  root.path = "C:\\";
  root.dir = true;
  root.access = {std::string(internal::kAdministrators), std::string(internal::kSystem),
                 std::string(internal::kUsers), std::string(internal::kCreatorOwner)};
  s.files[Fold(root.path)] = root;
  s.MakeFolders("C:\\Windows\\system32");
  s.MakeFolders("C:\\temp");
  s.MakeFolders(s.UserTempFolder());
}

FakeWmiGuest::~FakeWmiGuest() = default;

Result<std::unique_ptr<client::Services>> FakeWmiGuest::ConnectServer(const Context&,
                                                                      const std::string& host,
                                                                      const std::string& nameSpace,
                                                                      const std::string& user,
                                                                      const std::string& password) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // Checks run in this order: injected connect fault, host, account, then namespace. A wrong host
  // reports the RPC error before the account is looked at. The password compares exactly.
  if (auto f = s.TakeFault("connect", nameSpace, "", "", "", std::nullopt)) return FaultError(*f);
  if (!internal::Same(host, host_)) return NewError(std::string(kRPCServerUnavailable));
  // Windows account names compare without case; a ".\" or "HOST\" prefix names the same
  // local account.
  std::string given = user;
  if (size_t i = given.find('\\'); i != std::string::npos) {
    std::string domain = given.substr(0, i);
    if (domain == "." || internal::Same(domain, host_)) given = given.substr(i + 1);
  }
  if (!internal::Same(given, user_) || password != password_) {
    return NewError(std::string(kAccessDenied));
  }
  if (!s.FindNamespace(nameSpace)) return NewError("Invalid namespace");
  // shared_from_this needs the guest to be owned by a shared_ptr, as make_shared does in the tests
  // and in FromJSON.
  return std::unique_ptr<client::Services>(
      std::make_unique<Session>(shared_from_this(), nameSpace));
}

contract::ClientFactory FakeWmiGuest::Factory() { return client::FactoryFor(shared_from_this()); }

void FakeWmiGuest::AddNamespace(const std::string& nameSpace) {
  std::lock_guard lock(state_->mu);
  State::Namespace& ns = state_->namespaces[Fold(nameSpace)];
  if (ns.name.empty()) ns.name = nameSpace;
}

void FakeWmiGuest::RemoveNamespace(const std::string& nameSpace) {
  std::lock_guard lock(state_->mu);
  state_->namespaces.erase(Fold(nameSpace));
}

// Each new property extends every existing row with an empty Variant, so rows stay aligned with
// the property list. A name already present, in any case, is skipped.
void FakeWmiGuest::AddClass(const std::string& nameSpace, const std::string& className,
                            std::vector<std::string> properties) {
  std::lock_guard lock(state_->mu);
  State::Class& c = state_->EnsureClass(nameSpace, className);
  for (std::string& p : properties) {
    if (c.Property(p) >= 0) continue;
    c.properties.push_back(std::move(p));
    for (auto& r : c.rows) r.emplace_back();
  }
}

// Unknown property names are appended first so the row can be indexed by them. Properties not
// given keep an empty Variant.
void FakeWmiGuest::AddInstance(const std::string& nameSpace, const std::string& className,
                               std::vector<std::pair<std::string, client::Variant>> values) {
  std::lock_guard lock(state_->mu);
  State::Class& c = state_->EnsureClass(nameSpace, className);
  for (const auto& [name, v] : values) {
    if (c.Property(name) >= 0) continue;
    c.properties.push_back(name);
    for (auto& r : c.rows) r.emplace_back();
  }
  std::vector<client::Variant> row(c.properties.size());
  // When a name appears twice in values, the later value wins.
  for (auto& [name, v] : values) row[static_cast<size_t>(c.Property(name))] = std::move(v);
  c.rows.push_back(std::move(row));
}

void FakeWmiGuest::SetNullResult(const std::string& nameSpace, const std::string& className,
                                 bool null) {
  std::lock_guard lock(state_->mu);
  state_->EnsureClass(nameSpace, className).nullResult = null;
}

// A new key takes SOFTWARE's access and is not volatile. An existing key keeps its flags.
void FakeWmiGuest::CreateKey(const std::string& keyPath) {
  std::lock_guard lock(state_->mu);
  const State::Key* soft = state_->FindKey("SOFTWARE");
  state_->EnsureKey(keyPath, false, soft ? soft->access : Access{});
}

// Creates the key first when it is missing, with the same defaults as CreateKey.
void FakeWmiGuest::SetValue(const std::string& keyPath, const std::string& name, RegValue value) {
  std::lock_guard lock(state_->mu);
  const State::Key* soft = state_->FindKey("SOFTWARE");
  state_->EnsureKey(keyPath, false, soft ? soft->access : Access{});
  state_->SetValue(keyPath, name, std::move(value));
}

void FakeWmiGuest::AddFault(Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(std::move(fault));
}

void FakeWmiGuest::SetScriptBehaviour(ScriptBehaviour behaviour) {
  std::lock_guard lock(state_->mu);
  state_->script = std::move(behaviour);
}

void FakeWmiGuest::SetCommandHook(std::function<void(const Context&, const std::string&)> hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

void FakeWmiGuest::SetTime(std::optional<std::int64_t> unixSeconds, int utcOffsetMinutes) {
  std::lock_guard lock(state_->mu);
  state_->unixTime = unixSeconds;
  state_->utcOffsetMinutes = utcOffsetMinutes;
}

// Returns a copy taken under the lock, so the caller can read it while commands keep running.
std::vector<CommandRecord> FakeWmiGuest::Commands() const {
  std::lock_guard lock(state_->mu);
  return state_->commands;
}

std::vector<std::string> FakeWmiGuest::Problems() const {
  std::lock_guard lock(state_->mu);
  return state_->problems;
}

std::vector<std::string> FakeWmiGuest::GuestErrors() const {
  std::lock_guard lock(state_->mu);
  return state_->guestErrors;
}

std::vector<ScriptRun> FakeWmiGuest::ScriptRuns() const {
  std::lock_guard lock(state_->mu);
  return state_->runs;
}

bool FakeWmiGuest::KeyExists(const std::string& keyPath) const {
  std::lock_guard lock(state_->mu);
  return state_->FindKey(keyPath) != nullptr;
}

bool FakeWmiGuest::KeyVolatile(const std::string& keyPath) const {
  std::lock_guard lock(state_->mu);
  const State::Key* k = state_->FindKey(keyPath);
  return k && k->isVolatile;
}

Access FakeWmiGuest::KeyAccess(const std::string& keyPath) const {
  std::lock_guard lock(state_->mu);
  const State::Key* k = state_->FindKey(keyPath);
  return k ? k->access : Access{};
}

std::optional<RegValue> FakeWmiGuest::Value(const std::string& keyPath,
                                            const std::string& name) const {
  std::lock_guard lock(state_->mu);
  const RegValue* v = state_->FindValue(keyPath, name);
  if (!v) return std::nullopt;
  return *v;
}

std::vector<std::string> FakeWmiGuest::ValueNames(const std::string& keyPath) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  if (const State::Key* k = state_->FindKey(keyPath)) {
    for (const auto& [n, v] : k->values) out.push_back(n);
  }
  return out;
}

bool FakeWmiGuest::PathExists(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  return state_->FindPath(path) != nullptr;
}

std::optional<std::string> FakeWmiGuest::FileContent(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  const State::Node* n = state_->FindPath(path);
  if (!n || n->dir) return std::nullopt;
  return n->data;
}

Access FakeWmiGuest::PathAccess(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  const State::Node* n = state_->FindPath(path);
  return n ? n->access : Access{};
}

// Paths at every depth below the root, not counting the root itself.
std::vector<std::string> FakeWmiGuest::PathsBelow(const std::string& root) const {
  std::lock_guard lock(state_->mu);
  std::string prefix = Fold(internal::CleanPath(root));
  if (prefix.back() != '\\') prefix += "\\";
  std::vector<std::string> out;
  for (auto it = state_->files.lower_bound(prefix); it != state_->files.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->second.path);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The JSON description

namespace {

Error Bad(std::string_view where, std::string_view what) { return Errorf("%s: %s", where, what); }

// A number without ., e or E becomes an int64, and one outside the int64 range is rejected. Other
// numbers become doubles. For example, 42 gives the integer 42 and 4.2e1 gives the double 42.0.
Result<client::Scalar> ScalarFromJSON(const JsonValue& v, std::string_view where) {
  switch (v.Kind()) {
    case JsonKind::kNull:
      return client::Scalar();
    case JsonKind::kBool:
      return client::Scalar(v.AsBool());
    case JsonKind::kString:
      return client::Scalar(v.Text());
    case JsonKind::kNumber: {
      const std::string& t = v.Text();
      if (t.find_first_of(".eE") == std::string::npos) {
        try {
          return client::Scalar(static_cast<std::int64_t>(std::stoll(t)));
        } catch (...) {
          return Bad(where, "integer out of range (write large numbers as texts, as WMI does)");
        }
      }
      return client::Scalar(std::stod(t));
    }
    default:
      return Bad(where, "a value must be null, a boolean, a number, a text or a list");
  }
}

// A list becomes an array of scalars. A nested list or an object inside it is rejected by
// ScalarFromJSON's default branch.
Result<client::Variant> VariantFromJSON(const JsonValue& v, std::string_view where) {
  if (v.Kind() == JsonKind::kArray) {
    std::vector<client::Scalar> items;
    for (const JsonValue& item : v.Items()) {
      auto s = ScalarFromJSON(item, where);
      if (!s) return s.error();
      items.push_back(std::move(*s));
    }
    return client::Variant(std::move(items));
  }
  auto s = ScalarFromJSON(v, where);
  if (!s) return s.error();
  client::Variant out;
  std::visit([&](auto& x) { out = client::Variant(std::move(x)); }, *s);
  return out;
}

// Accepts only a JSON integer that fits in an int.
Result<int> IntOf(const JsonValue* v, std::string_view where) {
  if (v->Kind() != JsonKind::kNumber || v->Text().find_first_of(".eE") != std::string::npos) {
    return Bad(where, "must be an integer");
  }
  try {
    return std::stoi(v->Text());
  } catch (...) {
    return Bad(where, "integer out of range");
  }
}

Result<bool> BoolOf(const JsonValue* v, std::string_view where) {
  if (v->Kind() != JsonKind::kBool) return Bad(where, "must be true or false");
  return v->AsBool();
}

Result<std::string> TextOf(const JsonValue* v, std::string_view where) {
  if (v->Kind() != JsonKind::kString) return Bad(where, "must be a text");
  return v->Text();
}

// Rejects anything that is not an object and any unknown member, so a misspelled member is an
// error instead of being ignored.
Status CheckMembers(const JsonValue& obj, std::string_view where,
                    std::initializer_list<std::string_view> known) {
  if (obj.Kind() != JsonKind::kObject) return Bad(where, "must be an object");
  for (const JsonMember& m : obj.Members()) {
    if (std::find(known.begin(), known.end(), m.key) == known.end()) {
      return Bad(where, Sprintf("unknown member %q", m.key));
    }
  }
  return {};
}

// An absent optional member gives an empty string, so absent and "" cannot be told apart.
Result<std::string> TextMember(const JsonValue& obj, std::string_view name, std::string_view where,
                               bool required) {
  const JsonValue* v = obj.Find(name);
  if (!v) {
    if (required) return Bad(where, Sprintf("member %q is required", name));
    return std::string();
  }
  if (v->Kind() != JsonKind::kString) return Bad(where, Sprintf("%q must be a text", name));
  return v->Text();
}

// A class is either a list of instances or an object with properties, instances and nullResult. An
// object without instances declares the class with no rows. Error locations read like
// namespaces.NS.CLASS[0].Prop.
Status LoadClass(FakeWmiGuest& g, const std::string& ns, const std::string& cls, const JsonValue& v,
                 const std::string& where) {
  const JsonValue* instances = &v;
  if (v.Kind() == JsonKind::kObject) {
    if (auto st = CheckMembers(v, where, {"properties", "instances", "nullResult"}); !st) return st;
    std::vector<std::string> props;
    if (const JsonValue* p = v.Find("properties")) {
      if (p->Kind() != JsonKind::kArray) return Bad(where, "properties must be a list");
      for (const JsonValue& name : p->Items()) {
        if (name.Kind() != JsonKind::kString) return Bad(where, "properties must be texts");
        props.push_back(name.Text());
      }
    }
    g.AddClass(ns, cls, std::move(props));
    if (const JsonValue* n = v.Find("nullResult")) {
      auto b = BoolOf(n, where + ".nullResult");
      if (!b) return b.error();
      g.SetNullResult(ns, cls, *b);
    }
    instances = v.Find("instances");
    if (!instances) return {};
  } else {
    g.AddClass(ns, cls, {});
  }
  if (instances->Kind() != JsonKind::kArray) {
    return Bad(where, "a class is a list of instances or an object with \"instances\"");
  }
  for (size_t i = 0; i < instances->Items().size(); ++i) {
    const JsonValue& inst = instances->Items()[i];
    std::string at = Sprintf("%s[%d]", where, i);
    if (inst.Kind() != JsonKind::kObject) return Bad(at, "an instance must be an object");
    std::vector<std::pair<std::string, client::Variant>> values;
    for (const JsonMember& m : inst.Members()) {
      auto var = VariantFromJSON(m.value, at + "." + m.key);
      if (!var) return var.error();
      values.emplace_back(m.key, std::move(*var));
    }
    g.AddInstance(ns, cls, std::move(values));
  }
  return {};
}

// Each member names a key path. A text value becomes REG_SZ, and {"binary": base64} becomes
// REG_BINARY.
Status LoadRegistry(FakeWmiGuest& g, const JsonValue& reg) {
  if (reg.Kind() != JsonKind::kObject) return Bad("registry", "must be an object");
  for (const JsonMember& key : reg.Members()) {
    std::string where = "registry." + key.key;
    if (key.value.Kind() != JsonKind::kObject)
      return Bad(where, "a key must be an object of values");
    g.CreateKey(key.key);
    for (const JsonMember& val : key.value.Members()) {
      std::string at = where + "." + val.key;
      if (val.value.Kind() == JsonKind::kString) {
        g.SetValue(key.key, val.key, RegValue{RegValue::Type::kString, val.value.Text()});
        continue;
      }
      if (val.value.Kind() == JsonKind::kObject) {
        if (auto st = CheckMembers(val.value, at, {"binary"}); !st) return st;
        auto b64 = TextMember(val.value, "binary", at, true);
        if (!b64) return b64.error();
        auto bytes = Base64Decode(*b64);
        if (!bytes) return Bad(at, bytes.error().Message());
        g.SetValue(key.key, val.key,
                   RegValue{RegValue::Type::kBinary, std::string(bytes->begin(), bytes->end())});
        continue;
      }
      return Bad(at, "a value is a text (REG_SZ) or {\"binary\": base64} (REG_BINARY)");
    }
  }
  return {};
}

// The helper lambdas keep only the first error but go on reading the remaining members. Members
// that are absent keep ScriptBehaviour's defaults, and an unknown cloud member returns at once.
Result<ScriptBehaviour> LoadBehaviour(const JsonValue& v) {
  if (auto st = CheckMembers(v, "script",
                             {"runSeconds", "zipUnavailable", "compressionFails", "administrator",
                              "firmware", "numaNodes", "psVersion", "bitLocker", "cloud"});
      !st) {
    return st.error();
  }
  ScriptBehaviour b;
  Error err;
  auto boolean = [&](std::string_view name, bool& out) {
    if (const JsonValue* m = v.Find(name)) {
      auto r = BoolOf(m, "script." + std::string(name));
      if (r)
        out = *r;
      else if (!err)
        err = r.error();
    }
  };
  auto integer = [&](std::string_view name, int& out) {
    if (const JsonValue* m = v.Find(name)) {
      auto r = IntOf(m, "script." + std::string(name));
      if (r)
        out = *r;
      else if (!err)
        err = r.error();
    }
  };
  auto text = [&](const JsonValue& obj, std::string_view name, std::string& out) {
    if (const JsonValue* m = obj.Find(name)) {
      auto r = TextOf(m, "script." + std::string(name));
      if (r)
        out = *r;
      else if (!err)
        err = r.error();
    }
  };
  boolean("zipUnavailable", b.zipUnavailable);
  boolean("compressionFails", b.compressionFails);
  boolean("administrator", b.administrator);
  boolean("bitLocker", b.bitLocker);
  integer("runSeconds", b.runSeconds);
  integer("numaNodes", b.numaNodes);
  text(v, "firmware", b.firmware);
  text(v, "psVersion", b.psVersion);
  if (const JsonValue* cloud = v.Find("cloud")) {
    if (auto st = CheckMembers(
            *cloud, "script.cloud",
            {"awsInstanceId", "awsIdentityDocument", "azureVmId", "velmoraId", "velmoraName"});
        !st) {
      return st.error();
    }
    text(*cloud, "awsInstanceId", b.awsInstanceId);
    text(*cloud, "awsIdentityDocument", b.awsIdentityDocument);
    text(*cloud, "azureVmId", b.azureVmId);
    text(*cloud, "velmoraId", b.velmoraId);
    text(*cloud, "velmoraName", b.velmoraName);
  }
  if (err) return err;
  return b;
}

// op is required and the other text members are optional. op must be one of the eight operations,
// and at least one outcome must be given. Without count, the Fault's default applies.
Result<Fault> LoadFault(const JsonValue& v, const std::string& where) {
  if (auto st = CheckMembers(v, where,
                             {"op", "namespace", "class", "key", "value", "step", "error",
                              "returnValue", "guestFailure", "count"});
      !st) {
    return st.error();
  }
  Fault f;
  auto text = [&](std::string_view name, std::string& out) -> Status {
    auto t = TextMember(v, name, where, name == "op");
    if (!t) return t.error();
    out = *t;
    return {};
  };
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"op", &f.op},
                           {"namespace", &f.nameSpace},
                           {"class", &f.className},
                           {"key", &f.key},
                           {"value", &f.value},
                           {"error", &f.error}}) {
    if (auto st = text(name, *out); !st) return st.error();
  }
  static const std::vector<std::string_view> kOps = {
      "connect", "query",      "SetBinaryValue", "GetBinaryValue",
      "EnumKey", "EnumValues", "GetStringValue", "CreateProcess"};
  if (std::find(kOps.begin(), kOps.end(), f.op) == kOps.end()) {
    return Bad(where, Sprintf("unknown op %q", f.op));
  }
  if (const JsonValue* s = v.Find("step")) {
    auto t = TextOf(s, where + ".step");
    if (!t) return t.error();
    // Step names are matched case-sensitively, as StepName spells them.
    f.step = ParseStep(*t);
    if (!f.step) return Bad(where, Sprintf("unknown step %q", *t));
  }
  if (const JsonValue* r = v.Find("returnValue")) {
    auto i = IntOf(r, where + ".returnValue");
    if (!i) return i.error();
    f.returnValue = *i;
  }
  if (const JsonValue* g = v.Find("guestFailure")) {
    auto b = BoolOf(g, where + ".guestFailure");
    if (!b) return b.error();
    f.guestFailure = *b;
  }
  if (const JsonValue* c = v.Find("count")) {
    auto i = IntOf(c, where + ".count");
    if (!i) return i.error();
    f.count = *i;
  }
  if (f.error.empty() && !f.returnValue && !f.guestFailure) {
    return Bad(where, "a fault needs \"error\", \"returnValue\" or \"guestFailure\"");
  }
  return f;
}

}  // namespace

// host, user and password are required. time is an RFC 3339 text, and the offset is in minutes.
Result<std::shared_ptr<FakeWmiGuest>> FakeWmiGuest::FromJSON(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return doc.error();
  if (auto st = CheckMembers(*doc, "guest",
                             {"description", "host", "user", "password", "time", "utcOffsetMinutes",
                              "namespaces", "registry", "script", "faults"});
      !st) {
    return st.error();
  }
  auto host = TextMember(*doc, "host", "guest", true);
  if (!host) return host.error();
  auto user = TextMember(*doc, "user", "guest", true);
  if (!user) return user.error();
  auto password = TextMember(*doc, "password", "guest", true);
  if (!password) return password.error();
  auto g = std::make_shared<FakeWmiGuest>(*host, *user, *password);

  std::optional<std::int64_t> unixTime;
  if (const JsonValue* t = doc->Find("time")) {
    auto text = TextOf(t, "guest.time");
    if (!text) return text.error();
    auto parsed = ParseRFC3339(*text);
    if (!parsed) return Bad("guest.time", parsed.error().Message());
    unixTime = parsed->Unix();
  }
  int offset = 0;
  if (const JsonValue* o = doc->Find("utcOffsetMinutes")) {
    auto i = IntOf(o, "guest.utcOffsetMinutes");
    if (!i) return i.error();
    offset = *i;
  }
  g->SetTime(unixTime, offset);

  if (const JsonValue* nss = doc->Find("namespaces")) {
    if (nss->Kind() != JsonKind::kObject) return Bad("namespaces", "must be an object");
    // A description that lists namespaces names all of them.
    g->RemoveNamespace("Root\\StandardCimv2");
    // Only the second default namespace is removed. root\cimv2 from the constructor stays whether
    // or not it is listed.
    for (const JsonMember& ns : nss->Members()) {
      g->AddNamespace(ns.key);
      if (ns.value.Kind() != JsonKind::kObject) {
        return Bad("namespaces." + ns.key, "a namespace is an object of classes");
      }
      for (const JsonMember& cls : ns.value.Members()) {
        if (auto st =
                LoadClass(*g, ns.key, cls.key, cls.value, "namespaces." + ns.key + "." + cls.key);
            !st) {
          return st.error();
        }
      }
    }
  }
  if (const JsonValue* reg = doc->Find("registry")) {
    if (auto st = LoadRegistry(*g, *reg); !st) return st.error();
  }
  if (const JsonValue* sc = doc->Find("script")) {
    auto b = LoadBehaviour(*sc);
    if (!b) return b.error();
    g->SetScriptBehaviour(std::move(*b));
  }
  if (const JsonValue* faults = doc->Find("faults")) {
    if (faults->Kind() != JsonKind::kArray) return Bad("faults", "must be a list");
    for (size_t i = 0; i < faults->Items().size(); ++i) {
      auto f = LoadFault(faults->Items()[i], Sprintf("faults[%d]", i));
      if (!f) return f.error();
      g->AddFault(std::move(*f));
    }
  }
  return g;
}

Result<std::shared_ptr<FakeWmiGuest>> LoadFakeWmiGuest(const std::string& path) {
  // Read in binary mode so the text reaches the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("reading fake guest %q: cannot open the file", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto g = FakeWmiGuest::FromJSON(ss.str());
  if (!g) return Errorf("reading fake guest %q: %w", path, g.error());
  return g;
}

}  // namespace kavet::wmi::testing
