/*
 * Loads the migration rule catalogue from three gzip-compressed JSON documents, embedded at build
 * time, into namespace-level globals. load decodes journeys, categories and rules into a local
 * catalogueState, so the globals are replaced only after all three documents parse. Load then
 * moves that state in and initJourneys rebuilds the derived journey lists. Register does this once
 * per process and exits on failure. The Journey and Category accessors read the globals and return
 * empty values for codes they do not know, so they only return data after a Load.
 */
#include "fitassessment/rules/rules.h"

#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/embed.h"
#include "base/format.h"
#include "base/json.h"

namespace kavet::rules {

namespace catalogue {
// The compressed documents, generated at build time (kavet_embed ... GZIP).
extern const kavet::embed::File kEmbeddedFiles[];
// Number of entries in kEmbeddedFiles.
extern const size_t kEmbeddedFileCount;
}  // namespace catalogue

namespace {

// One object of the journeys document.
struct serializedJourney {
  std::string JourneyCode;
  std::string FullName;
  // Deprecated journeys are left out of AllJourneys and every list derived from it, but the
  // accessors still find them.
  bool Deprecated = false;
  std::string Description;
  std::vector<SourcePlatform> SourcePlatforms;
  JourneyTarget Target;
  std::vector<TargetPlatform> TargetPlatforms;
  sorvicontracts::AssetType AssetType;
  // Used by SortJourneys; higher ranks come first.
  int8_t Rank = 0;
};
// Binds each member to its camel-case JSON key.
KAVET_JSON_FIELDS(serializedJourney, (JourneyCode, "journeyCode"), (FullName, "fullName"),
                  (Deprecated, "deprecated"), (Description, "description"),
                  (SourcePlatforms, "sourcePlatforms"), (Target, "target"),
                  (TargetPlatforms, "targetPlatforms"), (AssetType, "assetType"), (Rank, "rank"))

// One object of the rules document.
struct serializedRule {
  std::string ID;
  std::string TestedFeature;
  rules::Severity Severity = 0;
  std::string Summary;
  std::string Recommendation;
  std::string Status;
  bool IsSourceAssetIssue = false;
};
KAVET_JSON_FIELDS(serializedRule, (ID, "id"), (TestedFeature, "testedFeature"),
                  (Severity, "severity"), (Summary, "summary"), (Recommendation, "recommendation"),
                  (Status, "status"), (IsSourceAssetIssue, "isSourceAssetIssue"))

// The catalogue's documents are tens of kilobytes; anything far beyond that is not ours.
constexpr size_t kMaxDocumentBytes = 8 << 20;

// Keyed by journey code and replaced as a whole by Load.
std::map<Journey, serializedJourney> journeys;
std::map<Category, std::string> categories;
// Built from non-deprecated journeys only.
std::map<TargetPlatform, Journeys> targetPlatformToJourneys;

// Journey is a capital letter and digits, followed by the OS letter, a three-letter category and a
// decimal index; for example "A12L-NET-3".
const re2::RE2& ruleIDRegex() {
  static const re2::RE2 re(R"(^([A-Z]\d+)([LWN])-([A-Z]{3})-(\d+)$)");
  return re;
}

const serializedJourney* findJourney(const Journey& j) {
  auto it = journeys.find(j);
  return it == journeys.end() ? nullptr : &it->second;
}

// Inflates exactly one gzip member, with the error texts of the usual gzip readers.
Result<std::string> gunzip(std::span<const unsigned char> data) {
  // Empty input, including a document that was not found, is reported as "EOF".
  if (data.empty()) return NewError("EOF");
  z_stream zs{};
  // A windowBits value of 15+16 makes zlib accept only the gzip wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return NewError("gzip: cannot initialise the reader");
  std::string out;
  // The initial guess is eight times the input, at least 4096 bytes, capped at 8 MiB; a 2000-byte
  // input gives 16000 bytes.
  out.resize(std::min<size_t>(kMaxDocumentBytes, std::max<size_t>(data.size() * 8, 4096)));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  Error err;
  while (true) {
    // A full buffer doubles up to the cap. A buffer that is still full at the cap fails.
    if (zs.total_out == out.size()) {
      if (out.size() >= kMaxDocumentBytes) {
        err = Errorf("gzip: document larger than %d bytes", kMaxDocumentBytes);
        break;
      }
      out.resize(std::min(out.size() * 2, kMaxDocumentBytes));
    }
    // Output resumes right after what has been inflated so far.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // One member only: trailing bytes would be a second header.
      if (zs.avail_in != 0) err = NewError("gzip: invalid header");
      break;
    }
    if (rc == Z_OK) continue;
    // A buffer error with output space left means inflate ran out of input, so the stream is
    // truncated.
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
      err = NewError("unexpected EOF");
      break;
    }
    if (rc == Z_BUF_ERROR) continue;  // output full: grow and go on
    // zlib's messages are mapped onto the usual gzip reader texts.
    const std::string_view msg = zs.msg ? zs.msg : "";
    if (msg == "incorrect header check" || msg == "unknown compression method") {
      err = NewError("gzip: invalid header");
    } else if (msg == "incorrect data check" || msg == "incorrect length check") {
      err = NewError("gzip: invalid checksum");
    } else {
      err = Errorf("flate: corrupt input (%s)", msg.empty() ? "unknown" : msg);
    }
    break;
  }
  // total_out is read before inflateEnd releases the stream.
  const size_t n = zs.total_out;
  inflateEnd(&zs);
  if (err) return err;
  out.resize(n);
  return out;
}

