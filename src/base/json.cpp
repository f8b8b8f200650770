/*
 * Encodes and decodes JSON with the output and error messages of Go's encoding/json. JsonWriter
 * appends values to a string, with a comma_ flag saying whether the next item needs a separator,
 * and keeps the first error while writing null in its place. JsonReader is a pull parser over the
 * input bytes: callers Peek, then read a scalar, Skip it, or walk a container with
 * BeginObject/NextMember or BeginArray/NextElement, consuming each value before asking for the
 * next; a syntax error stops the reader, while type errors are saved and decoding goes on. The
 * record codecs work from field tables built by AddMember and AddInlined and finalised by
 * FinishRecord.
 */
#include "base/json.h"

#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/base64.h"

namespace kavet {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Byte classes of the string writer: 0 copied, 1 escaped, 2 first byte of a multi-byte sequence.
struct EscapeTables {
  uint8_t html[256];
  uint8_t plain[256];
};
// Controls, '"' and '\\' are escaped in both tables, bytes from 0x80 start a rune that must be
// checked, and the html table also escapes '<', '>' and '&'.
constexpr EscapeTables MakeEscapeTables() {
  EscapeTables t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = 0;
    if (c < 0x20 || c == '"' || c == '\\') k = 1;
    if (c >= 0x80) k = 2;
    t.plain[c] = k;
    t.html[c] = (c == '<' || c == '>' || c == '&') ? 1 : k;
  }
  return t;
}
constexpr EscapeTables kEscape = MakeEscapeTables();

// Byte classes of the string reader: 0 plain, 1 '"', 2 '\\' or a control, 3 non-ASCII.
struct ReadTable {
  uint8_t cls[256];
};
constexpr ReadTable MakeReadTable() {
  ReadTable t{};
  for (int c = 0; c < 256; ++c) {
    t.cls[c] = c == '"' ? 1 : (c == '\\' || c < 0x20) ? 2 : c >= 0x80 ? 3 : 0;
  }
  return t;
}
constexpr ReadTable kRead = MakeReadTable();

// Eight bytes at a time: nonzero when a word holds '"', '\\' or a control byte (and, with
// `ascii_only`, a byte past 0x7F). Only used to skip plain runs; the byte loops decide.
inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Uses the zero-byte test (x - 0x01..) & ~x & 0x80.. on w XOR a repeated '"' or '\\', which turns
// matching bytes into zero, and (w - 0x20..) & ~w, which sets the top bit of bytes below 0x20.
// Borrows can only come from a lower stop byte, so extra marks may appear above it but the lowest
// stop is always marked; a zero result therefore means the whole word is plain.
inline uint64_t StringStops(uint64_t w, bool ascii_only) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  uint64_t m = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
  m &= kHigh;
  if (ascii_only) m |= w & kHigh;
  return m;
}
// Skips the bytes a string copies as they are: p stops at the first '"', '\\', control byte
// or (with ascii_only) non-ASCII byte, or at end.
inline const char* SkipPlain(const char* p, const char* end, bool ascii_only) {
  while (end - p >= 8 && StringStops(LoadWord(p), ascii_only) == 0) p += 8;
  // The word loop stops at a word that may hold a stop; the byte loops then find the exact byte,
  // the non-ASCII mode passing bytes from 0x80 through.
  if (ascii_only) {
    while (p < end && kRead.cls[static_cast<uint8_t>(*p)] == 0) ++p;
  } else {
    while (p < end) {
      const uint8_t cls = kRead.cls[static_cast<uint8_t>(*p)];
      if (cls == 1 || cls == 2) break;
      ++p;
    }
  }
  return p;
}

using utf8::AppendUtf8;
using utf8::DecodeRune;

// Go's string escaping (encoding/json appendString).
void AppendEscaped(std::string& out, std::string_view s, bool html) {
  const uint8_t* table = html ? kEscape.html : kEscape.plain;
  const char* d = s.data();
  const char* end = d + s.size();
  const char* start = d;
  const char* p = d;
  out += '"';
  while (p < end) {
    const auto c = static_cast<uint8_t>(*p);
    const uint8_t k = table[c];
    if (k == 0) {
      ++p;
      continue;
    }
    if (k == 1) {
      out.append(start, p);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++p;
      continue;
    }
    const auto [r, len] = DecodeRune(p, end);
    if (r < 0) {
      out.append(start, p);
      out += "\\ufffd";
      start = ++p;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(start, p);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      p += len;
      start = p;
      continue;
    }
    p += len;
  }
  out.append(start, end);
  out += '"';
}

