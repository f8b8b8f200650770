// The Apache extractor over small archives built here: the server processes of the ps listing,
// the server directory and configuration file, the Include walk, the virtual hosts, WordPress,
// and the items, URLs and relations the extractor adds.
#include "featureextractors/bash/apache/apache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "featureextractors/bash/apache/url.h"
#include "featureextractors/bash/artifacts/process.h"
#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::bash {
namespace {

using artifacts::testing::BuildTar;
using artifacts::testing::TarItem;
using features::ApacheServer;
using features::ApacheVirtualHost;
using features::ProcessInfo;
using testutil::RecordingContext;
using testutil::RecordingMirror;

// The header row the ps parser reads; PsLine fills the same columns in order: PID, user, %MEM,
// UID, PPID, command name and arguments.
constexpr char kPsHeader[] = "    PID USER     %MEM   UID    PPID COMMAND         COMMAND\n";

// Builds one ps row. The UID follows the user, 0 for root and 33 for anyone else, so PsLine(100,
// 1, "apache2", ...) gives a root row whose parent is 1.
std::string PsLine(int pid, int ppid, const std::string& comm, const std::string& args,
                   const std::string& user = "root") {
  return Sprintf("%7d %-8s  0.1 %5d %7d %-15s %s\n", pid, user, user == "root" ? 0 : 33, ppid, comm,
                 args);
}

// The apache2 -V output as the archive stores it under ./commands/apache2. Its compiled-in root
// and configuration file are the fallbacks used when the command line has no -d or -f.
std::string DashV(const std::string& root = "/etc/apache2",
                  const std::string& conf = "apache2.conf") {
  return "Server version: Apache/2.4.57 (Debian)\nServer built:   2023-04-13T03:26:51\n"
         "Server compiled with....\n -D HTTPD_ROOT=\"" +
         root + "\"\n -D SUEXEC_BIN=\"/usr/lib/apache2/suexec\"\n -D SERVER_CONFIG_FILE=\"" + conf +
         "\"\n";
}

// Two optional includes and one plain include; the last line is indented, which shows that leading
// blanks do not hide an Include.
constexpr char kMainConf[] =
    "ServerRoot \"/etc/apache2\"\n"
    "IncludeOptional mods-enabled/*.load\n"
    "Include ports.conf\n"
    "  IncludeOptional sites-enabled/*.conf\n";

constexpr char kDefaultSite[] =
    "<VirtualHost *:80>\n"
    "\tServerName www.velmora.example\n"
    "\tServerAdmin webmaster@localhost\n"
    "\tDocumentRoot /var/www/html\n"
    "</VirtualHost>\n";

// An SSL host inside IfModule with no ServerName, so its address feature is missing; SSLEngine
// written as ON in capitals still turns SSL on.
constexpr char kSSLSite[] =
    "<IfModule mod_ssl.c>\n"
    "<VirtualHost _default_:443>\n"
    "    DocumentRoot /var/www/secure\n"
    "    SSLEngine ON\n"
    "</VirtualHost>\n"
    "</IfModule>\n";

// A Debian-like machine: a master apache2 with four workers, its configuration, "php -i".
std::map<std::string, std::string> DebianFiles() {
  std::string ps = kPsHeader;
  ps += PsLine(100, 1, "apache2", "/usr/sbin/apache2 -k start");
  // Workers 101 to 104 have 100 as their parent, so only 100 is a server; sshd at 200 is not
  // Apache.
  for (int w = 101; w <= 104; ++w) {
    ps += PsLine(w, 100, "apache2", "/usr/sbin/apache2 -k start", "www-data");
  }
  ps += PsLine(200, 1, "sshd", "sshd: /usr/sbin/sshd -D");
  // Entries are named the way the collected archive names them: command outputs under ./commands,
  // and guest files under ./files followed by their absolute path.
  return {
      {"./commands/ps", ps},
      {"./commands/apache2", DashV()},
      {"./commands/php", "phpinfo()\nPHP Version => 8.2.7\n\nSystem => Linux\n"},
      {"./files/etc/apache2/apache2.conf", kMainConf},
      {"./files/etc/apache2/ports.conf", "Listen 80\n"},
      {"./files/etc/apache2/mods-enabled/alias.load",
       "LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so\n"},
      {"./files/etc/apache2/mods-enabled/mpm_event.load",
       "# Depends: mpm\nLoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so\n"},
      {"./files/etc/apache2/sites-enabled/000-default.conf", kDefaultSite},
      {"./files/etc/apache2/sites-enabled/default-ssl.conf", kSSLSite},
  };
}

std::string Archive(const std::map<std::string, std::string>& files, bool gzip = true) {
  // A ./ folder entry comes first, then the files in map order.
  std::vector<TarItem> items = {{"./", "", true}};
  for (const auto& [path, content] : files) items.push_back({path, content});
  return BuildTar(items, gzip);
}

dataitem::RawDataItemPtr RDI(const std::string& archive) {
  return dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux,
                                  Bytes(archive.begin(), archive.end()));
}