// Decompresses, then parses the JSON into out. An error from either step is returned as is.
template <class T>
kavet::Status decodeDocument(std::span<const unsigned char> gz, T& out) {
  auto text = gunzip(gz);
  if (!text) return text.error();
  return FromJSON(*text, out);
}

struct catalogueState {
  std::map<Journey, serializedJourney> journeys;
  std::map<Category, std::string> categories;
  Map all;
};

Result<catalogueState> load(std::span<const unsigned char> journeysJSONGZ,
                            std::span<const unsigned char> categoriesJSONGZ,
                            std::span<const unsigned char> rulesJSONGZ) {
  catalogueState st;
  std::vector<serializedJourney> js;
  if (kavet::Status s = decodeDocument(journeysJSONGZ, js); !s) {
    return Errorf("parsing journeys: %v", s.error());
  }
  for (serializedJourney& j : js) {
    Journey code(j.JourneyCode);
    // If a journey code appears twice, the later object wins.
    st.journeys.insert_or_assign(std::move(code), std::move(j));
  }
  std::map<std::string, std::string> cats;
  if (kavet::Status s = decodeDocument(categoriesJSONGZ, cats); !s) {
    return Errorf("parsing categories: %v", s.error());
  }
  for (auto& [code, name] : cats) st.categories.emplace(Category(code), std::move(name));
  std::vector<serializedRule> rs;
  if (kavet::Status s = decodeDocument(rulesJSONGZ, rs); !s) {
    return Errorf("parsing rules: %v", s.error());
  }
  // One unparsable rule ID fails the whole load. A rule whose journey is unknown gets no source
  // platforms.
  for (serializedRule& r : rs) {
    auto parts = parseRuleID(r.ID);
    if (!parts) return Errorf("parsing rules: %v", parts.error());
    Rule rule;
    rule.Journey = parts->Journey;
    rule.OS = parts->OS;
    rule.Category = parts->Category;
    rule.Index = parts->Index;
    rule.TestedFeature = std::move(r.TestedFeature);
    rule.Severity = r.Severity;
    rule.Summary = std::move(r.Summary);
    rule.Recommendation = std::move(r.Recommendation);
    rule.Status = std::move(r.Status);
    if (auto it = st.journeys.find(rule.Journey); it != st.journeys.end()) {
      rule.SourcePlatforms = it->second.SourcePlatforms;
    }
    rule.IsSourceAssetIssue = r.IsSourceAssetIssue;
    // If a rule ID appears twice, the later rule replaces the earlier one.
    st.all.insert_or_assign(std::move(r.ID), std::move(rule));
  }
  return st;
}

