/*
 * Implements the feature-missing error, multi-error text, version evidence and the JSON round trip
 * of feature values. Decoding goes from a feature ID to its registered type through `ValueType`,
 * then to that type's codec through `CodecFor`, then through the codec's decode. Encoding starts
 * instead from the value's runtime type. `MarshalFeatureJSON` wraps the encoded value with the
 * feature's evidence, confidence and, when set, creation time.
 */
#include "fitassessment/features/feature.h"

#include "base/format.h"
#include "base/json.h"
#include "fitassessment/features/codec.h"
#include "fitassessment/features/registry.h"
#include "util/multierror/multierror.h"

namespace kavet::features {

// Yields either "missing data for feature X" or, with a field, "missing data in field F for
// feature X", as the IIS tests show.
std::string ErrorFeatureDataMissing::Message() const {
  if (Field.empty()) return Sprintf("missing data for feature %v", Feature);
  return Sprintf("missing data in field %v for feature %v", Field, Feature);
}

// True only for another error of this kind with an equal feature and an equal field.
bool ErrorFeatureDataMissing::Matches(const ErrorNode& target) const {
  const auto* t = dynamic_cast<const ErrorFeatureDataMissing*>(&target);
  return t && t->Feature == Feature && t->Field == Field;
}

Error NewErrorFeatureDataMissing(std::string_view feature, std::string_view field) {
  return MakeError<ErrorFeatureDataMissing>(FeatureID(feature), std::string(field));
}

Error ErrorNoFeatureGetters() {
  // Built once, so every call hands back the same stored error.
  static const Error err = NewError("no feature getters");
  return err;
}

// For example, errors "a" and "b" give "a, b", and an empty list gives empty text.
std::string FormatMultierror(const std::vector<Error>& errs) {
  std::string out;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) out += ", ";
    out += errs[i].Message();
  }
  return out;
}

Error SetMultierrorFormat(const Error& err) {
  return multierror::WithFormat(err, &FormatMultierror);
}

// Uses the version's original text, so "2.2" stays "2.2" here.
std::string VersionEvidence(std::string_view label, const std::optional<semver::Version>& v) {
  if (!v) return "";
  return Sprintf("%s = %s", label, v->Original());
}

// Each of the three steps fails with its own message: unknown ID, no codec for the type, or a
// decode error wrapped with the ID.
Result<AnyValue> UnmarshalFeatureValueFromJSON(std::string_view data, std::string_view id) {
  const TypeInfo* type = ValueType(id);
  if (!type) {
    return Errorf(
        "featureID %q type does not exist, the featureID might have changed, update the json or "
        "regenerated it with newer source",
        id);
  }
  const Codec* codec = CodecFor(type);
  if (!codec) return Errorf("failed converting value for feature %q: no decoder for %s", id,
                            type->name);
  Result<AnyValue> v = codec->decode(data);
  if (!v) return Errorf("failed converting value for feature %q: %v", id, v.error());
  return v;
}

Result<std::string> MarshalFeatureValueToJSON(const AnyValue& value) {
  // An empty value encodes as JSON null without a codec lookup.
  if (!value.HasValue()) return std::string("null");
  const Codec* codec = CodecFor(value.Type());
  if (!codec) return Errorf("json: unsupported type: %s", value.TypeName());
  return codec->encode(value);
}

Result<std::string> MarshalFeatureJSON(const Feature& f) {
  // The value is encoded first, so a value that cannot be encoded fails before any object is
  // written. `Raw` then inserts that JSON unquoted.
  Result<std::string> value = MarshalFeatureValueToJSON(f.Value);
  if (!value) return value.error();
  JsonWriter w;
  w.BeginObject();
  w.Key("value");
  w.Raw(*value);
  w.Key("evidence");
  w.String(f.Evidence);
  w.Key("confidence");
  w.Uint(f.Confidence);
  if (f.CreatedAt) {
    w.Key("createdAt");
    w.Value(*f.CreatedAt);
  }
  w.EndObject();
  if (w.Failed()) return w.Err();
  return w.Take();
}

}  // namespace kavet::features