struct ExtractRun {
  Status status;
  std::shared_ptr<ExtractionResult> result;
};

// Builds a gzip archive from files, runs the extractor on it and returns both the status and the
// result, so a test can inspect the items even when the status is a failure.
ExtractRun Extract(const std::map<std::string, std::string>& files,
                   const Context& ctx = Background()) {
  auto rdi = RDI(Archive(files));
  auto result = NewExtractionResult(rdi);
  Status s = ApacheFeatureExtractor(ctx, *rdi, *result);
  return {s, result};
}

// Keeps the result's order, so index 0 is the first item of that type that was added.
std::vector<dataitem::ParsedDataItemPtr> OfType(const ExtractionResult& r, std::string_view type) {
  std::vector<dataitem::ParsedDataItemPtr> out;
  for (const auto& pdi : r.PDIs()) {
    if (pdi->ParsedDataType == type) out.push_back(pdi);
  }
  return out;
}

// The feature, or null when the entry is missing or holds an error.
features::FeaturePtr Feature(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end()) return nullptr;
  auto [f, err] = it->second->Get();
  return err ? nullptr : f;
}

// Tells three cases apart: "no entry" when the feature is absent, the error's message when the
// entry holds an error, and empty when it holds a value.
std::string ErrorOf(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end()) return "no entry";
  auto [f, err] = it->second->Get();
  return err ? err.Message() : "";
}

TEST(ApacheExtractorTest, DebianServerWithWorkersGivesOneServerItsHostsAndRelations) {
  ExtractRun run = Extract(DebianFiles());
  ASSERT_TRUE(run.status) << run.status.error().Message();
  const ExtractionResult& r = *run.result;

  auto servers = OfType(r, dataitem::kPDTApacheServer);
  auto hosts = OfType(r, dataitem::kPDTApacheVirtualHost);
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_TRUE(OfType(r, dataitem::kPDTWordPressSite).empty());
  EXPECT_EQ(r.PDIs().front(), servers[0]);  // server first, then its hosts
  EXPECT_EQ(r.SelfRDIRelations(), std::vector<std::string>{"VMOfApacheServer"});

  const auto& server = *servers[0];
  EXPECT_EQ(server.AssetType, "ApacheServer");
  // The server URL carries only the server directory, which is why two servers with one
  // configuration share a URL.
  EXPECT_EQ(server.URL->String(), "ApacheServer://?basePath=/etc/apache2");
  EXPECT_EQ(Feature(server, features::kApacheServerDir)->Value.String(), "/etc/apache2");
  EXPECT_EQ(Feature(server, features::kApacheVersion)->Value.String(), "2.4.57");
  EXPECT_EQ(Feature(server, features::kApachePHPVersion)->Value.String(), "8.2.7");
  const auto* modules =
      Feature(server, features::kApacheModules)->Value.Get<features::ListOf<std::string>>();
  ASSERT_TRUE(modules);
  // Module names come from the LoadModule lines of the two .load files in file-name order; the "#
  // Depends" comment line adds nothing.
  EXPECT_EQ(*modules, (std::vector<std::string>{"alias_module", "mpm_event_module"}));

  std::map<std::string, const dataitem::ParsedDataItem*> byRoot;
  for (const auto& h : hosts) {
    // Hosts are keyed by document root because their order in the result is not what is checked.
    byRoot[Feature(*h, features::kApacheVirtualHostPath)->Value.String()] = h.get();
  }
  ASSERT_EQ(byRoot.size(), 2u);
  const auto& plain = *byRoot.at("/var/www/html");
  EXPECT_EQ(plain.URL->String(),
            "ApacheServer://?basePath=/etc/apache2|ApacheVirtualHost://?DocumentRoot=/var/www/"
            "html,Address=www.velmora.example,SSLEnabled=false");
  auto address = Feature(plain, features::kApacheVirtualHostAddress);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->Value.String(), "www.velmora.example");
  EXPECT_EQ(address->Confidence, 0u);
  EXPECT_EQ(Feature(plain, features::kApacheVirtualHostPath)->Confidence, 5u);
  const auto* conf =
      Feature(plain, features::kApacheVirtualHostConf)->Value.Get<ApacheVirtualHost>();
  ASSERT_TRUE(conf);
  EXPECT_FALSE(conf->SSLEnabled);

  const auto& secure = *byRoot.at("/var/www/secure");
  EXPECT_TRUE(Feature(secure, features::kApacheVirtualHostConf)
                  ->Value.Get<ApacheVirtualHost>()
                  ->SSLEnabled);  // "SSLEngine ON"
  // The SSL host has no ServerName, so its address entry holds this error rather than an empty
  // value.
  EXPECT_EQ(ErrorOf(secure, features::kApacheVirtualHostAddress),
            "missing data for feature ApacheVirtualHostAddress");

  // Only server-to-host relations are counted here; the server's link to the VM is a self
  // relation, checked separately above.
  ASSERT_EQ(r.PDIRelations().size(), 2u);
  for (const auto& rel : r.PDIRelations()) {
    EXPECT_EQ(rel.Type, "ApacheServerOfApacheVirtualHost");
    EXPECT_EQ(rel.Source, servers[0]);
  }
}

