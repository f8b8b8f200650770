/*
 * Tests the SQLite-backed store end to end. Opening a new or empty file runs every built-in
 * upgrade script and stores a wrapped encryption key. Older files are built by MakeFixture from
 * the same scripts, filled with sample rows and checked after the upgrade. DescribeLayout turns a
 * live schema into canonical text that is compared with kExpectedLayout, so a fresh database and
 * every upgraded one must end with the same tables, keys and indexes. The DBTest fixture gives
 * each test fresh temporary folders for the database and the master key, and a Recorder whose log
 * records and reports the tests inspect. Further tests cover refused opens, backups and their
 * pruning, credential scrubbing, shared handles, nested transactions, version history and
 * concurrent access.
 */
#include "shared/dataaccess/sqlite/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "shared/dataaccess/model/dpapi.h"
#include "shared/dataaccess/sqlite/testutil_test.h"
#include "shared/dataaccess/sqlite/upgradescripts/upgradescripts.h"

namespace kavet::sqlite {
namespace {

namespace fs = std::filesystem;
using testing::FileMode;
using testing::Recorder;
using testing::TempDir;

// Parses a version string and dereferences the result, so it is only for literals known to parse,
// such as V("6.3.8").
semver::Version V(std::string_view s) { return *semver::NewVersion(s); }

// Upper-cases a copy byte by byte. The lambda takes unsigned char because std::toupper is
// undefined for negative char values.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A canonical text of the schema: tables with their columns, foreign keys and indexes.
std::string DescribeLayout(sqlite::Conn& c) {
  std::ostringstream out;
  // Views and triggers, meaning anything but tables and indexes, are listed first by name. Indexes
  // are printed later under their own table.
  auto others = c.Query(
      "SELECT type, name FROM sqlite_master WHERE type NOT IN ('table', 'index') ORDER BY name");
  for (const Row& r : *others) out << r.Text("type") << " " << r.Text("name") << "\n";
  // SQLite's own tables with the sqlite_ prefix are left out, so the text only covers the store's
  // tables.
  auto tables = c.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  for (const Row& t : *tables) {
    const std::string name = t.Text("name");
    out << "table " << name << "\n";
    // table_info yields the columns in stored order. The table name is double-quoted so a name
    // that is a keyword still parses.
    auto col_rows = c.Query(Sprintf("PRAGMA table_info(\"%s\")", name));
    for (const Row& col : *col_rows) {
      out << "  " << col.Text("name") << " " << col.Text("type");
      if (col.Int64("notnull")) out << " NOT NULL";
      // Defaults are normalised so equal schemas print alike. A double-quoted default becomes
      // single-quoted, and a default that does not start with a single quote is upper-cased. For
      // example, current_timestamp prints as CURRENT_TIMESTAMP and false as FALSE, while
      // 'IN_PROGRESS' keeps its case.
      if (!col.IsNull("dflt_value")) {
        std::string d = col.Text("dflt_value");
        if (d.size() >= 2 && d.front() == '"' && d.back() == '"')
          d = "'" + d.substr(1, d.size() - 2) + "'";
        out << " DEFAULT " << (d.front() == '\'' ? d : Upper(d));
      }
      // pk is the column's 1-based place in the primary key and 0 otherwise. For example, features
      // prints pdi_id PK1 and feature_id PK2.
      if (col.Int64("pk")) out << " PK" << col.Int64("pk");
      out << "\n";
    }
    std::vector<std::string> lines;
    auto fk_rows = c.Query(Sprintf("PRAGMA foreign_key_list(\"%s\")", name));
    for (const Row& fk : *fk_rows) {
      lines.push_back(Sprintf("  fk %s -> %s(%s) on update %s on delete %s", fk.Text("from"),
                              fk.Text("table"), fk.Text("to"), fk.Text("on_update"),
                              fk.Text("on_delete")));
    }
    auto ix_rows = c.Query(Sprintf("PRAGMA index_list(\"%s\")", name));
    for (const Row& ix : *ix_rows) {
      std::string ixname = ix.Text("name");
      // Indexes that SQLite makes for PRIMARY KEY and UNIQUE constraints have generated names, so
      // they all print as auto and only their columns tell them apart.
      std::string shown = ixname.rfind("sqlite_autoindex_", 0) == 0 ? "auto" : ixname;
      std::string cols;
      auto k_rows = c.Query(Sprintf("PRAGMA index_xinfo(\"%s\")", ixname));
      for (const Row& k : *k_rows) {
        // index_xinfo also lists the non-key columns stored with each entry, and only key columns
        // count. A cid of -2 marks an indexed expression, printed as <expr> because it has no
        // column name.
        if (!k.Int64("key")) continue;
        if (!cols.empty()) cols += ", ";
        cols += (k.Int64("cid") == -2 ? std::string("<expr>") : k.Text("name")) +
                (k.Int64("desc") ? " DESC" : "");
      }
      // origin is pk, u or c (primary key, UNIQUE constraint or CREATE INDEX), giving lines such
      // as "index auto pk unique (id)".
      lines.push_back(Sprintf("  index %s %s%s (%s)", shown, ix.Text("origin"),
                              ix.Int64("unique") ? " unique" : "", cols));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) out << l << "\n";
  }
  return out.str();
}

// The final layout of every table and index, column by column in stored order. SQLite reports
// the standard type names (BLOB, INT, TEXT, ...) in upper case whatever their spelling.
constexpr std::string_view kExpectedLayout = R"(table aws_entities
  id TEXT PK1
  credentials_id TEXT
  linux_credentials_id TEXT
  windows_credentials_id TEXT
  use_host_config BOOLEAN
  regions TEXT
  tags TEXT
  collection_error TEXT
  collection_warning TEXT
  last_collection datetime
  total_vms UNSIGNED INTEGER
  created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP
  in_progress BOOL DEFAULT FALSE
  error_type TEXT
  fk credentials_id -> credentials(id) on update NO ACTION on delete SET NULL
  fk linux_credentials_id -> credentials(id) on update NO ACTION on delete SET NULL
  fk windows_credentials_id -> credentials(id) on update NO ACTION on delete SET NULL
  index auto pk unique (id)
table collection_jobs
  id TEXT PK1
  server_id TEXT NOT NULL
  mode TEXT NOT NULL
  collected_at datetime NOT NULL
  error TEXT
  duration INTEGER
  error_type TEXT
  fk server_id -> servers(id) on update NO ACTION on delete CASCADE
  index auto pk unique (id)
  index server_collection_jobs c (error, server_id, collected_at DESC, mode)
table collections
  id string PK1
  fingerprint string NOT NULL
  url string NOT NULL
  type string NOT NULL
  created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP
  collected_at datetime
  status TEXT NOT NULL DEFAULT 'IN_PROGRESS'
  index auto pk unique (id)
table credentials
  id TEXT PK1
  name TEXT NOT NULL
  created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP
  type TEXT NOT NULL
  target TEXT NOT NULL
  user TEXT
  password TEXT
  certificate TEXT
  index auto pk unique (id)
  index auto u unique (name)
table db_version
  version string
  schema_version STRING NOT NULL DEFAULT '1.11.3'
  encryption_key BLOB DEFAULT NULL
table db_version_history
  schema_version TEXT PK1
  index auto pk unique (schema_version)
table features
  pdi_id string NOT NULL PK1
  feature_id string NOT NULL PK2
  value string NOT NULL
  confidence INT NOT NULL
  evidence string
  error string
  fk pdi_id -> parsed_data_items(id) on update NO ACTION on delete CASCADE
  index auto pk unique (pdi_id, feature_id)
table frames
  id TEXT PK1
  collection_job_id TEXT NOT NULL
  collected_at datetime NOT NULL
  type TEXT NOT NULL
  frame BLOB NOT NULL
  uploaded_at datetime
  upload_error TEXT
  upload_error_retriable BOOLEAN
  size_bytes INTEGER DEFAULT NULL
  fk collection_job_id -> collection_jobs(id) on update NO ACTION on delete CASCADE
  index auto pk unique (id)
  index collection_job_frames c (collection_job_id, uploaded_at DESC)
  index frames_export_frames_index c (collection_job_id, type, collected_at, upload_error, upload_error_retriable)
  index frames_pending_export_idx c (collected_at, id)
table installed_mode_settings
  sa_key BLOB
  export_project TEXT
  display_name TEXT
  trv_discovery_client_path TEXT
  trv_source_path TEXT
  collect_analytics BOOLEAN
  collect_cloud_logging BOOLEAN
  proxy_url TEXT
  proxy_username TEXT
  proxy_password TEXT
  proxy_enabled BOOL
  expire_time DATETIME
  discovery_client_state TEXT
  discovery_client_id TEXT
  tenant_project_id TEXT
table ip_ranges
  id TEXT PK1
  start UNSIGNED INTEGER NOT NULL
  end UNSIGNED INTEGER NOT NULL
  is_address_list BOOLEAN
  status TEXT NOT NULL
  error TEXT
  last_scan_start datetime
  last_scan_end datetime
  created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP
  index auto pk unique (id)
table ip_scan_results
  range_id TEXT NOT NULL PK1
  ip TEXT NOT NULL PK2
  status TEXT NOT NULL
  fail_reason TEXT NOT NULL
  last_scanned_at datetime
  fk range_id -> ip_ranges(id) on update NO ACTION on delete CASCADE
  index auto pk unique (range_id, ip)
table metadata
  id string PK1
  data BLOB
  index auto pk unique (id)
table opt_out_schedules
  id TEXT PK1
  name TEXT NOT NULL
  serialized_days TEXT NOT NULL
  index auto pk unique (id)
  index auto u unique (name)
table parsed_data_item_relations
  source string NOT NULL PK1
  target string NOT NULL PK2
  type string NOT NULL PK3
  fk source -> parsed_data_items(id) on update NO ACTION on delete CASCADE
  fk target -> parsed_data_items(id) on update NO ACTION on delete CASCADE
  index auto pk unique (source, target, type)
  index pdi_relations_source_idx c (source)
  index pdi_relations_target_idx c (target)
  index pdi_relations_type_idx c (type)
table parsed_data_items
  id string PK1
  rdi_id string NOT NULL
  parsed_data_type string NOT NULL
  asset_type string NOT NULL
  url string NOT NULL
  fk rdi_id -> raw_data_items(id) on update NO ACTION on delete CASCADE
  index auto pk unique (id)
  index pdi_rdi_id_idx c (rdi_id)
table raw_data_item_relations
  source string NOT NULL PK1
  target string NOT NULL PK2
  type string NOT NULL PK3
  is_extracted BOOLEAN NOT NULL DEFAULT FALSE
  fk source -> raw_data_items(id) on update NO ACTION on delete CASCADE
  fk target -> raw_data_items(id) on update NO ACTION on delete CASCADE
  index auto pk unique (source, target, type)
  index rdi_relations_source_idx c (source)
  index rdi_relations_target_idx c (target)
  index rdi_relations_type_idx c (type)
table raw_data_items
  id string PK1
  collection_id string NOT NULL
  type string NOT NULL
  url string NOT NULL
  data BLOB NOT NULL
  is_dummy BOOLEAN DEFAULT FALSE
  fk collection_id -> collections(id) on update NO ACTION on delete CASCADE
  index auto pk unique (id)
  index rdi_collection_fingerprint_idx c (collection_id)
table reports
  id TEXT PK1
  name TEXT NOT NULL
  created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP
  report_type TEXT NOT NULL
  report_status TEXT NOT NULL
  report_creation_error TEXT NOT NULL
  file_name TEXT
  frames_export_total_frames INT32
  frames_export_completed_frames INT32
  frames_export_dir_path TEXT
  index auto pk unique (id)
table servers
  id TEXT PK1
  name TEXT NOT NULL
  created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP
  vsphere_fingerprint TEXT DEFAULT NULL
  vm_fingerprint TEXT DEFAULT NULL
  ip TEXT
  ip_integer int UNSIGNED
  os TEXT
  vcenter_id TEXT
  credentials_id TEXT
  credentials_name TEXT
  collection_type TEXT
  source TEXT
  last_full_collection_job_if_error TEXT
  last_full_collection_success datetime
  last_full_collection_attempt datetime
  last_perf_collection_job_if_error TEXT
  last_perf_collection_success datetime
  last_perf_collection_attempt datetime
  last_inventory_collection_attempt datetime
  opt_out_schedule_id TEXT
  opt_out_schedule_name TEXT
  vcenter_vm_id TEXT
  last_full_collection_success_duration INTEGER
  guest_collection_method TEXT
  vmwaretools_status TEXT
  last_full_error_type TEXT
  last_perf_error_type TEXT
  status TEXT
  full_guest_attempts_success INTEGER
  full_guest_attempts_error INTEGER
  perf_guest_attempts_success INTEGER
  perf_guest_attempts_error INTEGER
  fk credentials_id -> credentials(id) on update NO ACTION on delete SET NULL
  fk credentials_name -> credentials(name) on update CASCADE on delete SET NULL
  fk opt_out_schedule_id -> opt_out_schedules(id) on update NO ACTION on delete SET NULL
  fk opt_out_schedule_name -> opt_out_schedules(name) on update CASCADE on delete SET NULL
  index auto pk unique (id)
  index auto u unique (vm_fingerprint)
  index auto u unique (vsphere_fingerprint)
  index servers_credentials_errors_idx c (credentials_id)
  index servers_list_credentials_name_desc_idx c (<expr> DESC, id)
  index servers_list_credentials_name_idx c (<expr>, id)
  index servers_list_ip_desc_idx c (ip_integer DESC, id)
  index servers_list_ip_idx c (ip_integer, id)
  index servers_list_last_run_desc_idx c (last_full_collection_attempt DESC, id)
  index servers_list_last_run_idx c (last_full_collection_attempt, id)
  index servers_list_name_desc_idx c (<expr> DESC, id)
  index servers_list_name_idx c (<expr>, id)
  index servers_list_opt_out_schedule_name_desc_idx c (<expr> DESC, id)
  index servers_list_opt_out_schedule_name_idx c (<expr>, id)
  index servers_list_status_desc_idx c (<expr> DESC, id)
  index servers_list_status_idx c (<expr>, id)
  index vcenter_id c (vcenter_id)
table v_centers
  id TEXT PK1
  host TEXT NOT NULL
  collection_error TEXT
  total_vms UNSIGNED INTEGER
  last_collection datetime
  inventory_path TEXT
  include_performance_metrics BOOL
  created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP
  credentials_id TEXT
  insecure BOOL DEFAULT FALSE
  collection_warning TEXT
  linux_credentials_id TEXT
  linux_credentials_name TEXT
  windows_credentials_id TEXT
  windows_credentials_name TEXT
  in_progress BOOL DEFAULT FALSE
  error_type TEXT
  total_assets_in_current_job INTEGER DEFAULT 0
  assets_collected_in_current_job INTEGER DEFAULT 0
  fk credentials_id -> credentials(id) on update NO ACTION on delete SET NULL
  fk linux_credentials_id -> credentials(id) on update NO ACTION on delete SET NULL
  fk linux_credentials_name -> credentials(name) on update NO ACTION on delete SET NULL
  fk windows_credentials_id -> credentials(id) on update NO ACTION on delete SET NULL
  fk windows_credentials_name -> credentials(name) on update NO ACTION on delete SET NULL
  index auto pk unique (id)
)";

// Fixture for tests that need a store on disk. dir_ holds the database folder, keys_ holds the
// master key file, and rec_ collects every log record and report the opened stores emit.
class DBTest : public ::testing::Test {
 protected:
  // protector_ is declared after keys_, so keys_ is already built when its path is read here.
  // Swapping the two fields would read a TempDir that does not exist yet.
  DBTest()
      : protector_(std::make_shared<platform::FileKeyDataProtection>(keys_.path() / "master.key")) {
  }

