/*
 * Renders printf-style format strings in the manner of Go's fmt package. Format scans the text,
 * parses flags, width and precision into a Spec, and hands each Arg to AppendArg. AppendArg
 * dispatches on the argument's kind to the integer, float, string, byte, error, duration or custom
 * formatters. Each formatter builds its text and hands it to Pad for width handling. Misuse is
 * written inline as %!verb(type=value), MISSING, NOVERB or EXTRA markers. %w arguments are
 * collected into the caller's wrapped list.
 */
#include "base/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/time.h"
#include "base/utf8.h"

namespace kavet {
namespace {

using fmtinternal::Arg;
using fmtinternal::Spec;
using Kind = Arg::Kind;

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// One UTF-8 sequence at s[i]: the rune and its length, or -1 and 1 for an invalid byte.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  return utf8::DecodeRune(s.data() + i, s.data() + s.size());
}

using utf8::AppendUtf8;

// Printable in the sense of strconv.IsPrint, close enough for quoting: letters, marks,
// numbers, punctuation, symbols and the ASCII space; controls, other spaces, format
// characters, private use and non-characters are not.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and U+00A0
  if (r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask catches the last two code points of every plane, such as U+FFFE, U+1FFFF and
  // U+10FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;
  return true;
}

// Appends r as it would appear inside a literal delimited by quote. The delimiter and backslash
// get a backslash. Printable runes go out as UTF-8. Common controls get letter escapes, and
// anything else becomes a hex escape sized to its value.
void AppendQuotedRune(std::string& out, int32_t r, char quote) {
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHexLower[(r >> 4) & 0xF];
    out += kHexLower[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
  }
}

// Counts runes rather than bytes so padding lines up for non-ASCII text. Each invalid byte counts
// as one rune, because DecodeRune reports length 1 for it.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += DecodeRune(s, i).second;
    ++n;
  }
  return n;
}

// A zero or negative count writes nothing, so text wider than the field is never cut.
void WritePadding(std::string& out, int n, bool zero) {
  if (n > 0) out.append(static_cast<size_t>(n), zero ? '0' : ' ');
}

// Pads text to the width, on the left unless '-' is given.
void Pad(std::string& out, std::string_view text, const Spec& spec) {
  if (spec.width < 0) {
    out += text;
    return;
  }
  // Width is measured in runes: "héllo" is six bytes but five runes, so width 7 adds two fill
  // characters.
  const int fill = spec.width - static_cast<int>(RuneCount(text));
  if (spec.minus) {
    out += text;
    WritePadding(out, fill, false);
  } else {
    // Zero fill only ever goes on the left; the parser already clears zero when '-' is present.
    WritePadding(out, fill, spec.zero);
    out += text;
  }
}

std::string TypeNameOf(const Arg& a) {
  if (a.kind == Kind::kNil) return "<nil>";
  // Arguments without a type_name callback print "?".
  return a.type_name ? a.type_name() : "?";
}

// Writes the misuse form, such as %!d(string=hi) for a string given to %d. Nil values and nil
// errors print just <nil>. The value is rendered as plain %v, without the original flags.
void BadVerb(std::string& out, const Arg& a, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind == Kind::kNil || (a.kind == Kind::kError && !*a.err)) {
    out += "<nil>";
  } else {
    out += TypeNameOf(a);
    out += '=';
    AppendArg(out, a, 'v', Spec{});
  }
  out += ')';
}

void FormatInteger(std::string& out, uint64_t mag, bool neg, int base, char verb,
                   const Spec& spec) {
  const char* digits = verb == 'X' ? kHexUpper : kHexLower;
  // Digits are written backwards from the end of buf, and 72 bytes leaves room for all 64 binary
  // digits of a uint64.
  char buf[72];
  int pos = sizeof(buf);
  // Precision zero with value zero prints no digits, so %.0d of 0 yields an empty field apart from
  // padding.
  if (!(spec.prec == 0 && mag == 0)) {
    do {
      buf[--pos] = digits[mag % base];
      mag /= base;
    } while (mag);
  }
  const int ndigits = static_cast<int>(sizeof(buf)) - pos;
  const char* prefix = "";
  if (spec.sharp) {
    if (base == 16) prefix = verb == 'X' ? "0X" : "0x";
    else if (base == 8 && (ndigits == 0 || buf[pos] != '0')) prefix = "0";
    else if (base == 2) prefix = "0b";
  }
  const char* sign = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  const int fixed = static_cast<int>(std::strlen(sign) + std::strlen(prefix));
  int want = spec.prec;
  // With the 0 flag and no precision, the zeros become precision that fills the width minus sign
  // and prefix. That way they sit after the prefix: %#08x of 255 gives 0x0000ff.
  if (want < 0 && spec.zero && spec.width > 0 && !spec.minus) want = spec.width - fixed;
  std::string text;
  text.reserve(static_cast<size_t>(fixed + std::max(want, ndigits)));
  text.append(sign);
  text.append(prefix);
  if (want > ndigits) text.append(static_cast<size_t>(want - ndigits), '0');
  text.append(buf + pos, static_cast<size_t>(ndigits));
  Spec pad = spec;
  // Any zeros are already in the text, so the remaining padding is spaces. For example, %08.3d of
  // 5 gives five spaces then 005.
  pad.zero = false;
  Pad(out, text, pad);
}