TEST(ApacheExtractorTest, ServerProcesses) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<int> servers;
  };
  // Each case lists ps rows and the PIDs expected as servers, in ps order. A row is a server when
  // its command is exactly apache2 or httpd and its parent is not such an Apache row, whatever its
  // user.
  const Case cases[] = {
      {"master and workers",
       {PsLine(10, 1, "httpd", "httpd"), PsLine(11, 10, "httpd", "httpd"),
        PsLine(12, 10, "httpd", "httpd")},
       {10}},
      {"two independent masters",
       {PsLine(10, 1, "apache2", "a"), PsLine(20, 1, "apache2", "a"),
        PsLine(21, 20, "apache2", "a")},
       {10, 20}},
      {"names are exact and case-sensitive",
       {PsLine(10, 1, "Apache2", "a"), PsLine(11, 1, "httpd2", "a"), PsLine(12, 1, "nginx", "a")},
       {}},
      {"a worker under a non-Apache parent is a server",
       {PsLine(30, 5, "apache2", "a"), PsLine(5, 1, "sh", "sh")},
       {30}},
      {"a master repeating an earlier line's command line and user is whole",
       {PsLine(7, 1, "sh", "/usr/sbin/apache2 -k start", "www"),
        PsLine(40, 1, "apache2", "/usr/sbin/apache2 -k start", "www")},
       {40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ps = kPsHeader;
    for (const std::string& l : c.lines) ps += l;
    // The same ps text parsed directly, so each returned server can be compared with its own row.
    const std::vector<ProcessInfo> lines = artifacts::ParsePsContent(ps, applogger::Discard());
    std::vector<int> pids;
    for (const auto& p :
         extractApacheServersFromPS({{"./commands/ps", ps}}, applogger::Discard())) {
      pids.push_back(static_cast<int>(p.Pid));
      // The server's record is its own line, whole.
      auto line = std::find_if(lines.begin(), lines.end(),
                               [&](const ProcessInfo& l) { return l.Pid == p.Pid; });
      ASSERT_NE(line, lines.end());
      EXPECT_EQ(p.User, line->User);
      EXPECT_EQ(p.Command, line->Command);
      EXPECT_EQ(p.CommandDetails, line->CommandDetails);
      EXPECT_EQ(p.UID, line->UID);
      EXPECT_EQ(p.ParentPid, line->ParentPid);
    }
    EXPECT_EQ(pids, c.servers);
  }
  // An archive without a ps entry gives no servers rather than an error.
  EXPECT_TRUE(extractApacheServersFromPS({}, applogger::Discard()).empty());
}

TEST(ApacheExtractorTest, TwoMastersWithOneConfigurationGiveTwoItemsWithOneURL) {
  auto files = DebianFiles();
  std::string ps = kPsHeader;
  ps += PsLine(100, 1, "apache2", "/usr/sbin/apache2 -k start");
  ps += PsLine(300, 1, "apache2", "/usr/sbin/apache2 -k start");
  files["./commands/ps"] = ps;
  ExtractRun run = Extract(files);
  ASSERT_TRUE(run.status);
  auto servers = OfType(*run.result, dataitem::kPDTApacheServer);
  ASSERT_EQ(servers.size(), 2u);
  // Both servers build one URL from the shared /etc/apache2. The VM relation is added once, while
  // each server still gets its own two hosts, four in all.
  EXPECT_EQ(servers[0]->URL->String(), servers[1]->URL->String());
  EXPECT_EQ(run.result->SelfRDIRelations().size(), 1u);
  EXPECT_EQ(OfType(*run.result, dataitem::kPDTApacheVirtualHost).size(), 4u);
}

TEST(ApacheExtractorTest, ServerDirectoryAndConfigurationFile) {
  struct Case {
    const char* name;
    std::string args;
    std::string dashV;
    std::string dir;
    std::string conf;
  };
  // Each case gives the command line, the -V output, and the directory and file expected from
  // them; -d and -f on the command line win over HTTPD_ROOT and SERVER_CONFIG_FILE from -V.
  const Case cases[] = {
      {"from -V", "/usr/sbin/apache2 -k start", DashV(), "/etc/apache2", "apache2.conf"},
      {"-d and -f win over -V", "/usr/sbin/apache2 -d /srv/www -f conf/main.conf -k start", DashV(),
       "/srv/www", "conf/main.conf"},
      {"-d without a blank", "/usr/sbin/apache2 -d/srv/www", DashV(), "/srv/www", "apache2.conf"},
      // A hyphen followed by d inside a word counts as the option too.
      {"-d inside a word", "/opt/web-data/bin/apache2 -k start", DashV(), "ata/bin/apache2",
       "apache2.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApacheServer s;
    s.Command = "apache2";
    s.CommandDetails = c.args;
    (void)populateApacheServerData(s, {{"./commands/apache2", c.dashV}}, applogger::Discard());
    EXPECT_EQ(s.ServerDir, c.dir);
    EXPECT_EQ(s.ConfigurationFile, c.conf);
  }

  // Neither: the step fails and nothing after it is filled.
  ApacheServer none;
  // The -V output is stored under apache2 while this server's command is httpd, so no -V output is
  // found for it, and its arguments have no -d either.
  none.Command = "httpd";
  none.CommandDetails = "httpd -k start";
  Status s =
      populateApacheServerData(none, {{"./commands/apache2", DashV()}}, applogger::Discard());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "could not extract apacheHomeDir");
  // Modules stays nil, not empty, because the step that would fill it is never reached.
  EXPECT_TRUE(none.Modules.IsNil());
}

TEST(ApacheExtractorTest, ARootServerWithoutDirectoryFailsTheExtractor) {
  auto files = DebianFiles();
  files.erase("./commands/apache2");
  ExtractRun run = Extract(files);
  // With no apache2 -V output and no -d, the root server gets no directory, and this fails the
  // whole extractor, not just the server's item.
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().Message(), "could not extract server directory for Apache");
}

