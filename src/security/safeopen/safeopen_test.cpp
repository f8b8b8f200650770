/*
 * Runs the same cases through both resolvers by parameterizing the fixture over OpenBeneathOpenat2
 * and OpenBeneathWalk, and adds plain tests of name checking and ReadFile. Each test builds a
 * fresh temporary tree. In it a base folder sits beside an "outside" folder and a parent
 * config.yaml, and each file holds different text, so a read shows which file was reached. The
 * fixture's Open repeats OpenFileBeneath's name check and then calls the chosen resolver directly,
 * so the openat2 fallback is not exercised here.
 */
#include "security/safeopen/safeopen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace kavet::safeopen {
namespace {

namespace fs = std::filesystem;

using OpenFn = Result<File> (*)(const std::string&, const std::string&, const std::string&, int,
                                mode_t);

// Runs each case through openat2 and through the component walk.
class SafeOpenTest : public ::testing::TestWithParam<OpenFn> {
 protected:
  // mkdtemp creates a unique folder, so runs do not share files.
  void SetUp() override {
    char tmpl[] = "/tmp/kavet-safeopen-XXXXXX";
    root_ = mkdtemp(tmpl);
    base_ = root_ + "/base";
    fs::create_directories(base_ + "/sub/deeper");
    fs::create_directories(root_ + "/outside");
    std::ofstream(base_ + "/config.yaml") << "top";
    std::ofstream(base_ + "/sub/config.yaml") << "sub";
    std::ofstream(root_ + "/outside/config.yaml") << "outside";
    std::ofstream(root_ + "/config.yaml") << "parent";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Gives the same "invalid filename" error OpenFileBeneath would for a refused name, then passes
  // the accepted name to the resolver.
  Result<File> Open(const std::string& name, int flags = 0, mode_t perm = 0) {
    auto [accepted, ok] = RelativePathDoesntTraverse(name);
    if (!ok) return MakeError<PathError>("OpenAt", name, "invalid filename", 0);
    return GetParam()(base_, name, accepted, flags, perm);
  }
  std::string Read(const std::string& name) {
    auto f = Open(name);
    // A failure comes back as text, so one EXPECT_EQ shows the error message.
    if (!f) return "error: " + f.error().Message();
    return *f->ReadAll();
  }

  std::string root_, base_;
};

TEST_P(SafeOpenTest, OpensBelowTheFolder) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"config.yaml", "top"},        {"sub/config.yaml", "sub"},
      {"sub\\config.yaml", "sub"},   {"./config.yaml", "top"},
      {"sub/../config.yaml", "top"}, {"/config.yaml", "top"},
      {"//sub//config.yaml", "sub"}, {"sub/deeper/../config.yaml", "sub"},
  };
  // "/config.yaml" reads "top" rather than the parent's "parent" because the leading slash is
  // dropped beneath the base.
  for (const auto& c : cases) EXPECT_EQ(Read(c.name), c.want) << c.name;
  auto f = Open("sub/config.yaml");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Name(), base_ + "/sub/config.yaml");
}

// Refusal happens before any system call, so the message carries no system error text.
TEST_P(SafeOpenTest, RefusesNamesThatLeave) {
  for (const char* name :
       {"sub/../../config.yaml", "..", "../config.yaml", "", "a?b", "..\\config.yaml"}) {
    auto f = Open(name);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_EQ(f.error().Message(), std::string("OpenAt ") + name + ": invalid filename");
  }
}

