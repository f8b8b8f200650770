/*
 * Runs one kavet-dev subcommand. main finds the command's row in the table, lets Parse turn argv
 * into Args, and builds a Context with a logger, a LineReporter and an analytics collector, all
 * writing through the Driver. Each stdout line is one JSON object with a "type", and a command
 * ends with Finish, which writes the "result" line. Exit codes are 0 for success, 1 for a failed
 * result and 2 for a usage error. Without --app-dir, a temporary app folder is created and then
 * removed when the command returns.
 */
#include "tools/kavet-dev/driver.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/format.h"
#include "base/time.h"
#include "logging/applogger/applogger.h"
#include "logging/filelogger/filelogger.h"
#include "logging/filelogger/rotating_writer.h"
#include "reporter/reporter.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"

namespace kavet::dev {
namespace {

// An exception that escaped a command: a programming error, reported as a failed result.
class ProgrammingError : public MessageError {
 public:
  using MessageError::MessageError;
};

std::string Encode(const JsonValue& v) {
  JsonWriter w;
  w.Value(v);
  return w.Take();
}

// Reporter messages as {"type":"report","level":...,"msg":...} lines.
class LineReporter final : public reporter::Reporter {
 public:
  // Keeps a raw pointer; main declares the Driver before building the Context that holds this
  // reporter, so the Driver outlives every report.
  explicit LineReporter(Driver* d) : d_(d) {}
  void Error(std::string_view m) const override { Line("error", m); }
  void Info(std::string_view m) const override { Line("info", m); }
  void PlainText(std::string_view m) const override { Line("plaintext", m); }
  void Raw(std::string_view m) const override { Line("raw", m); }
  void Success(std::string_view m) const override { Line("success", m); }
  void Warning(std::string_view m) const override { Line("warning", m); }
  // Drops the logger and returns a reporter on the same Driver, so reporter output stays on stdout
  // whatever logger is attached.
  reporter::ReporterPtr WithLogger(const applogger::Logger&) const override {
    return std::make_shared<LineReporter>(d_);
  }

 private:
  void Line(std::string_view level, std::string_view msg) const {
    d_->Emit(JsonValue::Object({{"type", JsonValue::String("report")},
                                {"level", JsonValue::String(std::string(level))},
                                {"msg", JsonValue::String(std::string(msg))}}));
  }
  Driver* d_;
};

// An analytics event as {"type":"event","name":...,"params":{...}}.
JsonValue EventLine(const van4::Event& e) {
  // Each parameter alternative maps to the matching JSON kind, and a double goes through
  // JsonWriter::Double. If that write fails, the key is still added with a default JsonValue, the
  // same value Finish writes for "error" on success.
  JsonValue params = JsonValue::Object();
  for (const auto& [key, value] : e.Params) {
    JsonValue v;
    if (const auto* i = std::get_if<int64_t>(&value)) {
      v = JsonValue::Int(*i);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      v = JsonValue::String(*s);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      v = JsonValue::Bool(*b);
    } else if (const auto* f = std::get_if<double>(&value)) {
      JsonWriter w;
      w.Double(*f);
      if (!w.Failed()) v = JsonValue::Number(w.Take());
    }
    params.Add(key, std::move(v));
  }
  return JsonValue::Object({{"type", JsonValue::String("event")},
                            {"name", JsonValue::String(e.Name)},
                            {"params", std::move(params)}});
}

// Searches Commands(), which excludes the empty placeholder row, so an empty argv[1] gives nullptr
// and main prints usage.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool Contains(std::initializer_list<std::string_view> list, std::string_view name) {
  for (std::string_view n : list) {
    if (n == name) return true;
  }
  return false;
}

bool IsGlobalFlag(std::string_view name) {
  return name == "app-dir" || name == "log" || name == "verbosity" || name == "timeout";
}

bool IsGlobalBoolFlag(std::string_view name) { return name == "service-store"; }

// Starts at argv[2], past the program and subcommand names. A bare "--" makes everything after it
// positional, and single-dash arguments are positional too. A name in the row's bool_flags is
// checked first and rejects "=value". Otherwise "--out=a" and "--out a" both give ("out","a"). The
// next argv is taken verbatim, so "--out --store" sets out to "--store". Repeated flags are all
// kept in order.
Args Parse(const Command& cmd, int argc, char** argv) {
  Args a;
  bool only_positional = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (only_positional || !arg.starts_with("--")) {
      a.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    std::string_view body = arg.substr(2);
    std::string name(body.substr(0, body.find('=')));
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) value = body.substr(eq + 1);
    if (Contains(cmd.bool_flags, name) || IsGlobalBoolFlag(name)) {
      if (value) throw UsageError(Sprintf("flag --%s takes no value", name));
      a.flags.emplace_back(name, "true");
      continue;
    }
    if (!Contains(cmd.value_flags, name) && !IsGlobalFlag(name)) {
      throw UsageError(Sprintf("unknown flag --%s for %s", name, cmd.name));
    }
    if (!value) {
      if (i + 1 >= argc) throw UsageError(Sprintf("flag --%s needs a value", name));
      value = argv[++i];
    }
    a.flags.emplace_back(std::move(name), std::move(*value));
  }
  return a;
}

