/*
 * Splits CSV text into rows and fields and turns each cell into a typed record field, following
 * Go's strconv parsing rules. parseCSV yields rows tagged with the line each starts on. decodeCSV
 * takes the first row as the header and binds each header cell to the record columns it names. For
 * each data row it asks newRecord for a fresh record and calls each bound column's setter, which
 * reaches a convertCell overload. The integer and float parsers share underscoreOK for digit
 * separators and build Go-worded errors, and the first failure ends decoding.
 */
#include "featureextractors/powershell/csv.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace kavet::featureextractors::powershell {

namespace {

Error syntaxError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.%s: parsing %q: invalid syntax", fn, s);
}
// parseInt tells the two errors apart by the suffix of this message, so that wording must stay as
// it is.
Error rangeError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.%s: parsing %q: value out of range", fn, s);
}

// Go's rule for "_" in base-prefixed literals: only between digits or after the prefix.
bool underscoreOK(std::string_view s) {
  // saw is the class of the last character seen: '^' at the start, '0' for a digit or base prefix,
  // '_' for a separator, '!' for anything else. Starting at '0' after a prefix lets "0x_1F" pass,
  // while "_1" fails on its first character.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing 0x20 lowercases an ASCII letter, so "0X" and "0x" match alike.
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A separator must be followed by a digit, so "1_e5" fails here at the 'e'.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing separator, as in "1_", fails.
  return saw != '_';
}

// Go's strconv.ParseUint(s, 0, 64).
Result<uint64_t> parseUint(std::string_view s0, std::string_view fn) {
  std::string_view s = s0;
  if (s.empty()) return syntaxError(fn, s0);
  int base = 10;
  // The 0b, 0o and 0x prefixes need a digit after them (size at least 3). Any other leading 0
  // means octal, so "010" is 8, "08" fails on its 8, and a lone "0" is zero. "0x" alone falls into
  // the octal case and fails on the 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
      if (s.empty()) return uint64_t{0};
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    // Base 0 takes digit separators in any base ("1_000"); underscoreOK checks their places.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return syntaxError(fn, s0);
    }
    if (d >= base) return syntaxError(fn, s0);
    // This is checked before multiplying, so n * base + d never wraps. For "18446744073709551616",
    // n is 1844674407370955161 before the last digit 6, and (max - 6) / 10 is 1844674407370955160,
    // so the value is out of range.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) {
      return rangeError(fn, s0);
    }
    n = n * base + static_cast<uint64_t>(d);
  }
  // Placement is checked on s0, which still holds the prefix that base detection removed from s.
  if (underscores && !underscoreOK(s0)) return syntaxError(fn, s0);
  return n;
}

// Go's strconv.ParseInt(s, 0, 64).
Result<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return syntaxError("ParseInt", s);
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // parseUint takes no sign, so a second sign as in "+-1" fails as syntax.
  Result<uint64_t> u = parseUint(body, "ParseInt");
  if (!u) {
    // Name the whole cell, as Go does.
    if (u.error().Message().ends_with("value out of range")) return rangeError("ParseInt", s);
    return syntaxError("ParseInt", s);
  }
  // The limit is asymmetric: a magnitude of 2^63 is allowed only when negative, giving INT64_MIN,
  // so "9223372036854775808" is out of range.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *u >= cutoff) return rangeError("ParseInt", s);
  if (neg && *u > cutoff) return rangeError("ParseInt", s);
  // 0 - *u wraps in unsigned arithmetic; for u = 2^63 this gives the bit pattern of INT64_MIN
  // without signed overflow.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

}  // namespace

