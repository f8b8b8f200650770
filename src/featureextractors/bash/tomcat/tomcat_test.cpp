// The Tomcat side of a Linux collection archive: the inner tomcat.tar parser over small inner
// archives built here (numbering, damaged or hostile files), and the extractor's items, URLs and
// relations, also through the extraction run with its fingerprints.
#include "featureextractors/bash/tomcat/tomcat.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/bash/artifacts/tomcat.h"
#include "featureextractors/bash/tomcat/url.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/tomcat/server_xml.h"

namespace kavet::featureextractors::bash {
namespace {

using artifacts::ParseTomcatInfo;
using artifacts::testing::BuildTar;
using artifacts::testing::TarItem;
using features::TomcatServerInfo;
using testutil::RecordingContext;
using testutil::RecordingMirror;

// Every ps file built here starts with this header: PID, USER, %MEM and UID, then COMMAND twice,
// the short name and then the full arguments. RDI also uses the header alone as the outer
// archive's commands/ps, which describes no process.
constexpr char kPsHeader[] = "    PID USER     %MEM   UID COMMAND         COMMAND\n";

// A ps file with one process row. The parser takes the executable, the entry point and the -D
// keywords from the arguments in the last column.
std::string Ps(int pid, const std::string& args) {
  return std::string(kPsHeader) +
         Sprintf("%7d tomcat    2.5   997 java            %s\n", pid, args);
}

// The java command line has -Dcatalina.base, -Dcatalina.home and the Bootstrap entry point.
// Passing an empty base gives "-Dcatalina.base=" with no value, which is how a case below reaches
// the catalina.home fallback.
std::string JavaArgs(const std::string& base, const std::string& home = "/usr/share/tomcat10") {
  return "/usr/bin/java -Djava.util.logging.config.file=" + base +
         "/conf/logging.properties -Xms128m -Xmx512m -Dcatalina.base=" + base +
         " -Dcatalina.home=" + home + " -classpath " + home + "/bin/bootstrap.jar:" + home +
         "/bin/tomcat-juli.jar org.apache.catalina.startup.Bootstrap start";
}

// The tests compare the shutdown port 8005 in this configuration with ServerConf->Port.
constexpr char kServerXML[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Server port="8005" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="8080" protocol="HTTP/1.1" connectionTimeout="20000"/>
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="webapps" unpackWARs="true" autoDeploy="true"/>
    </Engine>
  </Service>
</Server>
)";

// The parser reads the version 10.1.6 from the "Apache Tomcat Version" line; the other lines carry
// no version.
constexpr char kReleaseNotes[] =
    "================================================================================\n"
    "                     Apache Tomcat Version 10.1.6\n"
    "                            Release Notes\n";

// A server folder with every file the extractor reads.
std::vector<TarItem> Folder(int n, const std::string& base, const std::vector<std::string>& apps,
                            int pid = 4000) {
  // Each server is a numbered folder below tomcat/. The process id is pid + n, so the rows differ
  // between folders: with n = 2 the default gives 4002.
  const std::string dir = "tomcat/" + std::to_string(n) + "/";
  std::string list;
  // The applications list has one path per line; with no apps the file is empty.
  for (const std::string& a : apps) list += a + "\n";
  // The folder entry comes first, then ps, server.xml, RELEASE-NOTES, applications_list and
  // setenv.sh. Other code picks entries by this order: index 2 is server.xml.
  return {{dir, "", true},
          {dir + "ps", Ps(pid + n, JavaArgs(base))},
          {dir + "conf/server.xml", kServerXML},
          {dir + "RELEASE-NOTES", kReleaseNotes},
          {dir + "applications_list", list},
          {dir + "setenv.sh", "export JAVA_OPTS=-Dx=y\n"}};
}

// The inner tomcat.tar holds the top tomcat/ folder and then each server folder's entries in the
// given order. It is not gzipped, unlike the outer archive that RDI builds.
std::string Inner(std::vector<std::vector<TarItem>> folders) {
  std::vector<TarItem> items = {{"tomcat/", "", true}};
  for (auto& f : folders) items.insert(items.end(), f.begin(), f.end());
  return BuildTar(items, /*gzip=*/false);
}

// An outer collection archive holding the inner one (or several copies of it).
dataitem::RawDataItemPtr RDI(const std::string& inner, int copies = 1) {
  // The outer archive holds a machine name, a ps file with only the header, and `copies` entries
  // named tomcat.tar. With copies = 2 the extractor finds two Tomcat artifacts.
  std::vector<TarItem> items = {
      {"./", "", true}, {"./machinename", "tc-host\n"}, {"./commands/ps", std::string(kPsHeader)}};
  for (int i = 0; i < copies; ++i) items.push_back({"./tomcat.tar", inner});
  std::string archive = BuildTar(items, true);
  return dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux,
                                  Bytes(archive.begin(), archive.end()));
}

// Returns nullptr both when the id has no entry and when its getter returns an error. ErrorOf
// tells these two cases apart.
features::FeaturePtr Feature(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end()) return nullptr;
  auto [f, err] = it->second->Get();
  return err ? nullptr : f;
}

