/*
 * Tests the registry on locally built Registry objects rather than the process-wide one. It checks
 * run order, failure reporting, fingerprint merging and item removal, removal by identity, the
 * per-item shared run and repeated registration. The helpers build feature entries with a given
 * confidence or an error, build parsed items and read back text values. RecordingReporter collects
 * the user-facing error messages and RecordingMirror collects log lines with their key/value
 * pairs, so the tests can compare them exactly.
 */
#include "featureextractors/featureextractors.h"

#include <gtest/gtest.h>

#include <optional>

#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors {
namespace {

using testutil::RecordingContext;
using testutil::RecordingMirror;
using testutil::RecordingReporter;

// A text feature with the given confidence and an empty error; the confidence defaults to 1.
std::shared_ptr<dataitem::FeatureOrError> Text(std::string v,
                                               features::ConfidenceScore confidence = 1) {
  auto f = std::make_shared<features::Feature>();
  f->Value = features::AnyValue(std::move(v));
  f->Confidence = confidence;
  return dataitem::NewFeaturesOrError(f, {});
}

// No feature, only an error; mergeFeatures treats such an entry as replaceable.
std::shared_ptr<dataitem::FeatureOrError> Failed(std::string msg) {
  return dataitem::NewFeaturesOrError(nullptr, NewError(std::move(msg)));
}

dataitem::ParsedDataItemPtr Item(const dataitem::RawDataItem& rdi, std::string_view pdt,
                                 dataitem::FeatureOrErrorMap features = {}) {
  // Records a test failure with the error's message when the item cannot be built.
  auto pdi = dataitem::NewParsedDataItem(rdi, pdt, std::move(features));
  EXPECT_TRUE(pdi.has_value()) << pdi.error().Message();
  return *pdi;
}

// The entry's text value, or nullopt when the entry is missing, failed or is not text.
std::optional<std::string> TextOf(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto f = pdi.Features.Get(Background(), id);
  // Covers both a failed lookup and an entry that has no feature.
  if (!f || !*f) return std::nullopt;
  const std::string* s = (*f)->Value.Get<std::string>();
  if (!s) return std::nullopt;
  return *s;
}

// The message for the TomcatServer item below. The raw item has a null URL, so it ends in "<nil>".
constexpr std::string_view kNoFingerprintTomcat =
    "Could not find any fingerprints for discovered TomcatServer asset. The asset will be "
    "ignored. Make sure you are running collection using credentials with sufficient "
    "privileges. Asset URL is <nil>.";

// An item survives only when a fingerprint can be computed for it: one that merely carries some
// "Fingerprint-" feature of its own, but none of its asset type's, is dropped with its relations.
TEST(FeatureExtractorsTest, RunsInOrderAddsFingerprintsAndDropsItemsWithoutThem) {
  // None of "first", "failing" and "third" is in guestlinux::kOrder, so they run in registration
  // order. The "GuestWindows" extractor sits in its own list and is never called.
  Registry reg;
  std::vector<std::string> calls;
  dataitem::ParsedDataItemPtr vm, app, db;
  reg.Register("GuestLinux", "first", [&](const Context&, const dataitem::RawDataItem& rdi,
                                          ExtractionResult& res) -> Status {
    calls.push_back("first");
    // BIOSUUID and DatabaseGeneratedID give the VM and the database a computed fingerprint. The
    // Tomcat item's own "Fingerprint-Legacy" does not count, so it is dropped.
    vm = Item(rdi, "VM", {{"BIOSUUID", Text("4c4c4544")}});
    app = Item(rdi, "TomcatServer",
               {{"Fingerprint-Legacy", Text("carried along")}, {"TomcatVersion", Text("10.1")}});
    db = Item(rdi, "Database", {{"DatabaseGeneratedID", Text("db-1")}});
    res.AddPDI(vm);
    res.AddPDI(app);
    res.AddPDI(db);
    res.AddPDIRelation(dataitem::NewParsedDataItemRelation(vm, app, "VMOfTomcatServer"));
    res.AddPDIRelation(dataitem::NewParsedDataItemRelation(vm, db, "VMOfDatabase"));
    res.AddSelfRDIRelation("VMOfTomcatServer");
    // The repeat is ignored, leaving one entry.
    res.AddSelfRDIRelation("VMOfTomcatServer");
    return Ok();
  });
  reg.Register("GuestLinux", "failing", [&](const Context&, const dataitem::RawDataItem& rdi,
                                            ExtractionResult& res) -> Status {
    calls.push_back("failing");
    // Partial output of a failing extractor is lost with its whole result, self relation included.
    res.AddPDI(Item(rdi, "VM", {{"BIOSUUID", Text("ffff")}}));
    res.AddSelfRDIRelation("VMOfApacheServer");
    return NewError("bad archive");
  });
  reg.Register("GuestWindows", "other", [&](const Context&, const dataitem::RawDataItem&,
                                            ExtractionResult&) -> Status {
    calls.push_back("other");
    return Ok();
  });
  reg.Register("GuestLinux", "third", [&](const Context&, const dataitem::RawDataItem&,
                                          ExtractionResult&) -> Status {
    calls.push_back("third");
    return Ok();
  });

  auto rep = std::make_shared<RecordingReporter>();
  Context ctx = reporter::NewContext(Background(), rep);
  // Null URL, so both report messages show "<nil>".
  auto rdi = dataitem::NewRawDataItem(nullptr, "GuestLinux", {});
  auto results = reg.Extract(ctx, rdi);

  EXPECT_EQ(calls, (std::vector<std::string>{"first", "failing", "third"}));
  // Only "first" and "third" produce results.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->RDI(), rdi);
  ASSERT_EQ(results[0]->PDIs(), (std::vector<dataitem::ParsedDataItemPtr>{vm, db}));
  EXPECT_EQ(TextOf(*vm, "Fingerprint-SMBIOSUUID"), "4c4c4544");
  EXPECT_EQ(TextOf(*db, "Fingerprint-DatabaseGeneratedID"), "db-1");
  // The VM-to-Tomcat relation left with the Tomcat item; VM-to-database remains.
  ASSERT_EQ(results[0]->PDIRelations().size(), 1u);
  EXPECT_EQ(results[0]->PDIRelations()[0].Target, db);
  EXPECT_EQ(results[0]->SelfRDIRelations(), std::vector<std::string>{"VMOfTomcatServer"});
  EXPECT_EQ(results[1]->RDI(), rdi);
  // "third" added nothing, yet its result is still returned.
  EXPECT_TRUE(results[1]->PDIs().empty());
  // The fingerprint error of "first" comes before the failure of "failing", matching the run
  // order.
  EXPECT_EQ(rep->Errors(),
            (std::vector<std::string>{
                std::string(kNoFingerprintTomcat),
                "Failed extracting assets from collected data item <nil>: bad archive"}));
  EXPECT_TRUE(reg.HasExtractors("GuestWindows"));
  // A type never registered has no extractors.
  EXPECT_FALSE(reg.HasExtractors("AWSVM"));
}

// Neither item yields a fingerprint: ApacheVersion gives none, and the virtual host's only feature
// is an error.
TEST(FeatureExtractorsTest, AResultStaysWhenAllItsItemsLackFingerprints) {
  Registry reg;
  reg.Register("GuestLinux", "ApacheFeatureExtractor",
               [&](const Context&, const dataitem::RawDataItem& rdi,
                   ExtractionResult& res) -> Status {
                 auto server = Item(rdi, "ApacheServer", {{"ApacheVersion", Text("2.4")}});
                 auto vhost = Item(rdi, "ApacheVirtualHost",
                                   {{"ApacheVirtualHostPath", Failed("no DocumentRoot")}});
                 res.AddPDI(server);
                 res.AddPDI(vhost);
                 res.AddPDIRelation(dataitem::NewParsedDataItemRelation(
                     server, vhost, "ApacheServerOfApacheVirtualHost"));
                 res.AddSelfRDIRelation("VMOfApacheServer");
                 return Ok();
               });
  auto mirror = std::make_shared<RecordingMirror>();
  auto rep = std::make_shared<RecordingReporter>();
  // RecordingContext carries both the mirror and the reporter.
  auto results = reg.Extract(RecordingContext(mirror, rep),
                             dataitem::NewRawDataItem(nullptr, "GuestLinux", {}));

  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->PDIs().empty());
  EXPECT_TRUE(results[0]->PDIRelations().empty());
  // The self relation survives although no parsed item is left.
  EXPECT_EQ(results[0]->SelfRDIRelations(), std::vector<std::string>{"VMOfApacheServer"});
  // One no-fingerprint report per dropped item.
  EXPECT_EQ(rep->Errors().size(), 2u);