// Go's strconv.ParseFloat(s, 64): decimal or "0x" hexadecimal (with its "p" exponent) text,
// digit separators, and underflow to zero. A value that is not finite is an error, since no
// store can hold it.
Result<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes a sign of its own; a second one is bad syntax.
  if (body.empty() || body[0] == '+' || body[0] == '-') return syntaxError("ParseFloat", s);
  // plain owns the text without separators and body points into it, so plain must live until
  // from_chars has finished.
  std::string plain;
  if (body.find('_') != std::string_view::npos) {
    // Placement is checked while the separators are still present: "1_e5" fails, and "1_000"
    // becomes "1000".
    if (!underscoreOK(body)) return syntaxError("ParseFloat", s);
    for (char c : body) {
      if (c != '_') plain += c;
    }
    body = plain;
  }
  auto fmt = std::chars_format::general;
  // std::from_chars in hex mode takes no "0x" prefix, so the prefix is removed here once the
  // required exponent has been found.
  if (body.size() > 2 && body[0] == '0' && (body[1] | 0x20) == 'x') {
    // Hexadecimal needs its binary exponent.
    if (body.find_first_of("pP") == std::string_view::npos) return syntaxError("ParseFloat", s);
    body.remove_prefix(2);
    // Without this check, from_chars would read the sign in "0x-1p0" as the number's own sign.
    if (body.empty() || body[0] == '+' || body[0] == '-') return syntaxError("ParseFloat", s);
    fmt = std::chars_format::hex;
  }
  const char* end = body.data() + body.size();
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), end, v, fmt);
  // p == end requires the whole text to be a number before underflow or overflow is judged; a
  // partial match stays a syntax error.
  if (ec == std::errc::result_out_of_range && p == end) {
    // Too large is an error; too small rounds towards zero, as in Go. The wider type tells
    // the two apart; past its range too, the exponent's sign does.
    long double wide = 0;
    const auto [wp, wec] = std::from_chars(body.data(), end, wide, fmt);
    // For "1e-400", a wider long double holds the value, |wide| < 1, and it rounds to 0. For
    // "1e5000", long double overflows too, and with no '-' in body it is a range error. With the
    // sign stripped and the whole text matched, a '-' can only be in the exponent.
    const bool tiny =
        wec == std::errc() ? std::fabs(wide) < 1 : body.find('-') != std::string_view::npos;
    if (!tiny) return rangeError("ParseFloat", s);
    v = wec == std::errc() ? static_cast<double>(wide) : 0.0;
    ec = std::errc();
  }
  if (ec != std::errc() || p != end) return syntaxError("ParseFloat", s);
  // from_chars reads "nan", "inf" and "infinity", so these spellings reach this check and are
  // refused here.
  if (!std::isfinite(v)) return Errorf("strconv.ParseFloat: parsing %q: not a finite number", s);
  // Applying the sign last turns a negative underflow into -0.0.
  return neg ? -v : v;
}

