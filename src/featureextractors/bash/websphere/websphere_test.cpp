/*
 * Tests the two version parsers with tables of cases, the URL part's text and its JSON round trip,
 * and the extractor running through a Registry over tar archives built in memory. ExpectItem
 * checks one parsed item's types, its text features, its version or version error, and its
 * two-part URL. The extractor tests cover ordering across profiles, gaps in the numbering,
 * per-feature errors, an archive with no installations and an archive that cannot be read.
 */
#include "featureextractors/bash/websphere/websphere.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/types.h"
#include "shared/collect/ssh/url/url.h"

namespace kavet::featureextractors::websphere {
namespace {

using artifacts::testing::BuildTar;
using artifacts::testing::TarItem;

TEST(WebSphereVersionTest, LibertyPropertiesFile) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the version text, or the error
    // When set, want is compared with the error message instead of the value.
    bool wantErr = false;
  };
  // The second case shows that trimming removes both the blanks and the carriage return of a CRLF
  // line.
  const Case cases[] = {
      {"product ID line first",
       "com.ibm.websphere.productId=io.openliberty\ncom.ibm.websphere.productVersion=23.0.0.3\n",
       "23.0.0.3"},
      {"indented line, blanks around the value",
       "# comment\n   com.ibm.websphere.productVersion=  22.0.0.12 \r\n", "22.0.0.12"},
      {"the first qualifying line wins",
       "com.ibm.websphere.productVersion=1.0\ncom.ibm.websphere.productVersion=2.0\n", "1.0"},
      {"last line without a line feed", "x=y\ncom.ibm.websphere.productVersion=21.0.0.1",
       "21.0.0.1"},
      {"no version line", "com.ibm.websphere.productId=x\n",
       "failed to parse version: \"com.ibm.websphere.productId=x\\n\"", true},
      {"key not at the start", "x com.ibm.websphere.productVersion=1.0\n",
       "failed to parse version: \"x com.ibm.websphere.productVersion=1.0\\n\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> v = parseLibertyVersion(c.text);
    if (c.wantErr) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.want);
    } else {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    }
  }
}

TEST(WebSphereVersionTest, TraditionalProductFile) {
  struct Case {
    std::string name;
    std::string xml;
    // Only the start of an error is compared, because syntax errors add an offset and the size
    // error adds numbers.
    std::string want;  // the version text, or the start of the error
    bool wantErr = false;
  };
  // A product without a version element gives an empty string, not an error, and the internal
  // entity stays the literal "&v;".
  const Case cases[] = {
      {"product with version",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"IBM WebSphere Application "
       "Server - ND\">\n  <id>ND</id>\n  <version>9.0.5.14</version>\n  "
       "<build-info date=\"1/1/23\" level=\"cf142301.01\"/>\n</product>\n",
       "9.0.5.14"},
      {"version kept as written", "<product><version> 8.5.5.0\n</version></product>", " 8.5.5.0\n"},
      {"CDATA counts", "<product><version><![CDATA[9.0.0.1]]></version></product>", "9.0.0.1"},
      {"no version element", "<product><id>BASE</id></product>", ""},
      {"another root", "<offering><version>9.0</version></offering>",
       "expected element type <product> but have <offering>", true},
      {"entities are not expanded",
       "<!DOCTYPE product [<!ENTITY v \"9.0.5.1\">]><product><version>&v;</version></product>",
       "&v;"},
      {"empty file", "", "EOF", true},
      {"broken XML", "<product><version>9.0</product>", "XML syntax error", true},
      {"oversize", "<product>" + std::string(kMaxVersionXMLBytes, ' ') + "</product>",
       "version file of", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> v = parseTraditionalVersion(c.xml);
    if (c.wantErr) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().Message().starts_with(c.want)) << v.error().Message();
    } else {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    }
  }
}

