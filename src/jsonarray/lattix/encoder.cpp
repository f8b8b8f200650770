// The writing half: a message straight into one JSON text, in field-number order (which is
// also array order), with the fields numbered 500 and above gathered into the trailing object.
#include <algorithm>
#include <charconv>
#include <climits>
#include <deque>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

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

// Beyond this magnitude a double cannot hold every integer exactly; with
// enableWriteUnsafeInt64sAsStrings such values are quoted, so 9007199254740993 becomes a string
// while 9007199254740991 stays a number.
constexpr int64_t kMaxSafeInt = 9007199254740991;  // 2^53 - 1
// With noSparseObject there is no trailing object, so an extension numbered above this is dropped
// with a diagnostic rather than padded out with that many nulls.
constexpr int kExtensionInlineLimit = 100000;

// The state of one Marshal call.
class encoderState {
 public:
  encoderState(const Encoder::Settings& s, JsonWriter& w) : s_(s), w_(w), cache_(s) {}

  void encodeMessage(const Message& m) { encodeMessage(m, cache_.Get(m)); }
  void encodeMessage(const Message& m, const DescInfo& info);
  // Removes the quotes around the bare NaN and infinity tokens of allowNaNInfinity.
  std::string Finish(std::string text) const;

 private:
  void encodeMessageObjectFormat(const Message& m, const DescInfo& info);
  // An object of the given fields keyed by their numbers.
  void encodeObject(const Message& m, const Reflection* r, std::span<const FieldFacts> fields);
  void encodeField(const Message& m, const Reflection* r, const FieldFacts& f);
  void encodeList(const Message& m, const Reflection* r, const FieldFacts& f);
  void encodeMap(const Message& m, const Reflection* r, const FieldDescriptor* f);
  // One value of f: the singular value (index < 0) or the list element at index.
  void encodeSingular(const Message& m, const Reflection* r, const FieldFacts& f, int index);
  void encodeFloat(double v, bool is32);
  void encodeInt64(int64_t v, bool jsString);
  void encodeUint64(uint64_t v, bool jsString);
  using Fields = std::vector<FieldFacts>;
  // The present fields of m in number order.
  void presentFields(const Message& m, const DescInfo& info, Fields& out);

  // The present-field list of one nesting level, reused across the call's messages.
  struct FieldList {
    // Takes the pool vector of the current depth and hands it back on destruction, so lists must
    // end in reverse order of creation; this holds because each lives on the stack of one
    // encodeMessage call nested inside its parent's.
    explicit FieldList(encoderState& s) : s_(s), v(s.Acquire()) {}
    ~FieldList() { --s_.depth_; }
    encoderState& s_;
    Fields& v;
  };
  // The pool grows only when nesting reaches a new maximum; clear() keeps capacity, so sibling
  // messages at one depth reuse the same storage.
  Fields& Acquire() {
    if (depth_ == pool_.size()) pool_.emplace_back();
    Fields& v = pool_[depth_++];
    v.clear();
    return v;
  }

  const Encoder::Settings& s_;
  JsonWriter& w_;
  DescCache cache_;
  std::deque<Fields> pool_;  // by nesting level; a deque keeps outer levels in place
  size_t depth_ = 0;
  bool encodedNaNInfinity_ = false;
  std::vector<size_t> bareTokenEnds_;  // output offsets just past each quoted bare token
  std::string scratch_;
};

// With extension ranges the precomputed facts would miss set extensions, so ListFields supplies
// every set field and its facts are built on the spot. Otherwise the precomputed facts are
// filtered: a list counts when non-empty, anything else by HasField, which is false at the zero
// value of a field without presence.
void encoderState::presentFields(const Message& m, const DescInfo& info, Fields& out) {
  const Reflection* r = info.refl;
  if (info.hasExtensions) {
    std::vector<const FieldDescriptor*> set;
    r->ListFields(m, &set);  // in number order, extensions included
    for (const auto* f : set) out.push_back(FieldFacts::Of(f));
    return;
  }
  for (const FieldFacts& f : info.facts) {
    const bool present = f.repeated ? r->FieldSize(m, f.f) > 0 : r->HasField(m, f.f);
    if (present) out.push_back(f);
  }
}