// Shortest round-trip digits of v (positive, finite): the digit string and the decimal
// point position (value = 0.d1d2... * 10^dp).
void ShortestDigits(double v, bool is32, std::string& digs, int& dp) {
  char buf[64];
  // to_chars without a precision gives the shortest digits that read back as the same value;
  // converting to float first gives the shortest digits for a 32-bit value.
  std::to_chars_result r = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                std::chars_format::scientific)
                                : std::to_chars(buf, buf + sizeof buf, v,
                                                std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  const size_t e = s.find('e');
  digs.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digs += c;
  }
  while (digs.size() > 1 && digs.back() == '0') digs.pop_back();
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // dp counts digits before the point: 1.2345e+02 gives digs "12345" and dp 3.
  dp = exp + 1;
}

// Builds d.ddd followed by e, a sign and at least two exponent digits. Missing digits are filled
// with zeros, and extra ones are dropped without rounding. For example, digs "12345", dp 3 and
// prec 2 give 1.23e+02.
std::string FormatE(const std::string& digs, int dp, int prec, char e) {
  std::string out;
  out += digs.empty() ? '0' : digs[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      out += i < static_cast<int>(digs.size()) ? digs[i] : '0';
    }
  }
  // A zero value reports exponent 0 whatever dp holds.
  int exp = digs.empty() || digs == "0" ? 0 : dp - 1;
  out += e;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Writes the integer part from the first dp digits, or a single 0 when dp is not positive. The
// prec fraction digits follow, with gaps filled by zeros: digs "5", dp -1 and prec 2 give 0.05.
std::string FormatF(const std::string& digs, int dp, int prec) {
  std::string out;
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += i < static_cast<int>(digs.size()) ? digs[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      const int k = dp + i;
      out += (k >= 0 && k < static_cast<int>(digs.size())) ? digs[k] : '0';
    }
  }
  return out;
}

// The body of a float (no sign) as Go's strconv.FormatFloat writes it.
std::string FloatBody(double v, bool is32, char verb, int prec) {
  if (verb == 'v') verb = 'g';
  const bool upper = verb == 'E' || verb == 'G';
  // Upper-case verbs fold to lower case for the branches below; only the exponent letter keeps the
  // caller's case.
  char lower = static_cast<char>(upper ? verb + 32 : verb);
  if (lower == 'F') lower = 'f';
  if (verb == 'F') lower = 'f';
  // Without a precision, %v and %g print exactly the shortest digits, in exponent form when the
  // exponent is below -4 or at least 6. So 1234567 prints 1.234567e+06 while 123456 prints 123456.
  if (prec < 0 && (lower == 'g')) {
    std::string digs;
    int dp = 0;
    if (v == 0) {
      digs = "0";
      dp = 1;
    } else {
      ShortestDigits(v, is32, digs, dp);
    }
    const int exp = dp - 1;
    const int nd = static_cast<int>(digs.size());
    if (exp < -4 || exp >= 6) return FormatE(digs, dp, nd - 1, upper ? 'E' : 'e');
    // A precision of nd minus dp shows every shortest digit and no more: 0.001 has digs "1" and dp
    // -2, so it prints 0.001.
    return FormatF(digs, dp, std::max(nd - dp, 0));
  }
  // With a precision, or for the e and f verbs, the C library formats the value with N defaulting
  // to 6. The first snprintf only measures the length, so the buffer is sized exactly.
  if (prec < 0) prec = 6;
  char fmtbuf[16];
  std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, lower == 'g' ? (upper ? 'G' : 'g')
                                                              : (lower == 'e' ? (upper ? 'E' : 'e')
                                                                              : 'f'));
  const int len = std::snprintf(nullptr, 0, fmtbuf, v);
  std::string text(static_cast<size_t>(std::max(len, 0)) + 1, '\0');
  std::snprintf(text.data(), text.size(), fmtbuf, v);
  text.resize(static_cast<size_t>(std::max(len, 0)));
  return text;
}

