#include "sorvicontracts/vspherevmdata.h"

#include <zlib.h>

#include <algorithm>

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

// Inflates a gzip stream, complete or cut after a flush. An error after some output is kept
// aside: the XML may already be whole, and only then does the error not matter.
Status Gunzip(std::span<const uint8_t> data, std::string& out, Error& late_error) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return NewError("gzip: cannot start the decompressor");
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  // Stored payloads inflate about tenfold; reserving keeps the text from being copied as it grows.
  out.reserve(std::min(kMaxVSphereVMDataXMLBytes, data.size() * 12));
  Status result = Ok();
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (out.size() > kMaxVSphereVMDataXMLBytes) {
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
  return result;
}

// Fills e in place, children reserved up front: a VM with its performance series has tens of
// thousands of elements, and growing and moving them dominated reading.
Status FillElement(const pugi::xml_node& node, int depth, XMLElement& e) {
  if (depth > kMaxVSphereVMDataXMLDepth) return NewError("xml: elements nested too deeply");
  e.Name = node.name();
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    e.Attrs.push_back({a.name(), a.value()});
  }
  size_t elements = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    elements += c.type() == pugi::node_element;
  }
  e.Children.reserve(elements);
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        e.Text += c.value();
        break;
      case pugi::node_element:
        if (Status st = FillElement(c, depth + 1, e.Children.emplace_back()); !st) return st;
        break;
      default:
        break;
    }
  }
  return Ok();
}

std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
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

Status VSphereVMData::Unmarshal(std::span<const uint8_t> data) {
  std::string inflated;
  Error late_error;
  std::string_view xml;
  if (HasGzipHeader(data)) {
    if (Status st = Gunzip(data, inflated, late_error); !st) return st;
    xml = inflated;
  } else {
    if (data.size() > kMaxVSphereVMDataXMLBytes) {
      return Errorf("vSphere VM data exceeds %d bytes of XML", kMaxVSphereVMDataXMLBytes);
    }
    xml = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  }

  // No DTD processing and no entities beyond the predefined ones: the parser never expands
  // or fetches anything.
  pugi::xml_document doc;
  const unsigned options =
      pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single;
  // The inflated text is ours: parse it in place instead of copying it once more.
  pugi::xml_parse_result parsed =
      inflated.empty()
          ? doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8)
          : doc.load_buffer_inplace(inflated.data(), inflated.size(), options, pugi::encoding_utf8);
  pugi::xml_node root = doc.document_element();
  if (!parsed || !root) {
    if (late_error) return late_error;
    if (!parsed) {
      return Errorf("XML syntax error at offset %d: %s", parsed.offset, parsed.description());
    }
    return NewError("XML syntax error: no root element");
  }

  VSphereVMData out;
  for (const pugi::xml_node& c : root.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c.name());
    if (name != "VMInfo" && name != "InventoryPath" && name != "Performance") continue;
    XMLElement e;
    XMLElement& target = name == "Performance" ? out.Performance.emplace_back() : e;
    if (Status st = FillElement(c, 1, target); !st) return st.error();
    if (name == "VMInfo") {
      out.VMInfo = std::move(e);
    } else if (name == "InventoryPath") {
      out.InventoryPath = std::move(e.Text);
    }
  }
  *this = std::move(out);
  return Ok();
}

}  // namespace kavet::sorvicontracts
