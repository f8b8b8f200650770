/*
 * Turns the file map of a guest archive into one parsed item per installation found. For each
 * profile folder in turn, addProfile walks the numbered directories and builds a feature map with
 * the path, the profile name and a version, read by that profile's parser and then normalised.
 * FeatureExtractor wraps each map in a parsed item whose URL gets a part holding the installation
 * path, and records the VM relation for it. Register enters the URL kind once, and no state is
 * shared between calls.
 */
#include "featureextractors/bash/websphere/websphere.h"

#include <mutex>
#include <pugixml.hpp>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/guest_xml.h"
#include "fitassessment/features/types.h"
#include "util/semver/version.h"

namespace kavet::featureextractors::websphere {

using features::Feature;
using features::FeaturePtr;
using Files = tarfiles::FileMap;

namespace {

// Every feature made here has confidence 5, and Evidence is left at its default, which the tests
// expect to be empty.
FeaturePtr newFeature(features::AnyValue value) {
  auto f = std::make_shared<Feature>();
  f->Value = std::move(value);
  f->Confidence = 5;
  return f;
}

// A failed feature is stored as that feature's error, so one bad value never fails the whole item.
void put(dataitem::FeatureOrErrorMap& m, std::string_view id, Result<FeaturePtr> f) {
  m.emplace(features::FeatureID(id), f ? dataitem::NewFeaturesOrError(std::move(*f), Error())
                                       : dataitem::NewFeaturesOrError(nullptr, f.error()));
}

Result<FeaturePtr> provideWebSphereVersion(std::string_view text) {
  Result<semver::Version> v = semver::NewVersion(text);
  if (!v) return v.error();
  return newFeature(features::VersionRef(std::move(*v)));
}

using VersionParser = Result<std::string> (*)(std::string_view);

// A missing version file becomes the data-missing error for the version feature; a parser error
// passes through unchanged.
Result<FeaturePtr> provideVersion(const std::string& versionFile, const Files& files,
                                  VersionParser parse) {
  auto it = files.find(versionFile);
  if (it == files.end()) return features::NewErrorFeatureDataMissing(features::kWebSphereVersion);
  Result<std::string> text = parse(it->second);
  if (!text) return text.error();
  return provideWebSphereVersion(*text);
}

// Drops any namespace prefix, so "x:product" compares as "product".
std::string_view localName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Appends the maps of one profile's installations N = 0, 1, ... up to the first missing one.
void addProfile(const Files& files, std::string_view folder, std::string_view profile,
                VersionParser parse, std::vector<dataitem::FeatureOrErrorMap>& out) {
  // The loop stops at the first N without an installation-path, so a directory holding only a
  // version file also ends the sequence.
  for (int n = 0;; ++n) {
    const std::string dir = Sprintf("./websphere/%s/%d/", folder, n);
    auto path = files.find(dir + "installation-path");
    if (path == files.end()) return;
    dataitem::FeatureOrErrorMap m;
    put(m, features::kWebSphereInstallationPath, newFeature(path->second.str()));
    put(m, features::kWebSphereInstallationProfile, newFeature(std::string(profile)));
    put(m, features::kWebSphereVersion, provideVersion(dir + "version", files, parse));
    out.push_back(std::move(m));
  }
}

}  // namespace

// A single colon with no "//", and the path inserted without escaping, so spaces, "&", "=" and
// line feeds stay as they are.
std::string URL::String() const { return Sprintf("%s:?basePath=%s", Scheme(), BasePath); }

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { asseturl::RegisterURL<URL>(); });
}

Result<std::string> parseLibertyVersion(std::string_view text) {
  constexpr std::string_view kKey = "com.ibm.websphere.productVersion=";
  size_t start = 0;
  for (;;) {
    // On the last line end is npos, so substr runs to the end of the text; trimming removes the
    // indentation and any carriage return.
    size_t end = text.find('\n', start);
    std::string_view line = TrimSpace(text.substr(start, end - start));
    if (line.starts_with(kKey)) return std::string(TrimSpace(line.substr(kKey.size())));
    // Stop only after the final segment has also been checked, so a key on a last line with no
    // line feed is still found.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Errorf("failed to parse version: %q", text);
}

Result<std::string> parseTraditionalVersion(std::string_view xml) {
  // The size is checked before the parser ever sees the text.
  if (xml.size() > kMaxVersionXMLBytes) {
    return Errorf("version file of %d bytes exceeds the limit of %d bytes", xml.size(),
                  kMaxVersionXMLBytes);
  }
  pugi::xml_document doc;
  // No DOCTYPE node and no entities beyond the predefined and numeric ones; blank text is kept,
  // since the version is used as written.
  const unsigned options =
      features::kGuestXMLParseOptions | pugi::parse_cdata | pugi::parse_ws_pcdata;
  pugi::xml_parse_result res =
      doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  // Empty input has no root element, which is reported as "EOF".
  if (res.status == pugi::status_no_document_element) return NewError("EOF");
  if (!res) {
    return Errorf("XML syntax error at offset %d: %s", static_cast<int64_t>(res.offset),
                  res.description());
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return NewError("EOF");
  if (localName(root.name()) != "product") {
    return Errorf("expected element type <product> but have <%s>", localName(root.name()));
  }
  // A repeated element replaces the earlier one; only its own character data counts.
  std::string version;
  // Each matching child clears what came before it, so the last version element wins; comments and
  // nested elements add nothing.
  for (const pugi::xml_node& c : root.children()) {
    if (c.type() != pugi::node_element || localName(c.name()) != "version") continue;
    version.clear();
    for (const pugi::xml_node& t : c.children()) {
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) version += t.value();
    }
  }
  return version;
}

std::vector<dataitem::FeatureOrErrorMap> featureOrErrorMaps(const Files& files) {
  std::vector<dataitem::FeatureOrErrorMap> out;
  // Liberty maps go first, so the parsed items come out in that order.
  addProfile(files, "liberty", "Liberty", parseLibertyVersion, out);
  addProfile(files, "traditional", "Traditional", parseTraditionalVersion, out);
  return out;
}

Status FeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                        ExtractionResult& result) {
  std::shared_ptr<const bash::LinuxArchive> archive = bash::ArchiveOf(ctx, rdi);
  const Result<Files>& files = archive->Files;
  if (!files) return files.error();
  // A readable but empty archive is success with no items and no relation.
  if (files->empty()) return Ok();

  for (dataitem::FeatureOrErrorMap& m : featureOrErrorMaps(*files)) {
    std::string basePath;
    // basePath stays empty when the path feature is missing, failed or not text.
    if (auto it = m.find(features::kWebSphereInstallationPath); it != m.end()) {
      if (auto [f, err] = it->second->Get(); f) {
        if (const auto* p = f->Value.Get<std::string>()) basePath = *p;
      }
    }
    Result<dataitem::ParsedDataItemPtr> pdi =
        dataitem::NewParsedDataItem(rdi, dataitem::kPDTWebSphereAppServer, std::move(m));
    if (!pdi) return pdi.error();
    // The part is joined onto the raw item's URL when there is one, for example after an ssh part;
    // otherwise it becomes a new one-part URL.
    auto part = std::make_shared<URL>(std::move(basePath));
    (*pdi)->URL = rdi.URL ? rdi.URL->Join(part) : asseturl::NewMultiPartURL(part);
    result.AddPDI(std::move(*pdi));
    // This is called once per item, yet the tests see a single relation for several items; with no
    // installations it is never called.
    result.AddSelfRDIRelation(dataitem::kVMOfWebSphereAppServer);
  }
  return Ok();
}

}  // namespace kavet::featureextractors::websphere