  // Every store built from these options shares one protector and one recorder. A reopened store
  // can therefore unwrap the key stored by an earlier one, and all their logs land in rec_.
  Options Opts() {
    Options o;
    o.protector = protector_;
    o.log = rec_.Log();
    o.report = rec_.Report();
    return o;
  }
  std::string DBDir() const { return (dir_.path() / "db").string(); }
  // DB::New takes the folder, and the store keeps its file at db.sqlite inside it, which
  // NewDatabase checks through Path().
  std::string DBPath() const { return (dir_.path() / "db" / "db.sqlite").string(); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only return from void
  // functions. The store is returned even when Open failed.
  std::unique_ptr<DB> OpenNew() {
    auto db = DB::New(DBDir(), Opts());
    auto st = db->Open(Background());
    EXPECT_TRUE(st) << st.error().Message();
    return db;
  }

  // A plain connection to a file, as a tool would open it.
  static std::unique_ptr<sqlite::Conn> Raw(const std::string& path) {
    // Used to read or alter a file behind the store's back, before it opens or after it closes.
    auto c = sqlite::Conn::Open(path, ConnSettings{}, LogAdapter());
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  // A database at schema `upto`, made by running the built-in scripts up to that version.
  static void MakeFixture(const std::string& path, const semver::Version& upto) {
    // Raw opens the file itself, so its folder must exist first, including nested backup folders
    // such as backups/1.2.0.
    fs::create_directories(fs::path(path).parent_path());
    auto c = Raw(path);
    // Foreign keys stay off while the scripts run, so rebuilding a parent table does not cascade
    // into its children's rows. Both settings apply to this connection only.
    ASSERT_TRUE(c->ExecScript("PRAGMA legacy_alter_table=on; PRAGMA foreign_keys=off;"));
    // With no start version, Upgrades yields every built-in script. The loop below relies on them
    // arriving in ascending order.
    auto ups = upgradescripts::Upgrades(std::nullopt, upgradescripts::Files());
    ASSERT_TRUE(ups);
    ASSERT_TRUE(c->Begin());  // one commit: fixtures are cheap to make
    for (const auto& u : *ups) {
      // The first script above upto ends the run. For example, upto 6.0.0 runs every script up to
      // and including the 6.0.0 one.
      if (u.ToVersion.GreaterThan(upto)) break;
      auto st = c->ExecScript(u.Script);
      ASSERT_TRUE(st) << u.ToVersion.String() << ": " << st.error().Message();
    }
    ASSERT_TRUE(c->Commit());
    // Restores both settings before the connection closes at the end of this function.
    ASSERT_TRUE(c->ExecScript("PRAGMA legacy_alter_table=off; PRAGMA foreign_keys=on;"));
  }

  // Reads the whole file so a test can prove that an open left it byte for byte unchanged.
  std::vector<uint8_t> FileBytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  TempDir keys_;
  Recorder rec_;
  std::shared_ptr<platform::FileKeyDataProtection> protector_;
};

TEST_F(DBTest, NewDatabase) {
  auto db = OpenNew();
  ASSERT_TRUE(db->IsOpen());
  EXPECT_EQ(db->Path(), DBPath());

  // Every script ran, in order, and the key was made with the reports of the first encryption.
  auto ups = rec_.WithMessage("Upgrading schema to version");
  // A new file runs 17 scripts, from 1.11.0 up to 6.3.8, the last known schema.
  ASSERT_EQ(ups.size(), 17u);
  EXPECT_EQ(ups.front().Value("version"), "1.11.0");
  EXPECT_EQ(ups.back().Value("version"), "6.3.8");
  auto connecting = rec_.WithMessage("Connecting to sqlite DB");
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting[0].Value("path"), DBPath());
  // These two reports come from encrypting the new database exactly once.
  EXPECT_EQ(rec_.Reports(),
            (std::vector<std::pair<ReportKind, std::string>>{
                {ReportKind::kRaw, "Encrypting DB..."}, {ReportKind::kSuccess, "DB encrypted"}}));
  // A new file has no version to back up, so no backup is even attempted.
  EXPECT_TRUE(rec_.WithMessage("Failed to create backup for current version %v").empty());
  for (const auto& r : rec_.Records()) EXPECT_NE(r.level, LogLevel::kError) << r.msg << r.error;

  auto v = db->DBVersion(Background());
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);  // the service never stores a program version
  auto history = db->DBVersionHistory();
  ASSERT_TRUE(history);
  // History records the version a file had before an upgrade, so a new file has none.
  EXPECT_TRUE(history->empty());

