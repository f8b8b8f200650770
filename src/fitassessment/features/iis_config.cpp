/*
 * Turns an IIS applicationHost configuration into IISAppsConfiguration. The text is loaded through
 * LoadGuestXML under the IIS size cap, then each system.applicationHost element under the root is
 * walked. Site elements become sites with their applications, virtual directories and bindings,
 * and "add" elements become application pools. Default elements fill single default records.
 * Elements with other names are skipped, and a missing attribute leaves its field at its default
 * value.
 */
#include "fitassessment/features/iis_config.h"

#include <pugixml.hpp>

#include <cstring>

#include "base/format.h"
#include "fitassessment/features/guest_xml.h"

namespace kavet::features {
namespace {

// Exact, case-sensitive element names only; text, comment and other node types never match.
bool Named(const pugi::xml_node& n, const char* name) {
  return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
}

// A present attribute replaces the field, a missing one leaves it.
void Attr(const pugi::xml_node& n, const char* name, std::string& field) {
  // An attribute that is present but empty still replaces the field with an empty string.
  if (pugi::xml_attribute a = n.attribute(name)) field = a.value();
}
template <class Tag>
void Attr(const pugi::xml_node& n, const char* name, Text<Tag>& field) {
  if (pugi::xml_attribute a = n.attribute(name)) field = Text<Tag>(a.value());
}

void FillVirtualDirectory(const pugi::xml_node& n, IISVirtualDirectory& d) {
  Attr(n, "path", d.Path);
  Attr(n, "physicalPath", d.PhysicalPath);
}

void FillApplication(const pugi::xml_node& n, IISApplication& a) {
  Attr(n, "path", a.Path);
  Attr(n, "applicationPool", a.ApplicationPool);
  for (const pugi::xml_node& c : n.children()) {
    // Each match appends a default record and fills it in place.
    if (Named(c, "virtualDirectory")) FillVirtualDirectory(c, a.VirtualDirectories.emplace_back());
  }
}

void FillBinding(const pugi::xml_node& n, IISBinding& b) {
  Attr(n, "protocol", b.Protocol);
  Attr(n, "bindingInformation", b.BindingInformation);
}

void FillSite(const pugi::xml_node& n, IISSite& s) {
  Attr(n, "name", s.Name);
  for (const pugi::xml_node& c : n.children()) {
    if (Named(c, "application")) {
      FillApplication(c, s.Applications.emplace_back());
    } else if (Named(c, "bindings")) {
      for (const pugi::xml_node& b : c.children()) {
        if (Named(b, "binding")) FillBinding(b, s.Bindings.emplace_back());
      }
    } else if (Named(c, "applicationDefaults")) {
      // Repeated default elements fill the same record: later attributes overwrite earlier ones,
      // and missing ones leave them.
      FillApplication(c, s.ApplicationDefaults);
    }
  }
}

void FillPool(const pugi::xml_node& n, IISApplicationPool& p) {
  Attr(n, "name", p.Name);
  for (const pugi::xml_node& c : n.children()) {
    // Only identityType is read from processModel.
    if (Named(c, "processModel")) Attr(c, "identityType", p.ProcessModel.IdentityType);
  }
}

void FillApplicationHost(const pugi::xml_node& n, IISApplicationHost& h) {
  for (const pugi::xml_node& c : n.children()) {
    if (Named(c, "sites")) {
      for (const pugi::xml_node& s : c.children()) {
        if (Named(s, "site")) FillSite(s, h.Sites.emplace_back());
        else if (Named(s, "applicationDefaults")) FillApplication(s, h.ApplicationDefaults);
      }
    } else if (Named(c, "applicationPools")) {
      for (const pugi::xml_node& p : c.children()) {
        // Pools are the "add" elements; the defaults element fills ApplicationPoolDefaults
        // instead.
        if (Named(p, "add")) FillPool(p, h.ApplicationPools.emplace_back());
        else if (Named(p, "applicationPoolDefaults")) FillPool(p, h.ApplicationPoolDefaults);
      }
    }
  }
}

}  // namespace

Result<IISAppsConfiguration> ParseIISAppsConfiguration(std::string_view xml) {
  pugi::xml_document doc;
  if (Status st = LoadGuestXML(doc, xml, kMaxIISConfigurationBytes); !st) return st.error();
  pugi::xml_node root = doc.document_element();
  if (!root) return NewError("EOF");
  IISAppsConfiguration out;
  // The root's own name is not checked; several system.applicationHost elements all append into
  // the same ApplicationHost.
  for (const pugi::xml_node& c : root.children()) {
    if (Named(c, "system.applicationHost")) FillApplicationHost(c, out.ApplicationHost);
  }
  return out;
}

}  // namespace kavet::features