// These cover a linked folder in the middle, a link as the last component and a relative link
// pointing upward; either ELOOP or ENOTDIR is accepted.
TEST_P(SafeOpenTest, NeverFollowsLinks) {
  fs::create_directory_symlink(root_ + "/outside", base_ + "/linkdir");
  fs::create_symlink(root_ + "/outside/config.yaml", base_ + "/link.yaml");
  fs::create_symlink("../config.yaml", base_ + "/sub/up.yaml");
  for (const char* name : {"linkdir/config.yaml", "link.yaml", "sub/up.yaml"}) {
    auto f = Open(name);
    ASSERT_FALSE(f.has_value()) << name;
    const PathError* pe = As<PathError>(f.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_TRUE(pe->Errno() == ELOOP || pe->Errno() == ENOTDIR) << f.error().Message();
  }
}

TEST_P(SafeOpenTest, RefusesWhatIsNotAFile) {
  mkfifo((base_ + "/fifo").c_str(), 0600);
  // "sub/" gives ENOENT from its empty last component, "/etc/passwd" gives ENOENT because it is
  // looked up beneath the base, and the FIFO gives EINVAL from Finish, with O_NONBLOCK keeping its
  // open from waiting for a writer.
  struct Case {
    const char* name;
    int want_errno;
  } cases[] = {
      {"sub", EISDIR},          {"sub/", ENOENT}, {"config.yaml/x", ENOTDIR},
      {"missing.yaml", ENOENT}, {"fifo", EINVAL}, {"/etc/passwd", ENOENT},
  };
  for (const auto& c : cases) {
    auto f = Open(c.name);
    ASSERT_FALSE(f.has_value()) << c.name;
    const PathError* pe = As<PathError>(f.error());
    ASSERT_NE(pe, nullptr) << f.error().Message();
    EXPECT_EQ(pe->Errno(), c.want_errno) << c.name << ": " << f.error().Message();
  }
}

// The second O_CREAT open must fail with EEXIST because O_EXCL is added; O_TRUNC then opens the
// existing file and empties it.
TEST_P(SafeOpenTest, CreateAndTruncate) {
  auto created = Open("sub/new.txt", O_CREAT, 0640);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  ASSERT_EQ(write(created->Fd(), "abc", 3), 3);
  ASSERT_TRUE(created->Close().has_value());
  struct stat st;
  ASSERT_EQ(stat((base_ + "/sub/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto again = Open("sub/new.txt", O_CREAT, 0640);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(As<PathError>(again.error())->Errno(), EEXIST);
  auto trunc = Open("sub/new.txt", O_TRUNC, 0640);
  ASSERT_TRUE(trunc.has_value());
  EXPECT_EQ(fs::file_size(base_ + "/sub/new.txt"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Both, SafeOpenTest,
                         ::testing::Values(&internal::OpenBeneathOpenat2,
                                           &internal::OpenBeneathWalk));

// "a//b" and "a/b/" come back unchanged because they have no dot component.
TEST(SafeOpenNameTest, CleansOnlyWithDotComponents) {
  struct Case {
    const char* in;
    const char* out;
    bool ok;
  } cases[] = {
      {"a//b", "a//b", true}, {"a/./b", "a/b", true},
      {"a\\b", "a/b", true},  {"a/b/../../..", "..", false},
      {"./", ".", true},      {"/../x", "/x", true},
      {"a/b/", "a/b/", true}, {"x/../../y", "../y", false},
  };
  for (const auto& c : cases) {
    auto [out, ok] = RelativePathDoesntTraverse(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

// The starting values -1 and 1 make sure the zeros checked afterwards come from ReadFile's call;
// the opener's error must be returned unchanged.
TEST(SafeOpenReadTest, ReadFileUsesTheOpener) {
  int seen_flags = -1;
  mode_t seen_perm = 1;
  auto data = ReadFile("/base", "name",
                       [&](const std::string& base, const std::string& name, int flags,
                           mode_t perm) -> Result<File> {
                         seen_flags = flags;
                         seen_perm = perm;
                         EXPECT_EQ(base, "/base");
                         EXPECT_EQ(name, "name");
                         return NewError("nope");
                       });
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().Message(), "nope");
  EXPECT_EQ(seen_flags, 0);
  EXPECT_EQ(seen_perm, 0u);
}

}  // namespace
}  // namespace kavet::safeopen
