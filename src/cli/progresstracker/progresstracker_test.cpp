/*
 * Checks that a zero total gives a silent Discard whose methods can all be called. Also checks
 * that a real bar logs its message and takes counts from four threads, a later total change and a
 * second Close.
 */
#include "cli/progresstracker/progresstracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"

namespace kavet::progresstracker {
namespace {

// A context whose log reporter writes at verbosity 3 to a log file below dir.
Context ReportingContext(const std::string& dir) {
  const filelogger::Option fopts[] = {filelogger::DisableLastRun()};
  auto files = filelogger::New(dir, fopts);
  const applogger::Option opts[] = {applogger::WithVerbosity(3)};
  auto log = applogger::New(files->handle, dir, files->closers, opts);
  return reporter::NewContext(applogger::NewContext(Background(), log),
                              reporter::NewLogReporter(log));
}

std::string LogText(const std::string& dir) {
  std::ifstream in(dir + "/logs/kavet.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProgressTrackerTest, ZeroTotalReportsNothing) {
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/kavet-progress-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto t = NewCLIProgressBar(ReportingContext(dir), "counting", 0, true);
  ASSERT_NE(dynamic_cast<Discard*>(t.get()), nullptr);
  t->Increment();
  t->SetTotal(5);
  t->Close();
  // An empty log shows the Info message is skipped when the total is 0.
  EXPECT_EQ(LogText(dir), "");
  std::filesystem::remove_all(dir);
}

TEST(ProgressTrackerTest, BarReportsAndCountsFromManyTasks) {
  char tmpl[] = "/tmp/kavet-progress-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto t = NewCLIProgressBar(ReportingContext(dir), "counting", 400, true);
  EXPECT_EQ(dynamic_cast<Discard*>(t.get()), nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) t->Increment();
    });
  }
  for (auto& th : threads) th.join();
  t->SetTotal(500);
  t->Close();
  t->Close();
  // The log line is tab-separated with a CRLF ending, and the message is written as JSON under
  // "msg".
  EXPECT_NE(LogText(dir).find("\tReportInfo\t{\"msg\": \"counting\"}\r\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavet::progresstracker
