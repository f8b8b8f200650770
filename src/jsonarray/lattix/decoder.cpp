// The reading half. The whole text is checked once (syntax and the JSON layer's depth limit of
// 1000), then read in one pass: nested arrays stream through one JsonReader; an object met as an
// array element is taken as its raw text first, since only what follows it says whether it is
// the trailing object. Scalars are decoded from their raw text, which the error texts quote.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <google/protobuf/message.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "jsonarray/lattix/internal.h"
#include "jsonarray/lattix/lattix.h"

namespace kavet::lattix {
namespace {

using namespace internal;  // NOLINT: the codec's own shared steps
using pb::FieldDescriptor;
using pb::Message;
using pb::Reflection;

// Compared against the raw text exactly, so only the bare literal null matches.
constexpr std::string_view nullLiteral = "null";
// The type name passed to Mismatch, which shows up in the errors as "... into Go value of type
// []json.RawMessage".
constexpr std::string_view kRawArray = "[]json.RawMessage";

// A decoded scalar of any kind.
struct Scalar {
  // A decode writes only the member for the field's C++ type, except null, which zeroes them all.
  // The Scalar is reused between calls, so the other members keep earlier values and only the
  // matching one may be read.
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
};

// The JSON layer's type error for a value (by its first byte) read into `type`. Numbers name
// their literal where the target is numeric, as the JSON layer does for a range or fraction.
Error TypeErr(std::string_view raw, std::string_view type, bool numberLiteral = false) {
  // The kind comes from the first byte alone. For example, raw "10.5" with numberLiteral set gives
  // "number 10.5", and raw "\"10\"" gives "string".
  std::string what;
  switch (raw.empty() ? '\0' : raw[0]) {
    case '"': what = "string"; break;
    case 't': case 'f': what = "bool"; break;
    case '[': what = "array"; break;
    case '{': what = "object"; break;
    case 'n': what = "null"; break;
    default:
      what = "number";
      if (numberLiteral) {
        what += ' ';
        what += raw;
      }
  }
  return MakeError<JsonTypeError>("json: cannot unmarshal " + what + " into Go value of type " +
                                  std::string(type));
}

// The offset of 0 is the syntax error's position argument; it is the same for every missing value.
Error EndOfInput() { return MakeError<JsonSyntaxError>("unexpected end of JSON input", 0); }

bool IsNumberStart(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// A JSON number literal that is a plain integer, into int64 / uint64.
bool IntText(std::string_view t, int64_t& out) {
  // Requires the whole text to be consumed, so "10.0" and "1e3" fail here and are left to the
  // FloatText path.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}
bool UintText(std::string_view t, uint64_t& out) {
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}
// Any JSON number literal; false when its magnitude overflows a double.
bool FloatText(std::string_view t, double& out) {
  // For example, "1e400" is out of range and strtod gives infinity, so this returns false and the
  // caller reports a type error.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out = std::strtod(std::string(t).c_str(), nullptr);  // underflow is zero, not an error
    return !std::isinf(out);
  }
  return ec == std::errc() && end == t.data() + t.size();
}

// Sets bit 0x20, which lowercases ASCII letters; the result is meaningful only where it is
// compared against letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits or after a base prefix (integer-literal syntax).
bool UnderscoreOK(std::string_view s) {
  // saw holds the kind of the previous character: '^' at the start, '0' for a digit, '_' for an
  // underscore, '!' for anything else. So "1_0" and "0x_1" pass, while "1__0", "_1" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer literal without sign: decimal, 0x/0X, 0o/0O, 0b/0B or a leading 0 (octal), with
// underscores between digits.
bool ParseLiteralUint(std::string_view s, uint64_t& out) {
  // Example: "0x10" is base 16 and gives 16, "012" is base 8 and gives 10, and "0" alone is base 8
  // with no digits and gives 0. "0x" is too short for a prefix, so it falls to octal and its 'x'
  // fails as a digit.
  if (s.empty()) return false;
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (Lower(c) >= 'a' && Lower(c) <= 'z') d = Lower(c) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    // Checked before multiplying, so n * base + d never exceeds UINT64_MAX; a longer literal
    // returns false instead of wrapping.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The underscore placement is checked on the original text, prefix included, so "0x_1" is judged
  // with its prefix.
  if (underscores && !UnderscoreOK(s0)) return false;
  out = n;
  return true;
}

bool ParseLiteralInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!ParseLiteralUint(s, u)) return false;
  // 2^63 is allowed only when negative: the subtraction 0 - u wraps in unsigned arithmetic and the
  // cast gives INT64_MIN, while the largest positive value is 2^63 - 1.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && u >= cutoff) return false;
  if (neg && u > cutoff) return false;
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// A field number given as an object key: decimal, with a sign and leading zeros allowed.
bool ParseKey(std::string_view key, int64_t& out, std::string& err) {
  std::string_view s = key;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (s.empty() || end != s.data() + s.size() || (ec != std::errc() &&
                                                  ec != std::errc::result_out_of_range)) {
    err = Sprintf("parsing %q: invalid syntax", key);
    return false;
  }
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (ec == std::errc::result_out_of_range || (!neg && u >= cutoff) || (neg && u > cutoff)) {
    err = Sprintf("parsing %q: value out of range", key);
    return false;
  }
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// The text of a raw JSON string (escapes decoded, invalid UTF-8 as U+FFFD).
void StringContent(std::string_view raw, std::string& out) {
  // Fast path: text without escapes or non-ASCII bytes is copied from between the quotes. Anything
  // else is decoded by a JsonReader, so raw must be a complete quoted string.
  bool plain = true;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.assign(raw.substr(1, raw.size() - 2));
    return;
  }
  JsonReader r(raw);
  r.ReadString(out);  // the text was checked as a whole
}

// One decoderState is created for each Unmarshal call. It owns the DescCache and the scratch
// Scalar, so concurrent calls on one Encoder share only the read-only settings.
class decoderState {
 public:
  explicit decoderState(const Encoder::Settings& s) : s_(s), cache_(s) {}

  // A raw message text (the body, a map value).
  Status decodeMessage(std::string_view raw, Message* m);

 private:
  // The message at the reader's position; info is its type's.
  Status decodeMessage(JsonReader& r, Message* m, const DescInfo& info);
  Status decodeMessageFromArray(JsonReader& r, Message* m, const DescInfo& info);
  // positional: the number of array elements before the object when it trails an array, else
  // -1.
  Status decodeMessageFromObject(JsonReader& r, Message* m, const DescInfo& info,
                                 int64_t positional);
  Status decodeField(JsonReader& r, Message* m, const Reflection* refl, const FieldDescriptor* f);
  Status decodeFieldRaw(std::string_view raw, Message* m, const Reflection* refl,
                        const FieldDescriptor* f);
  Status decodeSingular(JsonReader& r, Message* m, const Reflection* refl,
                        const FieldDescriptor* f);
  Status decodeList(JsonReader& r, Message* m, const Reflection* refl, const FieldDescriptor* f);
  Status decodeMap(JsonReader& r, Message* m, const Reflection* refl, const FieldDescriptor* f);
  // Sets `produced` when the raw value gave a value (a 64-bit string that is not an integer
  // literal gives none, and no error).
  Status decodeScalar(std::string_view raw, const FieldDescriptor* f, Scalar& v, bool& produced);
  Status decodeFloat(std::string_view raw, Scalar& v);
  Status decodeInteger(std::string_view raw, const FieldDescriptor* f, Scalar& v,
                       bool& produced);

  static void setScalar(Message* m, const Reflection* r, const FieldDescriptor* f, Scalar& v);
  static void addScalar(Message* m, const Reflection* r, const FieldDescriptor* f, Scalar& v);
  static void setDefault(Message* m, const Reflection* r, const FieldDescriptor* f);

  const Encoder::Settings& s_;
  DescCache cache_;
  Scalar scalar_;  // reused: its string keeps its buffer
};

Status decoderState::decodeMessage(std::string_view raw, Message* m) {
  // This empty check also covers a map's message value that was missing from its pair.
  if (raw.empty()) return NewError("message should not be empty");
  JsonReader r(raw);
  const DescInfo& info = cache_.Get(*m);
  // Only a text that starts with "{" is an object; " {" fails as an array.
  if (raw[0] == '{') return decodeMessageFromObject(r, m, info, -1);
  return decodeMessageFromArray(r, m, info);
}

Status decoderState::decodeMessage(JsonReader& r, Message* m, const DescInfo& info) {
  if (r.Peek() == JsonKind::kObject) return decodeMessageFromObject(r, m, info, -1);
  return decodeMessageFromArray(r, m, info);
}

Status decoderState::decodeMessageFromArray(JsonReader& r, Message* m, const DescInfo& info) {
  // When the type has a message ID and the setting is on, the first element read after start must
  // be that ID as a string.
  bool idPending = s_.enableLattixMessageID && !info.messageID.empty();
  const JsonKind kind = r.Peek();
  // null is an empty message, but not for a type whose message ID is still expected.
  if (kind == JsonKind::kNull) {
    r.Skip();
    if (idPending) return NewError("message_id field is missing");
    return Ok();
  }
  if (kind != JsonKind::kArray) {
    r.Mismatch(kRawArray);
    return r.Err();
  }
  r.BeginArray();
  // With tag1AtIndex0 off, position 0 is skipped without being read, but pos still counts it. With
  // offset 0, position 1 is therefore field 1.
  const int64_t start = s_.tag1AtIndex0 ? 0 : 1;
  int64_t pos = 0;
  std::string_view trailing;
  bool hasTrailing = false;
  bool more = r.NextElement();
  while (more) {
    // An object is the trailing object when nothing follows it.
    std::string_view objectRaw;
    const bool isObject = r.Peek() == JsonKind::kObject;
    // An object is taken as raw text and the reader moves past it before anything is decided. Only
    // when another element follows is it that position's field value; when it is last, it is the
    // sparse object.
    if (isObject) {
      objectRaw = r.RawValue();
      more = r.NextElement();
      if (!more) {
        trailing = objectRaw;
        hasTrailing = true;
        break;
      }
    }
    // For an object the reader has already advanced, so next only bumps pos; for anything else it
    // advances the reader here.
    auto next = [&] {
      if (!isObject) more = r.NextElement();
      ++pos;
    };
    // Elements before start are dropped; an object there was already consumed, so it is not
    // skipped again.
    if (pos < start) {
      if (!isObject) r.Skip();
      next();
      continue;
    }
    if (idPending) {
      idPending = false;
      const std::string_view raw = isObject ? objectRaw : r.RawValue();
      if (raw.empty() || raw[0] != '"') return Errorf("invalid message_id: %v", raw);
      std::string got;
      StringContent(raw, got);
      if (got != info.messageID) {
        return Errorf("wrong message_id, expected: %v, got: %v", info.messageID, got);
      }
      next();
      continue;
    }
    // Example: with offset 1, position 2 is field 3. A number outside 1..kMaxFieldNumber stops the
    // decode rather than being skipped.
    const int64_t number = info.offset + pos;
    if (number < 1 || number > kMaxFieldNumber) {
      return Errorf("invalid field number: %d (out of range)", number);
    }
    const FieldDescriptor* f = info.Find(static_cast<int>(number));
    // Numbers with no field are consumed and ignored without an error.
    if (f == nullptr) {
      if (!isObject) r.Skip();
      next();
      continue;
    }
    Status st = isObject ? decodeFieldRaw(objectRaw, m, info.refl, f)
                         : decodeField(r, m, info.refl, f);
    if (!st) return st;
    next();
  }
  // Stopped means the reader met an error inside the array, so its error is returned rather than
  // Ok.
  if (r.Stopped()) return r.Err();
  // An array too short to reach the ID position also fails here.
  if (idPending) return NewError("message_id field is missing");
  // The trailing object is applied after every positional field, with pos equal to the number of
  // elements before it, so its keys override positional values. Its errors are wrapped with the
  // sparse-object prefix.
  if (hasTrailing) {
    JsonReader sub(trailing);
    if (Status st = decodeMessageFromObject(sub, m, info, pos); !st) {
      return Errorf("error decoding sparse object: %v", st.error());
    }
  }
  return Ok();
}

Status decoderState::decodeMessageFromObject(JsonReader& r, Message* m, const DescInfo& info,
                                             int64_t positional) {
  if (!r.BeginObject()) return r.Err();
  std::string_view key;
  std::string parseErr;
  // Members apply in document order, so of a key given twice the last value stays.
  while (r.NextMember(key)) {
    int64_t number = 0;
    // parseErr receives text such as "parsing \"x\": invalid syntax", which is quoted into the
    // returned error.
    if (!ParseKey(key, number, parseErr)) {
      return Errorf("error parsing field number: %q (%v)", key, parseErr);
    }
    if (number < 1 || number > kMaxFieldNumber) {
      return Errorf("invalid field number: %q (out of range)", key);
    }
    const FieldDescriptor* f = info.Find(static_cast<int>(number));
    // Only for a trailing object: at is the array position the key would have had. A position
    // below positional was already written, so the clash is logged (rate-limited) but still
    // applied, and the object's value wins. Example: with offset 1 and positional 2, key "2" gives
    // at 1.
    if (positional >= 0) {
      const int64_t at = number - info.offset;
      if (at >= 0 && at < positional) {
        LogLimited([&] {
          return Sprintf(
              "message had field number %d (%s) in both the sparse object and the array portion",
              number, f != nullptr ? f->full_name() : std::string("unknown"));
        });
      }
    }
    if (f == nullptr) {
      r.Skip();
      continue;
    }
    if (Status st = decodeField(r, m, info.refl, f); !st) return st;
  }
  if (r.Stopped()) return r.Err();
  return Ok();
}

Status decoderState::decodeFieldRaw(std::string_view raw, Message* m, const Reflection* refl,
                                    const FieldDescriptor* f) {
  JsonReader sub(raw);
  return decodeField(sub, m, refl, f);
}

Status decoderState::decodeField(JsonReader& r, Message* m, const Reflection* refl,
                                 const FieldDescriptor* f) {
  // The map check comes before the repeated check, since a map field also reports itself as
  // repeated.
  if (f->is_map()) return decodeMap(r, m, refl, f);
  if (f->is_repeated()) return decodeList(r, m, refl, f);
  // null leaves an optional field as it was; a required field is explicitly set to its default so
  // it counts as present.
  if (r.Peek() == JsonKind::kNull) {
    r.Skip();
    if (f->is_required()) setDefault(m, refl, f);
    return Ok();
  }
  return decodeSingular(r, m, refl, f);
}

Status decoderState::decodeSingular(JsonReader& r, Message* m, const Reflection* refl,
                                    const FieldDescriptor* f) {
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // Replaced by a message built from this text alone, and only when it reads.
    std::unique_ptr<Message> sub(refl->GetMessage(*m, f).New());
    // The new message is owned by sub until the decode succeeds, then handed to m; on an error it
    // is deleted and m keeps its old value.
    if (Status st = decodeMessage(r, sub.get(), cache_.Get(f->message_type(), *sub)); !st) {
      return st;
    }
    refl->SetAllocatedMessage(m, sub.release(), f);
    return Ok();
  }
  // The raw text is kept, so errors can quote the literal and 64-bit strings can be parsed from
  // it.
  const std::string_view raw = r.RawValue();
  bool produced = false;
  if (Status st = decodeScalar(raw, f, scalar_, produced); !st) return st;
  // When nothing is produced (a 64-bit string that is no integer literal), the field keeps its
  // value and no error is returned, so "[\"abc\"]" reads a Timestamp as "[]".
  if (produced) setScalar(m, refl, f, scalar_);
  return Ok();
}

// A list or map field's value: null clears the field; an array clears it and is entered
// (isArray); anything else is the error "<step>: <the JSON layer's error>".
Status clearForArray(JsonReader& r, Message* m, const Reflection* refl, const FieldDescriptor* f,
                     const char* step, bool& isArray) {
  const JsonKind kind = r.Peek();
  if (kind != JsonKind::kNull && kind != JsonKind::kArray) {
    r.Mismatch(kRawArray);
    return Errorf("%s: %v", step, r.Err());
  }
  refl->ClearField(m, f);
  if (kind == JsonKind::kNull) r.Skip();
  else isArray = r.BeginArray();
  return Ok();
}

Status decoderState::decodeList(JsonReader& r, Message* m, const Reflection* refl,
                                const FieldDescriptor* f) {
  bool isArray = false;
  // For null, st is Ok and isArray is false, so the field ends up cleared and the call returns Ok.
  if (Status st = clearForArray(r, m, refl, f, "decodeList", isArray); !st || !isArray) return st;
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    while (r.NextElement()) {
      Message* e = refl->AddMessage(m, f);
      // Each element goes through decodeMessage, so it may itself be an array, an object or null.
      if (Status st = decodeMessage(r, e, cache_.Get(f->message_type(), *e)); !st) return st;
    }
    return r.Stopped() ? Status(r.Err()) : Ok();
  }
  while (r.NextElement()) {
    // A null element gives the zero value ("" for strings) and is kept in the list. An unparsable
    // 64-bit string, which a singular field simply ignores, is an error inside a list.
    const std::string_view raw = r.RawValue();
    bool produced = false;
    if (Status st = decodeScalar(raw, f, scalar_, produced); !st) return st;
    if (!produced) return Errorf("invalid JS value %q in repeated field %v", raw, f->name());
    addScalar(m, refl, f, scalar_);
  }
  return r.Stopped() ? Status(r.Err()) : Ok();
}

Status decoderState::decodeMap(JsonReader& r, Message* m, const Reflection* refl,
                               const FieldDescriptor* f) {
  bool isArray = false;
  if (Status st = clearForArray(r, m, refl, f, "decodeMap", isArray); !st || !isArray) return st;
  const FieldDescriptor* keyField = f->message_type()->map_key();
  const FieldDescriptor* valueField = f->message_type()->map_value();
  const bool messageValues = valueField->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
  // The key's index depends on tag1AtIndex0: [k,v] when it is set, [_,k,v] otherwise, with the
  // first element skipped.
  const size_t keyAt = s_.tag1AtIndex0 ? 0 : 1;
  std::unordered_map<std::string, int> entryOf;  // key text -> entry index: a key repeats once
  Scalar key, value;
  for (int64_t i = 0; r.NextElement(); ++i) {
    std::string_view keyRaw, valueRaw;
    const JsonKind ek = r.Peek();
    // The object form is {"1":key,"2":value}. A missing member leaves its raw text empty, which
    // decodeScalar reports as "unexpected end of JSON input".
    if (ek == JsonKind::kObject) {
      r.BeginObject();
      std::string_view k;
      while (r.NextMember(k)) {
        if (k == "1") keyRaw = r.RawValue();
        else if (k == "2") valueRaw = r.RawValue();
        else r.Skip();
      }
    } else if (ek == JsonKind::kArray || ek == JsonKind::kNull) {
      // A null pair counts as zero elements, so it always fails the two-element check, as does any
      // array shorter than keyAt + 2.
      size_t n = 0;
      if (ek == JsonKind::kNull) {
        r.Skip();
      } else {
        r.BeginArray();
        for (; r.NextElement(); ++n) {
          if (n == keyAt) keyRaw = r.RawValue();
          else if (n == keyAt + 1) valueRaw = r.RawValue();
          else r.Skip();
        }
      }
      if (n < keyAt + 2) return NewError("map key/value pair needs 2 elements");
    } else {
      r.Mismatch(kRawArray);
      return Errorf("decodeMap elem %d: %v", i, r.Err());
    }
    // Any reader error inside the pair is returned before its parts are decoded.
    if (r.Stopped()) return r.Err();

    bool produced = false;
    if (Status st = decodeScalar(keyRaw, keyField, key, produced); !st) {
      return Errorf("decodeMap key %d: %v", i, st.error());
    }
    // Only a 64-bit key given as a string that is no integer literal gets here.
    if (!produced) {
      std::string text;
      StringContent(keyRaw, text);
      return Errorf("decodeMap key %d: invalid integer %q", i, text);
    }
    std::unique_ptr<Message> valueMessage;
    if (messageValues) {
      // The value is built from the factory's prototype and decoded from its raw text through the
      // public decodeMessage, which makes its own cache lookup.
      valueMessage.reset(
          refl->GetMessageFactory()->GetPrototype(valueField->message_type())->New());
      if (Status st = decodeMessage(valueRaw, valueMessage.get()); !st) {
        return Errorf("decodeMap value %d: %v", i, st.error());
      }
    } else {
      if (Status st = decodeScalar(valueRaw, valueField, value, produced); !st) {
        return Errorf("decodeMap value %d: %v", i, st.error());
      }
      if (!produced) {
        return Errorf("decodeMap value %d: invalid JS value %q in repeated field %v", i, valueRaw,
                      f->name());
      }
    }

    std::string keyText;
    // keyText puts each key into one canonical form: integers in decimal, bools as '1' or '0',
    // strings as decoded text. So an int64 key given as "0x10" and one given as 16 both become
    // "16" and share an entry.
    switch (keyField->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64: keyText = std::to_string(key.i); break;
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64: keyText = std::to_string(key.u); break;
      case FieldDescriptor::CPPTYPE_BOOL: keyText = key.b ? '1' : '0'; break;
      default: keyText = key.s; break;
    }
    Message* entry;
    // A repeated key updates the entry it already has instead of adding another, so the last value
    // given for it wins.
    if (auto it = entryOf.find(keyText); it != entryOf.end()) {
      entry = refl->MutableRepeatedMessage(m, f, it->second);
    } else {
      // FieldSize is read before AddMessage, so it equals the index of the entry about to be
      // added.
      entryOf.emplace(std::move(keyText), refl->FieldSize(*m, f));
      entry = refl->AddMessage(m, f);
      // The key is set only when the entry is created; a repeated key reuses the key already
      // stored.
      setScalar(entry, cache_.Get(f->message_type(), *entry).refl, keyField, key);
    }
    const Reflection* entryRefl = cache_.Get(f->message_type(), *entry).refl;
    // The entry takes ownership of the value message, replacing any value that a repeated key set
    // earlier.
    if (messageValues) entryRefl->SetAllocatedMessage(entry, valueMessage.release(), valueField);
    else setScalar(entry, entryRefl, valueField, value);
  }
  return r.Stopped() ? Status(r.Err()) : Ok();
}

Status decoderState::decodeFloat(std::string_view raw, Scalar& v) {
  // Only these exact quoted spellings are special; any other string fails as "string into
  // float64".
  if (raw == "\"NaN\"") {
    v.d = std::nan("");
    return Ok();
  }
  if (raw == "\"Infinity\"" || raw == "\"-Infinity\"") {
    v.d = raw[1] == '-' ? -HUGE_VAL : HUGE_VAL;
    return Ok();
  }
  // raw is never empty here, because decodeScalar returns EndOfInput first.
  if (IsNumberStart(raw[0])) {
    if (FloatText(raw, v.d)) return Ok();
    return TypeErr(raw, "float64", true);
  }
  return TypeErr(raw, "float64");
}

Status decoderState::decodeInteger(std::string_view raw, const FieldDescriptor* f, Scalar& v,
                                   bool& produced) {
  const auto t = f->cpp_type();
  const bool is64 = t == FieldDescriptor::CPPTYPE_INT64 || t == FieldDescriptor::CPPTYPE_UINT64;
  const bool isSigned = t == FieldDescriptor::CPPTYPE_INT64 || t == FieldDescriptor::CPPTYPE_INT32;
  const char* type = t == FieldDescriptor::CPPTYPE_INT64    ? "int64"
                     : t == FieldDescriptor::CPPTYPE_UINT64 ? "uint64"
                     : t == FieldDescriptor::CPPTYPE_INT32  ? "int32"
                                                            : "uint32";
  // A number is first tried as an exact integer, then as an integral double within the type's
  // range. So 1e3 and 12.0 are accepted, while 10.5 fails and its literal is quoted in the error.
  if (IsNumberStart(raw[0])) {
    if (isSigned) {
      const int64_t lo = is64 ? INT64_MIN : INT32_MIN;
      const int64_t hi = is64 ? INT64_MAX : INT32_MAX;
      if (IntText(raw, v.i) && v.i >= lo && v.i <= hi) {
        produced = true;
        return Ok();
      }
      double d = 0;
      // Integral values in range: 1e3, 12.0.
      if (FloatText(raw, d) && std::trunc(d) == d &&
          (is64 ? d >= -9223372036854775808.0 && d < 9223372036854775808.0
                : d >= INT32_MIN && d <= INT32_MAX)) {
        v.i = static_cast<int64_t>(d);
        produced = true;
        return Ok();
      }
    } else {
      const uint64_t hi = is64 ? UINT64_MAX : UINT32_MAX;
      if (UintText(raw, v.u) && v.u <= hi) {
        produced = true;
        return Ok();
      }
      double d = 0;
      if (FloatText(raw, d) && std::trunc(d) == d && d >= 0 &&
          (is64 ? d < 18446744073709551616.0 : d <= UINT32_MAX)) {
        v.u = static_cast<uint64_t>(d);
        produced = true;
        return Ok();
      }
    }
    return TypeErr(raw, type, true);
  }
  // Only 64-bit fields accept strings; an int32 given "\"10\"" fails as "string into int32".
  if (is64 && raw[0] == '"') {
    StringContent(raw, v.s);
    std::string_view text = v.s;
    if (isSigned) {
      // For signed fields everything from the first dot on is dropped without rounding, so
      // "1700000000.9" gives 1700000000. Unsigned fields are not trimmed, so an unsigned "5.0"
      // gives no value.
      if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
        text = text.substr(0, dot);
      }
      // A failed parse leaves produced false with Ok; the caller decides whether that is an error
      // (a list or map) or is ignored (a singular field).
      produced = ParseLiteralInt(text, v.i);
    } else {
      produced = ParseLiteralUint(text, v.u);
    }
    return Ok();
  }
  return TypeErr(raw, type);
}

