#include "util/csv/csv.h"

#include <utility>

#include "base/format.h"
#include "base/utf8.h"

namespace kavet::csv {
namespace {

bool validUTF8(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    auto [rune, n] = utf8::DecodeRune(p, end);
    if (rune < 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {}

Result<std::optional<Record>> Reader::Read() {
  if (err_) return err_;
  if (!checked_) {
    checked_ = true;
    if (!validUTF8(text_)) {
      err_ = NewError("input is not valid UTF-8");
      return err_;
    }
  }
  // Blank lines (an LF or a CRLF alone) hold no record.
  while (pos_ < text_.size()) {
    if (text_[pos_] == '\n') {
      ++pos_;
      ++line_;
    } else if (text_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
      ++line_;
    } else {
      break;
    }
  }
  if (pos_ >= text_.size()) return std::optional<Record>();
  const size_t start = line_ + 1;
  auto rec = readRecord();
  if (!rec) {
    err_ = rec.error();
    return err_;
  }
  if (fields_ < 0) fields_ = static_cast<long>(rec->size());
  if (static_cast<long>(rec->size()) != fields_) {
    err_ = Errorf("record on line %d: wrong number of fields", start);
    return err_;
  }
  return std::optional<Record>(std::move(*rec));
}

// Reads one record from pos_ to the end of its last line. line_ is the record's first line on
// entry and the line after it on return.
Result<Record> Reader::readRecord() {
  const size_t n = text_.size();
  const size_t first = ++line_;
  // The end of the current line: the position of its LF, or of its CR in a CRLF, or n.
  auto isLineEnd = [&](size_t i) {
    return i >= n || text_[i] == '\n' || (text_[i] == '\r' && (i + 1 == n || text_[i + 1] == '\n'));
  };
  auto skipLineEnd = [&](size_t& i) {
    if (i < n && text_[i] == '\r') ++i;
    if (i < n && text_[i] == '\n') ++i;
  };
  Record rec;
  size_t i = pos_;
  while (true) {
    std::string field;
    if (i < n && text_[i] == '"') {
      ++i;
      while (true) {
        if (i >= n) return Errorf("record on line %d: extraneous or missing \" in quoted-field", first);
        const char c = text_[i];
        if (c == '"') {
          if (i + 1 < n && text_[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (c == '\r' && i + 1 < n && text_[i + 1] == '\n') {
          // A CRLF inside quotes is kept as an LF.
          field += '\n';
          i += 2;
          ++line_;
          continue;
        }
        if (c == '\n') ++line_;
        field += c;
        ++i;
      }
      if (!isLineEnd(i) && text_[i] != ',') {
        return Errorf("record on line %d: extraneous or missing \" in quoted-field", line_);
      }
    } else {
      while (!isLineEnd(i) && text_[i] != ',') {
        if (text_[i] == '"') return Errorf("record on line %d: bare \" in non-quoted-field", line_);
        field += text_[i];
        ++i;
      }
    }
    rec.push_back(std::move(field));
    if (i < n && text_[i] == ',') {
      ++i;
      continue;
    }
    skipLineEnd(i);
    break;
  }
  pos_ = i;
  return rec;
}

Result<std::vector<Record>> ReadAll(std::string_view text) {
  Reader r(text);
  std::vector<Record> out;
  while (true) {
    auto rec = r.Read();
    if (!rec) return rec.error();
    if (!*rec) return out;
    out.push_back(std::move(**rec));
  }
}

}  // namespace kavet::csv