  db->Close(Background());
  EXPECT_FALSE(db->IsOpen());

  // Reopening raw after Close reads exactly what the store left on disk.
  auto c = Raw(DBPath());
  EXPECT_EQ((*c->QueryRow("PRAGMA journal_mode"))->Text("journal_mode"), "wal");
  EXPECT_EQ(DescribeLayout(*c), kExpectedLayout);
  auto rows = *c->Query("SELECT * FROM db_version");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text("version"), "");
  EXPECT_EQ(rows[0].Text("schema_version"), "6.3.8");
  // The wrapped key lives in db_version, so any later open needs the same protector and entropy to
  // unwrap it.
  EXPECT_FALSE(rows[0].Blob("encryption_key").empty());
  auto settings = *c->Query("SELECT * FROM installed_mode_settings");
  ASSERT_EQ(settings.size(), 1u);
  const Row& s = settings[0];
  EXPECT_EQ(s.Int64("collect_analytics"), 1);
  EXPECT_EQ(s.Int64("collect_cloud_logging"), 1);
  EXPECT_EQ(s.Int64("proxy_enabled"), 0);
  EXPECT_EQ(s.Text("discovery_client_state"), "OFFLINE");
  const std::string id = s.Text("discovery_client_id");
  // The client id must be 32 lowercase hex characters. Only its form is checked, not its value.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // These settings start as empty strings, while expire_time below starts as NULL.
  for (const char* empty :
       {"export_project", "display_name", "trv_discovery_client_path", "trv_source_path",
        "proxy_url", "proxy_username", "proxy_password", "tenant_project_id", "sa_key"}) {
    EXPECT_EQ(s.Text(empty), "") << empty;
  }
  EXPECT_TRUE(s.IsNull("expire_time"));
  EXPECT_EQ((*c->QueryRow("PRAGMA integrity_check"))->Text("integrity_check"), "ok");
  EXPECT_TRUE(c->Query("PRAGMA foreign_key_check")->empty());
  EXPECT_EQ((*c->QueryRow("PRAGMA freelist_count"))->Int64("freelist_count"), 0);  // compacted
  c.reset();

  // File modes: nothing readable by others.
  EXPECT_EQ(FileMode(DBDir()), 0750u);
  EXPECT_EQ(FileMode(DBPath()), 0600u);
}

TEST_F(DBTest, WriteAheadLogFilesGetTheFileMode) {
  auto db = OpenNew();
  ASSERT_TRUE(db->WithWriter([](sqlite::Conn& c) {
    // The write makes sure the -wal file exists before the modes of both side files are compared
    // with the database file's 0600.
    return c.Exec("INSERT INTO metadata (id, data) VALUES ('k', X'00')");
  }));
  ASSERT_TRUE(fs::exists(DBPath() + "-wal"));
  EXPECT_EQ(FileMode(DBPath() + "-wal"), 0600u);
  EXPECT_EQ(FileMode(DBPath() + "-shm"), 0600u);
  db->Close(Background());
}

