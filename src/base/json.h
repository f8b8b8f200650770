// JSON in Go's encoding/json forms, which stored rows and wire formats depend on byte for byte.
// Records declare their members once (KAVET_JSON_FIELDS); ToJSON/FromJSON encode and decode them
// and the usual value types. JsonWriter/JsonReader serve hand-written forms; the writer's log-line
// style gives the pairs object of a log line. Thread safety: free functions are reentrant; a
// writer or reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"  // Bytes, Duration, TypeName
#include "base/time.h"

// How values map to JSON (Go's rules):
// - Records (KAVET_JSON_FIELDS) are objects with members in declaration order. std::string is a
//   JSON string ("<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD);
//   integers of any width, float, double and bool are numbers and literals; NaN and infinities
//   fail with "json: unsupported value: NaN". Bytes is standard base64 with padding. Duration is
//   integer nanoseconds; Time is RFC 3339 with nanoseconds in its own offset. Plain enums are
//   their number; KAVET_JSON_ENUM gives an enum a text form. Error encodes as its text (nil: null).
// - Absent versus empty: an empty std::vector, std::map or Bytes is written as null, like a Go
//   nil slice or map. std::optional<std::vector<T>> (and of a map or Bytes) writes [] / {} / ""
//   when set but empty and null when unset; decoding [] into it sets it. Other std::optional,
//   std::unique_ptr and std::shared_ptr values are Go pointers: null when absent.
// - Maps: keys std::string, integers or text enums; written sorted by their text.
// - Decoding: member names match exactly first, else ignoring ASCII case; unknown members are
//   ignored. null resets vectors, maps, Bytes, optionals and pointers (Go sets them to nil) and
//   leaves everything else untouched. Numbers are range-checked per target type and a fraction
//   or exponent into an integer is an error. Type mismatches are reported (the first one) while
//   decoding goes on, as Go does; syntax errors leave the target untouched. Nesting deeper than
//   kJsonMaxDepth is rejected.
// - Custom forms: free functions found by argument lookup,
//     void EncodeJSON(JsonWriter& w, const T& v);    // writes exactly one value; w.Fail(err)
//     Status DecodeJSON(JsonReader& r, T& v);         // r holds exactly the value, maybe null
//   and optionally bool IsEmptyJSON(const T& v) for omitempty. A decode hook's error ends the
//   decoding and is returned unchanged (Go's Unmarshaler rule).

namespace kavet {

class JsonWriter;
class JsonReader;
class JsonValue;

inline constexpr int kJsonMaxDepth = 1000;

// A JSON text kept as it is (Go's json.RawMessage). Encoding validates and compacts it and
// escapes "<", ">", "&" in its strings; an empty text encodes as null. Decoding stores the
// value's text exactly as it appears in the input (null included).
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

enum class JsonKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// Error kinds. Syntax errors carry Go's texts ("unexpected end of JSON input", "invalid
// character 'x' looking for beginning of value"); type errors read like Go's
// "json: cannot unmarshal string into Go struct field Rec.count of type int".
class JsonSyntaxError : public MessageError {
 public:
  JsonSyntaxError(std::string message, int64_t offset)
      : MessageError(std::move(message)), offset_(offset) {}
  int64_t Offset() const { return offset_; }  // bytes read before the error

 private:
  int64_t offset_;
};
class JsonTypeError : public MessageError {
  using MessageError::MessageError;
};
// NaN or an infinity in the standard style, an invalid number text, an unnamed enum value.
class JsonUnsupportedValueError : public MessageError {
  using MessageError::MessageError;
};

// Writer styles: kStandard is Go's json.Marshal. kLogLine is the pairs object of a log line:
// a blank after every ":" and ",", no HTML escaping, durations as decimal seconds (1.5 s -> 1.5),
// floats in plain decimal and NaN/infinities as the strings "NaN", "+Inf", "-Inf".
enum class JsonStyle : uint8_t { kStandard, kLogLine };

// A streaming writer. Commas and colons are placed automatically: call Key before each member
// value and the value functions in order. The first failure is kept (Fail, NaN, bad RawJSON);
// writing goes on but the result should then be dropped.
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::kStandard) : style_(style) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);  // shortest form that reads back as the same float32
  void String(std::string_view s);
  void Base64(std::span<const uint8_t> bytes);
  void Raw(std::string_view json);      // RawJSON rules (see above)
  void Number(std::string_view text);   // a number given as its JSON text (checked)
  // Any supported value (see above).
  template <class T>
  void Value(const T& v);

  void Fail(Error err);
  bool Failed() const { return !err_.IsNil(); }
  const Error& Err() const { return err_; }
  JsonStyle Style() const { return style_; }
  std::string_view View() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Starts over, keeping the buffer: a writer reused for large texts saves the allocation
  // and page faults of a fresh buffer each time.
  void Clear() {
    out_.clear();
    comma_ = false;
    err_ = Error();
  }

  // For record encoders: a member key already quoted and followed by ':' (standard style).
  void QuotedKey(std::string_view quoted_colon);

 private:
  void Separate() {
    if (comma_) {
      out_ += ',';
      if (style_ == JsonStyle::kLogLine) out_ += ' ';
    }
  }

  std::string out_;
  JsonStyle style_;
  bool comma_ = false;  // a value was written at this level, so the next one needs a comma
  Error err_;
};

