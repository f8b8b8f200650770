/*
 * Hands out the collection scripts embedded at build time, either byte for byte or with their
 * version placeholder replaced by a hash, and turns the scripts' statistics lines into one
 * Statistics value. Embedded looks each script up by file name in the generated table. The four
 * injected getters run injectGitHash once per script and keep the result in a function-local
 * static. injectGitHash hashes the unmodified text with gitObjectHash before substituting.
 * ParseScriptOutput splits the output into lines, keeps those that start with the statistics
 * prefix, and folds them into the result, logging and skipping any line that does not parse.
 */
#include "scripts/scripts.h"

#include <charconv>
#include <optional>
#include <span>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "logging/applogger/applogger.h"
#include "util/hash/hash.h"

namespace kavet::scripts {

// Generated at build time from src/scripts/linux/ and windows/ (cmake/kavet_embed.cmake).
namespace embedded {
extern const kavet::embed::File kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace embedded

namespace {

// A name with no embedded file gives an empty view, so a missing script comes back as empty text
// rather than an error.
std::string_view Embedded(std::string_view name) {
  const embed::File* f = embed::FindFile(
      std::span(embedded::kEmbeddedFiles, embedded::kEmbeddedFileCount), name);
  return f == nullptr ? std::string_view() : f->text();
}

constexpr std::string_view kStatsPrefix = "ScriptStats:";
// This uses the Go reference-time layout convention; the tests feed it times such as 2024-01-01
// 10:00:42.
constexpr std::string_view kStatsTimeLayout = "2006-01-02 15:04:05";

// Only a whole string is accepted: "1.5x" leaves the end pointer short of the end and gives
// nullopt. An empty input, or a lone "+", also gives nullopt.
std::optional<double> ParseFloat(std::string_view s) {
  // Go's ParseFloat takes a leading "+"; from_chars does not.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value out of double's range sets ec to result_out_of_range, so it is rejected here as well.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// This reproduces the text of Go's strconv.ParseFloat syntax error, which the tests compare
// exactly.
Error FloatError(std::string_view text) {
  return NewError(Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", text));
}

// Empty pieces are kept: "a,,b" gives three pieces, "" gives one empty piece, and a trailing
// separator gives a trailing empty piece. The views point into s, so s must outlive the result.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

std::string_view RawLinuxCollectScript() { return Embedded("collect.sh"); }
std::string_view RawLinuxCollectPerformanceScript() { return Embedded("collect_perf.sh"); }
std::string_view RawWindowsCollectScript() { return Embedded("collect.ps1"); }
std::string_view RawWindowsCollectPerformanceScript() { return Embedded("collect_perf.ps1"); }

// The static is initialized once, even when first calls run concurrently, so the hash is computed
// once per process. Each call returns a copy.
std::string LinuxCollectScript() {
  static const std::string text = injectGitHash(RawLinuxCollectScript());
  return text;
}

std::string LinuxCollectPerformanceScript() {
  static const std::string text = injectGitHash(RawLinuxCollectPerformanceScript());
  return text;
}

std::string WindowsCollectScript() {
  static const std::string text = injectGitHash(RawWindowsCollectScript());
  return text;
}

std::string WindowsCollectPerformanceScript() {
  static const std::string text = injectGitHash(RawWindowsCollectPerformanceScript());
  return text;
}

// For "abc" the hashed bytes are "blob 3", a NUL byte, then "abc".
std::string gitObjectHash(std::string_view text) {
  hash::Hasher h(hash::Algorithm::kSHA1);
  std::string header = "blob " + std::to_string(text.size());
  // c_str guarantees a terminating NUL, so size()+1 takes it into the hash as git's object header
  // needs.
  h.Update(std::string_view(header.c_str(), header.size() + 1));  // with the zero byte
  h.Update(text);
  return hash::HexEncode(h.Finish());
}

std::string injectGitHash(std::string_view text) {
  size_t pos = text.find(kScriptGitHashPlaceholder);
  if (pos == std::string_view::npos) return std::string(text);
  // The hash covers the text before any substitution, so it equals the blob name of the file as
  // stored in the source tree.
  const std::string hash = gitObjectHash(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // Each round copies the text up to the mark, appends the hash, and moves from past the mark. The
  // next search starts at from, so text that was already copied is never searched again.
  for (; pos != std::string_view::npos; pos = text.find(kScriptGitHashPlaceholder, from)) {
    out.append(text.substr(from, pos - from));
    out.append(hash);
    from = pos + kScriptGitHashPlaceholder.size();
  }
  // This appends the tail after the last placeholder, or the whole remainder if the loop ended at
  // once.
  out.append(text.substr(from));
  return out;
}

Statistics ParseScriptOutput(const Context& ctx, std::string_view output) {
  const applogger::Logger logger = applogger::FromContextOrDiscard(ctx).WithName("ParseScriptOutput");
  // start stays empty until some line's time parses. A line whose time fails before then is
  // skipped, and the next good line becomes the start.
  std::optional<Time> start;
  Statistics stats;
  double peakMemory = 0;
  for (std::string_view line : Split(output, '\n')) {
    // The match is exact at column 0, so a line with leading blanks is ignored without a log.
    if (line.size() < kStatsPrefix.size() || !line.starts_with(kStatsPrefix)) continue;
    std::vector<std::string_view> fields = Split(line.substr(kStatsPrefix.size()), ',');
    // A line needs exactly time, stage, CPU and memory. Both "ScriptStats:" alone (one empty
    // field) and five commas (six fields) are logged here.
    if (fields.size() != 4) {
      logger.Error(NewError("invalid ScriptStats"), "unexpected number of fields", "line",
                   line);
      continue;
    }
    std::string_view timeText = TrimSpace(fields[0]);
    // The first line with a parsable time sets start, and that same line then yields a zero
    // duration.
    if (!start) {
      Result<Time> t = ParseLayout(kStatsTimeLayout, timeText);
      if (!t) {
        logger.Error(t.error(), "parsing start time", "line", line, "value", timeText);
        continue;
      }
      start = *t;
    }
    // A failure here is logged with the same "parsing start time" message, and only this line is
    // skipped.
    Result<Time> at = ParseLayout(kStatsTimeLayout, timeText);
    if (!at) {
      logger.Error(at.error(), "parsing start time", "line", line, "value", timeText);
      continue;
    }
    // Each accepted line overwrites the duration, so it ends as the last accepted line's time
    // minus the start.
    stats.Duration = at->Sub(*start);

    std::string_view cpuText = TrimSpace(fields[2]);
    std::optional<double> cpu = ParseFloat(cpuText);
    if (!cpu) {
      logger.Error(FloatError(cpuText), "parsing CPU usage", "line", line, "value",
                   cpuText);
      continue;
    }
    // CPU is stored before memory is checked, so a line with bad memory still leaves its duration
    // and CPU in effect.
    stats.CPUUsage = *cpu;

    std::string_view memText = TrimSpace(fields[3]);
    std::optional<double> mem = ParseFloat(memText);
    if (!mem) {
      logger.Error(FloatError(memText), "parsing memory usage", "line", line, "value",
                   memText);
      continue;
    }
    // The comparison is strictly greater, so a later equal figure keeps the earlier stage. A
    // figure of 0 or below never sets a stage. The stage is stored untrimmed.
    if (*mem > peakMemory) {
      peakMemory = *mem;
      stats.PeakMemoryStage = std::string(fields[1]);
    }
  }
  // A peak of 3072 gives 3. With no accepted line the result stays 0.
  stats.PeakMemory = peakMemory / 1024;
  return stats;
}

}  // namespace kavet::scripts