// Gives "no entry" for an absent id, the error's message for a failing feature, and "" when the
// feature has a value.
std::string ErrorOf(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end()) return "no entry";
  auto [f, err] = it->second->Get();
  return err ? err.Message() : "";
}

// Keeps the logged messages in order, so a case can compare the exact sequence.
std::vector<std::string> Messages(const RecordingMirror& m) {
  std::vector<std::string> out;
  for (const auto& r : m.Records()) out.push_back(r.message);
  return out;
}

TEST(TomcatInfoTest, AServerFolderGivesEveryField) {
  auto servers =
      ParseTomcatInfo(Inner({Folder(1, "/var/lib/tomcat10", {"/var/lib/tomcat10/webapps/ROOT"})}),
                      applogger::Discard());
  ASSERT_EQ(servers.size(), 1u);
  const TomcatServerInfo& s = servers[0];
  ASSERT_TRUE(s.PsInfo);
  EXPECT_EQ(s.PsInfo->Executable, "/usr/bin/java");
  EXPECT_EQ(s.PsInfo->Entrypoint, "org.apache.catalina.startup.Bootstrap");
  EXPECT_EQ(s.PsInfo->CliKeywords.at("catalina.base"), "/var/lib/tomcat10");
  EXPECT_EQ(s.TomcatVersion, "10.1.6");
  EXPECT_EQ(s.Applications, std::vector<std::string>{"/var/lib/tomcat10/webapps/ROOT"});
  ASSERT_TRUE(s.ServerConf);
  EXPECT_EQ(s.ServerConf->Port, 8005);
  // The server folder is the catalina.base keyword from the ps command line.
  EXPECT_EQ(*s.GetServerDir(), "/var/lib/tomcat10");
}

