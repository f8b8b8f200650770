/*
 * Tests the environment probes against a real fixture. A temporary tree holds indicator files that
 * should and should not count, and the current folder is moved into it. Each case then sets five
 * environment variables through ScopedEnv and checks the name DetectExecutionEnv gives. A second
 * test points the standard streams at /dev/null and then at a pseudo-terminal to check
 * IsInteractiveTerminal, restoring them afterwards.
 */
#include "migration_shared/env_metadata/env_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace kavet::envmetadata {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) the variables for the test's duration.
class ScopedEnv {
 public:
  // Saves the variable's prior value, or nullopt when it was unset, before changing it, so the
  // destructor can put it back.
  ScopedEnv& Set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
    return *this;
  }
  ~ScopedEnv() {
    // Restores in reverse order, so a variable set twice ends at the value it had before the first
    // Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An executable file gets owner read, write and execute; otherwise it gets owner read only.
void Touch(const fs::path& p, bool executable) {
  std::ofstream(p) << "x";
  fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read);
}

TEST(envmetadata, DetectExecutionEnvRulesInOrder) {
  const fs::path dir = fs::path(testing::TempDir()) / "envmetadata";
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "cwd");
  fs::create_directories(dir / "empty");
  // bin holds the only indicator that should count. empty has a non-executable indicator and a
  // folder under another indicator name, and both are rejected by the regular-file and execute
  // checks.
  Touch(dir / "bin" / "Velwindows-Updater.bat", true);
  Touch(dir / "empty" / "velwindows-updater.exe", false);  // not executable
  fs::create_directories(dir / "empty" / "velwindows-information.bat");  // a folder
  // The executable indicator in cwd is found only if "." or an empty PATH entry were searched,
  // which the cases below expect not to happen.
  Touch(dir / "cwd" / "velwindows-information.bat", true);
  const std::string bin = (dir / "bin").string();
  const std::string empty = (dir / "empty").string();
  const fs::path old_cwd = fs::current_path();
  // Moving into cwd makes the "." and empty-entry cases meaningful, since a search of the current
  // folder would succeed.
  fs::current_path(dir / "cwd");

  using V = std::optional<std::string>;
  struct Case {
    const char* name;
    V cloudShell, arcwell, home, path, aws;
    std::string want;
  } cases[] = {
      {"nothing", {}, {}, "/root", empty, {}, ""},
      {"cloud shell wins over aws", "1", {}, {}, empty, "CloudShell", "VCLPCloudShell"},
      {"empty cloud shell is unset", "", {}, {}, empty, {}, ""},
      {"arcwell", {}, "yes", {}, empty, {}, "Arcwell"},
      {"velmora home", {}, {}, "/usr/local/velmora/home/u1", empty, {}, "velLinux"},
      {"home without the slash", {}, {}, "/usr/local/velmora/home", empty, {}, ""},
      {"indicator on PATH", {}, {}, "/root", "/nonexistent::" + bin, {}, "velWindows"},
      {"indicator only in the current folder", {}, {}, "/root", ".:" + empty, {}, ""},
      {"empty PATH entry is not the current folder", {}, {}, "/root", ":" + empty, {}, ""},
      {"aws cloud shell", {}, {}, "/root", empty, "CloudShell", "AWSCloudShell"},
      {"aws in other case", {}, {}, "/root", empty, "cloudshell", "AWS"},
      {"aws empty", {}, {}, "/root", empty, "", "AWS"},
      {"aws lambda", {}, {}, "/root", empty, "AWS_Lambda_python3.11", "AWS"},
  };
  // Every case sets all five variables, with an empty optional meaning unset, so no case leaks
  // into the next; ScopedEnv restores them at the end of each iteration.
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("CLOUD_SHELL", c.cloudShell)
        .Set("MIG_VAN_ENV_ARCWELL", c.arcwell)
        .Set("HOME", c.home)
        .Set("PATH", c.path)
        .Set("AWS_EXECUTION_ENV", c.aws);
    // The case name is printed on failure to identify the row.
    EXPECT_EQ(DetectExecutionEnv(), c.want) << c.name;
  }
  // Restores the working folder changed above for later tests.
  fs::current_path(old_cwd);
}

TEST(envmetadata, OSAndInteractiveTerminal) {
  // The test runs only on a POSIX build, so the build OS is expected to be linux.
  EXPECT_EQ(BuildOS(), "linux");
  // All three standard streams redirected: not interactive; one on a terminal: interactive.
  int saved[3];
  // Duplicates of the real standard streams, kept so they can be restored at the end.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = dup(fd);
  int devnull = open("/dev/null", O_RDWR);
  ASSERT_GE(devnull, 0);
  // All three streams now point at /dev/null, so none is a terminal.
  for (int fd = 0; fd < 3; ++fd) dup2(devnull, fd);
  const bool redirected = analytics::IsInteractiveTerminal();
  // A pseudo-terminal needs its master opened, granted and unlocked before the slave side named by
  // ptsname can be opened.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  bool withTerminal = false;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
    int pty = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (pty >= 0) {
      // Only stderr becomes the terminal while stdin and stdout stay on /dev/null, which shows a
      // single stream is enough.
      dup2(pty, 2);
      withTerminal = analytics::IsInteractiveTerminal();
      close(pty);
    }
  }
  // The streams are restored before the checks, so a failure message reaches the real output.
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  close(devnull);
  if (master >= 0) close(master);
  EXPECT_FALSE(redirected);
  EXPECT_TRUE(withTerminal);
}

}  // namespace
}  // namespace kavet::envmetadata
