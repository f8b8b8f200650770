// The IIS extractor: item order and relations, the pool chain, the web.config copies and path
// summaries with their per-entry errors, and the whole-extractor failures. Archives are built in
// memory, or come from the fixture generator.
#include "featureextractors/powershell/iis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "featureextractors/powershell/testing/winarch_builder.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/wmi/url.h"

namespace kavet::featureextractors::powershell {
namespace {

using testing::BuildArchive;
using testing::Entries;
using testing::Kind;

// One site "S" with a single root application on "DefaultAppPool" and three virtual directories.
// The raw string keeps each backslash literal, so "C:\b\" ends in a backslash, which later doubles
// in its web.config path.
constexpr char kOneSite[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration><system.applicationHost>
  <applicationPools><add name="DefaultAppPool"/></applicationPools>
  <sites><site name="S"><application path="/" applicationPool="DefaultAppPool">
    <virtualDirectory path="/" physicalPath="C:\a"/>
    <virtualDirectory path="/v" physicalPath="C:\b\"/>
    <virtualDirectory path="/w" physicalPath="C:\c"/>
  </application></site></sites>
</system.applicationHost></configuration>)";

// Path summary in CRLF YAML whose single-quoted keys keep backslashes literal. It lists "C:\a" and
// "C:\b\" but not "C:\c", so tests using kOneSite see one path-info error entry for "C:\c".
constexpr char kRealPaths[] =
    "paths:\r\n"
    "  'C:\\a':\r\n"
    "    expandedPath: 'C:\\a'\r\n"
    "    exists: True\r\n"
    "    isUNC: False\r\n"
    "  'C:\\b\\':\r\n"
    "    expandedPath: 'C:\\b\\'\r\n"
    "    exists: False\r\n"
    "    isUNC: True\r\n";

// Wraps archive bytes as a "GuestWindows" raw item whose multipart URL names WMI host "win01". The
// string is copied into Bytes, so the caller's data need not outlive the item.
dataitem::RawDataItemPtr rawItem(std::string data) {
  auto u = std::make_shared<wmiurl::URL>();
  u->ServerHost = "win01";
  return dataitem::NewRawDataItem(asseturl::NewMultiPartURL(u), dataitem::kGuestWindows,
                                  Bytes(data.begin(), data.end()));
}

// Keeps the status apart from the result, so a failing case can still check that no items were
// emitted.
struct Outcome {
  Status status;
  ExtractionResultPtr result;
};

// Builds the archive in memory, zip unless asked otherwise, and runs the extractor with a
// background context. The result always exists, whether or not the status is OK.
Outcome extract(const Entries& entries, Kind kind = Kind::kZip) {
  dataitem::RawDataItemPtr rdi = rawItem(BuildArchive(kind, entries));
  Outcome r{Ok(), NewExtractionResult(rdi)};
  r.status = iisFeatureExtractor(Background(), *rdi, *r.result);
  return r;
}

// The entries IIS needs to count as installed and configured: the "windows" marker,
// "iis\installed" and the configuration copy. Extra entries go after these three, in the order
// given.
Entries withConfig(std::string config, Entries more = {}) {
  Entries e = {{"windows", ""},
               {"iis\\installed", ""},
               {"iis\\configs\\applicationHost.config", std::move(config)}};
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

// Collapses absent, failed, encoded and unencodable features into one string, so each outcome is
// checked with a single equality. A failed feature reads "error: " plus its message.
std::string featureJSON(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end()) return "absent";
  auto [f, err] = it->second->Get();
  if (err) return "error: " + err.Message();
  Result<std::string> json = features::MarshalFeatureJSON(*f);
  return json ? *json : "unencodable";
}

// Stored JSON escapes ">" the way Go's encoder does.
std::string goJSON(std::string s) {
  for (size_t i = 0; (i = s.find('>', i)) != std::string::npos;) s.replace(i, 1, "\\u003e");
  return s;
}

// Returns nullptr when the feature id is absent, so callers that dereference it assume the feature
// exists.
const features::Feature* featureOf(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end()) return nullptr;
  return it->second->Get().first.get();
}

// Runs the shared fixture in all three archive kinds, which must give identical items. There is
// one site and two applications, "/" and "/api". "/api" has no pool of its own, so it takes the
// site's applicationDefaults pool with identity "SpecificUser". Its physical path is a UNC share
// ending in a backslash.
TEST(IISExtractorTest, TheFixtureGivesSiteThenAppsWithRelations) {
  for (const char* kind : {"zip", "tgz", "tar"}) {
    SCOPED_TRACE(kind);
    std::string data = testing::Generate(kind);
    dataitem::RawDataItemPtr rdi = rawItem(data);
    ExtractionResult res(rdi);
    ASSERT_TRUE(iisFeatureExtractor(Background(), *rdi, res));
    // Site first, then its applications in document order, which is why fixed indices 0, 1 and 2
    // work below.
    ASSERT_EQ(res.PDIs().size(), 3u);
    const auto& site = *res.PDIs()[0];
    EXPECT_EQ(site.ParsedDataType, dataitem::kPDTIISSite);
    EXPECT_EQ(
        featureJSON(site, features::kIISSiteName),
        goJSON(
            R"({"value":"Default Web Site","evidence":"applicationHost.config>system.applicationHost>sites>site:name","confidence":5})"));
    const auto& root = *res.PDIs()[1];
    const auto& api = *res.PDIs()[2];
    EXPECT_EQ(root.ParsedDataType, dataitem::kPDTIISApp);
    EXPECT_EQ(*featureOf(root, features::kIISAppPath)->Value.Get<std::string>(), "/");
    EXPECT_EQ(*featureOf(api, features::kIISAppPath)->Value.Get<std::string>(), "/api");
    EXPECT_EQ(
        featureJSON(root, features::kIISVirtDirWebConfigs),
        R"({"value":{"%SystemDrive%\\inetpub\\wwwroot":{"t":{"Path":"%SystemDrive%\\inetpub\\wwwroot\\web.config","IsAspNetCore":true}}},"evidence":"Discovered by Windows guest collector","confidence":4})");
    EXPECT_EQ(
        featureJSON(root, features::kIISVirtDirPathInfos),
        R"({"value":{"%SystemDrive%\\inetpub\\wwwroot":{"t":{"Path":"%SystemDrive%\\inetpub\\wwwroot","Exists":true,"IsUNC":false}}},"evidence":"Discovered by Windows guest collector","confidence":4})");
    EXPECT_EQ(
        featureJSON(api, features::kIISAppApplicationPool),
        goJSON(
            R"({"value":{"Name":"DefaultAppPool","ProcessModel":{"IdentityType":"SpecificUser"}},"evidence":"applicationHost.config>system.applicationHost>sites>site>applicationDefaults:applicationPool","confidence":5})"));
    EXPECT_EQ(
        featureJSON(api, features::kIISVirtDirs),
        goJSON(
            R"({"value":[{"Path":"/","PhysicalPath":"\\\\fs01\\share\\api\\"}],"evidence":"applicationHost.config>system.applicationHost>sites>site>application>virtualDirectories","confidence":5})"));
    // One relation per application, each from the site item to that application item, in item
    // order.
    ASSERT_EQ(res.PDIRelations().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(res.PDIRelations()[i].Source, res.PDIs()[0]);
      EXPECT_EQ(res.PDIRelations()[i].Target, res.PDIs()[i + 1]);
      EXPECT_EQ(res.PDIRelations()[i].Type, dataitem::kIISSiteOfIISApp);
    }
    // The machine-to-site link is one self relation on the raw item, not a relation per site.
    EXPECT_EQ(res.SelfRDIRelations(),
              std::vector<std::string>{std::string(dataitem::kVMOfIISSite)});
  }
}

// Site "two" has no applications, so it adds an item but no relation. Order is site, its
// applications, next site. With two sites there are still only one self relation and two
// relations, one per application.
TEST(IISExtractorTest, TwoSitesKeepDocumentOrderAndOneSelfRelation) {
  Outcome r = extract(withConfig(R"(<configuration><system.applicationHost><sites>
    <site name="one"><application path="/a"/><application path="/b"/></site>
    <site name="two"/>
  </sites></system.applicationHost></configuration>)"));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  std::vector<std::string> order;
  for (const auto& p : r.result->PDIs()) {
    const features::Feature* f =
        featureOf(*p, p->ParsedDataType == dataitem::kPDTIISSite ? features::kIISSiteName
                                                                 : features::kIISAppPath);
    order.push_back(p->ParsedDataType + ":" + *f->Value.Get<std::string>());
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"IISSite:one", "IISApp:/a", "IISApp:/b", "IISSite:two"}));
  EXPECT_EQ(r.result->PDIRelations().size(), 2u);
  EXPECT_EQ(r.result->SelfRDIRelations().size(), 1u);
}

