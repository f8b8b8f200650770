/*
 * Tests the known_hosts record and the address helpers it shares with the dialer. The tests cover
 * pattern and host:port forms, recording the first key with the folder and file modes, refusing a
 * changed key with a full message, reading lines OpenSSH wrote, and eight concurrent first
 * connections.
 */
#include "shared/collect/ssh/client/embedded/internal/knownhosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "shared/collect/ssh/client/embedded/internal/dial.h"
#include "testing/files.h"

namespace kavet::embedded::internal {
namespace {

// Two real ed25519 public key blobs.
const HostKey kKeyA{"ssh-ed25519",
                    "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"};
const HostKey kKeyB{"ssh-ed25519",
                    "AAAAC3NzaC1lZDI1NTE5AAAAICZTtEIp3Oo4jyVr0kS6pAuiUWL1mdpf+u5f7fG3opbE"};

// Keeps only the permission and special bits; a failed stat leaves the mode 0, which fails the
// comparisons.
int Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(KnownHostsTest, AddressForms) {
  EXPECT_EQ(HostPattern("10.0.0.5", 22), "10.0.0.5");
  EXPECT_EQ(HostPattern("10.0.0.5", 2222), "[10.0.0.5]:2222");
  EXPECT_EQ(HostPattern("::1", 2222), "[::1]:2222");
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(JoinHostPort("host", 22), "host:22");
  auto hp = SplitHostPort("[::1]:2222");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, 2222);
  // An IPv6 address with a port but no brackets is expected to be rejected, as are a missing port
  // and a port above 65535.
  EXPECT_FALSE(SplitHostPort("::1:22").has_value());
  EXPECT_FALSE(SplitHostPort("host").has_value());
  EXPECT_FALSE(SplitHostPort("host:99999").has_value());
}

TEST(KnownHostsTest, FirstKeyRecordedThenDifferentKeyRefused) {
  testtools::TempDir dir;
  // The folders below the temporary directory do not exist yet, so the first check must create
  // them.
  const std::string file = dir.path() + "/app/ssh/known_hosts";
  ASSERT_TRUE(CheckHostKey(file, "127.0.0.1", 2222, kKeyA).has_value());
  EXPECT_EQ(testtools::ReadAll(file), "[127.0.0.1]:2222 " + kKeyA.type + " " + kKeyA.base64 + "\n");
  EXPECT_EQ(Mode(dir.path() + "/app/ssh"), 0700);
  EXPECT_EQ(Mode(file), 0600);

  EXPECT_TRUE(CheckHostKey(file, "127.0.0.1", 2222, kKeyA).has_value());
  // Another port is another address.
  EXPECT_TRUE(CheckHostKey(file, "127.0.0.1", 22, kKeyB).has_value());

  // By now the file records kKeyA for port 2222, so kKeyB there is refused.
  auto refused = CheckHostKey(file, "127.0.0.1", 2222, kKeyB);
  ASSERT_FALSE(refused.has_value());
  const std::string msg = refused.error().Message();
  EXPECT_NE(msg.find("127.0.0.1:2222"), std::string::npos) << msg;
  EXPECT_NE(msg.find(Fingerprint(kKeyA.base64)), std::string::npos) << msg;
  EXPECT_NE(msg.find(Fingerprint(kKeyB.base64)), std::string::npos) << msg;
  EXPECT_NE(msg.find(file), std::string::npos) << msg;
  EXPECT_TRUE(Fingerprint(kKeyA.base64).starts_with("SHA256:"));
  EXPECT_EQ(Fingerprint(kKeyA.base64).find('='), std::string::npos);
  // The record is unchanged by the refusal: two lines, no temporary files left.
  EXPECT_EQ(testtools::ReadAll(file), "[127.0.0.1]:2222 " + kKeyA.type + " " + kKeyA.base64 +
                                          "\n127.0.0.1 " + kKeyB.type + " " + kKeyB.base64 + "\n");
  // Only known_hosts may remain in the folder; a temporary file left by WriteStore would count as
  // a second entry.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/app/ssh")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(KnownHostsTest, ReadsLinesOpenSSHWrote) {
  testtools::TempDir dir;
  const std::string file = dir.path() + "/known_hosts";
  {
    std::ofstream out(file);
    // The comment, the blank line and the @cert-authority line must be skipped. The last line has
    // two patterns, a trailing comment field and no final line feed.
    out << "# comment\n\n@cert-authority * ssh-ed25519 " << kKeyB.base64 << "\n"
        << "other,[10.0.0.9]:2200 " << kKeyA.type << " " << kKeyA.base64 << " a comment";  // no LF
  }
  EXPECT_TRUE(CheckHostKey(file, "10.0.0.9", 2200, kKeyA).has_value());
  // "other" matches the first pattern of the kKeyA line, so kKeyB is a mismatch.
  EXPECT_FALSE(CheckHostKey(file, "other", 22, kKeyB).has_value());
  ASSERT_TRUE(CheckHostKey(file, "new", 22, kKeyB).has_value());
  // The line feed added after the unterminated last line keeps the new record on its own line.
  EXPECT_TRUE(testtools::ReadAll(file).ends_with(" a comment\nnew " + kKeyB.type + " " +
                                                 kKeyB.base64 + "\n"));
}

TEST(KnownHostsTest, ConcurrentFirstConnectionsRecordOneKey) {
  testtools::TempDir dir;
  const std::string file = dir.path() + "/ssh/known_hosts";
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  // Odd threads offer kKeyA and even ones kKeyB. Whichever thread takes the lock first records its
  // key, so exactly the four threads offering that key are accepted and the file holds one line.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (CheckHostKey(file, "h", 22, i % 2 ? kKeyA : kKeyB).has_value()) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 4);
  const std::string text = testtools::ReadAll(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace kavet::embedded::internal
