// XML read from a guest (IIS applicationHost.config and web.config copies): one loader with one
// set of pugixml options, so every such parser refuses the same things. No DOCTYPE processing,
// no entities beyond the predefined and numeric ones, no processing instructions, a size cap,
// and the text is UTF-8: a declaration that names another encoding is refused rather than read
// with the wrong decoding. Reentrant.
#pragma once

#include <cstddef>
#include <pugixml.hpp>
#include <string_view>

#include "base/error.h"

namespace kavet::features {

// The pugixml options of every parser of guest XML: no DOCTYPE node, no entities beyond the
// predefined and numeric ones, attribute values kept as written (line ends normalised). A
// parser that reads text content adds what it needs (CDATA, blank text); LoadGuestXML adds
// parse_declaration only to read the declared encoding.
inline constexpr unsigned kGuestXMLParseOptions = pugi::parse_escapes | pugi::parse_eol;

// Larger guest documents are refused before parsing.
inline constexpr size_t kMaxGuestXMLBytes = size_t{64} << 20;

// Parses xml (UTF-8) into doc. Errors: the size cap, "EOF" without an element, "XML syntax
// error at offset %d: %s", and "xml: encoding %q declared but only UTF-8 is read".
Status LoadGuestXML(pugi::xml_document& doc, std::string_view xml,
                    size_t maxBytes = kMaxGuestXMLBytes);

}  // namespace kavet::features