  // Counted before the removal, by the extractor's own logger.
  auto found = mirror->Find("ApacheFeatureExtractor: Found PDIs");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pairs, (std::vector<std::string>{"totalPDIs", "2", "pdisWithoutFingerprints",
                                                      "2", "rdiRelations", "1", "pdiRelations",
                                                      "1"}));
  // The fingerprint work logs below the extractor's name.
  auto cause = mirror->Find("ApacheFeatureExtractor.fingerprints: Extracting fingerprint");
  // One fingerprint log line per item; the second carries the failed source feature's message as
  // its cause.
  ASSERT_EQ(cause.size(), 2u);
  EXPECT_EQ(cause[1].pairs, (std::vector<std::string>{"fpKey", "Fingerprint-ApacheVirtualHostPath",
                                                      "cause", "no DocumentRoot"}));
}

TEST(FeatureExtractorsTest, ATypeWithoutExtractorsIsAProgrammingError) {
  Registry reg;
  reg.Register("GuestLinux", "first", [](const Context&, const dataitem::RawDataItem&,
                                         ExtractionResult&) -> Status { return Ok(); });
  // "GuestWindows" has a fixed order table, but with nothing registered it still throws like the
  // unknown types.
  for (std::string_view type : {"GenericAsset", "RemoteWMI", "GuestWindows"}) {
    SCOPED_TRACE(type);
    auto rdi = dataitem::NewRawDataItem(nullptr, type, {});
    try {
      reg.Extract(Background(), rdi);
      // Reached only if Extract returned instead of throwing.
      ADD_FAILURE() << "no exception";
    } catch (const ProgrammingError& e) {
      // %q wraps the type in double quotes.
      EXPECT_EQ(std::string(e.what()),
                "no feature extractors registered for data type: \"" + std::string(type) + "\"");
    }
  }
}