namespace jsoninternal {
// The kind a value's first byte gives, or kPeekSlow (whitespace, a bad byte).
inline constexpr uint8_t kPeekSlow = 0xFF;
struct PeekKinds {
  uint8_t kind[256];
};
constexpr PeekKinds MakePeekKinds() {
  PeekKinds t{};
  for (int c = 0; c < 256; ++c) {
    int k = kPeekSlow;
    if (c == 'n') k = static_cast<int>(JsonKind::kNull);
    else if (c == 't' || c == 'f') k = static_cast<int>(JsonKind::kBool);
    else if (c == '"') k = static_cast<int>(JsonKind::kString);
    else if (c == '[') k = static_cast<int>(JsonKind::kArray);
    else if (c == '{') k = static_cast<int>(JsonKind::kObject);
    else if (c == '-' || (c >= '0' && c <= '9')) k = static_cast<int>(JsonKind::kNumber);
    t.kind[c] = static_cast<uint8_t>(k);
  }
  return t;
}
inline constexpr PeekKinds kPeekKinds = MakePeekKinds();
}  // namespace jsoninternal

// A pull reader over one JSON text. FromJSON checks the whole text first; a reader made
// directly still reports every syntax error and never reads outside the text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The kind of the next value. After a failure: kNull, and every call does nothing.
  JsonKind Peek() {
    // Decoders peek several times at the same value: the common case stays inline.
    if (!stopped_ && p_ < end_) {
      const uint8_t k = jsoninternal::kPeekKinds.kind[static_cast<uint8_t>(*p_)];
      if (k != jsoninternal::kPeekSlow) return static_cast<JsonKind>(k);
    }
    return PeekSlow();
  }
  // Decodes the next value into v with the rules above; returns the first error so far.
  template <class T>
  Status Read(T& v);
  // Skips the next value; RawValue also returns its text.
  void Skip();
  std::string_view RawValue();

  // Object and array walking: BeginObject consumes '{'; each NextMember gives the next key
  // (valid until the next call) and the caller then reads or skips the value; false at '}'.
  bool BeginObject();
  bool NextMember(std::string_view& key);
  bool BeginArray();
  bool NextElement();

  // Building blocks for decoders (the reader must be at a value of the named kind).
  bool ConsumeNull();                    // true when the next value was null, now consumed
  bool ReadBool(bool& v);                // false (type error recorded) when not a bool
  bool ReadString(std::string& out);     // false (type error recorded) when not a string
  // As ReadString, but the text is a view: into the input when the string has no escape,
  // else into the reader's own buffer; valid until the next read.
  bool ReadStringView(std::string_view& out);
  std::string_view ReadNumberText();     // empty (type error recorded) when not a number
  // Records a type error ("json: cannot unmarshal <kind of next value> into ... of type
  // <type>") and skips the value.
  void Mismatch(std::string_view type);
  // Records a type error with its own value description ("number 300").
  void TypeError(std::string_view value, std::string_view type);
  void SaveError(Error err);  // keeps the first; decoding goes on
  void Fail(Error err);       // keeps the first; decoding stops

  bool Stopped() const { return stopped_; }
  Error Err() const { return err_; }
  bool AtEnd();  // only whitespace remains

  // Field context for type errors, kept by record decoders.
  struct Context {
    std::string_view record;
    size_t depth;
  };
  Context EnterField(std::string_view record, std::string_view field);
  void LeaveField(const Context& saved);

 private:
  JsonKind PeekSlow();
  void SkipSpace();
  bool SyntaxError(const char* what);  // "invalid character 'x' <what>"
  bool Eof();
  bool ScanValue();
  bool ScanString();
  bool ScanNumber();
  bool ScanLiteral(std::string_view lit);
  bool ReadStringView(std::string_view& out, std::string& scratch);
  bool ExpectEnd(char close, bool& more);
  // Enters an object or array (`kind`); any other value is a mismatch with `go_type`.
  bool BeginContainer(JsonKind kind, const char* go_type);
  friend Status ValidateJSON(std::string_view text);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool first_ = false;  // just after '{' or '['
  bool stopped_ = false;
  Error err_;
  std::string key_scratch_;
  std::string text_scratch_;
  std::string_view record_;                 // innermost record being decoded
  std::vector<std::string_view> fields_;    // field path from the root
};

// A JSON value of any shape. Numbers keep their original text; object members keep their
// order (and duplicates, as read).
struct JsonMember;
class JsonValue {
 public:
  JsonValue() = default;  // null
  static JsonValue Bool(bool b);
  static JsonValue Number(std::string text);  // must be a JSON number; checked when written
  static JsonValue Int(int64_t v);
  static JsonValue Uint(uint64_t v);
  static JsonValue String(std::string s);
  // Overloads, not default arguments: a default argument would need JsonMember complete here.
  static JsonValue Array();
  static JsonValue Array(std::vector<JsonValue> items);
  static JsonValue Object();
  static JsonValue Object(std::vector<JsonMember> members);

