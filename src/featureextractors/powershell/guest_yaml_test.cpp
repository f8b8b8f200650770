// The guarded reader of the guest's YAML summaries: what the guard refuses before the YAML
// library sees it, what it lets through, and the two decodings.
#include "featureextractors/powershell/guest_yaml.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/memlimit.h"

namespace kavet::featureextractors::powershell {
namespace {

// Each key sits two spaces deeper than the one before, with the leaf at 2 * levels, giving levels
// + 1 block levels: 11 for nestedBlock(10), within 16.
std::string nestedBlock(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += std::string(2 * i, ' ') + "k" + std::to_string(i) + ":\n";
  return s + std::string(2 * levels, ' ') + "leaf: 1\n";
}

TEST(GuestYAMLTest, GuardRefusesHostileShapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // prefix; empty: accepted
  } cases[] = {
      {"alias", "a: &x [1]\nb: *x\n", "refusing YAML: an anchor at line 1"},
      {"alias alone", "a: [1]\nb: *x\n", "refusing YAML: an alias at line 2"},
      {"alias in a flow list", "a: [1, *x]\n", "refusing YAML: an alias"},
      {"anchor after a tag", "a: !!str &x v\n", "refusing YAML: an anchor"},
      {"anchor on a sequence entry", "- &x a\n- b\n", "refusing YAML: an anchor"},
      {"merge key", "base: {a: 1}\nc:\n  <<: {a: 2}\n", "refusing YAML: a merge key at line 3"},
      {"merge key in flow", "c: {<<: x}\n", "refusing YAML: a merge key"},
      {"deep flow", std::string(40, '[') + std::string(40, ']'), "refusing YAML: nesting deeper"},
      {"deep block", nestedBlock(20), "refusing YAML: nesting deeper than 16 levels"},
      {"deep sequence entries", "- - - - - - - - - - - - - - - - - - a\n",
       "refusing YAML: nesting deeper"},
      {"within the bound", nestedBlock(10), ""},
      {"the script's summaries",
       "paths:\r\n  'C:\\inetpub\\wwwroot':\r\n    expandedPath: 'C:\\inetpub\\wwwroot'\r\n"
       "    exists: True\r\n    isUNC: False\r\n",
       ""},
      {"the script's config map", "'%SystemDrive%\\inetpub\\wwwroot': 'webconfig_0.config'\r\n",
       ""},
      {"indicators inside quotes", "'&a *b <<c': '*x &y'\n\"*k\": \"a\\\"&b\"\n'it''s *': 'x'\n",
       ""},
      {"indicators inside plain scalars and comments", "a: b&c *d\ne: f # &g *h\n# *i\n", ""},
      {"a multi-line quoted scalar", "a: 'one\n  *two'\nb: \"x\n &y\"\n", ""},
      {"a deep block scalar", "a: |\n" + std::string(60, ' ') + "- - - *x &y [[[[\n  z\nb: 1\n",
       ""},
      {"the empty text", "", ""},
  };
  // Expected errors are prefixes, checked with rfind at 0. The accepted cases put indicator
  // characters inside quotes, plain scalars, comments, multi-line quoted scalars and block
  // scalars, where the scanner must not act on them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = checkGuestYAML(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << st.error().Message();
    }
  }
}

TEST(GuestYAMLTest, SizeCapComesFirst) {
  // One byte over the cap, all '#', which would scan as comments, so only the size check can
  // refuse it.
  const std::string big(kMaxGuestYAMLBytes + 1, '#');
  Status st = checkGuestYAML(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "refusing YAML: 16777217 bytes exceed the limit of 16777216 bytes");
  // Exactly at the cap passes.
  EXPECT_TRUE(checkGuestYAML(std::string_view(big).substr(0, kMaxGuestYAMLBytes)));
  EXPECT_FALSE(decodeYAMLTextMap(big).has_value());
}

