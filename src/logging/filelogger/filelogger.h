// The service's log files in the folder "logs" of the application folder, and the handle that
// writes one text line per record to them: local time (RFC 3339, nanoseconds), the level word,
// the dotted logger name, the message and the pairs as one JSON object, separated by tabs and
// ended by "\r\n". New is called first at start-up; the application logger writes through the
// handle it returns. Handles are cheap to copy and safe to use from any number of threads: each
// record is encoded on its own and handed to each file in one write.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "logging/filelogger/rotating_writer.h"
#include "logging/filelogger/value.h"

namespace kavet::filelogger {

inline constexpr int DefaultAllRunsMaxFileSizeMiB = 10;
inline constexpr int DefaultLastRunMaxFileSizeMiB = 10;
inline constexpr std::string_view kLineEnding = "\r\n";
inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kAllRunsFile = "kavet.log";
inline constexpr std::string_view kLastRunFile = "last_run.log";

struct Options {
  int allRunsMaxFileSizeMiB = DefaultAllRunsMaxFileSizeMiB;
  int lastRunMaxFileSizeMiB = DefaultLastRunMaxFileSizeMiB;
  bool disableLastRun = false;
};
using Option = std::function<void(Options&)>;
Option AllRunsMaxFileSizeMiB(int size);
Option DisableLastRun();

// The level words of the line: "high" for 0 and above, "medium" (-1), "low" (-2), "debug".
std::string_view LevelWord(int level);

// Formats and writes whole lines to the open files. Shared by every handle of one New.
class Core {
 public:
  Core(std::vector<std::shared_ptr<RotatingWriter>> writers, std::function<Time()> now);
  void WriteLine(std::string_view line) const;
  // The local time. The zone's offset is looked up once a minute, not for every record: the
  // lookup costs microseconds.
  Time Now() const;

 private:
  std::vector<std::shared_ptr<RotatingWriter>> writers_;
  std::function<Time()> now_;
  mutable std::mutex zone_mu_;
  mutable int64_t zone_minute_ = INT64_MIN;
  mutable int zone_offset_ = 0;
  mutable std::string zone_name_;
};

// The structured-logger handle: a sink (the core, a name and the pairs added so far) at
// level 0. A default handle has no sink and drops everything.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<const Core> core);

  bool HasSink() const { return state_ != nullptr; }
  // Whether both are the very same sink (every WithName and WithValues makes a new one).
  bool SameSink(const Handle& o) const { return state_ == o.state_; }
  const std::string& Name() const;

  // The name joined to the current one with ".".
  Handle WithName(std::string_view name) const;
  // A handle whose lines carry these pairs first. Malformed pairs are reported as in Info.
  Handle WithValues(std::span<const Value> kv) const;

  // An information record. A trailing key without a value is dropped with an extra record
  // "odd number of arguments passed as key-value pairs for logging" ("ignored key"); a key that
  // is not a text ends the pairs with an extra record "non-string key argument passed to
  // logging, ignoring all later arguments" ("invalid key").
  void Info(std::string_view msg, std::span<const Value> kv) const;
  // An error record: the pairs, then the error's text under "error" (none for a nil error).
  void Error(const kavet::Error& err, std::string_view msg, std::span<const Value> kv) const;

 private:
  struct State {
    std::shared_ptr<const Core> core;
    std::string name;
    std::string fields;  // the encoded members of the pairs added so far, without braces
  };
  explicit Handle(std::shared_ptr<const State> s) : state_(std::move(s)) {}

  // Encodes the well-formed pairs into members; reports malformed ones.
  std::string EncodeFields(std::span<const Value> kv, const kavet::Error* err) const;
  void Write(int level, std::string_view msg, const std::string& own_fields) const;

  std::shared_ptr<const State> state_;
};

struct Loggers {
  Handle handle;
  // The last-run writer first, then the main one.
  std::vector<std::shared_ptr<Closer>> closers;
};

// Opens the log files below appDir (creating "logs" with mode 0750 and missing parents) and
// deletes the uncompressed last-run files of earlier runs. `now` replaces the clock of the
// line times and backup names (for tests).
Result<Loggers> New(const std::string& appDir, std::span<const Option> options = {},
                    std::function<Time()> now = nullptr);

}  // namespace kavet::filelogger