// Go's quoteChar for syntax errors.
std::string QuoteChar(char ch) {
  // The two quote characters are special cases; any other byte is quoted as the rune of the same
  // number, with Quote's outer double quotes swapped for single ones.
  const auto c = static_cast<uint8_t>(ch);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  AppendUtf8(one, c);  // Go quotes the byte as the rune of the same number
  const std::string q = Quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses a decimal integer as strconv.ParseInt/ParseUint do (a '+' only where allowed) and
// stores it in an integer of the given size; false when it does not fit or is no integer.
bool StoreInteger(std::string_view t, int size, bool is_signed, bool allow_plus, void* out) {
  // Digits accumulate in 64 bits with an overflow check before each step, then are range-checked
  // for the target size. A negative value may reach max + 1: for size 1, "-128" gives acc 128,
  // accepted and stored as -128, while "128" fails. Text such as "1.5" or "1e3" fails at its first
  // non-digit.
  bool neg = false;
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || (allow_plus && t[i] == '+'))) {
    neg = t[i] == '-';
    ++i;
  }
  if (i == t.size()) return false;
  uint64_t acc = 0;
  for (; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return false;
    const auto d = static_cast<uint64_t>(t[i] - '0');
    // acc * 10 + d would pass UINT64_MAX exactly when acc > (max - d) / 10.
    if (acc > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    acc = acc * 10 + d;
  }
  if (is_signed) {
    const uint64_t max = (uint64_t{1} << (size * 8 - 1)) - 1;
    if (neg ? acc > max + 1 : acc > max) return false;
    // 0 - acc wraps as unsigned, so acc = 2^63 converts to INT64_MIN with no signed overflow.
    const int64_t v = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    switch (size) {
      case 1: { const auto x = static_cast<int8_t>(v); std::memcpy(out, &x, 1); break; }
      case 2: { const auto x = static_cast<int16_t>(v); std::memcpy(out, &x, 2); break; }
      case 4: { const auto x = static_cast<int32_t>(v); std::memcpy(out, &x, 4); break; }
      default: std::memcpy(out, &v, 8);
    }
    return true;
  }
  if (neg) return false;  // ParseUint takes no sign, not even "-0"
  const uint64_t max = size == 8 ? std::numeric_limits<uint64_t>::max()
                                 : (uint64_t{1} << (size * 8)) - 1;
  if (acc > max) return false;
  switch (size) {
    case 1: { const auto x = static_cast<uint8_t>(acc); std::memcpy(out, &x, 1); break; }
    case 2: { const auto x = static_cast<uint16_t>(acc); std::memcpy(out, &x, 2); break; }
    case 4: { const auto x = static_cast<uint32_t>(acc); std::memcpy(out, &x, 4); break; }
    default: std::memcpy(out, &acc, 8);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JsonWriter

void JsonWriter::BeginObject() {
  // comma_ is false after an opening bracket or a key, so the next item gets no separator, and
  // true after any complete value.
  Separate();
  out_ += '{';
  comma_ = false;
}

// Closing writes no separator; the finished container then counts as a complete value.
void JsonWriter::EndObject() {
  out_ += '}';
  comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  comma_ = false;
}

void JsonWriter::EndArray() {
  out_ += ']';
  comma_ = true;
}

// The standard style HTML-escapes the key and writes ":"; the log style leaves '<', '>' and '&' as
// they are and writes ": ".
void JsonWriter::Key(std::string_view name) {
  Separate();
  AppendEscaped(out_, name, style_ == JsonStyle::kStandard);
  out_ += style_ == JsonStyle::kStandard ? ":" : ": ";
  comma_ = false;
}

// The argument must already be an escaped, quoted key with its colon, as FinishRecord builds in
// FieldInfo::key.
void JsonWriter::QuotedKey(std::string_view quoted_colon) {
  Separate();
  out_ += quoted_colon;
  comma_ = false;
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
  comma_ = true;
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  comma_ = true;
}

// 24 bytes hold any 64-bit integer in decimal, at most 20 characters with the sign.
void JsonWriter::Int(int64_t v) {
  Separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
}

namespace {

// Go's float encoding: the shortest text that reads back as the same value, in plain decimal
// for 1e-6 <= |v| < 1e21 and in exponent form outside (e-07 cleaned to e-7). The log style
// always uses plain decimal, as the log encoder does.
template <class F>
bool AppendFloat(std::string& out, F v, JsonStyle style, Error& err) {
  // For a non-finite value the log style writes a quoted string, while the standard style records
  // the first error, writes null and returns false.
  if (!std::isfinite(v)) {
    const char* text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    if (style == JsonStyle::kLogLine) {
      out += '"';
      out += text;
      out += '"';
      return true;
    }
    if (err.IsNil()) {
      err = MakeError<JsonUnsupportedValueError>(std::string("json: unsupported value: ") + text);
    }
    out += "null";
    return false;
  }
  const F a = std::fabs(v);
  // Only the standard style uses exponent form, and never for zero.
  const bool exp = style == JsonStyle::kStandard && a != 0 &&
                   (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  // The shortest digits come in exponent form, "d.ddde+XX".
  char buf[64];
  // to_chars in scientific form gives the shortest digits that read back as v, with a signed
  // exponent of at least two digits, e.g. "1.2345e+02".
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp) {
    // Drops a leading zero of a negative exponent: "1e-07" becomes "1e-7", while "1e+21" stays.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return true;
  }
  // Plain decimal from those digits, padded with zeros as Go's 'f' format does.
  const std::string_view t(buf, n);
  size_t i = 0;
  if (t[0] == '-') {
    out += '-';
    i = 1;
  }
  const size_t epos = t.find('e');
  char digits[40];
  size_t nd = 0;
  // The mantissa digits without the decimal point.
  for (size_t k = i; k < epos; ++k) {
    if (t[k] != '.') digits[nd++] = t[k];
  }
  int e = 0;
  const bool eneg = t[epos + 1] == '-';
  std::from_chars(t.data() + epos + 2, t.data() + n, e);
  if (eneg) e = -e;
  // For e >= 0 the first e + 1 digits form the whole part, padded with zeros when fewer; for e < 0
  // the output is "0." then -e - 1 zeros then the digits. Examples: "1.2345e+02" gives 123.45,
  // "1e+20" gives 1 and twenty zeros, "1.23e-03" gives 0.00123, "0e+00" gives 0.
  if (e >= 0) {
    const auto whole = static_cast<size_t>(e) + 1;
    if (nd <= whole) {
      out.append(digits, nd);
      out.append(whole - nd, '0');
    } else {
      out.append(digits, whole);
      out += '.';
      out.append(digits + whole, nd - whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(digits, nd);
  }
  return true;
}

}  // namespace

void JsonWriter::Double(double v) {
  Separate();
  AppendFloat(out_, v, style_, err_);
  comma_ = true;
}

void JsonWriter::Float(float v) {
  Separate();
  AppendFloat(out_, v, style_, err_);
  comma_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendEscaped(out_, s, style_ == JsonStyle::kStandard);
  comma_ = true;
}

// The bytes go out as one base64 string.
void JsonWriter::Base64(std::span<const uint8_t> b) {
  Separate();
  out_ += '"';
  out_ += Base64Encode(b);
  out_ += '"';
  comma_ = true;
}

void JsonWriter::Raw(std::string_view json) {
  // An empty raw value becomes null; invalid JSON records the error and also writes null.
  if (json.empty()) {
    Null();
    return;
  }
  if (Status st = ValidateJSON(json); !st) {
    Fail(Errorf("json: error calling MarshalJSON for type json.RawMessage: %v", st.error()));
    Null();
    return;
  }
  Separate();
  // Go's compact: whitespace outside strings dropped; in the standard style "<", ">", "&",
  // U+2028 and U+2029 escaped.
  const bool escape = style_ == JsonStyle::kStandard;
  // Tracking whether the loop is inside a string means white space is dropped only outside one. A
  // backslash and its next byte are copied together, so an escaped quote never ends the string.
  // The '<', '>', '&' and line-separator escapes apply both inside and outside strings.
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        out_ += c;
        out_ += json[++i];  // validated: an escape always has its next byte
        continue;
      }
      if (c == '"') in_string = false;
    } else {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
    }
    if (escape && (c == '<' || c == '>' || c == '&')) {
      out_ += "\\u00";
      out_ += kHex[static_cast<uint8_t>(c) >> 4];
      out_ += kHex[c & 0xF];
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029; clearing the low bit lets
    // one test match both.
    if (escape && static_cast<uint8_t>(c) == 0xE2 && i + 2 < json.size() &&
        static_cast<uint8_t>(json[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(json[i + 2]) & ~1u) == 0xA8) {
      out_ += static_cast<uint8_t>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out_ += c;
  }
  comma_ = true;
}

void JsonWriter::Number(std::string_view text) {
  // The text must be a whole JSON number; otherwise the error is recorded and null is written.
  if (!jsoninternal::IsNumberText(text)) {
    Fail(MakeError<JsonUnsupportedValueError>("json: invalid number literal " +
                                              Quote(text)));
    Null();
    return;
  }
  Separate();
  out_ += text;
  comma_ = true;
}

// Only the first error is kept.
void JsonWriter::Fail(Error err) {
  if (err_.IsNil()) err_ = std::move(err);
}

// ---------------------------------------------------------------------------------------------
// JsonReader

void JsonReader::SkipSpace() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// Quotes the byte at p_ and gives its offset from the start, so p_ must be before end_; callers
// check for the end first and call Eof instead.
bool JsonReader::SyntaxError(const char* what) {
  Fail(MakeError<JsonSyntaxError>("invalid character " + QuoteChar(*p_) + " " + what,
                                  static_cast<int64_t>(p_ - begin_)));
  return false;
}

// An end-of-input error is placed at the input length.
bool JsonReader::Eof() {
  Fail(MakeError<JsonSyntaxError>("unexpected end of JSON input",
                                  static_cast<int64_t>(end_ - begin_)));
  return false;
}

// For soft errors such as type errors: the first is kept and reading goes on.
void JsonReader::SaveError(Error err) {
  if (err_.IsNil()) err_ = std::move(err);
}

// Stops the reader; later Fail calls are ignored, and the error replaces any saved one, so a
// syntax error is reported over an earlier type error.
void JsonReader::Fail(Error err) {
  if (stopped_) return;
  stopped_ = true;
  err_ = std::move(err);  // a hard failure outranks a saved type error, as in Go
}

bool JsonReader::AtEnd() {
  SkipSpace();
  return p_ >= end_;
}

bool JsonReader::ScanString() {
  ++p_;  // the opening quote
  for (;;) {
    // Bytes past 0x7F are taken as they are here; decoding replaces invalid UTF-8.
    p_ = SkipPlain(p_, end_, false);
    if (p_ >= end_) return Eof();
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (p_ >= end_) return Eof();
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int k = 0; k < 4; ++k) {
            if (p_ >= end_) return Eof();
            if (!std::isxdigit(static_cast<unsigned char>(*p_))) {
              return SyntaxError("in \\u hexadecimal character escape");
            }
            ++p_;
          }
          break;
        default:
          return SyntaxError("in string escape code");
      }
      continue;
    }
    return SyntaxError("in string literal");
  }
}

// The caller has seen '-' or a digit at p_. Follows the JSON number grammar: optional '-', then
// "0" or digits not starting with 0, then an optional fraction and exponent, each needing a digit.
// In "01" only "0" is consumed, and the caller meets the "1".
bool JsonReader::ScanNumber() {
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_) return Eof();
  }
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return SyntaxError("in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return Eof();
    if (!IsDigit(*p_)) return SyntaxError("after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return Eof();
    if (!IsDigit(*p_)) return SyntaxError("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  return true;
}

// Matches byte by byte: "tru" at the end is an end-of-input error, "trux" a syntax error naming
// the expected 'e'.
bool JsonReader::ScanLiteral(std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i, ++p_) {
    if (p_ >= end_) return Eof();
    if (*p_ != lit[i]) {
      const std::string what = "in literal " + std::string(lit) + " (expecting " +
                               QuoteChar(lit[i]) + ")";
      return SyntaxError(what.c_str());
    }
  }
  return true;
}

// Skips one value without recursion; containers are tracked on a local stack.
bool JsonReader::ScanValue() {
  // stack holds the brackets opened by this scan; its depth plus depth_, the containers opened
  // through BeginObject and BeginArray, may not reach kJsonMaxDepth, which also bounds stack. An
  // empty container is consumed at once; otherwise its bracket is pushed and, for an object, the
  // first key and colon are read before the loop reads the value.
  char stack[kJsonMaxDepth];
  int n = 0;
  auto scan_key = [&]() -> bool {
    SkipSpace();
    if (p_ >= end_) return Eof();
    if (*p_ != '"') return SyntaxError("looking for beginning of object key string");
    if (!ScanString()) return false;
    SkipSpace();
    if (p_ >= end_) return Eof();
    if (*p_ != ':') return SyntaxError("after object key");
    ++p_;
    return true;
  };
  for (;;) {
    SkipSpace();
    if (p_ >= end_) return Eof();
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (depth_ + n >= kJsonMaxDepth) {
        Fail(MakeError<JsonSyntaxError>("exceeded max depth", static_cast<int64_t>(p_ - begin_)));
        return false;
      }
      ++p_;
      SkipSpace();
      if (p_ >= end_) return Eof();
      if (*p_ == (c == '{' ? '}' : ']')) {
        ++p_;
      } else {
        stack[n++] = c;
        if (c == '{' && !scan_key()) return false;
        continue;
      }
    } else if (c == '"') {
      if (!ScanString()) return false;
    } else if (c == '-' || IsDigit(c)) {
      if (!ScanNumber()) return false;
    } else if (c == 't') {
      if (!ScanLiteral("true")) return false;
    } else if (c == 'f') {
      if (!ScanLiteral("false")) return false;
    } else if (c == 'n') {
      if (!ScanLiteral("null")) return false;
    } else {
      return SyntaxError("looking for beginning of value");
    }
    // A value is complete: close containers, or go on to the next member or element.
    for (;;) {
      if (n == 0) return true;
      SkipSpace();
      if (p_ >= end_) return Eof();
      const char d = *p_;
      if (stack[n - 1] == '{') {
        if (d == ',') {
          ++p_;
          if (!scan_key()) return false;
          break;
        }
        if (d == '}') {
          ++p_;
          --n;
          continue;
        }
        return SyntaxError("after object key:value pair");
      }
      if (d == ',') {
        ++p_;
        break;
      }
      if (d == ']') {
        ++p_;
        --n;
        continue;
      }
      return SyntaxError("after array element");
    }
  }
}

