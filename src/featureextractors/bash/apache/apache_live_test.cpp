// The Apache extractor against a live server: Debian's apache2 is started in this test's own
// namespaces (ctest runs each case through scripts/netns-run.sh --guest; the pid and lock
// folders go on a private /run), the embedded full script collects this machine, and the items
// are compared with what the server itself says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "featureextractors/bash/apache/apache.h"
#include "fitassessment/features/feature_ids.h"
#include "platform/process.h"
#include "scripts/scripts.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "util/semver/version.h"

namespace kavet::featureextractors::bash {
namespace {

using namespace ::kavet::testtools;

// Only loopback routes, and a mount namespace of its own.
bool Isolated() { return NetworkIsolated() && MountIsolated(); }

// The pid file apache2ctl writes on start; it lies on the private /run that SetUp mounts, so what
// is read here is the server started in this namespace.
constexpr char kPidFile[] = "/run/apache2/apache2.pid";
constexpr char kSitesEnabled[] = "/etc/apache2/sites-enabled";

// Zero means not yet written: a missing or blank pid file trims to empty text, and Start keeps
// polling until this turns nonzero.
pid_t ReadPid() {
  std::string text(TrimSpace(ReadAll(kPidFile)));
  return text.empty() ? 0 : static_cast<pid_t>(std::atoi(text.c_str()));
}

// Returns the text after the first occurrence of before, up to the next blank or newline or the
// end; it is empty when before is absent. Example: "Server version: Apache/2.4.57 (Debian)" with
// before "Server version: Apache/" gives "2.4.57".
std::string Group(const std::string& text, const std::string& before) {
  size_t at = text.find(before);
  if (at == std::string::npos) return {};
  at += before.size();
  return text.substr(at, text.find_first_of(" \n", at) - at);
}

class ApacheLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace check comes before the tmpfs mount over /run, because outside a mount
    // namespace of its own that mount would hide the host's /run.
    REQUIRE_PEER(Isolated(),
                 "not in isolated namespaces: run through scripts/netns-run.sh (ctest does)");
    REQUIRE_PEER(RunProc({"bash", "-c", "command -v apache2ctl && command -v apache2"}).status == 0,
                 "apache2 is missing (scripts/install-deps.sh)");
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << "mount /run";
    // Set only once the mount has succeeded, so TearDown unmounts /run only when this test mounted
    // it.
    mounted_ = true;
  }

