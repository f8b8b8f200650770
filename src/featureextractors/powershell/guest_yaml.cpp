/*
 * Checks YAML from the guest before yaml-cpp parses it, then decodes two shapes of summary.
 * checkGuestYAML first caps the byte size and then runs Scanner. Scanner is a line-by-line lexical
 * pass that carries quote, flow-bracket, block-scalar and indentation state from line to line. It
 * refuses anchors, aliases and merge keys in node positions, and it refuses too much depth or too
 * many entries. load runs that check and only then calls YAML::Load, turning library exceptions
 * into errors. decodeYAMLTextMap and decodePathsInfo walk the resulting node: a null document
 * reads as empty, and any other shape that is not a map is rejected.
 */
#include "featureextractors/powershell/guest_yaml.h"

#include <yaml-cpp/yaml.h>

#include <vector>

#include "base/format.h"

namespace kavet::featureextractors::powershell {
namespace {

// Only space and tab count as blanks; a '\r' is stripped per line in Run, not here.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A lexical pass over the text, enough to find what the guard refuses without building nodes:
// quoted scalars, comments, flow brackets, block indentation, "- " and "? " entries and block
// scalars. Depth counts open block levels by indentation, plus entries opened on the same line,
// plus open flow brackets; it errs on the side of counting too much.
class Scanner {
 public:
  // Holds a view, so the text must outlive the scanner; checkGuestYAML builds and runs it within
  // one call.
  explicit Scanner(std::string_view text) : t_(text) {}

  // Splits on '\n' and drops one trailing '\r', so CRLF text scans like LF. The <= lets an empty
  // text still scan one empty line, and a text ending in '\n' ends with an empty line; the break
  // stops after the last segment.
  Status Run() {
    size_t pos = 0;
    while (pos <= t_.size()) {
      size_t end = t_.find('\n', pos);
      if (end == std::string_view::npos) end = t_.size();
      std::string_view line = t_.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++lineNo_;
      if (Status st = Line(line); !st) return st;
      if (end == t_.size()) break;
      pos = end + 1;
    }
    return Ok();
  }

 private:
  Status Refuse(std::string_view what) const {
    return Errorf("refusing YAML: %s at line %d", what, lineNo_);
  }

  // Counts leading spaces only. A tab after them makes the line blank only if nothing but blanks
  // follows. While a quoted scalar is still open from an earlier line, the whole line is scanned
  // from column 0 as quoted text, with no indentation or document-marker handling.
  Status Line(std::string_view line) {
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    const bool blank = indent == line.size() || line[indent] == '#' ||
                       (line[indent] == '\t' && line.find_first_not_of(" \t") == npos);
    if (quote_ == 0) {
      // Lines of a block scalar are skipped while blank or indented deeper than the line that
      // opened it. In "a: |" followed by a 60-space line and "  z", both are skipped, and "b: 1"
      // at indent 0 ends the scalar and is scanned normally.
      if (blockScalar_) {
        if (blank || static_cast<int>(indent) > blockIndent_) return Ok();
        blockScalar_ = false;
      }
      if (blank) return Ok();
      // Indentation counts only outside flow brackets, where lines inside [ or { may sit at any
      // column.
      if (flow_ == 0) {
        if (indent == 0 && line[0] == '%') return Ok();  // a directive
        // A document start resets the indentation stack and the entry budget, so each document
        // gets its own 100000 entries; the rest of the line after "---" is scanned as a node.
        if (line.starts_with("---") && (line.size() == 3 || IsBlank(line[3]))) {
          indents_.clear();
          entries_ = 0;
          return Scan(line, 3, static_cast<int>(indent), true);
        }
        if (line == "..." || (line.starts_with("...") && IsBlank(line[3]))) return Ok();
        while (!indents_.empty() && indents_.back() > static_cast<int>(indent)) indents_.pop_back();
        if (indents_.empty() || indents_.back() < static_cast<int>(indent)) {
          indents_.push_back(static_cast<int>(indent));
        }
      }
      return Scan(line, indent, static_cast<int>(indent), true);
    }
    return Scan(line, 0, static_cast<int>(indent), false);
  }

  Status Depth(int inlineLevels) const {
    if (static_cast<int>(indents_.size()) + inlineLevels + flow_ > kMaxGuestYAMLDepth) {
      return Refuse(Sprintf("nesting deeper than %d levels", kMaxGuestYAMLDepth));
    }
    return Ok();
  }