  JsonKind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == JsonKind::kNull; }
  bool AsBool() const { return bool_; }
  // The text of a string, or the literal of a number.
  const std::string& Text() const { return text_; }
  std::vector<JsonValue>& Items() { return items_; }
  const std::vector<JsonValue>& Items() const { return items_; }
  std::vector<JsonMember>& Members() { return members_; }
  const std::vector<JsonMember>& Members() const { return members_; }
  // The last member with exactly this key (the one Go's decoding would keep), or nullptr.
  const JsonValue* Find(std::string_view key) const;
  void Append(JsonValue v);                // arrays
  void Add(std::string key, JsonValue v);  // objects

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  JsonKind kind_ = JsonKind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Checks that text is exactly one JSON value (Go's json.Valid, with the error).
Status ValidateJSON(std::string_view text);
// Parses any JSON text.
Result<JsonValue> ParseJSON(std::string_view text);

template <class T>
Result<std::string> ToJSON(const T& v, JsonStyle style = JsonStyle::kStandard) {
  JsonWriter w(style);
  w.Value(v);
  if (w.Failed()) return w.Err();
  return w.Take();
}

template <class T>
Status FromJSON(std::string_view text, T& out) {
  if (Status st = ValidateJSON(text); !st) return st;
  JsonReader r(text);
  return r.Read(out);
}

// Custom forms of the time types (Duration is a built-in: integer nanoseconds).
void EncodeJSON(JsonWriter& w, const Time& t);
Status DecodeJSON(JsonReader& r, Time& t);

// ---------------------------------------------------------------------------------------------
// Declaring records and enumerations.
//
//   struct Disk { std::string Name; int64_t Size; std::vector<std::string> Tags; };
//   KAVET_JSON_FIELDS(Disk, Name, (Size, "sizeBytes,omitempty,string"), Tags)
//
// at namespace scope, in the record's namespace. An entry is a member name, or a member name
// with a Go-style tag: "name" sets the JSON name, options omitempty, string (a number, bool or
// text written as a JSON string), embed (a record member whose members appear inline, Go's
// embedded struct), and "-" skips the member. KAVET_JSON_BASE(B) inlines the members of the
// base class B (also declared with KAVET_JSON_FIELDS) at its place. Where an inlined name
// collides, Go's rule holds: the shallower member wins, then the one with a JSON name given,
// else none is used. Records must be default-constructible.
//
//   enum class Mode { kOn, kOff };
//   KAVET_JSON_ENUM(Mode, {Mode::kOn, "on"}, {Mode::kOff, "off"})
//
// gives an enumeration its text form. A value without a text fails to encode; an unknown text
// is a type error.
// ---------------------------------------------------------------------------------------------

#define KAVET_JSON_FIELDS(Type, ...)                                                          \
  inline const ::kavet::jsoninternal::RecordInfo& KavetJsonRecord(const Type*) {            \
    static const ::kavet::jsoninternal::RecordInfo kInfo = [] {                               \
      ::kavet::jsoninternal::RecordBuilder<Type> b(#Type);                                    \
      KAVET_JSON_FOR_EACH_(KAVET_JSON_ENTRY_, Type, __VA_ARGS__)                              \
      return b.Build();                                                                       \
    }();                                                                                      \
    return kInfo;                                                                             \
  }

#define KAVET_JSON_BASE(Base) ((Base))

#define KAVET_JSON_ENUM(Type, ...)                                                            \
  inline const ::kavet::jsoninternal::EnumInfo& KavetJsonEnum(const Type*) {                 \
    static const ::kavet::jsoninternal::EnumInfo kInfo =                                      \
        ::kavet::jsoninternal::MakeEnum<Type>(#Type, {__VA_ARGS__});                          \
    return kInfo;                                                                             \
  }

// Preprocessor machinery: apply KAVET_JSON_ENTRY_ to every entry; an entry is a name, a
// (name, "tag") tuple, or ((Base)).
#define KAVET_JSON_CAT_(a, b) KAVET_JSON_CAT_I_(a, b)
#define KAVET_JSON_CAT_I_(a, b) a##b
#define KAVET_JSON_CAT2_(a, b) KAVET_JSON_CAT2_I_(a, b)
#define KAVET_JSON_CAT2_I_(a, b) a##b
#define KAVET_JSON_UNPAREN_(...) __VA_ARGS__
#define KAVET_JSON_PROBE_ ~, 1
#define KAVET_JSON_PAREN_PROBE_(...) KAVET_JSON_PROBE_
#define KAVET_JSON_CHECK_N_(x, n, ...) n
#define KAVET_JSON_CHECK_(...) KAVET_JSON_CHECK_N_(__VA_ARGS__, 0, )
#define KAVET_JSON_IS_PAREN_(x) KAVET_JSON_CHECK_(KAVET_JSON_PAREN_PROBE_ x)

#define KAVET_JSON_ENTRY_(Type, e) KAVET_JSON_CAT_(KAVET_JSON_ENTRY_, KAVET_JSON_IS_PAREN_(e))(Type, e)
#define KAVET_JSON_ENTRY_0(Type, m) b.Member(&Type::m, #m);
#define KAVET_JSON_ENTRY_1(Type, t) KAVET_JSON_TUPLE_(Type, KAVET_JSON_UNPAREN_ t)
#define KAVET_JSON_TUPLE_(Type, ...) KAVET_JSON_TUPLE_I_(Type, __VA_ARGS__)
#define KAVET_JSON_TUPLE_I_(Type, first, ...) \
  KAVET_JSON_CAT2_(KAVET_JSON_TUPLE_, KAVET_JSON_IS_PAREN_(first))(Type, first, __VA_ARGS__)
#define KAVET_JSON_TUPLE_0(Type, m, ...) \
  b.Member(&Type::m, #m, ::kavet::jsoninternal::CheckTag(__VA_ARGS__));
#define KAVET_JSON_TUPLE_1(Type, base, ...) b.Base<KAVET_JSON_UNPAREN_ base>();

#define KAVET_JSON_PARENS_ ()
#define KAVET_JSON_EXPAND_(...) \
  KAVET_JSON_EXPAND3_(KAVET_JSON_EXPAND3_(KAVET_JSON_EXPAND3_(KAVET_JSON_EXPAND3_(__VA_ARGS__))))
#define KAVET_JSON_EXPAND3_(...) \
  KAVET_JSON_EXPAND2_(KAVET_JSON_EXPAND2_(KAVET_JSON_EXPAND2_(KAVET_JSON_EXPAND2_(__VA_ARGS__))))
#define KAVET_JSON_EXPAND2_(...) \
  KAVET_JSON_EXPAND1_(KAVET_JSON_EXPAND1_(KAVET_JSON_EXPAND1_(KAVET_JSON_EXPAND1_(__VA_ARGS__))))
#define KAVET_JSON_EXPAND1_(...) __VA_ARGS__
#define KAVET_JSON_FOR_EACH_(macro, ctx, ...) \
  __VA_OPT__(KAVET_JSON_EXPAND_(KAVET_JSON_FOR_EACH_I_(macro, ctx, __VA_ARGS__)))
#define KAVET_JSON_FOR_EACH_I_(macro, ctx, a, ...) \
  macro(ctx, a) __VA_OPT__(KAVET_JSON_FOR_EACH_AGAIN_ KAVET_JSON_PARENS_(macro, ctx, __VA_ARGS__))
#define KAVET_JSON_FOR_EACH_AGAIN_() KAVET_JSON_FOR_EACH_I_

// ---------------------------------------------------------------------------------------------
// Implementation details the templates need.
// ---------------------------------------------------------------------------------------------
namespace jsoninternal {

using TypeNameFn = std::string (*)();
struct RecordInfo;

// What a record field needs to know about its type.
struct Ops {
  void (*encode)(JsonWriter&, const void*);
  void (*decode)(JsonReader&, void*);
  bool (*empty)(const void*);
  void (*encode_quoted)(JsonWriter&, const void*);  // the ,string form; null where it does not apply
  void (*decode_quoted)(JsonReader&, void*);
  const RecordInfo& (*record)();                    // records only
};

struct FieldInfo {
  std::string name;  // JSON name
  std::string key;   // the quoted, escaped name and ':' for the standard style
  size_t offset = 0;
  const Ops* ops = nullptr;
  bool omit_empty = false;
  bool quoted = false;
  bool tagged = false;  // the JSON name was given
  int depth = 0;        // levels of inlining
};

struct RecordInfo {
  std::string name;  // unqualified type name, for errors
  std::vector<FieldInfo> fields;
};

struct EnumInfo {
  std::string name;
  std::vector<std::pair<int64_t, std::string>> values;
};

void EncodeRecord(JsonWriter& w, const RecordInfo& info, const void* obj);
void DecodeRecord(JsonReader& r, const RecordInfo& info, void* obj);
void AddMember(RecordInfo& info, std::string_view cpp_name, std::string_view tag, size_t offset,
               const Ops* ops);
void AddInlined(RecordInfo& info, size_t offset, const RecordInfo& inner);
void FinishRecord(RecordInfo& info);
[[noreturn]] void BadEmbed(std::string_view record, std::string_view member);

void EncodeEnum(JsonWriter& w, const EnumInfo& info, int64_t v);
bool DecodeEnum(JsonReader& r, const EnumInfo& info, int64_t& v);  // false: nothing stored
const std::string* EnumText(const EnumInfo& info, int64_t v);
bool EnumValue(const EnumInfo& info, std::string_view text, int64_t& v);

void DecodeBool(JsonReader& r, bool& v);
void DecodeInt(JsonReader& r, void* out, int size, bool is_signed, TypeNameFn type);
void DecodeFloat(JsonReader& r, void* out, bool is32, TypeNameFn type);
void DecodeString(JsonReader& r, std::string& v);
void DecodeBytes(JsonReader& r, Bytes& v);  // non-null input
void EncodeDuration(JsonWriter& w, Duration d);
void EncodeError(JsonWriter& w, const Error& e);
void EncodeJsonValue(JsonWriter& w, const JsonValue& v);
void DecodeJsonValue(JsonReader& r, JsonValue& v);
void DecodeRaw(JsonReader& r, RawJSON& v);
// Time's own form read in place: the same results and errors as its DecodeJSON run on the
// value's text, without the copy and the second reader.
void DecodeTime(JsonReader& r, Time& t);
// ,string: the value's JSON written as a JSON string; read back from one.
void EncodeQuotedText(JsonWriter& w, const JsonWriter& inner);
// Reads the JSON string of a ,string value; false (error saved where due) when there is none.
bool OpenQuoted(JsonReader& r, std::string& inner, TypeNameFn type);
void QuotedMisuse(JsonReader& r, std::string_view inner, TypeNameFn type);
bool IsNumberText(std::string_view s);  // one JSON number, nothing else
// Map keys.
bool ParseIntKey(std::string_view key, int size, bool is_signed, void* out);
void SortMembers(std::vector<std::pair<std::string, const void*>>& members);

// Not constexpr: calling it from CheckTag makes a bad tag a compile error that names it.
void InvalidJsonTag();
consteval const char* CheckTag(const char* tag = "") {
  std::string_view t(tag);
  const size_t comma = t.find(',');
  if (comma == std::string_view::npos) return tag;
  std::string_view rest = t.substr(comma + 1);
  for (;;) {
    const size_t c = rest.find(',');
    const std::string_view opt = rest.substr(0, c);
    if (opt != "omitempty" && opt != "string" && opt != "embed") InvalidJsonTag();
    if (opt == "embed" && comma != 0) InvalidJsonTag();  // an inlined record has no name
    if (c == std::string_view::npos) break;
    rest = rest.substr(c + 1);
  }
  return tag;
}

using fmtinternal::IsMap;
using fmtinternal::IsOptional;
using fmtinternal::IsVector;
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept Record = requires(const T* p) {
  { KavetJsonRecord(p) } -> std::same_as<const RecordInfo&>;
};
template <class T>
concept TextEnum = std::is_enum_v<T> && requires(const T* p) {
  { KavetJsonEnum(p) } -> std::same_as<const EnumInfo&>;
};
template <class T>
concept EncodeHook = requires(JsonWriter& w, const T& v) { EncodeJSON(w, v); };
template <class T>
concept DecodeHook = requires(JsonReader& r, T& v) {
  { DecodeJSON(r, v) } -> std::convertible_to<Status>;
};
template <class T>
concept EmptyHook = requires(const T& v) {
  { IsEmptyJSON(v) } -> std::convertible_to<bool>;
};
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;
// Types Go's ,string option applies to.
template <class T>
concept Quotable = std::is_same_v<T, bool> || Integer<T> || std::is_floating_point_v<T> ||
                   std::is_same_v<T, std::string>;
// An optional that stands for a Go slice or map that may be nil or empty.
template <class T>
concept SliceOptional = IsOptional<T>::value && (IsVector<typename T::value_type>::value ||
                                                 IsMap<typename T::value_type>::value);

template <class T>
std::string RecordTypeName() {
  return KavetJsonRecord(static_cast<const T*>(nullptr)).name;
}
template <class T>
std::string EnumTypeName() {
  return KavetJsonEnum(static_cast<const T*>(nullptr)).name;
}
// The type's name in errors, Go-style: int8, []string, map[string]Rec, *Rec.
template <class T>
std::string GoTypeName() {
  if constexpr (Record<T>) return RecordTypeName<T>();
  else if constexpr (TextEnum<T>) return EnumTypeName<T>();
  else if constexpr (std::is_same_v<T, Time>) return "time.Time";
  else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, Duration> ||
                     std::is_same_v<T, std::string>)
    return fmtinternal::TypeName<T>();
  else if constexpr (IsVector<T>::value) return "[]" + GoTypeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value)
    return "map[" + GoTypeName<typename T::key_type>() + "]" + GoTypeName<typename T::mapped_type>();
  else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value)
    return "*" + GoTypeName<std::remove_cvref_t<decltype(*std::declval<T>())>>();
  else return fmtinternal::TypeName<T>();
}

template <class T>
void EncodeValue(JsonWriter& w, const T& v);
template <class T>
void DecodeValue(JsonReader& r, T& v);
template <class T>
bool IsEmptyValue(const T& v);

template <class K>
std::string MapKeyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) return std::string(std::string_view(k));
  else if constexpr (Integer<K>) return std::to_string(k);
  else if constexpr (TextEnum<K>) {
    const std::string* t = EnumText(KavetJsonEnum(static_cast<const K*>(nullptr)), static_cast<int64_t>(k));
    return t ? *t : std::to_string(static_cast<int64_t>(k));
  } else if constexpr (std::is_enum_v<K>) return std::to_string(static_cast<int64_t>(k));
  else static_assert(sizeof(K) == 0, "json: unsupported map key type");
}

