/*
 * Tests the rule catalogue: the built-in documents' contents, lookups of unknown codes, OS letters
 * and names, rule ID parsing, the journey lists per target platform, the stable rank sort, Load
 * failures that must leave the catalogue untouched, and MustLoad ending the process. The RulesTest
 * fixture calls Register once per suite and reloads the built-in documents before every test,
 * because several tests replace the shared catalogue through Load. The Gzip and Plain helpers
 * write and read single-member gzip documents with zlib, so tests can build their own documents
 * and inspect the built-in ones.
 */
#include "fitassessment/rules/rules.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

namespace kavet::rules {
namespace {

using Bytes = std::vector<unsigned char>;

// Compresses text into one gzip member at level 9; a window-bits value of 15 + 16 makes zlib write
// a gzip header and trailer rather than a zlib wrapper.
Bytes Gzip(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound bounds the compressed data, and the 64 spare bytes leave room for the gzip
  // wrapper, so the single Z_FINISH call below must reach Z_STREAM_END.
  Bytes out(deflateBound(&zs, text.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Inflates one gzip member into a 1 MiB buffer; text longer than 1 << 20 bytes would not reach
// Z_STREAM_END, so the expectation below would fail.
std::string Plain(std::span<const unsigned char> gz) {
  std::string out(1 << 20, '\0');
  uLongf n = out.size();
  z_stream zs{};
  // 15 + 16 accepts only a gzip wrapper, matching what Gzip writes.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(n);
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Puts the built-in catalogue back after a test that loaded another one.
void ReloadBuiltIn() {
  // ASSERT_TRUE in a void helper returns only from the helper, but the failure still marks the
  // calling test as failed.
  ASSERT_TRUE(Load(EmbeddedDocument("journeys.json"), EmbeddedDocument("categories.json"),
                   EmbeddedDocument("rules.json")));
}

class RulesTest : public ::testing::Test {
 protected:
  // Register loads the catalogue only on its first call; SetUp then reloads it before each test so
  // no test sees a catalogue another test loaded.
  static void SetUpTestSuite() { Register(); }
  void SetUp() override { ReloadBuiltIn(); }
};

std::vector<std::string> Codes(std::span<const Journey> js) {
  std::vector<std::string> out;
  for (const Journey& j : js) out.push_back(j.String());
  return out;
}

TEST_F(RulesTest, BuiltInCatalogue) {
  // These counts belong to the built-in documents; changing rules.json or journeys.json means
  // updating them here, in DefectiveDocumentsStopTheLoad and in the death test.
  EXPECT_EQ(All.size(), 142u);
  EXPECT_EQ(AllJourneys.size(), 12u);
  // Every key must equal the regenerated ID. This holds for the built-in documents only, since
  // keys are the IDs as written (see E1N-NET-01 below).
  for (const auto& [id, rule] : All) {
    EXPECT_EQ(rule.RuleID(), id);
    EXPECT_EQ(rule.SourcePlatforms, rule.Journey.SourcePlatforms()) << id;
    EXPECT_FALSE(rule.Journey.Name().empty()) << id;
    EXPECT_FALSE(rule.Category.Name().empty()) << id;
  }
  std::vector<std::string> codes;
  for (const Category& c : CategoryCodes()) codes.push_back(c.String());
  // CategoryCodes returns codes in code order, so the expected list is alphabetical; the names are
  // compared as a set because their order is not under test.
  EXPECT_EQ(codes, (std::vector<std::string>{"APP", "FIT", "HRD", "NET", "STO"}));
  std::set<std::string> names;
  for (const char* c : {"APP", "STO", "HRD", "NET", "FIT"}) names.insert(Category(c).Name());
  EXPECT_EQ(names, (std::set<std::string>{"Application", "Storage", "Hardware", "Networking",
                                          "Internal"}));

  // One rule checked field by field as a sample of how every record is decoded.
  const Rule& d1 = All.at("D1N-HRD-2");
  EXPECT_EQ(d1.Journey, Journey("D1"));
  EXPECT_EQ(d1.OS, NA);
  EXPECT_EQ(d1.Category, Category("HRD"));
  EXPECT_EQ(d1.Index, 2u);
  EXPECT_EQ(d1.TestedFeature, "vCenter version");
  EXPECT_EQ(d1.Severity, 5u);
  EXPECT_EQ(d1.Summary, "vCenter version not supported.");
  EXPECT_EQ(d1.Recommendation, "Update vCenter to version 6.0 or later.");
  EXPECT_EQ(d1.Status, "implemented");
  EXPECT_EQ(d1.SourcePlatforms, (std::vector<SourcePlatform>{"vmware"}));
  EXPECT_FALSE(d1.IsSourceAssetIssue);
  EXPECT_EQ(All.at("A1N-FIT-1").Severity, InsufficientData);
  EXPECT_TRUE(All.at("A1L-HRD-3").Recommendation.empty());

  const Journey a1("A1");
  EXPECT_EQ(a1.Name(), "Containerize | QVN and WYN");
  EXPECT_EQ(a1.Description(),
            "Migrates a VM or an application on the VM to a container running on an QVN or WYN "
            "clusters.");
  EXPECT_EQ(a1.Target(), "containerize");
  EXPECT_EQ(a1.TargetPlatforms(), (std::vector<std::string>{"vclp", "containers", "wyn"}));
  // A1 has no source platforms, so by the loop above each A1 rule's SourcePlatforms is empty too.
  EXPECT_TRUE(a1.SourcePlatforms().empty());
  EXPECT_EQ(a1.AssetType(), "VM");
  EXPECT_EQ(a1.Rank(), 6);
  EXPECT_EQ(Journey("D1").Description(),
            "Migrates a VM from a VMware cluster to a VM instance on Wyndra");
  EXPECT_EQ(Journey("A10").AssetType(), "WebSphereAppServer");
}

// Z9 is in no journey record, so every accessor falls back to its empty value and Rank to 0.
TEST_F(RulesTest, UnknownCodesGiveEmptyValues) {
  const Journey z9("Z9");
  EXPECT_EQ(z9.Rank(), 0);
  EXPECT_EQ(z9.Name(), "");
  EXPECT_EQ(z9.Description(), "");
  EXPECT_EQ(z9.Target(), "");
  EXPECT_EQ(z9.AssetType(), "");
  EXPECT_TRUE(z9.SourcePlatforms().empty());
  EXPECT_TRUE(z9.TargetPlatforms().empty());
  EXPECT_EQ(Category("XYZ").Name(), "");
}

// Values other than 0, 1 and 2, including negative ones, give "" for both ID and Name.
TEST(OSFamilyTest, LettersAndNames) {
  struct Case {
    OSFamily os;
    std::string_view id, name;
  } cases[] = {{NA, "N", "N/A"},
               {Linux, "L", "Linux"},
               {Windows, "W", "Windows"},
               {OSFamily(3), "", ""},
               {OSFamily(-1), "", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.os.ID(), c.id) << c.os.Value();
    EXPECT_EQ(c.os.Name(), c.name) << c.os.Value();
  }
}

// Leading zeros in the index are accepted ("007" gives 7), and UINT64_MAX is the largest index.
// Any other malformed ID gives "parsing rule ID " followed by the ID verbatim, which is why the
// leading-space case shows two spaces. One past UINT64_MAX instead reports the integer
// conversion's error.
TEST(RuleIDTest, Parse) {
  struct Case {
    std::string id;
    std::string journey;
    OSFamily os;
    std::string category;
    uint64_t index;
    std::string err;  // empty: parses
  } cases[] = {
      {"A10N-STO-2", "A10", NA, "STO", 2, ""},
      {"C1W-STO-1", "C1", Windows, "STO", 1, ""},
      {"A5N-APP-10", "A5", NA, "APP", 10, ""},
      {"D1L-APP-3", "D1", Linux, "APP", 3, ""},
      {"A1N-APP-007", "A1", NA, "APP", 7, ""},
      {"A1N-APP-18446744073709551615", "A1", NA, "APP", UINT64_MAX, ""},
      {"A1X-APP-1", "", NA, "", 0, "parsing rule ID A1X-APP-1"},
      {"a1N-APP-1", "", NA, "", 0, "parsing rule ID a1N-APP-1"},
      {"A1N-AP-1", "", NA, "", 0, "parsing rule ID A1N-AP-1"},
      {"AN-APP-1", "", NA, "", 0, "parsing rule ID AN-APP-1"},
      {"A1N-APP-", "", NA, "", 0, "parsing rule ID A1N-APP-"},
      {"A1N-APP-1\n", "", NA, "", 0, "parsing rule ID A1N-APP-1\n"},
      {" A1N-APP-1", "", NA, "", 0, "parsing rule ID  A1N-APP-1"},
      {"A1N-APP-+1", "", NA, "", 0, "parsing rule ID A1N-APP-+1"},
      {"A1N-APP-١", "", NA, "", 0, "parsing rule ID A1N-APP-١"},  // a non-ASCII digit
      {"", "", NA, "", 0, "parsing rule ID "},
      {"A1N-APP-18446744073709551616", "", NA, "", 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = parseRuleID(c.id);
    // An empty err marks a case that must parse.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.id;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    // got.error() is safe to call here only because gtest evaluates streamed operands when the
    // assertion has already failed.
    ASSERT_TRUE(got.has_value()) << c.id << ": " << got.error().Message();
    EXPECT_EQ(got->Journey.String(), c.journey) << c.id;
    EXPECT_EQ(got->OS, c.os) << c.id;
    EXPECT_EQ(got->Category.String(), c.category) << c.id;
    EXPECT_EQ(got->Index, c.index) << c.id;
  }
  EXPECT_EQ(osFromRuleID("X").error().Message(), "invalid OS identifier X");
  EXPECT_EQ(*osFromRuleID("L"), Linux);
  // A default Rule has an empty journey, NA (letter "N"), an empty category and index 0, so the
  // format gives "N--0".
  Rule empty;
  EXPECT_EQ(empty.RuleID(), "N--0");
}

TEST_F(RulesTest, JourneyLists) {
  // For "all" the span views AllJourneys' own storage, so sorting it reorders the shared list, as
  // the pointer comparison proves.
  auto all = TargetPlatformJourneys("all");
  ASSERT_TRUE(all.has_value());
  // The shared list itself: the report start-up sorts it in place.
  EXPECT_EQ(all->data(), AllJourneys.data());
  EXPECT_EQ(all->size(), 12u);
  SortJourneys(*all);
  // A10 has the highest rank and D1 the lowest, so after the descending sort they end up first and
  // last.
  EXPECT_EQ(AllJourneys.front(), Journey("A10"));
  EXPECT_EQ(AllJourneys.back(), Journey("D1"));

  struct Case {
    std::string target;
    std::vector<std::string> sorted;
  } cases[] = {
      {"all", {"A10", "A9", "A8", "A7", "A6", "A5", "A1", "A2", "A3", "C1", "C2", "D1"}},
      {"containers", {"A10", "A9", "A8", "A7", "A6", "A5", "A1", "A2", "A3"}},
      {"vclp", {"A10", "A9", "A8", "A7", "A6", "A5", "A1", "A2", "A3", "C1", "C2"}},
      {"wyn", {"A10", "A9", "A8", "A7", "A5", "A1", "D1"}},
  };
  // Each list is copied before sorting so the shared lists stay in catalogue order for the other
  // cases; equal ranks keep that order.
  for (const Case& c : cases) {
    auto got = TargetPlatformJourneys(c.target);
    ASSERT_TRUE(got.has_value()) << c.target;
    Journeys copy(got->begin(), got->end());
    SortJourneys(copy);
    EXPECT_EQ(Codes(copy), c.sorted) << c.target;
  }
  // Target platform lookup is exact and case-sensitive: "ALL" is rejected, and "hvx" is a journey
  // target, not a target platform.
  for (const char* bad : {"aws", "", "ALL", "hvx"}) {
    EXPECT_EQ(TargetPlatformJourneys(bad).error().Message(),
              std::string("unsupported target platform: ") + bad);
  }

  // ShiftVCLPVMJourneys joins the "hvx" journeys and then the "selk" ones, which gives C1 then C2.
  EXPECT_EQ(Codes(ShiftVCLPVMJourneys), (std::vector<std::string>{"C1", "C2"}));
  EXPECT_EQ(Codes(ShiftWYNVMJourneys), (std::vector<std::string>{"D1"}));
  EXPECT_EQ(Codes(JourneyTargetToJourneys.at("hvx")), (std::vector<std::string>{"C1"}));
  EXPECT_EQ(Codes(JourneyTargetToJourneys.at("selk")), (std::vector<std::string>{"C2"}));
  // The copy keeps the shared ContainerizeJourneys in its loaded order.
  Journeys containerize = ContainerizeJourneys;
  SortJourneys(containerize);
  EXPECT_EQ(Codes(containerize),
            (std::vector<std::string>{"A10", "A9", "A8", "A7", "A6", "A5", "A1", "A2", "A3"}));
  // With the built-in catalogue each journey target is one of the four in AllTargets, so the map
  // has exactly those four keys.
  EXPECT_EQ(JourneyTargetToJourneys.size(), 4u);
}

// After the sort, A10, C2 and D1 come first in rank order. Z2, Z1 and Y7, all at rank 0, stay in
// their input order behind them.
TEST_F(RulesTest, SortJourneysIsStable) {
  // Unknown codes share rank 0 and keep their order.
  Journeys js = {"Z2", "D1", "Z1", "A10", "Y7", "C2"};
  SortJourneys(js);
  EXPECT_EQ(Codes(js), (std::vector<std::string>{"A10", "C2", "D1", "Z2", "Z1", "Y7"}));
}

// Documents of the built-in catalogue with one of them replaced.
struct Docs {
  Bytes journeys, categories, rules;
};
// Copies the embedded spans into owned vectors so a case can replace one document and pass all
// three to Load.
Docs BuiltIn() {
  auto copy = [](std::span<const unsigned char> s) { return Bytes(s.begin(), s.end()); };
  return {copy(EmbeddedDocument("journeys.json")), copy(EmbeddedDocument("categories.json")),
          copy(EmbeddedDocument("rules.json"))};
}

// Two rules, the second with the given ID.
std::string RulesDoc(std::string_view id) {
  // The first rule is valid, so whether the load fails depends only on the ID given for the second
  // rule.
  return R"([{"id":"A1N-FIT-1","testedFeature":"x","severity":6,"summary":"s",
              "status":"implemented","isSourceAssetIssue":true},
             {"id":")" +
         std::string(id) + R"(","testedFeature":"y","severity":2,"summary":"t",
                                "status":"pending"}])";
}

TEST_F(RulesTest, DefectiveDocumentsStopTheLoad) {
  // Flipping every bit of one checksum byte leaves the deflate data whole, so decoding reaches the
  // trailer and fails only on the checksum.
  Bytes corrupt = Gzip("[]");
  corrupt[corrupt.size() - 6] ^= 0xff;  // the CRC-32
  // The padding makes the member long enough that keeping half of its bytes ends the input inside
  // the member, which the load reports as an unexpected EOF.
  std::string padded(20000, ' ');
  padded.append("[]");
  Bytes cut = Gzip(padded);
  cut.resize(cut.size() / 2);
  // Two concatenated members are rejected: only one member per document is accepted, and the
  // second header is reported as invalid.
  Bytes twoMembers = Gzip("[]");
  const Bytes second = Gzip("[]");
  twoMembers.insert(twoMembers.end(), second.begin(), second.end());

  struct Case {
    const char* name;
    int doc;  // 0 journeys, 1 categories, 2 rules
    Bytes bytes;
    std::string err;
  } cases[] = {
      {"bad OS letter", 2, Gzip(RulesDoc("A1X-APP-1")), "parsing rules: parsing rule ID A1X-APP-1"},
      {"lower-case journey", 2, Gzip(RulesDoc("a1N-APP-1")),
       "parsing rules: parsing rule ID a1N-APP-1"},
      {"two-letter category", 2, Gzip(RulesDoc("A1N-AP-1")),
       "parsing rules: parsing rule ID A1N-AP-1"},
      {"index too large", 2, Gzip(RulesDoc("A1N-APP-99999999999999999999")),
       "parsing rules: strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
      {"not gzip", 0, Bytes{'[', ']'}, "parsing journeys: gzip: invalid header"},
      {"empty", 1, Bytes{}, "parsing categories: EOF"},
      {"gzip of text", 1, Gzip("hello"),
       "parsing categories: invalid character 'h' looking for beginning of value"},
      {"gzip of a list for an object", 1, Gzip("[]"),
       "parsing categories: json: cannot unmarshal array into Go value of type "
       "map[string]string"},
      {"rank out of range", 0, Gzip(R"([{"journeyCode":"A1","rank":300}])"),
       "parsing journeys: json: cannot unmarshal number 300 into Go struct field "
       "serializedJourney.rank of type int8"},
      {"negative severity", 2, Gzip(R"([{"id":"A1N-FIT-1","severity":-1,"status":"implemented"}])"),
       "parsing rules: json: cannot unmarshal number -1 into Go struct field "
       "serializedRule.severity of type uint32"},
      {"damaged checksum", 2, corrupt, "parsing rules: gzip: invalid checksum"},
      {"cut short", 2, cut, "parsing rules: unexpected EOF"},
      {"two members", 2, twoMembers, "parsing rules: gzip: invalid header"},
      {"far too large", 2, Gzip(std::string(9 << 20, ' ')),
       "parsing rules: gzip: document larger than 8388608 bytes"},
  };
  for (Case& c : cases) {
    Docs d = BuiltIn();
    (c.doc == 0 ? d.journeys : c.doc == 1 ? d.categories : d.rules) = c.bytes;
    kavet::Status st = Load(d.journeys, d.categories, d.rules);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.err) << c.name;
    // Nothing of the failed load is kept.
    EXPECT_EQ(All.size(), 142u) << c.name;
    EXPECT_EQ(AllJourneys.size(), 12u) << c.name;
  }
}

// A1 appears twice, so its second record replaces the first. B1 is deprecated: its record is still
// found by code, but it is left out of every list. E1 has a target outside the four fixed ones and
// a negative rank.
TEST_F(RulesTest, LoadBuildsTheListsFromTheDocuments) {
  const std::string journeys = R"([
    {"journeyCode":"A1","fullName":"first","target":"containerize","targetPlatforms":["vclp"],
     "assetType":"VM","rank":3},
    {"journeyCode":"A1","fullName":"second","target":"containerize","targetPlatforms":["wyn"],
     "assetType":"VM","rank":4},
    {"journeyCode":"B1","fullName":"old","deprecated":true,"target":"hvx",
     "targetPlatforms":["vclp"]},
    {"journeyCode":"E1","target":"moon","targetPlatforms":["wyn","space"],
     "sourcePlatforms":["vmware","aws"],"rank":-2}
  ])";
  // E1N-NET-01 is stored under that key while RuleID() prints the index without the zero. Q7 names
  // an unknown journey and category. The "Summary" key in capitals still fills Summary.
  const std::string rules = R"([
    {"id":"E1N-NET-01","testedFeature":"t","severity":3,"summary":"s","recommendation":"r",
     "status":"implemented","isSourceAssetIssue":true},
    {"id":"Q7W-XYZ-4","testedFeature":"u","severity":1,"summary":"v","status":"pending"},
    {"id":"B1N-APP-1","severity":2,"status":"deprecated","Summary":"any case"}
  ])";
  // The categories document names only NET, so XYZ has no display name.
  ASSERT_TRUE(Load(Gzip(journeys), Gzip(R"({"NET":"Networking"})"), Gzip(rules)));