TEST_F(DBTest, ReopenLoadsTheKey) {
  {
    auto db = OpenNew();
    ASSERT_TRUE(db->WithWriter([](sqlite::Conn& c) {
      return c.Exec(
          "INSERT INTO credentials (id, name, type, target, user, password, certificate) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          "c1", "n1", "UserPassword", "VMTarget", model::EncryptedString::FromPlaintext("admin"),
          model::EncryptedString::FromPlaintext("s3cret"), model::EncryptedString());
    }));
    db->Close(Background());
  }
  // Only records from the second open are looked at below.
  rec_.Clear();
  auto db = OpenNew();
  // The file is already at the last schema, so no script runs again.
  EXPECT_TRUE(rec_.WithMessage("Upgrading schema to version").empty());
  EXPECT_TRUE(rec_.Reports().empty());  // no second encryption
  auto row = db->WithReader([](sqlite::Conn& c) {
    return c.QueryRow("SELECT user, password, certificate FROM credentials WHERE id = 'c1'");
  });
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  // Reading the raw column as a blob checks the stored form. It must have a fixed size and a fixed
  // leading byte sequence rather than hold the plaintext.
  const Bytes stored = r.Blob("password");
  ASSERT_EQ(stored.size(), 6u + 37u);
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 9),
            (Bytes{0x87, 0x51, 0x8C, 0xF4, 0xB7, 0xC4, 0x17, 0x23, 0x00}));
  // Decrypting with the reopened store's settings proves the key was read back from the file and
  // unwrapped by the same protector.
  EXPECT_EQ(*r.Encrypted("password").String(*db->Encryption()), "s3cret");
  EXPECT_EQ(*r.Encrypted("user").String(*db->Encryption()), "admin");
  EXPECT_EQ(r.Type("certificate"), ColumnType::kBlob);
  EXPECT_TRUE(r.Blob("certificate").empty());  // empty stays empty
  db->Close(Background());
}

TEST_F(DBTest, AnotherMasterKeyCannotOpen) {
  OpenNew()->Close(Background());
  TempDir other_keys;
  Options o = Opts();
  o.protector = std::make_shared<platform::FileKeyDataProtection>(other_keys.path() / "k");
  ASSERT_TRUE(o.protector->Protect(Bytes{1}, Bytes{}));  // that installation has its own key
  auto db = DB::New(DBDir(), o);
  auto st = db->Open(Background());
  ASSERT_FALSE(st);
  // Open fails before the store counts as open, with exactly this message for a key wrapped under
  // another protector.
  EXPECT_EQ(st.error().Message(),
            "cannot decrypt the key stored in the DB - ensure that the same user is opening the DB "
            "as originally created it");
  EXPECT_FALSE(db->IsOpen());
  // Another entropy setting fails too.
  Options e = Opts();
  // Only the entropy differs from the default options, and that alone keeps the stored key from
  // being unwrapped.
  e.entropy = Bytes{'x'};
  auto db2 = DB::New(DBDir(), e);
  EXPECT_FALSE(db2->Open(Background()));
  EXPECT_FALSE(db2->IsOpen());
}

TEST_F(DBTest, NewerSchemaIsRefusedAndTheFileIsUnchanged) {
  OpenNew()->Close(Background());
  {
    auto c = Raw(DBPath());
    // 6.3.10 is above the last known 6.3.8 because versions compare by number. As text it would
    // sort below 6.3.8.
    ASSERT_TRUE(c->Exec("UPDATE db_version SET schema_version = '6.3.10'"));
  }
  // The snapshot is taken after the raw edit, so the refused open can be compared with it byte for
  // byte.
  const auto before = FileBytes(DBPath());
  rec_.Clear();
  auto db = DB::New(DBDir(), Opts());
  auto st = db->Open(Background());
  ASSERT_FALSE(st);
  const auto* e = As<SchemaNewerThanLastKnownErr>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->CurrentSchemaVrsn, "6.3.10");
  EXPECT_EQ(e->LastKnownVrsn, "6.3.8");
  EXPECT_EQ(st.error().Message(),
            "trying to access database encountered an unsupported schema version. current db "
            "schema version: 6.3.10, last schema version supported by running version: 6.3.8");
  EXPECT_FALSE(db->IsOpen());
  // The refusal comes before any write or backup: the file is unchanged and no backups folder was
  // created.
  EXPECT_EQ(FileBytes(DBPath()), before);
  EXPECT_FALSE(fs::exists(fs::path(DBDir()) / "backups"));
}

// Sample rows written into a database at an older schema, and what each must look like after
// the upgrade.
struct Legacy {
  // The schema version the fixture was built at.
  semver::Version at;
  // True when the fixture is at v or newer. For example, at 6.1.0 Has("6.0.1") is true and
  // Has("6.3.0") is false.
  bool Has(std::string_view v) const { return !at.LessThan(V(v)); }
};

// Inserts only into tables and columns the fixture's version already has, adding more with each
// version gate below. CheckUpgradedRows expects exactly these rows.
void WriteLegacyRows(sqlite::Conn& c, const Legacy& l) {
  auto exec = [&](std::string_view sql) {
    auto st = c.ExecScript(sql);
    ASSERT_TRUE(st) << l.at.String() << ": " << sql << ": " << st.error().Message();
  };
  // The first URL holds a user and a password so the scrub can be seen. The two types let the
  // later renames be checked.
  exec(
      "INSERT INTO collections (id, fingerprint, url, type) "
      "VALUES ('c1', 'fp', 'wmi://admin:pw@host', 'WMI'), ('c2', 'fp2', 'ssh://h', "
      "'WMIPerformance');");
  exec(
      "INSERT INTO raw_data_items (id, collection_id, type, url, data) "
      "VALUES ('r1', 'c1', 'T', 'u', 'payload'), ('r2', 'c1', 'T', 'u', 'other');");
  // One relation targets r1 and one targets r2, so the upgraded value of is_extracted can be
  // checked on each.
  exec(
      "INSERT INTO raw_data_item_relations (source, target, type) "
      "VALUES ('r1', 'r1', 'self'), ('r1', 'r2', 'link');");
  exec(
      "INSERT INTO parsed_data_items (id, rdi_id, parsed_data_type, asset_type, url) "
      "VALUES ('p1', 'r1', 'VM', 'VM', 'u');");
  // The column is declared as string, which gives it NUMERIC affinity, so the text '5' is stored
  // as the integer 5. The later check proves that encryption handles a non-text value.
  exec(
      "INSERT INTO features (pdi_id, feature_id, value, confidence, evidence) "
      "VALUES ('p1', 'f1', '5', 1, 'seen');");
  // metadata exists only from 1.11.3 on.
  if (l.Has("1.11.3")) exec("INSERT INTO metadata (id, data) VALUES ('k1', 'meta');");
  // Credentials, servers, jobs, v_centers rows and IP ranges exist only from 6.0.0, so older
  // fixtures stop here.
  if (!l.Has("6.0.0")) return;
  exec(
      "INSERT INTO credentials (id, name, type, target, user, password) "
      "VALUES ('cr1', 'n1', 'UserPassword', 'VMTarget', 'admin', 'pw');");
  // s1 has credentials and s2 has none, while s3 below also has a failed perf job. Each therefore
  // lands on a different status when statuses are derived.
  exec(
      "INSERT INTO servers (id, name, credentials_id) VALUES ('s1', 'one', 'cr1'), ('s2', 'two', "
      "NULL);");
  exec(
      "INSERT INTO servers (id, name, credentials_id, last_perf_collection_job_if_error) "
      "VALUES ('s3', 'three', 'cr1', 'j9');");
  // A job for s1, used to show that it survives the rebuilds of servers.
  exec(
      "INSERT INTO collection_jobs (id, server_id, mode, collected_at) "
      "VALUES ('j1', 's1', 'Full', '2024-01-01 00:00:00');");
  exec("INSERT INTO v_centers (id, host) VALUES ('vc1', 'https://vc');");
  // end is quoted because END is an SQL keyword.
  exec("INSERT INTO ip_ranges (id, start, \"end\", status) VALUES ('ip1', 1, 2, 'Scheduled');");
  if (l.Has("6.0.1")) exec("UPDATE servers SET vcenter_vm_id = 'vm-1' WHERE id = 's1';");
  // Frames exist only from 6.1.0.
  if (l.Has("6.1.0")) {
    exec(
        "INSERT INTO frames (id, collection_job_id, collected_at, type, frame) "
        "VALUES ('f1', 'j1', '2024-01-01 00:00:00', 'Guest', 'frame-bytes');");
  }
  if (l.Has("6.3.0")) exec("UPDATE servers SET guest_collection_method = 'WMI' WHERE id = 's1';");
}

