// The SOAP transport of the vSphere client: one envelope per call over the project's HTTP
// client, which holds the session cookie. Responses are size-capped and parsed by pugixml
// with DTDs refused; a SOAP fault becomes a SoapFault error. Request bodies are never logged
// (the Login body holds the password). Only the vSphere client's .cpp files include this
// header. Thread safety: Call may run from many threads at once.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/vcenter/client/client.h"
#include "shared/httpclient/httpclient.h"
#include "sorvicontracts/vspherevmdata.h"

namespace kavet::vsphere::internal {

// The most bytes one SOAP answer may have: whole-record retrievals of large batches stay far
// below it, and a misbehaving server cannot exhaust memory.
inline constexpr size_t kMaxResponseBytes = size_t{256} << 20;

// A SOAP fault of the API. Its text is "ServerFaultCode: <faultstring>"; FaultType is the
// vSphere fault type named in the fault's detail ("InvalidLogin", "InvalidState"), empty when
// there is none.
class SoapFault : public ErrorNode {
 public:
  SoapFault(std::string fault_string, std::string fault_type)
      : FaultString(std::move(fault_string)), FaultType(std::move(fault_type)) {}
  std::string Message() const override { return "ServerFaultCode: " + FaultString; }

  const std::string FaultString;
  const std::string FaultType;
};

// Escapes text for an XML element or attribute.
std::string XMLEscape(std::string_view s);

// The local name of an element (without its namespace prefix).
std::string_view LocalName(const pugi::xml_node& n);
// The first child element with that local name (an empty node when none).
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local);
// Every child element with that local name.
std::vector<pugi::xml_node> Children(const pugi::xml_node& n, std::string_view local);
// The xsi:type attribute's value without its prefix.
std::string XsiType(const pugi::xml_node& n);

// A parsed answer: the document and its response element (the Body's first child).
struct Answer {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node response;
  // The "returnval" children of the response.
  std::vector<pugi::xml_node> Returnvals() const { return Children(response, "returnval"); }
  pugi::xml_node Returnval() const { return Child(response, "returnval"); }
};

// The element tree of a node (names, attributes and text as they are written).
sorvicontracts::XMLElement ToElement(const pugi::xml_node& n);

class Soap {
 public:
  // `sdk_url` is the endpoint's address without user information.
  Soap(std::string sdk_url, httpclient::ClientOptions options);

  // Sends <method xmlns="urn:vim25">inner</method> and returns the parsed answer; HTTP
  // failures, faults and unreadable answers are errors.
  Result<Answer> Call(const Context& ctx, std::string_view method, std::string_view inner) const;

  const std::string& URL() const { return url_; }
  httpclient::Client& HTTP() const { return *http_; }

 private:
  std::string url_;
  std::unique_ptr<httpclient::Client> http_;
};

// "<name type=\"T\">V</name>"
std::string RefXML(std::string_view name, std::string_view type, std::string_view value);
// "<name>escaped text</name>"
std::string TextXML(std::string_view name, std::string_view text);

}  // namespace kavet::vsphere::internal

namespace kavet::vsphere {

// What the server sent when the session was made.
struct Client::ServiceContent {
  ManagedObjectReference rootFolder, propertyCollector, viewManager, setting, sessionManager,
      perfManager, searchIndex, guestOperationsManager;
  sorvicontracts::XMLElement about;
};

}  // namespace kavet::vsphere
