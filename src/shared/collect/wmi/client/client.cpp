// The WMI client over a session layer: the query, registry and process rules and their texts.
#include "shared/collect/wmi/client/client.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "base/format.h"
#include "logging/applogger/applogger.h"

namespace kavet::client {
namespace {

// These are the keys of services_: Connect requires cimv2 and only tries StandardCimv2.
constexpr const char* kCimV2 = "root\\cimv2";
constexpr const char* kStandardCimV2 = "Root\\StandardCimv2";

// An empty alternative gives "", a bool gives "true" or "false", a string is returned as is, and a
// number is formatted with %v.
std::string ScalarText(const Scalar& s) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return Sprintf("%v", x);
        }
      },
      s);
}

// Text of a Win32_Process.Create return value.
std::string ProcessCreateText(std::int32_t code) {
  // Unlisted codes give an empty text, so the error message then ends after the number.
  switch (code) {
    case 2:
      return "Access denied";
    case 3:
      return "Insufficient privilege";
    case 8:
      return "Unknown failure";
    case 9:
      return "Path not found";
    case 21:
      return "Invalid parameter";
    default:
      return "";
  }
}

// The ended context's cause, checked before every call to the guest.
Error Ended(const Context& ctx) { return ctx.IsDone() ? ctx.Cause() : Error(); }

// Exponential back-off of the process wait: 1 s doubling up to 10 s, each wait drawn within
// ±50 %; after 600 s it keeps waiting at the longest interval (every caller's context ends
// sooner).
class BackOff {
 public:
  // The wait is drawn before the interval doubles and is capped at 10: the intervals run 1, 2, 4,
  // 8, 10, 10 s, so the waits fall in 0.5–1.5, 1–3, 2–6, 4–12 and then 5–15 s.
  Duration Next() {
    using namespace std::chrono;
    std::uniform_real_distribution<double> dist(0.5 * current_, 1.5 * current_);
    double secs = dist(rng_);
    current_ = std::min(current_ * 2.0, 10.0);
    return duration_cast<Duration>(duration<double>(secs));
  }

 private:
  double current_ = 1.0;
  // Each BackOff takes its own seed from random_device, so separate waits draw different
  // sequences.
  std::mt19937 rng_{std::random_device{}()};
};

// Names are joined with commas and no spaces: {"Name","Version"} gives "Name,Version".
std::string JoinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += fields[i];
  }
  return out;
}

// A non-array variant gives an empty list rather than an error; callers that must tell the two
// apart check IsArray first.
std::vector<std::string> TextArray(const Variant& v) {
  std::vector<std::string> out;
  if (const auto* a = v.Array()) {
    for (const Scalar& s : *a) out.push_back(ScalarText(s));
  }
  return out;
}

class WmiClient final : public contract::Client {
 public:
  // Only stores the credentials; nothing is contacted until Connect.
  WmiClient(std::string host, std::string user, std::string pass)
      : host_(std::move(host)), user_(std::move(user)), pass_(std::move(pass)) {}

  // A failed cimv2 connection fails the whole client. A failed StandardCimv2 connection is only
  // logged, and a later WMIObject query on that namespace returns "namespace not found".
  Status Connect(const Context& ctx, Locator& locator) {
    auto cim = locator.ConnectServer(ctx, host_, kCimV2, user_, pass_);
    if (!cim) return contract::MakeConnectionError(cim.error());
    services_[kCimV2] = std::move(*cim);
    auto std = locator.ConnectServer(ctx, host_, kStandardCimV2, user_, pass_);
    if (!std) {
      applogger::FromContextOrDiscard(ctx)
          .WithName("wmi-remote")
          .Warning("Failed to connect to Standard CIMv2 namespace", "target", host_, "error",
                   std.error());
    } else {
      services_[kStandardCimV2] = std::move(*std);
    }
    return {};
  }

  // After Close, cim() would throw std::out_of_range from at(), so no other method may be called
  // afterwards.
  void Close() override { services_.clear(); }

