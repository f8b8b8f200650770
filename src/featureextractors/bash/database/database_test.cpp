/*
 * Tests the Linux database extractor by building in-memory tar archives that mimic a collected
 * host and checking each feature's value, confidence or error text. The tests run the dispatch
 * table, the feature-map builder and the registered extractor over these archives. Helpers build
 * SSH URLs with or without an engine, GuestLinux raw items, and df and lsblk rows whose sizes are
 * given in bytes. The later tests go through a Registry's extraction run and a SQLite collection
 * store. They need URL kinds registered first: OtherURL once per process, and the SSH URL before
 * stored items are read back.
 */
#include "featureextractors/bash/database/database.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"
#include "shared/collect/ssh/url/url.h"
#include "shared/dataaccess/sqlite/collection_testutil_test.h"

namespace kavet::featureextractors::bash {
namespace {

using artifacts::testing::BuildTar;
using artifacts::testing::TarItem;
using testutil::RecordingContext;
using testutil::RecordingMirror;

// Every direct call to ExtractDatabaseFeatures shares this logger, so provider log output is
// dropped rather than checked.
const applogger::Logger kLog = applogger::Discard();
// 2^30 = 1073741824 bytes; the host's sizes are whole multiples of it, so dfRow's division by 1024
// is exact and the expected byte sums come back unrounded.
constexpr int64_t kGiB = int64_t{1} << 30;
// The exact text the extractor logs when it skips a raw item; the URL test expects it once per
// skipped case and never when an item is made.
constexpr char kSkipped[] =
    "LDTDatabase: Skipping extraction of LDT archive as the URL is not a database URL";

// An empty engine gives the "SSH without engine" case that the extractor skips; the manual
// identifier defaults to empty, which must still come out as an empty DatabaseManualUniqueID text.
std::shared_ptr<sshurl::URL> sshURL(std::string engine, std::string manual = "") {
  auto url = std::make_shared<sshurl::URL>();
  url->ServerHost = "db01.velmora.example";
  url->ServerPort = 22;
  url->DBEngine = std::move(engine);
  url->DBManualUniqueID = std::move(manual);
  return url;
}

// The URL may be null, which is the "no URL" case; the archive text is copied byte for byte into
// the item's data.
dataitem::RawDataItemPtr rawItem(dataitem::URLPtr url, const std::string& archive) {
  return dataitem::NewRawDataItem(std::move(url), dataitem::kGuestLinux,
                                  Bytes(archive.begin(), archive.end()));
}

// A part of another kind, to stand after or instead of the SSH part.
class OtherURL final : public asseturl::JSONPart<OtherURL> {
 public:
  std::string Name;
  // A scheme other than SSH, so a URL whose last part is this one must be skipped.
  std::string Scheme() const override { return "dbtestother"; }
  std::string String() const override { return "dbtestother://" + Name; }
  // A plain copy, since Name is the only field and there is nothing to strip.
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<OtherURL>(*this);
  }
};
KAVET_JSON_FIELDS(OtherURL, Name)

// One `df -T -B 1024` row and one `lsblk -b -P` row per partition (sizes in bytes).
std::string dfRow(const std::string& dev, int64_t capacity, int64_t avail, const std::string& at) {
  // Bytes become 1K blocks: a 10 GiB partition with 1 GiB free gives 10485760 total, 9437184 used
  // and 1048576 available. The Use% column is a fixed filler.
  return Sprintf("%s ext4 %d %d %d 1%% %s\n", dev, capacity / 1024, (capacity - avail) / 1024,
                 avail / 1024, at);
}
// SIZE is written in bytes. LABEL and TRAN are left empty, so only the SUBSYSTEMS chain describes
// the device's path.
std::string blkRow(const std::string& name, int64_t size, const std::string& type,
                   const std::string& uuid, const std::string& at) {
  return Sprintf(
      "NAME=\"%s\" SIZE=\"%d\" TYPE=\"%s\" LABEL=\"\" UUID=\"%s\" MOUNTPOINT=\"%s\" TRAN=\"\" "
      "SUBSYSTEMS=\"block:scsi:pci\"\n",
      name, size, type, uuid, at);
}

// A database host with two partitions (10 GiB with 1 free, 20 GiB with 2 free), two processors
// and 4 GiB of memory.
std::vector<TarItem> hostEntries(const std::string& machine = "db01") {
  // df has a header plus two partition rows. lsblk also lists the whole 40 GiB disk, yet the tests
  // expect 30 GiB allocated, the sum of the two partitions. cpuinfo has two processor blocks under
  // one physical id, and meminfo's 4194304 kB times 1024 is 4 GiB.
  return {
      {"./", "", true},
      {"./machinename", machine + "\n"},
      {"./commands/df", "Filesystem Type 1K-blocks Used Available Use% Mounted on\n" +
                            dfRow("/dev/sda1", 10 * kGiB, 1 * kGiB, "/") +
                            dfRow("/dev/sda2", 20 * kGiB, 2 * kGiB, "/var/lib/postgresql")},
      {"./commands/lsblk", blkRow("sda", 40 * kGiB, "disk", "", "") +
                               blkRow("sda1", 10 * kGiB, "part", "u-1", "/") +
                               blkRow("sda2", 20 * kGiB, "part", "u-2", "/var/lib/postgresql")},
      {"./files/proc/cpuinfo",
       "processor\t: 0\nphysical id\t: 0\n\nprocessor\t: 1\n"
       "physical id\t: 0\n"},
      {"./files/proc/meminfo", "MemTotal:        4194304 kB\n"},
  };
}

std::string hostArchive() { return BuildTar(hostEntries(), true); }

// Records a failure when the entry is absent, null or an error, and then hands back a static empty
// Feature, so the returned reference always stays valid.
const features::Feature& mustFeature(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  static const features::Feature kNone;
  auto it = m.find(id);
  EXPECT_NE(it, m.end()) << id;
  if (it == m.end() || !it->second) return kNone;
  auto [f, err] = it->second->Get();
  EXPECT_FALSE(err) << id << ": " << err.Message();
  return f ? *f : kNone;
}

// Gives "<no entry>" for an absent or null entry, so a wrong ID shows up as a text mismatch.
std::string errorOf(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  auto it = m.find(id);
  if (it == m.end() || !it->second) return "<no entry>";
  return it->second->Get().second.Message();
}

// "<no text>" marks a value that is not a string, so the comparison fails visibly.
std::string textOf(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  const std::string* s = mustFeature(m, id).Value.Get<std::string>();
  return s ? *s : "<no text>";
}

// Checks the table's key set and then converts every successful, non-empty entry of a real
// extraction to the type registered for its ID; entries that carry an error or no value are
// skipped.
TEST(DatabaseDispatchTableTest, TenEntriesEachReadableAsItsRegisteredType) {
  const std::set<std::string> want = {"DatabasePlatform",       "DatabaseEngine",
                                      "DatabaseName",           "DatabaseGeneratedID",
                                      "DatabaseManualUniqueID", "DatabaseDiskAllocatedBytes",
                                      "DatabaseDiskFreeBytes",  "DatabaseCoreCount",
                                      "DatabaseMemoryBytes",    "NICs"};
  std::set<std::string> got;
  for (const auto& [id, provider] : DatabaseDispatchTable()) got.insert(id);
  EXPECT_EQ(got, want);

  Result<dataitem::FeatureOrErrorMap> m =
      ExtractDatabaseFeatures("postgresql", "", hostArchive(), kLog);
  ASSERT_TRUE(m) << m.error().Message();
  // One entry per provider, failed ones included, so the map size matches the table's ten.
  ASSERT_EQ(m->size(), 10u);
  for (const auto& [id, entry] : *m) {
    auto [f, err] = entry->Get();
    if (err || !f || !f->Value.HasValue()) continue;
    Result<features::FeaturePtr> typed = features::ToExpectedType(id, *f);
    EXPECT_TRUE(typed) << id << ": " << typed.error().Message();
  }
}

// The identity features from the engine, the manual identifier and the machine name.
TEST(ExtractDatabaseFeaturesTest, EngineNameAndIdentifiers) {
  struct Case {
    std::string name;
    std::vector<std::string> machineNames;  // one "./machinename" entry each
    std::string engine, manual;
    std::string wantEngine;     // the engine value, or "error: <text>"
    std::string wantName;       // "" for missing data
    std::string wantGenerated;  // "" for missing data
  };
  // The engine text is mapped only in lowercase, while the name and generated ID join the machine
  // name and the raw engine text. With two machine names or none, both go missing, but a manual
  // identifier still becomes the generated ID.
  const Case cases[] = {
      {"postgresql without manual id",
       {"db01"},
       "postgresql",
       "",
       "PostgreSQL",
       "db01-postgresql",
       "db01-postgresql"},
      {"manual id names the database",
       {"db01"},
       "postgresql",
       "orders-db",
       "PostgreSQL",
       "db01-postgresql",
       "orders-db"},
      {"mysql", {"db01"}, "mysql", "", "MySQL", "db01-mysql", "db01-mysql"},
      {"sqlserver", {"db01"}, "sqlserver", "", "SQL Server", "db01-sqlserver", "db01-sqlserver"},
      {"engine in capitals is not in the table",
       {"db01"},
       "MySQL",
       "",
       "error: unsupported database engine \"MySQL\"",
       "db01-MySQL",
       "db01-MySQL"},
      {"two machine names", {"db01", "db02"}, "postgresql", "", "PostgreSQL", "", ""},
      {"two machine names with manual id",
       {"db01", "db02"},
       "postgresql",
       "orders-db",
       "PostgreSQL",
       "",
       "orders-db"},
      {"no machine name", {}, "postgresql", "", "PostgreSQL", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TarItem> items = {{"./", "", true}};
    // Each name adds its own "./machinename" entry, so two names put two entries with the same
    // path in one archive.
    for (const std::string& n : c.machineNames) items.push_back({"./machinename", n + "\n"});
    Result<dataitem::FeatureOrErrorMap> m =
        ExtractDatabaseFeatures(c.engine, c.manual, BuildTar(items, true), kLog);
    ASSERT_TRUE(m) << m.error().Message();

    const features::Feature& platform = mustFeature(*m, "DatabasePlatform");
    // The platform is the same in every case: "Non Managed" with confidence 5 and empty evidence.
    EXPECT_EQ(platform.Value.Get<features::DatabasePlatformType>()->String(), "Non Managed");
    EXPECT_EQ(platform.Confidence, 5u);
    EXPECT_EQ(platform.Evidence, "");

    if (c.wantEngine.starts_with("error: ")) {
      // substr(7) drops the seven characters of "error: " and leaves the expected message.
      EXPECT_EQ(errorOf(*m, "DatabaseEngine"), c.wantEngine.substr(7));
    } else {
      const features::Feature& engine = mustFeature(*m, "DatabaseEngine");
      const auto* type = engine.Value.Get<features::DatabaseEngineType>();
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(type->String(), c.wantEngine);
      EXPECT_EQ(engine.Confidence, 5u);
    }
    // An empty expectation means the provider must fail with "missing data for feature " followed
    // by the ID.
    for (auto [id, want] : {std::pair<std::string, std::string>{"DatabaseName", c.wantName},
                            {"DatabaseGeneratedID", c.wantGenerated}}) {
      if (want.empty()) {
        EXPECT_EQ(errorOf(*m, id), "missing data for feature " + id);
      } else {
        EXPECT_EQ(textOf(*m, id), want) << id;
      }
    }
    // The manual identifier is always there, the empty text included.
    EXPECT_EQ(textOf(*m, "DatabaseManualUniqueID"), c.manual);
  }
}

TEST(ExtractDatabaseFeaturesTest, DiskProcessorsAndMemory) {
  Result<dataitem::FeatureOrErrorMap> m =
      ExtractDatabaseFeatures("postgresql", "", hostArchive(), kLog);
  ASSERT_TRUE(m) << m.error().Message();
  // 10 + 20 GiB of partition capacity give 30 GiB, and 1 + 2 GiB free give 3 GiB; the 40 GiB
  // whole-disk row does not enter either sum.
  EXPECT_EQ(*mustFeature(*m, "DatabaseDiskAllocatedBytes").Value.Get<int64_t>(), 30 * kGiB);
  EXPECT_EQ(*mustFeature(*m, "DatabaseDiskFreeBytes").Value.Get<int64_t>(), 3 * kGiB);
  EXPECT_EQ(mustFeature(*m, "DatabaseDiskFreeBytes").Confidence, 5u);
  // Two processor blocks give 2, and 4194304 kB gives 4 GiB.
  EXPECT_EQ(*mustFeature(*m, "DatabaseCoreCount").Value.Get<int64_t>(), 2);
  EXPECT_EQ(*mustFeature(*m, "DatabaseMemoryBytes").Value.Get<int64_t>(), 4 * kGiB);

  // Without the df and lsblk outputs, the disk features are missing data under their own IDs;
  // processors and memory give what the VM item gets: 0 and an empty feature.
  m = ExtractDatabaseFeatures("postgresql", "", BuildTar({{"./machinename", "db01\n"}}, true),
                              kLog);
  ASSERT_TRUE(m) << m.error().Message();
  // The second archive holds only a machine name, so both disk features must fail under their own
  // IDs instead of failing the whole extraction.
  for (std::string id : {"DatabaseDiskAllocatedBytes", "DatabaseDiskFreeBytes"}) {
    EXPECT_EQ(errorOf(*m, id), "missing data for feature " + id);
  }
  EXPECT_EQ(*mustFeature(*m, "DatabaseCoreCount").Value.Get<int64_t>(), 0);
  EXPECT_FALSE(mustFeature(*m, "DatabaseMemoryBytes").Value.HasValue());
}

// Partition sizes come from the guest: absurd ones saturate instead of overflowing.
TEST(ExtractDatabaseFeaturesTest, DiskSumSaturates) {
  // Each df row holds 2^62 bytes as 2^52 blocks, and two of them sum to 2^63, one past the int64
  // maximum. lsblk's 1-byte sizes would sum to 2, so the expected limit comes from the df figures.
  constexpr int64_t kHuge = int64_t{1} << 62;
  std::vector<TarItem> items = {
      {"./commands/df", "Filesystem Type 1K-blocks Used Available Use% Mounted on\n" +
                            dfRow("/dev/sda1", kHuge, kHuge, "/") +
                            dfRow("/dev/sda2", kHuge, kHuge, "/srv")},
      {"./commands/lsblk",
       blkRow("sda1", 1, "part", "u-1", "/") + blkRow("sda2", 1, "part", "u-2", "/srv")},
  };
  Result<dataitem::FeatureOrErrorMap> m =
      ExtractDatabaseFeatures("mysql", "", BuildTar(items, true), kLog);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*mustFeature(*m, "DatabaseDiskAllocatedBytes").Value.Get<int64_t>(),
            std::numeric_limits<int64_t>::max());
}

TEST(DatabaseFeatureExtractorTest, OnlyDatabaseURLsGiveAnItem) {
  // The static initialiser registers OtherURL only once, even when the test body runs again in the
  // same process.
  static const bool registered = [] {
    asseturl::RegisterURL<OtherURL>();
    return true;
  }();
  (void)registered;
  auto other = std::make_shared<OtherURL>();
  other->Name = "vm-7";
  struct Case {
    std::string name;
    dataitem::URLPtr url;
    bool wantItem;
  };
  // An item is expected only when the last URL part is SSH with an engine. An engine in an earlier
  // SSH part does not count, while an SSH part after another kind does.
  const Case cases[] = {
      {"no URL", nullptr, false},
      {"URL without parts",
       asseturl::NewMultiPartURL(std::vector<std::shared_ptr<const asseturl::AssetURL>>{}), false},
      {"last part is not SSH", asseturl::NewMultiPartURL(sshURL("postgresql"), other), false},
      {"only part is not SSH", asseturl::NewMultiPartURL(other), false},
      {"SSH without engine", asseturl::NewMultiPartURL(sshURL("")), false},
      {"SSH with engine", asseturl::NewMultiPartURL(sshURL("postgresql")), true},
      {"SSH with engine after another part", asseturl::NewMultiPartURL(other, sshURL("mysql")),
       true},
  };
  const std::string archive = hostArchive();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh mirror, so the count of skip messages cannot carry over from an
    // earlier case.
    auto mirror = std::make_shared<RecordingMirror>();
    dataitem::RawDataItemPtr rdi = rawItem(c.url, archive);
    ExtractionResult result(rdi);
    Status st = DatabaseFeatureExtractor(RecordingContext(mirror), *rdi, result);
    // Skipping is a success: the status is OK and the result is just left empty.
    ASSERT_TRUE(st) << st.error().Message();
    // The extractor adds no relations on either path.
    EXPECT_TRUE(result.SelfRDIRelations().empty());
    EXPECT_TRUE(result.PDIRelations().empty());
    if (!c.wantItem) {
      EXPECT_TRUE(result.PDIs().empty());
      EXPECT_EQ(mirror->Find(kSkipped).size(), 1u);
      continue;
    }
    ASSERT_EQ(result.PDIs().size(), 1u);
    const dataitem::ParsedDataItem& pdi = *result.PDIs().front();
    EXPECT_EQ(pdi.ParsedDataType, "Database");
    EXPECT_EQ(pdi.AssetType, "Database");
    // The parsed item keeps the raw item's URL and carries all ten features, including failed
    // ones.
    EXPECT_EQ(pdi.URL, rdi->URL);
    EXPECT_EQ(pdi.Features.size(), 10u);
    EXPECT_TRUE(mirror->Find(kSkipped).empty());
  }
}

