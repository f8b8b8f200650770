// The gateway runtime on its own: template compilation and matching, the status mapping, the
// timeout header, and the writers when encoding fails.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>

#include "base/status.h"
#include "jsonarray/lattix/lattix.h"
#include "service/webserver/api/recording_server.h"
#include "service/webserver/gateway/context.h"
#include "service/webserver/gateway/mux.h"
#include "service/webserver/gateway/pattern.h"
#include "service/webserver/gateway/status.pb.h"
#include "service/webserver/server/lattixmarshaler/lattixmarshaler.h"

namespace kavet::gateway {
namespace {

// Each case gives the template, whether it compiles, the expected Pool (literals and variable
// names in path order) and the verb. The rejected forms are: an empty template, no leading slash,
// the root alone, an empty segment, "{x=…}" variables, "**", a field path starting with a dot, a
// repeated variable and an empty verb.
TEST(gateway, TemplatesCompileInTheThreeFormsAndRefuseTheRest) {
  struct Case {
    std::string tmpl;
    bool ok;
    std::vector<std::string> pool;
    std::string verb;
  };
  const Case cases[] = {
      {"/assets", true, {"assets"}, ""},
      {"/assets:list", true, {"assets"}, "list"},
      {"/assets/{asset.id}", true, {"assets", "asset.id"}, ""},
      {"/a/b/{c}/d", true, {"a", "b", "c", "d"}, ""},
      {"", false, {}, ""},
      {"assets", false, {}, ""},
      {"/", false, {}, ""},
      {"/assets//x", false, {}, ""},
      {"/assets/{id=*}", false, {}, ""},
      {"/assets/**", false, {}, ""},
      {"/assets/{.id}", false, {}, ""},
      {"/{id}/{id}", false, {}, ""},
      {"/assets:", false, {}, ""},
  };
  for (const Case& c : cases) {
    Result<Pattern> p = Pattern::Compile(c.tmpl);
    // The compile error is printed only when compilation failed.
    EXPECT_EQ(p.has_value(), c.ok) << c.tmpl << (p ? "" : ": " + p.error().Message());
    // Accessors are checked only for templates that compiled and were expected to.
    if (!p || !c.ok) continue;
    EXPECT_EQ(p->Pool(), c.pool) << c.tmpl;
    EXPECT_EQ(p->Verb(), c.verb) << c.tmpl;
    // String() must give back the exact template text.
    EXPECT_EQ(p->String(), c.tmpl);
  }
  EXPECT_EQ(Pattern::Compile("/assets/{x=*}").error().Message(),
            "invalid route template \"/assets/{x=*}\": unsupported variable \"{x=*}\"");
}

// Match compares the segment count and each literal case-sensitively. An empty segment still binds
// the variable, to "".
TEST(gateway, MatchingCountsSegmentsAndComparesLiteralsExactly) {
  Result<Pattern> p = Pattern::Compile("/assets/{asset.id}");
  ASSERT_TRUE(p);
  using V = std::vector<std::string>;
  EXPECT_FALSE(p->Match(V{"assets"}, ""));
  EXPECT_FALSE(p->Match(V{"Assets", "x"}, ""));
  EXPECT_FALSE(p->Match(V{"assets", "x", "y"}, ""));
  EXPECT_FALSE(p->Match(V{"assets", "x"}, "list"));
  auto m = p->Match(V{"assets", ""}, "");
  ASSERT_TRUE(m);
  ASSERT_NE(m->Get("asset.id"), nullptr);
  EXPECT_EQ(*m->Get("asset.id"), "");
}

TEST(gateway, StatusCodesMapToHTTPStatuses) {
  // The index is the code. There are 18 entries, so code 17 is covered and already falls into the
  // default 500.
  const int want[] = {200, 499, 500, 400, 504, 404, 409, 403, 429, 400, 409, 400, 501, 500, 503, 500, 401, 500};
  for (int code = 0; code < static_cast<int>(std::size(want)); ++code) {
    EXPECT_EQ(HTTPStatusFromCode(code), want[code]) << code;
  }
  // Codes out of range on either side map to 500.
  EXPECT_EQ(HTTPStatusFromCode(100), 500);
  EXPECT_EQ(HTTPStatusFromCode(-1), 500);
}

TEST(gateway, TimeoutHeader) {
  struct Case {
    std::string text;
    bool ok;
    Duration d;
  };
  using namespace std::chrono;
  // "5" fails because '5' is not a unit letter. "soon" ends in the nanosecond unit 'n' but "soo"
  // is not a number, so it fails too.
  const Case cases[] = {{"5S", true, seconds(5)},      {"2H", true, hours(2)},
                        {"3M", true, minutes(3)},      {"100m", true, milliseconds(100)},
                        {"7u", true, microseconds(7)}, {"9n", true, nanoseconds(9)},
                        {"S", false, {}},              {"5", false, {}},
                        {"5s", false, {}},             {"x5S", false, {}},
                        {"soon", false, {}}};
  for (const Case& c : cases) {
    Result<Duration> d = DecodeTimeout(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    // Durations are compared only when both the result and the case say success.
    if (d && c.ok) {
      EXPECT_EQ(*d, c.d) << c.text;
    }
  }
}

// The JSON-array marshaler, failing on purpose: for every message, or for all but status records.
class failingMarshaler final : public Marshaler {
 public:
  explicit failingMarshaler(bool statusToo)
      : inner_(lattix::NewLattixEncoder()), statusToo_(statusToo) {}
  std::string ContentType(const std::any& v) const override { return inner_.ContentType(v); }
  Result<std::string> Marshal(const std::any& v) const override {
    // The gateway writers pass messages as const Message*. Any other type held in the std::any
    // leaves isStatus false.
    const auto* m = std::any_cast<const google::protobuf::Message*>(&v);
    const bool isStatus = m != nullptr && dynamic_cast<const rpc::Status*>(*m) != nullptr;
    // With statusToo every Marshal fails. Without it, only rpc::Status records are encoded, by the
    // real marshaler.
    if (statusToo_ || !isStatus) return NewError("json: unsupported value: NaN");
    return inner_.Marshal(v);
  }
  Status Unmarshal(std::string_view d, const std::any& v) const override { return inner_.Unmarshal(d, v); }
  std::unique_ptr<Decoder> NewDecoder(Reader& r) const override { return inner_.NewDecoder(r); }
  std::unique_ptr<Encoder> NewEncoder(Writer& w) const override { return inner_.NewEncoder(w); }

 private:
  lattixmarshaler::LattixMarshaler inner_;
  bool statusToo_;
};

TEST(gateway, WritersWhenEncodingFails) {
  ServeMux mux;
  // "TE: trailers" makes both writers treat the request as accepting trailers.
  Result<http::Request> r = api::NewRequest("POST", "/x", {{"TE", "trailers"}}, "");
  ASSERT_TRUE(r);
  google::protobuf::Empty empty;
  {
    // A response that cannot be encoded: code 2 with the encoder's text, not chunked.
    api::ResponseRecorder w;
    // Context() holds no ServerMetadata, so no trailer headers are set at first. Marshal fails and
    // HTTPError gets a plain error: code 2 and status 500. The status record then encodes, and
    // because TE asks for trailers, HTTPError itself sets "Transfer-Encoding: chunked".
    ForwardResponseMessage(Context(), mux, failingMarshaler(false), w, *r, empty);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, R"([2,"json: unsupported value: NaN"])");
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json+protobuf");
    EXPECT_EQ(w.header.Get("Transfer-Encoding"), "chunked");
  }
  {
    // A status record that cannot be encoded: the fixed body.
    api::ResponseRecorder w;
    // The preset Trailer header shows that HTTPError deletes it before it writes.
    w.header.Set("Trailer", "X");
    // Encoding the status record fails, so the NotFound code is ignored. The fixed body goes out
    // with 500 before HTTPError would set any chunked header.
    HTTPError(Context(), mux, failingMarshaler(true), w, *r, NewStatusError(StatusCode::kNotFound, "x"));
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, R"({"code": 13, "message": "failed to marshal error message"})");
    EXPECT_FALSE(w.header.Has("Trailer"));
    EXPECT_FALSE(w.header.Has("Transfer-Encoding"));
  }
}

TEST(gateway, ConvertErrorFindsTheStatusInTheChain) {
  const Error inner = NewStatusError(StatusCode::kNotFound, "record not found");
  EXPECT_EQ(ConvertError(inner), std::make_pair(5, std::string("record not found")));
  // %w wraps, so the code comes from the inner status and the message is the whole chain.
  EXPECT_EQ(ConvertError(Errorf("a: %w", Errorf("b: %w", inner))),
            std::make_pair(5, std::string("a: b: record not found")));
  // %v does not wrap, so no status is found and the code is 2.
  EXPECT_EQ(ConvertError(Errorf("a: %v", inner)), std::make_pair(2, std::string("a: record not found")));
  EXPECT_EQ(ConvertError(NewError("plain")), std::make_pair(2, std::string("plain")));
}

TEST(gateway, MarshalersFallBackToTheWildcard) {
  auto star = std::shared_ptr<const Marshaler>(lattixmarshaler::NewLattixMarshaler(lattix::NewLattixEncoder()));
  auto json = std::shared_ptr<const Marshaler>(lattixmarshaler::NewLattixMarshaler(lattix::NewLattixEncoder()));
  // Two separate marshalers, so the pointer comparisons below can tell which one was chosen.
  ServeMux mux({WithMarshalerOption("*", star), WithMarshalerOption("application/json", json)});
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const Marshaler* in;
    const Marshaler* out;
  };
  // With no headers, the wildcard handles both directions. "application/JSON; charset=utf-8" is
  // reduced to "application/json", and the output falls back to the input. Accept alone picks only
  // the output. Unmatched values fall back to the wildcard.
  const Case cases[] = {
      {{}, star.get(), star.get()},
      {{{"Content-Type", "application/JSON; charset=utf-8"}}, json.get(), json.get()},
      {{{"Accept", "application/json"}}, star.get(), json.get()},
      {{{"Accept", "text/html"}, {"Content-Type", "text/plain"}}, star.get(), star.get()},
  };
  for (const Case& c : cases) {
    Result<http::Request> r = api::NewRequest("POST", "/x", c.headers, "");
    ASSERT_TRUE(r);
    auto [in, out] = mux.MarshalerForRequest(*r);
    EXPECT_EQ(in, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace kavet::gateway