// Goes through the registry rather than the function, so the dropping of items without fingerprint
// text is visible. The site (empty name) and application "" vanish. Only "/a" survives, and its
// relation goes with the dropped site.
TEST(IISExtractorTest, ItemsWithoutFingerprintTextAreDroppedWithTheirRelations) {
  Registry registry;
  registry.Register(dataitem::kGuestWindows, guestwindows::kIIS, iisFeatureExtractor);
  const std::string data = BuildArchive(Kind::kZip, withConfig(R"(<configuration>
    <system.applicationHost><sites>
      <site name=""><application path="/a"/><application path=""/></site>
    </sites></system.applicationHost></configuration>)"));
  // Registered under the IIS key, so exactly one result is expected for this raw item.
  auto results = registry.Extract(Background(), rawItem(data));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  EXPECT_EQ(results[0]->PDIs()[0]->ParsedDataType, dataitem::kPDTIISApp);
  EXPECT_EQ(featureJSON(*results[0]->PDIs()[0], "Fingerprint-IISAppPath"),
            R"({"value":"/a","evidence":"","confidence":5})");
  EXPECT_TRUE(results[0]->PDIRelations().empty());
}

// Whole-extractor outcomes: no IIS marker is a quiet success with no items. Error files, a missing
// configuration and undecodable XML fail the whole run and emit nothing.
TEST(IISExtractorTest, WholeExtractorOutcomes) {
  const std::string good = kOneSite;
  struct Case {
    const char* name;
    Entries entries;
    std::string error;  // empty: success
    size_t items;
  } cases[] = {
      {"not installed", {{"windows", ""}}, "", 0},
      {"folder error",
       {{"windows", ""}, {"iis.error", testing::UTF16LE("Access denied.\r\n")}},
       "collecting iis data: Access denied.\r\n",
       0},
      {"no configuration",
       {{"windows", ""}, {"iis\\installed", ""}},
       "failed to locate Windows IIS configuration, ensure shared configuration is disabled for "
       "Windows IIS",
       0},
      {"configuration error file",
       {{"windows", ""}, {"iis\\installed", ""}, {"iis\\configs.error", "no access"}},
       "collecting iis/configs data: no access",
       0},
      {"broken XML", withConfig("<configuration><system.applicationHost>"),
       "parsing iis/applicationHost.config: ", 0},
      {"other encoding declared",
       withConfig(R"(<?xml version="1.0" encoding="ISO-8859-1"?><configuration/>)"),
       "parsing iis/applicationHost.config: xml: encoding \"ISO-8859-1\" declared", 0},
      {"lower-case utf-8 declared",
       withConfig(R"(<?xml version="1.0" encoding="utf-8"?><configuration/>)"), "", 0},
      {"one site", withConfig(good), "", 2},
  };
  // An empty expected error means success. Otherwise the message must only start with the expected
  // text, which lets "broken XML" match whatever parser detail follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = extract(c.entries);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().Message();
    } else {
      ASSERT_FALSE(r.status);
      // rfind from position 0 is a prefix test. It returns 0 only when the message starts with
      // c.error.
      EXPECT_EQ(r.status.error().Message().rfind(c.error, 0), 0u) << r.status.error().Message();
    }
    EXPECT_EQ(r.result->PDIs().size(), c.items);
  }
}