  // A later record of a journey replaces the earlier one; deprecated journeys are in no list.
  EXPECT_EQ(Journey("A1").Name(), "second");
  EXPECT_EQ(Journey("B1").Name(), "old");
  EXPECT_EQ(Codes(AllJourneys), (std::vector<std::string>{"A1", "E1"}));
  // Target platform lists come only from non-deprecated journeys. A1's first record was replaced
  // and B1 is deprecated, so "vclp" has no list and its lookup fails.
  EXPECT_EQ(Codes(*TargetPlatformJourneys("wyn")), (std::vector<std::string>{"A1", "E1"}));
  EXPECT_EQ(Codes(*TargetPlatformJourneys("space")), (std::vector<std::string>{"E1"}));
  EXPECT_FALSE(TargetPlatformJourneys("vclp").has_value());
  EXPECT_EQ(JourneyTargetToJourneys.size(), 5u);  // the four targets and "moon"
  // The fixed targets keep their entries even when no journey uses them; "hvx" is present but
  // empty.
  EXPECT_TRUE(JourneyTargetToJourneys.at("hvx").empty());
  EXPECT_EQ(Codes(JourneyTargetToJourneys.at("moon")), (std::vector<std::string>{"E1"}));
  EXPECT_TRUE(ShiftVCLPVMJourneys.empty());
  EXPECT_EQ(Journey("E1").Rank(), -2);