void PrintUsage() {
  std::cerr << "usage: kavet-dev SUBCOMMAND [FLAGS] [ARGS]\nsubcommands:";
  for (const Command& c : Commands()) std::cerr << ' ' << c.name;
  std::cerr << "\nglobal flags: --app-dir DIR --log FILE --verbosity N --timeout DUR "
               "--service-store\n";
}

}  // namespace

bool Args::Has(std::string_view name) const { return Get(name).has_value(); }

// Scans every flag and keeps the last match, so "--out a --out b" gives "b" while GetAll gives
// both values.
std::optional<std::string> Args::Get(std::string_view name) const {
  std::optional<std::string> v;
  for (const auto& [n, val] : flags) {
    if (n == name) v = val;
  }
  return v;
}

std::vector<std::string> Args::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, val] : flags) {
    if (n == name) out.push_back(val);
  }
  return out;
}

// Uses strtoll in base 10 with errno cleared. Empty text, trailing characters ("12x") and
// out-of-range values throw UsageError, which main turns into exit code 2.
std::optional<int64_t> Args::GetInt(std::string_view name) const {
  std::optional<std::string> v = Get(name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v->c_str(), &end, 10);
  if (v->empty() || *end != '\0' || errno == ERANGE) {
    throw UsageError(Sprintf("flag --%s: %q is not an integer", name, *v));
  }
  return n;
}

void Driver::Emit(const JsonValue& obj) { EmitRaw(Encode(obj)); }