// A std::map whose iteration order is already the byte order of its keys.
template <class M>
struct ByteOrdered : std::false_type {};
template <class V, class A>
struct ByteOrdered<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct ByteOrdered<std::map<std::string, V, std::less<>, A>> : std::true_type {};

template <class M>
void EncodeMap(JsonWriter& w, const M& m) {
  w.BeginObject();
  if constexpr (ByteOrdered<M>::value) {
    for (const auto& [k, v] : m) {  // already in byte order
      w.Key(k);
      EncodeValue(w, v);
    }
  } else {
    std::vector<std::pair<std::string, const void*>> members;
    members.reserve(m.size());
    for (const auto& [k, v] : m) members.emplace_back(MapKeyText(k), &v);
    SortMembers(members);
    for (const auto& [k, p] : members) {
      w.Key(k);
      EncodeValue(w, *static_cast<const typename M::mapped_type*>(p));
    }
  }
  w.EndObject();
}

template <class M>
void DecodeMap(JsonReader& r, M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    K k{};
    if constexpr (std::is_same_v<K, std::string>) {
      k.assign(key);
    } else if constexpr (Integer<K>) {
      if (!ParseIntKey(key, sizeof(K), std::is_signed_v<K>, &k)) {
        r.TypeError("number " + std::string(key), GoTypeName<K>());
        r.Skip();
        continue;
      }
    } else if constexpr (TextEnum<K>) {
      int64_t n = 0;
      if (!EnumValue(KavetJsonEnum(static_cast<const K*>(nullptr)), key, n)) {
        r.TypeError("string \"" + std::string(key) + "\"", GoTypeName<K>());
        r.Skip();
        continue;
      }
      k = static_cast<K>(n);
    } else {
      static_assert(sizeof(K) == 0, "json: unsupported map key type");
    }
    V elem{};
    DecodeValue(r, elem);
    m.insert_or_assign(std::move(k), std::move(elem));
  }
}

