/*
 * Tokenizes one XML part in place, turning it into start tags, end tags and text runs that point
 * into the original buffer, plus helpers to decode entities and read attributes from those views.
 * Next walks `doc_` with a cursor and keeps a stack of open element names, so each end tag must
 * match. It reports a self-closing tag as a start followed by a synthetic end on the next call.
 * skipMarkup jumps over comments, CDATA, processing instructions and the DOCTYPE without
 * interpreting them. Text and attribute values are returned undecoded; callers pass them to
 * AppendDecoded or Attr, which resolve only the five named entities and numeric references.
 */
#include "util/xlsx/xml_pull.h"

#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace kavet::xlsx::xml {

namespace {

// Bytes of 0x80 and above count as name bytes, so names in UTF-8 pass through without being
// checked.
bool nameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool nameChar(unsigned char c) {
  return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Encodes a code point as UTF-8. For example, 0xE9 becomes 0xC3 then 0xA9 (0xC0|3, 0x80|0x29).
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A reference at s[0] == '&': the bytes it takes and its text appended, or 0 when it is not one
// the reader decodes.
size_t reference(std::string_view s, std::string& out) {
  static constexpr struct {
    std::string_view name;
    char c;
  } kNamed[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
  // Numeric references read at most 8 digits. For "&#x41;", hex reading starts at index 3, reads 4
  // and 1 to give 0x41, finds ';' at index 5 and returns 6.
  if (s.size() > 2 && s[1] == '#') {
    const bool hex = s[2] == 'x';
    size_t i = hex ? 3 : 2;
    uint32_t cp = 0;
    const size_t first = i;
    for (; i < s.size() && i < first + 8; ++i) {
      const char c = s[i];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && (c | ' ') >= 'a' && (c | ' ') <= 'f') d = (c | ' ') - 'a' + 10;
      if (d < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    // No digits, no closing ';', or a value beyond Unicode's maximum means it is not decoded. The
    // caller then keeps the '&' as written.
    if (i == first || i >= s.size() || s[i] != ';' || cp > 0x10FFFF) return 0;
    appendUTF8(out, cp);
    return i + 1;
  }
  for (const auto& n : kNamed) {
    if (s.starts_with(n.name)) {
      out += n.c;
      return n.name.size();
    }
  }
  return 0;
}

}  // namespace

// Only the text after the first colon is returned, so "a:b:c" gives "b:c".
std::string_view LocalName(std::string_view name) {
  const size_t p = name.find(':');
  return p == std::string_view::npos ? name : name.substr(p + 1);
}

// Copies runs up to the next '&' or CR. A CR LF pair and a lone CR both become LF. A reference
// that is not decoded leaves its '&' literal, and copying resumes after that '&', so the rest of
// the name comes through as written.
void AppendDecoded(std::string& out, std::string_view raw) {
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = i;
    while (j < raw.size() && raw[j] != '&' && raw[j] != '\r') ++j;
    out.append(raw.data() + i, j - i);
    if (j == raw.size()) break;
    if (raw[j] == '\r') {
      out += '\n';
      j += (j + 1 < raw.size() && raw[j + 1] == '\n') ? 2 : 1;
    } else if (const size_t n = reference(raw.substr(j), out)) {
      j += n;
    } else {
      out += '&';
      ++j;
    }
    i = j;
  }
}

// Walks name/value pairs in the tag text. Anything between a name and its opening quote, such as
// '=' and blanks, is skipped. The result points into `attrs` when the value has no '&' or CR, and
// into `scratch` otherwise, so it stays valid only until `scratch` is reused.
std::string_view Attr(std::string_view attrs, std::string_view name, std::string& scratch,
                      bool prefixed) {
  size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && blank(attrs[i])) ++i;
    const size_t ns = i;
    while (i < attrs.size() && !blank(attrs[i]) && attrs[i] != '=') ++i;
    const std::string_view full = attrs.substr(ns, i - ns);
    while (i < attrs.size() && attrs[i] != '"' && attrs[i] != '\'') ++i;
    // A name with no quoted value after it ends the search, so the attribute counts as absent.
    if (i >= attrs.size()) break;
    const char q = attrs[i++];
    const size_t vs = i;
    while (i < attrs.size() && attrs[i] != q) ++i;
    const std::string_view value = attrs.substr(vs, i - vs);
    ++i;
    const bool hasPrefix = full.find(':') != std::string_view::npos;
    // `prefixed` keeps a lookup for "id" from matching "r:id" and the other way round. The prefix
    // itself is not compared.
    if (hasPrefix == prefixed && LocalName(full) == name) {
      if (value.find_first_of("&\r") == std::string_view::npos) return value;
      scratch.clear();
      AppendDecoded(scratch, value);
      return scratch;
    }
  }
  return {};
}