TEST(ApacheExtractorTest, IncludeWalk) {
  struct Case {
    const char* name;
    FileMap files;
    std::vector<std::string> loaded;
  };
  // Every case starts from /etc/apache2/apache2.conf, which the archive holds as ./files followed
  // by that path.
  const std::string main = "./files/etc/apache2/apache2.conf";
  const Case cases[] = {
      {"optional include of a relative folder, backups included",
       {{main, "IncludeOptional conf.d/*.conf\n"},
        {"./files/etc/apache2/conf.d/a.conf", ""},
        {"./files/etc/apache2/conf.d/b.conf.bak", ""},
        {"./files/etc/apache2/conf.d/c.load", ""},
        {"./files/etc/httpd/conf.d/d.conf", ""}},
       {main, "./files/etc/apache2/conf.d/a.conf", "./files/etc/apache2/conf.d/b.conf.bak"}},
      {"an absolute include is used as it stands",
       {{main, "Include /etc/extra/site.conf\n"}, {"./files/etc/extra/site.conf", ""}},
       {main, "./files/etc/extra/site.conf"}},
      {"breadth first",
       {{main, "Include a.conf\nInclude b.conf\n"},
        {"./files/etc/apache2/a.conf", "Include c.conf\n"},
        {"./files/etc/apache2/b.conf", ""},
        {"./files/etc/apache2/c.conf", ""}},
       {main, "./files/etc/apache2/a.conf", "./files/etc/apache2/b.conf",
        "./files/etc/apache2/c.conf"}},
      {"a loop and a self include end through the visited set",
       {{main, "Include a.conf\nInclude apache2.conf\n"},
        {"./files/etc/apache2/a.conf", "Include apache2.conf\nInclude a.conf\n"}},
       {main, "./files/etc/apache2/a.conf"}},
      {"an argument RE2 refuses ends the walk with what was found",
       {{main, "Include a.conf\n"},
        {"./files/etc/apache2/a.conf", "Include broken(.conf\nInclude b.conf\n"},
        {"./files/etc/apache2/b.conf", ""}},
       {main, "./files/etc/apache2/a.conf"}},
      {"commented and indented lines",
       {{main, "# Include a.conf\n\t  Include b.conf\nServerName x # Include c.conf\n"},
        {"./files/etc/apache2/a.conf", ""},
        {"./files/etc/apache2/b.conf", ""},
        {"./files/etc/apache2/c.conf", ""}},
       {main, "./files/etc/apache2/b.conf"}},
  };
  ApacheServer server;
  server.ServerDir = "/etc/apache2";
  server.ConfigurationFile = "apache2.conf";
  // Each expected list follows the walk's order: the main file first, then the includes of each
  // level in turn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> loaded = getAllLoadedConfigurationFiles(server, c.files);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(*loaded, c.loaded);
  }

  // An absolute main file, and one that was not collected.
  server.ConfigurationFile = "/etc/extra/site.conf";
  auto loaded = getAllLoadedConfigurationFiles(server, {{"./files/etc/extra/site.conf", ""}});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::vector<std::string>{"./files/etc/extra/site.conf"});
  // The main file is joined with ServerDir and then cleaned: /etc/apache2 with
  // ../apache2/./apache2.conf gives /etc/apache2/apache2.conf, the entry named in the error.
  server.ConfigurationFile = "../apache2/./apache2.conf";
  loaded = getAllLoadedConfigurationFiles(server, {});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(),
            "configuration file was not collected: \"./files/etc/apache2/apache2.conf\"");
}