// Each present field goes to index number minus info.offset, gaps become null, and fields from the
// pivot on go into one trailing object. With offset 1 and only f_string (number 3) set, two nulls
// are written and then the string: [null,null,"x"].
void encoderState::encodeMessage(const Message& m, const DescInfo& info) {
  if (s_.objectEncoded) {
    encodeMessageObjectFormat(m, info);
    return;
  }
  FieldList present(*this);
  presentFields(m, info, present.v);

  w_.BeginArray();
  int64_t length = 0;  // elements written so far
  // The ID occupies index 0, so length starts by counting it.
  if (s_.enableLattixMessageID && !info.messageID.empty()) {
    w_.String(info.messageID);
    length = 1;
  }
  // No field number reaches INT_MAX, so with noSparseObject field 500 is padded to index 499
  // inside the array.
  const int pivot = s_.noSparseObject ? INT_MAX : kSparsePivot;
  size_t sparseBegin = present.v.size();
  for (size_t i = 0; i < present.v.size(); ++i) {
    const FieldFacts& f = present.v[i];
    const int number = f.number;
    if (s_.noSparseObject && f.extension && number > kExtensionInlineLimit) {
      LogDiagnostic(Sprintf("Skipping field %v which cannot be inlined without a sparse object",
                            number));
      continue;
    }
    // Fields arrive in number order, so once one reaches the pivot every later one does too, and
    // the rest go to encodeObject together.
    if (number >= pivot) {
      sparseBegin = i;
      break;
    }
    // Computed in 64 bits and checked against length before padding, so a negative index never
    // drives the null loop.
    const int64_t index = static_cast<int64_t>(number) - info.offset;
    // Only an extension below the lowest declared field (skipLeadingUnusedTags) lands before
    // what is already written; it has no place in the array.
    if (index < length) continue;
    for (; length < index; ++length) w_.Null();
    encodeField(m, info.refl, f);
    ++length;
  }
  if (sparseBegin < present.v.size()) {
    encodeObject(m, info.refl, std::span(present.v).subspan(sparseBegin));
  }
  w_.EndArray();
}

// No message ID and no nulls: only the present fields, keyed by number.
void encoderState::encodeMessageObjectFormat(const Message& m, const DescInfo& info) {
  FieldList present(*this);
  presentFields(m, info, present.v);
  encodeObject(m, info.refl, present.v);
}

void encoderState::encodeObject(const Message& m, const Reflection* r,
                                std::span<const FieldFacts> fields) {
  // Members in the order of their key text ("1000" before "501").
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < fields.size(); ++i) {
    keys.emplace_back(std::to_string(fields[i].number), i);
  }
  std::sort(keys.begin(), keys.end());
  w_.BeginObject();
  for (const auto& [key, i] : keys) {
    w_.Key(key);
    encodeField(m, r, fields[i]);
  }
  w_.EndObject();
}

void encoderState::encodeField(const Message& m, const Reflection* r, const FieldFacts& f) {
  if (f.map) encodeMap(m, r, f.f);
  else if (f.repeated) encodeList(m, r, f);
  else encodeSingular(m, r, f, -1);
}

void encoderState::encodeList(const Message& m, const Reflection* r, const FieldFacts& f) {
  const int n = r->FieldSize(m, f.f);
  w_.BeginArray();
  for (int i = 0; i < n; ++i) encodeSingular(m, r, f, i);
  w_.EndArray();
}

// A map key in a form that sorts by the rule of its kind.
struct mapEntry {
  int64_t s = 0;
  uint64_t u = 0;
  std::string str;
  const Message* entry = nullptr;
};

void encoderState::encodeMap(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  const int n = r->FieldSize(m, f);
  const FieldDescriptor* keyField = f->message_type()->map_key();
  const FieldDescriptor* valueField = f->message_type()->map_value();
  std::vector<mapEntry> entries(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    // Looking up the entry type with a real entry records its reflection, which the message-less
    // lookup after the loop depends on.
    const Reflection* er = cache_.Get(f->message_type(), e).refl;
    mapEntry& me = entries[static_cast<size_t>(i)];
    me.entry = &e;
    switch (keyField->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: me.s = er->GetInt32(e, keyField); break;
      case FieldDescriptor::CPPTYPE_INT64: me.s = er->GetInt64(e, keyField); break;
      case FieldDescriptor::CPPTYPE_UINT32: me.u = er->GetUInt32(e, keyField); break;
      case FieldDescriptor::CPPTYPE_UINT64: me.u = er->GetUInt64(e, keyField); break;
      case FieldDescriptor::CPPTYPE_BOOL: me.u = er->GetBool(e, keyField) ? 1 : 0; break;
      case FieldDescriptor::CPPTYPE_STRING: me.str = er->GetString(e, keyField); break;
      default: break;  // no other kind can key a map
    }
  }
  // Numeric keys sort by value, not text: 10, 2, -1 come out -1, 2, 10. Strings compare byte-wise,
  // so "B" precedes "a".
  std::stable_sort(entries.begin(), entries.end(), [](const mapEntry& a, const mapEntry& b) {
    if (a.s != b.s) return a.s < b.s;
    if (a.u != b.u) return a.u < b.u;
    return a.str < b.str;  // byte-wise
  });
  // With no entries no reflection was ever recorded for the entry type, so the lookup is skipped;
  // the loop then writes nothing.
  const Reflection* entryRefl = n > 0 ? cache_.Get(f->message_type()).refl : nullptr;
  const FieldFacts keyFacts = FieldFacts::Of(keyField);
  const FieldFacts valueFacts = FieldFacts::Of(valueField);
  w_.BeginArray();
  for (const mapEntry& me : entries) {
    if (s_.objectEncoded) {
      w_.BeginObject();
      w_.Key("1");
      encodeSingular(*me.entry, entryRefl, keyFacts, -1);
      w_.Key("2");
      encodeSingular(*me.entry, entryRefl, valueFacts, -1);
      w_.EndObject();
      continue;
    }
    // Key and value are written even at zero; with tag1AtIndex0 off the leading null gives
    // [null,k,v].
    w_.BeginArray();
    if (!s_.tag1AtIndex0) w_.Null();
    encodeSingular(*me.entry, entryRefl, keyFacts, -1);
    encodeSingular(*me.entry, entryRefl, valueFacts, -1);
    w_.EndArray();
  }
  w_.EndArray();
}