template <class T>
void EncodeValue(JsonWriter& w, const T& v) {
  if constexpr (EncodeHook<T>) {
    EncodeJSON(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (Integer<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    EncodeDuration(w, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        w.Null();
        return;
      }
    }
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.empty()) w.Null();
    else w.Base64(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    EncodeJsonValue(w, v);
  } else if constexpr (std::is_same_v<T, Error>) {
    EncodeError(w, v);
  } else if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
    if (!v) w.Null();
    else w.Base64(*v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) w.Null();
    else if constexpr (IsVector<typename T::value_type>::value) {
      w.BeginArray();
      for (const auto& e : *v) EncodeValue(w, static_cast<const typename T::value_type::value_type&>(e));
      w.EndArray();
    } else if constexpr (IsMap<typename T::value_type>::value) {
      EncodeMap(w, *v);
    } else {
      EncodeValue(w, *v);
    }
  } else if constexpr (IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    if (!v) w.Null();
    else EncodeValue(w, *v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, static_cast<const typename T::value_type&>(e));
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) w.Null();
    else EncodeMap(w, v);
  } else if constexpr (TextEnum<T>) {
    EncodeEnum(w, KavetJsonEnum(static_cast<const T*>(nullptr)), static_cast<int64_t>(v));
  } else if constexpr (std::is_enum_v<T>) {
    EncodeValue(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (Record<T>) {
    EncodeRecord(w, KavetJsonRecord(static_cast<const T*>(nullptr)), &v);
  } else {
    static_assert(sizeof(T) == 0,
                  "json: type cannot be encoded: declare it with KAVET_JSON_FIELDS or give it "
                  "EncodeJSON");
  }
}

template <class T>
void DecodeValue(JsonReader& r, T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    DecodeTime(r, v);
  } else if constexpr (DecodeHook<T>) {
    const std::string_view raw = r.RawValue();
    if (r.Stopped()) return;
    JsonReader sub(raw);
    if (Status st = DecodeJSON(sub, v); !st) r.Fail(st.error());
  } else if constexpr (std::is_same_v<T, bool>) {
    DecodeBool(r, v);
  } else if constexpr (Integer<T>) {
    DecodeInt(r, &v, sizeof(T), std::is_signed_v<T>, &GoTypeName<T>);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "json: long double is not supported");
    DecodeFloat(r, &v, sizeof(T) == 4, &GoTypeName<T>);
  } else if constexpr (std::is_same_v<T, Duration>) {
    int64_t n = v.count();
    DecodeInt(r, &n, 8, true, &GoTypeName<T>);
    v = Duration(n);
  } else if constexpr (std::is_same_v<T, std::string>) {
    DecodeString(r, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (r.ConsumeNull()) v.clear();
    else DecodeBytes(r, v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    DecodeRaw(r, v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    DecodeJsonValue(r, v);
  } else if constexpr (IsOptional<T>::value) {
    if (r.ConsumeNull()) {
      v.reset();
      return;
    }
    using V = typename T::value_type;
    if constexpr (IsVector<V>::value || IsMap<V>::value) {
      // Checked here so that a mismatch leaves the optional unset.
      const JsonKind got = r.Peek();
      const bool fits = IsMap<V>::value ? got == JsonKind::kObject
                                        : got == JsonKind::kArray ||
                                              (std::is_same_v<V, Bytes> && got == JsonKind::kString);
      if (!fits) {
        r.Mismatch(GoTypeName<V>());
        return;
      }
    }
    if (!v) v.emplace();
    DecodeValue(r, *v);
  } else if constexpr (IsSmartPtr<T>::value) {
    if (r.ConsumeNull()) {
      v.reset();
      return;
    }
    using E = typename T::element_type;
    if (!v) {
      if constexpr (std::is_same_v<T, std::shared_ptr<E>>) v = std::make_shared<E>();
      else v.reset(new E());
    }
    DecodeValue(r, *v);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (r.ConsumeNull()) {
      v.clear();
      return;
    }
    if (r.Peek() != JsonKind::kArray) {
      r.Mismatch(GoTypeName<T>());
      return;
    }
    v.clear();
    r.BeginArray();
    while (r.NextElement()) {
      if constexpr (std::is_same_v<E, bool>) {
        bool b = false;
        DecodeValue(r, b);
        v.push_back(b);
      } else {
        v.emplace_back();
        DecodeValue(r, v.back());
      }
    }
  } else if constexpr (IsMap<T>::value) {
    if (r.ConsumeNull()) {
      v.clear();
      return;
    }
    if (r.Peek() != JsonKind::kObject) {
      r.Mismatch(GoTypeName<T>());
      return;
    }
    DecodeMap(r, v);
  } else if constexpr (TextEnum<T>) {
    int64_t n = 0;
    if (DecodeEnum(r, KavetJsonEnum(static_cast<const T*>(nullptr)), n)) v = static_cast<T>(n);
  } else if constexpr (std::is_enum_v<T>) {
    auto n = static_cast<std::underlying_type_t<T>>(v);
    DecodeInt(r, &n, sizeof(n), std::is_signed_v<decltype(n)>, &GoTypeName<T>);
    v = static_cast<T>(n);
  } else if constexpr (Record<T>) {
    if (r.ConsumeNull()) return;
    if (r.Peek() != JsonKind::kObject) {
      r.Mismatch(RecordTypeName<T>());
      return;
    }
    DecodeRecord(r, KavetJsonRecord(static_cast<const T*>(nullptr)), &v);
  } else {
    static_assert(sizeof(T) == 0,
                  "json: type cannot be decoded: declare it with KAVET_JSON_FIELDS or give it "
                  "DecodeJSON");
  }
}

// Go's omitempty: false, 0, "", empty lists and maps, absent optionals and pointers. Records
// are never empty.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (EmptyHook<T>) return IsEmptyJSON(v);
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, Duration>) return v.count() == 0;
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return std::string_view(v).empty();
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, RawJSON>) return v.text.empty();
  else if constexpr (std::is_same_v<T, JsonValue>) return v.IsNull();
  else if constexpr (std::is_same_v<T, Error>) return v.IsNil();
  else if constexpr (SliceOptional<T>) return !v || v->empty();
  else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) return !v;
  else if constexpr (TextEnum<T>) {
    const std::string* t = EnumText(KavetJsonEnum(static_cast<const T*>(nullptr)), static_cast<int64_t>(v));
    return t && t->empty();
  } else if constexpr (std::is_enum_v<T>) return static_cast<std::underlying_type_t<T>>(v) == 0;
  else return false;
}