// The pool chain works on a hand-built configuration, with no archive involved. Each case blanks
// the levels above the one it tests, so the evidence names the level that supplied the pool name.
TEST(IISExtractorTest, PoolChainWithEvidenceAndIdentityFallback) {
  using features::IISApplication;
  using features::IISAppsConfiguration;
  using features::IISSite;
  auto pool = [](std::string name, std::string identity) {
    features::IISApplicationPool p;
    p.Name = std::move(name);
    p.ProcessModel.IdentityType = features::IISIdentityType(identity);
    return p;
  };
  constexpr char kApp[] =
      "applicationHost.config>system.applicationHost>sites>site>application:applicationPool";
  constexpr char kSite[] =
      "applicationHost.config>system.applicationHost>sites>site>applicationDefaults:"
      "applicationPool";
  constexpr char kServer[] =
      "applicationHost.config>system.applicationHost>sites>applicationDefaults:applicationPool";
  struct Case {
    const char* name;
    std::string app, site, server;
    std::string want;  // "Name/Identity" or "error: ..."
    std::string evidence;
  } cases[] = {
      {"application's own", "Own", "DefaultAppPool", "Server", "Own/OwnUser", kApp},
      {"site defaults", "", "DefaultAppPool", "Server", "DefaultAppPool/SpecificUser", kSite},
      {"server defaults", "", "", "Server", "Server/ApplicationPoolIdentity", kServer},
      {"identity from the pool defaults", "NoIdentity", "", "",
       "NoIdentity/ApplicationPoolIdentity", kApp},
      {"none configured", "", "", "", "error: application pool not configured for app", ""},
      {"names match exactly", "defaultapppool", "", "",
       "error: could not find application pool named \"defaultapppool\"", ""},
  };
  IISAppsConfiguration cfg;
  // "Own" appears twice; the expected "Own/OwnUser" shows the first match wins over "Later".
  // "NoIdentity" and "Server" have empty identities, which fall back to the pool defaults.
  cfg.ApplicationHost.ApplicationPools = {pool("DefaultAppPool", "SpecificUser"),
                                          pool("Own", "OwnUser"), pool("NoIdentity", ""),
                                          pool("Server", ""), pool("Own", "Later")};
  // Only the identity type of the defaults matters here; its empty name is never used as a pool
  // name.
  cfg.ApplicationHost.ApplicationPoolDefaults = pool("", "ApplicationPoolIdentity");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IISApplication app;
    app.ApplicationPool = c.app;
    IISSite site;
    site.ApplicationDefaults.ApplicationPool = c.site;
    // cfg is shared across cases, so the server default must be reassigned on every iteration, not
    // only in the cases that use it.
    cfg.ApplicationHost.ApplicationDefaults.ApplicationPool = c.server;
    Result<features::FeaturePtr> f = appApplicationPool(app, cfg, site);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(f);
      EXPECT_EQ("error: " + f.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Message();
    const auto* v = (*f)->Value.Get<features::IISApplicationPool>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Name + "/" + v->ProcessModel.IdentityType.String(), c.want);
    EXPECT_EQ((*f)->Evidence, c.evidence);
    EXPECT_EQ((*f)->Confidence, 5u);
  }
}