// AllJourneys follows the map's code order and holds non-deprecated journeys only.
void initJourneys() {
  AllJourneys.clear();
  for (const auto& [code, j] : journeys) {
    if (!j.Deprecated) AllJourneys.push_back(code);
  }
  JourneyTargetToJourneys.clear();
  // Each listed target gets an entry even when no journey points at it.
  for (const JourneyTarget& t : AllTargets) JourneyTargetToJourneys[t];
  for (const Journey& code : AllJourneys) {
    JourneyTargetToJourneys[journeys.at(code).Target].push_back(code);
  }
  ShiftWYNVMJourneys = JourneyTargetToJourneys["wyn"];
  ContainerizeJourneys = JourneyTargetToJourneys["containerize"];
  // hvx journeys come first, then selk journeys are appended.
  ShiftVCLPVMJourneys = JourneyTargetToJourneys["hvx"];
  const Journeys& selk = JourneyTargetToJourneys["selk"];
  ShiftVCLPVMJourneys.insert(ShiftVCLPVMJourneys.end(), selk.begin(), selk.end());
  targetPlatformToJourneys.clear();
  for (const Journey& code : AllJourneys) {
    for (const TargetPlatform& p : journeys.at(code).TargetPlatforms) {
      targetPlatformToJourneys[p].push_back(code);
    }
  }
}

}  // namespace

// Rule ID to rule, replaced by each successful Load.
Map All;
Journeys AllJourneys;
const std::vector<JourneyTarget> AllTargets = {"hvx", "selk", "containerize", "wyn"};
std::map<JourneyTarget, Journeys> JourneyTargetToJourneys;
Journeys ShiftWYNVMJourneys;
Journeys ContainerizeJourneys;
Journeys ShiftVCLPVMJourneys;

// Each accessor returns an empty or zero value for a code missing from the catalogue.
std::string Journey::Name() const {
  const serializedJourney* j = findJourney(*this);
  return j ? j->FullName : std::string();
}
std::string Journey::Description() const {
  const serializedJourney* j = findJourney(*this);
  return j ? j->Description : std::string();
}
std::vector<std::string> Journey::SourcePlatforms() const {
  const serializedJourney* j = findJourney(*this);
  return j ? j->SourcePlatforms : std::vector<std::string>();
}
std::string Journey::Target() const {
  const serializedJourney* j = findJourney(*this);
  return j ? j->Target : std::string();
}
std::vector<std::string> Journey::TargetPlatforms() const {
  const serializedJourney* j = findJourney(*this);
  return j ? j->TargetPlatforms : std::vector<std::string>();
}
sorvicontracts::AssetType Journey::AssetType() const {
  const serializedJourney* j = findJourney(*this);
  return j ? j->AssetType : sorvicontracts::AssetType();
}
int8_t Journey::Rank() const {
  const serializedJourney* j = findJourney(*this);
  return j ? j->Rank : 0;
}

std::string Category::Name() const {
  auto it = categories.find(*this);
  return it == categories.end() ? std::string() : it->second;
}

// Category codes come in the map's order.
std::vector<Category> CategoryCodes() {
  std::vector<Category> out;
  out.reserve(categories.size());
  for (const auto& [code, name] : categories) out.push_back(code);
  return out;
}

// Maps 0, 1 and 2 to the letters that osFromRuleID reads back; any other value gives "".
std::string_view OSFamily::ID() const {
  switch (v_) {
    case 0:
      return "N";
    case 1:
      return "L";
    case 2:
      return "W";
    default:
      return "";
  }
}

std::string_view OSFamily::Name() const {
  switch (v_) {
    case 0:
      return "N/A";
    case 1:
      return "Linux";
    case 2:
      return "Windows";
    default:
      return "";
  }
}