  Result<std::vector<std::uint8_t>> RetrieveTargetMachineRegistryKey(
      const Context& ctx, const std::string& keyPath, const std::string& valueName) override {
    // Checking the context before each guest call means a cancelled collection returns its cause
    // without another round trip.
    if (auto e = Ended(ctx)) return e;
    auto r = cim().GetBinaryValue(ctx, keyPath, valueName);
    if (!r) return r.error();
    if (r->ReturnValue != kRegSuccess) {
      return Errorf("Get registry value error (%v) %s", r->ReturnValue,
                    SystemErrorText(r->ReturnValue));
    }
    std::vector<std::uint8_t> out;
    // Each integer entry is cut to its low byte and other entries are skipped; a non-array result
    // gives an empty vector.
    if (const auto* a = r->Out.Array()) {
      out.reserve(a->size());
      for (const Scalar& s : *a) {
        if (const auto* i = std::get_if<std::int64_t>(&s))
          out.push_back(static_cast<std::uint8_t>(*i));
      }
    }
    return out;
  }

  Status RunOnMachine(const Context& ctx, const std::string& command) override {
    applogger::FromContextOrDiscard(ctx).Debug("Running command at wmiWaitProcess", "inputCommand",
                                               command);
    if (auto e = Ended(ctx)) return Errorf("Win32_Process::Create: %w", e);
    auto created = cim().CreateProcess(ctx, command);
    if (!created) return Errorf("Win32_Process::Create: %w", created.error());
    if (created->ReturnValue != 0) {
      return Errorf("Win32_Process.Create error (%v) %v", created->ReturnValue,
                    ProcessCreateText(created->ReturnValue));
    }
    // A zero pid leaves no process to poll, so it is refused.
    if (created->ProcessId == 0) return NewError("run command pid is 0");
    BackOff backoff;
    // The first tick comes at once; each wait starts after the check of the previous tick.
    for (;;) {
      if (auto e = Ended(ctx)) return e;
      if (!IsRunning(ctx, created->ProcessId)) return {};
      // A true result from WaitFor is taken to mean the context ended during the wait, and its
      // error is returned.
      if (ctx.WaitFor(backoff.Next())) return ctx.Err();
    }
  }

  Status SetTargetMachineRegistryKey(const Context& ctx, const std::string& keyPath,
                                     const std::string& valueName,
                                     const std::vector<std::uint8_t>& data) override {
    if (auto e = Ended(ctx)) return e;
    auto r = cim().SetBinaryValue(ctx, keyPath, valueName, data);
    if (!r) return r.error();
    if (r->ReturnValue != kRegSuccess) {
      return Errorf("Set registry value error (%v) %s", r->ReturnValue,
                    SystemErrorText(r->ReturnValue));
    }
    return {};
  }

  Result<bool> TargetMachineRegistryKeyExists(const Context& ctx,
                                              const std::string& keyPath) override {
    if (auto e = Ended(ctx)) return Errorf("Failed checking registry access: %w", e);
    auto r = cim().EnumKey(ctx, keyPath);
    if (!r) return Errorf("Failed checking registry access: %w", r.error());
    // Success means the key exists, and file-not-found or path-not-found means it does not. Any
    // other code, such as access denied, becomes an error with its system text.
    if (r->ReturnValue == kRegSuccess) return true;
    if (r->ReturnValue == kRegFileNotFound || r->ReturnValue == kRegPathNotFound) return false;
    return Errorf("Could not access registry. Error (%v) %s", r->ReturnValue,
                  SystemErrorText(r->ReturnValue));
  }

