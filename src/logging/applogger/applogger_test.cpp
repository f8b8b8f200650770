/*
 * Tests the application logger over a real file log in a temporary folder, with a fake mirror
 * recording what is forwarded. They cover the verbosity thresholds, chained names and pairs, nil
 * errors, the Context round trip, joined close failures, the log paths and Equal.
 */
#include "logging/applogger/applogger.h"
#include "testing/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kavet::applogger {
namespace {

namespace fs = std::filesystem;

using testtools::TempDir;

std::vector<std::string> Lines(const std::string& path) {
  // Binary mode with getline splitting on '\n' keeps each line's trailing '\r', which the tests
  // match on.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Records what reaches the mirror.
class FakeMirror : public Mirror {
 public:
  struct Record {
    int severity;
    std::string message;
    std::vector<std::string> pairs;  // %v of each key and value
    std::string error;
  };
  void Log(int severity, const std::string& message, std::span<const Value> kv) override {
    Add({severity, message, Texts(kv), ""});
  }
  void LogError(const Error& err, const std::string& message, std::span<const Value> kv) override {
    // An empty error is recorded as "<nil>".
    Add({kSeverityError, message, Texts(kv), err ? err.Message() : "<nil>"});
  }
  Status Close() override {
    closed = true;
    return Ok();
  }
  std::vector<Record> records;
  bool closed = false;

 private:
  static std::vector<std::string> Texts(std::span<const Value> kv) {
    std::vector<std::string> out;
    for (const auto& v : kv) out.push_back(v.Text());
    return out;
  }
  // Guarded by mu_ because a mirror may be called from several threads; the tests read records
  // without the lock once logging is done.
  void Add(Record r) {
    std::lock_guard lock(mu_);
    records.push_back(std::move(r));
  }
  std::mutex mu_;
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeMirror> mirror = std::make_shared<FakeMirror>();
  Logger log;
  std::string file;

  explicit Fixture(std::optional<Verbosity> v = std::nullopt) {
    // With the last-run file disabled, records land only in logs/kavet.log under the folder, which
    // is the file the tests read.
    const filelogger::Option fopts[] = {filelogger::DisableLastRun()};
    auto files = filelogger::New(dir.path(), fopts);
    EXPECT_TRUE(files.has_value());
    std::vector<Option> opts{WithCloudLogger(mirror)};
    // Giving no verbosity leaves New's default of 2.
    if (v) opts.push_back(WithVerbosity(*v));
    log = New(files->handle, dir.path(), files->closers, opts);
    file = dir.path() + "/logs/kavet.log";
  }
};

TEST(AppLoggerTest, VerbosityThresholds) {
  struct Case {
    std::optional<Verbosity> verbosity;
    int want_records;  // of Error, Warning, Info, Debug in this order
    std::vector<int> want_severities;
  };
  // Each row gives a verbosity and the severities expected to pass; nullopt stands for the default
  // 2, which admits Error, Warning and Info.
  const Case cases[] = {
      {-1, 0, {}},
      {0, 1, {kSeverityError}},
      {1, 2, {kSeverityError, kSeverityWarning}},
      {std::nullopt, 3, {kSeverityError, kSeverityWarning, kSeverityInfo}},
      {3, 4, {kSeverityError, kSeverityWarning, kSeverityInfo, kSeverityDebug}},
  };
  for (const auto& c : cases) {
    Fixture f(c.verbosity);
    f.log.Error(NewError("e"), "error");
    f.log.Warning("warning");
    f.log.Info("info");
    f.log.Debug("debug");
    const auto lines = Lines(f.file);
    // The failure message prints 2 for the default row.
    ASSERT_EQ(static_cast<int>(lines.size()), c.want_records) << c.verbosity.value_or(2);
    // Every written line carries "\thigh\t", whichever method wrote it.
    for (const auto& l : lines) EXPECT_NE(l.find("\thigh\t"), std::string::npos) << l;
    std::vector<int> got;
    for (const auto& r : f.mirror->records) got.push_back(r.severity);
    EXPECT_EQ(got, c.want_severities);
  }
}

TEST(AppLoggerTest, NamesAndPairs) {
  Fixture f;
  Logger a = f.log.WithName("A");
  Logger ab = a.WithName("B");
  ab.Info("t");
  ASSERT_EQ(f.mirror->records.size(), 1u);
  // The mirror sees the joined name as a prefix; the file line shows it as its own tab-separated
  // field.
  EXPECT_EQ(f.mirror->records[0].message, "A.B: t");
  EXPECT_NE(Lines(f.file)[0].find("\thigh\tA.B\tt\r"), std::string::npos);

  Logger k = f.log.WithValues("k", 1);
  k.Info("m", "x", 2);
  // The file line renders the stored pair before the call's pair as one JSON object; the mirror
  // gets them as a flat list.
  EXPECT_NE(Lines(f.file)[1].find("\tm\t{\"k\": 1, \"x\": 2}\r"), std::string::npos);
  EXPECT_EQ(f.mirror->records[1].message, "m");
  EXPECT_EQ(f.mirror->records[1].pairs, (std::vector<std::string>{"k", "1", "x", "2"}));

  // Copies never share a growing list of pairs.
  Logger k2 = k.WithValues("y", 3);
  k.Info("again");
  // k2's pair stays on k2; k still forwards only its own.
  EXPECT_EQ(f.mirror->records[2].pairs, (std::vector<std::string>{"k", "1"}));
  EXPECT_EQ(k2.keysAndValues().size(), 4u);
  EXPECT_TRUE(f.log.name().empty());
}

TEST(AppLoggerTest, ErrorWithoutError) {
  Fixture f;
  // An empty Error still passes the verbosity test and is written.
  f.log.Error(Error(), "no error");
  auto lines = Lines(f.file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("\thigh\tno error\r")) << lines[0];
  ASSERT_EQ(f.mirror->records.size(), 1u);
  EXPECT_EQ(f.mirror->records[0].error, "<nil>");
}

TEST(AppLoggerTest, DiscardFromContext) {
  // Background carries no logger, so the discarding one comes back.
  Logger l = FromContextOrDiscard(Background());
  l.Error(NewError("x"), "nothing");
  l.Info("nothing");
  EXPECT_FALSE(l.fileLogger().HasSink());
  EXPECT_EQ(l.verbosity(), 0);
  // With no mirror and no files, Close succeeds.
  EXPECT_TRUE(l.Close().has_value());
  EXPECT_TRUE(l.Equal(Discard()));
  EXPECT_TRUE(Logger().Equal(Discard()));
}

TEST(AppLoggerTest, ContextCarriesTheLogger) {
  Fixture f;
  Context ctx = NewContext(Background(), f.log);
  EXPECT_TRUE(FromContextOrDiscard(ctx).Equal(f.log));
  Context named = ContextWithName(ctx, "job");
  Context valued = ContextWithValues(named, "id", "42");
  FromContextOrDiscard(valued).Info("hello");
  EXPECT_NE(Lines(f.file)[0].find("\tjob\thello\t{\"id\": \"42\"}\r"), std::string::npos);
  // The named copy no longer compares equal to the stored one.
  EXPECT_FALSE(FromContextOrDiscard(named).Equal(f.log));
}

class FailingCloser : public filelogger::Closer {
 public:
  explicit FailingCloser(std::string text) : text_(std::move(text)) {}
  Status Close() override { return NewError(text_); }

 private:
  std::string text_;
};

TEST(AppLoggerTest, CloseJoinsFailures) {
  auto mirror = std::make_shared<FakeMirror>();
  const Option opts[] = {WithCloudLogger(mirror)};
  // Both closers fail; their messages are joined with a newline in closing order, and the mirror
  // was still closed.
  Logger l = New(
      filelogger::Handle(), "/app",
      {std::make_shared<FailingCloser>("first"), std::make_shared<FailingCloser>("second")}, opts);
  auto st = l.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "first\nsecond");
  EXPECT_TRUE(mirror->closed);
}

TEST(AppLoggerTest, PathsAndEquality) {
  // The trailing slash disappears through normalisation.
  Logger l = New(filelogger::Handle(), "/var/app/", {});
  EXPECT_EQ(l.LogsDir(), "/var/app/logs");
  EXPECT_EQ(l.LastRunFilePath(), "/var/app/logs/last_run.log");
  EXPECT_EQ(l.AllRunsFilePath(), "/var/app/logs/kavet.log");

  Fixture f;
  Logger copy = f.log;
  EXPECT_TRUE(copy.Equal(f.log));
  // Adding pairs yields a logger that is no longer Equal.
  EXPECT_FALSE(f.log.WithValues("a", 1).Equal(f.log));
  const Option other[] = {WithCloudLogger(std::make_shared<FakeMirror>())};
  // Same file handle and folder but a different mirror object, so not Equal.
  Logger l2 = New(f.log.fileLogger(), f.log.appDir(), {}, other);
  EXPECT_FALSE(l2.Equal(f.log));
}

}  // namespace
}  // namespace kavet::applogger
