/*
 * Turns one archive's IIS collection into parsed items: one per site and one per application, with
 * each application linked to its site. iisFeatureExtractor parses the archive and requires the
 * installed marker. It then reads applicationHost.config into the apps configuration and builds
 * features for each site and each application. The application pool comes from a three-level
 * fallback chain. Web.config copies and path information come from the two YAML summaries through
 * iisSummaries, which decodes each summary at most once per extraction and keeps each copy. A
 * failing feature stays as the error of its entry, while a failure to build an item ends the whole
 * extraction.
 */
#include "featureextractors/powershell/iis.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/powershell/guest_yaml.h"
#include "featureextractors/powershell/providers.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/guest_xml.h"

namespace kavet::featureextractors::powershell {

using features::IISApplication;
using features::IISAppsConfiguration;
using features::IISSite;

namespace {

constexpr std::string_view kIISInstalled = "iis/installed";
constexpr std::string_view kApplicationHostConfig = "iis/configs/applicationHost.config";
constexpr std::string_view kVirtualDirectoriesYML = "iis/sites/virtualDirectories.yml";
constexpr std::string_view kVirtualDirectoryConfigMapYML =
    "iis/sites/virtualDirectoryConfigMap.yml";
constexpr std::string_view kSitesFolder = "iis/sites/";

constexpr std::string_view kCollectorEvidence = "Discovered by Windows guest collector";
constexpr std::string_view kSiteNameEvidence =
    "applicationHost.config>system.applicationHost>sites>site:name";
constexpr std::string_view kAppPathEvidence =
    "applicationHost.config>system.applicationHost>sites>site>application:path";
constexpr std::string_view kVirtDirsEvidence =
    "applicationHost.config>system.applicationHost>sites>site>application>virtualDirectories";
constexpr std::string_view kAppPoolEvidence =
    "applicationHost.config>system.applicationHost>sites>site>application:applicationPool";
constexpr std::string_view kSiteDefaultsPoolEvidence =
    "applicationHost.config>system.applicationHost>sites>site>applicationDefaults:applicationPool";
constexpr std::string_view kServerDefaultsPoolEvidence =
    "applicationHost.config>system.applicationHost>sites>applicationDefaults:applicationPool";

// Only element nodes match, so comments, text or processing instructions with the same name are
// ignored.
bool named(const pugi::xml_node& n, std::string_view name) {
  return n.type() == pugi::node_element && name == n.name();
}

// Wraps a provider result as one map entry: the feature with an empty error, or no feature with
// the error, so a failure stays under its own ID.
dataitem::FeatureOrErrorMap::mapped_type entry(Result<features::FeaturePtr> f) {
  if (f) return dataitem::NewFeaturesOrError(std::move(*f), Error());
  return dataitem::NewFeaturesOrError(nullptr, f.error());
}

// What the applications of one archive share, decoded at most once per extraction: the two
// YAML summaries and each web.config copy. A guest can list many applications over the same
// large files; without this the work would grow with their product.
class iisSummaries {
 public:
  explicit iisSummaries(const archive& files) : files_(files) {}

  // The first call reads and decodes; the result is stored whether it succeeded or not. A missing
  // or refused file is then reported for every application without being read again.
  const Result<std::map<std::string, std::string>>& ConfigMap() {
    if (!configMap_) {
      Result<std::string> text = findAndReadTextFile(files_, kVirtualDirectoryConfigMapYML,
                                                     features::kIISVirtDirWebConfigs);
      configMap_ = text ? decodeYAMLTextMap(*text)
                        : Result<std::map<std::string, std::string>>(std::unexpected(text.error()));
    }
    return *configMap_;
  }

  const Result<pathsInfo>& Paths() {
    if (!paths_) {
      Result<std::string> text =
          findAndReadTextFile(files_, kVirtualDirectoriesYML, features::kIISVirtDirPathInfos);
      paths_ = text ? decodePathsInfo(*text) : Result<pathsInfo>(std::unexpected(text.error()));
    }
    return *paths_;
  }

