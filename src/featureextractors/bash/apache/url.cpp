/*
 * Renders the ApacheServer, ApacheVirtualHost and WordPressSite asset URLs as text, gives the
 * field-less WordPress part its JSON read and write, and enters all three kinds in the asset URL
 * registry once per process.
 */
#include "featureextractors/bash/apache/url.h"

#include <mutex>

#include "base/format.h"

namespace kavet::featureextractors::bash {

std::string ApacheServerURL::String() const {
  return Sprintf("%s://?basePath=%s", Scheme(), BasePath);
}

std::string ApacheVirtualHostURL::String() const {
  return Sprintf("%s://?DocumentRoot=%s,Address=%s,SSLEnabled=%t", Scheme(), DocumentRoot, Address,
                 SSLEnabled);
}

std::string WordPressSiteURL::String() const { return Sprintf("%s://", Scheme()); }

void WordPressSiteURL::EncodeJSONPart(JsonWriter& w) const {
  w.BeginObject();
  w.EndObject();
}

Status WordPressSiteURL::DecodeJSONPart(std::string_view json) {
  JsonReader r(json);
  // Anything but an object is a type mismatch, unless the reader has already failed. An object
  // with any content is skipped whole, since this part has no fields to fill.
  if (r.Peek() != JsonKind::kObject && !r.Err()) {
    r.Mismatch(fmtinternal::TypeName<WordPressSiteURL>());
  } else {
    r.Skip();
  }
  if (r.Err()) return r.Err();
  // A valid object followed by more input is still rejected.
  if (!r.AtEnd()) return NewError("invalid character after top-level value");
  return Ok();
}

void RegisterApacheURLs() {
  // The once_flag makes later calls do nothing, so the three kinds are never registered twice.
  static std::once_flag once;
  std::call_once(once, [] {
    asseturl::RegisterURL<ApacheServerURL>();
    asseturl::RegisterURL<ApacheVirtualHostURL>();
    asseturl::RegisterURL<WordPressSiteURL>();
  });
}

}  // namespace kavet::featureextractors::bash