  // Starts the server; with a WordPress site, its virtual host joins the enabled sites (a copy
  // of the folder, bound over it in this mount namespace only).
  void Start(bool withWordPress) {
    if (withWordPress) {
      REQUIRE_PEER(::access("/usr/share/wordpress/wp-includes/version.php", R_OK) == 0,
                   "wordpress is missing (scripts/install-deps.sh)");
      const std::string sites = dir_.path() + "/sites-enabled";
      Proc copy = RunProc({"cp", "-a", "/etc/apache2/sites-enabled", sites});
      ASSERT_EQ(copy.status, 0) << copy.err;
      std::ofstream(sites + "/wordpress.conf")
          << "<VirtualHost *:80>\n\tServerName blog.velmora.example\n"
             "\tDocumentRoot /usr/share/wordpress\n</VirtualHost>\n";
      // The bind is made before apache2ctl start below, so the server reads the copy that holds
      // wordpress.conf; bound_ lets TearDown undo it.
      ASSERT_EQ(::mount(sites.c_str(), kSitesEnabled, nullptr, MS_BIND, nullptr), 0);
      bound_ = true;
    }
    // The tmpfs on /run starts empty, so the pid and lock folders the server uses are created
    // before it starts.
    Proc start = RunProc({"bash", "-c", "mkdir -p /run/apache2 /run/lock && apache2ctl start"});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    // apache2ctl can return before the daemon writes its pid file, so this polls up to 100 times
    // at 100 ms, about 10 seconds; pid_ keeps the last value read.
    for (int i = 0; i < 100 && (pid_ = ReadPid()) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(pid_, 0) << "apache2 wrote no pid file";
  }

  void TearDown() override {
    // Stops the server before the mounts go away, then waits up to about 10 seconds for kill(pid,
    // 0) to fail, which it does once the process no longer exists.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // MNT_DETACH unmounts lazily, so a file still open below a mount cannot make the unmount fail;
    // the sites bind is undone before /run, the reverse of Start and SetUp.
    if (bound_) ::umount2(kSitesEnabled, MNT_DETACH);
    if (mounted_) ::umount2("/run", MNT_DETACH);
  }

  std::string Collect() {
    // The script is written into the test's folder and run with TMPDIR inside that folder, so its
    // scratch files and the archive stay there.
    const std::string script = dir_.path() + "/full.sh";
    std::ofstream(script, std::ios::binary) << scripts::LinuxCollectScript();
    const std::string archive = dir_.path() + "/full.tar";
    const std::string tmp = dir_.path() + "/tmp";
    RunProc({"mkdir", "-p", tmp});
    Proc p = RunProc({"bash", script, "--output", archive, "--skip-print-file-location"},
                     {"TMPDIR=" + tmp, "SHELL=/bin/bash"});
    EXPECT_EQ(p.status, 0) << p.err;
    return ReadAll(archive);
  }

  TempDir dir_;
  bool mounted_ = false;
  bool bound_ = false;
  pid_t pid_ = 0;
};

// Null when the item has no entry for id, or when the entry holds an error instead of a value.
features::FeaturePtr Feature(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end()) return nullptr;
  auto [f, err] = it->second->Get();
  return err ? nullptr : f;
}

TEST_F(ApacheLiveTest, ItemsMatchTheRunningServer) {
  Start(false);
  const std::string archive = Collect();
  ASSERT_FALSE(archive.empty());
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux,
                                      Bytes(archive.begin(), archive.end()));
  auto result = NewExtractionResult(rdi);
  Status s = ApacheFeatureExtractor(Background(), *rdi, *result);
  ASSERT_TRUE(s) << s.error().Message();

  // What the server says of itself.
  const std::string version = Group(RunProc({"apache2", "-v"}).out, "Server version: Apache/");
  ASSERT_FALSE(version.empty());
  const std::string root = Group(RunProc({"apache2", "-V"}).out, "-D HTTPD_ROOT=\"");
  // Group stops only at a blank or newline, so the quoted value keeps its closing quote: -D
  // HTTPD_ROOT="/etc/apache2" gives /etc/apache2 followed by a quote.
  ASSERT_EQ(root, "/etc/apache2\"");

  std::set<std::string> shared;
  // apache2ctl -M prints a header and then lines such as "alias_module (shared)"; only the shared
  // ones are kept, since static modules are not loaded through LoadModule lines.
  std::istringstream listed(RunProc({"apache2ctl", "-M"}).out);
  for (std::string line; std::getline(listed, line);) {
    std::istringstream words(line);
    std::string name, kind;
    if (words >> name >> kind && kind == "(shared)") shared.insert(name);
  }
  ASSERT_FALSE(shared.empty());

  // Other namespaces may run servers too (ps sees every process): ours is among them.
  bool found = false;
  // Every server item must carry the directory, version and modules of this server, and found
  // needs only one of them to own the default host.
  for (const auto& pdi : result->PDIs()) {
    if (pdi->ParsedDataType != dataitem::kPDTApacheServer) continue;
    auto dir = Feature(*pdi, features::kApacheServerDir);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->Value.String(), "/etc/apache2");  // from HTTPD_ROOT: Debian passes no -d
    auto v = Feature(*pdi, features::kApacheVersion);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Value.String(), version);
    // The LoadModule lines of the loaded files are the server's shared modules.
    auto m = Feature(*pdi, features::kApacheModules);
    ASSERT_TRUE(m);
    const auto* modules = m->Value.Get<features::ListOf<std::string>>();
    ASSERT_TRUE(modules);
    std::set<std::string> got(modules->begin(), modules->end());
    EXPECT_EQ(got, shared);
    // The default site, below this very server.
    for (const auto& rel : result->PDIRelations()) {
      if (rel.Source != pdi || rel.Type != "ApacheServerOfApacheVirtualHost") continue;
      auto docroot = Feature(*rel.Target, features::kApacheVirtualHostPath);
      if (docroot && docroot->Value.String() == "/var/www/html") found = true;
    }
  }
  EXPECT_TRUE(found) << "no server with the default virtual host /var/www/html";
  // One VM relation, however many server items were found.
  EXPECT_EQ(result->SelfRDIRelations(), std::vector<std::string>{"VMOfApacheServer"});
}