template <class T>
void EncodeQuoted(JsonWriter& w, const T& v) {
  if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (!v) w.Null();
    else EncodeQuoted(w, *v);
  } else {
    JsonWriter inner(w.Style());
    EncodeValue(inner, v);
    EncodeQuotedText(w, inner);
  }
}

// Reads a ,string value of a scalar type into v; false when nothing was stored.
template <class T>
bool DecodeQuotedScalar(JsonReader& r, T& v) {
  std::string inner;
  if (!OpenQuoted(r, inner, &GoTypeName<T>)) return false;
  // The text inside must be one literal of the target's own kind.
  constexpr JsonKind want = std::is_same_v<T, std::string> ? JsonKind::kString
                            : std::is_same_v<T, bool>      ? JsonKind::kBool
                                                           : JsonKind::kNumber;
  JsonReader sub(inner);
  const JsonKind got = sub.Peek();
  if (!sub.Stopped() && got == JsonKind::kNull) {
    sub.Skip();
    if (sub.AtEnd()) return false;  // "null" inside the quotes changes nothing
  }
  T tmp = v;
  if (!sub.Stopped() && got == want) sub.Read(tmp);
  if (sub.Stopped() || got != want || !sub.AtEnd()) {
    QuotedMisuse(r, inner, &GoTypeName<T>);
    return false;
  }
  if (!sub.Err().IsNil()) {
    r.SaveError(sub.Err());  // a range error keeps its own text
    return false;
  }
  v = std::move(tmp);
  return true;
}