  Result<contract::Rows> InstalledApplicationsFromRegistry(
      const Context& ctx, const std::string& regKey,
      const std::vector<std::string>& fields) override {
    // The first row is the header of requested field names, and each subkey then adds one row in
    // the same column order.
    contract::Rows rows{fields};
    if (auto e = Ended(ctx))
      return Errorf("failed getting installed applications from key %q: %w", regKey, e);
    auto keys = cim().EnumKey(ctx, regKey);
    if (!keys) {
      return Errorf("failed getting installed applications from key %q: %w", regKey, keys.error());
    }
    if (keys->ReturnValue != 0) {
      return Errorf("failed getting installed applications from key %q: with code %d", regKey,
                    keys->ReturnValue);
    }
    if (!keys->Out.IsArray()) {
      return Errorf("StdRegProv.EnumKey returned unexpected variant type: %v, want array",
                    VariantTypeName(keys->Out));
    }
    // Each subkey is one application. Its value names are listed first so that only fields that
    // are present get read.
    for (const std::string& name : TextArray(keys->Out)) {
      std::string path = regKey + "\\" + name;
      if (auto e = Ended(ctx)) {
        return Errorf("failed getting installed applications data for app %q: %w", name, e);
      }
      auto values = cim().EnumValues(ctx, path);
      if (!values) {
        return Errorf("failed getting installed applications data for app %q: %w", name,
                      values.error());
      }
      if (values->ReturnValue != 0) {
        return Errorf("failed getting installed applications data for app %q: with code %d", name,
                      values->ReturnValue);
      }
      // A subkey whose value list is not an array adds no row.
      if (!values->Out.IsArray()) continue;
      std::vector<std::string> present = TextArray(values->Out);
      contract::Row row(fields.size());
      for (size_t i = 0; i < fields.size(); ++i) {
        // A missing field leaves its cell empty: with fields {"DisplayName","Publisher"} and only
        // DisplayName present, the row is {name, ""}.
        if (std::find(present.begin(), present.end(), fields[i]) == present.end()) continue;
        // StringValue gives "" on any failure, so an unreadable value also leaves the cell empty.
        row[i] = StringValue(ctx, path, fields[i]);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<contract::Rows> SQLServerFromRegistry(const Context& ctx,
                                               const std::string& keyPath) override {
    // Each value under "Instance Names\SQL" holds an instance id, and that id's Setup subkey holds
    // SKUName and Edition.
    std::string namesPath = keyPath + "\\Instance Names\\SQL";
    if (auto e = Ended(ctx)) {
      return Errorf("failed getting sql server instances from key %q: with error: %v", namesPath,
                    e);
    }
    auto names = cim().EnumValues(ctx, namesPath);
    if (!names) {
      return Errorf("failed getting sql server instances from key %q: with error: %v", namesPath,
                    names.error());
    }
    if (names->ReturnValue != 0) {
      return Errorf("failed getting sql server instances from key %q: with code: %v", namesPath,
                    names->ReturnValue);
    }
    if (!names->Out.IsArray()) {
      return Errorf("StdRegProv.EnumValues returned unexpected variant type: %v, want array",
                    VariantTypeName(names->Out));
    }
    contract::Rows rows{{"InstanceID", "SKUName", "Edition"}};
    for (const std::string& name : TextArray(names->Out)) {
      // Empty names and names whose id cannot be read are skipped rather than failing the whole
      // list.
      if (name.empty()) continue;
      std::string id = StringValue(ctx, namesPath, name);
      if (id.empty()) continue;
      std::string setup = keyPath + "\\" + id + "\\Setup";
      // The setup reads fail softly: an unreadable SKUName or Edition becomes an empty cell.
      rows.push_back({id, StringValue(ctx, setup, "SKUName"), StringValue(ctx, setup, "Edition")});
    }
    return rows;
  }

  Result<contract::Rows> WMIObject(const Context& ctx, const std::string& nameSpace,
                                   const std::string& className,
                                   const std::vector<std::string>& fields) override {
    // An empty field list is refused before any query text is built.
    if (fields.empty()) return NewError("no fields provided");
    std::string query = Sprintf("SELECT %s FROM %s", JoinFields(fields), className);
    // An empty namespace selects cimv2. Any other name must match a services_ key exactly,
    // including case.
    std::string ns = nameSpace.empty() ? kCimV2 : nameSpace;
    auto it = services_.find(ns);
    if (it == services_.end()) {
      return Errorf("error obtaining WMI service, cannot execute query %q: %w", query,
                    Errorf("namespace %q not found", ns));
    }
    if (auto e = Ended(ctx)) return Errorf("execQuery(%q, %q): %w", nameSpace, query, e);
    auto result = it->second->ExecQuery(ctx, query, className, fields);
    if (!result) return Errorf("execQuery(%q, %q): %w", nameSpace, query, result.error());
    // A result without a value gives Rows with no header, unlike a query that matches no
    // instances, which gives a header-only Rows.
    if (!result->has_value()) return contract::Rows{};
    contract::Rows rows{fields};
    for (const auto& instance : **result) {
      if (auto e = Ended(ctx)) {
        // On cancellation the rows built so far are discarded.
        return Errorf("value() for property %q failed: %w", fields.front(), e);
      }
      contract::Row row;
      row.reserve(fields.size());
      for (size_t i = 0; i < fields.size(); ++i) {
        // Instances shorter than the field list are padded with empty text, so every row has
        // exactly fields.size() cells.
        row.push_back(i < instance.size() ? VariantToString(instance[i]) : std::string());
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  // After a successful Connect, cimv2 is always present.
  Services& cim() { return *services_.at(kCimV2); }

  bool IsRunning(const Context& ctx, std::uint32_t pid) {
    // An ended context is reported as not running.
    if (Ended(ctx)) return false;
    return cim().IsProcessRunning(ctx, pid);
  }

  // GetStringValue's text, "" on any failure.
  std::string StringValue(const Context& ctx, const std::string& key, const std::string& name) {
    if (Ended(ctx)) return "";
    auto r = cim().GetStringValue(ctx, key, name);
    // A call failure, a non-zero return and a non-string value all give "".
    if (!r || r->ReturnValue != 0) return "";
    if (const auto* s = std::get_if<std::string>(&r->Out.v)) return *s;
    return "";
  }

  static std::string VariantTypeName(const Variant& v) {
    static const char* kNames[] = {"VT_NULL", "VT_BOOL", "VT_I8", "VT_R8", "VT_BSTR", "VT_ARRAY"};
    // The name is picked by the variant's alternative index, so this list relies on following the
    // order of Variant's alternatives.
    return kNames[v.v.index()];
  }

  std::string host_, user_, pass_;
  // Maps each namespace path to its connected service; only Connect fills it and Close empties it.
  std::map<std::string, std::unique_ptr<Services>> services_;
};

}  // namespace

// Array elements are joined with ';', so {1,2,3} gives "1;2;3". Any other alternative is converted
// to a Scalar and rendered by ScalarText.
std::string VariantToString(const Variant& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<Scalar>>) {
          std::string out;
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ';';
            out += ScalarText(x[i]);
          }
          return out;
        } else {
          return ScalarText(Scalar(x));
        }
      },
      value.v);
}

// Unlisted codes give an empty text, which callers append after the number.
std::string SystemErrorText(std::int32_t code) {
  switch (code) {
    case 0:
      return "The operation completed successfully.";
    case 1:
      return "Incorrect function.";
    case 2:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case 5:
      return "Access is denied.";
    case 6:
      return "The handle is invalid.";
    case 8:
      return "Not enough memory resources are available to process this command.";
    case 13:
      return "The data is invalid.";
    case 87:
      return "The parameter is incorrect.";
    case 234:
      return "More data is available.";
    case 1010:
      return "The configuration registry key is invalid.";
    case 1018:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default:
      return "";
  }
}

// A client is returned only after Connect succeeds, so every client it returns has the cimv2
// service.
Result<std::unique_ptr<contract::Client>> New(const Context& ctx, Locator& locator,
                                              const std::string& host, const std::string& user,
                                              const std::string& password) {
  auto c = std::make_unique<WmiClient>(host, user, password);
  if (auto s = c->Connect(ctx, locator); !s) return s.error();
  return std::unique_ptr<contract::Client>(std::move(c));
}

// The lambda holds a shared_ptr copy, so the locator lives as long as the factory.
contract::ClientFactory FactoryFor(std::shared_ptr<Locator> locator) {
  return
      [locator](const Context& ctx, const std::string& host, const std::string& user,
                const std::string& password) { return New(ctx, *locator, host, user, password); };
}

}  // namespace kavet::client