// Register is called first so that the JSON round trip below can rebuild the part by its kind.
TEST(WebSphereURLTest, TextKeepsThePathUnescaped) {
  Register();
  URL u("/opt/IBM/WebSphere/AppServer\n");
  EXPECT_EQ(u.String(), "WebSphereAppServer:?basePath=/opt/IBM/WebSphere/AppServer\n");
  EXPECT_EQ(URL("/opt/a b&c=d").String(), "WebSphereAppServer:?basePath=/opt/a b&c=d");
  EXPECT_EQ(u.WithoutCredentials()->String(), u.String());

  auto url = asseturl::NewMultiPartURL(std::make_shared<URL>(u));
  Result<std::string> json = url->MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  // The line feed in the path appears escaped as \n in the JSON, and the round trip restores it.
  EXPECT_EQ(*json, R"([{"scheme":"WebSphereAppServer",)"
                   R"("object":{"BasePath":"/opt/IBM/WebSphere/AppServer\n"}}])");
  asseturl::MultiPartURL back;
  ASSERT_TRUE(back.UnmarshalJSON(*json));
  EXPECT_EQ(back.String(), u.String());
}

// --- The extractor over archives ---

constexpr char kLibertyVersion[] =
    "com.ibm.websphere.productId=com.ibm.websphere.appserver\n"
    "com.ibm.websphere.productVersion=23.0.0.3\n";
constexpr char kWASProduct[] = "<product><version>9.0.5.14</version></product>";

// The raw item's URL starts with an ssh part, so extracted items are expected to have two URL
// parts.
dataitem::RawDataItemPtr GuestItem(const std::string& archive) {
  auto ssh = std::make_shared<sshurl::URL>();
  ssh->ServerHost = "guest.velmora.example";
  return dataitem::NewRawDataItem(asseturl::NewMultiPartURL(ssh), dataitem::kGuestLinux,
                                  Bytes(archive.begin(), archive.end()));
}

std::vector<ExtractionResultPtr> ExtractArchive(const std::vector<TarItem>& items) {
  // A fresh registry holding only this extractor under the guest Linux type.
  Registry registry;
  registry.Register(dataitem::kGuestLinux, guestlinux::kWebSphere, FeatureExtractor);
  // Each archive also gets a root directory and a machinename entry in front of the test's items.
  std::vector<TarItem> all = {{"./", "", true}, {"./machinename", "guest\n"}};
  all.insert(all.end(), items.begin(), items.end());
  return registry.Extract(Background(), GuestItem(BuildTar(all, true)));
}

struct Want {
  std::string path;
  std::string profile;
  // Compared through VersionRef's String, the normalised form, while the live test checks the
  // original text.
  std::string version;  // normalised; or the start of the error when versionErr
  bool versionErr = false;
};

void ExpectItem(const dataitem::ParsedDataItem& pdi, const Want& w) {
  EXPECT_EQ(pdi.ParsedDataType, "WebSphereAppServer");
  EXPECT_EQ(pdi.AssetType, "WebSphereAppServer");
  auto text = [&](const char* id) -> std::string {
    auto it = pdi.Features.find(id);
    if (it == pdi.Features.end()) return "<missing>";
    auto [f, err] = it->second->Get();
    if (err) return "<error " + err.Message() + ">";
    EXPECT_EQ(f->Confidence, 5u) << id;
    EXPECT_EQ(f->Evidence, "") << id;
    const auto* s = f->Value.Get<std::string>();
    return s ? *s : "<not text>";
  };
  EXPECT_EQ(text("WebSphereInstallationPath"), w.path);
  EXPECT_EQ(text("WebSphereInstallationProfile"), w.profile);
  // Each item is also expected to carry a fingerprint feature with the same path.
  EXPECT_EQ(text("Fingerprint-WebSphereInstallationPath"), w.path);
  auto [v, err] = pdi.Features.at("WebSphereVersion")->Get();
  if (w.versionErr) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(w.version)) << err.Message();
  } else {
    ASSERT_FALSE(err) << err.Message();
    const auto* ref = v->Value.Get<features::VersionRef>();
    ASSERT_TRUE(ref && *ref);
    EXPECT_EQ((*ref)->String(), w.version);
  }
  ASSERT_TRUE(pdi.URL);
  ASSERT_EQ(pdi.URL->Parts.size(), 2u);
  EXPECT_EQ(pdi.URL->Parts[0]->Scheme(), "ssh");
  EXPECT_EQ(pdi.URL->Parts[1]->String(), "WebSphereAppServer:?basePath=" + w.path);
}

