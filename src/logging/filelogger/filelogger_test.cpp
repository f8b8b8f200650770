/*
 * Tests pin the clock to kNow and, through Open, disable the last-run file, so each expected log
 * line can be compared byte for byte. They cover the line layout and value encodings, and the
 * reports of malformed pairs. They also cover cleanup of earlier last-run files, the folder mode,
 * the optional last-run copy and reopening after Close. Further tests check rotation with gzip and
 * pruning, the size limit, and whether records written from eight threads at once stay whole.
 */
#include "logging/filelogger/filelogger.h"
#include "testing/files.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavet::filelogger {
namespace {

namespace fs = std::filesystem;

using testtools::TempDir;

using testtools::ReadAll;

// zlib reads a plain file through unchanged, so "<not gzip>" appears only when the file cannot be
// opened.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<not gzip>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Offset 0 with zone "UTC" prints as "...12.345Z" in the expected lines.
const Time kNow = Time::FromDate(2031, 5, 17, 8, 30, 12, 345000000, 0, "UTC");

struct Opened {
  Loggers loggers;
  std::string file;
};

Opened Open(
    const TempDir& dir, std::function<Time()> now = [] { return kNow; }) {
  // Only kavet.log is written, so the returned file holds every line.
  const Option opts[] = {DisableLastRun()};
  auto l = New(dir.path(), opts, std::move(now));
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  return {*l, dir.path() + "/logs/kavet.log"};
}

TEST(FileLoggerTest, LineFormat) {
  struct Case {
    const char* what;
    std::function<void(const Handle&)> log;
    std::string want;
  };
  // Each case gets a fresh folder below, so the file holds that case's output alone.
  const Case cases[] = {
      {"name, message and pairs",
       [](const Handle& h) {
         const Value kv[] = {"count", 3, "path", "/x"};
         // Nested names join with dots into "A.b", and pairs keep their call order.
         h.WithName("A").WithName("b").Info("done", kv);
       },
       "2031-05-17T08:30:12.345Z\thigh\tA.b\tdone\t{\"count\": 3, \"path\": \"/x\"}\r\n"},
      {"no name, no pairs", [](const Handle& h) { h.Info("plain message", {}); },
       "2031-05-17T08:30:12.345Z\thigh\tplain message\r\n"},
      {"error without pairs", [](const Handle& h) { h.Error(NewError("boom"), "failed", {}); },
       "2031-05-17T08:30:12.345Z\thigh\tfailed\t{\"error\": \"boom\"}\r\n"},
      {"nil error", [](const Handle& h) { h.Error(Error(), "failed", {}); },
       "2031-05-17T08:30:12.345Z\thigh\tfailed\r\n"},
      {"handle pairs first, error last",
       [](const Handle& h) {
         const Value first[] = {"k", 1};
         const Value own[] = {"x", 2};
         h.WithValues(first).Error(NewError("e"), "m", own);
       },
       "2031-05-17T08:30:12.345Z\thigh\tm\t{\"k\": 1, \"x\": 2, \"error\": \"e\"}\r\n"},
      {"value kinds",
       [](const Handle& h) {
         // The expected text shows the encodings. A duration is written as seconds (1500 ms gives
         // 1.5) and an error as its message. nullptr becomes null, and a time is written in RFC
         // 3339 with its own +02:00 offset. Bytes become base64 (1, 2, 3 gives "AQID").
         const Value kv[] = {"d",     std::chrono::milliseconds(1500),
                             "b",     true,
                             "err",   NewError("x<y"),
                             "nil",   nullptr,
                             "t",     Time::FromDate(2031, 1, 2, 3, 4, 5, 0, 7200, ""),
                             "f",     0.25,
                             "bytes", Bytes{1, 2, 3}};
         h.Info("kinds", kv);
       },
       "2031-05-17T08:30:12.345Z\thigh\tkinds\t{\"d\": 1.5, \"b\": true, \"err\": \"x<y\", "
       "\"nil\": null, \"t\": \"2031-01-02T03:04:05+02:00\", \"f\": 0.25, \"bytes\": "
       "\"AQID\"}\r\n"},
      {"message unescaped, texts escaped",
       [](const Handle& h) {
         const Value kv[] = {"s", "a\"b\tc"};
         // Tabs and quotes in the message go out raw; only JSON string values are escaped.
         h.Info("tab\there \"quoted\"", kv);
       },
       "2031-05-17T08:30:12.345Z\thigh\ttab\there \"quoted\"\t{\"s\": \"a\\\"b\\tc\"}\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Opened o = Open(dir);
    c.log(o.loggers.handle);
    EXPECT_EQ(ReadAll(o.file), c.want) << c.what;
  }
}

TEST(FileLoggerTest, LocalTimeWithOffset) {
  TempDir dir;
  const Option opts[] = {DisableLastRun()};
  // There is no injected clock. If the real local time has a fraction, it must end in a non-zero
  // digit, and the time must carry Z or a numeric offset.
  auto l = New(dir.path(), opts);
  ASSERT_TRUE(l.has_value());
  l->handle.Info("now", {});
  std::string line = ReadAll(dir.path() + "/logs/kavet.log");
  EXPECT_TRUE(RE2::FullMatch(
      line, RE2(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)\thigh\tnow\r\n)")))
      << line;
}

TEST(FileLoggerTest, MalformedPairs) {
  TempDir dir;
  Opened o = Open(dir);
  // Both reports carry the handle name "n" and come before the record they belong to.
  Handle h = o.loggers.handle.WithName("n");
  const Value odd[] = {"a", 1, "dangling"};
  h.Info("odd", odd);
  // The non-key 7 stops the pairs, so "b": 2 never appears.
  const Value bad_key[] = {"a", 1, 7, "x", "b", 2};
  h.Info("badkey", bad_key);
  const std::string t = "2031-05-17T08:30:12.345Z\thigh\tn\t";
  EXPECT_EQ(ReadAll(o.file),
            t +
                "odd number of arguments passed as key-value pairs for logging\t{\"ignored key\": "
                "\"dangling\"}\r\n" +
                t + "odd\t{\"a\": 1}\r\n" + t +
                "non-string key argument passed to logging, ignoring all later arguments\t"
                "{\"invalid key\": 7}\r\n" +
                t + "badkey\t{\"a\": 1}\r\n");
}

TEST(FileLoggerTest, RemovesLastRunFilesAndMakesFolder) {
  TempDir dir;
  fs::create_directories(dir.path() + "/logs");
  // Of these, only the two uncompressed last_run files should be deleted.
  for (const char* name : {"last_run.log", "last_run-2031-05-17T08-30-12.345.log",
                           "last_run-2031-05-17T08-30-12.345.log.gz", "other.log"}) {
    std::ofstream(dir.path() + "/logs/" + name) << "x";
  }
  // A directory with a matching name must survive.
  fs::create_directory(dir.path() + "/logs/last_run.d.log");
  auto l = New(dir.path());
  ASSERT_TRUE(l.has_value());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path() + "/logs")) {
    left.insert(e.path().filename());
  }
  EXPECT_EQ(left, (std::set<std::string>{"last_run-2031-05-17T08-30-12.345.log.gz", "other.log",
                                         "last_run.d.log"}));

  TempDir fresh;
  // Neither a nor b exists yet, so the whole folder chain is made.
  const std::string app = fresh.path() + "/a/b";
  ASSERT_TRUE(New(app).has_value());
  struct stat st;
  ASSERT_EQ(stat((app + "/logs").c_str(), &st), 0);
  // The expected mode assumes a umask of 022.
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~0022u);
}

