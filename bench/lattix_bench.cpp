// The JSON-array codec on the API's two largest answers: a ListAssetsResponse of 1,000 assets with
// every field set (about 180 KB) and a ListCredentialsResponse of 10,000 items, in MB/s of JSON
// text. Beside it in the same run: protobuf's own JSON printer and parser on the same messages,
// and src/base/json writing and reading the same JSON array token by token (the floor).
// Targets (Release, one core): Marshal >= 2x protobuf's printer and >= 150 MB/s; Unmarshal >=
// protobuf's parser and >= 60 MB/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "base/allocator.h"
#include "base/format.h"
#include "base/json.h"
#include "jsonarray/lattix/lattix.h"
#include "service/webserver/api/service.pb.h"

namespace kavet {
namespace {

namespace api = cloud::onboarding::kavet::service::api;
namespace pb = google::protobuf;

// Calling TuneAllocatorForService inside a namespace-scope initializer makes it run during static
// initialization, before any benchmark case starts. The bool is never read.
const bool kTuned = (TuneAllocatorForService(), true);

// The id varies with both i and salt, so the same index under a different salt gives a different
// id. The literal 4 and 8 sit where a version-4 UUID keeps its version and variant digits.
std::string Uuid(int i, int salt) {
  return Sprintf("%08x-%04x-4%03x-8%03x-%012x", i * 2654435761u, salt, i % 4096, (i * 7) % 4096,
                 static_cast<uint64_t>(i) * 1000003u);
}

// The response is built on the first call and kept for the life of the process. It is never
// deleted, so the returned reference stays valid for every benchmark. Every optional field is set,
// so each codec writes the whole message. For example, i = 0 gets WINDOWS and ERROR, because 0 % 3
// and 0 % 7 are both 0.
const api::ListAssetsResponse& Assets() {
  static const api::ListAssetsResponse* r = [] {
    auto* resp = new api::ListAssetsResponse();
    for (int i = 0; i < 1000; ++i) {
      api::Asset* a = resp->add_items();
      a->set_id(Uuid(i, 1));
      a->set_name(Sprintf("web-%04d.velmora.internal", i));
      // The index is spread over the last three octets; for example, i = 300 gives 10.0.1.44.
      a->set_ip(Sprintf("10.%d.%d.%d", i / 65536, (i / 256) % 256, i % 256));
      a->set_type(i % 3 == 0 ? api::Asset::WINDOWS : api::Asset::LINUX);
      // Credentials repeat every 50 assets and schedules every 5, so many items carry equal nested
      // ids and names.
      a->mutable_credentials()->set_id(Uuid(i % 50, 2));
      a->mutable_credentials()->set_name(Sprintf("linux-admins-%d", i % 50));
      a->mutable_opt_out_schedule()->set_id(Uuid(i % 5, 3));
      a->mutable_opt_out_schedule()->set_name("Business hours");
      api::LastCollectionResult* lc = a->mutable_last_collection_result();
      lc->set_status(i % 7 == 0 ? api::ERROR : api::SUCCESS);
      lc->add_errors()->set_message(i % 7 == 0 ? "ssh: handshake failed: connection refused <10.0.0.1>"
                                               : "collection finished with 2 warnings");
      // Both nanos fields are non-zero, so each Timestamp and Duration has a fractional part to
      // write and read.
      lc->mutable_collection_time()->set_seconds(1700000000 + i * 37);
      lc->mutable_collection_time()->set_nanos(250000000 + i);
      lc->mutable_collection_duration()->set_seconds(12 + i % 90);
      lc->mutable_collection_duration()->set_nanos(500000000);
      a->mutable_create_time()->set_seconds(1690000000 + i);
      a->set_source(api::Asset::VCENTER);
      a->set_guest_collection_method(api::Asset::SSH);
      a->set_use_vmwaretools(i % 2 == 0);
      a->set_vmwaretools_status(api::Asset::VMWARETOOLS_INSTALLED);
    }
    resp->set_next_page_token("eyJwYWdlU2l6ZSI6MTAwMCwiY3Vyc29yIjoiYWJjIn0=");
    resp->set_prev_page_token("eyJwYWdlU2l6ZSI6MTAwMCwiY3Vyc29yIjoiYWJiIn0=");
    resp->set_total_assets_count(10000);
    return resp;
  }();
  return *r;
}

// The response is built once, like the assets. It holds ten times as many items as the assets,
// each much smaller, so per-item overhead weighs more here than in the assets case.
const api::ListCredentialsResponse& Credentials() {
  static const api::ListCredentialsResponse* r = [] {
    auto* resp = new api::ListCredentialsResponse();
    for (int i = 0; i < 10000; ++i) {
      api::Credentials* c = resp->add_credentials();
      c->set_id(Uuid(i, 4));
      c->set_name(Sprintf("credentials %d", i));
      c->mutable_user_and_password()->set_user(Sprintf("svc-collect-%d", i % 100));
      c->set_target_type(i % 2 == 0 ? api::OS_TARGET : api::VCENTER_TARGET);
      c->set_server_count(i % 300);
      c->set_error_count(i % 7);
      c->mutable_create_time()->set_seconds(1700000000 + i);
    }
    return resp;
  }();
  return *r;
}

// A value of 0 picks the assets and any other value picks the credentials. The cast gives both
// branches of the conditional the common base type pb::Message.
const pb::Message& Pick(int which) {
  return which == 0 ? static_cast<const pb::Message&>(Assets()) : Credentials();
}
const char* Label(int which) { return which == 0 ? "1000 assets" : "10000 credentials"; }

// The unmarshal and both base-json benchmarks all read this text, so each of them works on the
// same bytes.
std::string LattixText(int which) {
  return *lattix::NewLattixEncoder().Marshal(Pick(which));
}

// The encoder and the message are set up outside the loop, so only Marshal is timed. Adding up
// each output's size gives MB/s of JSON text.
void BM_LattixMarshal(benchmark::State& state) {
  const lattix::Encoder e = lattix::NewLattixEncoder();
  const pb::Message& m = Pick(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> text = e.Marshal(m);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(Label(static_cast<int>(state.range(0))));
}
// Arg 0 runs the assets and Arg 1 the credentials; range(0) carries the value to Pick and Label.
BENCHMARK(BM_LattixMarshal)->Arg(0)->Arg(1);

void BM_LattixUnmarshal(benchmark::State& state) {
  const lattix::Encoder e = lattix::NewLattixEncoder();
  const int which = static_cast<int>(state.range(0));
  const std::string text = LattixText(which);
  for (auto _ : state) {
    // New makes a fresh empty message of the same type on every iteration, so a parse never merges
    // into earlier data. That allocation is inside the timed loop.
    std::unique_ptr<pb::Message> m(Pick(which).New());
    Status st = e.Unmarshal(text, m.get());
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Every iteration reads the same text, so the bytes processed are its size times the iteration
  // count.
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  state.SetLabel(Label(which));
}
BENCHMARK(BM_LattixUnmarshal)->Arg(0)->Arg(1);

// Protobuf's own JSON forms; MB/s of their own (longer) text.
void BM_ProtobufJsonPrint(benchmark::State& state) {
  const pb::Message& m = Pick(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    (void)pb::util::MessageToJsonString(m, &out);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(Label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ProtobufJsonPrint)->Arg(0)->Arg(1);

void BM_ProtobufJsonParse(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  // The parser reads protobuf's own printed form, not the lattix text.
  std::string text;
  (void)pb::util::MessageToJsonString(Pick(which), &text);
  for (auto _ : state) {
    std::unique_ptr<pb::Message> m(Pick(which).New());
    // A failed parse marks the run as an error instead of reporting a speed.
    if (!pb::util::JsonStringToMessage(text, m.get()).ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  state.SetLabel(Label(which));
}
BENCHMARK(BM_ProtobufJsonParse)->Arg(0)->Arg(1);

// The lattix text as a list of tokens, replayed through JsonWriter.
struct Token {
  // kBegin and kEnd are array brackets. text holds the key, the number's text or the decoded
  // string, and for kBool it is "t" for true and empty for false.
  enum Kind { kBegin, kEnd, kBeginObject, kEndObject, kKey, kNull, kBool, kNumber, kString } kind;
  std::string text;
};

// This walks the value recursively. An array or object becomes a begin token, the tokens of each
// element or member, then an end token, and each scalar becomes one token. Numbers keep their
// original text, so the replay writes back the same digits.
void Tokenize(JsonReader& r, std::vector<Token>& out) {
  switch (r.Peek()) {
    case JsonKind::kArray:
      out.push_back({Token::kBegin, ""});
      r.BeginArray();
      while (r.NextElement()) Tokenize(r, out);
      out.push_back({Token::kEnd, ""});
      return;
    case JsonKind::kObject: {
      out.push_back({Token::kBeginObject, ""});
      r.BeginObject();
      std::string_view key;
      // Each key token comes before its value's tokens, which is the Key-then-value order
      // JsonWriter expects.
      while (r.NextMember(key)) {
        out.push_back({Token::kKey, std::string(key)});
        Tokenize(r, out);
      }
      out.push_back({Token::kEndObject, ""});
      return;
    }
    case JsonKind::kNull: r.Skip(); out.push_back({Token::kNull, ""}); return;
    case JsonKind::kBool: {
      bool b = false;
      r.ReadBool(b);
      out.push_back({Token::kBool, b ? "t" : ""});
      return;
    }
    case JsonKind::kNumber: out.push_back({Token::kNumber, std::string(r.ReadNumberText())}); return;
    case JsonKind::kString: {
      std::string s;
      r.ReadString(s);
      out.push_back({Token::kString, s});
      return;
    }
  }
}

// Tokenizing happens before the loop, so only JsonWriter is timed. It writes the same text as
// Marshal with no message to walk, which makes it the floor for Marshal.
void BM_BaseJsonWrite(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string text = LattixText(which);
  std::vector<Token> tokens;
  JsonReader r(text);
  Tokenize(r, tokens);
  size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter w;
    for (const Token& t : tokens) {
      switch (t.kind) {
        case Token::kBegin: w.BeginArray(); break;
        case Token::kEnd: w.EndArray(); break;
        case Token::kBeginObject: w.BeginObject(); break;
        case Token::kEndObject: w.EndObject(); break;
        case Token::kKey: w.Key(t.text); break;
        case Token::kNull: w.Null(); break;
        case Token::kBool: w.Bool(!t.text.empty()); break;
        case Token::kNumber: w.Number(t.text); break;
        case Token::kString: w.String(t.text); break;
      }
    }
    std::string out = w.Take();
    // Every replay is compared with the lattix text, so the floor counts only writes that
    // reproduce it byte for byte.
    if (out != text) state.SkipWithError("replay differs");
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(Label(which));
}
BENCHMARK(BM_BaseJsonWrite)->Arg(0)->Arg(1);

// Checks the text, then reads every value (strings decoded, numbers as text).
void Walk(JsonReader& r, size_t& sum) {
  // String and number lengths are added to sum, which DoNotOptimize keeps alive. Null and bool
  // values go to Skip.
  switch (r.Peek()) {
    case JsonKind::kArray:
      r.BeginArray();
      while (r.NextElement()) Walk(r, sum);
      return;
    case JsonKind::kObject: {
      r.BeginObject();
      std::string_view key;
      while (r.NextMember(key)) Walk(r, sum);
      return;
    }
    case JsonKind::kString: {
      std::string_view s;
      r.ReadStringView(s);
      sum += s.size();
      return;
    }
    case JsonKind::kNumber: sum += r.ReadNumberText().size(); return;
    default: r.Skip(); return;
  }
}

void BM_BaseJsonRead(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string text = LattixText(which);
  for (auto _ : state) {
    size_t sum = 0;
    // Validation runs on every iteration before the walk, so this floor includes one full
    // validation pass plus one read.
    if (!ValidateJSON(text)) state.SkipWithError("invalid");
    JsonReader r(text);
    Walk(r, sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  state.SetLabel(Label(which));
}
BENCHMARK(BM_BaseJsonRead)->Arg(0)->Arg(1);

// The loop calls Pick, so both messages are also built here, before any benchmark runs.
void PrintSizes() {
  for (int which = 0; which < 2; ++which) {
    std::string proto;
    (void)pb::util::MessageToJsonString(Pick(which), &proto);
    std::fprintf(stderr, "%s: JSON-array text %zu bytes, protobuf JSON %zu bytes\n",
                 Label(which), LattixText(which).size(), proto.size());
  }
}
// PrintSizes runs during static initialization, so both sizes of each message reach stderr before
// the results and the MB/s of the two text forms can be compared.
const bool kPrinted = (PrintSizes(), true);

}  // namespace
}  // namespace kavet
