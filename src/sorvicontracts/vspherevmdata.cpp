#include "sorvicontracts/vspherevmdata.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include <pugixml.hpp>

#include "base/format.h"

namespace kavet::sorvicontracts {
namespace {

constexpr uint8_t kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};

// ---- writing ----

bool InXMLCharRange(uint32_t r) {
  return r == 0x09 || r == 0x0a || r == 0x0d || (r >= 0x20 && r <= 0xd7ff) ||
         (r >= 0xe000 && r <= 0xfffd) || (r >= 0x10000 && r <= 0x10ffff);
}

// Decodes one UTF-8 sequence at s[i]; sets len (1 for an invalid byte, with r = 0xFFFD).
uint32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  len = 1;
  if (c < 0x80) return c;
  int n = 0;
  uint32_t r = 0, min = 0;
  if ((c & 0xe0) == 0xc0) n = 1, r = c & 0x1f, min = 0x80;
  else if ((c & 0xf0) == 0xe0) n = 2, r = c & 0x0f, min = 0x800;
  else if ((c & 0xf8) == 0xf0) n = 3, r = c & 0x07, min = 0x10000;
  else return 0xfffd;
  if (i + n >= s.size()) return 0xfffd;
  for (int k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0xfffd;
    r = r << 6 | (b(i + k) & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0xfffd;
  len = static_cast<size_t>(n) + 1;
  return r;
}

// Escapes text and attribute values as the web-services encoder does.
void Escape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    uint32_t r = DecodeRune(s, i, len);
    switch (r) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (!InXMLCharRange(r) || (r == 0xfffd && len == 1)) out += "\uFFFD";
        else out.append(s.substr(i, len));
    }
    i += len;
  }
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case '<': case '>': case '&': case '"':
      case '\'': case '/': case '=':
        return false;
      default:
        break;
    }
  }
  return true;
}

Status WriteElement(std::string& out, std::string_view name, const XMLElement& e, int depth) {
  if (depth > kMaxVSphereVMDataXMLDepth) return NewError("xml: elements nested too deeply");
  if (!ValidName(name)) return Errorf("xml: invalid element name %q", name);
  out += '<';
  out += name;
  for (const XMLAttr& a : e.Attrs) {
    if (!ValidName(a.Name)) return Errorf("xml: invalid attribute name %q", a.Name);
    out += ' ';
    out += a.Name;
    out += "=\"";
    Escape(out, a.Value);
    out += '"';
  }
  out += '>';
  Escape(out, e.Text);
  for (const XMLElement& c : e.Children) {
    if (Status st = WriteElement(out, c.Name, c, depth + 1); !st) return st;
  }
  out += "</";
  out += name;
  out += '>';
  return Ok();
}

Result<Bytes> GzipUpToSyncFlush(std::string_view xml) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return NewError("gzip: cannot start the compressor");
  }
  Bytes out(std::begin(kGzipHeader), std::end(kGzipHeader));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(xml.data()));
  zs.avail_in = static_cast<uInt>(xml.size());
  uint8_t buf[16384];
  int rc = Z_OK;
  do {
    zs.next_out = buf;
    zs.avail_out = sizeof(buf);
    rc = deflate(&zs, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    out.insert(out.end(), buf, buf + (sizeof(buf) - zs.avail_out));
  } while (zs.avail_out == 0 || zs.avail_in > 0);
  deflateEnd(&zs);
  if (rc != Z_OK && rc != Z_BUF_ERROR) return Errorf("gzip: compression failed (%d)", rc);
  return out;
}

// ---- reading ----

bool HasGzipHeader(std::span<const uint8_t> data) {
  return data.size() >= 10 && data[0] == 0x1f && data[1] == 0x8b && data[2] == 0x08 &&
         (data[3] & 0xe0) == 0;
}