TEST(FileLoggerTest, LastRunFile) {
  TempDir dir;
  // No options are given here, so lines go to both files and the two end up identical.
  auto both = New(dir.path(), {}, [] { return kNow; });
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->closers.size(), 2u);
  both->handle.Info("x", {});
  EXPECT_EQ(ReadAll(dir.path() + "/logs/last_run.log"), ReadAll(dir.path() + "/logs/kavet.log"));

  TempDir dir2;
  Opened o = Open(dir2);
  // The disabled last-run writer is still returned for closing.
  ASSERT_EQ(o.loggers.closers.size(), 2u);
  o.loggers.handle.Info("x", {});
  EXPECT_FALSE(fs::exists(dir2.path() + "/logs/last_run.log"));
  // Closing a writer that never opened a file succeeds.
  EXPECT_TRUE(o.loggers.closers[0]->Close().has_value());
  EXPECT_TRUE(o.loggers.closers[1]->Close().has_value());
  // A record after closing reopens the file.
  o.loggers.handle.Info("y", {});
  EXPECT_NE(ReadAll(o.file).find("\ty\r\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(o.file.c_str(), &st), 0);
  // A file created fresh gets mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotatingWriterTest, KeepsTenCompressedBackups) {
  TempDir dir;
  // Each call to the clock advances it by 1001 ms. The writer asks for the time only when it
  // renames an existing file, so rotation k is stamped k × 1.001 s.
  auto tick = std::make_shared<std::atomic<int>>(0);
  const std::string file = dir.path() + "/kavet.log";
  // The fields are the file, a 100-byte limit, ten backups, compression on, and the clock.
  RotatingWriter w({file, 100, 10, true, [tick] {
                      return Time::FromDate(2031, 5, 17, 8, 30, 0, 0, 0, "UTC")
                          .Add(std::chrono::milliseconds(1001) * tick->fetch_add(1));
                    }});
  // Each 40-byte line: two fit, the third rotates; 40 lines give 19 rotations.
  for (int i = 0; i < 40; ++i) {
    // 36 digits and "\r\n" make 38 bytes. resize keeps 38, and the appended "\r\n" brings each
    // line to 40.
    std::string line = Sprintf("%036d\r\n", i);
    line.resize(38);
    line += "\r\n";
    ASSERT_TRUE(w.Write(line).has_value());
  }
  // Close waits for the background pruning and gzip, so the listing below is final.
  ASSERT_TRUE(w.Close().has_value());

  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename();
    if (name != "kavet.log") backups.push_back(name);
  }
  std::sort(backups.begin(), backups.end());
  // The 19 rotations left 19 backups, and the oldest nine were deleted.
  ASSERT_EQ(backups.size(), 10u);
  const RE2 pattern(R"(kavet-2031-05-17T08-30-\d\d\.\d{3}\.log\.gz)");
  for (const auto& b : backups) EXPECT_TRUE(RE2::FullMatch(b, pattern)) << b;
  // The newest ten are kept: rotations 9..18 stamped 9.009 s .. 18.018 s after the start.
  EXPECT_EQ(backups.front(), "kavet-2031-05-17T08-30-09.009.log.gz");
  EXPECT_EQ(backups.back(), "kavet-2031-05-17T08-30-18.018.log.gz");

  std::string content = Gunzip(dir.path() + "/" + backups.back());
  // The newest backup holds the two 40-byte lines written before the last rotation.
  ASSERT_EQ(content.size(), 80u);
  EXPECT_EQ(content.substr(38, 2), "\r\n");
  EXPECT_EQ(content.substr(78, 2), "\r\n");
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/" + backups.back()).c_str(), &st), 0);
  // The gzip file keeps the mode of the file it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The last rotation comes at the 39th line, leaving two lines in the live file.
  EXPECT_EQ(ReadAll(file).size(), 80u);
}

