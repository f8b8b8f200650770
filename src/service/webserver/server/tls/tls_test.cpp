#include "service/webserver/server/tls/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::tls {
namespace {

namespace fs = std::filesystem;
using testtools::ReadAll;
using testtools::RunProc;
using testtools::TempDir;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

const std::string kFetch = "CertWithContext Failed to fetch installed certificate: ";

// Makes NAME.crt and NAME.key in `dir` with openssl; `extra` adds req options.
void SelfSigned(const std::string& dir, const std::string& name, const std::string& subject,
                std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
                                   "-subj", subject, "-keyout", dir + "/" + name + ".key",
                                   "-out", dir + "/" + name + ".crt"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = RunProc(argv);
  ASSERT_EQ(p.status, 0) << p.err;
}

int Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(webtls, MakesALocalhostCertificateInAnEmptyFolder) {
  TempDir app;
  auto cfg = Config(Background(), app.path());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const std::string dir = app.path() + "/certs";
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir + "/localhost.crt"), 0600);
  EXPECT_EQ(Mode(dir + "/localhost.key"), 0600);
  EXPECT_EQ((*cfg)->CertificatePEM, ReadAll(dir + "/localhost.crt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2)
      << "no temporary file is left";
  auto text = RunProc({"openssl", "x509", "-in", dir + "/localhost.crt", "-noout", "-text"});
  ASSERT_EQ(text.status, 0);
  for (const char* want : {"Issuer: CN = localhost", "Subject: CN = localhost",
                           "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
                           "X509v3 Key Usage: critical\n                Digital Signature\n",
                           "TLS Web Server Authentication", "ASN1 OID: prime256v1"}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  }
  auto dates = RunProc({"openssl", "x509", "-in", dir + "/localhost.crt", "-noout", "-checkend",
                        std::to_string(824 * 86400)});
  EXPECT_EQ(dates.status, 0) << "valid for 825 days";
  auto later = RunProc({"openssl", "x509", "-in", dir + "/localhost.crt", "-noout", "-checkend",
                        std::to_string(826 * 86400)});
  EXPECT_NE(later.status, 0);
  // A second start reads the same pair and makes nothing.
  auto again = Config(Background(), app.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->CertificatePEM, (*cfg)->CertificatePEM);
}

TEST(webtls, PicksTheFirstUsableCertificateInNameOrder) {
  TempDir app;
  const std::string dir = app.path() + "/certs";
  fs::create_directory(dir);
  SelfSigned(dir, "a-other", "/CN=other.velmora.example");
  SelfSigned(dir, "b-nosig", "/CN=localhost", {"-addext", "keyUsage=keyEncipherment"});
  // c-chain: a leaf issued by "localhost CA", with the issuer after it in the file.
  SelfSigned(dir, "ca", "/CN=Localhost CA",
             {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=keyCertSign,digitalSignature"});
  ASSERT_EQ(RunProc({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-subj", "/CN=leaf", "-keyout", dir + "/c-chain.key", "-out",
                     app.path() + "/leaf.csr"})
                .status,
            0);
  ASSERT_EQ(RunProc({"openssl", "x509", "-req", "-in", app.path() + "/leaf.csr", "-CA",
                     dir + "/ca.crt", "-CAkey", dir + "/ca.key", "-set_serial", "7", "-days", "30",
                     "-out", app.path() + "/leaf.crt"})
                .status,
            0);
  const std::string leaf = ReadAll(app.path() + "/leaf.crt");
  WriteFile(dir + "/c-chain.crt", leaf + ReadAll(dir + "/ca.crt"));
  // "ca" sorts after "c-chain" ('-' < 'a'), so c-chain is the first match.
  auto cfg = Config(Background(), app.path());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(Count((*cfg)->CertificatePEM, "BEGIN CERTIFICATE"), 1u) << "the leaf alone";
  EXPECT_EQ((*cfg)->CertificatePEM, leaf);
  EXPECT_FALSE(fs::exists(dir + "/localhost.crt")) << "nothing is made beside existing ones";
}

TEST(webtls, Failures) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> setup;
    std::string want;  // the error text after the fixed prefix (a prefix of it)
  } cases[] = {
      {"no match among existing certificates",
       [](const std::string& d) { SelfSigned(d, "other", "/CN=other.velmora.example"); }, "<nil>"},
      {"mismatched key",
       [](const std::string& d) {
         SelfSigned(d, "a", "/CN=localhost");
         SelfSigned(d, "b", "/CN=localhost");
         fs::copy_file(d + "/b.key", d + "/a.key", fs::copy_options::overwrite_existing);
       },
       "error:"},
      {"key that does not parse",
       [](const std::string& d) {
         SelfSigned(d, "a", "/CN=localhost");
         WriteFile(d + "/a.key", "-----BEGIN PRIVATE KEY-----\nnot a key\n");
       },
       "error:"},
      {"key missing",
       [](const std::string& d) {
         SelfSigned(d, "a", "/CN=localhost");
         fs::remove(d + "/a.key");
       },
       "open "},
  };
  for (const Case& c : cases) {
    TempDir app;
    const std::string dir = app.path() + "/certs";
    fs::create_directory(dir);
    c.setup(dir);
    auto cfg = Config(Background(), app.path());
    ASSERT_FALSE(cfg.has_value()) << c.name;
    const std::string msg = cfg.error().Message();
    EXPECT_TRUE(msg.starts_with(kFetch + c.want)) << c.name << ": " << msg;
    EXPECT_FALSE(fs::exists(dir + "/localhost.crt")) << c.name;
  }
}

}  // namespace
}  // namespace kavet::tls