// Inflates a gzip stream, complete or cut after a flush, straight into out. An error after some
// output is kept aside: the XML may already be whole, and only then does the error not matter.
Status Gunzip(std::span<const uint8_t> data, std::string& out, Error& late_error) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return NewError("gzip: cannot start the decompressor");
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  // Stored payloads inflate about tenfold; starting there keeps the text from being copied as
  // it grows. One byte over the cap is room enough to tell that it is exceeded.
  constexpr size_t kRoom = kMaxVSphereVMDataXMLBytes + 1;
  out.resize(std::min(kRoom, std::max(data.size() * 12, size_t{1} << 16)));
  size_t used = 0;
  Status result = Ok();
  for (;;) {
    if (used == out.size()) out.resize(std::min(kRoom, out.size() * 2));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
    int rc = inflate(&zs, Z_NO_FLUSH);
    used = out.size() - zs.avail_out;
    if (used > kMaxVSphereVMDataXMLBytes) {
      result = Errorf("vSphere VM data exceeds %d bytes of XML", kMaxVSphereVMDataXMLBytes);
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      break;  // input ends without a final block: the stored form
    }
    if (rc != Z_OK) {
      late_error = Errorf("gzip: %s", zs.msg ? zs.msg : "invalid compressed data");
      break;
    }
  }
  inflateEnd(&zs);
  out.resize(used);
  return result;
}

std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void CopyNode(const XMLNode& n, XMLElement& e) {
  e.Name = n.Name;
  e.Attrs.reserve(n.Attrs.size());
  for (const XMLAttrView& a : n.Attrs) {
    e.Attrs.push_back({std::string(a.Name), std::string(a.Value)});
  }
  e.Text = n.Text;
  e.Children.reserve(n.Children.size());
  for (const XMLNode& c : n.Children) CopyNode(c, e.Children.emplace_back());
}

}  // namespace