  Status Entry() {
    if (++entries_ > kMaxGuestYAMLEntries) {
      return Refuse(Sprintf("more than %d entries", kMaxGuestYAMLEntries));
    }
    return Ok();
  }

  // End of line or a blank ends the token, so "- a" and a lone "-" open entries while "-a" is
  // plain text.
  static bool EndsToken(std::string_view line, size_t i) {
    return i >= line.size() || IsBlank(line[i]);
  }

  // nodeStart marks a point where a node may begin. Only there are anchors, aliases, merge keys,
  // tags, entry indicators, block scalars and quotes recognized. After plain text it turns false,
  // so "b&c *d" passes.
  Status Scan(std::string_view line, size_t i, int indent, bool nodeStart) {
    int inlineLevels = 0;
    // Refuses a line whose block level alone is too deep, before any inline entry is counted.
    if (Status st = Depth(0); !st) return st;
    while (i < line.size()) {
      const char c = line[i];
      // In single quotes, '' is an escaped quote and the scalar stays open. quote_ outlives the
      // line, so a multi-line quoted scalar continues on the next line.
      if (quote_ == '\'') {
        if (c == '\'') {
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            i += 2;
            continue;
          }
          quote_ = 0;
        }
        ++i;
        continue;
      }
      if (quote_ == '"') {
        // A backslash skips the following character, so \" does not close the string.
        if (c == '\\') {
          i += 2;
          continue;
        }
        if (c == '"') quote_ = 0;
        ++i;
        continue;
      }
      // A '#' is a comment only right after a blank, as in "f # &g *h"; inside "a#b" it stays
      // text.
      if (IsBlank(c)) {
        ++i;
        if (i < line.size() && line[i] == '#') return Ok();  // a comment
        continue;
      }
      if (nodeStart) {
        if (c == '&') return Refuse("an anchor");
        if (c == '*') return Refuse("an alias");
        if (c == '<' && i + 1 < line.size() && line[i + 1] == '<') return Refuse("a merge key");
        if (c == '#') return Ok();
        // Each "- " or "? " on one line opens another level, so "- - a" counts two inline levels
        // on top of its block level, and each indicator also counts as an entry.
        if ((c == '-' || c == '?') && EndsToken(line, i + 1)) {
          ++inlineLevels;
          if (Status st = Depth(inlineLevels); !st) return st;
          if (Status st = Entry(); !st) return st;
          ++i;
          continue;
        }
        // A tag is skipped whole and nodeStart stays true, so the anchor in "!!str &x v" is still
        // caught.
        if (c == '!') {  // a tag: the node follows it
          while (i < line.size() && !IsBlank(line[i])) ++i;
          continue;
        }
        // Only outside flow brackets: the rest of the line is the scalar header. blockIndent_ is
        // the indent of the opening line, which Line compares later lines against.
        if ((c == '|' || c == '>') && flow_ == 0) {
          blockScalar_ = true;
          blockIndent_ = indent;
          return Ok();
        }
        // A quote opens a scalar only at a node start; after plain text it is literal.
        if (c == '\'' || c == '"') {
          quote_ = c;
          nodeStart = false;
          ++i;
          continue;
        }
      }
      // Opening a bracket raises flow_ first, so the depth check already includes it; the first
      // item then starts a node. flow_ carries over to later lines.
      if (c == '[' || c == '{') {
        ++flow_;
        if (Status st = Depth(inlineLevels); !st) return st;
        if (Status st = Entry(); !st) return st;
        nodeStart = true;
        ++i;
        continue;
      }
      // Closers and commas act only inside flow; outside it they are plain text.
      if (flow_ > 0 && (c == ']' || c == '}')) {
        --flow_;
        nodeStart = false;
        ++i;
        continue;
      }
      if (flow_ > 0 && c == ',') {
        if (Status st = Entry(); !st) return st;
        nodeStart = true;
        ++i;
        continue;
      }
      // ':' marks a key when a blank or line end follows, or, inside flow, a flow character.
      // line[i + 1] is in range in the second test because EndsToken was false.
      if (c == ':' && (EndsToken(line, i + 1) ||
                       (flow_ > 0 && std::string_view(",[]{}").find(line[i + 1]) != npos))) {
        if (Status st = Entry(); !st) return st;
        nodeStart = true;
        ++i;
        continue;
      }
      nodeStart = false;  // inside a plain scalar
      ++i;
    }
    return Ok();
  }

