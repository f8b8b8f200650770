// The one-instance-per-folder lock. Across processes the flock is what the service relies on;
// two locks in one process conflict the same way (each open file has its own lock), which lets
// these tests run in-process. The built program's two-instance and kill -9 cases are in
// service_test.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "testing/files.h"

namespace kavet::platform {
namespace {

namespace fs = std::filesystem;
using testtools::ReadAll;
using testtools::TempDir;

TEST(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const std::string app = dir.path() + "/a/app";  // missing: made on the way
  auto first = InstanceLock::Acquire(app);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  struct stat st;
  ASSERT_EQ(stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~0022u);
  EXPECT_EQ((*first)->path(), app + "/kavet.lock");
  EXPECT_EQ(ReadAll(app + "/kavet.lock"), Sprintf("%d\n", static_cast<long>(getpid())));

  auto second = InstanceLock::Acquire(app);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            Sprintf("another instance of the service is running on the application folder %s "
                    "(PID %d, platform_test)",
                    app, static_cast<long>(getpid())));
  // The refused attempt leaves the holder's file as it was.
  EXPECT_EQ(ReadAll(app + "/kavet.lock"), Sprintf("%d\n", static_cast<long>(getpid())));

  first->reset();
  auto third = InstanceLock::Acquire(app + "/");
  EXPECT_TRUE(third.has_value()) << third.error().Message();
}

TEST(InstanceLockTest, StaleFileFromAnEndedHolderIsTakenOver) {
  TempDir dir;
  std::ofstream(dir.path() + "/kavet.lock") << "4194304999\nleft over by a killed instance\n";
  auto lock = InstanceLock::Acquire(dir.path());
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_EQ(ReadAll(dir.path() + "/kavet.lock"), Sprintf("%d\n", static_cast<long>(getpid())));
}

TEST(InstanceLockTest, HolderNotNamedWhileItsFileIsEmpty) {
  TempDir dir;
  auto first = InstanceLock::Acquire(dir.path());
  ASSERT_TRUE(first.has_value());
  // As between a holder's lock and its write of the ID.
  ASSERT_EQ(truncate((dir.path() + "/kavet.lock").c_str(), 0), 0);
  auto second = InstanceLock::Acquire(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "another instance of the service is running on the application folder " + dir.path());
}

TEST(InstanceLockTest, UnusableFolderOrFile) {
  TempDir dir;
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "not a folder";
  auto in_file = InstanceLock::Acquire(file);
  ASSERT_FALSE(in_file.has_value());
  EXPECT_EQ(in_file.error().Message(), "mkdir " + file + ": Not a directory");

  // A link in place of the lock file is not followed.
  const std::string app = dir.path() + "/app";
  fs::create_directory(app);
  fs::create_symlink(file, app + "/kavet.lock");
  auto linked = InstanceLock::Acquire(app);
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().Message().starts_with("open " + app + "/kavet.lock: "))
      << linked.error().Message();
  EXPECT_EQ(ReadAll(file), "not a folder");
}

// A child process started by the holder must not keep the folder locked after the holder ends.
TEST(InstanceLockTest, ChildProcessesDoNotInheritTheLock) {
  TempDir dir;
  auto lock = InstanceLock::Acquire(dir.path());
  ASSERT_TRUE(lock.has_value());
  pid_t child = -1;
  char sleep_arg0[] = "sleep", sleep_arg1[] = "30";
  char* argv[] = {sleep_arg0, sleep_arg1, nullptr};
  char* envp[] = {nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, envp), 0);
  lock->reset();
  auto again = InstanceLock::Acquire(dir.path());
  EXPECT_TRUE(again.has_value()) << again.error().Message();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kavet::platform
