/*
 * Loads XML read from a guest into a pugixml document with the shared guest options. Input over
 * the size cap is refused before parsing. A document without an element is reported as "EOF",
 * syntax errors report their offset, and a declared encoding other than UTF-8 is refused.
 */
#include "fitassessment/features/guest_xml.h"

#include <cstdint>
#include <string>

#include "base/format.h"

namespace kavet::features {
namespace {

// ASCII case-insensitive match against "utf-8": "UTF-8" passes, while "utf8" fails on length.
bool IsUTF8Name(std::string_view enc) {
  constexpr std::string_view kUTF8 = "utf-8";
  if (enc.size() != kUTF8.size()) return false;
  for (size_t i = 0; i < enc.size(); ++i) {
    char c = enc[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUTF8[i]) return false;
  }
  return true;
}

}  // namespace

Status LoadGuestXML(pugi::xml_document& doc, std::string_view xml, size_t maxBytes) {
  if (xml.size() > maxBytes) {
    return Errorf("XML document of %d bytes exceeds the limit of %d bytes", xml.size(), maxBytes);
  }
  pugi::xml_parse_result res = doc.load_buffer(
      xml.data(), xml.size(), kGuestXMLParseOptions | pugi::parse_declaration, pugi::encoding_utf8);
  // Checked before the general failure test, since this status would also fail it, so an empty
  // document reads as "EOF".
  if (res.status == pugi::status_no_document_element) return NewError("EOF");
  if (!res) {
    return Errorf("XML syntax error at offset %d: %s", static_cast<int64_t>(res.offset),
                  res.description());
  }
  // pugixml reads the bytes as UTF-8 whatever the declaration says; a document declared in
  // another encoding would be misread, so it is refused.
  for (const pugi::xml_node& n : doc.children()) {
    if (n.type() != pugi::node_declaration) continue;
    const std::string_view enc = n.attribute("encoding").value();
    // A declaration without an encoding attribute is accepted as UTF-8.
    if (!enc.empty() && !IsUTF8Name(enc)) {
      return Errorf("xml: encoding %q declared but only UTF-8 is read", std::string(enc));
    }
    // Only the first declaration node is checked.
    break;
  }
  return Ok();
}

}  // namespace kavet::features