// The lock keeps lines from different threads, such as the command hook and analytics events, from
// interleaving. The flush sends each line to a reading process as soon as it is written.
void Driver::EmitRaw(std::string_view json_line) {
  std::lock_guard lock(out_mu_);
  std::fwrite(json_line.data(), 1, json_line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Driver::WriteBytes(std::string_view bytes) {
  std::lock_guard lock(out_mu_);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

// Writes the keys in this order: type, ok, the extra object's members, then error and kinds.
// "error" is a default JsonValue on success. A failure returns 1, for example the test's
// access-denied collection with kinds ["ConnectionError"].
int Driver::Finish(const Status& st, const JsonValue& extra) {
  JsonValue line = JsonValue::Object(
      {{"type", JsonValue::String("result")}, {"ok", JsonValue::Bool(st.has_value())}});
  if (extra.Kind() == JsonKind::kObject) {
    for (const JsonMember& m : extra.Members()) line.Add(m.key, m.value);
  }
  Error err = st.err();
  line.Add("error", err ? JsonValue::String(err.Message()) : JsonValue());
  JsonValue kinds = JsonValue::Array();
  for (std::string& k : ErrorKinds(err)) kinds.Append(JsonValue::String(std::move(k)));
  line.Add("kinds", std::move(kinds));
  Emit(line);
  return st ? 0 : 1;
}

// The flag names an environment variable, never the secret itself. An unset variable is a usage
// error, while a variable that is set but empty gives "".
std::optional<std::string> Driver::SecretFromEnv(const Args& a, std::string_view flag) const {
  std::optional<std::string> var = a.Get(flag);
  if (!var) return std::nullopt;
  const char* v = std::getenv(var->c_str());
  if (v == nullptr) throw UsageError(Sprintf("--%s: environment variable %s is not set", flag, *var));
  return std::string(v);
}

// Returns an empty list for no error. Otherwise it lists every matching table kind in order,
// followed by ProgrammingError for exceptions that escaped a command.
std::vector<std::string> ErrorKinds(const Error& err) {
  std::vector<std::string> out;
  if (!err) return out;
  for (const ErrorKind& k : ErrorKindTable()) {
    if (k.test(err)) out.emplace_back(k.name);
  }
  if (Is<ProgrammingError>(err)) out.emplace_back("ProgrammingError");
  return out;
}

}  // namespace kavet::dev

int main(int argc, char** argv) {
  using namespace kavet;
  using namespace kavet::dev;
  if (argc < 2) {
    PrintUsage();
    return 2;
  }
  const Command* cmd = FindCommand(argv[1]);
  if (cmd == nullptr) {
    std::cerr << "kavet-dev: unknown subcommand " << argv[1] << "\n";
    PrintUsage();
    return 2;
  }
  Driver d;
  Args args;
  std::string tmp_dir;
  std::vector<std::shared_ptr<filelogger::Closer>> closers;
  int rc = 0;
  try {
    args = Parse(*cmd, argc, argv);
    int verbosity = static_cast<int>(args.GetInt("verbosity").value_or(0));
    if (verbosity < 0 || verbosity > 3) throw UsageError("--verbosity must be 0 to 3");
    std::optional<Duration> timeout;
    if (auto t = args.Get("timeout")) {
      auto parsed = ParseDuration(*t);
      if (!parsed) throw UsageError(Sprintf("--timeout: %v", parsed.error()));
      timeout = *parsed;
    }
    std::string app_dir;
    if (auto dir = args.Get("app-dir")) {
      app_dir = *dir;
    } else {
      // mkdtemp fills in the XXXXXX in place. Only this branch sets tmp_dir, so cleanup removes
      // just a folder this process created, never a folder given with --app-dir.
      std::string tmpl = (std::filesystem::temp_directory_path() / "kavet-dev-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) throw UsageError("cannot create a temporary folder");
      app_dir = tmp_dir = tmpl;
    }

    Context ctx;
    applogger::Logger log = applogger::Discard();
    if (auto file = args.Get("log")) {
      filelogger::RotatingWriterOptions wo;
      wo.filename = *file;
      // Converts the default size from MiB to bytes by shifting left 20 places.
      wo.max_size = int64_t{filelogger::DefaultAllRunsMaxFileSizeMiB} << 20;
      auto writer = std::make_shared<filelogger::RotatingWriter>(std::move(wo));
      auto core = std::make_shared<const filelogger::Core>(
          std::vector<std::shared_ptr<filelogger::RotatingWriter>>{writer}, nullptr);
      closers.push_back(writer);
      std::vector<applogger::Option> opts = {applogger::WithVerbosity(verbosity)};
      log = applogger::New(filelogger::Handle(core), app_dir, closers, opts);
    }
    ctx = applogger::NewContext(ctx, log);
    ctx = reporter::NewContext(ctx, std::make_shared<LineReporter>(&d));
    ctx = analyticsctx::NewContext(ctx, std::make_shared<van4::RecordingCollector>(
                                            [&d](const van4::Event& e) { d.Emit(EventLine(e)); }));
    std::pair<Context, CancelFunc> timed;
    if (timeout) {
      timed = WithTimeout(ctx, *timeout);
      ctx = timed.first;
    }
    d.Setup(ctx, app_dir, verbosity);
    d.SetServiceStore(args.Has("service-store"));
    EnsureRegistered();
    // A UsageError is rethrown to the outer handler, which prints to stderr, writes no result line
    // and returns 2. Any other std::exception becomes a failed result line of kind
    // ProgrammingError.
    try {
      rc = cmd->run(d, args);
    } catch (const UsageError&) {
      throw;
    } catch (const std::exception& e) {
      rc = d.Finish(MakeError<ProgrammingError>(e.what()));
    }
    if (timed.second) timed.second();
  } catch (const UsageError& e) {
    std::cerr << "kavet-dev " << cmd->name << ": " << e.what() << "\n";
    rc = 2;
  }
  // Close results are ignored, and remove_all takes an error_code, so cleanup cannot throw after
  // the command has returned.
  for (auto& c : closers) (void)c->Close();
  if (!tmp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmp_dir, ec);
  }
  return rc;
}