Status Pull::fail(size_t at, std::string_view what) const {
  return Errorf("xlsx: %s: XML syntax error at offset %d: %s", part_, static_cast<int64_t>(at), what);
}

// Jumps the cursor past the construct at `pos_`. Nothing inside is kept, so CDATA text and DOCTYPE
// entity declarations never reach the caller.
Status Pull::skipMarkup() {
  const std::string_view rest = doc_.substr(pos_);
  size_t end = std::string_view::npos;
  if (rest.starts_with("<?")) {
    end = rest.find("?>");
    if (end == std::string_view::npos) return fail(pos_, "Error parsing document declaration/processing instruction");
    end += 2;
  } else if (rest.starts_with("<!--")) {
    end = rest.find("-->", 4);
    if (end == std::string_view::npos) return fail(pos_, "Error parsing comment");
    end += 3;
  } else if (rest.starts_with("<![CDATA[")) {
    // CDATA is allowed only inside an element, as a tree reader requires.
    if (depth_ == 0) return fail(pos_, "Unable to append nodes: root is not an element or document");
    end = rest.find("]]>", 9);
    if (end == std::string_view::npos) return fail(pos_, "Error parsing CDATA section");
    end += 3;
  } else if (rest.starts_with("<!DOCTYPE")) {
    // A DOCTYPE is accepted only before the root element. Quoted strings are jumped over whole, so
    // a '>' or bracket inside them does not end the declaration early.
    if (depth_ > 0 || seenRoot_) return fail(pos_, "Error parsing document type declaration");
    // To the '>' that closes it: past quoted text and the internal subset's brackets.
    int brackets = 0;
    for (size_t i = 9; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '"' || c == '\'') {
        const size_t q = rest.find(c, i + 1);
        if (q == std::string_view::npos) break;
        i = q;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        end = i + 1;
        break;
      }
    }
    if (end == std::string_view::npos) return fail(pos_, "Error parsing document type declaration");
  } else {
    return fail(pos_, "Could not determine tag type");
  }
  pos_ += end;
  return Ok();
}

