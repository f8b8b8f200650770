#include "service/webserver/server/exporter/chunked_zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/trvupload/seedframes.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::exporter {
namespace {

// Reads an archive back with Python's zipfile: [testzip's answer, [[name, text, method,
// flags], ...]] in archive order.
constexpr char kZipRead[] = R"(import zipfile, json, sys
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
print(json.dumps([bad, [[i.filename, z.read(i).decode(), i.compress_type, i.flag_bits]
                        for i in z.infolist()]]))
)";

struct Entry {
  std::string name;
  std::string text;
};

// The entries as Python reads them; every entry must be Deflate with a data descriptor, and
// `unzip -t` must accept the archive as well.
std::vector<Entry> ReadBack(const std::string& path) {
  testtools::Proc p = testtools::RunProc({"/usr/bin/python3", "-c", kZipRead, path});
  EXPECT_EQ(p.status, 0) << p.err;
  auto v = ParseJSON(p.out);
  EXPECT_TRUE(v) << p.out;
  std::vector<Entry> out;
  if (!v || v->Items().size() != 2) return out;
  EXPECT_TRUE(v->Items()[0].IsNull()) << "testzip: " << v->Items()[0].Text();
  for (const JsonValue& e : v->Items()[1].Items()) {
    out.push_back({e.Items()[0].Text(), e.Items()[1].Text()});
    EXPECT_EQ(e.Items()[2].Text(), "8") << out.back().name;               // Deflate
    EXPECT_EQ(std::stoi(e.Items()[3].Text()) & 8, 8) << out.back().name;  // sizes after data
  }
  if (access("/usr/bin/unzip", X_OK) == 0) {
    testtools::Proc t = testtools::RunProc({"/usr/bin/unzip", "-tqq", path});
    EXPECT_EQ(t.status, 0) << t.out << t.err;
  } else {
    EXPECT_FALSE(testtools::InCI()) << "unzip is not installed";
  }
  return out;
}

// A frame whose JSON text is exactly `bytes` long.
std::shared_ptr<const trevanta::AssetFrame> Sized(int64_t bytes) {
  auto f = trvupload::seed::SizedFrame(bytes);
  EXPECT_TRUE(f);
  EXPECT_EQ(trevanta::MarshalJSON(**f)->size(), static_cast<size_t>(bytes));
  return *f;
}

std::string Text(const std::shared_ptr<const trevanta::AssetFrame>& f) {
  return *trevanta::MarshalJSON(*f);
}

class chunkedzip : public ::testing::Test {
 protected:
  int Open(const std::string& name) {
    path = dir.path() + "/" + name;
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  }
  // Writes the frames through a queue closed at the end; returns WriteToZip's result.
  Status Write(const std::vector<std::shared_ptr<const trevanta::AssetFrame>>& list,
               int64_t limit) {
    const int fd = Open("a.zip");
    FrameQueue q(list.size() + 1);
    for (const auto& f : list) q.Send(f);
    q.Close();
    ChunkedZipWriter w(fd, limit);
    Status st = w.WriteToZip(Background(), q, applogger::Logger());
    ::close(fd);
    return st;
  }

  testtools::TempDir dir;
  std::string path;
};