const XMLElement* XMLElement::Child(std::string_view name) const {
  for (const XMLElement& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

const std::string* XMLElement::Attr(std::string_view name) const {
  for (const XMLAttr& a : Attrs) {
    if (a.Name == name) return &a.Value;
  }
  return nullptr;
}

const XMLNode* XMLNode::Child(std::string_view name) const {
  for (const XMLNode& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

const std::string_view* XMLNode::Attr(std::string_view name) const {
  for (const XMLAttrView& a : Attrs) {
    if (a.Name == name) return &a.Value;
  }
  return nullptr;
}

XMLElement XMLNode::ToElement() const {
  XMLElement e;
  CopyNode(*this, e);
  return e;
}

Result<Bytes> VSphereVMData::Marshal() const {
  std::string xml = "<VSphereVMData>";
  if (VMInfo) {
    if (Status st = WriteElement(xml, "VMInfo", *VMInfo, 1); !st) return st.error();
  }
  xml += "<InventoryPath>";
  Escape(xml, InventoryPath);
  xml += "</InventoryPath>";
  for (const XMLElement& p : Performance) {
    if (Status st = WriteElement(xml, "Performance", p, 1); !st) return st.error();
  }
  xml += "</VSphereVMData>";
  return GzipUpToSyncFlush(xml);
}

// Builds the nodes from the parsed document. Nodes are addressed by index while the arrays
// grow; the spans are set once everything is in place.
struct VSphereVMDataTree::Builder {
  struct Links {
    uint32_t child = 0, children = 0, attr = 0, attrs = 0;
  };

  VSphereVMDataTree& t;
  std::vector<Links> links;             // by node index
  std::vector<pugi::xml_node> pending;  // element children waiting for their slots
  // The kept children of the root, by node index.
  std::optional<size_t> vm_info, inventory_path;
  std::vector<size_t> performance;

  explicit Builder(VSphereVMDataTree& tree) : t(tree) {
    // A payload holds about one element per 16 bytes of text.
    t.nodes_.reserve(t.text_.size() / 16);
    links.reserve(t.nodes_.capacity());
  }

  void Reset() {
    t.nodes_.clear();
    t.attrs_.clear();
    t.joined_.clear();
    links.clear();
    vm_info.reset();
    inventory_path.reset();
    performance.clear();
  }

  // Whether a child of the root with this name is kept, and where.
  bool Keep(std::string_view name, size_t idx) {
    name = LocalName(name);
    if (name == "VMInfo") {
      vm_info = idx;
    } else if (name == "InventoryPath") {
      inventory_path = idx;
    } else if (name == "Performance") {
      performance.push_back(idx);
    } else {
      return false;
    }
    return true;
  }

  // ---- the common shape, read straight from the text ----
  //
  // Stored payloads are plain: elements, attributes, text with the predefined and numeric
  // character references, CDATA, comments and a declaration. Reading those in one pass, without
  // a document in between, is several times faster than walking the general parser's nodes.
  // Anything else (a DTD, a processing instruction, another reference, a carriage return, a
  // NUL, markup after the root, nesting beyond the limit, any syntax error) makes Fast give up
  // without having changed the text, and the general parser decides, with its errors. On what
  // Fast accepts, both give the same tree.

  struct Open {
    std::string_view name;
    uint32_t attr = 0, attrs = 0;
    size_t mark = 0;  // where its finished children start in done
    std::string_view text;
    std::string* joined = nullptr;
    bool has_child = false;  // any element, text or CDATA so far
  };
  std::vector<Open> open;
  // Finished elements whose parent is still open, and their links.
  std::vector<XMLNode> done;
  std::vector<Links> done_links;
  const char* p = nullptr;
  const char* end = nullptr;

  static constexpr bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static constexpr bool NameStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return static_cast<unsigned>((u | 0x20) - 'a') < 26u || c == '_' || c == ':' || u >= 0x80;
  }
  static constexpr bool NameChar(char c) {
    return NameStart(c) || static_cast<unsigned>(c - '0') < 10u || c == '-' || c == '.';
  }
  void SkipSpace() {
    while (p < end && Space(*p)) ++p;
  }
  bool At(std::string_view s) const {
    return static_cast<size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
  }
  // Moves past the next occurrence of s.
  bool Past(std::string_view s) {
    std::string_view rest(p, static_cast<size_t>(end - p));
    size_t at = rest.find(s);
    if (at == std::string_view::npos) return false;
    p += at + s.size();
    return true;
  }
  bool Name(std::string_view& name) {
    static constexpr auto kNameChar = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = NameChar(static_cast<char>(c));
      return t;
    }();
    const char* s = p;
    if (p == end || !NameStart(*p)) return false;
    while (p < end && kNameChar[static_cast<unsigned char>(*p)]) ++p;
    name = std::string_view(s, static_cast<size_t>(p - s));
    return true;
  }

  static void PutUTF8(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xc0 | r >> 6);
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xe0 | r >> 12);
      out += static_cast<char>(0x80 | (r >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | r >> 18);
      out += static_cast<char>(0x80 | (r >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (r >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    }
  }
  // Resolves the references in raw into a string of the tree; raw itself stays as it is.
  bool Unescape(std::string_view raw, std::string_view& value) {
    if (std::find(raw.begin(), raw.end(), '&') == raw.end()) {
      value = raw;
      return true;
    }
    std::string& out = t.joined_.emplace_back();
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
      const size_t amp = raw.find('&', i);
      out.append(raw.substr(i, amp - i));
      if (amp == std::string_view::npos) break;
      std::string_view ref = raw.substr(amp + 1);
      const size_t semi = ref.find(';');
      if (semi == std::string_view::npos) return false;
      ref = ref.substr(0, semi);
      i = amp + 1 + semi + 1;
      if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "amp") out += '&';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else {
        const bool hex = ref.starts_with("#x");
        const size_t skip = hex ? 2 : 1;
        if (!ref.starts_with('#') || ref.size() <= skip || ref.size() > skip + 7) return false;
        uint32_t r = 0;
        for (char c : ref.substr(skip)) {
          const unsigned dec = static_cast<unsigned>(c - '0');
          const unsigned letter = static_cast<unsigned>((c | 0x20) - 'a');
          if (dec < 10u) r = r * (hex ? 16 : 10) + dec;
          else if (hex && letter < 6u) r = r * 16 + letter + 10;
          else return false;
        }
        if (r == 0 || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return false;
        PutUTF8(out, r);
      }
    }
    value = out;
    return true;
  }

  void AddText(Open& o, std::string_view piece) {
    o.has_child = true;
    if (o.joined != nullptr) {
      o.joined->append(piece);
    } else if (o.text.empty()) {
      o.text = piece;
    } else {
      o.joined = &t.joined_.emplace_back(o.text);
      o.joined->append(piece);
    }
  }

  // Text from p up to the markup at lt.
  bool Text(const char* lt) {
    std::string_view raw(p, static_cast<size_t>(lt - p));
    Open& o = open.back();
    if (std::all_of(raw.begin(), raw.end(), Space)) {
      // Blank text counts only as an element's sole content.
      if (o.has_child || lt + 1 >= end || lt[1] != '/') return true;
    }
    std::string_view value;
    if (!Unescape(raw, value)) return false;
    AddText(o, value);
    return true;
  }

  static constexpr size_t kScanAttrs = 16;
  std::unordered_set<std::string_view> seen;

  // A start tag at p ("<name ...>" or "<name .../>").
  bool StartTag() {
    ++p;
    Open o;
    if (!Name(o.name)) return false;
    o.attr = static_cast<uint32_t>(t.attrs_.size());
    bool empty = false;
    for (;;) {
      const char* before = p;
      SkipSpace();
      if (p == end) return false;
      if (*p == '>') {
        ++p;
        break;
      }
      if (*p == '/') {
        if (p + 1 == end || p[1] != '>') return false;
        p += 2;
        empty = true;
        break;
      }
      if (p == before) return false;  // attributes are set apart by blanks
      XMLAttrView a;
      if (!Name(a.Name)) return false;
      SkipSpace();
      if (p == end || *p != '=') return false;
      ++p;
      SkipSpace();
      if (p == end || (*p != '"' && *p != '\'')) return false;
      const char quote = *p++;
      const char* close =
          static_cast<const char*>(std::memchr(p, quote, static_cast<size_t>(end - p)));
      if (close == nullptr) return false;
      std::string_view raw(p, static_cast<size_t>(close - p));
      if (raw.find('<') != std::string_view::npos || !Unescape(raw, a.Value)) return false;
      // Duplicates: a scan while the element has few attributes, a hash set beyond, so that
      // an element of a million attributes stays linear.
      if (const size_t have = t.attrs_.size() - o.attr; have < kScanAttrs) {
        for (size_t k = o.attr; k < t.attrs_.size(); ++k) {
          if (t.attrs_[k].Name == a.Name) return false;
        }
      } else {
        if (have == kScanAttrs) {
          seen.clear();
          for (size_t k = o.attr; k < t.attrs_.size(); ++k) seen.insert(t.attrs_[k].Name);
        }
        if (!seen.insert(a.Name).second) return false;
      }
      t.attrs_.push_back(a);
      p = close + 1;
    }
    o.attrs = static_cast<uint32_t>(t.attrs_.size() - o.attr);
    // The root is at depth 0 and its children at 1, as Fill counts.
    if (open.size() > static_cast<size_t>(kMaxVSphereVMDataXMLDepth)) return false;
    if (!open.empty()) open.back().has_child = true;
    o.mark = done.size();
    open.push_back(o);
    if (empty) Close();
    return true;
  }

  // The end of the innermost open element: its finished children move to adjacent slots.
  void Close() {
    const Open o = open.back();
    open.pop_back();
    if (open.empty()) return;  // the root
    XMLNode n;
    n.Name = o.name;
    n.Text = o.joined != nullptr ? std::string_view(*o.joined) : o.text;
    Links l;
    l.attr = o.attr;
    l.attrs = o.attrs;
    l.child = static_cast<uint32_t>(t.nodes_.size());
    l.children = static_cast<uint32_t>(done.size() - o.mark);
    if (l.children != 0) {
      t.nodes_.insert(t.nodes_.end(), done.begin() + static_cast<ptrdiff_t>(o.mark), done.end());
      links.insert(links.end(), done_links.begin() + static_cast<ptrdiff_t>(o.mark),
                   done_links.end());
      done.resize(o.mark);
      done_links.resize(o.mark);
    }
    if (open.size() == 1) {
      // A child of the root: kept in a slot of its own, or dropped.
      if (Keep(o.name, t.nodes_.size())) {
        t.nodes_.push_back(n);
        links.push_back(l);
      }
    } else {
      done.push_back(n);
      done_links.push_back(l);
    }
  }

  // Skips blanks and comments; false on anything else before the end.
  bool OnlyCommentsLeft() {
    for (;;) {
      SkipSpace();
      if (p == end) return true;
      if (!At("<!--")) return false;
      p += 4;
      if (!Past("-->")) return false;
    }
  }

  bool Fast() {
    const std::string& text = t.text_;
    p = text.data();
    end = p + text.size();
    if (text.find('\0') != std::string::npos || text.find('\r') != std::string::npos) return false;
    if (At("\xef\xbb\xbf")) return false;
    if (At("<?xml") && text.size() > 5 && Space(text[5])) {
      if (!Past("?>")) return false;
    }
    for (;;) {
      SkipSpace();
      if (At("<!--")) {
        p += 4;
        if (!Past("-->")) return false;
        continue;
      }
      break;
    }
    if (p == end || *p != '<' || !StartTag()) return false;
    while (!open.empty()) {
      // Most text between tags is a short value: look a few bytes ahead before calling memchr.
      const char* lt = p;
      const char* near = std::min(end, p + 16);
      while (lt < near && *lt != '<') ++lt;
      if (lt == near) {
        lt = static_cast<const char*>(std::memchr(lt, '<', static_cast<size_t>(end - lt)));
        if (lt == nullptr) return false;
      }
      if (lt > p && !Text(lt)) return false;
      p = lt;
      const char next = p + 1 < end ? p[1] : '\0';
      if (next == '/') {
        p += 2;
        const std::string_view name = open.back().name;
        if (static_cast<size_t>(end - p) < name.size() ||
            !std::equal(name.begin(), name.end(), p)) {
          return false;
        }
        p += name.size();
        SkipSpace();
        if (p == end || *p != '>') return false;
        ++p;
        Close();
      } else if (next == '!' && At("<!--")) {
        p += 4;
        if (!Past("-->")) return false;
      } else if (next == '!' && At("<![CDATA[")) {
        p += 9;
        const char* s = p;
        if (!Past("]]>")) return false;
        AddText(open.back(), std::string_view(s, static_cast<size_t>(p - 3 - s)));
      } else if (next == '!' || next == '?') {
        return false;
      } else if (!StartTag()) {
        return false;
      }
    }
    return OnlyCommentsLeft();
  }

  // ---- from the general parser's document ----

  size_t NewNode() {
    t.nodes_.emplace_back();
    links.emplace_back();
    return t.nodes_.size() - 1;
  }

  Status Fill(const pugi::xml_node& node, int depth, size_t idx) {
    if (depth > kMaxVSphereVMDataXMLDepth) return NewError("xml: elements nested too deeply");
    Links l;
    l.attr = static_cast<uint32_t>(t.attrs_.size());
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      t.attrs_.push_back({a.name(), a.value()});
    }
    l.attrs = static_cast<uint32_t>(t.attrs_.size() - l.attr);
    // Text pieces are joined into a string of our own only when there is more than one.
    std::string_view text;
    std::string* joined = nullptr;
    const size_t mark = pending.size();
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      switch (c.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata: {
          std::string_view v = c.value();
          if (joined != nullptr) {
            joined->append(v);
          } else if (text.empty()) {
            text = v;
          } else {
            joined = &t.joined_.emplace_back(text);
            joined->append(v);
          }
          break;
        }
        case pugi::node_element:
          pending.push_back(c);
          break;
        default:
          break;
      }
    }
    l.child = static_cast<uint32_t>(t.nodes_.size());
    l.children = static_cast<uint32_t>(pending.size() - mark);
    t.nodes_.resize(t.nodes_.size() + l.children);
    links.resize(t.nodes_.size());
    XMLNode& n = t.nodes_[idx];
    n.Name = node.name();
    n.Text = joined != nullptr ? std::string_view(*joined) : text;
    links[idx] = l;
    for (uint32_t k = 0; k < l.children; ++k) {
      const pugi::xml_node c = pending[mark + k];
      if (Status st = Fill(c, depth + 1, l.child + k); !st) return st;
    }
    pending.resize(mark);
    return Ok();
  }

  // No DTD processing and no entities beyond the predefined ones: the parser never expands
  // or fetches anything. The text is ours, so it is parsed in place and the nodes point into it.
  Status General(const Error& late_error) {
    pugi::xml_document doc;
    const unsigned options =
        pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single;
    pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(t.text_.data(), t.text_.size(), options, pugi::encoding_utf8);
    pugi::xml_node root = doc.document_element();
    if (!parsed || !root) {
      if (late_error) return late_error;
      if (!parsed) {
        return Errorf("XML syntax error at offset %d: %s", parsed.offset, parsed.description());
      }
      return NewError("XML syntax error: no root element");
    }
    for (const pugi::xml_node& c : root.children()) {
      if (c.type() != pugi::node_element) continue;
      const size_t idx = t.nodes_.size();
      if (!Keep(c.name(), idx)) continue;
      NewNode();
      if (Status st = Fill(c, 1, idx); !st) return st;
    }
    return Ok();
  }

  void Link() {
    for (size_t i = 0; i < t.nodes_.size(); ++i) {
      const Links& l = links[i];
      t.nodes_[i].Children = {t.nodes_.data() + l.child, l.children};
      t.nodes_[i].Attrs = {t.attrs_.data() + l.attr, l.attrs};
    }
  }
};