TEST(FeatureExtractorsTest, RemovePDIGoesByIdentity) {
  auto rdi = dataitem::NewRawDataItem(nullptr, "GuestLinux", {});
  auto vm = Item(*rdi, "VM");
  auto tomcat = Item(*rdi, "TomcatServer");
  auto app = Item(*rdi, "TomcatApplication");
  // Same contents as tomcat at a different address.
  auto twin = std::make_shared<dataitem::ParsedDataItem>(*tomcat);  // equal, not the same

  ExtractionResult res(rdi);
  res.AddPDI(vm);
  res.AddPDI(tomcat);
  res.AddPDI(app);
  // Added twice, to show that only one entry is removed.
  res.AddPDI(tomcat);
  res.AddPDIRelation(dataitem::NewParsedDataItemRelation(vm, tomcat, "VMOfTomcatServer"));
  res.AddPDIRelation(dataitem::NewParsedDataItemRelation(vm, twin, "VMOfTomcatServer"));
  res.AddPDIRelation(dataitem::NewParsedDataItemRelation(tomcat, app, "TomcatServerOfTomcatApp"));
  res.AddPDIRelation(dataitem::NewParsedDataItemRelation(vm, app, "VMOfTomcatApp"));

  // twin is only a relation target, not an entry, so nothing changes, not even the relation naming
  // it.
  res.RemovePDI(twin);
  EXPECT_EQ(res.PDIs().size(), 4u);
  EXPECT_EQ(res.PDIRelations().size(), 4u);

  // The first entry goes; the relations naming it go even though a second entry remains.
  res.RemovePDI(tomcat);
  EXPECT_EQ(res.PDIs(), (std::vector<dataitem::ParsedDataItemPtr>{vm, app, tomcat}));
  ASSERT_EQ(res.PDIRelations().size(), 2u);
  // The relation to twin remains, because removal matches by address.
  EXPECT_EQ(res.PDIRelations()[0].Target, twin);
  EXPECT_EQ(res.PDIRelations()[1].Target, app);
  EXPECT_EQ(res.PDIRelations()[1].Source, vm);
}

