/*
 * Renders JSON in Go's %v style so that records can be printed, and implements ConvertTo.
 * ConvertTo tries its rules in a fixed order: the identical descriptor, then a shared underlying
 * name and representation, then a numeric cast, then text to bytes or bytes to text.
 */
#include "fitassessment/features/value.h"

namespace kavet::features {
namespace valueinternal {
namespace {

// Arrays and objects are both joined with single blanks and wrapped in their brackets. Object keys
// are dropped and numbers and strings keep their raw text, so {"a":1,"b":"x"} becomes "{1 x}".
void AppendGoForm(std::string& out, const JsonValue& v) {
  switch (v.Kind()) {
    case JsonKind::kNull: out += "<nil>"; return;
    case JsonKind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case JsonKind::kNumber:
    case JsonKind::kString: out += v.Text(); return;
    case JsonKind::kArray: {
      out += '[';
      for (size_t i = 0; i < v.Items().size(); ++i) {
        if (i) out += ' ';
        AppendGoForm(out, v.Items()[i]);
      }
      out += ']';
      return;
    }
    case JsonKind::kObject: {
      out += '{';
      for (size_t i = 0; i < v.Members().size(); ++i) {
        if (i) out += ' ';
        AppendGoForm(out, v.Members()[i].value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string FormatRecordFromJSON(const Result<std::string>& json) {
  // A failed encoding or an unparsable text both print as an empty record.
  if (!json) return "{}";
  auto parsed = ParseJSON(*json);
  if (!parsed) return "{}";
  std::string out;
  AppendGoForm(out, *parsed);
  return out;
}

}  // namespace valueinternal

std::optional<AnyValue> ConvertTo(const AnyValue& v, const TypeInfo& target) {
  const TypeInfo* src = v.Type();
  if (!src) return std::nullopt;
  // The identical descriptor shares the data unchanged.
  if (src == &target) return v;
  const TypeInfo& src_rep = RepType(*src);
  const TypeInfo& dst_rep = RepType(target);
  // Both the name and the representation descriptor must match. The value is copied out as its
  // representation and then rebuilt as the target.
  if (src->underlying == target.underlying && &src_rep == &dst_rep) {
    ValueData rep = src->to_rep(v.Data());
    return AnyValue::FromData(&target, target.from_rep(rep.get()));
  }
  // A null from from_number, such as NaN into an integer, fails the conversion.
  if (valueinternal::IsNumberKind(src->kind) && valueinternal::IsNumberKind(target.kind)) {
    ValueData out = target.from_number(src->to_number(v.Data()));
    if (!out) return std::nullopt;
    return AnyValue::FromData(&target, std::move(out));
  }
  // Text to bytes and back, through the representations std::string and Bytes.
  const TypeInfo& text = TypeOf<std::string>();
  const TypeInfo& bytes = TypeOf<Bytes>();
  if (&src_rep == &text && &dst_rep == &bytes) {
    ValueData rep = src->to_rep(v.Data());
    const auto& s = *static_cast<const std::string*>(rep.get());
    Bytes b(s.begin(), s.end());
    return AnyValue::FromData(&target, target.from_rep(&b));
  }
  if (&src_rep == &bytes && &dst_rep == &text) {
    ValueData rep = src->to_rep(v.Data());
    const auto& b = *static_cast<const Bytes*>(rep.get());
    std::string s(b.begin(), b.end());
    return AnyValue::FromData(&target, target.from_rep(&s));
  }
  // Anything else does not convert, for example int64 to string.
  return std::nullopt;
}

}  // namespace kavet::features