TEST(ApacheExtractorTest, AnIncludeThatMatchesEverythingStaysBounded) {
  // Every file includes every file: each is read once and each argument matched once.
  FileMap files;
  for (int i = 0; i < 300; ++i) {
    files[Sprintf("./files/etc/apache2/conf.d/%03d.conf", i)] = "Include conf.d/*\n";
  }
  files["./files/etc/apache2/apache2.conf"] = "Include conf.d/*\n";
  ApacheServer server;
  server.ServerDir = "/etc/apache2";
  server.ConfigurationFile = "apache2.conf";
  auto loaded = getAllLoadedConfigurationFiles(server, files);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 301u);
}

TEST(ApacheExtractorTest, VirtualHostsOfAFile) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ApacheVirtualHost> hosts;
    const char* warning;  // or null
  };
  // The cases cover the SSLEngine values (On and optional turn SSL on, off does not), ServerName
  // as the address, a quoted root that is taken up to its first blank, unclosed blocks, blocks
  // without a DocumentRoot, and repeated hosts.
  const Case cases[] = {
      {"ssl on, optional and off; the server name",
       "<VirtualHost a>\n DocumentRoot /a\n SSLEngine optional\n ServerName a.velmora.example\n"
       "</VirtualHost>\n<VirtualHost b>\n DocumentRoot /b\n SSLEngine off\n</VirtualHost>\n"
       "<VirtualHost c>\nDocumentRoot /c\nSSLEngine On\n</VirtualHost>",
       {{"/a", true, "a.velmora.example"}, {"/b", false, ""}, {"/c", true, ""}},
       nullptr},
      {"quotes stay part of the document root",
       "<VirtualHost *>\n  DocumentRoot \"/srv/my site\"\n</VirtualHost>",
       {{"\"/srv/my", false, ""}},
       nullptr},
      {"a block without its end keeps the hosts before it",
       "<VirtualHost a>\n DocumentRoot /a\n</VirtualHost>\n<VirtualHost b>\n DocumentRoot /b\n",
       {{"/a", false, ""}},
       "malformed VirtualHost configuration file found, skipping it"},
      {"a block without a document root ends the file",
       "<VirtualHost a>\n ServerName a\n</VirtualHost>\n<VirtualHost b>\n DocumentRoot /b\n"
       "</VirtualHost>",
       {},
       "unable to parse virtual host definition"},
      {"the same host twice counts once",
       "<VirtualHost a>\n DocumentRoot /a\n</VirtualHost><VirtualHost a>\n DocumentRoot /a\n"
       "</VirtualHost>",
       {{"/a", false, ""}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mirror = std::make_shared<RecordingMirror>();
    // A recording context, so the warnings logged for the file can be checked.
    Context ctx = RecordingContext(mirror);
    auto hosts =
        existingVirtualHostFromFile(c.text, "./files/x.conf", applogger::FromContextOrDiscard(ctx));
    ASSERT_EQ(hosts.size(), c.hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
      EXPECT_EQ(hosts[i].DocumentRoot, c.hosts[i].DocumentRoot);
      EXPECT_EQ(hosts[i].SSLEnabled, c.hosts[i].SSLEnabled);
      EXPECT_EQ(hosts[i].Address, c.hosts[i].Address);
    }
    auto records = mirror->Records();
    // Each case that warns logs exactly one record, and that record carries the file name as its
    // only pair.
    if (c.warning == nullptr) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.warning);
      EXPECT_EQ(records[0].pairs, (std::vector<std::string>{"filename", "./files/x.conf"}));
    }
  }
}

