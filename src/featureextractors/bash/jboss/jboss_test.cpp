/*
 * Unit tests for the JBoss extractor. Each feature provider is run directly through the dispatch
 * table on hand-built FileMaps, and both URL kinds are checked in text form and through a JSON
 * round trip. The whole extractor runs over in-memory tar archives in two ways. A direct call
 * shows every item it makes. A run through a Registry also applies the run's own filtering, which
 * drops items without a fingerprint. The provider tests are tables of cases, each named through
 * SCOPED_TRACE.
 */
#include "featureextractors/bash/jboss/jboss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/types.h"
#include "shared/collect/ssh/url/url.h"

namespace kavet::featureextractors::jboss {
namespace {

using artifacts::testing::BuildTar;
using artifacts::testing::TarItem;
using namespace std::string_literals;

// The id must be one of the table's keys: JBossHomeDir, JBossServerBase, JBossServerBind,
// JBossProcess or JBossKeyStore.
Result<features::FeaturePtr> RunProvider(std::string_view id, const FileMap& files) {
  return jbossServerFPDispatchTable().find(id)->second(files);
}

// Only string-valued features give their value; anything else reads "<not text>".
std::string Text(const features::FeaturePtr& f) {
  const auto* s = f->Value.Get<std::string>();
  return s ? *s : "<not text>";
}

// The ps fields before the command line. Each case appends its own leading blank, so a case
// without one tests "-Xms64m-Djboss…", where no blank precedes the option.
const char kPsPrefix[] = "4242 jboss 3.1 1001 java /usr/bin/java -Xms64m";

// The expected evidence is checked only for successful cases, and every success must carry
// confidence 5.
TEST(JBossProvidersTest, PsLineFeatures) {
  struct Case {
    std::string name;
    std::string ps;  // appended to the ps prefix
    std::string id;
    std::string want;  // value, or the error text when wantErr
    bool wantErr = false;
    std::string evidence = "";
  };
  const Case cases[] = {
      {"home dir", " -Djboss.home.dir=/opt/jboss -jar x", "JBossHomeDir", "/opt/jboss", false,
       "JBoss process command line: -Djboss.home.dir=/opt/jboss"},
      {"quoted home dir stops at the blank", " -Djboss.home.dir=\"/opt/jboss eap\" -jar x",
       "JBossHomeDir", "/opt/jboss", false,
       "JBoss process command line: -Djboss.home.dir=\"/opt/jboss"},
      {"no home dir", " -Djboss.server.base.dir=/srv/b", "JBossHomeDir",
       "could not extract JBoss home dir", true},
      {"home dir needs a blank before it", "-Djboss.home.dir=/opt/jboss", "JBossHomeDir",
       "could not extract JBoss home dir", true},
      {"server base", " -Djboss.server.base.dir=\"/srv/jb/standalone\"", "JBossServerBase",
       "/srv/jb/standalone", false,
       "JBoss process command line: -Djboss.server.base.dir=\"/srv/jb/standalone\""},
      {"no server base", " -Djboss.home.dir=/opt/jboss", "JBossServerBase",
       "could not extract JBoss server base dir", true},
      {"bind after a blank", " -b 0.0.0.0 -bmanagement=127.0.0.1", "JBossServerBind", "0.0.0.0",
       false, "jboss-cmdline: -b 0.0.0.0"},
      {"bind: the first match wins", " -bmanagement=127.0.0.1 -b 10.0.0.7", "JBossServerBind",
       "10.0.0.7", false, "jboss-cmdline: -b 10.0.0.7"},
      {"only a management bind", " -bmanagement=127.0.0.1", "JBossServerBind",
       "failed to parse bind address", true},
      {"bind with = and quotes", " -b=\"192.168.1.5\" -Dx=y", "JBossServerBind", "192.168.1.5",
       false, "jboss-cmdline: -b=\"192.168.1.5\""},
      {"bind with +", " -b+10.1.1.1", "JBossServerBind", "10.1.1.1", false,
       "jboss-cmdline: -b+10.1.1.1"},
      {"bind of only quotes", " -b \"\"", "JBossServerBind", "failed to parse bind address", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named jboss-ps and ends with a newline, as in a collected archive.
    FileMap files{{"jboss-ps", kPsPrefix + c.ps + "\n"}};
    Result<features::FeaturePtr> f = RunProvider(c.id, files);
    if (c.wantErr) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(Text(*f), c.want);
    EXPECT_EQ((*f)->Evidence, c.evidence);
    EXPECT_EQ((*f)->Confidence, 5u);
  }
  // Without a ps file every ps feature is an error.
  for (const char* id : {"JBossHomeDir", "JBossServerBase", "JBossServerBind"}) {
    EXPECT_FALSE(RunProvider(id, {})) << id;
  }
}

TEST(JBossProvidersTest, ProcessFromTheCommandLine) {
  // The "s" literal keeps the embedded NULs; a plain C string would end at the first one.
  const std::string cmdline =
      "/usr/lib/jvm/bin/java\0-Xms64m\0-Xmx512m\0-Djboss.home.dir=/opt/jb\0"
      "-cp\0/opt/jb/a.jar:/opt/jb/b.jar\0-jar\0/opt/jb/jboss-modules.jar\0"
      "-mp\0/opt/jb/modules\0"s;
  // Expected split: the executable is argv[0], -Xms/-Xmx fill the JVM memory fields, -D options
  // fill CliKeywords, the -cp value splits on ':' into Classpath, the -jar argument is the entry
  // point, and the rest are ProgramArgs.
  Result<features::FeaturePtr> f = RunProvider("JBossProcess", {{"jboss-cmdline", cmdline}});
  ASSERT_TRUE(f) << f.error().Message();
  const auto* ps = (*f)->Value.Get<features::PsInfo>();
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->Executable, "/usr/lib/jvm/bin/java");
  EXPECT_EQ(ps->JvmArgs.InitialMemory, "64m");
  EXPECT_EQ(ps->JvmArgs.MaximalMemory, "512m");
  EXPECT_EQ(ps->CliKeywords.at("jboss.home.dir"), "/opt/jb");
  EXPECT_EQ(ps->Classpath, (std::vector<std::string>{"/opt/jb/a.jar", "/opt/jb/b.jar"}));
  EXPECT_EQ(ps->Entrypoint, "/opt/jb/jboss-modules.jar");
  EXPECT_EQ(ps->ProgramArgs, (std::vector<std::string>{"-mp", "/opt/jb/modules"}));
  // The evidence text names ps output even though the value comes from jboss-cmdline.
  EXPECT_EQ((*f)->Evidence, "JBoss ps output");

  Result<features::FeaturePtr> missing = RunProvider("JBossProcess", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing cmdline file: jboss-cmdline");

  // In the error text the arguments are joined with blanks and followed by two blanks before
  // "executable is not java".
  Result<features::FeaturePtr> notJava =
      RunProvider("JBossProcess", {{"jboss-cmdline", "/bin/sh\0-c\0x\0"s}});
  ASSERT_FALSE(notJava);
  EXPECT_EQ(notJava.error().Message(),
            "failed to parse java ps info: command /bin/sh -c x  executable is not java");
}

constexpr char kElytron[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<server xmlns="urn:jboss:domain:20.0">
  <profile>
    <subsystem xmlns="urn:jboss:domain:logging:8.0"/>
    <subsystem xmlns="urn:wildfly:elytron:16.0">
      <tls>
        <key-stores>
          <key-store name="applicationKS">
            <credential-reference clear-text="password"/>
            <implementation type="JKS"/>
            <file path="application.keystore" relative-to="jboss.server.config.dir"/>
          </key-store>
          <key-store name="other"><file path="/etc/pki/other.p12"/></key-store>
        </key-stores>
      </tls>
    </subsystem>
  </profile>
</server>
)";

TEST(JBossProvidersTest, KeyStoreFromTheConfiguration) {
  // evidenceOrError holds the evidence on success, or a prefix of the error message when wantErr
  // is set.
  struct Case {
    std::string name;
    std::optional<std::string> xml;  // none: no configuration file
    std::vector<std::string> want;
    std::string evidenceOrError;
    bool wantErr = false;
  };
  // A DOCTYPE declaring an external and an internal entity. The expected path keeps "&xxe;&big;"
  // literally, and only the predefined "&amp;" becomes "&".
  const std::string entity =
      "<!DOCTYPE server [<!ENTITY xxe SYSTEM \"file:///etc/passwd\"><!ENTITY big \"BIG\">]>"
      "<server><profile><subsystem><tls><key-stores><key-store>"
      "<file path=\"&xxe;&big;&amp;\"/></key-store></key-stores></tls></subsystem></profile>"
      "</server>";
  // "no tls subsystem" gives an empty list with the evidence "JBoss configuration file", which has
  // no colon. "oversize" is kMaxConfigXMLBytes blanks plus the 8 + 9 bytes of the tags, so it is
  // 17 bytes over the limit.
  const Case cases[] = {
      {"two key stores, namespaced",
       std::string(kElytron),
       {"application.keystore", "/etc/pki/other.p12"},
       "JBoss configuration file: application.keystore,/etc/pki/other.p12"},
      {"prefixed names",
       std::string("<d:server xmlns:d=\"urn:x\"><d:profile><d:subsystem><d:tls>"
                   "<d:key-stores><d:key-store><d:file d:path=\"/k.jks\"/>"
                   "</d:key-store></d:key-stores></d:tls></d:subsystem>"
                   "</d:profile></d:server>"),
       {"/k.jks"},
       "JBoss configuration file: /k.jks"},
      {"any root element name",
       std::string("<host><profile><subsystem><tls><key-stores>"
                   "<key-store><file path=\"a\"/></key-store>"
                   "</key-stores></tls></subsystem></profile></host>"),
       {"a"},
       "JBoss configuration file: a"},
      {"no tls subsystem",
       std::string("<server><profile><subsystem/></profile></server>"),
       {},
       "JBoss configuration file"},
      {"entities are not expanded",
       entity,
       {"&xxe;&big;&"},
       "JBoss configuration file: &xxe;&big;&"},
      {"empty file",
       std::string(),
       {},
       "failed parsing configuration file \"jboss-config.xml\": EOF",
       true},
      {"not XML",
       std::string("<server><profile>"),
       {},
       "failed parsing configuration file \"jboss-config.xml\": XML syntax error",
       true},
      {"oversize",
       "<server>" + std::string(kMaxConfigXMLBytes, ' ') + "</server>",
       {},
       "failed parsing configuration file \"jboss-config.xml\": configuration of",
       true},
      {"not collected", std::nullopt, {}, "file \"jboss-config.xml\" was not collected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileMap files;
    // An absent xml leaves jboss-config.xml out of the map entirely, which is the "not collected"
    // case, unlike the present but empty file.
    if (c.xml) files["jboss-config.xml"] = *c.xml;
    Result<features::FeaturePtr> f = RunProvider("JBossKeyStore", files);
    if (c.wantErr) {
      ASSERT_FALSE(f);
      // Errors are compared by prefix because parser and size messages carry further detail after
      // the expected text.
      EXPECT_TRUE(f.error().Message().starts_with(c.evidenceOrError)) << f.error().Message();
      continue;
    }
    ASSERT_TRUE(f) << f.error().Message();
    const auto* list = (*f)->Value.Get<features::ListOf<std::string>>();
    ASSERT_TRUE(list);
    EXPECT_EQ(std::vector<std::string>(list->begin(), list->end()), c.want);
    // Even an empty result must be a non-nil list, so "no key stores" stays distinct from no
    // value.
    EXPECT_FALSE(list->IsNil());
    EXPECT_EQ((*f)->Evidence, c.evidenceOrError);
  }
}

TEST(JBossURLTest, TextAndStoredForms) {
  // Registration must come before UnmarshalJSON below so that both schemes map back to their
  // types.
  Register();
  ServerURL server("/opt/jboss");
  EXPECT_EQ(server.String(), "jbossserver://?basePath=/opt/jboss");
  AppURL app;
  app.AppPath = "/opt/jboss/standalone/deployments/shop.war";
  EXPECT_EQ(app.String(), "jbossapp://?appPath=/opt/jboss/standalone/deployments/shop.war");
  EXPECT_EQ(server.WithoutCredentials()->String(), server.String());

  // Stored URLs of both kinds read back as their kinds.
  auto url =
      asseturl::NewMultiPartURL(std::make_shared<ServerURL>(server), std::make_shared<AppURL>(app));
  Result<std::string> json = url->MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  // The stored form is an array of {scheme, object}, with object fields named as the C++ members.
  EXPECT_EQ(*json, R"([{"scheme":"jbossserver","object":{"BasePath":"/opt/jboss"}},)"
                   R"({"scheme":"jbossapp","object":)"
                   R"({"AppPath":"/opt/jboss/standalone/deployments/shop.war"}}])");
  asseturl::MultiPartURL back;
  ASSERT_TRUE(back.UnmarshalJSON(*json));
  // The round trip is judged by comparing the text forms of the two URLs.
  EXPECT_EQ(back.String(), url->String());
}

// --- The extractor over archives ---

std::string PsLine(const std::string& home, const std::string& bind) {
  // With an empty home the -Djboss.home.dir option is left out and the base becomes
  // /srv/standalone. With an empty bind no -b is written.
  std::string line = "100 jboss 2.0 1001 java java -Xms64m";
  if (!home.empty()) line += " -Djboss.home.dir=" + home;
  line += " -Djboss.server.base.dir=" + (home.empty() ? "/srv" : home) + "/standalone";
  if (!bind.empty()) line += " -b " + bind;
  return line + " -jar jboss-modules.jar\n";
}

std::vector<TarItem> ServerItems(const std::string& folder, const std::string& home,
                                 const std::string& bind) {
  // The cmdline carries only the home keyword and a -jar entry point, enough for JBossProcess to
  // succeed.
  const std::string cmdline = "java\0-Djboss.home.dir="s + home + "\0-jar\0m.jar\0"s;
  // A directory entry followed by the server's collected files, all under the given folder.
  return {{folder, "", true},
          {folder + "jboss-ps", PsLine(home, bind)},
          {folder + "jboss-cmdline", cmdline},
          {folder + "jboss-config.xml", kElytron},
          {folder + "jboss-env", "PATH=/usr/bin\n"}};
}

dataitem::RawDataItemPtr GuestItem(const std::string& archive) {
  auto ssh = std::make_shared<sshurl::URL>();
  ssh->ServerHost = "guest.velmora.example";
  // The guest URL has an ssh part, so each extracted item's URL has the ssh part followed by the
  // server part.
  return dataitem::NewRawDataItem(asseturl::NewMultiPartURL(ssh), dataitem::kGuestLinux,
                                  Bytes(archive.begin(), archive.end()));
}

class JBossExtractorTest : public ::testing::Test {
 protected:
  // Registers the extractor the way start-up does, so Extract runs it for GuestLinux items.
  JBossExtractorTest() { registry_.Register(dataitem::kGuestLinux, guestlinux::kJBoss, Extractor); }

  std::vector<ExtractionResultPtr> ExtractArchive(const std::vector<TarItem>& items) {
    // Every archive starts with its root directory and a machinename file, followed by the test's
    // own entries.
    std::vector<TarItem> all = {{"./", "", true}, {"./machinename", "guest\n"}};
    all.insert(all.end(), items.begin(), items.end());
    // RecordingContext sends log lines to mirror_, where tests look them up by message.
    return registry_.Extract(testutil::RecordingContext(mirror_), GuestItem(BuildTar(all, true)));
  }

  Registry registry_;
  std::shared_ptr<testutil::RecordingMirror> mirror_ =
      std::make_shared<testutil::RecordingMirror>();
};

TEST_F(JBossExtractorTest, TwoServersGiveTwoItemsAndOneRelation) {
  std::vector<TarItem> items = {{"./jboss/", "", true}};
  for (auto& i : ServerItems("./jboss/1/", "/opt/jb1", "0.0.0.0")) items.push_back(i);
  for (auto& i : ServerItems("./jboss/2/", "/opt/jb2", "10.0.0.2")) items.push_back(i);
  std::vector<ExtractionResultPtr> results = ExtractArchive(items);
  ASSERT_EQ(results.size(), 1u);
  const ExtractionResult& r = *results[0];
  // Items follow the folder order 1, 2, and only one VMOfJBossServer relation is added for both.
  ASSERT_EQ(r.PDIs().size(), 2u);
  EXPECT_EQ(r.SelfRDIRelations(), (std::vector<std::string>{"VMOfJBossServer"}));

  const std::string homes[] = {"/opt/jb1", "/opt/jb2"};
  const std::string binds[] = {"0.0.0.0", "10.0.0.2"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const dataitem::ParsedDataItem& pdi = *r.PDIs()[i];
    EXPECT_EQ(pdi.ParsedDataType, "JBossServer");
    EXPECT_EQ(pdi.AssetType, "JBossServer");
    ASSERT_TRUE(pdi.URL);
    ASSERT_EQ(pdi.URL->Parts.size(), 2u);
    EXPECT_EQ(pdi.URL->Parts[0]->Scheme(), "ssh");
    EXPECT_EQ(pdi.URL->Parts[1]->String(), "jbossserver://?basePath=" + homes[i]);
    // All five providers plus the home-directory fingerprint must be present and free of errors
    // for a good server.
    for (const char* id : {"JBossHomeDir", "JBossServerBase", "JBossServerBind", "JBossProcess",
                           "JBossKeyStore", "Fingerprint-JBossServerHomeDirectory"}) {
      auto it = pdi.Features.find(id);
      ASSERT_NE(it, pdi.Features.end()) << id;
      auto [f, err] = it->second->Get();
      EXPECT_FALSE(err) << id << ": " << err.Message();
    }
    EXPECT_EQ(Text(pdi.Features.at("JBossHomeDir")->Get().first), homes[i]);
    EXPECT_EQ(Text(pdi.Features.at("JBossServerBind")->Get().first), binds[i]);
    // The fingerprint's value is the home directory itself.
    EXPECT_EQ(Text(pdi.Features.at("Fingerprint-JBossServerHomeDirectory")->Get().first), homes[i]);
  }
}

// A server without a home directory still gets its item with the other features, an empty base
// path and a log line; the extraction run then drops it for lack of a fingerprint, while the
// relation stays. Folders whose number does not read lose their files, others are unaffected.
TEST_F(JBossExtractorTest, BadServersLoseOnlyThemselves) {
  std::vector<TarItem> items;
  for (auto& i : ServerItems("./jboss/1/", "/opt/good", "0.0.0.0")) items.push_back(i);
  // Folder 2 has a ps line without a home. The next entries use an empty number, "1+2", a nested
  // path and a letter.
  items.push_back({"./jboss/2/jboss-ps", PsLine("", "0.0.0.0")});
  items.push_back({"./jboss//jboss-ps", PsLine("/opt/empty", "")});
  items.push_back({"./jboss/1+2/jboss-ps", PsLine("/opt/plus", "")});
  items.push_back({"./jboss/3/sub/jboss-ps", PsLine("/opt/nested", "")});
  items.push_back({"./jboss/x/jboss-ps", PsLine("/opt/letter", "")});

  // Straight from the extractor: the server without a home directory is there.
  const std::string archive = BuildTar(items, true);
  dataitem::RawDataItemPtr rdi = GuestItem(archive);
  ExtractionResult direct(rdi);
  ASSERT_TRUE(Extractor(testutil::RecordingContext(mirror_), *rdi, direct));
  // Only folder 1 and folder 2 yield items. The nested and lettered folders yield none.
  ASSERT_EQ(direct.PDIs().size(), 2u);
  const dataitem::ParsedDataItem& homeless = *direct.PDIs()[1];
  // The homeless item still gets a URL, with an empty basePath.
  EXPECT_EQ(homeless.URL->Parts.back()->String(), "jbossserver://?basePath=");
  EXPECT_EQ(homeless.Features.at("JBossHomeDir")->Get().second.Message(),
            "could not extract JBoss home dir");
  EXPECT_FALSE(homeless.Features.at("JBossServerBind")->Get().second);
  EXPECT_EQ(homeless.Features.at("JBossProcess")->Get().second.Message(),
            "missing cmdline file: jboss-cmdline");
  EXPECT_EQ(homeless.Features.at("JBossKeyStore")->Get().second.Message(),
            "file \"jboss-config.xml\" was not collected");
  ASSERT_EQ(mirror_
                ->Find("JBossFeatureExtractor: Could not extract server directory for JBoss, "
                       "leaving base path blank in URL")
                .size(),
            1u);
  std::vector<std::string> bad;
  for (const auto& rec : mirror_->Records()) {
    if (rec.message.find("failed to convert server number to integer") != std::string::npos) {
      bad.push_back(rec.message);
    }
  }
  // Exactly two conversion messages are expected, for the empty number and "1+2"; the "x" and
  // "3/sub" entries log none.
  EXPECT_EQ(bad, (std::vector<std::string>{
                     "JBossFeatureExtractor: failed to convert server number to integer, "
                     "jboss-ps ",
                     "JBossFeatureExtractor: failed to convert server number to integer, "
                     "jboss-ps 1+2"}));

  // Through the extraction run: only the good server is kept.
  std::vector<ExtractionResultPtr> results = ExtractArchive(items);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  EXPECT_EQ(results[0]->PDIs()[0]->URL->Parts.back()->String(),
            "jbossserver://?basePath=/opt/good");
  EXPECT_EQ(results[0]->SelfRDIRelations(), (std::vector<std::string>{"VMOfJBossServer"}));
}

TEST_F(JBossExtractorTest, ArchivesWithoutServersAndUnreadableOnes) {
  // An empty jboss folder still yields one result, with neither items nor a relation.
  std::vector<ExtractionResultPtr> none = ExtractArchive({{"./jboss/", "", true}});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0]->PDIs().empty());
  EXPECT_TRUE(none[0]->SelfRDIRelations().empty());

  // Bytes that are not a tar make the extractor return an error instead of an empty result.
  dataitem::RawDataItemPtr rdi = GuestItem("this is not an archive");
  ExtractionResult result(rdi);
  Status st = Extractor(Background(), *rdi, result);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed reading files from tar: "))
      << st.error().Message();
}

}  // namespace
}  // namespace kavet::featureextractors::jboss
