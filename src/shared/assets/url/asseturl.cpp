/*
 * Implements the part-kind registry and MultiPartURL. RegisterURL asks the factory for one sample
 * value to learn the kind's own scheme, then stores the factory under that scheme and under each
 * extra name, in a map searched by string_view. The JSON encoder writes each part's
 * credential-free copy as a scheme/object pair. Decoding reads the pairs with each object kept as
 * raw JSON, finds the scheme's factory, makes an empty part and lets that part decode its own
 * object.
 */
#include "shared/assets/url/asseturl.h"

#include <map>

#include "base/format.h"

namespace kavet::asseturl {
namespace {

// A registry entry; the name is only used in error texts.
struct Kind {
  Factory factory;
  std::string name;
};

// Written only during start-up, before other threads run; read without a lock afterwards.
std::map<std::string, Kind, std::less<>>& SchemeMap() {
  // The map is allocated once and never freed, so it stays usable during static destruction;
  // std::less<> lets find take a string_view without building a string.
  static auto* m = new std::map<std::string, Kind, std::less<>>();
  return *m;
}

// The stored pair, with the part kept as raw JSON until its kind is known.
struct Pair {
  std::string Scheme;
  RawJSON Object;
};
KAVET_JSON_FIELDS(Pair, (Scheme, "scheme"), (Object, "object"))

}  // namespace

void RegisterURL(Factory factory, std::string kind_name,
                 std::vector<std::string> additional_schemes) {
  // The sample is made only to read its Scheme(); a factory returning null gets no entry under a
  // scheme of its own.
  std::shared_ptr<AssetURL> sample = factory();
  Kind kind{std::move(factory), std::move(kind_name)};
  if (sample) SchemeMap()[sample->Scheme()] = kind;
  // Assignment rather than insert, so a repeated name replaces the earlier kind.
  for (std::string& name : additional_schemes) SchemeMap()[std::move(name)] = kind;
}

Result<Factory> URLType(std::string_view scheme) {
  auto it = SchemeMap().find(scheme);
  if (it == SchemeMap().end()) return Errorf("URL scheme not registered: %s", scheme);
  return it->second.factory;
}

std::string MultiPartURL::String() const {
  std::string out;
  for (size_t i = 0; i < Parts.size(); ++i) {
    // A separator goes before every part except the first: parts a and b give a|b.
    if (i) out += '|';
    out += Parts[i] ? Parts[i]->String() : "<nil>";
  }
  return out;
}

std::string MultiPartURL::Scheme() const {
  // A null last part also gives the empty scheme.
  if (Parts.empty() || !Parts.back()) return "";
  return Parts.back()->Scheme();
}

std::shared_ptr<const AssetURL> MultiPartURL::LastPart() const {
  return Parts.empty() ? nullptr : Parts.back();
}

std::vector<std::string> MultiPartURL::Schemes() const {
  std::vector<std::string> out;
  out.reserve(Parts.size());
  for (const auto& p : Parts) out.push_back(p ? p->Scheme() : "");
  return out;
}

std::shared_ptr<MultiPartURL> MultiPartURL::Join(std::shared_ptr<const AssetURL> part) const {
  // Copies the vector of shared part pointers, not the parts themselves, so the original URL is
  // left unchanged.
  auto out = std::make_shared<MultiPartURL>(Parts);
  out->Parts.push_back(std::move(part));
  return out;
}

std::shared_ptr<MultiPartURL> MultiPartURL::WithoutCredentials() const {
  auto out = std::make_shared<MultiPartURL>();
  out->Parts.reserve(Parts.size());
  // Null parts stay null, keeping positions aligned with the original.
  for (const auto& p : Parts) out->Parts.push_back(p ? p->WithoutCredentials() : nullptr);
  return out;
}

std::shared_ptr<MultiPartURL> WithoutCredentials(const MultiPartURL* url) {
  return url ? url->WithoutCredentials() : nullptr;
}

std::shared_ptr<MultiPartURL> NewMultiPartURL(std::vector<std::shared_ptr<const AssetURL>> parts) {
  return std::make_shared<MultiPartURL>(std::move(parts));
}

void EncodeJSON(JsonWriter& w, const MultiPartURL& url) {
  w.BeginArray();
  for (size_t i = 0; i < url.Parts.size(); ++i) {
    if (!url.Parts[i]) {
      // After the break the array is still closed; the failure recorded on the writer is what
      // MarshalJSON reports.
      w.Fail(Errorf("json: asset URL part %d is nil", i));
      break;
    }
    // Each part is encoded from its credential-free copy, so a JSON form never holds credentials.
    std::shared_ptr<const AssetURL> clean = url.Parts[i]->WithoutCredentials();
    if (!clean) {
      w.Fail(Errorf("json: asset URL part %d has no credential-free form", i));
      break;
    }
    w.BeginObject();
    w.Key("scheme");
    w.String(clean->Scheme());
    w.Key("object");
    clean->EncodeJSONPart(w);
    w.EndObject();
  }
  w.EndArray();
}

Result<std::string> MultiPartURL::MarshalJSON() const { return ToJSON(*this); }

Status MultiPartURL::UnmarshalJSON(std::string_view json) {
  std::vector<Pair> pairs;
  // Parts are cleared only after the whole JSON has parsed, so a syntax error leaves the URL
  // unchanged.
  if (Status st = FromJSON(json, pairs); !st) return st;
  Parts.clear();
  for (const Pair& pair : pairs) {
    auto factory = URLType(pair.Scheme);
    if (!factory) return factory.error();
    std::shared_ptr<AssetURL> part = (*factory)();
    if (!part) {
      // URLType succeeded, so the scheme is in the map and this find cannot miss.
      const std::string& kind = SchemeMap().find(pair.Scheme)->second.name;
      return Errorf("invalid URL type doesn't implement AssetURL: %v", kind);
    }
    // Each part decodes its own object text; the first failure returns and leaves the earlier
    // parts in Parts.
    if (Status st = part->DecodeJSONPart(pair.Object.text); !st) return st;
    Parts.push_back(std::move(part));
  }
  return Ok();
}

Status DecodeJSON(JsonReader& r, MultiPartURL& url) {
  // The value is taken as raw text and handed to UnmarshalJSON, so records decode through the same
  // registry lookup as direct unmarshalling.
  std::string_view raw = r.RawValue();
  if (!r.Err().IsNil()) return r.Err();
  return url.UnmarshalJSON(raw);
}

}  // namespace kavet::asseturl