Status Pull::Next(Token& tok) {
  // The end token of a self-closing tag is sent on the call after its start, so callers always see
  // matched pairs. The depth drops only then.
  if (pendingEnd_) {
    pendingEnd_ = false;
    --depth_;
    tok = Token{Token::kEnd, pendingName_, {}, {}};
    return Ok();
  }
  while (true) {
    start_ = pos_;
    // Reaching the end with an element still open, or with no element at all, is an error.
    // Otherwise kEof is returned on this and every later call.
    if (pos_ >= doc_.size()) {
      if (depth_ > 0) return fail(doc_.size(), "Start-end tags mismatch");
      if (!seenRoot_) return fail(doc_.size(), "No document element found");
      tok = Token{};
      return Ok();
    }
    // memchr finds the next '<' quickly, and the text up to it becomes a single token.
    if (doc_[pos_] != '<') {
      const void* lt = std::memchr(doc_.data() + pos_, '<', doc_.size() - pos_);
      const size_t end = lt ? static_cast<size_t>(static_cast<const char*>(lt) - doc_.data()) : doc_.size();
      const std::string_view text = doc_.substr(pos_, end - pos_);
      pos_ = end;
      if (depth_ == 0) continue;  // text outside the root element is not kept
      tok = Token{Token::kText, {}, {}, text};
      return Ok();
    }
    if (pos_ + 1 < doc_.size() && (doc_[pos_ + 1] == '!' || doc_[pos_ + 1] == '?')) {
      if (Status st = skipMarkup(); !st) return st;
      continue;
    }
    const bool closing = pos_ + 1 < doc_.size() && doc_[pos_ + 1] == '/';
    size_t i = pos_ + (closing ? 2 : 1);
    const size_t ns = i;
    if (i >= doc_.size() || !nameStart(static_cast<unsigned char>(doc_[i]))) {
      return fail(i, closing ? "Error parsing end element tag" : "Error parsing start element tag");
    }
    while (i < doc_.size() && nameChar(static_cast<unsigned char>(doc_[i]))) ++i;
    const std::string_view name = doc_.substr(ns, i - ns);
    if (closing) {
      while (i < doc_.size() && blank(doc_[i])) ++i;
      if (i >= doc_.size() || doc_[i] != '>') return fail(i, "Error parsing end element tag");
      // The end name must equal the innermost open name exactly, prefix included.
      if (depth_ == 0 || open_[depth_ - 1] != name) return fail(pos_, "Start-end tags mismatch");
      pos_ = i + 1;
      --depth_;
      tok = Token{Token::kEnd, name, {}, {}};
      return Ok();
    }
    // Attributes: name = "value" or 'value', separated by blanks.
    const size_t as = i;
    // A blank must come before each attribute; the `i == before` check refuses `a="1"b="2"`.
    while (true) {
      const size_t before = i;
      while (i < doc_.size() && blank(doc_[i])) ++i;
      if (i >= doc_.size()) return fail(i, "Error parsing start element tag");
      if (doc_[i] == '>' || doc_[i] == '/') break;
      if (i == before || !nameStart(static_cast<unsigned char>(doc_[i]))) {
        return fail(i, "Error parsing element attribute");
      }
      while (i < doc_.size() && nameChar(static_cast<unsigned char>(doc_[i]))) ++i;
      while (i < doc_.size() && blank(doc_[i])) ++i;
      if (i >= doc_.size() || doc_[i] != '=') return fail(i, "Error parsing element attribute");
      ++i;
      while (i < doc_.size() && blank(doc_[i])) ++i;
      if (i >= doc_.size() || (doc_[i] != '"' && doc_[i] != '\'')) {
        return fail(i, "Error parsing element attribute");
      }
      // The value runs to the next matching quote, so the other quote mark may appear inside it.
      const size_t q = doc_.find(doc_[i], i + 1);
      if (q == std::string_view::npos) return fail(i, "Error parsing element attribute");
      i = q + 1;
    }
    const std::string_view attrs = doc_.substr(as, i - as);
    bool empty = false;
    if (doc_[i] == '/') {
      if (i + 1 >= doc_.size() || doc_[i + 1] != '>') return fail(i, "Error parsing start element tag");
      empty = true;
      ++i;
    }
    pos_ = i + 1;
    // The cursor has already moved past the tag, but the error reports the tag's first byte
    // through `start_`.
    if (depth_ >= kMaxDepth) {
      return fail(start_, "element nesting exceeds the limit of 4096 levels");
    }
    seenRoot_ = true;
    // Slots in `open_` are reused and the vector only grows, so repeated deep nesting does not
    // reallocate. The stored views point into `doc_`.
    if (static_cast<size_t>(depth_) == open_.size()) open_.push_back(name);
    else open_[static_cast<size_t>(depth_)] = name;
    ++depth_;
    if (empty) {
      pendingEnd_ = true;
      pendingName_ = name;
    }
    tok = Token{Token::kStart, name, attrs, {}};
    return Ok();
  }
}

}  // namespace kavet::xlsx::xml