// Checks the state after the upgrade, gated by the same versions as the writes, and tags each
// failure with the fixture version.
void CheckUpgradedRows(sqlite::Conn& c, const Legacy& l, const model::EncryptionSettings& enc) {
  const std::string at = l.at.String();
  // Reads the single row the query must yield.
  auto one = [&](std::string_view sql) {
    auto r = c.QueryRow(sql);
    EXPECT_TRUE(r && *r) << at << ": " << sql;
    return std::move(**r);
  };
  auto collections = *c.Query("SELECT * FROM collections ORDER BY id");
  ASSERT_EQ(collections.size(), 2u) << at;
  // Collections from before 6.0.0 were complete; the WMI names change with 6.3.4.
  EXPECT_EQ(collections[0].Text("status"), l.Has("6.0.0") ? "IN_PROGRESS" : "SUCCESS") << at;
  EXPECT_EQ(collections[0].Text("type"), l.Has("6.3.4") ? "WMI" : "WMIScript") << at;
  EXPECT_EQ(collections[1].Text("type"), l.Has("6.3.4") ? "WMIPerformance" : "WMIPerformanceScript")
      << at;
  // Below 1.15.1 the URLs (which held credentials) are scrubbed; later the WMI scheme is renamed.
  EXPECT_EQ(collections[0].Text("url"), !l.Has("1.15.1") ? ""
                                        : l.Has("6.3.4") ? "wmi://admin:pw@host"
                                                         : "wmi-script://admin:pw@host")
      << at;
  EXPECT_EQ(collections[1].Text("url"), l.Has("1.15.1") ? "ssh://h" : "") << at;

  auto rel = one("SELECT is_extracted FROM raw_data_item_relations WHERE target = 'r1'");
  // Only fixtures older than 1.11.3 get the relation that targets r1 marked as extracted. The
  // relation to r2 stays 0 in every case.
  if (!l.Has("1.11.3")) {
    EXPECT_EQ(rel.Int64("is_extracted"), 1) << at;
  }
  EXPECT_EQ(one("SELECT is_extracted FROM raw_data_item_relations WHERE target = 'r2'")
                .Int64("is_extracted"),
            0)
      << at;

  // Every sensitive value is now encrypted.
  Row rdi = one("SELECT data FROM raw_data_items WHERE id = 'r1'");
  // HasMagicNumber confirms the stored blob is in encrypted form before it is decrypted back.
  EXPECT_TRUE(model::HasMagicNumber(rdi.Blob("data"))) << at;
  EXPECT_EQ(*rdi.Encrypted("data").String(enc), "payload") << at;
  // typeof shows that value is now a blob, not the integer it was stored as.
  Row f = one("SELECT value, evidence, typeof(value) AS t FROM features");
  EXPECT_EQ(f.Text("t"), "blob") << at;
  EXPECT_EQ(*f.Encrypted("value").String(enc), "5") << at;  // stored as integer 5 before
  EXPECT_EQ(*f.Encrypted("evidence").String(enc), "seen") << at;
  if (l.Has("1.11.3")) {
    EXPECT_EQ(*one("SELECT data FROM metadata").Encrypted("data").String(enc), "meta") << at;
  }

  // Everything below only exists from 6.0.0 on.
  if (!l.Has("6.0.0")) return;
  Row cred = one("SELECT user, password FROM credentials");
  EXPECT_TRUE(model::HasMagicNumber(cred.Blob("password"))) << at;
  EXPECT_EQ(*cred.Encrypted("password").String(enc), "pw") << at;
  EXPECT_EQ(*cred.Encrypted("user").String(enc), "admin") << at;

  EXPECT_EQ(one("SELECT discovery_client_state FROM installed_mode_settings")
                .Text("discovery_client_state"),
            "OFFLINE")
      << at;
  auto servers = *c.Query("SELECT * FROM servers ORDER BY id");
  ASSERT_EQ(servers.size(), 3u) << at;
  // Status is derived only for servers upgraded from before 6.3.6. It is Scheduled with
  // credentials, MissingCredentials without them, and Error when a job had failed.
  if (!l.Has("6.3.6")) {
    EXPECT_EQ(servers[0].Text("status"), "Scheduled") << at;
    EXPECT_EQ(servers[1].Text("status"), "MissingCredentials") << at;
    EXPECT_EQ(servers[2].Text("status"), "Error") << at;
  }
  EXPECT_EQ(servers[0].Text("credentials_id"), "cr1") << at;
  // Servers upgraded without a schedule keep both opt-out columns NULL.
  EXPECT_TRUE(servers[0].IsNull("opt_out_schedule_id")) << at;
  EXPECT_TRUE(servers[0].IsNull("opt_out_schedule_name")) << at;
  if (l.Has("6.0.1")) {
    EXPECT_EQ(servers[0].Text("vcenter_vm_id"), "vm-1") << at;
  }
  if (l.Has("6.3.0")) {
    EXPECT_EQ(servers[0].Text("guest_collection_method"), l.Has("6.3.4") ? "WMI" : "WMIScript")
        << at;
  }
  // The job survived the rebuilds of servers (no cascade while foreign keys were off).
  EXPECT_EQ(one("SELECT count(*) AS n FROM collection_jobs").Int64("n"), 1) << at;
  // Frames stored before 6.3.7 are dropped.
  EXPECT_EQ(one("SELECT count(*) AS n FROM frames").Int64("n"), l.Has("6.3.7") ? 1 : 0) << at;
  if (l.Has("6.3.7")) {
    EXPECT_EQ(*one("SELECT frame FROM frames").Encrypted("frame").String(enc), "frame-bytes");
  }
  Row range = one("SELECT created_at FROM ip_ranges");
  // Ranges stored without created_at get it filled in by the upgrade.
  EXPECT_FALSE(range.IsNull("created_at")) << at;
  // Existing v_centers rows get the new counter's default of 0.
  EXPECT_EQ(one("SELECT total_assets_in_current_job AS n FROM v_centers").Int64("n"), 0) << at;
}

TEST_F(DBTest, UpgradesFromEveryOlderVersion) {
  // A fresh store's layout must itself match kExpectedLayout, so every upgraded file below is
  // compared with a known text.
  std::string fresh_layout;
  {
    TempDir fresh;
    auto db = DB::New(fresh.str(), Opts());
    ASSERT_TRUE(db->Open(Background()));
    db->Close(Background());
    fresh_layout = DescribeLayout(*Raw((fresh.path() / "db.sqlite").string()));
  }
  ASSERT_EQ(fresh_layout, kExpectedLayout);

  auto ups = upgradescripts::Upgrades(std::nullopt, upgradescripts::Files());
  ASSERT_TRUE(ups);
  int checked = 0;
  for (const auto& u : *ups) {
    // Skips the last known version itself, since a fixture already at 6.3.8 needs no script. Every
    // older target gets its own fixture.
    if (!u.ToVersion.LessThan(upgradescripts::LastKnownSchemaVersion())) continue;
    SCOPED_TRACE(u.ToVersion.String());
    ++checked;
    TempDir dir;
    const std::string path = (dir.path() / "db.sqlite").string();
    // Sample rows are written in one transaction on a raw connection before the store opens the
    // file.
    MakeFixture(path, u.ToVersion);
    {
      auto c = Raw(path);
      ASSERT_TRUE(c->Begin());
      WriteLegacyRows(*c, Legacy{u.ToVersion});
      ASSERT_TRUE(c->Commit());
    }
    rec_.Clear();
    auto db = DB::New(dir.str(), Opts());
    auto st = db->Open(Background());
    ASSERT_TRUE(st) << st.error().Message();

    // Only the scripts above the old version ran; the history holds the old version.
    auto ran = rec_.WithMessage("Upgrading schema to version");
    ASSERT_FALSE(ran.empty());
    // The first script run must be newer than the fixture. For example, from a 6.1.0 fixture the
    // run starts above 6.1.0.
    EXPECT_TRUE(V(ran.front().Value("version")).GreaterThan(u.ToVersion));
    auto history = db->DBVersionHistory();
    ASSERT_TRUE(history);
    // The history gains exactly one entry: the version the file had before this upgrade.
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].String(), u.ToVersion.String());
    // No program version is stored, so no backup: logged, and the upgrade went on.
    auto failed =
        rec_.WithMessage("Failed to create backup for current version " + u.ToVersion.String());
    // The backup attempt fails with a logged error because the fixture stores no program version,
    // yet the open still goes on.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, LogLevel::kError);
    EXPECT_EQ(failed[0].error, "current DB is in invalid state (has no version)");
    // No credential scrub failure is logged for these fixtures.
    EXPECT_TRUE(rec_.WithMessage("cleaning credentials").empty());

    // Checks run on the store's own reader connection, so they see the upgraded file as the store
    // does.
    auto layout_ok = db->WithReader([&](sqlite::Conn& c) -> Status {
      EXPECT_EQ(DescribeLayout(c), fresh_layout);
      CheckUpgradedRows(c, Legacy{u.ToVersion}, *db->Encryption());
      EXPECT_EQ((*c.QueryRow("PRAGMA integrity_check"))->Text("integrity_check"), "ok");
      EXPECT_TRUE(c.Query("PRAGMA foreign_key_check")->empty());
      EXPECT_EQ((*c.QueryRow("SELECT schema_version FROM db_version"))->Text("schema_version"),
                "6.3.8");
      return Ok();
    });
    EXPECT_TRUE(layout_ok);
    db->Close(Background());
  }
  // 17 scripts minus the last known one leave 16 fixtures.
  EXPECT_EQ(checked, 16);
}

