// kavet-dev ssh CONN STEP...: runs steps in order on one built-in SSH client.
//   CONN: --host H [--port N] --user U, then --password-env VAR and/or --key FILE
//         [--passphrase-env VAR]; [--proxy HOST:PORT] [--connect-timeout DUR]
//         [--scp-timeout DUR] (default 300s).
//   STEP: --run CMD | --put LOCAL=REMOTE | --get REMOTE=LOCAL | --reconnect;
//         --mode MODE (default 0644) applies to the puts after it.
// One "step" line per step (connect first); a failed step ends the run. The host-key record
// lives in the --app-dir folder.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

// One queued action. For run, a is the command. For put, a is the local path and b the remote
// path. For get, a is the remote path and b the local path. mode is filled only for put, from the
// latest --mode seen before it.
struct Step {
  std::string op;  // run, put, get, reconnect
  std::string a, b;
  std::string mode;
};

// Splits at the first '=', so "x=y=z" gives "x" and "y=z". Either side being empty, as in "=b" or
// "a=", is a usage error.
std::pair<std::string, std::string> SplitPair(std::string_view flag, const std::string& v) {
  size_t eq = v.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
    throw UsageError(Sprintf("--%s needs FROM=TO, got %q", flag, v));
  }
  return {v.substr(0, eq), v.substr(eq + 1)};
}

// The array is attached to every step line, successful ones included. It lists whatever ErrorKinds
// reports for the step's error.
JsonValue Kinds(const Error& err) {
  JsonValue kinds = JsonValue::Array();
  for (std::string& k : ErrorKinds(err)) kinds.Append(JsonValue::String(std::move(k)));
  return kinds;
}

// Each null pointer becomes a JSON null. So stdout and stderr carry text only for run steps, and
// bytes only for put and get.
void EmitStep(Driver& d, const std::string& op, const Status& st, const std::string* out,
              const std::string* errout, const int64_t* bytes) {
  Error err = st.err();
  d.Emit(JsonValue::Object({
      {"type", JsonValue::String("step")},
      {"op", JsonValue::String(op)},
      {"ok", JsonValue::Bool(st.has_value())},
      {"stdout", out ? JsonValue::String(*out) : JsonValue()},
      {"stderr", errout ? JsonValue::String(*errout) : JsonValue()},
      {"bytes", bytes ? JsonValue::Int(*bytes) : JsonValue()},
      {"error", err ? JsonValue::String(err.Message()) : JsonValue()},
      {"kinds", Kinds(err)},
  }));
}

}  // namespace

// All steps are parsed before any connection is made. A malformed --put or --get therefore fails
// as a usage error with nothing sent to the host.
int RunSSH(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("ssh takes no positional arguments");
  auto host = a.Get("host");
  if (!host || host->empty()) throw UsageError("--host is required");
  auto user = a.Get("user");
  if (!user || user->empty()) throw UsageError("--user is required");
  const int64_t port = a.GetInt("port").value_or(22);
  if (port < 1 || port > 65535) throw UsageError("--port must be 1 to 65535");
  std::optional<std::string> password = d.SecretFromEnv(a, "password-env");
  std::optional<std::string> passphrase = d.SecretFromEnv(a, "passphrase-env");
  // A passphrase is only passed on together with a key, so giving one alone is refused.
  if (passphrase && !a.Has("key")) throw UsageError("--passphrase-env needs --key");
  Bytes key;
  if (auto file = a.Get("key")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) throw UsageError(Sprintf("--key: cannot read %s", *file));
    key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Zero is the default and is handed to the client as is.
  const Duration connect_timeout = DurationFlagOr(a, "connect-timeout", Duration::zero());
  const Duration scp_timeout = DurationFlagOr(a, "scp-timeout", std::chrono::seconds(300));

  std::vector<Step> steps;
  // Flags are read in the order given. With "--mode 0755 --put a=b --put c=d" both puts get 0755,
  // and a --mode after the last put changes nothing.
  std::string mode = "0644";
  for (const auto& [name, value] : a.flags) {
    if (name == "mode") {
      mode = value;
    } else if (name == "run") {
      steps.push_back({"run", value, "", ""});
    } else if (name == "put") {
      auto [local, remote] = SplitPair(name, value);
      steps.push_back({"put", local, remote, mode});
    } else if (name == "get") {
      auto [remote, local] = SplitPair(name, value);
      steps.push_back({"get", remote, local, ""});
    } else if (name == "reconnect") {
      steps.push_back({"reconnect", "", "", ""});
    }
  }

  // Set before the client is built, so the host-key record is read from and written to the
  // --app-dir folder.
  embedded::SetApplicationFolder(d.AppDir());
  std::vector<embedded::Option> opts = {
      embedded::ServerPort(static_cast<int>(port)), embedded::Username(*user),
      embedded::ProxyAddress(a.Get("proxy").value_or("")), embedded::SCPTimeout(scp_timeout),
      embedded::ConnectionTimeout(connect_timeout)};
  if (password) opts.push_back(embedded::Password(*password));
  if (!key.empty()) {
    opts.push_back(embedded::PrivateKey(key));
    // When a key is given without --passphrase-env, an empty passphrase is passed.
    opts.push_back(embedded::Passphrase(passphrase.value_or("")));
  }

  const Context& ctx = d.ctx();
  std::unique_ptr<embedded::Client> client = embedded::NewClient(*host, opts);
  // Every call emits its own "connect" line. The first connect and each --reconnect therefore each
  // add one line.
  auto connect = [&]() -> Status {
    Status st = client->Connect(ctx);
    EmitStep(d, "connect", st, nullptr, nullptr, nullptr);
    return st;
  };
  Status st = connect();
  for (const Step& s : steps) {
    // The first failed step stops the loop, and its status is what Finish reports.
    if (!st) break;
    if (s.op == "run") {
      client::RunResult r = client->RunCommand(ctx, s.a);
      st = r.Err;
      EmitStep(d, "run", st, &r.Stdout, &r.Stderr, nullptr);
    } else if (s.op == "put") {
      std::ifstream in(s.a, std::ios::binary);
      int64_t bytes = 0;
      if (!in) {
        st = Errorf("opening %s: cannot read the file", s.a);
      } else {
        // The size comes from seeking to the end and back before the upload. It is reported even
        // if the upload fails, and stays 0 when the file cannot be opened.
        in.seekg(0, std::ios::end);
        bytes = static_cast<int64_t>(in.tellg());
        in.seekg(0);
        st = client->UploadFile(ctx, in, s.b, s.mode);
      }
      EmitStep(d, "put", st, nullptr, nullptr, &bytes);
    } else if (s.op == "get") {
      // The whole download is buffered in memory. A failed download therefore never creates or
      // truncates the local file.
      std::ostringstream buf;
      st = client->DownloadFile(ctx, s.a, buf);
      // Counts whatever arrived, even when the download failed.
      int64_t bytes = static_cast<int64_t>(buf.str().size());
      if (st) {
        std::ofstream out(s.b, std::ios::binary | std::ios::trunc);
        out << buf.str();
        out.close();
        // The check comes after close() so that a failed final flush also counts as a failed step.
        if (!out) st = Errorf("writing %s failed", s.b);
      }
      EmitStep(d, "get", st, nullptr, nullptr, &bytes);
    } else if (s.op == "reconnect") {
      (void)client->Close();
      client = embedded::NewClient(*host, opts);
      st = connect();
    }
  }
  (void)client->Close();
  return d.Finish(st);
}

}  // namespace kavet::dev