// The computed SMBIOS fingerprint comes with confidence 5. Only existing entries that are weaker,
// or that hold an error, give way.
TEST(FeatureExtractorsTest, ComputedFingerprintsReplaceOnlyWeakerEntries) {
  struct Case {
    const char* name;
    std::shared_ptr<dataitem::FeatureOrError> existing;  // under Fingerprint-SMBIOSUUID
    std::string want;
    features::ConfidenceScore wantConfidence;
  };
  const Case cases[] = {
      {"none", nullptr, "4c4c4544", 5},
      {"higher confidence stays", Text("own", 6), "own", 6},
      {"equal confidence stays", Text("own", 5), "own", 5},
      {"lower confidence is replaced", Text("own", 4), "4c4c4544", 5},
      {"an error is replaced", Failed("unreadable"), "4c4c4544", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dataitem::ParsedDataItemPtr vm;
    Registry reg;
    reg.Register("GuestLinux", "vm", [&](const Context&, const dataitem::RawDataItem& rdi,
                                         ExtractionResult& res) -> Status {
      dataitem::FeatureOrErrorMap m{{"BIOSUUID", Text("4c4c4544")}};
      // Pre-seeds the fingerprint key with the case's entry before extraction.
      if (c.existing) m["Fingerprint-SMBIOSUUID"] = c.existing;
      vm = Item(rdi, "VM", std::move(m));
      res.AddPDI(vm);
      return Ok();
    });
    auto results = reg.Extract(Background(), dataitem::NewRawDataItem(nullptr, "GuestLinux", {}));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0]->PDIs().size(), 1u);
    auto f = vm->Features.Get(Background(), "Fingerprint-SMBIOSUUID");
    ASSERT_TRUE(f && *f);
    EXPECT_EQ(TextOf(*vm, "Fingerprint-SMBIOSUUID"), c.want);
    EXPECT_EQ((*f)->Confidence, c.wantConfidence);
    EXPECT_EQ(TextOf(*vm, "BIOSUUID"), "4c4c4544");
    // Only BIOSUUID and the one fingerprint entry: merging replaces in place and adds nothing
    // else.
    EXPECT_EQ(vm->Features.size(), 2u);
  }
}

// The extractors of one raw item share what the first of them made; the next item starts
// afresh, what was shared is gone once its item is done, and a direct call has no run.
TEST(FeatureExtractorsTest, ExtractorsOfOneItemShareARunThatEndsWithTheItem) {
  Registry reg;
  // Static, so its address is the same key in every call.
  static constexpr char kKey = 0;
  int made = 0;
  std::vector<std::shared_ptr<const std::string>> seen;
  auto share = [&](const Context& ctx, const dataitem::RawDataItem& rdi,
                   ExtractionResult&) -> Status {
    ExtractionRun* run = RunOf(ctx, rdi);
    if (run == nullptr) return NewError("no run");
    // A copy lives at another address, so RunOf must not match it.
    dataitem::RawDataItem other = rdi;
    if (RunOf(ctx, other) != nullptr) return NewError("a run for another item");
    seen.push_back(run->Shared<std::string>(&kKey, [&] {
      ++made;
      // Built from the item's bytes, so the two items yield different strings.
      return std::string(rdi.Data.begin(), rdi.Data.end());
    }));
    return Ok();
  };
  reg.Register("GuestLinux", "one", share);
  reg.Register("GuestLinux", "two", share);
  for (std::string_view data : {"first", "second"}) {
    auto rdi = dataitem::NewRawDataItem(nullptr, "GuestLinux", Bytes(data.begin(), data.end()));
    // Both extractors return Ok, so each item gives two results.
    EXPECT_EQ(reg.Extract(Background(), rdi).size(), 2u);
  }
  ASSERT_EQ(seen.size(), 4u);
  // make ran once per raw item; the second extractor of each item reused the value.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(seen[0], seen[1]);
  // The second item got a new run and did not see the first item's value.
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_EQ(seen[2], seen[3]);
  EXPECT_EQ(seen[0].use_count(), 2);  // only the test holds it now
  dataitem::RawDataItem rdi;
  EXPECT_EQ(RunOf(Background(), rdi), nullptr);
}