TEST_F(DBTest, MissingOrEmptySchemaVersionCountsAsTheFirstLayout) {
  // Runs once with db_version empty and once with a row whose version is the empty string.
  for (bool with_row : {false, true}) {
    TempDir dir;
    const std::string path = (dir.path() / "db.sqlite").string();
    MakeFixture(path, V("1.11.0"));
    if (with_row) {
      ASSERT_TRUE(Raw(path)->Exec("INSERT INTO db_version (version) VALUES ('')"));
    }
    rec_.Clear();
    auto db = DB::New(dir.str(), Opts());
    ASSERT_TRUE(db->Open(Background()));
    auto ran = rec_.WithMessage("Upgrading schema to version");
    // Both cases count as 1.11.0. The 16 scripts after it run, starting at 1.11.3, and 1.11.0 goes
    // into the history.
    ASSERT_EQ(ran.size(), 16u) << with_row;
    EXPECT_EQ(ran.front().Value("version"), "1.11.3");
    EXPECT_EQ((*db->DBVersionHistory())[0].String(), "1.11.0");
    auto n = db->WithReader(
        [](sqlite::Conn& c) { return c.QueryRow("SELECT count(*) AS n FROM db_version"); });
    // Either way db_version ends with one row, so an existing empty row is not joined by a second
    // one.
    EXPECT_EQ((**n).Int64("n"), 1);
    db->Close(Background());
  }
}

TEST_F(DBTest, FailingScriptLeavesVersionAndHistoryUnchanged) {
  // One way to break the 6.3.7 fixture, with the start and an inner part of the message Open must
  // return.
  struct Case {
    const char* name;
    const char* sabotage;
    const char* want_prefix;
    const char* want_suffix;
  };
  // The first case adds is_dummy ahead of time, so the pending script fails on a duplicate column.
  // The second puts 6.3.7 into the history first, so recording the old version fails on its UNIQUE
  // key.
  std::vector<Case> cases = {
      {"script fails", "ALTER TABLE raw_data_items ADD COLUMN is_dummy BOOLEAN;",
       "db upgrade failed.\nTo recover the db, use the 'discover recover-db' command to downgrade "
       "to the latest working version of the db. For more information, refer to the "
       "troubleshooting section of the product documentation.\nerr: ",
       "duplicate column name: is_dummy"},
      {"history insert fails", "INSERT INTO db_version_history VALUES ('6.3.7');",
       "failed to create db version history: create db version history: ",
       "UNIQUE constraint failed: db_version_history.schema_version"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = (dir.path() / "db.sqlite").string();
    MakeFixture(path, V("6.3.7"));
    ASSERT_TRUE(Raw(path)->ExecScript(c.sabotage));
    auto db = DB::New(dir.str(), Opts());
    auto st = db->Open(Background());
    ASSERT_FALSE(st) << c.name;
    const std::string msg = st.error().Message();
    // rfind at position 0 tests that the message starts with the prefix.
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.want_suffix), std::string::npos) << c.name << ": " << msg;
    EXPECT_FALSE(db->IsOpen());

    auto raw = Raw(path);
    // In both cases the schema version stays at 6.3.7.
    EXPECT_EQ((*raw->QueryRow("SELECT schema_version FROM db_version"))->Text("schema_version"),
              "6.3.7");
    // The history holds no row after a script failure and only the sabotage row after a history
    // failure, so the failed open added none.
    EXPECT_EQ((*raw->QueryRow("SELECT count(*) AS n FROM db_version_history"))->Int64("n"),
              std::string(c.name) == "script fails" ? 0 : 1);
    // The first statement of the 6.3.8 script was rolled back with the rest.
    bool has_column = false;
    auto col_rows = raw->Query("PRAGMA table_info(v_centers)");
    for (const Row& col : *col_rows) {
      if (col.Text("name") == "total_assets_in_current_job") has_column = true;
    }
    EXPECT_FALSE(has_column) << c.name;
    // encryption_key is still NULL, so a failed open stores no key.
    EXPECT_TRUE(
        (*raw->QueryRow("SELECT encryption_key FROM db_version"))->IsNull("encryption_key"));
  }
}

TEST_F(DBTest, SixZeroZeroWithIPRangesUpgrades) {
  TempDir dir;
  const std::string path = (dir.path() / "db.sqlite").string();
  MakeFixture(path, V("6.0.0"));
  // A range with one scan result, written before the upgrade that fills created_at.
  ASSERT_TRUE(Raw(path)->ExecScript(
      "INSERT INTO ip_ranges (id, start, \"end\", status) VALUES ('a', 1, 9, 'Completed');"
      "INSERT INTO ip_scan_results (range_id, ip, status, fail_reason) VALUES ('a', '5', "
      "'Collected', '');"));
  auto db = DB::New(dir.str(), Opts());
  auto st = db->Open(Background());
  ASSERT_TRUE(st) << st.error().Message();
  auto r = db->WithReader([](sqlite::Conn& c) {
    return c.QueryRow(
        "SELECT r.created_at, (SELECT count(*) FROM ip_scan_results) AS n FROM ip_ranges r");
  });
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->IsNull("created_at"));
  // created_at must hold a real time, not merely a non-NULL zero value.
  EXPECT_FALSE((*r)->TimeAt("created_at").IsZero());
  EXPECT_EQ((*r)->Int64("n"), 1);
  // The scan results still belong to their range: deleting it cascades.
  ASSERT_TRUE(db->WithWriter([](sqlite::Conn& c) { return c.Exec("DELETE FROM ip_ranges"); }));
  auto n = db->WithReader(
      [](sqlite::Conn& c) { return c.QueryRow("SELECT count(*) AS n FROM ip_scan_results"); });
  EXPECT_EQ((**n).Int64("n"), 0);
  db->Close(Background());
}