TEST_F(ApacheLiveTest, AWordPressSiteBelowItsVirtualHost) {
  Start(true);
  const std::string archive = Collect();
  ASSERT_FALSE(archive.empty());
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux,
                                      Bytes(archive.begin(), archive.end()));
  auto result = NewExtractionResult(rdi);
  Status s = ApacheFeatureExtractor(Background(), *rdi, *result);
  ASSERT_TRUE(s) << s.error().Message();

  // What the installation says of itself: the version file, the plugin folder, PHP.
  const std::string wpLine =
      Group(ReadAll("/usr/share/wordpress/wp-includes/version.php"), "$wp_version = '");
  // Group stops at the blank after the version and leaves text such as "6.1.9';", so it is cut at
  // the closing quote.
  const std::string wpVersion = wpLine.substr(0, wpLine.find('\''));
  ASSERT_TRUE(semver::NewVersion(wpVersion)) << wpLine;
  std::vector<std::string> plugins;
  std::istringstream listing(RunProc({"ls", "/usr/share/wordpress/wp-content/plugins/"}).out);
  for (std::string name; std::getline(listing, name);) {
    // The expected list is built the way the extractor names plugins: a trailing .php is dropped
    // and blank names are skipped, in the order ls prints them.
    if (name.ends_with(".php")) name.resize(name.size() - 4);
    if (!name.empty()) plugins.push_back(name);
  }
  const std::string php(TrimSpace(RunProc({"php", "-r", "echo PHP_VERSION;"}).out));

  int sites = 0;
  for (const auto& rel : result->PDIRelations()) {
    if (rel.Type != "ApacheVirtualHostOfWordPressSite") continue;
    auto root = Feature(*rel.Source, features::kApacheVirtualHostPath);
    ASSERT_TRUE(root);
    // Relations from other hosts, such as the default site, are skipped; only the WordPress root
    // added in Start is checked.
    if (root->Value.String() != "/usr/share/wordpress") continue;
    ++sites;
    const auto& site = *rel.Target;
    EXPECT_TRUE(site.URL->String().ends_with(
        "ApacheVirtualHost://?DocumentRoot=/usr/share/wordpress,Address=blog.velmora.example,"
        "SSLEnabled=false|WordPressSite://"))
        << site.URL->String();
    auto v = Feature(site, features::kWordPressVersion);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Value.String(), semver::NewVersion(wpVersion)->String());
    auto p = Feature(site, features::kWordPressPlugins);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p->Value.Get<features::ListOf<std::string>>(), plugins);
  }
  EXPECT_GE(sites, 1);
  // Because php -i was collected, every server item must carry this machine's PHP version,
  // including items from servers in other namespaces.
  for (const auto& pdi : result->PDIs()) {
    if (pdi->ParsedDataType != dataitem::kPDTApacheServer) continue;
    auto v = Feature(*pdi, features::kApachePHPVersion);
    ASSERT_TRUE(v) << "php -i was collected";
    EXPECT_EQ(v->Value.String(), php);
  }
}

}  // namespace
}  // namespace kavet::featureextractors::bash
