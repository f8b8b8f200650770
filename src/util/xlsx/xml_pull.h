// A small pull tokenizer for the large parts of a workbook (sheets, shared strings), read in
// place without a tree: start tags, end tags and text, in document order. It reads what the
// guest XML options read: no DOCTYPE processing (a DOCTYPE is skipped whole), only the predefined
// and numeric entities, line ends normalised; comments, CDATA sections and processing
// instructions are skipped. End tags must match their start tags; nesting is capped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavet::xlsx::xml {

inline constexpr int kMaxDepth = 4096;

struct Token {
  enum Kind { kStart, kEnd, kText, kEof };
  Kind kind = kEof;
  std::string_view name;   // kStart, kEnd: the qualified name
  std::string_view attrs;  // kStart: the attribute text as written
  std::string_view text;   // kText: as written (entities not decoded)
};

class Pull {
 public:
  // Reads `doc` from byte `pos` on; `part` names it in errors.
  Pull(std::string_view doc, std::string_view part, size_t pos = 0) : doc_(doc), part_(part), pos_(pos) {}

  // The next token; after the last one kEof (an element still open is an error). Errors:
  // "xlsx: %s: XML syntax error at offset %d: %s".
  Status Next(Token& tok);

  // Open elements (the depth of the last start tag's content).
  int Depth() const { return depth_; }
  // The offset of the last token's first byte.
  size_t Offset() const { return start_; }

 private:
  Status fail(size_t at, std::string_view what) const;
  Status skipMarkup();  // at "<!" or "<?": comment, CDATA, DOCTYPE, PI

  std::string_view doc_;
  std::string_view part_;
  size_t pos_ = 0;
  size_t start_ = 0;
  int depth_ = 0;
  bool pendingEnd_ = false;  // the last start tag closed itself
  std::string_view pendingName_;
  std::vector<std::string_view> open_;
  bool seenRoot_ = false;
};

// The local name of a qualified name ("x:row" -> "row").
std::string_view LocalName(std::string_view name);

// Appends `raw` (text or an attribute value as written) with entities decoded and line ends
// normalised. Unknown or malformed references stay as written.
void AppendDecoded(std::string& out, std::string_view raw);

// The value of the attribute with local name `name` in a start tag's attribute text (prefixed
// ones only when `prefixed`), decoded into `scratch` when it needs decoding; empty if absent.
std::string_view Attr(std::string_view attrs, std::string_view name, std::string& scratch,
                      bool prefixed = false);

}  // namespace kavet::xlsx::xml
