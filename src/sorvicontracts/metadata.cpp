/*
 * Gives VSphereMetadata its JSON hooks by copying it to and from a private stored-form struct, and
 * defines each record's Accept. The stored form holds the address list as a plain vector, so the
 * "omitempty" tag can leave "ipAddresses" out when the list is empty. Each Accept forwards to the
 * single visitor operation for its record's kind.
 */
#include "sorvicontracts/metadata.h"

namespace kavet::sorvicontracts {
namespace {

// VSphereMetadata's stored form, with the address list as a plain list so that omitempty
// applies to it.
struct VSphereMetadataJSON {
  std::string MORef;
  features::VersionRef VCVersion;
  features::VersionRef ESXVersion;
  std::string VSphereStoragePath;
  std::string FullPath;
  std::string VCUUID;
  bool GuestToolsInstalled = false;
  std::vector<net::IP> IPAddresses;
  std::string VCHost;
};
KAVET_JSON_FIELDS(VSphereMetadataJSON, (MORef, "moRef"), (VCVersion, "vcVersion"),
                  (ESXVersion, "esxVersion"), (VSphereStoragePath, "vsphereStoragePath"),
                  (FullPath, "fullPath"), (VCUUID, "vcUuid"),
                  (GuestToolsInstalled, "guestToolsInstalled"),
                  (IPAddresses, "ipAddresses,omitempty"), (VCHost, "vcHost"))

VSphereMetadataJSON ToStoredForm(const VSphereMetadata& m) {
  // This is aggregate initialization, so the values must follow VSphereMetadataJSON's member
  // order. The collection's Rep() fills the plain address list.
  return {m.MORef,    m.VCVersion, m.ESXVersion,          m.VSphereStoragePath,
          m.FullPath, m.VCUUID,    m.GuestToolsInstalled, m.IPAddresses.Rep(),
          m.VCHost};
}

}  // namespace

void EncodeJSON(JsonWriter& w, const VSphereMetadata& m) { w.Value(ToStoredForm(m)); }

Status DecodeJSON(JsonReader& r, VSphereMetadata& m) {
  // The stored form is seeded from m's current values, so any field the reader does not set keeps
  // its old value when copied back.
  VSphereMetadataJSON j = ToStoredForm(m);
  // The fields are copied back whatever Read returns, so on a failing status m holds whatever was
  // decoded up to that point.
  Status st = r.Read(j);
  m.MORef = std::move(j.MORef);
  m.VCVersion = std::move(j.VCVersion);
  m.ESXVersion = std::move(j.ESXVersion);
  m.VSphereStoragePath = std::move(j.VSphereStoragePath);
  m.FullPath = std::move(j.FullPath);
  m.VCUUID = std::move(j.VCUUID);
  m.GuestToolsInstalled = j.GuestToolsInstalled;
  // Wraps the decoded plain list back into the collection type that VSphereMetadata exposes.
  m.IPAddresses = features::IPAddressesCollection(std::move(j.IPAddresses));
  m.VCHost = std::move(j.VCHost);
  return st;
}

// Each Accept makes exactly one call: the visitor operation named after the record's kind, with
// the record itself as the argument.
void VMMetadata::Accept(MetadataVisitor& v) const { v.VisitVM(*this); }
void VCMetadata::Accept(MetadataVisitor& v) const { v.VisitVCenter(*this); }
void ESXMetadata::Accept(MetadataVisitor& v) const { v.VisitESX(*this); }
void IISSiteMetadata::Accept(MetadataVisitor& v) const { v.VisitIISSite(*this); }
void IISAppMetadata::Accept(MetadataVisitor& v) const { v.VisitIISApp(*this); }
void TomcatServerMetadata::Accept(MetadataVisitor& v) const { v.VisitTomcatServer(*this); }
void TomcatAppMetadata::Accept(MetadataVisitor& v) const { v.VisitTomcatApp(*this); }
void JBossServerMetadata::Accept(MetadataVisitor& v) const { v.VisitJBossServer(*this); }
void JBossAppMetadata::Accept(MetadataVisitor& v) const { v.VisitJBossApp(*this); }
void WebSphereAppServerMetadata::Accept(MetadataVisitor& v) const {
  v.VisitWebSphereAppServer(*this);
}
void ApacheServerMetadata::Accept(MetadataVisitor& v) const { v.VisitApacheServer(*this); }
void ApacheVirtualHostMetadata::Accept(MetadataVisitor& v) const {
  v.VisitApacheVirtualHost(*this);
}
void WordPressSiteMetadata::Accept(MetadataVisitor& v) const { v.VisitWordPressSite(*this); }
void InstalledSoftwareMetadata::Accept(MetadataVisitor& v) const {
  v.VisitInstalledSoftware(*this);
}

}  // namespace kavet::sorvicontracts