// Entry sizes and their split under a small limit: the check comes before each frame.
TEST_F(chunkedzip, EntriesAndMetadataTable) {
  struct Case {
    const char* name;
    std::vector<int64_t> frames;  // encoded sizes
    int64_t limit;
    std::vector<std::vector<int>> entries;  // frame indexes per data entry
  };
  const Case cases[] = {
      {"ten frames of 300 under 1000",
       std::vector<int64_t>(10, 300),
       1000,
       {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}},
      {"one frame", {300}, 1000, {{0}}},
      // "[\n" + 998 reaches the limit exactly: the next frame opens a new entry.
      {"exactly at the limit", {998, 200}, 1000, {{0}, {1}}},
      {"one byte below the limit", {997, 200}, 1000, {{0, 1}}},
      {"a frame larger than the limit alone", {2500, 300, 300}, 1000, {{0}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const trevanta::AssetFrame>> list;
    for (int64_t n : c.frames) list.push_back(Sized(n));
    ASSERT_TRUE(Write(list, c.limit));
    std::vector<Entry> got = ReadBack(path);
    ASSERT_EQ(got.size(), c.entries.size() + 1);

    std::string files;
    int64_t total = 0;
    for (size_t e = 0; e < c.entries.size(); ++e) {
      std::string want = "[\n";
      for (size_t k = 0; k < c.entries[e].size(); ++k) {
        if (k > 0) want += ",\n";
        want += Text(list[c.entries[e][k]]);
      }
      want += "]\n";
      char name[32];
      std::snprintf(name, sizeof name, "data.%05zu.json", e + 1);
      EXPECT_EQ(got[e].name, name);
      EXPECT_EQ(got[e].text, want);
      // A whole JSON array.
      ASSERT_TRUE(ParseJSON(got[e].text));
      files += std::string(files.empty() ? "" : ",") + "{\"fileName\":\"" + name +
               "\",\"fileSizeBytes\":" + std::to_string(want.size()) +
               ",\"framesCount\":" + std::to_string(c.entries[e].size()) + "}";
      total += static_cast<int64_t>(want.size());
    }
    EXPECT_EQ(got.back().name, "metadata.json");
    EXPECT_EQ(got.back().text,
              "{\"apiVersion\":\"v1alpha1\",\"totalSizeBytes\":" + std::to_string(total) +
                  ",\"totalFrames\":" + std::to_string(c.frames.size()) + ",\"files\":[" + files +
                  "]}");
  }
}

TEST_F(chunkedzip, NoFrameGivesOnlyTheMetadata) {
  ASSERT_TRUE(Write({}, chunkMaxSizeBytes));
  std::vector<Entry> got = ReadBack(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "metadata.json");
  EXPECT_EQ(got[0].text,
            R"({"apiVersion":"v1alpha1","totalSizeBytes":0,"totalFrames":0,"files":null})");
}

// An ended context: its error, and an archive that still reads, holding what was written
// (the last entry without its "]" and no metadata).
TEST_F(chunkedzip, EndedContextClosesWhatWasWritten) {
  const int fd = Open("c.zip");
  FrameQueue q(4);
  auto frame = Sized(400);
  ASSERT_TRUE(q.Send(frame));
  auto [ctx, cancel] = WithCancel(Background());
  ChunkedZipWriter w(fd, 1000);
  std::thread stopper([&, cancel = cancel] {
    while (q.Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  Status st = w.WriteToZip(ctx, q, applogger::Logger());
  stopper.join();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErr(st.error(), ErrCanceled())) << st.error().Message();
  std::vector<Entry> got = ReadBack(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "data.00001.json");
  EXPECT_EQ(got[0].text, "[\n" + Text(frame));
}

// A full disk fails the writer with the system's reason: while entries are written, or, for
// output that fits the archive's buffer, in the final close (the archive is unreadable then).
// The archive is still ended: a leak check (the address sanitizer's) finds nothing of its
// compressor left allocated.
TEST_F(chunkedzip, WriteFailureIsReturned) {
  for (bool large : {true, false}) {
    SCOPED_TRACE(large ? "large frames" : "small frames");
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FrameQueue q(8);
    for (int i = 0; i < 4; ++i) {
      q.Send(large ? std::shared_ptr<const trevanta::AssetFrame>(
                         *trvupload::seed::GuestFrame(200000, i))
                   : Sized(300));
    }
    q.Close();
    ChunkedZipWriter w(fd);
    Status st = w.WriteToZip(Background(), q, applogger::Logger());
    ::close(fd);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().ends_with(": write: No space left on device"))
        << st.error().Message();
  }
}

}  // namespace
}  // namespace kavet::exporter