template <class T>
void DecodeQuoted(JsonReader& r, T& v) {
  if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (r.ConsumeNull()) {
      v.reset();
      return;
    }
    using E = std::remove_cvref_t<decltype(*v)>;
    E tmp{};
    if (v) tmp = *v;
    if (!DecodeQuotedScalar(r, tmp)) return;
    if constexpr (IsOptional<T>::value) v = std::move(tmp);
    else if constexpr (std::is_same_v<T, std::shared_ptr<E>>) v = std::make_shared<E>(std::move(tmp));
    else v.reset(new E(std::move(tmp)));
  } else {
    DecodeQuotedScalar(r, v);
  }
}

template <class T>
void EncodeErased(JsonWriter& w, const void* p) {
  EncodeValue(w, *static_cast<const T*>(p));
}
template <class T>
void DecodeErased(JsonReader& r, void* p) {
  DecodeValue(r, *static_cast<T*>(p));
}
template <class T>
bool EmptyErased(const void* p) {
  return IsEmptyValue(*static_cast<const T*>(p));
}
template <class T>
void EncodeQuotedErased(JsonWriter& w, const void* p) {
  EncodeQuoted(w, *static_cast<const T*>(p));
}
template <class T>
void DecodeQuotedErased(JsonReader& r, void* p) {
  DecodeQuoted(r, *static_cast<T*>(p));
}
// The codecs of the most common field types are compiled once, in json.cpp.
using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;
#define KAVET_JSON_COMMON_TYPES_(Q, C)                                                       \
  Q(bool) Q(signed char) Q(unsigned char) Q(short) Q(unsigned short) Q(int) Q(unsigned)      \
  Q(long) Q(unsigned long) Q(long long) Q(unsigned long long) Q(float) Q(double)             \
  Q(std::string) C(Duration) C(Time) C(Bytes) C(StringList) C(StringMap) C(JsonValue)       \
  C(RawJSON) C(std::optional<Time>) C(std::optional<std::string>)