// The YAML library spends about a kilobyte per node, so a flat file of many short keys is
// bounded by its entries, per document.
TEST(GuestYAMLTest, EntryCap) {
  auto flat = [](size_t n, std::string_view prefix) {
    std::string s;
    // One key indicator per line, so n lines count n entries.
    for (size_t i = 0; i < n; ++i) s += std::string(prefix) + std::to_string(i) + ": v\n";
    return s;
  };
  // Exactly 100000 entries passes.
  EXPECT_TRUE(checkGuestYAML(flat(kMaxGuestYAMLEntries, "k")));
  Status st = checkGuestYAML(flat(kMaxGuestYAMLEntries + 1, "k"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refusing YAML: more than 100000 entries at line 100001");
  EXPECT_FALSE(decodeYAMLTextMap(flat(kMaxGuestYAMLEntries + 1, "k")).has_value());

  // The opening bracket plus 100001 commas exceed the cap.
  std::string list = "[";
  for (size_t i = 0; i <= kMaxGuestYAMLEntries; ++i) list += "1,";
  EXPECT_FALSE(checkGuestYAML(list + "1]"));
  std::string items;
  // 100001 item indicators exceed the cap.
  for (size_t i = 0; i <= kMaxGuestYAMLEntries; ++i) items += "- a\n";
  EXPECT_FALSE(checkGuestYAML(items));

  // Each document has a budget of its own.
  const std::string half = flat(kMaxGuestYAMLEntries / 2 + 1, "k");
  // Two halves make 100002 entries in one document and are refused; the "---" before each resets
  // the count.
  EXPECT_FALSE(checkGuestYAML(half + half));
  EXPECT_TRUE(checkGuestYAML("---\n" + half + "---\n" + half));
}

// A million flat keys (11 MB, under the size cap) took 1.1 GB in the YAML library: refused by
// the entry cap before it, in a child whose address space may grow by 128 MiB.
TEST(GuestYAMLTest, MillionKeysStayInBoundedMemory) {
  std::string text;
  // About 11 MB, under the size cap, so only the entry cap stops it.
  for (size_t i = 0; i < 1'000'000; ++i) text += "k" + std::to_string(i) + ": v\n";
  ::kavet::testing::LimitedRun run = ::kavet::testing::RunUnderMemoryLimit(uint64_t{128} << 20, [&] {
    auto m = decodeYAMLTextMap(text);
    auto p = decodePathsInfo(text);
    return (m ? std::string("decoded") : m.error().Message()) + "|" +
           (p ? std::string("decoded") : p.error().Message());
  });
  EXPECT_TRUE(run.ok) << run.output;
  EXPECT_EQ(run.output,
            "refusing YAML: more than 100000 entries at line 100001|"
            "refusing YAML: more than 100000 entries at line 100001");
}

TEST(GuestYAMLTest, Decodings) {
  // Covers CRLF lines, boolean spellings in several cases, a UNC key, a '' escape, an ignored
  // non-scalar field and a path with no fields.
  Result<pathsInfo> p = decodePathsInfo(
      "paths:\r\n  'C:\\a':\r\n    expandedPath: 'C:\\a'\r\n    exists: True\r\n    isUNC: "
      "False\r\n"
      "  '\\\\fs\\b\\':\r\n    exists: false\r\n    isUNC: TRUE\r\n    other: [1]\r\n"
      "  'C:\\it''s':\r\n");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->Paths.size(), 3u);
  EXPECT_TRUE(p->Paths.at("C:\\a").Exists);
  EXPECT_FALSE(p->Paths.at("C:\\a").IsUNC);
  EXPECT_TRUE(p->Paths.at("\\\\fs\\b\\").IsUNC);
  EXPECT_FALSE(p->Paths.at("C:\\it's").Exists);

  EXPECT_TRUE(decodePathsInfo("other: 1\n")->Paths.empty());
  EXPECT_TRUE(decodePathsInfo("")->Paths.empty());
  // The failure cases: "paths" as a sequence, a non-boolean flag and a flow bracket never closed.
  EXPECT_FALSE(decodePathsInfo("paths: [1]\n").has_value());
  EXPECT_FALSE(decodePathsInfo("paths:\n  a:\n    exists: maybe\n").has_value());
  EXPECT_FALSE(decodePathsInfo("a: [\n").has_value());

  Result<std::map<std::string, std::string>> m =
      decodeYAMLTextMap("'C:\\a': 'a.config'\r\n'C:\\b': b.config\r\n");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"C:\\a", "a.config"}, {"C:\\b", "b.config"}}));
  EXPECT_TRUE(decodeYAMLTextMap("")->empty());
  // A sequence document and a non-scalar value fail decoding, while anchors are refused by the
  // guard before decoding.
  EXPECT_FALSE(decodeYAMLTextMap("- a\n").has_value());
  EXPECT_FALSE(decodeYAMLTextMap("a: [1]\n").has_value());
  Result<std::map<std::string, std::string>> refused = decodeYAMLTextMap("a: &x b\nc: *x\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("refusing YAML", 0), 0u);
}

}  // namespace
}  // namespace kavet::featureextractors::powershell