// Classifies the next value by its first byte without consuming it. kNull also comes back when the
// reader has stopped or just hit an error, so callers check stopped_ or Stopped() afterwards.
JsonKind JsonReader::PeekSlow() {
  if (stopped_) return JsonKind::kNull;
  SkipSpace();
  if (p_ >= end_) {
    Eof();
    return JsonKind::kNull;
  }
  switch (*p_) {
    case 'n': return JsonKind::kNull;
    case 't': case 'f': return JsonKind::kBool;
    case '"': return JsonKind::kString;
    case '[': return JsonKind::kArray;
    case '{': return JsonKind::kObject;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return JsonKind::kNumber;
    default:
      SyntaxError("looking for beginning of value");
      return JsonKind::kNull;
  }
}

void JsonReader::Skip() {
  if (stopped_) return;
  ScanValue();
}

// A view into the input covering one value from its first non-space byte; empty on failure.
std::string_view JsonReader::RawValue() {
  if (stopped_) return {};
  SkipSpace();
  const char* start = p_;
  if (!ScanValue()) return {};
  return {start, static_cast<size_t>(p_ - start)};
}

// True only when a null was consumed; any other value is left for the caller.
bool JsonReader::ConsumeNull() {
  if (Peek() != JsonKind::kNull || stopped_) return false;
  return ScanLiteral("null");
}