Status decoderState::decodeScalar(std::string_view raw, const FieldDescriptor* f, Scalar& v,
                                  bool& produced) {
  produced = false;
  if (raw.empty()) return EndOfInput();
  // null gives a zero of every kind, so a null list element or map part reads as 0, false or "".
  // Singular nulls never reach here, since decodeField handles them.
  if (raw == nullLiteral) {
    v.i = 0;
    v.u = 0;
    v.d = 0;
    v.b = false;
    v.s.clear();
    produced = true;
    return Ok();
  }
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
      if (Status st = decodeFloat(raw, v); !st) return st;
      produced = true;
      return Ok();
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
      return decodeInteger(raw, f, v, produced);
    case FieldDescriptor::CPPTYPE_BOOL:
      // Besides true and false, any integer literal is accepted, nonzero meaning true; "1.0" fails
      // because IntText needs an exact integer.
      if (raw == "true" || raw == "false") {
        v.b = raw[0] == 't';
      } else if (int64_t n = 0; IsNumberStart(raw[0]) && IntText(raw, n)) {
        v.b = n != 0;
      } else {
        return TypeErr(raw, "bool");
      }
      produced = true;
      return Ok();
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are read by number only, within int32; a name given as a string fails as "string
      // into int32".
      if (!IsNumberStart(raw[0])) return TypeErr(raw, "int32");
      if (!IntText(raw, v.i) || v.i < INT32_MIN || v.i > INT32_MAX) {
        return TypeErr(raw, "int32", true);
      }
      produced = true;
      return Ok();
    case FieldDescriptor::CPPTYPE_STRING:
      if (raw[0] != '"') {
        return TypeErr(raw, f->type() == FieldDescriptor::TYPE_BYTES ? "[]uint8" : "string");
      }
      StringContent(raw, v.s);
      // For bytes, the string's content is base64, and a decode failure is returned as it stands.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        Result<Bytes> bytes = Base64Decode(v.s);  // skips CR and LF
        if (!bytes) return bytes.error();
        v.s.assign(bytes->begin(), bytes->end());
      }
      produced = true;
      return Ok();
    // Message fields are handled by decodeSingular, decodeList and decodeMap, so this case only
    // falls through to the error below.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return NewError("lattix: impossible value case");
}