// The ID is rebuilt from its parts, with two extra bytes reserved for the hyphens. The index is
// reprinted in decimal, so an index written as "03" comes back as "3".
rules::RuleID Rule::RuleID() const {
  // "%s%s-%s-%d", spelt out: the engine forms one for every result of every asset.
  const std::string index = std::to_string(Index);
  const std::string_view os = OS.ID();
  rules::RuleID id;
  id.reserve(Journey.String().size() + os.size() + Category.String().size() + index.size() + 2);
  id += Journey.String();
  id += os;
  id += '-';
  id += Category.String();
  id += '-';
  id += index;
  return id;
}

// "all" gives every non-deprecated journey. The span views the global vectors, which the next Load
// rebuilds.
Result<std::span<Journey>> TargetPlatformJourneys(std::string_view target) {
  if (target == "all") return std::span<Journey>(AllJourneys);
  auto it = targetPlatformToJourneys.find(TargetPlatform(target));
  if (it == targetPlatformToJourneys.end()) {
    return Errorf("unsupported target platform: %v", target);
  }
  return std::span<Journey>(it->second);
}

// The sort is stable and in descending rank, so equal ranks keep their order; unknown journeys
// rank 0.
void SortJourneys(std::span<Journey> js) {
  std::stable_sort(js.begin(), js.end(),
                   [](const Journey& a, const Journey& b) { return a.Rank() > b.Rank(); });
}

Result<OSFamily> osFromRuleID(std::string_view letter) {
  if (letter == "N") return NA;
  if (letter == "L") return Linux;
  if (letter == "W") return Windows;
  return Errorf("invalid OS identifier %s", letter);
}

// The regex already limits the index to digits. The check before each multiply rejects any value
// above UINT64_MAX, such as 18446744073709551616.
Result<RuleIDParts> parseRuleID(std::string_view id) {
  re2::StringPiece journeyPart, osPart, categoryPart, indexPart;
  if (!re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), ruleIDRegex(), &journeyPart,
                           &osPart, &categoryPart, &indexPart)) {
    return Errorf("parsing rule ID %s", id);
  }
  const std::string_view journey(journeyPart.data(), journeyPart.size());
  const std::string_view category(categoryPart.data(), categoryPart.size());
  const std::string_view index(indexPart.data(), indexPart.size());
  auto family = osFromRuleID(std::string_view(osPart.data(), osPart.size()));
  if (!family) return family.error();
  uint64_t n = 0;
  for (char c : index) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) {
      return Errorf("strconv.ParseUint: parsing %s: value out of range", Quote(index));
    }
    n = n * 10 + d;
  }
  return RuleIDParts{Journey(journey), *family, Category(category), n};
}

// On failure the globals keep their previous contents.
kavet::Status Load(std::span<const unsigned char> journeysJSONGZ,
                   std::span<const unsigned char> categoriesJSONGZ,
                   std::span<const unsigned char> rulesJSONGZ) {
  auto st = load(journeysJSONGZ, categoriesJSONGZ, rulesJSONGZ);
  if (!st) return st.error();
  journeys = std::move(st->journeys);
  categories = std::move(st->categories);
  All = std::move(st->all);
  initJourneys();
  return Ok();
}

// _Exit ends the process at once, skipping atexit handlers and static destructors.
void MustLoad(std::span<const unsigned char> journeysJSONGZ,
              std::span<const unsigned char> categoriesJSONGZ,
              std::span<const unsigned char> rulesJSONGZ) {
  if (kavet::Status st = Load(journeysJSONGZ, categoriesJSONGZ, rulesJSONGZ); !st) {
    const std::string msg = Sprintf("loading rules failed: %v\n", st.error());
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// An unknown name gives an empty span, which makes the load fail with "EOF".
std::span<const unsigned char> EmbeddedDocument(std::string_view name) {
  const embed::File* f = embed::FindFile(
      std::span<const embed::File>(catalogue::kEmbeddedFiles, catalogue::kEmbeddedFileCount), name);
  return f ? f->bytes : std::span<const unsigned char>();
}

// Only the first call loads. Concurrent callers wait for it, and later calls do nothing.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    MustLoad(EmbeddedDocument("journeys.json"), EmbeddedDocument("categories.json"),
             EmbeddedDocument("rules.json"));
  });
}

}  // namespace kavet::rules