bool JsonReader::ReadBool(bool& v) {
  const JsonKind k = Peek();
  if (stopped_) return false;
  if (k != JsonKind::kBool) {
    Mismatch("bool");
    return false;
  }
  // Peek has skipped the white space, so p_ is at 't' or 'f'.
  const bool t = *p_ == 't';
  if (!ScanLiteral(t ? "true" : "false")) return false;
  v = t;
  return true;
}

// Reads the string at p_ ('"'). Without escapes or invalid UTF-8 `out` points into the text;
// otherwise the decoded text is built in `scratch`.
bool JsonReader::ReadStringView(std::string_view& out, std::string& scratch) {
  // Fast path: ASCII runs and valid UTF-8 sequences are passed over, and at the closing quote out
  // views the input with no copy. An escape, control byte, invalid sequence or the end switches to
  // the slow path, which copies what was read into scratch and decodes the rest there; out then
  // views scratch and is valid until scratch changes.
  const char* start = ++p_;
  const char* q = p_;
  for (;;) {
    q = SkipPlain(q, end_, true);
    if (q >= end_) break;
    const uint8_t cls = kRead.cls[static_cast<uint8_t>(*q)];
    if (cls == 1) {
      out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    if (cls == 2) break;
    const auto [r, len] = DecodeRune(q, end_);
    if (r < 0) break;
    q += len;
  }
  scratch.assign(start, q);
  p_ = q;
  for (;;) {
    if (p_ >= end_) return Eof();
    const auto c = static_cast<uint8_t>(*p_);
    if (c == '"') {
      ++p_;
      out = scratch;
      return true;
    }
    if (c < 0x20) return SyntaxError("in string literal");
    if (c == '\\') {
      ++p_;
      if (p_ >= end_) return Eof();
      const char e = *p_++;
      switch (e) {
        case '"': scratch += '"'; break;
        case '\\': scratch += '\\'; break;
        case '/': scratch += '/'; break;
        case 'b': scratch += '\b'; break;
        case 'f': scratch += '\f'; break;
        case 'n': scratch += '\n'; break;
        case 'r': scratch += '\r'; break;
        case 't': scratch += '\t'; break;
        case 'u': {
          // Returns 0 on success, 1 when the input ends, and 2 + k for a bad digit at position k,
          // letting the caller move p_ to that digit before reporting.
          auto hex4 = [&](const char* at, int32_t& v) -> int {  // 0 ok, else error kind
            v = 0;
            for (int k = 0; k < 4; ++k) {
              if (at + k >= end_) return 1;
              const char h = at[k];
              int d;
              if (h >= '0' && h <= '9') d = h - '0';
              else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
              else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
              else return 2 + k;
              v = v * 16 + d;
            }
            return 0;
          };
          int32_t r = 0;
          if (const int bad = hex4(p_, r); bad != 0) {
            if (bad == 1) return Eof();
            p_ += bad - 2;
            return SyntaxError("in \\u hexadecimal character escape");
          }
          p_ += 4;
          if (r >= 0xD800 && r < 0xE000) {
            int32_t r2 = 0;
            if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' &&
                hex4(p_ + 2, r2) == 0 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              p_ += 6;
            } else {
              r = 0xFFFD;
            }
          }
          AppendUtf8(scratch, r);
          break;
        }
        default:
          // Steps back so the error points at the escape letter.
          --p_;
          return SyntaxError("in string escape code");
      }
      continue;
    }
    // ASCII runs are appended in bulk.
    if (c < 0x80) {
      const char* run = p_;
      p_ = SkipPlain(p_, end_, true);
      scratch.append(run, p_);
      continue;
    }
    const auto [r, len] = DecodeRune(p_, end_);
    if (r < 0) {
      // Each invalid byte becomes the UTF-8 form of U+FFFD, one per byte.
      scratch += "\xEF\xBF\xBD";
      ++p_;
    } else {
      scratch.append(p_, static_cast<size_t>(len));
      p_ += len;
    }
  }
}