TEST(ApacheExtractorTest, AHostInTwoLoadedFilesGivesOneItem) {
  auto files = DebianFiles();
  // A copy of the default site in a third loaded file; hosts are deduplicated across one server's
  // files, so the count stays at 2.
  files["./files/etc/apache2/sites-enabled/copy.conf"] = kDefaultSite;
  ExtractRun run = Extract(files);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(OfType(*run.result, dataitem::kPDTApacheVirtualHost).size(), 2u);
}

TEST(ApacheExtractorTest, ModulesVersionAndPHP) {
  // No LoadModule line: present and empty. No "php -i": missing, with a warning per server.
  auto files = DebianFiles();
  // With no .load file there is no LoadModule line to read, and the modules feature is an empty
  // list rather than a missing one.
  files.erase("./files/etc/apache2/mods-enabled/alias.load");
  files.erase("./files/etc/apache2/mods-enabled/mpm_event.load");
  files.erase("./commands/php");
  // A second Server version line after the one in DashV, which the extraction still accepts.
  files["./commands/apache2"] = DashV() + "Server version: Apache/2.4.57 again\n";
  auto mirror = std::make_shared<RecordingMirror>();
  ExtractRun run = Extract(files, RecordingContext(mirror));
  ASSERT_TRUE(run.status);
  const auto& server = *OfType(*run.result, dataitem::kPDTApacheServer).at(0);
  const auto* modules =
      Feature(server, features::kApacheModules)->Value.Get<features::ListOf<std::string>>();
  ASSERT_TRUE(modules);
  EXPECT_TRUE(modules->empty());
  EXPECT_FALSE(modules->IsNil());
  EXPECT_EQ(ErrorOf(server, features::kApachePHPVersion),
            "missing data for feature ApachePHPVersion");
  // One server, so one warning.
  EXPECT_EQ(mirror->Find("php information was not collected").size(), 1u);

  // A version that does not parse holds the parse error.
  files["./commands/apache2"] = "Server version: Apache/2.4.x-y (Debian)\n" + DashV();
  run = Extract(files);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(
      ErrorOf(*OfType(*run.result, dataitem::kPDTApacheServer).at(0), features::kApacheVersion),
      "Malformed version: 2.4.x-y");

  // The main file was not collected: no hosts, modules missing, no version.
  files.erase("./files/etc/apache2/apache2.conf");
  run = Extract(files);
  ASSERT_TRUE(run.status);
  // Only the server item remains. The version is missing as well, although apache2 -V is present,
  // because the failing configuration step ends the server's steps before the version step.
  ASSERT_EQ(run.result->PDIs().size(), 1u);
  const auto& bare = *run.result->PDIs()[0];
  EXPECT_EQ(ErrorOf(bare, features::kApacheModules), "missing data for feature ApacheModules");
  EXPECT_EQ(ErrorOf(bare, features::kApacheVersion), "missing data for feature ApacheVersion");
  // The directory was filled before the failing step, so it stays.
  EXPECT_TRUE(Feature(bare, features::kApacheServerDir));
}