// Each case builds tomcat/ plus its own items and parses them with a recording logger. It then
// checks the servers and also the exact list of logged messages, so an empty `logged` means
// nothing may be logged.
TEST(TomcatInfoTest, BadInputCostsOnlyWhatItFills) {
  struct Case {
    const char* name;
    std::vector<TarItem> items;  // inside tomcat/1/ unless the path says otherwise
    std::vector<std::string> logged;
    std::function<void(const features::TomcatServersCollection&)> check;
  };
  const std::string d = "tomcat/1/";
  // The DOCTYPE declares entities, and the Resource attributes refer to them. The case expects the
  // references to stay literal text in the parsed values.
  const std::string entities = R"(<?xml version="1.0"?>
<!DOCTYPE Server [ <!ENTITY p "8005"> <!ENTITY xxe SYSTEM "file:///etc/passwd"> ]>
<Server port="8005"><GlobalNamingResources><Resource name="&xxe;" type="&p;"/>
</GlobalNamingResources></Server>)";
  const std::vector<Case> cases = {
      {"folders 1 and 3 give only 1; folder 0 never counts",
       {{d + "RELEASE-NOTES", kReleaseNotes},
        {"tomcat/3/RELEASE-NOTES", kReleaseNotes},
        {"tomcat/0/RELEASE-NOTES", kReleaseNotes}},
       {},
       [](const auto& s) { ASSERT_EQ(s.size(), 1u); }},
      {"Windows line ends stay in the paths",
       {{d + "applications_list", "/srv/a\r\n/srv/b.war\r\n\n"}},
       {},
       [](const auto& s) {
         // Lines are split on \n only: each \r stays at the end of its path, and the empty last
         // line adds no application.
         EXPECT_EQ(s.at(0).Applications, (std::vector<std::string>{"/srv/a\r", "/srv/b.war\r"}));
       }},
      {"a ps file with two processes",
       {{d + "ps",
         Ps(1, JavaArgs("/a")) + Sprintf("%7d tomcat 1.0 997 java %s\n", 2, JavaArgs("/b"))}},
       {"failed to parse ps file"},
       [](const auto& s) {
         // With two process rows the whole ps file fails to parse. With no PsInfo there is no
         // catalina.base, so GetServerDir is empty as well.
         EXPECT_FALSE(s.at(0).PsInfo);
         EXPECT_FALSE(s.at(0).GetServerDir());
       }},
      {"a ps line that is no java command",
       {{d + "ps", Ps(1, "/bin/sh -c catalina.sh run")}},
       {"failed to parse ps file"},
       [](const auto& s) { EXPECT_FALSE(s.at(0).PsInfo); }},
      {"an empty catalina.base falls back to catalina.home",
       {{d + "ps", Ps(1, JavaArgs("", "/opt/tomcat"))}},
       {},
       [](const auto& s) { EXPECT_EQ(*s.at(0).GetServerDir(), "/opt/tomcat"); }},
      {"the first RELEASE-NOTES wins; one without a version is logged",
       {{d + "RELEASE-NOTES", "no version here\n"},
        {d + "x/RELEASE-NOTES", kReleaseNotes},
        {d + "y/RELEASE-NOTES", "Apache Tomcat Version 9.0.1\n"}},
       {"failed to parse version file from release notes"},
       [](const auto& s) { EXPECT_EQ(s.at(0).TomcatVersion, "10.1.6"); }},
      {"no RELEASE-NOTES leaves the version empty",
       {{d + "applications_list", "/srv/a\n"}},
       {},
       [](const auto& s) { EXPECT_EQ(s.at(0).TomcatVersion, ""); }},
      {"an integer field holding ${...} fails that decoding only",
       {{d + "conf/server.xml", R"(<Server port="${port.shutdown}" shutdown="SHUTDOWN"/>)"},
        {d + "RELEASE-NOTES", kReleaseNotes}},
       {"failed to parse server.xml file"},
       [](const auto& s) {
         // Only the failing server.xml is lost; the release notes in the same folder still give
         // the version.
         EXPECT_FALSE(s.at(0).ServerConf);
         EXPECT_EQ(s.at(0).TomcatVersion, "10.1.6");
       }},
      {"entities are not expanded",
       {{d + "conf/server.xml", entities}},
       {},
       [](const auto& s) {
         ASSERT_TRUE(s.at(0).ServerConf);
         const auto& r = s.at(0).ServerConf->GlobalNamingResources.Resources.at(0);
         // The names of the entities come back unchanged, in place of what they declare.
         EXPECT_EQ(r.Name, "&xxe;");
         EXPECT_EQ(r.Type, "&p;");
       }},
      {"a packaged server without release notes: the version of its catalina.jar",
       {{d + "ServerInfo.properties", "server.info=Apache Tomcat/10.1.7 (Debian)\n"}},
       {},
       [](const auto& s) { EXPECT_EQ(s.at(0).TomcatVersion, "10.1.7"); }},
      {"release notes win over catalina.jar's version, before or after it",
       {{d + "ServerInfo.properties", "server.info=Apache Tomcat/9.0.1\n"},
        {d + "RELEASE-NOTES", kReleaseNotes},
        {"tomcat/2/RELEASE-NOTES", kReleaseNotes},
        {"tomcat/2/ServerInfo.properties", "server.info=Apache Tomcat/9.0.1\n"}},
       {},
       [](const auto& s) {
         // Folder 1 lists ServerInfo.properties before its release notes and folder 2 after them.
         // Both report the notes' version, so entry order does not decide which source wins.
         EXPECT_EQ(s.at(0).TomcatVersion, "10.1.6");
         EXPECT_EQ(s.at(1).TomcatVersion, "10.1.6");
       }},
      {"a ServerInfo.properties without a version is logged",
       {{d + "ServerInfo.properties", "server.number=\n"}},
       {"failed to parse version file from ServerInfo.properties"},
       [](const auto& s) { EXPECT_EQ(s.at(0).TomcatVersion, ""); }},
      {"an entry outside tomcat/ is skipped",
       {{"other/1/RELEASE-NOTES", kReleaseNotes}, {d + "applications_list", "/srv/a\n"}},
       {"failed to get server index"},
       [](const auto& s) { EXPECT_EQ(s.at(0).TomcatVersion, ""); }},
  };
  // Each case gets a fresh mirror, so messages from one case never count for another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TarItem> items = {{"tomcat/", "", true}};
    items.insert(items.end(), c.items.begin(), c.items.end());
    auto mirror = std::make_shared<RecordingMirror>();
    Context ctx = RecordingContext(mirror);
    // FromContextOrDiscard takes the logger from ctx, which records into this case's mirror.
    auto servers = ParseTomcatInfo(BuildTar(items, false), applogger::FromContextOrDiscard(ctx));
    c.check(servers);
    std::vector<std::string> logged = Messages(*mirror);
    EXPECT_EQ(logged, c.logged);
  }
}