// out doubles as the scratch buffer; when the view points into the input instead, its data pointer
// differs from out's and the text is copied in.
bool JsonReader::ReadString(std::string& out) {
  const JsonKind k = Peek();
  if (stopped_) return false;
  if (k != JsonKind::kString) {
    Mismatch("string");
    return false;
  }
  std::string_view v;
  if (!ReadStringView(v, out)) return false;
  if (v.data() != out.data()) out.assign(v);
  return true;
}

// The view points into the input or into text_scratch_ and is valid until the next string read
// this way; keys use key_scratch_, so reading a value never overwrites a key's view.
bool JsonReader::ReadStringView(std::string_view& out) {
  const JsonKind k = Peek();
  if (stopped_) return false;
  if (k != JsonKind::kString) {
    Mismatch("string");
    return false;
  }
  return ReadStringView(out, text_scratch_);
}

std::string_view JsonReader::ReadNumberText() {
  const JsonKind k = Peek();
  if (stopped_) return {};
  if (k != JsonKind::kNumber) {
    Mismatch("json.Number");
    return {};
  }
  const char* start = p_;
  if (!ScanNumber()) return {};
  return {start, static_cast<size_t>(p_ - start)};
}

// A kind mismatch records a type error and skips the value. first_ is set so the first NextMember
// or NextElement expects no comma.
bool JsonReader::BeginContainer(JsonKind kind, const char* go_type) {
  const JsonKind k = Peek();
  if (stopped_) return false;
  if (k != kind) {
    Mismatch(go_type);
    return false;
  }
  if (depth_ >= kJsonMaxDepth) {
    Fail(MakeError<JsonSyntaxError>("exceeded max depth", static_cast<int64_t>(p_ - begin_)));
    return false;
  }
  ++p_;
  ++depth_;
  first_ = true;
  return true;
}

bool JsonReader::BeginObject() {
  return BeginContainer(JsonKind::kObject, "map[string]interface {}");
}

// One first_ flag serves every level: Begin sets it, the first element clears it, and a close
// clears it too, because the enclosing container has just finished an element and its next one
// needs a comma. Example "[1,[2],3]": BeginArray sets it, 1 is read without a comma, the inner
// array opens, reads 2 and closes with first_ false, so the outer requires the ',' before 3 and
// ends at ']'.
bool JsonReader::ExpectEnd(char close, bool& more) {
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ == close) {
    ++p_;
    --depth_;
    first_ = false;
    more = false;
    return true;
  }
  more = true;
  if (first_) {
    first_ = false;
    return true;
  }
  if (*p_ != ',') {
    return SyntaxError(close == '}' ? "after object key:value pair" : "after array element");
  }
  ++p_;
  return true;
}

// Returns false at '}' or on error; otherwise the key and colon are read, and the caller must
// consume the value, by decoding or Skip, before calling again.
bool JsonReader::NextMember(std::string_view& key) {
  if (stopped_) return false;
  bool more = false;
  if (!ExpectEnd('}', more) || !more) return false;
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != '"') return SyntaxError("looking for beginning of object key string");
  if (!ReadStringView(key, key_scratch_)) return false;
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != ':') return SyntaxError("after object key");
  ++p_;
  return true;
}

bool JsonReader::BeginArray() { return BeginContainer(JsonKind::kArray, "[]interface {}"); }

bool JsonReader::NextElement() {
  if (stopped_) return false;
  bool more = false;
  return ExpectEnd(']', more) && more;
}

// Records a type error naming the JSON kind found, then skips that value so decoding carries on
// with the next.
void JsonReader::Mismatch(std::string_view type) {
  const JsonKind k = Peek();
  if (stopped_) return;
  const char* what = "null";
  switch (k) {
    case JsonKind::kString: what = "string"; break;
    case JsonKind::kNumber: what = "number"; break;
    case JsonKind::kBool: what = "bool"; break;
    case JsonKind::kArray: what = "array"; break;
    case JsonKind::kObject: what = "object"; break;
    case JsonKind::kNull: break;
  }
  TypeError(what, type);
  Skip();
}

// Only the first error is kept. After EnterField("Outer", "server") and EnterField("Inner",
// "port"), a string gives "json: cannot unmarshal string into Go struct field Inner.server.port of
// type int": the innermost record with the whole field path.
void JsonReader::TypeError(std::string_view value, std::string_view type) {
  if (!err_.IsNil()) return;
  std::string msg = "json: cannot unmarshal ";
  msg += value;
  if (!record_.empty() || !fields_.empty()) {
    msg += " into Go struct field ";
    msg += record_;
    msg += '.';
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) msg += '.';
      msg += fields_[i];
    }
  } else {
    msg += " into Go value";
  }
  msg += " of type ";
  msg += type;
  err_ = MakeError<JsonTypeError>(std::move(msg));
}

// Calls must pair: LeaveField with the returned context restores the record name and trims the
// path back.
JsonReader::Context JsonReader::EnterField(std::string_view record, std::string_view field) {
  Context saved{record_, fields_.size()};
  record_ = record;
  fields_.push_back(field);
  return saved;
}

void JsonReader::LeaveField(const Context& saved) {
  fields_.resize(saved.depth);
  record_ = saved.record;
}

