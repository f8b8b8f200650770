// kavet-dev: a test and benchmark driver that runs one capability of the program from the
// shell. Conventions every subcommand keeps:
// - `kavet-dev SUBCOMMAND [FLAGS] [ARGS]`; flags are `--name VALUE` or `--name=VALUE`; boolean
//   flags (declared per command) take no value.
// - Global flags: --app-dir DIR (default: a fresh temporary folder removed at exit), --log FILE
//   (the application log), --verbosity N (0-3), --timeout DUR (Go duration text), and the
//   boolean --service-store (store subcommands open the store of --app-dir as the service does:
//   db/db.sqlite under the account's master key; without it the driver's own db.sqlite with
//   db.key beside it).
// - Standard output holds JSON lines only, one compact object with "type" each; the last line
//   is always the result: {"type":"result","ok":..., <extra members>, "error":..., "kinds":[...]}.
// - Exit 0 when ok, 1 when the operation failed, 2 for a usage error (text on stderr only).
// - Secrets come only from --password-env VAR, --key FILE and --passphrase-env VAR.
//
// Adding a subcommand: write tools/kavet-dev/cmd_NAME.cpp with a function
//   int RunNAME(Driver& d, const Args& a);
// declare it and add one row to kCommands in commands.cpp (its value and boolean flags), and
// add the file and its libraries to tools/kavet-dev/CMakeLists.txt. Check the arguments first
// (throw UsageError before printing anything), then do the work and end with d.Finish(...).
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kavet::dev {

// Thrown for bad arguments: the message goes to stderr and the exit status is 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Args {
 public:
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> flags;  // name without "--", in order

  bool Has(std::string_view name) const;
  // The last value given for the flag.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value given for the flag, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  // The flag's value as an integer; UsageError when it is not one.
  std::optional<int64_t> GetInt(std::string_view name) const;
};

class Driver {
 public:
  // The context of the run: logger, reporter (report lines), analytics collector (event
  // lines, printed as they happen), the timeout.
  const Context& ctx() const { return ctx_; }
  const std::string& AppDir() const { return app_dir_; }
  int Verbosity() const { return verbosity_; }
  bool ServiceStore() const { return service_store_; }

  // Writes one JSON line (an object with "type").
  void Emit(const JsonValue& obj);
  void EmitRaw(std::string_view json_line);
  // Writes bytes to stdout as they are (only the `script` subcommand does).
  void WriteBytes(std::string_view bytes);

  // Prints the result line and returns the exit status: 0 when st is ok, else 1.
  // `extra` members (an object, or null) come between "ok" and "error".
  int Finish(const Status& st, const JsonValue& extra = JsonValue());

  // The value of the environment variable the flag names (for --password-env and the like).
  // UsageError when the flag names no set variable.
  std::optional<std::string> SecretFromEnv(const Args& a, std::string_view flag) const;

  // internal
  void Setup(Context ctx, std::string app_dir, int verbosity) {
    ctx_ = std::move(ctx);
    app_dir_ = std::move(app_dir);
    verbosity_ = verbosity;
  }
  void SetServiceStore(bool on) { service_store_ = on; }

 private:
  std::mutex out_mu_;
  Context ctx_;
  std::string app_dir_;
  int verbosity_ = 0;
  bool service_store_ = false;
};

// The names of the error kinds found in err's chain, in the driver's fixed order.
std::vector<std::string> ErrorKinds(const Error& err);

using CommandFn = int (*)(Driver&, const Args&);
struct Command {
  std::string_view name;
  CommandFn run;
  std::initializer_list<std::string_view> value_flags;
  std::initializer_list<std::string_view> bool_flags;
};
std::span<const Command> Commands();

// One kind the driver can name: its name and a test on an error chain.
struct ErrorKind {
  std::string_view name;
  bool (*test)(const Error&);
};
std::span<const ErrorKind> ErrorKindTable();

// Shared set-up that several commands need: the program's start-up registration.
void EnsureRegistered();

}  // namespace kavet::dev