TEST(TomcatInfoTest, AnOversizeServerXMLFailsThatServerOnly) {
  std::vector<TarItem> one = Folder(1, "/srv/one", {});
  // one[2] is Folder's conf/server.xml entry. kMaxServerXMLBytes spaces plus the tags put the file
  // over that size. Only this server loses ServerConf: its ps still parses, and so does the second
  // server's configuration.
  one[2].content =
      "<Server port=\"8005\">" + std::string(tomcat::kMaxServerXMLBytes, ' ') + "</Server>";
  auto servers = ParseTomcatInfo(Inner({one, Folder(2, "/srv/two", {})}), applogger::Discard());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_FALSE(servers[0].ServerConf);
  EXPECT_TRUE(servers[0].PsInfo);
  EXPECT_TRUE(servers[1].ServerConf);
}

TEST(TomcatInfoTest, ADamagedInnerArchiveGivesNoServers) {
  std::string inner = Inner({Folder(1, "/srv/one", {})});
  // The test uses two damaged inputs: the first 700 bytes of a valid inner archive, and text that
  // is no tar. Each gives an empty collection and exactly one read failure message.
  for (const std::string& bad : {inner.substr(0, 700), std::string("garbage, not a tar")}) {
    auto mirror = std::make_shared<RecordingMirror>();
    Context ctx = RecordingContext(mirror);
    auto servers = ParseTomcatInfo(bad, applogger::FromContextOrDiscard(ctx));
    EXPECT_TRUE(servers.empty());
    EXPECT_EQ(mirror->Find("failed to read from tomcat tar file").size(), 1u);
  }
}

TEST(TomcatInfoTest, TheParserTableReadsTheInnerArchiveAndShowsIt) {
  // The parser table maps kLDTTomcat to the Tomcat parser. Running that parser fills art.Parsed
  // with a TomcatServersCollection, which ParsedToJSON must then be able to render.
  auto parser = artifacts::ParsersByType().find(features::kLDTTomcat);
  ASSERT_NE(parser, artifacts::ParsersByType().end());
  features::Artifact art;
  art.InputType = features::kLDTTomcat;
  const std::string inner = Inner({Folder(1, "/srv/one", {"/srv/one/webapps/ROOT"})});
  parser->second(applogger::Discard(), art, inner);
  EXPECT_FALSE(art.ParseError);
  ASSERT_TRUE(art.Parsed.Get<features::TomcatServersCollection>());
  Result<std::string> json = artifacts::ParsedToJSON(art);
  ASSERT_TRUE(json) << json.error().Message();
  // The JSON keeps the field order: PsInfo opens the first server. TomcatVersion, JavaVersion
  // (empty here), Applications and ServerConf follow one another.
  EXPECT_TRUE(json->starts_with(R"([{"PsInfo":{"Executable":"/usr/bin/java",)")) << *json;
  EXPECT_NE(
      json->find(
          R"("TomcatVersion":"10.1.6","JavaVersion":"","Applications":["/srv/one/webapps/ROOT"],"ServerConf":{)"),
      std::string::npos)
      << *json;
}