// The text must be exactly one value with only white space after it.
Status ValidateJSON(std::string_view text) {
  JsonReader r(text);
  if (!r.ScanValue()) return r.err_;
  r.SkipSpace();
  if (r.p_ < r.end_) {
    r.SyntaxError("after top-level value");
    return r.err_;
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// JsonValue

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = JsonKind::kBool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.kind_ = JsonKind::kNumber;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::Int(int64_t n) { return Number(std::to_string(n)); }
JsonValue JsonValue::Uint(uint64_t n) { return Number(std::to_string(n)); }

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = JsonKind::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array() { return Array(std::vector<JsonValue>{}); }

JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = JsonKind::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::Object() { return Object(std::vector<JsonMember>{}); }

JsonValue JsonValue::Object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind_ = JsonKind::kObject;
  v.members_ = std::move(members);
  return v;
}

// Searches from the end, so with duplicate keys the last one wins.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void JsonValue::Append(JsonValue v) { items_.push_back(std::move(v)); }

void JsonValue::Add(std::string key, JsonValue v) {
  members_.push_back(JsonMember{std::move(key), std::move(v)});
}

// Numbers compare as text, so 1 and 1.0 differ; arrays and objects compare element by element in
// order.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonKind::kNull: return true;
    case JsonKind::kBool: return a.bool_ == b.bool_;
    case JsonKind::kNumber:
    case JsonKind::kString: return a.text_ == b.text_;
    case JsonKind::kArray: return a.items_ == b.items_;
    case JsonKind::kObject: return a.members_ == b.members_;
  }
  return false;
}

Result<JsonValue> ParseJSON(std::string_view text) {
  JsonValue v;
  if (Status st = FromJSON(text, v); !st) return st.error();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Codecs behind the templates

namespace jsoninternal {

// Fields with omit_empty whose ops report empty are left out. The standard style writes the
// prebuilt escaped key, the log style the plain name; a quoted field uses encode_quoted where its
// ops have one.
void EncodeRecord(JsonWriter& w, const RecordInfo& info, const void* obj) {
  w.BeginObject();
  const bool standard = w.Style() == JsonStyle::kStandard;
  for (const FieldInfo& f : info.fields) {
    const void* p = static_cast<const char*>(obj) + f.offset;
    if (f.omit_empty && f.ops->empty(p)) continue;
    if (standard) w.QuotedKey(f.key);
    else w.Key(f.name);
    if (f.quoted && f.ops->encode_quoted) f.ops->encode_quoted(w, p);
    else f.ops->encode(w, p);
  }
  w.EndObject();
}

void DecodeRecord(JsonReader& r, const RecordInfo& info, void* obj) {
  if (!r.BeginObject()) return;
  const std::vector<FieldInfo>& fields = info.fields;
  // Each match sets next to the field after it, so members in declaration order match on the first
  // compare. Otherwise an exact name anywhere wins, else the first case-insensitive match, and
  // unknown keys are skipped. With fields id and name, "id" matches by the guess and "NAME" then
  // by folding.
  size_t next = 0;  // members usually come in field order
  std::string_view key;
  while (r.NextMember(key)) {
    const FieldInfo* f = nullptr;
    if (next < fields.size() && fields[next].name == key) {
      f = &fields[next];
    } else {
      // One pass: an exact match anywhere wins, else the first match ignoring case.
      const FieldInfo* folded = nullptr;
      for (const FieldInfo& g : fields) {
        if (g.name.size() != key.size()) continue;
        if (g.name == key) {
          f = &g;
          break;
        }
        if (folded == nullptr && EqualFoldASCII(g.name, key)) folded = &g;
      }
      if (f == nullptr) f = folded;
    }
    if (f == nullptr) {
      r.Skip();
      continue;
    }
    next = static_cast<size_t>(f - fields.data()) + 1;
    // The field path is set for type errors in this value and restored after it.
    const JsonReader::Context saved = r.EnterField(info.name, f->name);
    void* p = static_cast<char*>(obj) + f->offset;
    if (f->quoted && f->ops->decode_quoted) f->ops->decode_quoted(r, p);
    else f->ops->decode(r, p);
    r.LeaveField(saved);
  }
}

// Tag "-" leaves the member out. The name is the text before the first comma, or the C++ name if
// that is empty; later options set omit_empty, quoted, or embed, which inlines the member's record
// fields instead and aborts if it has none. Unknown options are ignored. Example: "id,omitempty"
// gives name "id" with omit_empty.
void AddMember(RecordInfo& info, std::string_view cpp_name, std::string_view tag, size_t offset,
               const Ops* ops) {
  if (tag == "-") return;
  const size_t comma = tag.find(',');
  const std::string_view name = tag.substr(0, comma);
  FieldInfo f;
  bool embed = false;
  if (comma != std::string_view::npos) {
    std::string_view rest = tag.substr(comma + 1);
    for (;;) {
      const size_t c = rest.find(',');
      const std::string_view opt = rest.substr(0, c);
      if (opt == "omitempty") f.omit_empty = true;
      else if (opt == "string") f.quoted = true;
      else if (opt == "embed") embed = true;
      if (c == std::string_view::npos) break;
      rest = rest.substr(c + 1);
    }
  }
  if (embed) {
    if (ops->record == nullptr) BadEmbed(info.name, cpp_name);
    AddInlined(info, offset, ops->record());
    return;
  }
  f.name = std::string(name.empty() ? cpp_name : name);
  f.tagged = !name.empty();
  f.offset = offset;
  f.ops = ops;
  info.fields.push_back(std::move(f));
}

// Inlined fields move by the member's offset and sit one level deeper, for FinishRecord's clash
// rule.
void AddInlined(RecordInfo& info, size_t offset, const RecordInfo& inner) {
  for (const FieldInfo& g : inner.fields) {
    FieldInfo f = g;
    f.offset += offset;
    f.depth += 1;
    info.fields.push_back(std::move(f));
  }
}

void FinishRecord(RecordInfo& info) {
  // Keeps only what follows the last ':', so "app::Config" becomes "Config".
  if (const size_t colon = info.name.rfind(':'); colon != std::string::npos) {
    info.name.erase(0, colon + 1);
  }
  // Go's rule for clashing names: the shallowest wins, then the one with a JSON name given;
  // otherwise none of them is used.
  std::vector<FieldInfo>& fields = info.fields;
  std::vector<bool> keep(fields.size(), true);
  // Each group of equal names is decided once, at its first index. Two untagged "id" fields at
  // depth 1 both drop; if one of them is at depth 0 it wins; among several at the lowest depth, a
  // single tagged one wins.
  for (size_t i = 0; i < fields.size(); ++i) {
    std::vector<size_t> same;
    for (size_t j = 0; j < fields.size(); ++j) {
      if (fields[j].name == fields[i].name) same.push_back(j);
    }
    if (same.size() == 1 || same.front() != i) continue;  // decided once, at the first
    int min_depth = fields[same.front()].depth;
    for (size_t j : same) min_depth = std::min(min_depth, fields[j].depth);
    std::vector<size_t> top, tagged;
    for (size_t j : same) {
      if (fields[j].depth != min_depth) continue;
      top.push_back(j);
      if (fields[j].tagged) tagged.push_back(j);
    }
    size_t winner = fields.size();
    if (top.size() == 1) winner = top.front();
    else if (tagged.size() == 1) winner = tagged.front();
    for (size_t j : same) keep[j] = j == winner;
  }
  std::vector<FieldInfo> kept;
  kept.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!keep[i]) continue;
    FieldInfo& f = fields[i];
    // key becomes the HTML-escaped quoted name plus ':', the form QuotedKey writes as it stands.
    f.key.clear();
    AppendEscaped(f.key, f.name, true);
    f.key += ':';
    kept.push_back(std::move(f));
  }
  fields = std::move(kept);
}