// Registers out of order: Tomcat (4), custom (unknown), Apache (0), VM (1), Apache again
// (ignored), WebSphere (6) and installed software (3). The result is Apache, VM, software, Tomcat,
// WebSphere, custom; the unregistered database and JBoss places stay empty.
TEST(FeatureExtractorsTest, RegistrationIsIdempotentAndGuestLinuxKeepsItsOrder) {
  Registry reg;
  std::vector<std::string> ran;
  auto record = [&](std::string tag) {
    return [&ran, tag](const Context& ctx, const dataitem::RawDataItem&,
                       ExtractionResult&) -> Status {
      // The tag together with the logger name shows that each run is tied to its own extractor's
      // name.
      ran.push_back(tag + "@" + applogger::FromContextOrDiscard(ctx).name());
      return Ok();
    };
  };
  reg.Register("GuestLinux", guestlinux::kTomcat, record("tomcat"));
  reg.Register("GuestLinux", "custom", record("custom"));
  reg.Register("GuestLinux", guestlinux::kApache, record("apache"));
  reg.Register("GuestLinux", guestlinux::kVM, record("vm"));
  reg.Register("GuestLinux", guestlinux::kApache, record("apache again"));
  reg.Register("GuestLinux", guestlinux::kWebSphere, record("websphere"));
  reg.Register("GuestLinux", guestlinux::kInstalledSoftware, record("software"));
  reg.Register("GuestWindows", "iisFeatureExtractor", record("iis"));
  // Database has place 0 and IIS place 1, so the database extractor runs first although registered
  // second.
  reg.Register("GuestWindows", "DBExtractor", record("db"));

  EXPECT_EQ(reg.Names("GuestLinux"),
            (std::vector<std::string>{"ApacheFeatureExtractor", "Extractor", "func1",
                                      "TomcatFeatureExtractor", "FeatureExtractor", "custom"}));
  // "GuestWindows" has fixed places too: database, IIS, VM.
  reg.Register("GuestWindows", guestwindows::kVM, record("windows vm"));
  EXPECT_EQ(reg.Names("GuestWindows"),
            (std::vector<std::string>{"DBExtractor", "iisFeatureExtractor", "Extractor"}));
  reg.Register("OtherType", "b", record("b"));
  // "Extractor" has a place under both guest types, but "OtherType" has no table, so it goes last.
  reg.Register("OtherType", "Extractor", record("other"));
  // Without a fixed order the registration order holds.
  EXPECT_EQ(reg.Names("OtherType"), (std::vector<std::string>{"b", "Extractor"}));

  reg.Extract(Background(), dataitem::NewRawDataItem(nullptr, "GuestLinux", {}));
  // "apache again" never runs: the first Apache function stays.
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "apache@ApacheFeatureExtractor", "vm@Extractor", "software@func1",
                     "tomcat@TomcatFeatureExtractor", "websphere@FeatureExtractor",
                     "custom@custom"}));
}

}  // namespace
}  // namespace kavet::featureextractors