TEST_F(DBTest, BackupCopiesTheLiveDatabaseAndPrunes) {
  const std::string path = DBPath();
  MakeFixture(path, V("6.3.7"));
  const fs::path backups = fs::path(DBDir()) / "backups";
  // Older version folders, plus one whose name is not a version, for checking the pruning.
  fs::create_directories(backups / "6.3.5");
  fs::create_directories(backups / "6.3.6");
  fs::create_directories(backups / "notes");
  // A stored program version is what makes the open take a backup named after it.
  ASSERT_TRUE(Raw(path)->Exec("UPDATE db_version SET version = '6.3.7'"));
  // A committed row that is still only in the write-ahead log of another connection.
  auto writer = Raw(path);
  // With automatic checkpoints off, the insert below stays in the -wal file while this connection
  // lives, so a copy of the main file alone would miss it.
  ASSERT_TRUE(writer->ExecScript("PRAGMA wal_autocheckpoint=0;"));
  ASSERT_TRUE(writer->Exec("INSERT INTO metadata (id, data) VALUES ('in-wal', 'x')"));

  auto db = DB::New(DBDir(), Opts());
  auto st = db->Open(Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(rec_.WithMessage("Failed to create backup for current version 6.3.7").empty());
  db->Close(Background());
  // The writer closes only after the store has taken its backup.
  writer.reset();

  const fs::path copy = backups / "6.3.7" / "db.sqlite";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(FileMode(copy), 0600u);
  // The copy and its folder get the same modes as the live file and folder.
  EXPECT_EQ(FileMode(copy.parent_path()), 0750u);
  EXPECT_FALSE(fs::exists(backups / "6.3.5"));  // pruned: the two newest stay
  EXPECT_TRUE(fs::exists(backups / "6.3.6"));
  EXPECT_TRUE(fs::exists(backups / "notes"));  // not a version: never touched
  auto c = Raw(copy.string());
  EXPECT_EQ((*c->QueryRow("SELECT schema_version FROM db_version"))->Text("schema_version"),
            "6.3.7");
  EXPECT_EQ((*c->QueryRow("SELECT count(*) AS n FROM metadata WHERE id = 'in-wal'"))->Int64("n"),
            1);
  EXPECT_EQ((*c->QueryRow("PRAGMA integrity_check"))->Text("integrity_check"), "ok");
}

TEST_F(DBTest, BackupForAVersionIsTakenOnce) {
  auto db = OpenNew();
  // A new store has no program version, so Backup fails with ErrVersionNotFound.
  EXPECT_TRUE(IsErr(db->Backup(Background()).error(), ErrVersionNotFound()));
  ASSERT_TRUE(db->SetDBVersion(Background(), V("6.3.14")));
  EXPECT_EQ((*db->DBVersion(Background()))->String(), "6.3.14");
  const fs::path backups = fs::path(DBDir()) / "backups";
  // 6.3.14 already has a folder, so the Backup below must leave everything alone.
  fs::create_directories(backups / "6.3.14");
  fs::create_directories(backups / "1.0.0");
  fs::create_directories(backups / "2.0.0");
  ASSERT_TRUE(db->Backup(Background()));
  EXPECT_FALSE(fs::exists(backups / "6.3.14" / "db.sqlite"));  // exists: no copy, no pruning
  // There is no pruning either: 1.0.0 survives even though three version folders exist.
  EXPECT_TRUE(fs::exists(backups / "1.0.0"));
  fs::remove(backups / "6.3.14");
  // With the folder gone, Backup copies and prunes: 6.3.14 and 2.0.0 stay, and 1.0.0 goes.
  ASSERT_TRUE(db->Backup(Background()));
  EXPECT_TRUE(fs::exists(backups / "6.3.14" / "db.sqlite"));
  EXPECT_FALSE(fs::exists(backups / "1.0.0"));
  EXPECT_TRUE(fs::exists(backups / "2.0.0"));
  db->Close(Background());
}

TEST(BackupListTest, OrderByVersionNotName) {
  TempDir dir;
  const fs::path backups = dir.path() / "backups";
  for (const char* name : {"6.3.8", "6.3.9", "6.3.10", "letters"})
    fs::create_directories(backups / name);
  // A plain file named like a version is listed too, while the folder named letters is ignored.
  std::ofstream(backups / "7.0.0") << "a file that parses as a version";
  auto list = ListBackups(dir.str());
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (const auto& b : *list) names.insert(b.vrsn.String());
  EXPECT_EQ(names, (std::set<std::string>{"6.3.8", "6.3.9", "6.3.10", "7.0.0"}));
  // Pruning keeps the two newest by version, 7.0.0 and 6.3.10. Sorted by name, 6.3.9 would rank
  // above 6.3.10 and be kept instead.
  RemoveExcesiveBackups(dir.str());
  EXPECT_FALSE(fs::exists(backups / "6.3.8"));
  EXPECT_FALSE(fs::exists(backups / "6.3.9"));
  EXPECT_TRUE(fs::exists(backups / "6.3.10"));
  EXPECT_TRUE(fs::exists(backups / "7.0.0"));
  EXPECT_TRUE(fs::exists(backups / "letters"));
  // A missing backups folder yields an empty list, not an error.
  auto none = ListBackups((dir.path() / "missing").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DBTest, ScrubReachesTheDatabaseAndEveryBackup) {
  // 1.14.4 is below 1.15.1, so the upgrade scrubs collection URLs.
  MakeFixture(DBPath(), V("1.14.4"));
  ASSERT_TRUE(
      Raw(DBPath())->ExecScript("INSERT INTO collections (id, fingerprint, url, type) VALUES ('c', "
                                "'f', 'ssh://u:pw@h', 'SSH');"));
  const fs::path backups = fs::path(DBDir()) / "backups";
  // A backup copy under a version folder must be scrubbed as well.
  const std::string old_copy = (backups / "1.2.0" / "db.sqlite").string();
  MakeFixture(old_copy, V("1.11.3"));
  ASSERT_TRUE(
      Raw(old_copy)->ExecScript("INSERT INTO collections (id, fingerprint, url, type) VALUES ('c', "
                                "'f', 'ssh://u:pw@h', 'SSH');"));
  fs::create_directories(backups / "1.3.0");  // a version folder without its copy

  auto db = DB::New(DBDir(), Opts());
  ASSERT_TRUE(db->Open(Background()));
  db->Close(Background());

  EXPECT_EQ((*Raw(DBPath())->QueryRow("SELECT url FROM collections"))->Text("url"), "");
  EXPECT_EQ((*Raw(old_copy)->QueryRow("SELECT url FROM collections"))->Text("url"), "");
  // The folder without a copy produces one logged failure that names the missing path.
  auto failed = rec_.WithMessage("cleaning credentials");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Value("db"), (backups / "1.3.0" / "db.sqlite").string());
  EXPECT_FALSE(fs::exists(backups / "1.3.0" / "db.sqlite"));  // none made by the scrub
}

TEST_F(DBTest, EmptyFileCountsAsNew) {
  fs::create_directories(DBDir());
  // A zero-byte file at the database path.
  std::ofstream(DBPath()).close();
  auto db = OpenNew();
  // The file is treated like a new one: all 17 scripts run, no history is recorded and no backup
  // is attempted.
  EXPECT_EQ(rec_.WithMessage("Upgrading schema to version").size(), 17u);
  EXPECT_TRUE(db->DBVersionHistory()->empty());
  EXPECT_TRUE(rec_.WithMessage("Failed to create backup for current version 1.11.0").empty());
  db->Close(Background());
}

TEST_F(DBTest, InMemoryDatabasesAreSeparate) {
  // An empty folder string gives a store with no path. Each such store has its own database, key
  // and schema.
  auto a = DB::New("", Opts());
  auto b = DB::New("", Opts());
  ASSERT_TRUE(a->Open(Background()));
  ASSERT_TRUE(b->Open(Background()));
  EXPECT_EQ(a->Path(), "");
  ASSERT_TRUE(a->WithWriter([](sqlite::Conn& c) {
    return c.Exec("INSERT INTO metadata (id, data) VALUES ('k', X'01')");
  }));
  auto count = [](DB& db) {
    return (**db.WithReader(
                [](sqlite::Conn& c) { return c.QueryRow("SELECT count(*) AS n FROM metadata"); }))
        .Int64("n");
  };
  EXPECT_EQ(count(*a), 1);
  EXPECT_EQ(count(*b), 0);
  auto key = b->WithReader([](sqlite::Conn& c) { return c.QueryRow("SELECT * FROM db_version"); });
  EXPECT_FALSE((**key).Blob("encryption_key").empty());
  EXPECT_EQ((**key).Text("schema_version"), "6.3.8");
  a->Close(Background());
  b->Close(Background());
}

TEST_F(DBTest, OpenTwiceAndCloseWhenClosed) {
  auto db = OpenNew();
  auto st = db->Open(Background());
  // A second Open fails and leaves the first one open.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "db is already open");
  EXPECT_TRUE(db->IsOpen());
  // GarbageCollect succeeds while the store is open and fails after it is closed.
  EXPECT_TRUE(db->GarbageCollect(Background()));
  db->Close(Background());
  rec_.Clear();
  // Closing an already closed store logs one record and nothing else.
  db->Close(Background());
  auto recs = rec_.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].msg, "Closing sqlite DB");
  EXPECT_EQ(recs[0].Value("path"), DBPath());
  EXPECT_FALSE(db->GarbageCollect(Background()));
  // A closed object opens again.
  ASSERT_TRUE(db->Open(Background()));
  db->Close(Background());
}