TEST(ApacheExtractorTest, WordPressSites) {
  auto files = DebianFiles();
  // Two hosts share the WordPress root, one unquoted and one quoted; only the unquoted root names
  // the version file present in the archive, so the quoted root gives a host but no site.
  files["./files/etc/apache2/sites-enabled/blog.conf"] =
      "<VirtualHost *:8080>\n\tDocumentRoot /usr/share/wordpress\n</VirtualHost>\n"
      "<VirtualHost *:8081>\n\tDocumentRoot \"/usr/share/wordpress\"\n</VirtualHost>\n";
  files["./wordpress/usr/share/wordpress/wp-includes/version.php"] =
      "<?php\n$wp_db_version = 53496;\n$wp_version = '6.1.9';\n";
  // The plugin list gives akismet, then a blank line that is dropped, then hello.php, which
  // becomes hello.
  files["./wordpress/usr/share/wordpress/plugin-list"] = "akismet\n\nhello.php\n";
  // A version file with no version line still makes /var/www/html a site, with its version and
  // plugins missing.
  files["./wordpress/var/www/html/wp-includes/version.php"] = "<?php\n// no version here\n";
  ExtractRun run = Extract(files);
  ASSERT_TRUE(run.status) << run.status.error().Message();
  auto sites = OfType(*run.result, dataitem::kPDTWordPressSite);
  ASSERT_EQ(sites.size(), 2u);  // the blog, and /var/www/html whose version file exists

  const dataitem::ParsedDataItem* blog = nullptr;
  const dataitem::ParsedDataItem* html = nullptr;
  for (const auto& s : sites) {
    (s->URL->String().find("/usr/share/wordpress,") != std::string::npos ? blog : html) = s.get();
  }
  ASSERT_TRUE(blog && html);
  EXPECT_EQ(blog->AssetType, "WordPressSite");
  // The address part of the URL is empty because the blog host has no ServerName.
  EXPECT_TRUE(blog->URL->String().ends_with(
      "|ApacheVirtualHost://?DocumentRoot=/usr/share/wordpress,Address=,SSLEnabled=false|"
      "WordPressSite://"));
  EXPECT_EQ(Feature(*blog, features::kWordPressVersion)->Value.String(), "6.1.9");
  const auto* plugins =
      Feature(*blog, features::kWordPressPlugins)->Value.Get<features::ListOf<std::string>>();
  ASSERT_TRUE(plugins);
  EXPECT_EQ(*plugins, (std::vector<std::string>{"akismet", "hello"}));
  EXPECT_EQ(ErrorOf(*html, features::kWordPressVersion),
            "missing data for feature WordPressVersion");
  EXPECT_EQ(ErrorOf(*html, features::kWordPressPlugins),
            "missing data for feature WordPressPlugins");

  // Each site follows its host; the quoted root is a host but never a site.
  const auto& pdis = run.result->PDIs();
  for (const auto& s : sites) {
    auto at = std::find(pdis.begin(), pdis.end(), s);
    // Each site is added right after its host, so the item just before it is a virtual host.
    ASSERT_NE(at, pdis.begin());
    EXPECT_EQ((*(at - 1))->ParsedDataType, "ApacheVirtualHost");
  }
  // The two Debian hosts plus the two blog hosts, the quoted one included.
  EXPECT_EQ(OfType(*run.result, dataitem::kPDTApacheVirtualHost).size(), 4u);
  int siteRelations = 0;
  for (const auto& rel : run.result->PDIRelations()) {
    if (rel.Type == "ApacheVirtualHostOfWordPressSite") {
      ++siteRelations;
      EXPECT_EQ(rel.Source->ParsedDataType, "ApacheVirtualHost");
      EXPECT_EQ(rel.Target->ParsedDataType, "WordPressSite");
    }
  }
  // Two site relations: one for the blog and one for /var/www/html.
  EXPECT_EQ(siteRelations, 2);
}

TEST(ApacheExtractorTest, Archives) {
  // A plain tar reads as well as a gzip one; no Apache process gives no items.
  auto rdi = RDI(Archive(DebianFiles(), /*gzip=*/false));
  auto result = NewExtractionResult(rdi);
  ASSERT_TRUE(ApacheFeatureExtractor(Background(), *rdi, *result));
  EXPECT_EQ(OfType(*result, dataitem::kPDTApacheServer).size(), 1u);

  ExtractRun none = Extract({{"./commands/ps", std::string(kPsHeader)}});
  ASSERT_TRUE(none.status);
  EXPECT_TRUE(none.result->PDIs().empty());
  EXPECT_TRUE(none.result->SelfRDIRelations().empty());

  // An empty item and bytes that are not a tar both fail while the archive is read, and the
  // reader's message follows the prefix.
  for (const std::string& bad : {std::string(), std::string("not a tar at all, not at all")}) {
    auto item = RDI(bad);
    auto r = NewExtractionResult(item);
    Status s = ApacheFeatureExtractor(Background(), *item, *r);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("failed reading files from tar: "))
        << s.error().Message();
  }
  // A tar that holds only folders and no files fails in the same way.
  auto dirs = RDI(BuildTar({{"./", "", true}, {"./commands/", "", true}}, true));
  auto r = NewExtractionResult(dirs);
  Status s = ApacheFeatureExtractor(Background(), *dirs, *r);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("failed reading files from tar: "));
}

