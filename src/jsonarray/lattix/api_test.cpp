// The codec over the management API's messages: the worked examples of both directions.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "jsonarray/lattix/testutil_test.h"
#include "service/webserver/api/service.pb.h"

namespace kavet::lattix {
namespace {

namespace api = cloud::onboarding::kavet::service::api;

// Parses protobuf text format into an M and marshals it with the test encoder, so each expectation
// below is either the array text or MarshalOrError's error text.
template <class M>
std::string Write(std::string_view text) {
  return MarshalOrError(TestEncoder(), FromText<M>(text));
}

TEST(lattixAPI, WriterExamples) {
  // Per these expectations, the unset field before free_text in the nested filter is written as
  // null to keep its position, and unset fields after the last set one are left out, as "[0]" and
  // "[]" show.
  EXPECT_EQ(Write<api::ListAssetsRequest>("page_size: 10 filter { free_text: \"web\" }"),
            "[10,[null,\"web\"]]");
  EXPECT_EQ(Write<api::ListAssetsRequest>("page_size: 0"), "[0]");
  EXPECT_EQ(Write<api::ListAssetsRequest>(""), "[]");
  // MONDAY and the missing start_hour both come out as null, while SATURDAY comes out as 5 and 24
  // is written as a number.
  EXPECT_EQ(Write<api::OptOutSchedule>(
                "name: \"Nights\" day_schedules { day: SATURDAY time_intervals { start_hour: 22 "
                "end_hour: 24 } } day_schedules { day: MONDAY time_intervals { end_hour: 6 } }"),
            "[null,\"Nights\",[[5,[[22,24]]],[null,[[null,6]]]]]");
  EXPECT_EQ(Write<api::Asset>("id: \"a1\" name: \"web-01\" type: LINUX create_time { seconds: "
                              "1700000000 nanos: 250000000 }"),
            "[\"a1\",\"web-01\",null,2,null,null,null,[1700000000,250000000]]");
  EXPECT_EQ(Write<google::protobuf::Timestamp>("seconds: 1700000000"), "[1700000000]");
  // Map entries are written as [key,value] pairs sorted by key, so "Full" comes before
  // "Performance" even though the text gives them in the other order.
  EXPECT_EQ(Write<api::GetDebugFramesStatsResponse>(
                "frames_count { key: \"Performance\" value: 12 } frames_count { key: \"Full\" "
                "value: 3 }"),
            "[[[\"Full\",3],[\"Performance\",12]]]");
  EXPECT_EQ(Write<google::protobuf::Empty>(""), "[]");
}

TEST(lattixAPI, ReaderExamples) {
  // Four spellings of the same message: a plain array, an object keyed by field number, the same
  // object with keys out of order, and an array whose last element is a sparse object. All four
  // read back to one canonical array.
  for (const char* text : {"[10,[null,\"web\"]]", "{\"1\":10,\"2\":{\"2\":\"web\"}}",
                           "{\"2\":[null,\"web\"],\"1\":10}", "[10,{\"2\":{\"2\":\"web\"}}]"}) {
    EXPECT_EQ(Read<api::ListAssetsRequest>(text), "[10,[null,\"web\"]]") << text;
  }
  EXPECT_EQ(Read<api::ListAssetsRequest>("[10,null,null,\"tok\"]"), "[10,null,null,\"tok\"]");
  // 10.0 is integral, so an int32 accepts it and it becomes 10; 10.5 is not, and the error quotes
  // the literal.
  EXPECT_EQ(Read<api::ListAssetsRequest>("[10.0]"), "[10]");
  EXPECT_EQ(Read<api::ListAssetsRequest>("[10.5]"),
            "error: json: cannot unmarshal number 10.5 into Go value of type int32");
  EXPECT_EQ(Read<api::ListAssetsRequest>("[\"10\"]"),
            "error: json: cannot unmarshal string into Go value of type int32");
  // A bool field also takes integer literals: any nonzero value is true and 0 is false.
  EXPECT_EQ(Read<api::AssetsFilter>("[null,null,1]"), "[null,null,true]");
  EXPECT_EQ(Read<api::AssetsFilter>("[null,null,0]"), "[null,null,false]");
  // The seconds of a Timestamp are 64-bit, so strings are accepted. A fraction after the dot is
  // dropped, "0x10" reads as hex 16 and "012" as octal 10. "abc" gives no value and no error, so
  // the field stays unset.
  for (const char* text : {"[\"1700000000\"]", "[\"1700000000.9\"]", "[1.7e9]"}) {
    EXPECT_EQ(Read<google::protobuf::Timestamp>(text), "[1700000000]") << text;
  }
  EXPECT_EQ(Read<google::protobuf::Timestamp>("[\"0x10\"]"), "[16]");
  EXPECT_EQ(Read<google::protobuf::Timestamp>("[\"012\"]"), "[10]");
  EXPECT_EQ(Read<google::protobuf::Timestamp>("[\"abc\"]"), "[]");
  for (const char* text : {"[[[\"Full\",3],[\"Performance\",12]]]",
                           "[[{\"1\":\"Full\",\"2\":3},[\"Performance\",12]]]"}) {
    EXPECT_EQ(Read<api::GetDebugFramesStatsResponse>(text), "[[[\"Full\",3],[\"Performance\",12]]]");
  }
  // A null element of a repeated string field is read as the empty string, not dropped.
  EXPECT_EQ(Read<api::DeleteVCentersRequest>("[[\"a\",null]]"), "[[\"a\",\"\"]]");
  EXPECT_EQ(Read<api::ListAssetsRequest>(""), "error: message should not be empty");
  // The literal null reads as an empty message, whereas empty text is an error.
  EXPECT_EQ(Read<api::ListAssetsRequest>("null"), "[]");
  EXPECT_EQ(Read<api::ListAssetsRequest>("[]"), "[]");
  // The object is the last element, so it is read as a sparse object. Its key "2" names the filter
  // message, which cannot take a string, and the error is wrapped with the sparse-object prefix.
  EXPECT_EQ(Read<api::ListAssetsRequest>("[10,{\"2\":\"web\"}]"),
            "error: error decoding sparse object: json: cannot unmarshal string into Go value of "
            "type []json.RawMessage");
  EXPECT_EQ(Read<api::GetDebugFramesStatsResponse>("[[[\"k\"]]]"),
            "error: map key/value pair needs 2 elements");
  EXPECT_EQ(Read<api::GetDebugFramesStatsResponse>("[[{\"1\":\"k\"}]]"),
            "error: decodeMap value 0: unexpected end of JSON input");
  // "0" parses as a key but is outside the field-number range. The leading space in the next case
  // means the text is not taken as an object, so it fails as an array.
  EXPECT_EQ(Read<api::ListAssetsRequest>("{\"0\":1}"),
            "error: invalid field number: \"0\" (out of range)");
  EXPECT_EQ(Read<api::ListAssetsRequest>(" {\"1\":10}"),
            "error: json: cannot unmarshal object into Go value of type []json.RawMessage");
}

// The worked examples shared with the web application's client (its unit tests read the same
// file): each written from its text form, each input read and written again.
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& type) {
  // Looks the bare type name from the case file up in the service package first and then in
  // google.protobuf, and returns null when neither pool lookup finds it.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::Descriptor* d = nullptr;
  for (const char* pkg : {"cloud.onboarding.kavet.service.api.", "google.protobuf."}) {
    if ((d = pool->FindMessageTypeByName(pkg + type))) break;
  }
  if (!d) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Find returns null for an absent key and the callers below dereference it directly, so every case
// in the file must carry every key it is asked for.
const JsonValue* Member(const JsonValue& v, std::string_view key) { return v.Find(key); }

TEST(lattixAPI, SharedCases) {
  namespace fs = std::filesystem;
  // The path is taken relative to the test binary's own directory through the Linux /proc/self/exe
  // link, so the test does not depend on the working directory.
  const fs::path file =
      (fs::read_symlink("/proc/self/exe").parent_path() / KAVET_API_CASES_FROM_TEST).lexically_normal();
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  Result<JsonValue> cases = ParseJSON(text.str());
  ASSERT_TRUE(cases) << cases.error().Message();
  const Encoder e = TestEncoder();
  int written = 0, read = 0;
  // Write cases: the protobuf text form is parsed and marshalled, and the result must match the
  // case's array exactly.
  for (const JsonValue& c : Member(*cases, "write")->Items()) {
    const std::string type = Member(c, "type")->Text();
    auto m = NewMessage(type);
    ASSERT_TRUE(m) << type;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(Member(c, "text")->Text(), m.get())) << type;
    EXPECT_EQ(MarshalOrError(e, *m), Member(c, "array")->Text()) << type;
    ++written;
  }
  // Read cases: each input is unmarshalled, then marshalled again, so every accepted spelling is
  // compared against the one canonical array.
  for (const JsonValue& c : Member(*cases, "read")->Items()) {
    const std::string type = Member(c, "type")->Text(), input = Member(c, "input")->Text();
    auto m = NewMessage(type);
    ASSERT_TRUE(m) << type;
    Status st = e.Unmarshal(input, m.get());
    ASSERT_TRUE(st) << type << " " << input << ": " << st.error().Message();
    EXPECT_EQ(MarshalOrError(e, *m), Member(c, "array")->Text()) << type << " " << input;
    ++read;
  }
  // The lower bounds make the test fail when the case file parses but has lost entries, instead of
  // passing with nothing checked.
  EXPECT_GE(written, 8);
  EXPECT_GE(read, 15);
}

// One encoder serves many requests at once; each call keeps its own state.
TEST(lattixAPI, OneEncoderServesManyThreads) {
  // One const encoder is shared by 8 threads running 200 rounds each. Each thread writes only its
  // own slot of bad, so the counters need no lock.
  const Encoder e = TestEncoder();
  const auto want = FromText<api::ListAssetsResponse>(
      "items { id: \"a\" credentials { id: \"c\" } last_collection_result { errors { message: "
      "\"x\" } collection_time { seconds: 5 } } } items { name: \"b\" } total_assets_count: 2");
  // The expected text is produced once, before any thread starts; every round then compares a
  // fresh Marshal against it and compares the unmarshalled message to want through its serialised
  // bytes.
  const std::string text = *e.Marshal(want);
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        api::ListAssetsResponse got;
        Result<std::string> again = e.Marshal(want);
        if (!e.Unmarshal(text, &got) || !again || *again != text ||
            got.SerializeAsString() != want.SerializeAsString()) {
          ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace kavet::lattix