// A setup error: the message goes to stderr and the process aborts.
void BadEmbed(std::string_view record, std::string_view member) {
  std::fprintf(stderr, "KAVET_JSON_FIELDS(%.*s): member %.*s has the embed option but is not a record\n",
               static_cast<int>(record.size()), record.data(), static_cast<int>(member.size()),
               member.data());
  std::abort();
}

const std::string* EnumText(const EnumInfo& info, int64_t v) {
  for (const auto& [value, text] : info.values) {
    if (value == v) return &text;
  }
  return nullptr;
}

bool EnumValue(const EnumInfo& info, std::string_view text, int64_t& v) {
  for (const auto& [value, t] : info.values) {
    if (t == text) {
      v = value;
      return true;
    }
  }
  return false;
}

// A value with no text records an error naming the enum and the number, and writes null.
void EncodeEnum(JsonWriter& w, const EnumInfo& info, int64_t v) {
  const std::string* text = EnumText(info, v);
  if (text == nullptr) {
    w.Fail(MakeError<JsonUnsupportedValueError>(
        Sprintf("json: unsupported value: %s(%d)", info.name, v)));
    w.Null();
    return;
  }
  w.String(*text);
}

// Returns false, leaving v as it was, for null, for a non-string (a type error) and for unknown
// text, reported as a type error quoting the string.
bool DecodeEnum(JsonReader& r, const EnumInfo& info, int64_t& v) {
  if (r.ConsumeNull()) return false;
  if (r.Peek() != JsonKind::kString) {
    r.Mismatch(info.name);
    return false;
  }
  std::string text;
  if (!r.ReadString(text)) return false;
  if (!EnumValue(info, text, v)) {
    r.TypeError("string " + Quote(text), info.name);
    return false;
  }
  return true;
}

void DecodeBool(JsonReader& r, bool& v) {
  if (r.ConsumeNull()) return;
  if (r.Peek() != JsonKind::kBool) {
    r.Mismatch("bool");
    return;
  }
  r.ReadBool(v);
}

// null leaves the target unchanged. A number that is not an integer or does not fit, such as 1.5,
// or 300 for a uint8, gives a type error like "number 300"; no '+' is allowed, as JSON numbers
// never carry one.
void DecodeInt(JsonReader& r, void* out, int size, bool is_signed, TypeNameFn type) {
  if (r.ConsumeNull()) return;
  if (r.Peek() != JsonKind::kNumber) {
    if (!r.Stopped()) r.Mismatch(type());
    return;
  }
  const std::string_view t = r.ReadNumberText();
  if (r.Stopped()) return;
  if (!StoreInteger(t, size, is_signed, false, out)) r.TypeError("number " + std::string(t), type());
}

void DecodeFloat(JsonReader& r, void* out, bool is32, TypeNameFn type) {
  if (r.ConsumeNull()) return;
  if (r.Peek() != JsonKind::kNumber) {
    if (!r.Stopped()) r.Mismatch(type());
    return;
  }
  const std::string_view t = r.ReadNumberText();
  if (r.Stopped()) return;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // Out of range: strtod tells an overflow (an error, as in strconv.ParseFloat) from an
  // underflow (zero or a subnormal, no error). The program keeps the C locale's '.'.
  if (is32) {
    float f = 0;
    if (std::from_chars(first, last, f).ec == std::errc::result_out_of_range) {
      f = std::strtof(std::string(t).c_str(), nullptr);
      if (std::isinf(f)) {
        r.TypeError("number " + std::string(t), type());
        return;
      }
    }
    std::memcpy(out, &f, sizeof f);
  } else {
    double d = 0;
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
      d = std::strtod(std::string(t).c_str(), nullptr);
      if (std::isinf(d)) {
        r.TypeError("number " + std::string(t), type());
        return;
      }
    }
    std::memcpy(out, &d, sizeof d);
  }
}

void DecodeString(JsonReader& r, std::string& v) {
  if (r.ConsumeNull()) return;
  if (r.Peek() != JsonKind::kString) {
    r.Mismatch("string");
    return;
  }
  r.ReadString(v);
}

