/*
 * Tests the marshaler through the gateway interface in three ways. Plain marshal and unmarshal are
 * run with their type checks. A decoder is fed by a reader that returns at most three bytes per
 * call. An encoder writes to a writer that records each write. The two fakes show that the decoder
 * gathers the whole body across many reads, and that the encoder writes once and only after
 * marshaling succeeds.
 */
#include "service/webserver/server/lattixmarshaler/lattixmarshaler.h"

#include <algorithm>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

namespace kavet::lattixmarshaler {
namespace {

// Hands out its text a few bytes per read, then an optional error.
class ChunkReader : public gateway::Reader {
 public:
  explicit ChunkReader(std::string text, bool fail = false) : text_(std::move(text)), fail_(fail) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == text_.size()) {
      if (fail_) return NewError("connection reset");
      return size_t{0};
    }
    // Returns at most three bytes per read. The 22-byte body "[1700000000,250000000]" therefore
    // takes eight reads with data plus a final empty read, which runs the decoder's loop many
    // times.
    const size_t n = std::min({buf.size(), text_.size() - pos_, size_t{3}});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  bool fail_;
  size_t pos_ = 0;
};

class RecordingWriter : public gateway::Writer {
 public:
  explicit RecordingWriter(bool fail = false) : fail_(fail) {}
  Status Write(std::string_view data) override {
    // The data is recorded before the failure is returned, so a failed write still shows up in
    // writes.
    writes.emplace_back(data);
    if (fail_) return NewError("broken pipe");
    return Ok();
  }
  std::vector<std::string> writes;

 private:
  bool fail_;
};

TEST(lattixMarshaler, MarshalAndUnmarshalThroughTheInterface) {
  std::unique_ptr<gateway::Marshaler> m = NewLattixMarshaler(lattix::NewLattixEncoder());
  EXPECT_EQ(m->ContentType(std::any(5)), "application/json+protobuf");
  google::protobuf::Timestamp t;
  t.set_seconds(1700000000);
  // The expected texts show the array form: fields in order, trailing unset fields dropped and
  // unset leading ones written as null, as "[null,1]" further down shows.
  EXPECT_EQ(*m->Marshal(std::any(static_cast<const google::protobuf::Message*>(&t))),
            "[1700000000]");
  google::protobuf::Empty empty;
  EXPECT_EQ(*m->Marshal(std::any(static_cast<google::protobuf::Message*>(&empty))), "[]");

  Result<std::string> bad = m->Marshal(std::any(std::string("x")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unable to marshal non proto field");

  google::protobuf::Timestamp out;
  ASSERT_TRUE(m->Unmarshal("[5,6]", std::any(static_cast<google::protobuf::Message*>(&out))));
  EXPECT_EQ(out.seconds(), 5);
  EXPECT_EQ(out.nanos(), 6);
  // std::any(&out) holds a Timestamp*, not a Message*, so the exact-type any_cast in Unmarshal
  // fails.
  Status st = m->Unmarshal("[5]", std::any(&out));  // not a Message*: refused
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to unmarshal non proto field");
}

TEST(lattixMarshaler, DecoderReadsTheWholeBodyFirst) {
  std::unique_ptr<gateway::Marshaler> m = NewLattixMarshaler(lattix::NewLattixEncoder());
  google::protobuf::Timestamp t;
  const std::any target(static_cast<google::protobuf::Message*>(&t));
  ChunkReader body("[1700000000,250000000]");
  ASSERT_TRUE(m->NewDecoder(body)->Decode(target));
  EXPECT_EQ(t.seconds(), 1700000000);
  EXPECT_EQ(t.nanos(), 250000000);

  ChunkReader empty("");
  Status st = m->NewDecoder(empty)->Decode(target);
  ASSERT_FALSE(st);
  // The empty body still reaches Unmarshal, and this refusal comes from the encoder.
  EXPECT_EQ(st.error().Message(), "message should not be empty");

  google::protobuf::Timestamp untouched;
  ChunkReader broken("[1]", true);
  st = m->NewDecoder(broken)->Decode(std::any(static_cast<google::protobuf::Message*>(&untouched)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connection reset");
  // The read error comes back before unmarshaling, so the message keeps its default seconds of 0
  // even though "[1]" had already been read.
  EXPECT_EQ(untouched.seconds(), 0);
}

TEST(lattixMarshaler, EncoderWritesOnceOnSuccess) {
  std::unique_ptr<gateway::Marshaler> m = NewLattixMarshaler(lattix::NewLattixEncoder());
  google::protobuf::Timestamp t;
  t.set_nanos(1);
  RecordingWriter w;
  ASSERT_TRUE(m->NewEncoder(w)->Encode(std::any(static_cast<const google::protobuf::Message*>(&t))));
  EXPECT_EQ(w.writes, std::vector<std::string>{"[null,1]"});

  RecordingWriter none;
  Status st = m->NewEncoder(none)->Encode(std::any(42));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to marshal non proto field");
  // Marshal fails before the writer is touched.
  EXPECT_TRUE(none.writes.empty());

  RecordingWriter failing(true);
  st = m->NewEncoder(failing)->Encode(std::any(static_cast<const google::protobuf::Message*>(&t)));
  ASSERT_FALSE(st);
  // The writer's error is returned unchanged, after the single write attempt.
  EXPECT_EQ(st.error().Message(), "broken pipe");
}

}  // namespace
}  // namespace kavet::lattixmarshaler