// For a non-finite value, naNInfinityAsString (checked first) writes a plain string.
// allowNaNInfinity writes a string whose quotes Finish later strips. Otherwise the value falls
// through to the writer's float path.
void encoderState::encodeFloat(double v, bool is32) {
  if (!std::isfinite(v)) {
    const char* token = std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity";
    if (s_.naNInfinityAsString) {
      w_.String(token);
      return;
    }
    if (s_.allowNaNInfinity) {
      w_.String(token);
      // The writer's size right after the string is the offset just past its closing quote, where
      // Finish starts walking back.
      bareTokenEnds_.push_back(w_.View().size());
      encodedNaNInfinity_ = true;
      return;
    }
    // The JSON layer refuses it: its error ends the call.
  }
  // Narrowing back to float lets the writer print the float's shortest form, so 0.1 stays 0.1
  // instead of the widened double's digits.
  if (is32) w_.Float(static_cast<float>(v));
  else w_.Double(v);
}

// Quoted for any of three reasons: all 64-bit values as strings, the field's jstype option, or a
// magnitude beyond 2^53-1 with that switch on. The bound is symmetric, so -9007199254740992 is
// quoted.
void encoderState::encodeInt64(int64_t v, bool jsString) {
  if (s_.int64AsString || jsString ||
      (s_.enableWriteUnsafeInt64sAsStrings && (v > kMaxSafeInt || v < -kMaxSafeInt))) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    w_.String(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
    return;
  }
  w_.Int(v);
}

void encoderState::encodeUint64(uint64_t v, bool jsString) {
  if (s_.int64AsString || jsString ||
      (s_.enableWriteUnsafeInt64sAsStrings && v > static_cast<uint64_t>(kMaxSafeInt))) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    w_.String(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
    return;
  }
  w_.Uint(v);
}

// A negative index reads the singular getter, otherwise the repeated getter at index. 32-bit
// integers, bools and enums are never quoted, and an enum is written as its number, even one its
// type does not name.
void encoderState::encodeSingular(const Message& m, const Reflection* r, const FieldFacts& ff,
                                  int index) {
  const FieldDescriptor* f = ff.f;
  const bool jsString = ff.jsString;
  const bool one = index < 0;
  switch (ff.cpp) {
    case FieldDescriptor::CPPTYPE_INT32:
      w_.Int(one ? r->GetInt32(m, f) : r->GetRepeatedInt32(m, f, index));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      w_.Uint(one ? r->GetUInt32(m, f) : r->GetRepeatedUInt32(m, f, index));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      encodeInt64(one ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, index), jsString);
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      encodeUint64(one ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, index), jsString);
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      encodeFloat(one ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, index), false);
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      encodeFloat(one ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, index), true);
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      w_.Bool(one ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, index));
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      w_.Int(one ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, index));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The reference may point into scratch_; it is used up before any other string read can
      // overwrite it.
      const std::string& v = one ? r->GetStringReference(m, f, &scratch_)
                                 : r->GetRepeatedStringReference(m, f, index, &scratch_);
      if (ff.bytes) {
        w_.Base64(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
      } else {
        w_.String(v);
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = one ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, index);
      encodeMessage(sub, cache_.Get(f->message_type(), sub));
      return;
    }
  }
  LogLimited([] { return std::string("lattix: impossible value case"); });
  w_.Null();
}

// Removes the two quotes around each recorded token and copies everything else unchanged. For
// ["NaN",1] the recorded end is 6 and close is 5; the scan back stops at 1, so "[" and NaN are
// copied, then copying resumes at 6: [NaN,1]. Ends are recorded in writing order, so they ascend.
std::string encoderState::Finish(std::string text) const {
  if (!encodedNaNInfinity_) return text;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const size_t end : bareTokenEnds_) {
    // The token's quotes sit at the end of its string and just before its first letter.
    const size_t close = end - 1;
    size_t open = close - 1;
    while (text[open] != '"') --open;
    out.append(text, from, open - from);
    out.append(text, open + 1, close - open - 1);
    from = end;
  }
  out.append(text, from);
  return out;
}

}  // namespace

// A fresh writer and state per call leave the Encoder untouched, so one instance serves concurrent
// calls. On a writer failure the error comes back and Finish never runs.
Result<std::string> Encoder::Marshal(const google::protobuf::Message& msg) const {
  JsonWriter w;
  encoderState state(settings_, w);
  state.encodeMessage(msg);
  if (w.Failed()) return w.Err();
  return state.Finish(w.Take());
}

}  // namespace kavet::lattix