TEST(ApacheExtractorTest, ThroughTheExtractionRunEveryItemGetsItsFingerprint) {
  auto files = DebianFiles();
  // One version file, for the default root /var/www/html, so the run yields the server, its two
  // hosts and one site: four items.
  files["./wordpress/var/www/html/wp-includes/version.php"] = "$wp_version = '6.1.9';";
  Registry reg;
  reg.Register(dataitem::kGuestLinux, guestlinux::kApache, ApacheFeatureExtractor);
  auto results = reg.Extract(Background(), RDI(Archive(files)));
  ASSERT_EQ(results.size(), 1u);
  const auto& pdis = results[0]->PDIs();
  ASSERT_EQ(pdis.size(), 4u);
  const std::map<std::string, std::string> fingerprintOf = {
      {"ApacheServer", "Fingerprint-ApacheServerHomeDirectory"},
      {"ApacheVirtualHost", "Fingerprint-ApacheVirtualHostPath"},
      {"WordPressSite", "Fingerprint-WordPress"},
  };
  for (const auto& pdi : pdis) {
    SCOPED_TRACE(pdi->ParsedDataType);
    // Each item type has its own fingerprint feature, each with confidence 5.
    auto fp = Feature(*pdi, fingerprintOf.at(pdi->ParsedDataType));
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->Confidence, 5u);
  }
  // The server's fingerprint is its directory.
  EXPECT_EQ(Feature(*pdis[0], "Fingerprint-ApacheServerHomeDirectory")->Value.String(),
            "/etc/apache2");
}

TEST(ApacheExtractorTest, URLKindsReadBackFromTheirStoredForm) {
  // The URL kinds are registered before the round trip through JSON below.
  RegisterApacheURLs();
  auto vh = std::make_shared<ApacheVirtualHostURL>();
  vh->DocumentRoot = "/var/www/html";
  vh->SSLEnabled = true;
  vh->Address = "www.velmora.example";
  auto url = asseturl::NewMultiPartURL(std::make_shared<ApacheServerURL>("/etc/apache2"), vh,
                                       std::make_shared<WordPressSiteURL>());
  // In the string form Address comes before SSLEnabled, and in the JSON form after it; reading the
  // JSON back must still give the same string.
  EXPECT_EQ(url->String(),
            "ApacheServer://?basePath=/etc/apache2|ApacheVirtualHost://?DocumentRoot=/var/www/"
            "html,Address=www.velmora.example,SSLEnabled=true|WordPressSite://");
  Result<std::string> json = url->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"([{"scheme":"ApacheServer","object":{"BasePath":"/etc/apache2"}},)"
                   R"({"scheme":"ApacheVirtualHost","object":{"DocumentRoot":"/var/www/html",)"
                   R"("SSLEnabled":true,"Address":"www.velmora.example"}},)"
                   R"({"scheme":"WordPressSite","object":{}}])");
  asseturl::MultiPartURL back;
  ASSERT_TRUE(back.UnmarshalJSON(*json));
  EXPECT_EQ(back.String(), url->String());
  // These URLs carry no credentials, so removing credentials leaves the string unchanged.
  EXPECT_EQ(back.WithoutCredentials()->String(), url->String());
}

TEST(ApacheExtractorTest, PathsFollowGoRules) {
  struct Case {
    std::string in;
    std::string clean;
  };
  // Go's rules: empty cleans to ".", ".." cannot climb above "/", leading ".." of a relative path
  // stays, and doubled or trailing slashes and "." parts disappear.
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/./b//c/", "a/b/c"},
      {"a/..", "."},
      {"/etc/apache2/..", "/etc"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
  // An absolute later element does not reset the join: files with /etc/apache2/x.conf gives
  // files/etc/apache2/x.conf, and elements that are all empty give empty text, not ".".
  EXPECT_EQ(joinPath({"files", "/etc/apache2/x.conf"}), "files/etc/apache2/x.conf");
  EXPECT_EQ(joinPath({"", ""}), "");
  // The document root is placed below ./wordpress in the archive, and the version file sits under
  // wp-includes.
  EXPECT_EQ(wordpressVersionFile("/usr/share/wordpress"),
            "./wordpress/usr/share/wordpress/wp-includes/version.php");
}

}  // namespace
}  // namespace kavet::featureextractors::bash