// Worked joins: "\\fs01\share\api\" contains no "/", so cleaning leaves it whole, and the trailing
// backslash doubles before "web.config". "//srv//x" collapses to "/srv/x", losing the leading
// pair. An empty path joins to plain "web.config".
TEST(IISExtractorTest, WebConfigPathsAreCleanedWithSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\inetpub\\wwwroot", "C:\\inetpub\\wwwroot\\web.config"},
      {"\\\\fs01\\share\\api\\", "\\\\fs01\\share\\api\\\\web.config"},
      {"C:/a/./b/../c/", "C:\\a\\c\\web.config"},
      {"//srv//x", "\\srv\\x\\web.config"},
      {"../up", "..\\up\\web.config"},
      {"", "web.config"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(webConfigPath(in), want) << in;
}

// Only aspNetCore directly under root>location>system.webServer counts. The root's own name is not
// checked (root "x" passes), a nested location does not count, and any sibling location may hold
// it. A UTF-16 declaration, unclosed tags or empty text are errors.
TEST(IISExtractorTest, AspNetCoreCountsOnlyUnderLocation) {
  struct Case {
    const char* xml;
    bool ok, aspNetCore;
  } cases[] = {
      {"<configuration><location><system.webServer><aspNetCore/></system.webServer></location>"
       "</configuration>",
       true, true},
      {"<configuration><system.webServer><aspNetCore/></system.webServer></configuration>", true,
       false},
      {"<x><location path='a'/><location><system.webServer><handlers/><aspNetCore/>"
       "</system.webServer></location></x>",
       true, true},
      {"<configuration><location><location><system.webServer><aspNetCore/></system.webServer>"
       "</location></location></configuration>",
       true, false},
      {R"(<?xml version="1.0" encoding="utf-16"?><configuration/>)", false, false},
      {"<configuration><location>", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    Result<webConfig> wc = parseWebConfig(c.xml);
    ASSERT_EQ(wc.has_value(), c.ok) << c.xml;
    if (wc) {
      EXPECT_EQ(wc->AspNetCore, c.aspNetCore) << c.xml;
    }
  }
}

TEST(IISExtractorTest, WebConfigAndPathInfoEntries) {
  const char* config = R"(<configuration><location><system.webServer><aspNetCore/>
    </system.webServer></location></configuration>)";
  Outcome r = extract(withConfig(
      kOneSite, {{"iis\\sites\\virtualDirectories.yml", kRealPaths},
                 {"iis\\sites\\virtualDirectoryConfigMap.yml",
                  "'C:\\a': 'a.config'\r\n'C:\\b\\': '..\\configs\\applicationHost.config'\r\n"
                  "'C:\\c': 'broken.config'\r\n'C:\\unused': 'a.config'\r\n"},
                 {"iis\\sites\\a.config", config},
                 {"iis\\sites\\broken.config", "<configuration>"}}));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  ASSERT_EQ(r.result->PDIs().size(), 2u);
  const auto* web = featureOf(*r.result->PDIs()[1], features::kIISVirtDirWebConfigs)
                        ->Value.Get<features::IISWebConfigs>();
  ASSERT_NE(web, nullptr);
  // The three entries are one good copy, one name that resolves to nothing and one unparsable
  // copy. A bad copy fails only its own entry.
  ASSERT_EQ(web->size(), 3u);
  auto [a, aErr] = web->at(features::PhysicalPath("C:\\a")).Get();
  EXPECT_FALSE(aErr);
  EXPECT_EQ(a.Path, "C:\\a\\web.config");
  EXPECT_TRUE(a.IsAspNetCore);
  // The copy's name is only a key of the archive: "..\" reaches nothing outside "iis/sites/".
  EXPECT_EQ(web->at(features::PhysicalPath("C:\\b\\")).Get().second.Message(),
            "missing config file \"iis/sites/..\\\\configs\\\\applicationHost.config\"");
  EXPECT_EQ(web->at(features::PhysicalPath("C:\\c"))
                .Get()
                .second.Message()
                .rfind("parsing \"iis/sites/broken.config\": XML syntax error", 0),
            0u);

  const auto* paths = featureOf(*r.result->PDIs()[1], features::kIISVirtDirPathInfos)
                          ->Value.Get<features::IISPathInfos>();
  ASSERT_NE(paths, nullptr);
  // "C:\c" is missing from the path summary, so its entry carries an error, while "C:\b\" reports
  // exists false and isUNC true as given.
  ASSERT_EQ(paths->size(), 3u);
  auto [b, bErr] = paths->at(features::PhysicalPath("C:\\b\\")).Get();
  EXPECT_FALSE(bErr);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (features::IISPathInfo{"C:\\b\\", false, true}));
  EXPECT_EQ(paths->at(features::PhysicalPath("C:\\c")).Get().second.Message(),
            "no information about virtual directory with physical path C:\\c found in "
            "virtualDirectories.yml");
}