#define KAVET_JSON_EXTERN_C_(T)                                 \
  extern template void EncodeErased<T>(JsonWriter&, const void*); \
  extern template void DecodeErased<T>(JsonReader&, void*);       \
  extern template bool EmptyErased<T>(const void*);
#define KAVET_JSON_EXTERN_Q_(T)                                          \
  KAVET_JSON_EXTERN_C_(T)                                                \
  extern template void EncodeQuotedErased<T>(JsonWriter&, const void*); \
  extern template void DecodeQuotedErased<T>(JsonReader&, void*);
KAVET_JSON_COMMON_TYPES_(KAVET_JSON_EXTERN_Q_, KAVET_JSON_EXTERN_C_)

template <class T>
const RecordInfo& RecordOf() {
  return KavetJsonRecord(static_cast<const T*>(nullptr));
}

template <class T>
constexpr bool QuotableField() {
  if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value)
    return Quotable<std::remove_cvref_t<decltype(*std::declval<T>())>>;
  else return Quotable<T>;
}

template <class T>
constexpr auto RecordFn() -> const RecordInfo& (*)() {
  if constexpr (Record<T>) return &RecordOf<T>;
  else return nullptr;
}

template <class T>
inline constexpr Ops kOps = {
    &EncodeErased<T>,
    &DecodeErased<T>,
    &EmptyErased<T>,
    QuotableField<T>() ? &EncodeQuotedErased<T> : nullptr,
    QuotableField<T>() ? &DecodeQuotedErased<T> : nullptr,
    RecordFn<T>(),
};

// Builds a record's table; used by KAVET_JSON_FIELDS.
template <class C>
class RecordBuilder {
 public:
  explicit RecordBuilder(const char* name) { info_.name = name; }

  template <class M, class B>
  void Member(M B::*member, const char* cpp_name, const char* tag = "") {
    static_assert(!std::is_const_v<M>, "json: const members cannot be decoded");
    M C::*mp = member;  // a base member gets its offset within C
    const size_t offset = static_cast<size_t>(reinterpret_cast<const char*>(&(sample_.*mp)) -
                                              reinterpret_cast<const char*>(&sample_));
    AddMember(info_, cpp_name, tag, offset, &kOps<M>);
  }

  template <class B>
  void Base() {
    static_assert(std::is_base_of_v<B, C> && Record<B>, "json: KAVET_JSON_BASE needs a record base");
    const size_t offset = static_cast<size_t>(
        reinterpret_cast<const char*>(static_cast<const B*>(&sample_)) -
        reinterpret_cast<const char*>(&sample_));
    AddInlined(info_, offset, KavetJsonRecord(static_cast<const B*>(nullptr)));
  }

  RecordInfo Build() {
    FinishRecord(info_);
    return std::move(info_);
  }

 private:
  C sample_{};  // offsets are measured on a real object
  RecordInfo info_;
};

template <class E>
EnumInfo MakeEnum(const char* name, std::initializer_list<std::pair<E, const char*>> values) {
  EnumInfo info;
  std::string_view n(name);
  if (const size_t colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  info.name = std::string(n);
  for (const auto& [v, text] : values) info.values.emplace_back(static_cast<int64_t>(v), text);
  return info;
}

}  // namespace jsoninternal

template <class T>
void JsonWriter::Value(const T& v) {
  jsoninternal::EncodeValue(*this, v);
}

template <class T>
Status JsonReader::Read(T& v) {
  jsoninternal::DecodeValue(*this, v);
  return err_;
}

}  // namespace kavet