void decoderState::setScalar(Message* m, const Reflection* r, const FieldDescriptor* f,
                             Scalar& v) {
  switch (f->cpp_type()) {
    // The narrowing casts are exact, since decodeInteger and the enum case already checked the
    // 32-bit ranges.
    case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, static_cast<int32_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, v.i); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, static_cast<uint32_t>(v.u)); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, v.u); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(m, f, v.d); break;
    // A double outside float's range or precision is rounded by the cast.
    case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(m, f, static_cast<float>(v.d)); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, v.b); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(m, f, static_cast<int>(v.i)); break;
    case FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, v.s); break;
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
}

void decoderState::addScalar(Message* m, const Reflection* r, const FieldDescriptor* f,
                             Scalar& v) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(m, f, static_cast<int32_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(m, f, v.i); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, f, static_cast<uint32_t>(v.u)); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(m, f, v.u); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(m, f, v.d); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(m, f, static_cast<float>(v.d)); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(m, f, v.b); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(m, f, static_cast<int>(v.i)); break;
    case FieldDescriptor::CPPTYPE_STRING: r->AddString(m, f, v.s); break;
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
}

// For a message field, MutableMessage creates an empty sub-message, so a required message given as
// null is present but empty.
void decoderState::setDefault(Message* m, const Reflection* r, const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, f->default_value_int32()); break;
    case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, f->default_value_int64()); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, f->default_value_uint32()); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, f->default_value_uint64()); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(m, f, f->default_value_double()); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(m, f, f->default_value_float()); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, f->default_value_bool()); break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnumValue(m, f, f->default_value_enum()->number());
      break;
    case FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, f->default_value_string()); break;
    case FieldDescriptor::CPPTYPE_MESSAGE: r->MutableMessage(m, f); break;
  }
}

}  // namespace

Status Encoder::Unmarshal(std::string_view data, google::protobuf::Message* msg) const {
  // The empty check comes before validation so the error is "message should not be empty" rather
  // than a syntax error.
  if (data.empty()) return NewError("message should not be empty");
  // One check of the whole text: syntax, and nesting within the JSON layer's limit.
  if (Status st = ValidateJSON(data); !st) return st;
  // A new state for each call keeps the cache and scratch buffers per call, so one const Encoder
  // can unmarshal on many threads at once.
  decoderState state(settings_);
  return state.decodeMessage(data, msg);
}

}  // namespace kavet::lattix