namespace {

template <class T>
Status convertSigned(std::string_view cell, T& out) {
  // A blank cell gives 0. A fraction is cut at the first '.', so "12.7" gives 12 and "-0.5" gives
  // 0, while ".5" leaves an empty string and fails.
  std::string_view s = TrimSpace(cell);
  if (s.empty()) {
    out = 0;
    return Ok();
  }
  if (size_t dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
  Result<int64_t> v = parseInt(s);
  if (!v) return v.error();
  out = static_cast<T>(*v);  // a wider value keeps its low-order bits
  return Ok();
}

template <class T>
Status convertUnsigned(std::string_view cell, T& out) {
  std::string_view s = TrimSpace(cell);
  if (s.empty()) {
    out = 0;
    return Ok();
  }
  uint64_t v = 0;
  // Without a '.', Go's unsigned syntax applies, and it takes no sign: "-1" and "+7" fail, and
  // "1e3" fails on its 'e'. With a '.', the cell is read as a float and truncated, so "3.9" gives
  // 3 and "1.5e3" gives 1500.
  if (s.find('.') == std::string_view::npos) {
    Result<uint64_t> u = parseUint(s, "ParseUint");
    if (!u) return u.error();
    v = *u;
  } else {
    Result<double> f = parseFloat(s);
    if (!f) return f.error();
    const double t = std::trunc(*f);
    // 2^64 is the first whole value uint64_t cannot hold. "-0.5" truncates to -0.0, which is not
    // below 0, so it gives 0.
    if (t < 0 || t >= 18446744073709551616.0) return rangeError("ParseUint", s);
    v = static_cast<uint64_t>(t);
  }
  // A wider value keeps its low-order bits; "257" into uint8_t gives 1.
  out = static_cast<T>(v);
  return Ok();
}

}  // namespace

Result<std::vector<CSVRow>> parseCSV(std::string_view text) {
  // A "\r" that ends the text ends its last line, as in Go's reader.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::vector<CSVRow> rows;
  size_t i = 0;
  // line counts physical lines from 1 and advances at every line end consumed, including those
  // inside quoted fields, so each row keeps the line it starts on.
  int line = 1;
  const size_t n = text.size();
  while (i < n) {
    // An empty line ("\n" or "\r\n") is skipped.
    if (text[i] == '\n') {
      ++i, ++line;
      continue;
    }
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
      i += 2, ++line;
      continue;
    }
    CSVRow row;
    row.line = line;
    // Later rows are sized by the first row's field count, which decodeCSV requires every row to
    // match.
    if (!rows.empty()) row.fields.reserve(rows.front().fields.size());
    for (;;) {
      std::string field;
      // A quoted field may span lines. A doubled quote becomes one quote, a CRLF inside becomes
      // "\n", and a lone "\r" or "\n" is kept as it is.
      if (i < n && text[i] == '"') {
        const int startLine = line;
        const size_t startCol = 0;
        (void)startCol;
        ++i;
        bool closed = false;
        while (i < n) {
          // Copy the run up to the next quote or line end whole.
          size_t stop = i;
          while (stop < n && text[stop] != '"' && text[stop] != '\r' && text[stop] != '\n') ++stop;
          field.append(text.substr(i, stop - i));
          i = stop;
          if (i >= n) break;
          const char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            field += '\n';
            i += 2, ++line;
            continue;
          }
          if (c == '\n') ++line;
          field += c;
          ++i;
        }
        // An unclosed field is reported at the line where its opening quote stood.
        if (!closed) {
          return Errorf("parse error on line %d: extraneous or missing \" in quoted-field",
                        startLine);
        }
        // After the closing quote, only a comma, a line end or the end of the text may follow. A
        // lone "\r" fails here unless it was the text's final character, which was removed
        // earlier.
        if (i < n && text[i] != ',' && text[i] != '\n' &&
            !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
          return Errorf("parse error on line %d: extraneous or missing \" in quoted-field", line);
        }
      } else {
        // An unquoted field ends at ',', "\n" or CRLF; a lone "\r" stays in the field, as in
        // "a\rb".
        const size_t start = i;
        while (i < n && text[i] != ',' && text[i] != '\n' &&
               !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
          if (text[i] == '"') return Errorf("parse error on line %d: bare \" in non-quoted-field", line);
          ++i;
        }
        field.assign(text.substr(start, i - start));
      }
      row.fields.push_back(std::move(field));
      // A comma always starts another field, so "3," ends with an empty field.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      // Only CRLF, LF or the end of the text can stand here, since both field paths stop at
      // nothing else.
      if (i < n && text[i] == '\r') ++i;
      if (i < n && text[i] == '\n') ++i;
      ++line;
      break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status convertCell(std::string_view cell, std::string& out) {
  // The text is kept verbatim; unlike the other conversions, it is not trimmed.
  out.assign(cell);
  return Ok();
}
Status convertCell(std::string_view cell, int64_t& out) { return convertSigned(cell, out); }
Status convertCell(std::string_view cell, int32_t& out) { return convertSigned(cell, out); }
Status convertCell(std::string_view cell, uint8_t& out) { return convertUnsigned(cell, out); }
Status convertCell(std::string_view cell, uint32_t& out) { return convertUnsigned(cell, out); }
Status convertCell(std::string_view cell, uint64_t& out) { return convertUnsigned(cell, out); }

Status convertCell(std::string_view cell, bool& out) {
  std::string_view s = TrimSpace(cell);
  // lowerIs compares case-insensitively by OR-ing 0x20 into each cell byte, so word must be given
  // in lowercase.
  auto lowerIs = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      if ((s[i] | 0x20) != word[i]) return false;
    }
    return true;
  };
  // "yes", "no" in any case and a blank cell are accepted beyond Go's set below, which stays
  // case-sensitive, so "tRUE" fails.
  if (lowerIs("yes")) return out = true, Ok();
  if (lowerIs("no") || s.empty()) return out = false, Ok();
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, Ok();
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, Ok();
  }
  return syntaxError("ParseBool", s);
}