void FormatFloat(std::string& out, double v, bool is32, char verb, const Spec& spec) {
  // signbit keeps the minus of negative zero, and a NaN's sign bit is ignored.
  const bool neg = std::signbit(v) && !std::isnan(v);
  const char* sign = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  if (std::isnan(v) || std::isinf(v)) {
    // Infinities always carry a sign, so Inf prints as +Inf even without the + flag. NaN and Inf
    // are padded with spaces only.
    if (std::isinf(v) && !*sign) sign = "+";
    std::string text = sign;
    text += std::isnan(v) ? "NaN" : "Inf";
    Spec pad = spec;
    pad.zero = false;
    Pad(out, text, pad);
    return;
  }
  std::string body = FloatBody(std::fabs(v), is32, verb, spec.prec);
  const int sign_len = static_cast<int>(std::strlen(sign));
  // The sign goes before the zero padding: %08.2f of -3.14159 gives -0003.14.
  if (spec.zero && spec.width > 0 && !spec.minus) {
    out += sign;
    WritePadding(out, spec.width - sign_len - static_cast<int>(body.size()), true);
    out += body;
    return;
  }
  std::string text;
  text.reserve(body.size() + 1);
  text += sign;
  text += body;
  Pad(out, text, spec);
}

// Writes two hex digits per byte. With the space flag, bytes are separated and each one gets the #
// prefix; otherwise the prefix appears once. For example, % #x of "ab" gives 0x61 0x62.
void FormatHexString(std::string& out, std::string_view s, char verb, const Spec& spec) {
  const char* digits = verb == 'X' ? kHexUpper : kHexLower;
  std::string text;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) text += ' ';
    if (spec.sharp && (spec.space || i == 0)) text += verb == 'X' ? "0X" : "0x";
    const auto b = static_cast<uint8_t>(s[i]);
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  Pad(out, text, spec);
}

void FormatString(std::string& out, std::string_view s, char verb, const Spec& spec,
                  const Arg& a) {
  switch (verb) {
    case 'v':
    case 's': {
      std::string_view text = s;
      std::string cut;
      // Precision counts runes, not bytes, so %.2s of "héllo" keeps "hé" whole.
      if (spec.prec >= 0) {
        size_t i = 0;
        for (int n = 0; n < spec.prec && i < s.size(); ++n) i += DecodeRune(s, i).second;
        cut = std::string(s.substr(0, i));
        text = cut;
      }
      Pad(out, text, spec);
      return;
    }
    case 'q': Pad(out, Quote(s), spec); return;
    case 'x':
    case 'X': FormatHexString(out, s, verb, spec); return;
    default: BadVerb(out, a, verb); return;
  }
}

void FormatRune(std::string& out, int64_t r, bool quoted, const Spec& spec) {
  std::string text;
  // This also covers an unsigned value above the int64 range that was cast to a negative number on
  // the way in.
  if (r < 0 || r > 0x10FFFF) r = 0xFFFD;
  if (quoted) {
    text += '\'';
    AppendQuotedRune(text, static_cast<int32_t>(r), '\'');
    text += '\'';
  } else {
    AppendUtf8(text, static_cast<int32_t>(r));
  }
  Pad(out, text, spec);
}