  // Rules are kept under the ID as written; the source platforms come from the journey.
  ASSERT_EQ(All.size(), 3u);
  const Rule& e1 = All.at("E1N-NET-01");
  EXPECT_EQ(e1.RuleID(), "E1N-NET-1");
  EXPECT_EQ(e1.SourcePlatforms, (std::vector<SourcePlatform>{"vmware", "aws"}));
  EXPECT_EQ(e1.Recommendation, "r");
  EXPECT_TRUE(e1.IsSourceAssetIssue);
  const Rule& q7 = All.at("Q7W-XYZ-4");
  EXPECT_TRUE(q7.SourcePlatforms.empty());  // unknown journey
  EXPECT_EQ(q7.OS, Windows);
  EXPECT_EQ(q7.Category.Name(), "");
  EXPECT_EQ(All.at("B1N-APP-1").Summary, "any case");
  // B1's record has no source platforms, so its rule gets an empty list.
  EXPECT_EQ(All.at("B1N-APP-1").SourcePlatforms, std::vector<SourcePlatform>{});
}

// Checks that each embedded document is a single gzip member whose header fields are fixed, and
// that its text opens as a JSON array or object.
TEST_F(RulesTest, BuiltInDocumentsAreDeterministicGzipMembers) {
  for (const char* name : {"journeys.json", "categories.json", "rules.json"}) {
    std::span<const unsigned char> gz = EmbeddedDocument(name);
    // A gzip member needs at least its 10-byte header and 8-byte trailer, so anything not longer
    // cannot hold data.
    ASSERT_GT(gz.size(), 18u) << name;
    EXPECT_EQ(gz[0], 0x1f) << name;
    EXPECT_EQ(gz[1], 0x8b) << name;
    EXPECT_EQ(gz[2], 8) << name;                          // deflate
    EXPECT_EQ(gz[3], 0) << name;                          // no file name, comment or extra field
    EXPECT_EQ(gz[4] | gz[5] | gz[6] | gz[7], 0) << name;  // mtime 0
    EXPECT_EQ(gz[8], 2) << name;                          // best compression
    const std::string text = Plain(gz);
    EXPECT_TRUE(text.starts_with("[") || text.starts_with("{")) << name;
  }
  // An unknown name gives an empty span, not an error.
  EXPECT_TRUE(EmbeddedDocument("other.json").empty());
}

using RulesDeathTest = RulesTest;

// EXPECT_EXIT runs MustLoad in a child process, and the anchored pattern requires the whole stderr
// output to be that one line. The suite is named with DeathTest so gtest runs it before other
// suites.
TEST_F(RulesDeathTest, FailedLoadEndsTheProcess) {
  Docs d = BuiltIn();
  d.rules = Gzip(RulesDoc("A1X-APP-1"));
  EXPECT_EXIT(MustLoad(d.journeys, d.categories, d.rules), ::testing::ExitedWithCode(1),
              "^loading rules failed: parsing rules: parsing rule ID A1X-APP-1\n$");
  d = BuiltIn();
  d.journeys = Bytes{'n', 'o', 't', ' ', 'g', 'z'};
  EXPECT_EXIT(MustLoad(d.journeys, d.categories, d.rules), ::testing::ExitedWithCode(1),
              "^loading rules failed: parsing journeys: gzip: invalid header\n$");
  // A good catalogue goes on.
  d = BuiltIn();
  // With good documents MustLoad returns and the parent's catalogue is the full built-in one.
  MustLoad(d.journeys, d.categories, d.rules);
  EXPECT_EQ(All.size(), 142u);
}

}  // namespace
}  // namespace kavet::rules