TEST(DatabaseFeatureExtractorTest, UnreadableArchiveFailsTheExtractor) {
  // Text that is not a tar archive makes the extractor fail with the reader's "parsing tar: "
  // error and add no item.
  dataitem::RawDataItemPtr rdi =
      rawItem(asseturl::NewMultiPartURL(sshURL("postgresql")), "not a tar archive");
  ExtractionResult result(rdi);
  Status st = DatabaseFeatureExtractor(Background(), *rdi, result);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parsing tar: ")) << st.error().Message();
  EXPECT_TRUE(result.PDIs().empty());
}

// Through the extraction run: the item gets its fingerprint from the generated identifier, and
// one without an identifier is dropped.
TEST(DatabaseFeatureExtractorTest, ExtractKeepsOnlyIdentifiedDatabases) {
  // Only this extractor is registered under GuestLinux, so each run yields exactly one result.
  Registry registry;
  registry.Register(dataitem::kGuestLinux, guestlinux::kDatabase, DatabaseFeatureExtractor);

  dataitem::RawDataItemPtr rdi =
      rawItem(asseturl::NewMultiPartURL(sshURL("postgresql")), hostArchive());
  std::vector<ExtractionResultPtr> results = registry.Extract(Background(), rdi);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  // The run derives a fingerprint feature from the generated identifier "db01-postgresql".
  EXPECT_EQ(textOf(results[0]->PDIs()[0]->Features, "Fingerprint-DatabaseGeneratedID"),
            "db01-postgresql");

  // A second machine name leaves the generated identifier without data; the run still returns the
  // result but drops its database item.
  std::vector<TarItem> twoNames = hostEntries();
  twoNames.push_back({"./machinename", "db02\n"});
  rdi = rawItem(asseturl::NewMultiPartURL(sshURL("postgresql")), BuildTar(twoNames, true));
  results = registry.Extract(Background(), rdi);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->PDIs().empty());
}

