// The shell formatter: the first byte picks a template, the rest holds its values (split at
// 0xFF). Both dialects must return without crashing; for bash, a command the formatter accepts
// is run by bash, whose not-found handler prints the words it got, and each value must arrive
// exactly as given.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "shellformat/shellformat.h"

using namespace kavet::shellformat;

namespace {

constexpr const char* kTemplates[] = {
    R"(rm -rf "%s")",
    R"(sudo -n "%s" --preflight)",
    R"("%s" --output "%s" --skip-print-file-location --low-priority)",
    R"(rm -rf %s/cache)",
    R"(ls -l %s)",
    R"(cat '%s' "%s")",
    R"(x "a%sb" y%sz)",
};

// The template's words with each "%s" replaced by the next value, quotes removed.
std::vector<std::string> expectedWords(std::string_view t, const std::string& a, const std::string& b) {
  std::vector<std::string> words = {"probe"};
  std::string word;
  bool have = false;
  char quote = 0;
  int next = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
      have = true;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == ' ' && quote == 0) {
      if (have) words.push_back(word);
      word.clear();
      have = false;
    } else if (c == '%' && i + 1 < t.size() && t[i + 1] == 's') {
      word += next++ == 0 ? a : b;
      have = true;
      ++i;
    } else {
      word += c;
      have = true;
    }
  }
  if (have) words.push_back(word);
  return words;
}

// The words bash passes to an unknown command "probe" followed by `cmd`.
std::vector<std::string> bashWords(const std::string& cmd) {
  const std::string script =
      "command_not_found_handle() { printf '%s\\0' \"$@\" >&3; return 0; }\nPATH=/nonexistent\nprobe " +
      cmd + "\n";
  int fds[2];
  FUZZ_CHECK(::pipe(fds) == 0, "pipe");
  const pid_t pid = ::fork();
  FUZZ_CHECK(pid >= 0, "fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(fds[1], 3);
    ::alarm(5);
    const char* argv[] = {"/bin/bash", "--norc", "--noprofile", "-c", script.c_str(), nullptr};
    const char* envp[] = {"LC_ALL=C", nullptr};
    ::execve("/bin/bash", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // libFuzzer's timer signal may interrupt the calls.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  FUZZ_CHECK(WIFEXITED(status), "bash ended by signal %d on: %s", WTERMSIG(status), cmd.c_str());
  std::vector<std::string> words;  // the handler's "$@": the command name first
  for (size_t i = 0; i < out.size();) {
    const size_t end = out.find('\0', i);
    if (end == std::string::npos) break;
    words.push_back(out.substr(i, end - i));
    i = end + 1;
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view tmpl = kTemplates[data[0] % std::size(kTemplates)];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = rest.find('\xFF');
  const std::string a(rest.substr(0, cut));
  const std::string b(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));
  const bool two = tmpl.find("%s") != tmpl.rfind("%s");
  auto format = [&](LangVariant v) {
    return two ? SprintfLang(tmpl, v, a, b) : SprintfLang(tmpl, v, a);
  };
  (void)format(LangVariant::kWindows);
  kavet::Result<std::string> cmd = format(LangVariant::kBash);
  if (!cmd) return 0;
  // Unquoted, the formatter accepts escaped characters as the caller's own escaping (a\ b,
  // /tmp/a\*): bash removes those backslashes by design, so such values are not compared.
  const bool unquoted = tmpl.find("\"%s") == std::string_view::npos && tmpl.find("'%s") == std::string_view::npos;
  if (unquoted && (a + b).find('\\') != std::string::npos) return 0;
  const std::vector<std::string> want = expectedWords(tmpl, a, b);
  const std::vector<std::string> got = bashWords(*cmd);
  bool same = want == got;
  FUZZ_CHECK(same, "accepted command %s gives %zu words, %zu expected", cmd->c_str(), got.size(),
             want.size());
  return 0;
}