// "same.config" serves two directories in different applications, and each gets its own entry. The
// missing "gone.config" shows up in the JSON as a zero value under "t" with the message under
// "err".
TEST(IISExtractorTest, ApplicationsShareTheSummariesAndCopies) {
  // The summaries and each copy are decoded once per extraction; every application still gets
  // its own entries, errors included.
  Outcome r = extract(withConfig(
      R"(<configuration><system.applicationHost><sites><site name="S">
        <application path="/1"><virtualDirectory path="/" physicalPath="C:\a"/></application>
        <application path="/2"><virtualDirectory path="/" physicalPath="C:\b\"/>
          <virtualDirectory path="/x" physicalPath="C:\c"/></application>
      </site></sites></system.applicationHost></configuration>)",
      {{"iis\\sites\\virtualDirectories.yml", kRealPaths},
       {"iis\\sites\\virtualDirectoryConfigMap.yml",
        "'C:\\a': 'same.config'\n'C:\\b\\': 'same.config'\n'C:\\c': 'gone.config'\n"},
       {"iis\\sites\\same.config", "<configuration/>"}}));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  ASSERT_EQ(r.result->PDIs().size(), 3u);
  EXPECT_EQ(
      featureJSON(*r.result->PDIs()[1], features::kIISVirtDirWebConfigs),
      R"({"value":{"C:\\a":{"t":{"Path":"C:\\a\\web.config","IsAspNetCore":false}}},"evidence":"Discovered by Windows guest collector","confidence":4})");
  EXPECT_EQ(
      featureJSON(*r.result->PDIs()[2], features::kIISVirtDirWebConfigs),
      R"({"value":{"C:\\b\\":{"t":{"Path":"C:\\b\\\\web.config","IsAspNetCore":false}},"C:\\c":{"t":{"Path":"","IsAspNetCore":false},"err":"missing config file \"iis/sites/gone.config\""}},"evidence":"Discovered by Windows guest collector","confidence":4})");
  EXPECT_EQ(
      featureJSON(*r.result->PDIs()[1], features::kIISVirtDirPathInfos),
      R"({"value":{"C:\\a":{"t":{"Path":"C:\\a","Exists":true,"IsUNC":false}}},"evidence":"Discovered by Windows guest collector","confidence":4})");
}