  // The decoded copy, or the error of its map entry. The name comes from the guest and is only
  // a key of the archive's in-memory map: "..\x" names no entry.
  const Result<webConfig>& Copy(const std::string& copyName) {
    auto it = copies_.find(copyName);
    if (it == copies_.end()) it = copies_.emplace(copyName, readCopy(copyName)).first;
    return it->second;
  }

 private:
  // A collection error recorded for the path, if any, is returned in place of the generic
  // missing-file message.
  Result<webConfig> readCopy(const std::string& copyName) const {
    const std::string path = std::string(kSitesFolder) + copyName;
    const archiveFile* f = findFile(files_, path);
    if (f == nullptr) {
      if (Status ce = collectionError(files_, path); !ce) return ce.error();
      return Errorf("missing config file %q", path);
    }
    Result<std::string> text = readTextFile(*f);
    if (!text) return text.error();
    Result<webConfig> wc = parseWebConfig(*text);
    if (!wc) return Errorf("parsing %q: %v", path, wc.error());
    return wc;
  }

  // A reference: the cache must not outlive the archive it was built from.
  const archive& files_;
  std::optional<Result<std::map<std::string, std::string>>> configMap_;
  std::optional<Result<pathsInfo>> paths_;
  std::map<std::string, Result<webConfig>> copies_;
};

// A missing or bad config map fails the whole feature. Directories whose physical path has no copy
// in the map are left out rather than marked failed. Each listed one maps to the copy's AspNetCore
// flag or to its read or parse error. A repeated physical path keeps the last entry.
Result<features::FeaturePtr> webConfigsOf(iisSummaries& sums, const IISApplication& app) {
  const Result<std::map<std::string, std::string>>& copies = sums.ConfigMap();
  if (!copies) return copies.error();
  auto out = features::IISWebConfigs::Empty();
  for (const features::IISVirtualDirectory& vd : app.VirtualDirectories) {
    auto it = copies->find(vd.PhysicalPath);
    if (it == copies->end()) continue;
    features::ValueOrError<features::IISWebConfig> entry;
    const Result<webConfig>& wc = sums.Copy(it->second);
    if (wc) {
      features::IISWebConfig v;
      v.Path = webConfigPath(vd.PhysicalPath);
      v.IsAspNetCore = wc->AspNetCore;
      entry = features::ValueOrError<features::IISWebConfig>(std::move(v), Error());
    } else {
      entry = features::ValueOrError<features::IISWebConfig>({}, wc.error());
    }
    out.insert_or_assign(features::PhysicalPath(vd.PhysicalPath), std::move(entry));
  }
  return newFeature(std::move(out), std::string(kCollectorEvidence), 4);
}

// Unlike web configs, a directory absent from the summary gets an error entry under its path
// rather than being skipped.
Result<features::FeaturePtr> pathInfosOf(iisSummaries& sums, const IISApplication& app) {
  const Result<pathsInfo>& info = sums.Paths();
  if (!info) return info.error();
  using Entry = features::ValueOrError<std::optional<features::IISPathInfo>>;
  auto out = features::IISPathInfos::Empty();
  for (const features::IISVirtualDirectory& vd : app.VirtualDirectories) {
    auto it = info->Paths.find(vd.PhysicalPath);
    if (it == info->Paths.end()) {
      out.insert_or_assign(
          features::PhysicalPath(vd.PhysicalPath),
          Entry(std::nullopt,
                Errorf("no information about virtual directory with physical path %s found in "
                       "virtualDirectories.yml",
                       vd.PhysicalPath)));
      continue;
    }
    features::IISPathInfo v;
    v.Path = vd.PhysicalPath;
    v.Exists = it->second.Exists;
    v.IsUNC = it->second.IsUNC;
    out.insert_or_assign(features::PhysicalPath(vd.PhysicalPath), Entry(std::move(v), Error()));
  }
  return newFeature(std::move(out), std::string(kCollectorEvidence), 4);
}

Result<dataitem::ParsedDataItemPtr> extractSitePDI(const dataitem::RawDataItem& rdi,
                                                   const IISSite& site) {
  dataitem::FeatureOrErrorMap m;
  m.emplace(std::string(features::kIISSiteName),
            entry(newFeature(site.Name, std::string(kSiteNameEvidence), 5)));
  return dataitem::NewParsedDataItem(rdi, dataitem::kPDTIISSite, std::move(m));
}

// Five features per application. The name-based ones carry confidence 5 and the summary-based ones
// 4, each failure kept in its own entry.
Result<dataitem::ParsedDataItemPtr> extractAppPDI(const IISApplication& app, iisSummaries& sums,
                                                  const dataitem::RawDataItem& rdi,
                                                  const IISAppsConfiguration& cfg,
                                                  const IISSite& site) {
  dataitem::FeatureOrErrorMap m;
  m.emplace(std::string(features::kIISAppPath),
            entry(newFeature(app.Path, std::string(kAppPathEvidence), 5)));
  m.emplace(
      std::string(features::kIISVirtDirs),
      entry(newFeature(features::ListOf<features::IISVirtualDirectory>(app.VirtualDirectories),
                       std::string(kVirtDirsEvidence), 5)));
  m.emplace(std::string(features::kIISAppApplicationPool),
            entry(appApplicationPool(app, cfg, site)));
  m.emplace(std::string(features::kIISVirtDirWebConfigs), entry(webConfigsOf(sums, app)));
  m.emplace(std::string(features::kIISVirtDirPathInfos), entry(pathInfosOf(sums, app)));
  return dataitem::NewParsedDataItem(rdi, dataitem::kPDTIISApp, std::move(m));
}

}  // namespace

// Joins with "/" for CleanSlashPath, then turns every "/" into "\", so "C:\inetpub\wwwroot" gives
// "C:\inetpub\wwwroot\web.config"; an empty path gives just "web.config".
std::string webConfigPath(std::string_view physicalPath) {
  std::string joined = physicalPath.empty()
                           ? std::string("web.config")
                           : CleanSlashPath(std::string(physicalPath) + "/web.config");
  for (char& c : joined) {
    if (c == '/') c = '\\';
  }
  return joined;
}

Result<IISAppsConfiguration> parseIISApplicationHost(std::string_view text) {
  Result<IISAppsConfiguration> cfg = features::ParseIISAppsConfiguration(text);
  // %w keeps the parser's error as the cause under the added context.
  if (!cfg) return Errorf("parsing iis/applicationHost.config: %w", cfg.error());
  return cfg;
}

Result<IISAppsConfiguration> extractAppsConfiguration(const archive& files) {
  if (const archiveFile* f = findFile(files, kApplicationHostConfig)) {
    Result<std::string> text = readTextFile(*f);
    if (!text) return text.error();
    return parseIISApplicationHost(*text);
  }
  // A recorded collection error for the file wins over the message about shared configuration.
  if (Status ce = collectionError(files, kApplicationHostConfig); !ce) return ce.error();
  return NewError(
      "failed to locate Windows IIS configuration, ensure shared configuration is disabled for "
      "Windows IIS");
}

// Looks only at aspNetCore elements under system.webServer inside location children of the root. A
// document with no root element gives the error "EOF".
Result<webConfig> parseWebConfig(std::string_view text) {
  pugi::xml_document doc;
  if (Status st = features::LoadGuestXML(doc, text); !st) return st.error();
  const pugi::xml_node root = doc.document_element();
  if (!root) return NewError("EOF");
  webConfig out;
  for (const pugi::xml_node& loc : root.children()) {
    if (!named(loc, "location")) continue;
    for (const pugi::xml_node& ws : loc.children()) {
      if (!named(ws, "system.webServer")) continue;
      for (const pugi::xml_node& a : ws.children()) {
        if (named(a, "aspNetCore")) out.AspNetCore = true;
      }
    }
  }
  return out;
}

// Takes the first non-empty pool name of the application, then the site defaults, then the server
// defaults, and the evidence names that level. If the application's name is empty and the site
// default is "Pool1", the result is "Pool1" with the site evidence. The pool must then be listed,
// and an empty identity type falls back to the pool defaults.
Result<features::FeaturePtr> appApplicationPool(const IISApplication& app,
                                                const IISAppsConfiguration& cfg,
                                                const IISSite& site) {
  const std::pair<const std::string*, std::string_view> chain[] = {
      {&app.ApplicationPool, kAppPoolEvidence},
      {&site.ApplicationDefaults.ApplicationPool, kSiteDefaultsPoolEvidence},
      {&cfg.ApplicationHost.ApplicationDefaults.ApplicationPool, kServerDefaultsPoolEvidence},
  };
  const std::string* name = nullptr;
  std::string_view evidence;
  for (const auto& [candidate, ev] : chain) {
    if (!candidate->empty()) {
      name = candidate;
      evidence = ev;
      break;
    }
  }
  if (name == nullptr) return NewError("application pool not configured for app");
  for (const features::IISApplicationPool& pool : cfg.ApplicationHost.ApplicationPools) {
    if (pool.Name != *name) continue;
    features::IISApplicationPool v;
    v.Name = *name;
    v.ProcessModel.IdentityType =
        pool.ProcessModel.IdentityType.empty()
            ? cfg.ApplicationHost.ApplicationPoolDefaults.ProcessModel.IdentityType
            : pool.ProcessModel.IdentityType;
    return newFeature(std::move(v), std::string(evidence), 5);
  }
  return Errorf("could not find application pool named %q", *name);
}

// These standalone forms build a fresh cache per call, so nothing is shared between calls.
Result<features::FeaturePtr> webConfigs(const archive& files, const IISApplication& app) {
  iisSummaries sums(files);
  return webConfigsOf(sums, app);
}

Result<features::FeaturePtr> pathInfos(const archive& files, const IISApplication& app) {
  iisSummaries sums(files);
  return pathInfosOf(sums, app);
}

// One iisSummaries serves every site and application, so the summaries and each copy are decoded
// once per archive.
Status iisFeatureExtractor(const Context&, const dataitem::RawDataItem& rdi,
                           ExtractionResult& result) {
  std::string_view data(reinterpret_cast<const char*>(rdi.Data.data()), rdi.Data.size());
  Result<archive> files = parseWDTArchive(data);
  if (!files) return files.error();
  // Without the installed marker no items are added, and the result is whatever collectionError
  // reports for the marker.
  if (findFile(*files, kIISInstalled) == nullptr) return collectionError(*files, kIISInstalled);
  Result<IISAppsConfiguration> cfg = extractAppsConfiguration(*files);
  if (!cfg) return cfg.error();
  iisSummaries sums(*files);
  for (const IISSite& site : cfg->ApplicationHost.Sites) {
    Result<dataitem::ParsedDataItemPtr> sitePDI = extractSitePDI(rdi, site);
    if (!sitePDI) return sitePDI.error();
    result.AddPDI(*sitePDI);
    // Each site gets its VM-of-site relation right after being added, before any of its
    // applications.
    result.AddSelfRDIRelation(dataitem::kVMOfIISSite);
    for (const IISApplication& app : site.Applications) {
      Result<dataitem::ParsedDataItemPtr> appPDI = extractAppPDI(app, sums, rdi, *cfg, site);
      // Any application that fails to build ends the extraction, with the items added so far
      // already in result.
      if (!appPDI) return appPDI.error();
      result.AddPDI(*appPDI);
      result.AddPDIRelation(
          dataitem::NewParsedDataItemRelation(*sitePDI, *appPDI, dataitem::kIISSiteOfIISApp));
    }
  }
  return Ok();
}

void RegisterIIS() {
  // Registers under the IIS slot of GuestWindows.
  RegisterFeatureExtractor(dataitem::kGuestWindows, guestwindows::kIIS, iisFeatureExtractor);
}

}  // namespace kavet::featureextractors::powershell