// A shared handle works on the same store until it is closed; then everything through it is
// refused (the first refusal logged, once) while the store itself stays open.
TEST_F(DBTest, ASharedHandleClosesAloneAndRefusesAfterwards) {
  auto db = OpenNew();
  // Share returns another handle over the same store, and db sees writes made through it.
  std::shared_ptr<dataaccess::InstalledModeDAL> shared = db->Share();
  ASSERT_TRUE(shared);
  ASSERT_TRUE(shared->SetMetadata(Background(), "k", Bytes{'a'}));
  auto got = db->Metadata(Background(), "k");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes{'a'});

  shared->Close(Background());
  rec_.Clear();
  EXPECT_FALSE(shared->IsOpen());
  // Each kind of call is tried three times, so the once-only refusal log can be counted.
  for (int i = 0; i < 3; ++i) {
    Status write = shared->SetMetadata(Background(), "k", Bytes{'b'});
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().Message(), "sql: database is closed");
    Status tx = shared->RunInTransaction(Background(), [](dataaccess::SORVIDAL&) { return Ok(); });
    EXPECT_FALSE(tx);
  }
  int refusals = 0;
  for (const auto& r : rec_.Records()) {
    if (r.msg == "Refusing store access through a closed handle") ++refusals;
  }
  EXPECT_EQ(refusals, 1);
  EXPECT_TRUE(db->IsOpen());
  got = db->Metadata(Background(), "k");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes{'a'}) << "nothing written after the close";
  ASSERT_TRUE(db->SetMetadata(Background(), "k", Bytes{'c'}));
  shared.reset();  // the handle's end leaves the store open
  EXPECT_TRUE(db->IsOpen());
  EXPECT_TRUE(db->Metadata(Background(), "k"));
  db->Close(Background());
}

TEST_F(DBTest, TransactionsRollBackAsAWhole) {
  auto db = OpenNew();
  // Takes a DB so the same helper works on the store itself and on a transaction-bound one.
  auto insert = [](DB& tx, const char* id) {
    return tx.WithWriter([&](sqlite::Conn& c) {
      return c.Exec("INSERT INTO metadata (id, data) VALUES (?, X'00')", id);
    });
  };
  // Lists the metadata ids in order, read through the outer store after each transaction has
  // ended.
  auto ids = [&] {
    std::vector<std::string> out;
    auto rows = db->WithReader(
        [](sqlite::Conn& c) { return c.Query("SELECT id FROM metadata ORDER BY id"); });
    for (const Row& r : *rows) out.push_back(r.Text("id"));
    return out;
  };

  // An error from the callback undoes everything, nested store operations included.
  auto st = db->RunInTransaction(Background(), [&](dataaccess::SORVIDAL& s) -> Status {
    // The callback receives the store as SORVIDAL and casts it back to DB to reach its writer.
    DB& tx = dynamic_cast<DB&>(s);
    EXPECT_TRUE(tx.IsTransactionBound());
    EXPECT_TRUE(tx.IsOpen());
    if (auto e = insert(tx, "a"); !e) return e;
    // A nested transaction inside the outer one, undone together with it.
    if (auto e = tx.InTransaction(Background(), [&](DB& inner) { return insert(inner, "b"); }); !e)
      return e;
    return NewError("callback failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "callback failed");
  // Neither a nor b was kept.
  EXPECT_TRUE(ids().empty());

  // An inner failure undoes only the inner savepoint.
  ASSERT_TRUE(db->InTransaction(Background(), [&](DB& tx) -> Status {
    if (auto e = insert(tx, "c"); !e) return e;
    // Only d from the inner savepoint is undone, and c commits with the outer transaction.
    EXPECT_FALSE(tx.InTransaction(Background(), [&](DB& inner) -> Status {
      (void)insert(inner, "d");
      return NewError("inner");
    }));
    return Ok();
  }));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c"}));

  // An exception rolls back and reaches the caller.
  EXPECT_THROW((void)db->RunInTransaction(Background(),
                                          [&](dataaccess::SORVIDAL& s) -> Status {
                                            (void)insert(dynamic_cast<DB&>(s), "e");
                                            throw std::runtime_error("boom");
                                          }),
               std::runtime_error);
  EXPECT_EQ(ids(), (std::vector<std::string>{"c"}));

  // The plain object refuses the writer inside a callback on the same thread (no deadlock).
  ASSERT_TRUE(db->InTransaction(Background(), [&](DB&) -> Status {
    // Writing through the plain store while its own transaction holds the writer fails at once
    // instead of blocking.
    EXPECT_FALSE(insert(*db, "f"));
    return Ok();
  }));
  db->Close(Background());
}

TEST_F(DBTest, VersionHistory) {
  auto db = OpenNew();
  // An empty optional is rejected with this message.
  EXPECT_EQ(db->CreateDBVersionHistory(std::nullopt).error().Message(), "schemaVersion is nil");
  // The versions are inserted out of order on purpose.
  for (const char* v : {"6.3.10", "1.14.4", "6.3.9"}) ASSERT_TRUE(db->CreateDBVersionHistory(V(v)));
  auto dup = db->CreateDBVersionHistory(V("6.3.9"));
  ASSERT_FALSE(dup);
  // The message starts with the wrapped UNIQUE error.
  EXPECT_EQ(dup.error().Message().rfind("create db version history: UNIQUE constraint failed", 0),
            0u);
  auto h = db->DBVersionHistory();
  ASSERT_TRUE(h);
  std::vector<std::string> got;
  for (const auto& v : *h) got.push_back(v.String());
  // Results are sorted by version, so 6.3.9 comes before 6.3.10 even though 6.3.10 sorts first as
  // text.
  EXPECT_EQ(got, (std::vector<std::string>{"1.14.4", "6.3.9", "6.3.10"}));
  db->Close(Background());
}

TEST_F(DBTest, ConcurrentWritersAndReaders) {
  auto db = OpenNew();
  // 4 writers each insert 20 rows, one transaction per row, while 2 readers count the rows 30
  // times each.
  constexpr int kWriters = 4, kEach = 20;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto st = db->InTransaction(Background(), [&](DB& tx) {
          return tx.WithWriter([&](sqlite::Conn& c) {
            // Ids such as w2-7 are unique across threads, so no insert can collide on the primary
            // key.
            return c.Exec("INSERT INTO metadata (id, data) VALUES (?, ?)", Sprintf("w%d-%d", w, i),
                          model::EncryptedString::FromPlaintext("v"));
          });
        });
        // An atomic flag collects failures from any thread for the single check after the joins.
        if (!st) failed = true;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto n = db->WithReader(
            [](sqlite::Conn& c) { return c.QueryRow("SELECT count(*) AS n FROM metadata"); });
        if (!n) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  auto n = db->WithReader(
      [](sqlite::Conn& c) { return c.QueryRow("SELECT count(*) AS n FROM metadata"); });
  // All 80 rows must be present.
  EXPECT_EQ((**n).Int64("n"), kWriters * kEach);
  db->Close(Background());
}

}  // namespace
}  // namespace kavet::sqlite