void VSphereVMDataTree::Clear() {
  text_.clear();
  nodes_.clear();
  attrs_.clear();
  joined_.clear();
  vm_info_ = nullptr;
  inventory_path_ = {};
  performance_.clear();
}

Status VSphereVMDataTree::Parse(std::span<const uint8_t> data) {
  Clear();

  Error late_error;
  if (HasGzipHeader(data)) {
    if (Status st = Gunzip(data, text_, late_error); !st) return st;
  } else {
    if (data.size() > kMaxVSphereVMDataXMLBytes) {
      return Errorf("vSphere VM data exceeds %d bytes of XML", kMaxVSphereVMDataXMLBytes);
    }
    text_.assign(reinterpret_cast<const char*>(data.data()), data.size());
  }

  Builder b(*this);
  if (!b.Fast()) {
    b.Reset();
    if (Status st = b.General(late_error); !st) {
      Clear();
      return st;
    }
  }
  b.Link();
  if (b.vm_info) vm_info_ = &nodes_[*b.vm_info];
  if (b.inventory_path) inventory_path_ = nodes_[*b.inventory_path].Text;
  performance_.reserve(b.performance.size());
  for (size_t i : b.performance) performance_.push_back(&nodes_[i]);
  return Ok();
}

Status VSphereVMData::Unmarshal(std::span<const uint8_t> data) {
  VSphereVMDataTree tree;
  if (Status st = tree.Parse(data); !st) return st;
  VSphereVMData out;
  if (tree.VMInfo() != nullptr) out.VMInfo = tree.VMInfo()->ToElement();
  out.InventoryPath = tree.InventoryPath();
  out.Performance.reserve(tree.Performance().size());
  for (const XMLNode* p : tree.Performance()) out.Performance.push_back(p->ToElement());
  *this = std::move(out);
  return Ok();
}

}  // namespace kavet::sorvicontracts