// A YAML anchor and alias in the path summary is refused, and an error file in place of the config
// map fails that feature. The application's path and pool features are unaffected.
TEST(IISExtractorTest, RefusedOrMissingSummariesFailOnlyTheirFeature) {
  Outcome r =
      extract(withConfig(kOneSite, {{"iis\\sites\\virtualDirectories.yml", "a: &x [1]\nb: *x\n"},
                                    {"iis\\sites\\virtualDirectoryConfigMap.yml.error", "boom"}}));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  ASSERT_EQ(r.result->PDIs().size(), 2u);
  const auto& app = *r.result->PDIs()[1];
  EXPECT_EQ(
      featureJSON(app, features::kIISVirtDirPathInfos).rfind("error: refusing YAML: an anchor", 0),
      0u)
      << featureJSON(app, features::kIISVirtDirPathInfos);
  EXPECT_EQ(featureJSON(app, features::kIISVirtDirWebConfigs),
            "error: collecting iis/sites/virtualDirectoryConfigMap.yml data: boom");
  EXPECT_EQ(featureJSON(app, features::kIISAppPath).rfind("{\"value\":\"/\"", 0), 0u);
  EXPECT_EQ(featureJSON(app, features::kIISAppApplicationPool).rfind("{\"value\":", 0), 0u);

  // With no summaries in the archive at all, path infos fail for the application while the
  // extraction as a whole succeeds.
  Outcome none = extract(withConfig(kOneSite));
  ASSERT_TRUE(none.status);
  EXPECT_EQ(
      featureJSON(*none.result->PDIs()[1], features::kIISVirtDirPathInfos).rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace kavet::featureextractors::powershell
