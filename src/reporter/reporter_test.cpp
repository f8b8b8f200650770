/*
 * Tests the reporters against a real file logger. LogFixture creates a temporary folder with a
 * logger that writes into it, reads back the log file's lines, and removes the folder when it goes
 * out of scope. The tests check a context with no reporter, which level each of the six operations
 * records at verbosities 2 and 3, and how a reporter taken from a context follows that context's
 * logger.
 */
#include "reporter/reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kavet::reporter {
namespace {

namespace fs = std::filesystem;

struct LogFixture {
  std::string dir;
  applogger::Logger log;
  explicit LogFixture(applogger::Verbosity v) {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/kavet-reporter-XXXXXX";
    dir = mkdtemp(tmpl);
    const filelogger::Option fopts[] = {filelogger::DisableLastRun()};
    auto files = filelogger::New(dir, fopts);
    EXPECT_TRUE(files.has_value());
    const applogger::Option opts[] = {applogger::WithVerbosity(v)};
    log = applogger::New(files->handle, dir, files->closers, opts);
  }
  ~LogFixture() { fs::remove_all(dir); }
  std::vector<std::string> Lines() const {
    // The logger writes to logs/kavet.log below the fixture's folder.
    std::ifstream in(dir + "/logs/kavet.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
};

TEST(ReporterTest, NoReporterInContext) {
  auto r = FromContext(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no reporter.Reporter was present");
  ASSERT_TRUE(Is<NotFoundError>(r.error()));
  EXPECT_TRUE(As<NotFoundError>(r.error())->IsNotFound());
  ReporterPtr d = FromContextOrDiscard(Background());
  ASSERT_NE(d, nullptr);
  d->Error("x");
  d->Info("x");
  d->PlainText("x");
  d->Raw("x");
  d->Success("x");
  d->Warning("x");
}

TEST(ReporterTest, LogReporterRecords) {
  struct Case {
    // A pointer to a const member function lets one table drive all six operations; each one is
    // called through it below.
    void (Reporter::*op)(std::string_view) const;
    const char* message;
    bool at_verbosity_2;
  };
  const Case cases[] = {
      {&Reporter::Error, "ReportError", true},         {&Reporter::Warning, "ReportWarning", true},
      {&Reporter::PlainText, "ReportPlainText", true}, {&Reporter::Info, "ReportInfo", false},
      {&Reporter::Success, "ReportSuccess", false},    {&Reporter::Raw, "ReportRaw", false},
  };
  // At verbosity 2 only the error, warning and information records appear; the debug records of
  // Info, Success and Raw need verbosity 3.
  for (applogger::Verbosity v : {2, 3}) {
    for (const auto& c : cases) {
      // A new fixture for every case means each log holds at most that case's one line.
      LogFixture f(v);
      ReporterPtr r = NewLogReporter(f.log);
      ((*r).*c.op)("x");
      auto lines = f.Lines();
      if (v == 2 && !c.at_verbosity_2) {
        EXPECT_TRUE(lines.empty()) << c.message;
        continue;
      }
      ASSERT_EQ(lines.size(), 1u) << c.message;
      // getline strips only the '\n', so each record's line ends with '\r'.
      EXPECT_TRUE(lines[0].ends_with(std::string("\thigh\t") + c.message + "\t{\"msg\": \"x\"}\r"))
          << lines[0];
    }
  }
}

TEST(ReporterTest, TakesTheContextsLogger) {
  LogFixture f(2);
  ReporterPtr base = NewLogReporter(f.log);
  Context ctx = NewContext(applogger::NewContext(Background(), f.log), base);
  // The same logger: the reporter itself comes back.
  auto same = FromContext(ctx);
  // The context's logger equals the reporter's, so WithLogger hands back the same object.
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->get(), base.get());

  // The named context's logger is not equal to the reporter's, so a new LogReporter is made, and
  // its record carries the name "A".
  Context named = applogger::ContextWithName(ctx, "A");
  FromContextOrDiscard(named)->Warning("x");
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("\thigh\tA\tReportWarning\t{\"msg\": \"x\"}\r")) << lines[0];

  // Without a logger in the context, the reporter writes nowhere.
  Context bare = NewContext(Background(), base);
  FromContextOrDiscard(bare)->Error("lost");
  // The record from the bare context is dropped, so the file still holds only the earlier line.
  EXPECT_EQ(f.Lines().size(), 1u);
}

}  // namespace
}  // namespace kavet::reporter