void FormatIntegerVerb(std::string& out, const Arg& a, char verb, const Spec& spec) {
  const bool neg = a.kind == Kind::kInt && a.i < 0;
  // Negating in unsigned arithmetic gives the magnitude even for the most negative int64, which
  // has no positive counterpart.
  const uint64_t mag = a.kind == Kind::kInt
                           ? (neg ? ~static_cast<uint64_t>(a.i) + 1 : static_cast<uint64_t>(a.i))
                           : a.u;
  switch (verb) {
    case 'v':
    case 'd': FormatInteger(out, mag, neg, 10, verb, spec); return;
    case 'x':
    case 'X': FormatInteger(out, mag, neg, 16, verb, spec); return;
    case 'o': FormatInteger(out, mag, neg, 8, verb, spec); return;
    case 'b': FormatInteger(out, mag, neg, 2, verb, spec); return;
    case 'c': FormatRune(out, a.kind == Kind::kInt ? a.i : static_cast<int64_t>(a.u), false, spec);
      return;
    case 'q': FormatRune(out, a.kind == Kind::kInt ? a.i : static_cast<int64_t>(a.u), true, spec);
      return;
    // Float verbs on integers fall through to the misuse report.
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
    default: BadVerb(out, a, verb); return;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Invalid bytes are escaped one at a time as \x with the raw byte value, so the quoted text
  // still shows what was there.
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      const auto b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += kHexLower[b >> 4];
      out += kHexLower[b & 0xF];
    } else {
      AppendQuotedRune(out, r, '"');
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace fmtinternal {

std::string DemangledName(const char* mangled) {
  int status = 0;
  // The name returned by __cxa_demangle is heap memory released with free; on any failure the
  // mangled name comes back unchanged.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && p ? std::string(p.get()) : std::string(mangled);
}

void AppendMapOrder(std::vector<std::pair<std::string, std::string>>& entries) {
  // Sorting by key and then value gives one print order regardless of how the entries were
  // gathered.
  std::sort(entries.begin(), entries.end());
}

void AppendArg(std::string& out, const Arg& a, char verb, const Spec& spec) {
  // %T works for every kind and prints only the type name.
  if (verb == 'T') {
    Pad(out, TypeNameOf(a), spec);
    return;
  }
  switch (a.kind) {
    case Kind::kNil:
      if (verb == 'v') Pad(out, "<nil>", spec);
      else BadVerb(out, a, verb);
      return;
    case Kind::kBool:
      if (verb == 'v' || verb == 't') Pad(out, a.b ? "true" : "false", spec);
      else BadVerb(out, a, verb);
      return;
    case Kind::kInt:
    case Kind::kUint: FormatIntegerVerb(out, a, verb, spec); return;
    case Kind::kFloat:
    case Kind::kFloat32:
      switch (verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          FormatFloat(out, a.f, a.kind == Kind::kFloat32, verb, spec);
          return;
        default: BadVerb(out, a, verb); return;
      }
    case Kind::kString: FormatString(out, a.s, verb, spec, a); return;
    case Kind::kBytes:
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FormatString(out, a.s, verb, spec, a);
      } else if (verb == 'v' || verb == 'd') {
        out += '[';
        for (size_t i = 0; i < a.s.size(); ++i) {
          if (i) out += ' ';
          // Each byte is formatted as a decimal with the caller's Spec, so width applies per
          // element: %v of bytes 1 and 2 gives [1 2].
          FormatInteger(out, static_cast<uint8_t>(a.s[i]), false, 10, 'd', spec);
        }
        out += ']';
      } else {
        BadVerb(out, a, verb);
      }
      return;
    case Kind::kError:
      // A nil error prints <nil> under %v and is a misuse under every other verb.
      if (!*a.err) {
        if (verb == 'v') Pad(out, "<nil>", spec);
        else BadVerb(out, a, verb);
        return;
      }
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FormatString(out, a.err->Message(), verb, spec, a);
      } else {
        BadVerb(out, a, verb);
      }
      return;
    case Kind::kDuration:
      // %d prints a duration's raw integer, while the string verbs go through FormatDuration.
      if (verb == 'd') {
        FormatIntegerVerb(out, a, verb, spec);
      } else if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FormatString(out, FormatDuration(Duration(a.i)), verb, spec, a);
      } else {
        BadVerb(out, a, verb);
      }
      return;
    case Kind::kCustom:
      // A custom value that carries an integer takes the integer path for numeric verbs; every
      // other verb goes to its own callback.
      if (a.has_int && (verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b')) {
        Arg n = a;
        n.kind = Kind::kInt;
        FormatIntegerVerb(out, n, verb, spec);
        return;
      }
      a.custom(out, a.obj, verb, spec);
      return;
  }
}

std::string Format(std::string_view format, std::span<const Arg> args,
                   std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  const size_t n = format.size();
  for (size_t i = 0; i < n;) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    // Flags may repeat and come in any order; '-' cancels '0' whichever one comes first.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '-') { spec.minus = true; spec.zero = false; }
      else if (c == '+') spec.plus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = !spec.minus;
      else break;
    }
    auto parse_num = [&](int& into) {
      int v = 0;
      bool any = false;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Width and precision are capped at one million so a long run of digits cannot overflow
        // int.
        v = std::min(v * 10 + (format[i] - '0'), 1000000);
        ++i;
        any = true;
      }
      if (any) into = v;
      return any;
    };
    parse_num(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A bare dot means precision zero, as in %.f.
      if (!parse_num(spec.prec)) spec.prec = 0;
    }
    // A % with nothing after the flags and width ends the output with a NOVERB marker.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // Verbs are ASCII in every message of the program.
    const char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    // %w needs a wrapped list from the caller. A non-nil error is then recorded as a cause and
    // printed like %v. A nil error, or any call without a list, is reported inline instead.
    if (verb == 'w') {
      if (wrapped && a.kind == Kind::kError && *a.err) {
        wrapped->push_back(*a.err);
        AppendArg(out, a, 'v', spec);
      } else if (wrapped && a.kind == Kind::kError) {
        out += "%!w(<nil>)";
      } else {
        BadVerb(out, a, 'w');
      }
      continue;
    }
    AppendArg(out, a, verb, spec);
  }
  // Unused arguments are listed after the text, each as type=value and separated by commas.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeNameOf(args[k]);
      out += '=';
      AppendArg(out, args[k], 'v', Spec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace fmtinternal
}  // namespace kavet
