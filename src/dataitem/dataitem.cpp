/*
 * Builds and renders the raw and parsed data records. A parsed item's asset type comes from a
 * two-level lookup: the raw type picks either a fixed asset type or a sub-table keyed by the
 * parsed type. Each constructor gives the new record a fresh UUID. Raw items print their payload
 * re-indented when it is valid JSON. Parsed items round-trip through JSON that keeps feature ids
 * but not their values, and their decoder matches member names without regard to case.
 */
#include "dataitem/dataitem.h"

#include <cctype>
#include <map>

#include "base/json.h"
#include "base/uuid.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::dataitem {

namespace {

using SubTable = std::map<std::string, std::string, std::less<>>;

// How the asset type of a raw type's parsed items is found: a fixed type, or a sub-table.
struct AssetTypeRule {
  // Used only when table is null; the parsed type is then ignored.
  std::string fixed;
  // When set, the parsed type is looked up here and fixed is unused.
  const SubTable* table = nullptr;
};

// Built on first call and kept for the program's life, so AssetTypeMap can hold its address; two
// entries rename, TomcatApplication to TomcatApp and JBossApplication to JBossApp.
const SubTable& LdtPDIsToAssetTypes() {
  static const SubTable t = {
      {"VM", "VM"},
      {"Database", "Database"},
      {"TomcatServer", "TomcatServer"},
      {"TomcatApplication", "TomcatApp"},
      {"InstalledSoftware", "InstalledSoftware"},
      {"ApacheServer", "ApacheServer"},
      {"ApacheVirtualHost", "ApacheVirtualHost"},
      {"WordPressSite", "WordPressSite"},
      {"JBossServer", "JBossServer"},
      {"JBossApplication", "JBossApp"},
      {"WebSphereAppServer", "WebSphereAppServer"},
  };
  return t;
}

const SubTable& WdtPDIsToAssetTypes() {
  static const SubTable t = {
      {"VM", "VM"}, {"Database", "Database"}, {"IISSite", "IISSite"}, {"IISApp", "IISApp"}};
  return t;
}

const SubTable& RvToolsPDIsToAssetTypes() {
  static const SubTable t = {{"VM", "VM"}, {"VCenter", "VCenter"}, {"ESX", "ESX"}};
  return t;
}

// std::less<> lets find take a string_view with no temporary string; e.g. ("GuestLinux",
// "TomcatApplication") gives "TomcatApp", ("AWSVM", anything) gives "VM".
const std::map<std::string, AssetTypeRule, std::less<>>& AssetTypeMap() {
  static const std::map<std::string, AssetTypeRule, std::less<>> m = {
      {"GuestLinux", {"", &LdtPDIsToAssetTypes()}},
      {"GuestWindows", {"", &WdtPDIsToAssetTypes()}},
      {"RemoteWMI", {"VM"}},
      {"VSphereVMData", {"VM"}},
      {"HostInfo", {"ESX"}},
      {"VCenterInfo", {"VCenter"}},
      {"RVTools", {"", &RvToolsPDIsToAssetTypes()}},
      {"HVXVM", {"VM"}},
      {"LDSTVM", {"VM"}},
      {"AWSVM", {"VM"}},
      {"RDSDatabase", {"Database"}},
      {"AzureVM", {"VM"}},
      {"GenericAsset", {"GenericAsset"}},
  };
  return m;
}

// Depth 3 gives a newline and six spaces.
void NewLine(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Valid JSON re-indented with two spaces per level (empty objects and arrays stay compact).
std::string IndentJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  // pending marks an opener whose newline is held back, so an opener met right away by its closer
  // prints as {} or [].
  bool in_str = false, esc = false, pending = false;
  for (char c : s) {
    // Inside a string every character is copied as is, whitespace included; esc stops an escaped
    // quote from ending the string.
    if (in_str) {
      out += c;
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    // The input's own layout outside strings is dropped and rebuilt.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (pending && c != '}' && c != ']') {
      NewLine(out, depth);
      pending = false;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        pending = true;
        break;
      case '}':
      case ']':
        // Depth drops before the newline so the closer lines up with the line that opened it;
        // {"a":[1,2],"b":{}} becomes "a" and "b" at two spaces, 1 and 2 at four, and "b": {} kept
        // compact.
        --depth;
        if (pending) {
          pending = false;
        } else {
          NewLine(out, depth);
        }
        out += c;
        break;
      case ',':
        out += c;
        NewLine(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '"':
        in_str = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A null URL prints as "<nil>".
std::string URLText(const URLPtr& url) { return url ? url->String() : "<nil>"; }

}  // namespace

// An unknown raw type fails before the parsed type is looked at; for a sub-table raw type an empty
// parsed type fails, as no sub-table has an empty key.
Result<AssetType> AssetTypeOf(std::string_view rdt, std::string_view pdt) {
  const auto& m = AssetTypeMap();
  auto it = m.find(rdt);
  if (it == m.end()) return Errorf("unrecognized rawDataType: %s", rdt);
  if (!it->second.table) return it->second.fixed;
  auto sub = it->second.table->find(pdt);
  if (sub == it->second.table->end()) return Errorf("unrecognized parsedDataType: %s", pdt);
  return sub->second;
}

// IsDummy keeps its default of false.
RawDataItemPtr NewRawDataItem(URLPtr url, std::string_view type, Bytes data) {
  auto r = std::make_shared<RawDataItem>();
  r->ID = NewUUID();
  r->URL = std::move(url);
  r->Type = std::string(type);
  r->Data = std::move(data);
  return r;
}

Result<ParsedDataItemPtr> NewParsedDataItem(const RawDataItem& rdi, std::string_view pdt,
                                            FeatureOrErrorMap features) {
  // The asset type is found first, so no record is built when either lookup fails.
  auto at = AssetTypeOf(rdi.Type, pdt);
  if (!at) return at.error();
  auto p = std::make_shared<ParsedDataItem>();
  p->ID = NewUUID();
  p->RawDataItemID = rdi.ID;
  // The parsed item points at the same URL object as its raw item.
  p->URL = rdi.URL;
  p->OriginalRawDataType = rdi.Type;
  p->ParsedDataType = std::string(pdt);
  p->AssetType = std::move(*at);
  p->Features = std::move(features);
  return p;
}

ParsedDataItemRelation NewParsedDataItemRelation(ParsedDataItemPtr source, ParsedDataItemPtr target,
                                                 std::string_view type) {
  return ParsedDataItemRelation{std::move(source), std::move(target), std::string(type)};
}

RawDataItemRelation NewRawDataItemRelation(RawDataItemPtr source, RawDataItemPtr target,
                                           std::string_view type) {
  return RawDataItemRelation{std::move(source), std::move(target), std::string(type)};
}

// ---------------------------------------------------------------------------------------------
// RawDataItem

std::string RawDataItem::String() const {
  std::string s = Sprintf("RawDataItem< Type=%s, ID=%s", Type, ID);
  if (URL) s += Sprintf(", URL=%s", URL->String());
  s += Sprintf(", %d bytes of data >", Data.size());
  return s;
}

std::string RawDataItem::Dump() const {
  std::string s = String() + ":\n";
  // Views the bytes as text without copying them.
  std::string_view payload(reinterpret_cast<const char*>(Data.data()), Data.size());
  if (ValidateJSON(payload)) {
    s += IndentJSON(payload);
  } else {
    // A payload that is not valid JSON is appended unchanged.
    s += payload;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// ParsedDataItem

std::string ParsedDataItem::GetType() const {
  // E.g. "GuestLinux/VM", or just "GuestLinux" when the sub-type is empty.
  if (ParsedDataType.empty()) return OriginalRawDataType;
  return OriginalRawDataType + "/" + ParsedDataType;
}

Result<features::FeaturePtr> ParsedDataItem::Get(const Context& ctx, std::string_view id) const {
  // Answered before the map is consulted, so an entry under this id in Features is never returned.
  if (id == features::kAvailableRawDataTypes) {
    auto f = std::make_shared<features::Feature>();
    f->Value = features::AnyValue(features::ListOf<std::string>{OriginalRawDataType});
    f->Confidence = 5;
    return features::FeaturePtr(std::move(f));
  }
  return Features.Get(ctx, id);
}

std::vector<features::FeatureID> ParsedDataItem::FeatureIDs() const {
  return Features.FeatureIDs();
}

std::string ParsedDataItem::String() const {
  return Sprintf("ParsedDataItem< Type=%s, URL=%s, %d features >", GetType(), URLText(URL),
                 Features.size());
}

std::string ParsedDataItem::Dump() const {
  std::string s = String() + ":\n";
  for (const auto& [id, entry] : Features) {
    // A null entry, or one holding neither error nor feature, prints "<nil>".
    std::string text = "<nil>";
    if (entry) {
      auto [feature, err] = entry->Get();
      if (err) {
        text = err.Message();
      } else if (feature) {
        text = feature->Value.String();
      }
    }
    s += Sprintf("\t%s: %s\n", id, text);
  }
  return s;
}

Result<Bytes> ParsedDataItem::MarshalBinary() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("ID");
  w.String(ID);
  w.Key("RawDataItemID");
  w.String(RawDataItemID);
  w.Key("URL");
  if (URL) {
    asseturl::EncodeJSON(w, *URL);
  } else {
    w.Null();
  }
  w.Key("OriginalRawDataType");
  w.String(OriginalRawDataType);
  w.Key("ParsedDataType");
  w.String(ParsedDataType);
  w.Key("AssetType");
  w.String(AssetType);
  w.Key("Features");
  // An empty map is written as null, which UnmarshalBinary reads back as an empty map.
  if (Features.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [id, entry] : Features) {  // byte order, as Go sorts map keys
      w.Key(id);
      // The feature's value is not written; only its id survives.
      w.BeginObject();
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  // Any writer failure is returned instead of partial text.
  if (w.Failed()) return w.Err();
  std::string text = w.Take();
  return Bytes(text.begin(), text.end());
}

Status ParsedDataItem::UnmarshalBinary(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The whole text is checked before reading, so the reader works on well-formed JSON.
  if (Status st = ValidateJSON(text); !st) return st;
  JsonReader r(text);
  // A top-level null leaves every field as it was and succeeds.
  if (r.ConsumeNull()) return Ok();
  if (!r.BeginObject()) return r.Err() ? r.Err() : NewError("json: cannot unmarshal into ParsedDataItem");
  // ASCII case-insensitive match, so "id" or "Url" fill ID and URL.
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  };
  std::string_view key;
  while (r.NextMember(key)) {
    std::string k(key);
    if (eq(k, "ID")) {
      (void)r.Read(ID);
    } else if (eq(k, "RawDataItemID")) {
      (void)r.Read(RawDataItemID);
    } else if (eq(k, "OriginalRawDataType")) {
      (void)r.Read(OriginalRawDataType);
    } else if (eq(k, "ParsedDataType")) {
      (void)r.Read(ParsedDataType);
    } else if (eq(k, "AssetType")) {
      (void)r.Read(AssetType);
    } else if (eq(k, "URL")) {
      if (r.ConsumeNull()) {
        URL = nullptr;
      } else {
        auto url = std::make_shared<asseturl::MultiPartURL>();
        // The URL value's raw JSON goes to MultiPartURL's own decoder; if it fails, decoding stops
        // and fields read earlier stay set.
        if (Status st = url->UnmarshalJSON(r.RawValue()); !st) return st;
        URL = std::move(url);
      }
    } else if (eq(k, "Features")) {
      // Entries from before the call are dropped; a repeated id inside the object keeps only its
      // first entry.
      Features.clear();
      if (!r.ConsumeNull()) {
        if (!r.BeginObject()) break;
        std::string_view fid;
        while (r.NextMember(fid)) {
          Features.emplace(std::string(fid), std::make_shared<FeatureOrError>());
          // The stored value is skipped; each entry is a fresh empty FeatureOrError.
          r.Skip();
        }
      }
    } else {
      // Unknown members are skipped.
      r.Skip();
    }
    if (r.Stopped()) break;
  }
  // The reader's error, if any, decides the result.
  return r.Err() ? Status(r.Err()) : Ok();
}

}  // namespace kavet::dataitem
