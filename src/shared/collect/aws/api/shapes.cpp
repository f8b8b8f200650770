/*
 * Parses the embedded shape table once into one ServiceShapes per service, then turns responses
 * into JSON trees by walking an output shape recursively. DecodeXML walks pugixml elements and
 * DecodeJSONValue walks parsed JSON, and each resolves member and item shapes by name through
 * ServiceShapes::Get. XML scalars go through Scalar, which normalizes number text and accepts
 * booleans only as exact words. JSON scalars pass through only when their kind matches. Both
 * decoders rewrite timestamps that parse through FormatAWSTime, and mismatched scalars, along with
 * mismatched containers in JSON, decode to null rather than failing the call.
 */
#include "shared/collect/aws/api/shapes.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>

#include "base/time.h"

namespace kavet::awsapi {

namespace {

// The generated table is included here as a string literal, so the shapes are parsed from memory.
constexpr std::string_view kTable =
#include "shared/collect/aws/api/shapes.inc"
    ;

ShapeKind KindOf(const std::string& t) {
  static const std::map<std::string, ShapeKind> kinds = {
      {"structure", ShapeKind::kStructure}, {"list", ShapeKind::kList},
      {"flatlist", ShapeKind::kFlatList},   {"map", ShapeKind::kMap},
      {"string", ShapeKind::kString},       {"integer", ShapeKind::kInteger},
      {"long", ShapeKind::kLong},           {"float", ShapeKind::kFloat},
      {"double", ShapeKind::kDouble},       {"boolean", ShapeKind::kBoolean},
      {"timestamp", ShapeKind::kTimestamp}, {"blob", ShapeKind::kBlob},
  };
  auto it = kinds.find(t);
  // An unknown type word aborts the process when the table is first parsed.
  if (it == kinds.end()) std::abort();  // the generator writes only these
  return it->second;
}

const std::map<std::string, ServiceShapes, std::less<>>& Tables() {
  // Built on the first call only, through the language's once-only initialization of function
  // statics, so callers that arrive at the same time on first use all share one table.
  static const auto* tables = [] {
    auto* out = new std::map<std::string, ServiceShapes, std::less<>>();
    std::istringstream in{std::string(kTable)};
    std::string line;
    Shape* cur = nullptr;
    // Each line starts with a tag. "root SVC OP=SHAPE ..." maps operations to output shapes, and
    // "shape SVC NAME TYPE" opens a shape. The member, item and key lines that follow attach to
    // the shape opened last; such lines before any shape line, or lines with other tags, are
    // ignored.
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string tag;
      ls >> tag;
      if (tag == "root") {
        std::string svc, pair;
        ls >> svc;
        ServiceShapes& s = (*out)[svc];
        s.Service = svc;
        while (ls >> pair) {
          size_t eq = pair.find('=');
          s.Outputs[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
      } else if (tag == "shape") {
        std::string svc, name, type;
        ls >> svc >> name >> type;
        // cur stays valid across later insertions because std::map never moves its nodes.
        cur = &(*out)[svc].Shapes[name];
        cur->Name = name;
        cur->Kind = KindOf(type);
      } else if (tag == "member" && cur) {
        ShapeMember m;
        ls >> m.Name >> m.Location >> m.Target;
        cur->Members.push_back(std::move(m));
      } else if (tag == "item" && cur) {
        ls >> cur->ItemLocation >> cur->ItemTarget;
      } else if (tag == "key" && cur) {
        std::string loc;
        ls >> loc >> cur->KeyTarget;
      }
    }
    return out;
  }();
  return *tables;
}

// strtod alone would accept hex, inf, nan, leading blanks and ".5". Requiring the whole text to be
// consumed, a finite value, no x or n, and a leading digit or '-' rejects all of these, as well as
// "1e400", which overflows to infinity.
bool IsJSONNumber(std::string_view t) {
  if (t.empty()) return false;
  char* end = nullptr;
  std::string s(t);
  double d = std::strtod(s.c_str(), &end);
  return *end == '\0' && std::isfinite(d) && s.find_first_of("xXnN") == std::string::npos &&
         (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-');
}

// A JSON number text in its shortest sensible form (no leading "+", no bare ".5").
JsonValue NumberFromText(std::string_view t) {
  std::string s(t);
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  // Text that is not shaped like a JSON number becomes null rather than a string.
  if (!IsJSONNumber(s)) return JsonValue();
  // JSON has no leading zeros or bare dots; let the double form settle odd spellings.
  bool plain = (s.size() == 1 || s[0] != '0' || s[1] == '.') &&
               (s[0] != '-' || s.size() < 3 || s[1] != '0' || s[2] == '.') &&
               s.find(".e") == std::string::npos && s.back() != '.';
  if (plain) return JsonValue::Number(s);
  JsonWriter w;
  w.Double(std::strtod(s.c_str(), nullptr));
  return JsonValue::Number(w.Take());
}

JsonValue TimeFromText(std::string_view t) {
  Result<Time> parsed = ParseRFC3339(t);
  if (!parsed) return JsonValue::String(std::string(t));  // keep what AWS sent
  // A parsed time is rewritten through FormatAWSTime, whatever offset the response used.
  return JsonValue::String(FormatAWSTime(parsed->UnixNano()));
}

JsonValue Scalar(const Shape& s, std::string_view text) {
  switch (s.Kind) {
    case ShapeKind::kInteger:
    case ShapeKind::kLong:
    case ShapeKind::kFloat:
    case ShapeKind::kDouble:
      return NumberFromText(text);
    case ShapeKind::kBoolean:
      // Only the exact lowercase words count, so "True" or "1" becomes null.
      if (text == "true") return JsonValue::Bool(true);
      if (text == "false") return JsonValue::Bool(false);
      return JsonValue();
    case ShapeKind::kTimestamp:
      return TimeFromText(text);
    default:
      return JsonValue::String(std::string(text));
  }
}

std::string ChildText(const pugi::xml_node& n) { return n.text().as_string(); }

}  // namespace

const Shape& ServiceShapes::Get(const std::string& name) const {
  auto it = Shapes.find(name);
  if (it == Shapes.end()) std::abort();
  return it->second;
}

const ServiceShapes* ShapesOf(std::string_view service) {
  const auto& t = Tables();
  auto it = t.find(service);
  return it == t.end() ? nullptr : &it->second;
}

std::string_view ShapeTableText() { return kTable; }

std::string FormatAWSTime(int64_t unixNanos) {
  return FormatRFC3339Nano(Time::FromUnixNano(unixNanos));
}

JsonValue DecodeXML(const ServiceShapes& svc, const Shape& s, const pugi::xml_node& node) {
  switch (s.Kind) {
    case ShapeKind::kStructure: {
      JsonValue obj = JsonValue::Object();
      for (const ShapeMember& m : s.Members) {
        const Shape& ms = svc.Get(m.Target);
        // A flat list has no wrapper element: its entries repeat directly under this element, each
        // named by the member's location.
        if (ms.Kind == ShapeKind::kFlatList) {
          JsonValue arr;
          const Shape& item = svc.Get(ms.ItemTarget);
          for (pugi::xml_node c = node.child(m.Location.c_str()); c;
               c = c.next_sibling(m.Location.c_str())) {
            // The array is created only with the first entry, so a flat list the response omits
            // stays null rather than becoming [].
            if (arr.IsNull()) arr = JsonValue::Array();
            arr.Append(DecodeXML(svc, item, c));
          }
          obj.Add(m.Name, std::move(arr));
          continue;
        }
        // Other members read their first child of that name, so a wrapped list that is present but
        // empty still decodes to [].
        pugi::xml_node c = node.child(m.Location.c_str());
        obj.Add(m.Name, c ? DecodeXML(svc, ms, c) : JsonValue());
      }
      return obj;
    }
    case ShapeKind::kList:
    case ShapeKind::kFlatList: {
      JsonValue arr = JsonValue::Array();
      const Shape& item = svc.Get(s.ItemTarget);
      for (pugi::xml_node c = node.child(s.ItemLocation.c_str()); c;
           c = c.next_sibling(s.ItemLocation.c_str())) {
        arr.Append(DecodeXML(svc, item, c));
      }
      return arr;
    }
    case ShapeKind::kMap: {
      // Query maps: <entry><key>K</key><value>V</value></entry>.
      JsonValue obj = JsonValue::Object();
      const Shape& value = svc.Get(s.ItemTarget);
      // Each key is taken as plain text from the entry's key element.
      for (pugi::xml_node e : node.children("entry")) {
        obj.Add(ChildText(e.child("key")), DecodeXML(svc, value, e.child("value")));
      }
      return obj;
    }
    default:
      return Scalar(s, ChildText(node));
  }
}

JsonValue DecodeJSONValue(const ServiceShapes& svc, const Shape& s, const JsonValue& v) {
  // A null value decodes to null, whatever the shape.
  if (v.IsNull()) return JsonValue();
  switch (s.Kind) {
    case ShapeKind::kStructure: {
      if (v.Kind() != JsonKind::kObject) return JsonValue();
      JsonValue obj = JsonValue::Object();
      for (const ShapeMember& m : s.Members) {
        // JSON protocol members are looked up by the SDK member name, not by the XML location.
        const JsonValue* mv = v.Find(m.Name);
        obj.Add(m.Name, mv ? DecodeJSONValue(svc, svc.Get(m.Target), *mv) : JsonValue());
      }
      return obj;
    }
    case ShapeKind::kList:
    case ShapeKind::kFlatList: {
      if (v.Kind() != JsonKind::kArray) return JsonValue();
      JsonValue arr = JsonValue::Array();
      const Shape& item = svc.Get(s.ItemTarget);
      for (const JsonValue& e : v.Items()) arr.Append(DecodeJSONValue(svc, item, e));
      return arr;
    }
    case ShapeKind::kMap: {
      if (v.Kind() != JsonKind::kObject) return JsonValue();
      JsonValue obj = JsonValue::Object();
      const Shape& value = svc.Get(s.ItemTarget);
      for (const JsonMember& m : v.Members()) obj.Add(m.key, DecodeJSONValue(svc, value, m.value));
      return obj;
    }
    case ShapeKind::kTimestamp: {
      if (v.Kind() == JsonKind::kNumber) {
        // Epoch seconds with up to millisecond fractions.
        long double secs = std::strtold(v.Text().c_str(), nullptr);
        return JsonValue::String(FormatAWSTime(static_cast<int64_t>(std::llround(secs * 1000.0L)) * 1'000'000));
      }
      if (v.Kind() == JsonKind::kString) return TimeFromText(v.Text());
      return JsonValue();
    }
    case ShapeKind::kBoolean:
      return v.Kind() == JsonKind::kBool ? v : JsonValue();
    case ShapeKind::kInteger:
    case ShapeKind::kLong:
    case ShapeKind::kFloat:
    case ShapeKind::kDouble:
      // Scalars pass through only when the JSON kind already matches, so a number sent as the text
      // "5" becomes null rather than being converted.
      return v.Kind() == JsonKind::kNumber ? v : JsonValue();
    default:
      return v.Kind() == JsonKind::kString ? v : JsonValue();
  }
}

}  // namespace kavet::awsapi