TEST(TomcatExtractorTest, ServersApplicationsURLsAndRelations) {
  auto rdi = RDI(
      Inner({Folder(1, "/srv/one",
                    {"/srv/one/webapps/ROOT", "/srv/one/webapps/a.war", "/srv/one/webapps/docs"}),
             Folder(2, "/srv/two", {})}));
  auto result = NewExtractionResult(rdi);
  ASSERT_TRUE(TomcatFeatureExtractor(Background(), *rdi, *result));
  const auto& pdis = result->PDIs();
  // The items come in the order server 1, its three applications, then server 2, so each server's
  // applications follow it directly. There is one relation per application, and none for server 2,
  // which has no applications.
  ASSERT_EQ(pdis.size(), 5u);  // server 1, its three applications, server 2
  EXPECT_EQ(result->SelfRDIRelations(), std::vector<std::string>{"VMOfTomcatServer"});
  ASSERT_EQ(result->PDIRelations().size(), 3u);

  const auto& one = *pdis[0];
  EXPECT_EQ(one.ParsedDataType, "TomcatServer");
  EXPECT_EQ(one.AssetType, "TomcatServer");
  EXPECT_EQ(one.URL->String(), "tomcatserver://?basePath=/srv/one");
  EXPECT_EQ(Feature(one, features::kTomcatServerDir)->Value.String(), "/srv/one");
  EXPECT_EQ(Feature(one, features::kTomcatVersion)->Value.String(), "10.1.6");
  EXPECT_EQ(Feature(one, features::kTomcatProcess)->Value.Get<features::PsInfo>()->Entrypoint,
            "org.apache.catalina.startup.Bootstrap");
  EXPECT_TRUE(Feature(one, features::kTomcatServerConf)->Value.Get<tomcat::Server>());
  // No Java version is collected here, so the item has no TomcatJavaVersion entry at all rather
  // than one holding an error.
  EXPECT_EQ(one.Features.count(features::kTomcatJavaVersion), 0u);
  for (const auto& f : {features::kTomcatServerDir, features::kTomcatVersion}) {
    // The server folder and the version both carry confidence 5.
    EXPECT_EQ(Feature(one, f)->Confidence, 5u);
  }

  // pdis[2] is server 1's second application, a.war. Its URL is the server's URL and its own URL
  // joined by "|".
  const auto& app = *pdis[2];
  EXPECT_EQ(app.ParsedDataType, "TomcatApplication");
  EXPECT_EQ(app.AssetType, "TomcatApp");
  EXPECT_EQ(app.URL->String(),
            "tomcatserver://?basePath=/srv/one|tomcatapp://?appPath=/srv/one/webapps/a.war");
  EXPECT_EQ(Feature(app, features::kTomcatAppPath)->Value.String(), "/srv/one/webapps/a.war");
  // Relation i goes from server 1 (pdis[0]) to its application pdis[i + 1], in the order of the
  // applications list.
  for (size_t i = 0; i < 3; ++i) {
    const auto& rel = result->PDIRelations()[i];
    EXPECT_EQ(rel.Type, "TomcatServerOfTomcatApp");
    EXPECT_EQ(rel.Source, pdis[0]);
    EXPECT_EQ(rel.Target, pdis[i + 1]);
  }
  EXPECT_EQ(pdis[4]->URL->String(), "tomcatserver://?basePath=/srv/two");
}

