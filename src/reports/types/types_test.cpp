/*
 * Tests the two Writer implementations through a fake sink and a real pipe. A BufferedWriter holds
 * bytes up to its capacity and passes larger writes straight through; its first failure is kept
 * and returned again. An FdWriter counts the bytes it writes and reports a write error with the
 * errno text.
 */
#include "reports/types/types.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace kavet::types {
namespace {

// A sink that records each write as one string and counts flushes; with failing set, every write
// returns the error "gone".
class recordingWriter final : public Writer {
 public:
  Status Write(std::string_view bytes) override {
    if (failing) return NewError("gone");
    writes.emplace_back(bytes);
    return Ok();
  }
  Status Flush() override {
    ++flushes;
    return Ok();
  }
  bool failing = false;
  std::vector<std::string> writes;
  int flushes = 0;
};

TEST(Writers, BufferedWriterKeepsBytesAndTheFirstFailure) {
  recordingWriter rec;
  // The capacity is 8 bytes, so "abc" plus "defgh" fills it without reaching the sink.
  BufferedWriter buf(rec, 8);
  ASSERT_TRUE(buf.Write("abc"));
  ASSERT_TRUE(buf.Write("defgh"));  // exactly full
  EXPECT_TRUE(rec.writes.empty());
  // The full 8 bytes go out as one write before "i" is kept.
  ASSERT_TRUE(buf.Write("i"));  // passes the full buffer on first
  // Ten bytes exceed the 8-byte capacity, so the buffered "i" is sent first and the ten bytes go
  // out as their own write.
  ASSERT_TRUE(buf.Write("0123456789"));  // larger than the buffer: straight through
  ASSERT_TRUE(buf.Flush());
  EXPECT_EQ(rec.writes, (std::vector<std::string>{"abcdefgh", "i", "0123456789"}));
  EXPECT_EQ(rec.flushes, 1);

  // "xy" only fails at the flush, when the buffer reaches the failing sink.
  rec.failing = true;
  ASSERT_TRUE(buf.Write("xy"));  // still kept
  Status st = buf.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "gone");
  rec.failing = false;
  // The failure sticks, as bufio's does.
  EXPECT_FALSE(buf.Write("z"));
  EXPECT_FALSE(buf.Flush());
  EXPECT_EQ(buf.Err().Message(), "gone");
}

TEST(Writers, FdWriterWritesThroughAPipeAndReportsAClosedOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1]);
  ASSERT_TRUE(w.Write("hello "));
  ASSERT_TRUE(w.Write("pipe"));
  // 6 + 4 bytes.
  EXPECT_EQ(w.Written(), 10u);
  char buf[16] = {};
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "hello pipe");
  ::close(fds[0]);
  // The reader is gone: EPIPE (SIGPIPE ignored for the test).
  auto old = ::signal(SIGPIPE, SIG_IGN);
  Status st = w.Write("x");
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  ASSERT_FALSE(st);
  // The error is "write: " followed by the EPIPE text.
  EXPECT_EQ(st.error().Message(), "write: Broken pipe");
}

}  // namespace
}  // namespace kavet::types
