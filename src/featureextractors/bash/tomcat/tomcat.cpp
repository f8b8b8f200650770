/*
 * Turns each server record of the archive's single server-list artifact into a parsed data item
 * with table-driven features. It also adds one application item per listed application, related to
 * its server. Each provider yields a feature or an error, and put stores either outcome under its
 * ID, so one failing provider does not stop the rest. URLs are built by joining a server part onto
 * the raw item's URL and an application part onto the server item's URL.
 */
#include "featureextractors/bash/tomcat/tomcat.h"

#include <memory>
#include <utility>

#include "base/format.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/bash/tomcat/url.h"
#include "fitassessment/features/feature_ids.h"
#include "util/semver/version.h"

namespace kavet::featureextractors::bash {

using features::FeatureID;
using features::TomcatServerInfo;

namespace {

// Stores either the feature with an empty error or a null feature with the error; insert_or_assign
// means a repeated ID keeps the last outcome.
void put(dataitem::FeatureOrErrorMap& m, std::string_view id, Result<FeaturePtr> f) {
  if (f) {
    m.insert_or_assign(FeatureID(id), dataitem::NewFeaturesOrError(std::move(*f), Error()));
  } else {
    m.insert_or_assign(FeatureID(id), dataitem::NewFeaturesOrError(nullptr, f.error()));
  }
}

Result<FeaturePtr> serverDir(const TomcatServerInfo& s) {
  Result<std::string> dir = s.GetServerDir();
  if (!dir) return dir.error();
  return newFeature(std::move(*dir), "", 5);
}

Result<FeaturePtr> process(const TomcatServerInfo& s) {
  // An absent process record is reported as missing data for its feature ID rather than as an
  // empty feature; serverConf below does the same.
  if (!s.PsInfo) return missingData(features::kTomcatProcess);
  return newFeature(*s.PsInfo, "", 5);
}

Result<FeaturePtr> version(const TomcatServerInfo& s) {
  // An empty version string is missing data; a non-empty one that does not parse as a semantic
  // version yields the parse error instead.
  if (s.TomcatVersion.empty()) return missingData(features::kTomcatVersion);
  Result<semver::Version> v = semver::NewVersion(s.TomcatVersion);
  if (!v) return v.error();
  return newFeature(features::VersionRef(std::move(*v)), "", 5);
}

Result<FeaturePtr> serverConf(const TomcatServerInfo& s) {
  if (!s.ServerConf) return missingData(features::kTomcatServerConf);
  return newFeature(*s.ServerConf, "", 5);
}

using serverProvider = Result<FeaturePtr> (*)(const TomcatServerInfo&);

// tomcatServerFPDispatchTable.
const std::map<FeatureID, serverProvider, std::less<>>& tomcatServerFPDispatchTable() {
  // Built once on first call. Being a std::map, iteration follows FeatureID order, not the order
  // listed here.
  static const std::map<FeatureID, serverProvider, std::less<>> table = {
      {FeatureID(features::kTomcatServerDir), serverDir},
      {FeatureID(features::kTomcatProcess), process},
      {FeatureID(features::kTomcatVersion), version},
      {FeatureID(features::kTomcatServerConf), serverConf},
  };
  return table;
}

dataitem::URLPtr joinURL(const dataitem::URLPtr& base,
                         std::shared_ptr<const asseturl::AssetURL> part) {
  // Without a base URL the part starts a new multi-part URL; otherwise it is joined onto the base.
  if (!base) return asseturl::NewMultiPartURL({std::move(part)});
  return base->Join(std::move(part));
}

Result<dataitem::ParsedDataItemPtr> extractTomcatServerPDI(const dataitem::RawDataItem& rdi,
                                                           const TomcatServerInfo& server,
                                                           const applogger::Logger& log) {
  // A missing server directory is only logged: the URL part gets an empty base path and the item
  // is still produced.
  Result<std::string> dir = server.GetServerDir();
  std::string basePath;
  if (dir) {
    basePath = std::move(*dir);
  } else {
    log.Error(
        dir.error(),
        "Could not extract server directory for tomcatServer, leaving base path blank in URL");
  }
  Result<dataitem::ParsedDataItemPtr> pdi =
      dataitem::NewParsedDataItem(rdi, dataitem::kPDTTomcatServer, tomcatServerFeatures(server));
  if (!pdi) return pdi.error();
  (*pdi)->URL = joinURL(rdi.URL, std::make_shared<TomcatServerURL>(std::move(basePath)));
  return pdi;
}

Result<dataitem::ParsedDataItemPtr> extractTomcatAppPDI(const dataitem::RawDataItem& rdi,
                                                        const dataitem::ParsedDataItem& serverPDI,
                                                        const std::string& appPath) {
  dataitem::FeatureOrErrorMap m;
  put(m, features::kTomcatAppPath, newFeature(appPath, "", 5));
  Result<dataitem::ParsedDataItemPtr> pdi =
      dataitem::NewParsedDataItem(rdi, dataitem::kPDTTomcatApplication, std::move(m));
  if (!pdi) return pdi.error();
  (*pdi)->URL = joinURL(serverPDI.URL, std::make_shared<TomcatAppURL>(appPath));
  return pdi;
}

}  // namespace

dataitem::FeatureOrErrorMap tomcatServerFeatures(const TomcatServerInfo& server) {
  dataitem::FeatureOrErrorMap m;
  for (const auto& [id, provider] : tomcatServerFPDispatchTable()) put(m, id, provider(server));
  return m;
}

Status TomcatFeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                              ExtractionResult& result) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  std::shared_ptr<const LinuxArchive> archive = ArchiveOf(ctx, rdi);
  if (!archive->Artifacts) return archive->Artifacts.error();
  const ArtifactsCollection& artifacts = *archive->Artifacts;
  auto tomcat = artifacts.find(features::kLDTTomcat);
  // No server-list artifact means nothing to extract; exactly one is required, and any other count
  // is an error.
  if (tomcat == artifacts.end()) return Ok();
  if (tomcat->second.size() != 1) {
    return Errorf("unexpected number of tomcat artifacts - expected one, found %d",
                  tomcat->second.size());
  }
  const auto* servers = tomcat->second.front()->Parsed.Get<features::TomcatServersCollection>();
  // A parsed value of another type, or none, skips extraction without error.
  if (servers == nullptr) return Ok();

  for (const TomcatServerInfo& server : *servers) {
    // A failing server or application item ends extraction with its error; items already added to
    // result are not removed here.
    Result<dataitem::ParsedDataItemPtr> serverPDI = extractTomcatServerPDI(rdi, server, log);
    if (!serverPDI) return serverPDI.error();
    result.AddPDI(*serverPDI);
    // Each server item is related to the raw item itself, and each application item to its server
    // item.
    result.AddSelfRDIRelation(dataitem::kVMOfTomcatServer);
    for (const std::string& app : server.Applications) {
      Result<dataitem::ParsedDataItemPtr> appPDI = extractTomcatAppPDI(rdi, **serverPDI, app);
      if (!appPDI) return appPDI.error();
      result.AddPDI(*appPDI);
      result.AddPDIRelation(dataitem::NewParsedDataItemRelation(
          *serverPDI, *appPDI, dataitem::kTomcatServerOfTomcatApp));
    }
  }
  return Ok();
}

}  // namespace kavet::featureextractors::bash