TEST(TomcatExtractorTest, MissingPiecesBecomeFeatureErrors) {
  // No ps and no RELEASE-NOTES: the item stays, with an empty base path and the errors.
  auto rdi = RDI(BuildTar({{"tomcat/", "", true},
                           {"tomcat/1/applications_list", "/srv/x/webapps/ROOT\n"},
                           {"tomcat/1/RELEASE-NOTES", "Apache Tomcat Version 10.x\n"}},
                          false));
  auto mirror = std::make_shared<RecordingMirror>();
  auto result = NewExtractionResult(rdi);
  ASSERT_TRUE(TomcatFeatureExtractor(RecordingContext(mirror), *rdi, *result));
  ASSERT_EQ(result->PDIs().size(), 2u);
  const auto& server = *result->PDIs()[0];
  // Without ps there is no server folder, so basePath is empty and a warning is logged.
  EXPECT_EQ(server.URL->String(), "tomcatserver://?basePath=");
  // The server folder fails with its own message, while the process and the configuration fail as
  // missing data.
  EXPECT_EQ(ErrorOf(server, features::kTomcatServerDir), "serverInfo.PsInfo is nil");
  EXPECT_EQ(ErrorOf(server, features::kTomcatProcess), "missing data for feature TomcatProcess");
  EXPECT_EQ(ErrorOf(server, features::kTomcatServerConf),
            "missing data for feature TomcatServerConf");
  EXPECT_EQ(Feature(server, features::kTomcatVersion)->Value.String(), "10.0.0");  // "10.x"
  EXPECT_EQ(mirror
                ->Find("Could not extract server directory for tomcatServer, leaving base path "
                       "blank in URL")
                .size(),
            1u);

  // Through the extraction run the server, without a fingerprint, goes with its relation; the
  // application keeps its own.
  Registry reg;
  // The extractor is registered for GuestLinux items under the Tomcat artifact, so Extract runs it
  // the way the product does.
  reg.Register(dataitem::kGuestLinux, guestlinux::kTomcat, TomcatFeatureExtractor);
  auto results = reg.Extract(Background(), rdi);
  ASSERT_EQ(results.size(), 1u);
  // Only the application remains. The relation left together with the server, which is its source,
  // so the relation list is empty.
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  EXPECT_EQ(results[0]->PDIs()[0]->ParsedDataType, "TomcatApplication");
  EXPECT_TRUE(results[0]->PDIRelations().empty());
  // The application's fingerprint is its path as read from the applications list.
  EXPECT_EQ(Feature(*results[0]->PDIs()[0], "Fingerprint-TomcatAppPath")->Value.String(),
            "/srv/x/webapps/ROOT");
}

TEST(TomcatExtractorTest, ArchivesWithoutOrWithSeveralInnerArchives) {
  // No tomcat.tar at all, and one that holds only its folder: no items.
  std::string outer = BuildTar({{"./", "", true}, {"./machinename", "h\n"}}, true);
  auto none =
      dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux, Bytes(outer.begin(), outer.end()));
  auto r = NewExtractionResult(none);
  ASSERT_TRUE(TomcatFeatureExtractor(Background(), *none, *r));
  EXPECT_TRUE(r->PDIs().empty());
  // An inner archive holding only tomcat/ has no servers. It gives no items and no
  // VMOfTomcatServer relation either.
  auto empty = RDI(BuildTar({{"tomcat/", "", true}}, false));
  r = NewExtractionResult(empty);
  ASSERT_TRUE(TomcatFeatureExtractor(Background(), *empty, *r));
  EXPECT_TRUE(r->PDIs().empty());
  EXPECT_TRUE(r->SelfRDIRelations().empty());

  // Two tomcat.tar entries in one archive make the extractor fail and report the count it found.
  auto twice = RDI(Inner({Folder(1, "/srv/one", {})}), 2);
  r = NewExtractionResult(twice);
  Status s = TomcatFeatureExtractor(Background(), *twice, *r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unexpected number of tomcat artifacts - expected one, found 2");

  // Three bytes are no archive: the outer tar fails to parse, and the error starts with "parsing
  // tar: ".
  auto bad = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux, Bytes{1, 2, 3});
  r = NewExtractionResult(bad);
  s = TomcatFeatureExtractor(Background(), *bad, *r);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("parsing tar: ")) << s.error().Message();
}

TEST(TomcatExtractorTest, URLKindsReadBackFromTheirStoredForm) {
  // Registers the two Tomcat URL kinds that the JSON round trip below reads back by their scheme.
  RegisterTomcatURLs();
  auto url = asseturl::NewMultiPartURL(std::make_shared<TomcatServerURL>("/srv/one"),
                                       std::make_shared<TomcatAppURL>("/srv/one/webapps/ROOT"));
  Result<std::string> json = url->MarshalJSON();
  ASSERT_TRUE(json);
  // The stored form is a list of parts. Each part has its scheme and an object with the part's
  // single path field.
  EXPECT_EQ(*json, R"([{"scheme":"tomcatserver","object":{"BasePath":"/srv/one"}},)"
                   R"({"scheme":"tomcatapp","object":{"AppPath":"/srv/one/webapps/ROOT"}}])");
  asseturl::MultiPartURL back;
  ASSERT_TRUE(back.UnmarshalJSON(*json));
  // The URL read back prints the same string as a URL built directly.
  EXPECT_EQ(back.String(),
            "tomcatserver://?basePath=/srv/one|tomcatapp://?appPath=/srv/one/webapps/ROOT");
}

}  // namespace
}  // namespace kavet::featureextractors::bash
