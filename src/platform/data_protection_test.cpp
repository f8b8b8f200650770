/*
 * Tests the AES-GCM wrapper and the file-keyed data protection in fresh temporary folders. They
 * cover round trips, the key file's modes and size, the error each kind of bad blob gives, and
 * that Unprotect never makes a key. They also check that a damaged key file is left as it is, that
 * concurrent first uses agree on one key, and how the default path follows XDG_DATA_HOME. TempDir
 * makes its folder with mkdtemp and removes it, with all its contents, on destruction.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/aes_gcm.h"

namespace kavet::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kavet-dp-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Only the permission and special bits are compared, not the file type.
  return st.st_mode & 07777;
}

TEST(AesGcmTest, SealOpenAndTamper) {
  Bytes key(32, 7);
  auto g = AesGcm::New(key);
  ASSERT_TRUE(g);
  // The sizes 0, 1 and 1000 include an empty plaintext. Each seal is 28 bytes longer: 12 for the
  // nonce and 16 for the tag.
  for (size_t n : {0u, 1u, 1000u}) {
    Bytes plain(n, 'x');
    auto sealed = g->Seal(plain, B("aad"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), n + 28);
    auto opened = g->Open(*sealed, B("aad"));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
    EXPECT_FALSE(g->Open(*sealed, B("other")));
    (*sealed)[sealed->size() - 1] ^= 1;
    EXPECT_FALSE(g->Open(*sealed, B("aad")));
  }
  // 27 bytes is one short of nonce plus tag, the smallest input Open accepts.
  EXPECT_FALSE(g->Open(Bytes(27, 0)));
  // A 16-byte key is refused, since only 32 bytes is accepted.
  EXPECT_FALSE(AesGcm::New(Bytes(16, 0)));
}

TEST(DataProtectionTest, RoundTripAndKeyFile) {
  TempDir dir;
  // Two missing folder levels check that the folders on the way are created with mode 0700.
  const fs::path key_file = dir.path() / "keys" / "sub" / "master.key";
  FileKeyDataProtection dp(key_file);
  const Bytes entropy = B("seventeen bytes!!");
  auto blob = dp.Protect(B("secret keyset"), entropy);
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_EQ(Mode(key_file), 0600u);
  EXPECT_EQ(Mode(key_file.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), {}), 1);

  // A second object (a later start of the program) reads the same key.
  FileKeyDataProtection again(key_file);
  // A new object has no cached key, so it must read the file written by the first one.
  auto plain = again.Unprotect(*blob, entropy);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, B("secret keyset"));
}

TEST(DataProtectionTest, Failures) {
  TempDir dir;
  FileKeyDataProtection dp(dir.path() / "a.key");
  FileKeyDataProtection other(dir.path() / "b.key");
  const Bytes entropy = B("entropy");
  auto blob = dp.Protect(B("data"), entropy);
  ASSERT_TRUE(blob);
  // With b.key present, the first case fails at the key ID comparison.
  ASSERT_TRUE(other.Protect(B("x"), entropy));  // makes b.key

  struct Case {
    const char* name;
    FileKeyDataProtection* dp;
    Bytes blob;
    Bytes entropy;
    bool key_not_valid;  // else InvalidDataError
  };
  Bytes damaged = *blob;
  // The blob for "data" is 9 + 12 + 4 + 16 = 41 bytes, so index 20 is the last nonce byte, past
  // the header.
  damaged[damaged.size() / 2] ^= 0x40;
  // The 20-byte and empty blobs are below the 37-byte minimum. The two entropy cases change only
  // the associated data.
  std::vector<Case> cases = {
      {"another master key", &other, *blob, entropy, true},
      {"other entropy", &dp, *blob, B("entropx"), false},
      {"no entropy", &dp, *blob, {}, false},
      {"damaged", &dp, damaged, entropy, false},
      {"truncated", &dp, Bytes(blob->begin(), blob->begin() + 20), entropy, false},
      {"empty", &dp, {}, entropy, false},
  };
  for (const Case& c : cases) {
    auto r = c.dp->Unprotect(c.blob, c.entropy);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Is<KeyNotValidError>(r.error()), c.key_not_valid) << c.name;
    EXPECT_EQ(Is<InvalidDataError>(r.error()), !c.key_not_valid) << c.name;
  }
}

TEST(DataProtectionTest, UnprotectWithoutKeyFileDoesNotCreateOne) {
  TempDir dir;
  FileKeyDataProtection maker(dir.path() / "made.key");
  auto blob = maker.Protect(B("data"), {});
  ASSERT_TRUE(blob);
  const fs::path missing = dir.path() / "missing.key";
  FileKeyDataProtection dp(missing);
  auto r = dp.Unprotect(*blob, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is<KeyNotValidError>(r.error()));
  EXPECT_FALSE(fs::exists(missing));
}

TEST(DataProtectionTest, DamagedKeyFileIsAnError) {
  TempDir dir;
  const fs::path key_file = dir.path() / "master.key";
  // Five bytes of text give a file that is not 32 bytes long.
  std::ofstream(key_file) << "short";
  FileKeyDataProtection dp(key_file);
  auto r = dp.Protect(B("data"), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("damaged"), std::string::npos) << r.error().Message();
  EXPECT_EQ(fs::file_size(key_file), 5u);  // never overwritten
}

TEST(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  TempDir dir;
  const fs::path key_file = dir.path() / "master.key";
  constexpr int kThreads = 8;
  std::vector<Bytes> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      FileKeyDataProtection dp(key_file);  // separate objects, as separate processes would be
      auto b = dp.Protect(B("shared"), {});
      // A failed Protect leaves an empty blob, which the later Unprotect rejects, so the failure
      // still shows up.
      if (b) blobs[i] = *b;
    });
  }
  for (auto& t : threads) t.join();
  FileKeyDataProtection reader(key_file);
  for (int i = 0; i < kThreads; ++i) {
    // One reader opens every blob, so all eight threads must have used the same key.
    auto r = reader.Unprotect(blobs[i], {});
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(*r, B("shared"));
  }
}

TEST(DataProtectionTest, DefaultPathFollowsEnvironment) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(DefaultMasterKeyPath(), fs::path("/srv/data/kavet/master.key"));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  // This checks only that the relative value was not used; the actual result then depends on HOME.
  EXPECT_NE(DefaultMasterKeyPath(), fs::path("relative/kavet/master.key"));
  // Restores the variable, or removes it if it was unset before.
  if (old_xdg)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kavet::platform