  static constexpr size_t npos = std::string_view::npos;
  std::string_view t_;
  int lineNo_ = 0;
  // 0 outside quotes, otherwise the open quote character; carried from line to line.
  char quote_ = 0;
  int flow_ = 0;
  std::vector<int> indents_;
  bool blockScalar_ = false;
  int blockIndent_ = 0;
  // Entries of the current document, reset by "---".
  size_t entries_ = 0;
};

// The guard runs before YAML::Load, so refused text never reaches the library; library exceptions
// become "yaml:" errors.
Result<YAML::Node> load(std::string_view text) {
  if (Status st = checkGuestYAML(text); !st) return st.error();
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: %s", e.what());
  }
}

// A null, map or sequence yields empty text, so callers must check the node kind first where it
// matters.
std::string scalarText(const YAML::Node& n) { return n.IsScalar() ? n.Scalar() : std::string(); }

// A null value reads as false. Otherwise the scalar must decode as a YAML boolean: "True", "TRUE"
// and "false" are accepted, "maybe" fails.
Result<bool> boolOf(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return false;
  bool b = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b)) {
    return Errorf("yaml: cannot read %q as a boolean: %q", std::string(key), scalarText(n));
  }
  return b;
}

}  // namespace

// The size cap comes before scanning, so an oversized text is never scanned. The limit is
// inclusive: exactly 16777216 bytes passes.
Status checkGuestYAML(std::string_view text) {
  if (text.size() > kMaxGuestYAMLBytes) {
    return Errorf("refusing YAML: %d bytes exceed the limit of %d bytes", text.size(),
                  kMaxGuestYAMLBytes);
  }
  return Scanner(text).Run();
}

// A null document gives an empty map, and a null value is stored as empty text. The iteration sits
// inside try because node access can throw.
Result<std::map<std::string, std::string>> decodeYAMLTextMap(std::string_view text) {
  Result<YAML::Node> doc = load(text);
  if (!doc) return doc.error();
  std::map<std::string, std::string> out;
  try {
    if (doc->IsNull()) return out;
    if (!doc->IsMap()) return NewError("yaml: the document is not a map");
    for (const auto& kv : *doc) {
      if (!kv.first.IsScalar()) return NewError("yaml: a map key is not a text");
      if (!kv.second.IsScalar() && !kv.second.IsNull()) {
        return Errorf("yaml: the value of %q is not a text", kv.first.Scalar());
      }
      out[kv.first.Scalar()] = scalarText(kv.second);
    }
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: %s", e.what());
  }
  return out;
}

// A missing or null "paths" gives no paths. A path with no fields keeps both flags false. Keys
// other than exists and isUNC are ignored whatever their shape, as "other: [1]" in the tests
// shows.
Result<pathsInfo> decodePathsInfo(std::string_view text) {
  Result<YAML::Node> doc = load(text);
  if (!doc) return doc.error();
  pathsInfo out;
  try {
    if (doc->IsNull()) return out;
    if (!doc->IsMap()) return NewError("yaml: the document is not a map");
    const YAML::Node paths = (*doc)["paths"];
    if (!paths || paths.IsNull()) return out;
    if (!paths.IsMap()) return NewError("yaml: \"paths\" is not a map");
    for (const auto& kv : paths) {
      if (!kv.first.IsScalar()) return NewError("yaml: a path is not a text");
      pathInfo info;
      const YAML::Node& fields = kv.second;
      if (!fields.IsNull()) {
        if (!fields.IsMap()) return Errorf("yaml: the entry of %q is not a map", kv.first.Scalar());
        for (const auto& f : fields) {
          const std::string key = scalarText(f.first);
          if (key == "exists" || key == "isUNC") {
            Result<bool> b = boolOf(f.second, key);
            if (!b) return b.error();
            (key == "exists" ? info.Exists : info.IsUNC) = *b;
          }
        }
      }
      out.Paths[kv.first.Scalar()] = info;
    }
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: %s", e.what());
  }
  return out;
}

}  // namespace kavet::featureextractors::powershell