// The stored SSH URL keeps the engine and the manual identifier, so re-extracting a raw item
// read back from the store still gives the database item.
class StoredDatabaseItemTest : public sqlite::testing::CollectionStoreTest {};

TEST_F(StoredDatabaseItemTest, SurvivesReExtraction) {
  // The SSH URL kind must be registered before reading back, or the stored last part would not
  // cast to sshurl::URL.
  sshurl::Register();
  Registry registry;
  registry.Register(dataitem::kGuestLinux, guestlinux::kDatabase, DatabaseFeatureExtractor);

  // The manual identifier makes the generated ID "orders-db" while the name stays
  // "db01-postgresql". The user name and password are added so the test can check they are absent
  // once stored.
  auto url = sshURL("postgresql", "orders-db");
  url->UserName = "dba";
  url->ClientConf = sshurl::EmbeddedClientWithPassword("s3cret");
  const dataitem::URLPtr collected = asseturl::NewMultiPartURL(url);
  dataitem::RawDataItemPtr rdi = rawItem(collected, hostArchive());
  Status saved = db_->SaveCollection(Background(), collected, collect::Config("full", "fp-db01"),
                                     [&](dataaccess::CollectSink& sink) -> Status {
                                       auto es = sink.SaveRDI(Background(), *rdi);
                                       return es ? Ok() : Status(es.error());
                                     });
  ASSERT_TRUE(saved) << saved.error().Message();

  int reextracted = 0;
  // The callback runs once per stored raw item, and the counter checks that only the one saved
  // item comes back.
  Status st = db_->ReExtractCollections(
      Background(),
      [&](const dataitem::RawDataItemPtr& stored, dataaccess::ExtractionSink& sink) -> Status {
        ++reextracted;
        const auto* part = dynamic_cast<const sshurl::URL*>(stored->URL->LastPart().get());
        EXPECT_NE(part, nullptr);
        if (part) {
          EXPECT_EQ(part->DBEngine, "postgresql");
          EXPECT_EQ(part->DBManualUniqueID, "orders-db");
          EXPECT_EQ(part->UserName, "");  // no credentials in the stored form
        }
        std::vector<ExtractionResultPtr> results = registry.Extract(Background(), stored);
        EXPECT_EQ(results.size(), 1u);
        for (const ExtractionResultPtr& r : results) {
          EXPECT_EQ(r->PDIs().size(), 1u);
          for (const dataitem::ParsedDataItemPtr& pdi : r->PDIs()) {
            EXPECT_EQ(textOf(pdi->Features, "DatabaseGeneratedID"), "orders-db");
            EXPECT_EQ(textOf(pdi->Features, "DatabaseName"), "db01-postgresql");
            // The first failed save is returned at once and ends the re-extraction with that
            // error.
            if (Status s = sink.SavePDI(Background(), *pdi); !s) return s;
          }
        }
        return Ok();
      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(reextracted, 1);

  std::vector<dataitem::ParsedDataItemPtr> databases;
  Status loaded = db_->LoadParsedDataItems(
      Background(), "Database",
      [&](const dataitem::ParsedDataItemPtr& pdi) { databases.push_back(pdi); });
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(databases.size(), 1u);
  // The reloaded database item must point back to the ID of the raw item saved at the start.
  EXPECT_EQ(databases[0]->RawDataItemID, rdi->ID);
}

}  // namespace
}  // namespace kavet::featureextractors::bash
