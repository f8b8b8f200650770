// The contract every report format is written against: a formatter takes the assessment results
// of all assets, the rule map and the report options and writes one whole report to a byte sink
// (`Writer`). A formatter never closes the sink; the caller owns it. Formatters are stateless
// and may run from several report tasks at once, each with its own sink.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"

namespace kavet::types {

// A byte sink: a file, a string or a pipe. Write takes all of `bytes` or fails; Flush pushes
// out what an implementation keeps back. Neither closes anything.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
  virtual Status Flush() { return Ok(); }
};

// Collects the bytes in a string.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view bytes) override {
    out_.append(bytes);
    return Ok();
  }
  const std::string& View() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Writes to a file descriptor the caller owns (a file, a pipe). Retries short writes and EINTR;
// other failures are "write: <reason>".
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override;
  // Bytes written so far.
  size_t Written() const { return written_; }

 private:
  int fd_;
  size_t written_ = 0;
};

// Keeps up to `size` bytes before passing them on, as Go's bufio.Writer does: after the first
// failure of the underlying writer every Write and Flush returns that failure again.
class BufferedWriter final : public Writer {
 public:
  BufferedWriter(Writer& out, size_t size) : out_(out), size_(size) { buf_.reserve(size); }
  Status Write(std::string_view bytes) override;
  Status Flush() override;
  // The kept failure, or nil.
  const Error& Err() const { return err_; }

 private:
  Status drain();  // passes the kept bytes on, without flushing `out_`

  Writer& out_;
  size_t size_;
  std::string buf_;
  Error err_;
};

// The options of every report format, in this order.
struct Options {
  bool Full = false;           // the full variant of a format instead of its summary
  std::string CreatedBy;       // the report's author; empty from the report job
  Time CreatedAt;              // printed as the report's date, in its own zone
  std::string ToolVersion;     // the program version
  rules::TargetPlatform TargetPlatform;  // "all" from the report job
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Writes one complete report of `assessments` to `out`, which it does not close.
  virtual Status Format(const Context& ctx, const assess::Assessments& assessments,
                        const rules::Map& ruleMap, Writer& out, const Options& opts) const = 0;
};

// A plain function as a Formatter.
class FormatFunc final : public Formatter {
 public:
  using Fn = std::function<Status(const Context&, const assess::Assessments&, const rules::Map&,
                                  Writer&, const Options&)>;
  FormatFunc(Fn fn) : fn_(std::move(fn)) {}  // NOLINT: a function is a formatter
  Status Format(const Context& ctx, const assess::Assessments& assessments,
                const rules::Map& ruleMap, Writer& out, const Options& opts) const override {
    return fn_(ctx, assessments, ruleMap, out, opts);
  }

 private:
  Fn fn_;
};

}  // namespace kavet::types
