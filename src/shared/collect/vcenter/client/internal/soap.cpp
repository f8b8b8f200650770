/*
 * Builds and reads the SOAP messages of the vSphere client. The free helpers escape text and
 * format request elements (RefXML, TextXML), find child elements by local name whatever their
 * namespace prefix, read xsi types, and copy pugixml nodes into XMLElement trees. Soap::Call wraps
 * the caller's inner XML in an envelope, posts it over the HTTP client and parses the answer,
 * refusing documents with a doctype. A Fault element in the Body becomes a SoapFault error;
 * otherwise the parsed document is returned with the Body's first element, and the Answer helpers
 * then read its returnval children.
 */
#include "shared/collect/vcenter/client/internal/soap.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "logging/applogger/applogger.h"

namespace kavet::vsphere::internal {

// Escapes all five predefined entities, so the result fits both element text and double-quoted
// attribute values. The work is per character, so an existing "&amp;" is escaped again ("a<b"
// becomes "a&lt;b").
std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Cuts at the first colon only: "vim25:VirtualMachine" gives "VirtualMachine", and a name without
// a colon comes back whole.
std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Text, comment and other non-element nodes are skipped. The empty node returned on a miss is
// falsy in pugixml, and pugixml gives empty results when it is read, so lookups can be chained
// without checks.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& n, std::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) out.push_back(c);
  }
  return out;
}

std::string XsiType(const pugi::xml_node& n) {
  // The schema-instance prefix varies between servers ("xsi", "XMLSchema-instance"); a plain
  // "type" attribute is a reference's own type, not a schema type.
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    // Any prefix is accepted and the first attribute ending in ":type" wins; a bare "type"
    // attribute never matches.
    if (!name.ends_with(":type")) continue;
    std::string_view v = a.value();
    size_t colon = v.find(':');
    // The value's own prefix is dropped too: "vim25:InvalidLogin" gives "InvalidLogin".
    return std::string(colon == std::string_view::npos ? v : v.substr(colon + 1));
  }
  return "";
}

// Recurses over element children only. Text and CDATA pieces are joined into Text, and comments
// and processing instructions are dropped. Names keep their prefixes.
sorvicontracts::XMLElement ToElement(const pugi::xml_node& n) {
  sorvicontracts::XMLElement e;
  e.Name = n.name();
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    e.Attrs.push_back({a.name(), a.value()});
  }
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      e.Children.push_back(ToElement(c));
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      e.Text += c.value();
    }
  }
  return e;
}

std::string RefXML(std::string_view name, std::string_view type, std::string_view value) {
  // Only the type and the value are escaped; the element name goes in verbatim and must be a plain
  // name.
  return Sprintf("<%s type=\"%s\">%s</%s>", name, XMLEscape(type), XMLEscape(value), name);
}

std::string TextXML(std::string_view name, std::string_view text) {
  return Sprintf("<%s>%s</%s>", name, XMLEscape(text), name);
}

Soap::Soap(std::string sdk_url, httpclient::ClientOptions options)
    : url_(std::move(sdk_url)), http_(httpclient::NewClient(std::move(options))) {}

namespace {

bool HasDoctype(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return true;
  }
  return false;
}

}  // namespace

Result<Answer> Soap::Call(const Context& ctx, std::string_view method,
                          std::string_view inner) const {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
  // The method name is inserted unescaped, so it must be a plain element name.
  body += Sprintf("<%s xmlns=\"urn:vim25\">", method);
  body += inner;
  body += Sprintf("</%s></soapenv:Body></soapenv:Envelope>", method);
  // Only the method's name is logged: bodies may hold passwords.
  applogger::FromContextOrDiscard(ctx).Debug("vSphere call", "method", std::string(method));
  httpclient::Request req{"POST",
                          url_,
                          {{"Content-Type", "text/xml; charset=\"utf-8\""},
                           {"SOAPAction", "\"urn:vim25/6.5\""}},
                          std::move(body)};
  auto resp = http_->Do(ctx, req);
  // A transport failure is returned as it is, before any parsing.
  if (!resp) return resp.error();

  auto doc = std::make_shared<pugi::xml_document>();
  // The doctype is read only to refuse it; entities are never expanded by pugixml.
  pugi::xml_parse_result parsed = doc->load_buffer(
      resp->body.data(), resp->body.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed || HasDoctype(*doc)) {
    // An unreadable answer with a non-200 status is reported by its status and at most its first
    // 200 bytes.
    if (resp->status_code != 200) {
      return Errorf("%s: %d %s", method, resp->status_code,
                    resp->body.substr(0, std::min<size_t>(resp->body.size(), 200)));
    }
    if (parsed) return Errorf("%s: SOAP answer with a document type declaration", method);
    return Errorf("%s: unreadable SOAP answer: %s", method, parsed.description());
  }
  pugi::xml_node env = doc->document_element();
  pugi::xml_node soap_body = Child(env, "Body");
  pugi::xml_node first;
  // The first element child is taken, so whitespace text between tags is ignored. An empty or
  // missing Body leaves `first` empty.
  for (pugi::xml_node c = soap_body.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      first = c;
      break;
    }
  }
  // Faults are checked before the status because SOAP 1.1 sends them with HTTP 500; checking the
  // status first would lose the fault's text and type.
  if (first && LocalName(first) == "Fault") {
    std::string fault_string = Child(first, "faultstring").text().get();
    std::string fault_type;
    pugi::xml_node detail = Child(first, "detail");
    for (pugi::xml_node c = detail.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      fault_type = XsiType(c);
      // Without an xsi type, the element name stands in with a "Fault" suffix removed
      // ("InvalidLoginFault" gives "InvalidLogin"). Only the first element in detail is read.
      if (fault_type.empty()) {
        std::string_view n = LocalName(c);
        if (n.ends_with("Fault")) n.remove_suffix(5);
        fault_type = std::string(n);
      }
      break;
    }
    return Error(std::make_shared<SoapFault>(std::move(fault_string), std::move(fault_type)));
  }
  if (resp->status_code != 200) {
    return Errorf("%s: %d %s", method, resp->status_code,
                  resp->body.substr(0, std::min<size_t>(resp->body.size(), 200)));
  }
  // A 200 answer whose Body holds no element is an error, so callers can rely on `response` being
  // set.
  if (!first) return Errorf("%s: SOAP answer without a body", method);
  // The shared document keeps `first` valid, because pugixml nodes are only handles into their
  // document.
  return Answer{std::move(doc), first};
}

}  // namespace kavet::vsphere::internal