TEST(WebSphereExtractorTest, InstallationsInOrderWithOneRelation) {
  // The traditional files come first in the archive, yet Liberty items come first in the results,
  // and liberty/3 is dropped because liberty/2 is missing.
  const std::vector<TarItem> items = {
      {"./websphere/", "", true},
      {"./websphere/traditional/0/installation-path", "/opt/IBM/WebSphere/AppServer\n"},
      {"./websphere/traditional/0/version", kWASProduct},
      {"./websphere/liberty/0/installation-path", "/opt/ibm/wlp\n"},
      {"./websphere/liberty/0/version", kLibertyVersion},
      // Liberty 1 has no version file; liberty 3 lies after the gap.
      {"./websphere/liberty/1/installation-path", "/opt/ol/wlp\n"},
      {"./websphere/liberty/3/installation-path", "/opt/after/gap/wlp\n"},
      {"./websphere/traditional/1/installation-path", "/usr/IBM/WebSphere/AppServer\n"},
      {"./websphere/traditional/1/version", "<offering><version>9.0</version></offering>"},
  };
  std::vector<ExtractionResultPtr> results = ExtractArchive(items);
  ASSERT_EQ(results.size(), 1u);
  const ExtractionResult& r = *results[0];
  EXPECT_EQ(r.SelfRDIRelations(), (std::vector<std::string>{"VMOfWebSphereAppServer"}));
  // Four items: liberty 0 and 1, then traditional 0 and 1; the second and fourth carry only a
  // version error.
  const Want want[] = {
      {"/opt/ibm/wlp\n", "Liberty", "23.0.0.3"},
      {"/opt/ol/wlp\n", "Liberty", "missing data for feature WebSphereVersion", true},
      {"/opt/IBM/WebSphere/AppServer\n", "Traditional", "9.0.5.14"},
      {"/usr/IBM/WebSphere/AppServer\n", "Traditional",
       "expected element type <product> but have <offering>", true},
  };
  ASSERT_EQ(r.PDIs().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    ExpectItem(*r.PDIs()[i], want[i]);
  }
  // The missing version file is the data-missing kind.
  auto [v, err] = r.PDIs()[1]->Features.at("WebSphereVersion")->Get();
  // The missing version file must be the data-missing error kind, not just any error.
  EXPECT_TRUE(Is<features::ErrorFeatureDataMissing>(err));
}

TEST(WebSphereExtractorTest, UnparsableVersionTextAndEmptyArchives) {
  // A version text the version parser refuses is that feature's error only.
  std::vector<ExtractionResultPtr> results = ExtractArchive({
      {"./websphere/traditional/0/installation-path", "/opt/IBM/WebSphere/AppServer\n"},
      {"./websphere/traditional/0/version", "<product><version>nine</version></product>"},
  });
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  // The XML parses, but the normalising step rejects "nine"; the path and profile features are
  // still present.
  ExpectItem(*results[0]->PDIs()[0],
             {"/opt/IBM/WebSphere/AppServer\n", "Traditional", "Malformed version: nine", true});

  // No installations: nothing, not even the relation.
  std::vector<ExtractionResultPtr> none = ExtractArchive({{"./websphere/liberty/", "", true}});
  // An empty liberty folder has no installation-path, so there are no items and no relation.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0]->PDIs().empty());
  EXPECT_TRUE(none[0]->SelfRDIRelations().empty());

  // An unreadable archive fails the extractor.
  dataitem::RawDataItemPtr rdi = GuestItem("not an archive");
  ExtractionResult result(rdi);
  // The text is not a tar archive, so the file map fails and FeatureExtractor returns that
  // failure.
  EXPECT_FALSE(FeatureExtractor(Background(), *rdi, result));
}

}  // namespace
}  // namespace kavet::featureextractors::websphere