Status convertCell(std::string_view cell, double& out) {
  std::string s(TrimSpace(cell));
  if (s.empty()) {
    out = 0;
    return Ok();
  }
  // Every comma becomes a decimal point, so "1,5" is 1.5, but "1,234.5" turns into "1.234.5" and
  // fails.
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  Result<double> v = parseFloat(s);
  if (!v) return v.error();
  out = *v;
  return Ok();
}

namespace {

// The header cell without the zero-width characters U+200B, U+200C, U+200D and U+FEFF.
std::string withoutZeroWidth(std::string_view s) {
  std::string out;
  // Each of these characters takes three bytes in UTF-8. The i + 2 < size checks keep the reads in
  // bounds, and any other byte is copied one at a time.
  for (size_t i = 0; i < s.size();) {
    if (i + 2 < s.size() && static_cast<uint8_t>(s[i]) == 0xE2 &&
        static_cast<uint8_t>(s[i + 1]) == 0x80) {
      const auto c = static_cast<uint8_t>(s[i + 2]);
      if (c >= 0x8B && c <= 0x8D) {
        i += 3;
        continue;
      }
    }
    if (i + 2 < s.size() && static_cast<uint8_t>(s[i]) == 0xEF &&
        static_cast<uint8_t>(s[i + 1]) == 0xBB && static_cast<uint8_t>(s[i + 2]) == 0xBF) {
      i += 3;
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

Status decodeCSV(std::string_view text, std::span<const CSVColumn> columns,
                 void* (*newRecord)(void* list), void* list) {
  Result<std::vector<CSVRow>> rows = parseCSV(text);
  if (!rows) return rows.error();
  // parseCSV skips blank lines, so a text of only line ends also has no header and fails here.
  if (rows->empty()) return NewError("empty csv file given");
  const CSVRow& header = rows->front();
  // For each file column, the fields it feeds (a duplicated header feeds one field twice; the
  // later column is set last and wins).
  std::vector<std::vector<const CSVColumn*>> bound(header.fields.size());
  for (size_t c = 0; c < header.fields.size(); ++c) {
    const std::string& cell = header.fields[c];
    // The exact, trimmed and stripped forms are tried separately, not combined. A header cell that
    // names no column leaves its file column unused. A column that no header cell names keeps
    // whatever newRecord gave it.
    const std::string_view trimmed = TrimSpace(cell);
    const std::string bare = withoutZeroWidth(cell);
    for (const CSVColumn& col : columns) {
      if (cell == col.name || trimmed == col.name || bare == col.name) bound[c].push_back(&col);
    }
  }
  for (size_t r = 1; r < rows->size(); ++r) {
    const CSVRow& row = (*rows)[r];
    // The field count is checked before newRecord, so a row of the wrong length adds no record. A
    // record whose cell fails stays in the list with the fields set before the failure.
    if (row.fields.size() != header.fields.size()) {
      return Errorf("record on line %d: wrong number of fields", row.line);
    }
    void* rec = newRecord(list);
    for (size_t c = 0; c < row.fields.size(); ++c) {
      for (const CSVColumn* col : bound[c]) {
        Status st = col->set(rec, row.fields[c]);
        if (!st) {
          // c + 1 makes the column number 1-based.
          return Errorf("record on line %d, column %d (%s): %w", row.line, c + 1, col->name,
                        st.error());
        }
      }
    }
  }
  return Ok();
}

}  // namespace kavet::featureextractors::powershell