void DecodeBytes(JsonReader& r, Bytes& v) {
  const JsonKind k = r.Peek();
  if (r.Stopped()) return;
  // The array form clears v first and decodes each element as a uint8.
  if (k == JsonKind::kArray) {  // a list of numbers, as Go also accepts
    v.clear();
    r.BeginArray();
    while (r.NextElement()) {
      uint8_t b = 0;
      DecodeInt(r, &b, 1, false, [] { return std::string("uint8"); });
      v.push_back(b);
    }
    return;
  }
  if (k != JsonKind::kString) {
    r.Mismatch("[]uint8");
    return;
  }
  std::string text;
  if (!r.ReadString(text)) return;
  Result<Bytes> decoded = Base64Decode(text);
  if (!decoded) {
    // Bad base64 is a soft error: decoding goes on and v is left unchanged.
    r.SaveError(decoded.error());
    return;
  }
  v = *std::move(decoded);
}

// The log style writes count() / 1e9 as a float; the standard style writes the raw count as an
// integer.
void EncodeDuration(JsonWriter& w, Duration d) {
  if (w.Style() == JsonStyle::kLogLine) {
    w.Double(static_cast<double>(d.count()) / 1e9);
  } else {
    w.Int(d.count());
  }
}

void EncodeError(JsonWriter& w, const Error& e) {
  if (e.IsNil()) w.Null();
  else w.String(e.Message());
}

void EncodeJsonValue(JsonWriter& w, const JsonValue& v) {
  switch (v.Kind()) {
    case JsonKind::kNull: w.Null(); return;
    case JsonKind::kBool: w.Bool(v.AsBool()); return;
    case JsonKind::kNumber: w.Number(v.Text()); return;
    case JsonKind::kString: w.String(v.Text()); return;
    case JsonKind::kArray:
      w.BeginArray();
      for (const JsonValue& e : v.Items()) EncodeJsonValue(w, e);
      w.EndArray();
      return;
    case JsonKind::kObject:
      w.BeginObject();
      for (const JsonMember& m : v.Members()) {
        w.Key(m.key);
        EncodeJsonValue(w, m.value);
      }
      w.EndObject();
      return;
  }
}

void DecodeJsonValue(JsonReader& r, JsonValue& v) {
  switch (r.Peek()) {
    case JsonKind::kNull:
      // Peek also reports kNull after a stop or error; ConsumeNull then fails and v is left alone.
      if (r.ConsumeNull()) v = JsonValue();
      return;
    case JsonKind::kBool: {
      bool b = false;
      if (r.ReadBool(b)) v = JsonValue::Bool(b);
      return;
    }
    case JsonKind::kNumber: {
      const std::string_view t = r.ReadNumberText();
      if (!r.Stopped()) v = JsonValue::Number(std::string(t));
      return;
    }
    case JsonKind::kString: {
      std::string s;
      if (r.ReadString(s)) v = JsonValue::String(std::move(s));
      return;
    }
    case JsonKind::kArray: {
      JsonValue a = JsonValue::Array();
      r.BeginArray();
      while (r.NextElement()) {
        a.Items().emplace_back();
        DecodeJsonValue(r, a.Items().back());
      }
      v = std::move(a);
      return;
    }
    case JsonKind::kObject: {
      JsonValue o = JsonValue::Object();
      r.BeginObject();
      std::string_view key;
      while (r.NextMember(key)) {
        // Duplicate keys are all kept in order; Find returns the last.
        o.Members().push_back(JsonMember{std::string(key), JsonValue()});
        DecodeJsonValue(r, o.Members().back().value);
      }
      v = std::move(o);
      return;
    }
  }
}

void DecodeRaw(JsonReader& r, RawJSON& v) {
  const std::string_view raw = r.RawValue();
  if (!r.Stopped()) v.text.assign(raw);
}

// The ,string option when encoding: inner holds the value's JSON, written here as a JSON string,
// and any error inner recorded is passed on.
void EncodeQuotedText(JsonWriter& w, const JsonWriter& inner) {
  if (inner.Failed()) w.Fail(inner.Err());
  w.String(inner.View());
}

// Returns true with the string's text in inner for the caller to decode; null returns false, and a
// non-string saves a soft error and skips the value.
bool OpenQuoted(JsonReader& r, std::string& inner, TypeNameFn type) {
  if (r.ConsumeNull()) return false;
  const JsonKind k = r.Peek();
  if (r.Stopped()) return false;
  if (k != JsonKind::kString) {
    r.SaveError(Errorf("json: invalid use of ,string struct tag, trying to unmarshal unquoted "
                       "value into %s", type()));
    r.Skip();
    return false;
  }
  return r.ReadString(inner);
}

void QuotedMisuse(JsonReader& r, std::string_view inner, TypeNameFn type) {
  r.SaveError(Errorf("json: invalid use of ,string struct tag, trying to unmarshal %q into %s",
                     inner, type()));
}

// The ScanNumber grammar applied to a whole string: "01", "-", "1." and "1e" fail, "-0.5e+3"
// passes.
bool IsNumberText(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

// Map keys: signed types accept a leading '+', unsigned types no sign at all.
bool ParseIntKey(std::string_view key, int size, bool is_signed, void* out) {
  return StoreInteger(key, size, is_signed, is_signed, out);
}

// Orders map members by key, compared bytewise.
void SortMembers(std::vector<std::pair<std::string, const void*>>& members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Instantiates the erased codec templates for each type the list macro passes; the Q form also
// instantiates the quoted codecs.
#define KAVET_JSON_INSTANTIATE_C_(T)                     \
  template void EncodeErased<T>(JsonWriter&, const void*); \
  template void DecodeErased<T>(JsonReader&, void*);       \
  template bool EmptyErased<T>(const void*);
#define KAVET_JSON_INSTANTIATE_Q_(T)                             \
  KAVET_JSON_INSTANTIATE_C_(T)                                   \
  template void EncodeQuotedErased<T>(JsonWriter&, const void*); \
  template void DecodeQuotedErased<T>(JsonReader&, void*);
KAVET_JSON_COMMON_TYPES_(KAVET_JSON_INSTANTIATE_Q_, KAVET_JSON_INSTANTIATE_C_)

}  // namespace jsoninternal
}  // namespace kavet