TEST(RotatingWriterTest, LimitsAndReopen) {
  TempDir dir;
  const std::string file = dir.path() + "/kavet.log";
  { std::ofstream(file) << "old\n"; }
  // The limit is 10 bytes and compression is off; the file already holds 4 bytes.
  RotatingWriter w({file, 10, 10, false, [] { return kNow; }});
  // 11 bytes can never fit, so the write fails before the file is touched.
  auto st = w.Write(std::string(11, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write length 11 exceeds maximum file size 10");
  // The existing file is appended to while the write fits.
  ASSERT_TRUE(w.Write("abc\n").has_value());
  // 4 + 4 = 8 stays under 10.
  EXPECT_EQ(ReadAll(file), "old\nabc\n");
  // The next one does not fit: the file moves to its backup name, uncompressed here.
  ASSERT_TRUE(w.Write("defg\n").has_value());
  // 8 + 5 = 13 passes 10, so "old\nabc\n" is renamed with the kNow stamp and "defg\n" starts the
  // new file.
  EXPECT_EQ(ReadAll(file), "defg\n");
  EXPECT_EQ(ReadAll(dir.path() + "/kavet-2031-05-17T08-30-12.345.log"), "old\nabc\n");
}

TEST(FileLoggerTest, ConcurrentRecordsStayWhole) {
  TempDir dir;
  Opened o = Open(dir);
  // 1600 records of over 100 bytes each.
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Handle h = o.loggers.handle.WithName(Sprintf("t%d", t));
      for (int i = 0; i < kEach; ++i) {
        // The padding makes each line long enough that interleaving within a line would show.
        const Value kv[] = {"i", i, "pad", std::string(100, 'p')};
        h.Info("record", kv);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string all = ReadAll(o.file);
  std::istringstream in(all);
  std::string line;
  int count = 0;
  // getline splits at "\n" and leaves the "\r", hence the trailing \r in the pattern.
  const RE2 pattern(
      R"(2031-05-17T08:30:12\.345Z\thigh\tt\d\trecord\t\{"i": \d+, "pad": "p{100}"\}\r)");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(RE2::FullMatch(line, pattern)) << line;
  }
  // Every record must arrive, none split or merged.
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace kavet::filelogger
