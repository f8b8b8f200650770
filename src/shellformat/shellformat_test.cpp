#include "shellformat/shellformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "shellformat/text_rule.h"

namespace kavet::shellformat {
namespace {

constexpr LangVariant kBash = LangVariant::kBash;
constexpr LangVariant kWindows = LangVariant::kWindows;

enum class Want { kOk, kInjection, kInvalid };

void ExpectOutcome(const Result<std::string>& r, Want want, std::string_view expected_text,
                   const std::string& label) {
  SCOPED_TRACE(label);
  switch (want) {
    case Want::kOk:
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      if (!expected_text.empty()) {
        EXPECT_EQ(*r, expected_text);
      }
      break;
    case Want::kInjection:
      ASSERT_FALSE(r.has_value()) << "accepted: " << *r;
      EXPECT_EQ(r.error(), ErrShInjection());
      EXPECT_EQ(r.error().Message(), "Shell Injection Detected");
      break;
    case Want::kInvalid:
      ASSERT_FALSE(r.has_value()) << "accepted: " << *r;
      EXPECT_EQ(r.error(), ErrInvalidShTemplate());
      EXPECT_EQ(r.error().Message(), "Invalid Shell Template");
      break;
  }
}

struct OneTextCase {
  const char* tmpl;
  const char* arg;
  Want want;
  const char* text;  // expected text when accepted ("" = not checked)
};

// One text argument: the formatter's edge cases and the refusals that keep commands safe.
TEST(SprintfLang, OneTextArgument) {
  const OneTextCase cases[] = {
      {R"(rm -rf "%s")", "/tmp/a b", Want::kOk, R"(rm -rf "/tmp/a b")"},
      {R"(rm -rf "%s")", "dir/a b", Want::kOk, R"(rm -rf "dir/a b")"},
      {R"(rm -rf "%s")", R"(x"; rm -rf / ")", Want::kInjection, ""},
      {R"(rm -rf "%s")", "/tmp/$(reboot)", Want::kInjection, ""},
      {R"(rm -rf "%s")", "/tmp/`reboot`", Want::kInjection, ""},
      {R"(rm -rf "%s")", "/tmp/$HOME", Want::kInjection, ""},
      {R"(rm -rf "%s")", "/tmp/${HOME}", Want::kInjection, ""},
      {R"(rm -rf "%s")", "/tmp/$((1+1))", Want::kInjection, ""},
      {R"(rm -rf "%s")", "/tmp/a*", Want::kInjection, ""},
      {R"(rm -rf "%s")", R"(/tmp/a\*)", Want::kOk, R"(rm -rf "/tmp/a\*")"},
      {R"(rm -rf "%s")", "/tmp/a?", Want::kInjection, ""},
      {R"(rm -rf "%s")", "/tmp/a!", Want::kInjection, ""},
      {R"(rm -rf "%s")", R"(/tmp/a\)", Want::kInjection, ""},  // escapes the closing quote
      {R"(rm -rf "%s")", "", Want::kInjection, ""},            // the quoted word loses its literal
      {R"(rm -rf "%s")", "-x", Want::kInjection, ""},
      {R"(rm -rf "%s")", "a\nb", Want::kOk, "rm -rf \"a\nb\""},
      {"rm -rf %s", "/tmp/a*", Want::kInjection, ""},
      {"rm -rf %s", R"(/tmp/a\*)", Want::kOk, ""},
      {"rm -rf %s", "/tmp/a b", Want::kInjection, ""},  // one word becomes two
      {"rm -rf %s", "/tmp/a;reboot", Want::kInjection, ""},
      {"rm -rf %s", "/tmp/a&&reboot", Want::kInjection, ""},
      {"rm -rf %s", "/tmp/a\nreboot", Want::kInjection, ""},
      {"rm -rf %s", "/tmp/a|tee", Want::kInjection, ""},
      {"rm -rf %s", "/tmp/a>/etc/passwd", Want::kInjection, ""},
      {"rm -rf %s", "{/tmp,/etc}", Want::kInjection, ""},  // brace expansion makes two words
      // An unquoted bracket is a glob that can name many files; quoted, it is a character.
      {"rm -rf %s", "/[a-z][a-z][a-z]", Want::kInjection, ""},
      {"rm -rf %s", "/tmp/\\[x]", Want::kOk, ""},
      {R"(rm -rf "%s")", "/tmp/[x]", Want::kOk, R"(rm -rf "/tmp/[x]")"},
      {"cat <<EOF\n%s\nEOF", "[x]", Want::kOk, ""},
      {"rm -rf %s", "@(a|b)", Want::kInjection, ""},
      {"rm -rf %s", "<(reboot)", Want::kInjection, ""},
      {"ls %s", "-la", Want::kInjection, ""},
      {"ls --color=%s", "-x", Want::kOk, "ls --color=-x"},
      {"%s -la", "-x", Want::kOk, "-x -la"},  // the command name may start with "-"
      {"ls %s", "", Want::kInjection, ""},
      {"ls '%s'", "", Want::kOk, "ls ''"},
      {"echo '%s'", "it's", Want::kInjection, ""},
      {"echo '%s'", "a*b $x `y` \"z\"", Want::kOk, ""},  // single quotes hold anything
      {"echo \"%s\"", "\\$x", Want::kInjection, ""},  // bash removes the backslash
      {"ls %s # list it", "/tmp", Want::kOk, "ls /tmp # list it"},
      {"ls %s", "#x", Want::kInjection, ""},  // a word that starts a comment
      {"ls %s", "/tmp #x", Want::kInjection, ""},
      {"ls a%s", "#x", Want::kOk, "ls a#x"},  // "#" inside a word is a character
      {"echo '%s", "x", Want::kInvalid, ""},
      {"echo \"%s", "x\"", Want::kInvalid, ""},  // broken whatever the argument
      {"echo $(ls %s", "x)", Want::kInvalid, ""},
      {"if true; then echo %s", "; fi", Want::kInvalid, ""},
      {"f() { rm -rf \"%s\"; }; f", "/tmp/x", Want::kOk, ""},
      {"function f { ls \"%s\"; }", "/tmp/x y", Want::kOk, ""},
      {"f() { rm -rf \"%s\"; }; f", "/tmp/x\"; reboot; \"", Want::kInjection, ""},
      {"cat <<'EOF'\n%s\nEOF", "any $text here", Want::kOk, ""},
      {"cat <<EOF\n%s\nEOF", "$(reboot)", Want::kInjection, ""},
      {"cat <<EOF\n%s\nEOF", "a\nEOF\nreboot", Want::kInjection, ""},  // ends the document early
      {"x=%s; echo \"$x\"", "abc", Want::kOk, ""},
      {"x=%s; echo \"$x\"", "a b", Want::kInjection, ""},
      {"[[ -f \"%s\" ]] && echo yes", "/etc/hosts", Want::kOk, ""},
      {"[[ -f \"%s\" ]] && echo yes", "/x\" ]] || [[ \"", Want::kInjection, ""},
      {"echo $(( %s + 1 ))", "2", Want::kOk, "echo $(( 2 + 1 ))"},
      {"echo $(( %s + 1 ))", "2 * 3", Want::kInjection, ""},
      {"case \"%s\" in a) echo a;; *) echo other;; esac", "b c", Want::kOk, ""},
      {"for f in %s; do echo \"$f\"; done", "a", Want::kOk, ""},
      {"for f in %s; do echo \"$f\"; done", "a b", Want::kInjection, ""},
      {"echo %s", "\\", Want::kInjection, ""},  // a lone trailing backslash
      {"echo %s", "a\\ b", Want::kOk, "echo a\\ b"},
      {"echo %s", std::string("a\0b", 3).c_str(), Want::kOk, ""},  // c_str stops at the NUL
  };
  for (const OneTextCase& c : cases) {
    ExpectOutcome(SprintfLang(c.tmpl, kBash, std::string(c.arg)), c.want, c.text,
                  std::string(c.tmpl) + " <- " + c.arg);
  }
}

// A NUL byte in an argument would be dropped by the shell's reader or cut the command short,
// so what runs would differ from what was checked.
TEST(SprintfLang, RefusesNulBytes) {
  ExpectOutcome(SprintfLang("rm -rf %s/cache", kBash, std::string("/\0", 2)), Want::kInjection, "",
                "NUL");
  ExpectOutcome(SprintfLang(std::string_view("echo \0%s", 8), kBash, std::string("x")),
                Want::kInvalid, "", "NUL in template");
}

TEST(SprintfLang, NumbersAndPrecision) {
  ExpectOutcome(SprintfLang("echo %d", kBash, 5), Want::kOk, "echo 5", "int");
  ExpectOutcome(SprintfLang("sleep %d && echo \"%s\"", kBash, int64_t{-3}, std::string("a b")),
                Want::kOk, "sleep -3 && echo \"a b\"", "int and text");
  ExpectOutcome(SprintfLang("echo %t", kBash, true), Want::kOk, "echo true", "bool");
  // The precision cuts the argument; the baseline keeps the whole placeholder.
  ExpectOutcome(SprintfLang("echo \"%.3s\"", kBash, std::string("abcdef")), Want::kOk,
                "echo \"abc\"", "precision");
  ExpectOutcome(SprintfLang("echo \"%-8.3s|\"", kBash, std::string("abcdef")), Want::kOk,
                "echo \"abc     |\"", "width and precision");
  ExpectOutcome(SprintfLang("echo \"%.3v\"", kBash, std::string("abcdef")), Want::kOk,
                "echo \"abc\"", "%v precision");
  // Matches of the truncation pattern do not overlap, so the second precision stays in the
  // baseline and cuts the placeholder: refused, though harmless.
  ExpectOutcome(SprintfLang("echo %.3s%.3s", kBash, std::string("abcdef"), std::string("ghijkl")),
                Want::kInjection, "", "adjacent precisions");
  ExpectOutcome(SprintfLang("echo %.3s-%.3s", kBash, std::string("abcdef"), std::string("ghijkl")),
                Want::kOk, "echo abc-ghi", "separated precisions");
  // "%%" is not a verb; a literal "REPLACEABLE" in a template also stands for any text.
  ExpectOutcome(SprintfLang("echo 100%% %s", kBash, std::string("x")), Want::kOk, "echo 100% x",
                "percent");
  ExpectOutcome(SprintfLang("echo REPLACEABLE", kBash), Want::kOk, "echo REPLACEABLE", "word");
}

TEST(SprintfLang, ViewsAndLiteralsAreTexts) {
  const std::string_view view = "/tmp/a b";
  ExpectOutcome(SprintfLang(R"(rm -rf "%s")", kBash, view), Want::kOk, R"(rm -rf "/tmp/a b")",
                "string_view");
  ExpectOutcome(SprintfLang(R"(rm -rf "%s")", kBash, "x\"; reboot; \""), Want::kInjection, "",
                "literal");
  const char* p = "/tmp/$(id)";
  ExpectOutcome(SprintfLang(R"(rm -rf "%s")", kBash, p), Want::kInjection, "", "char pointer");
}

// The templates the SSH collector and the WMI script transfer fill, with realistic values.
TEST(SprintfLang, CollectorTemplates) {
  const std::string uuid = "3f2b9c1e-8a4d-4e6f-9b1a-2c3d4e5f6a7b";
  const std::string dir = "~/.kavet-temp/" + uuid;
  const std::string abs = "/home/kvtest/~/.kavet-temp/" + uuid;
  const std::string script = abs + "/kavet-linux-collect.sh";
  const std::string output = abs + "/kavet-linux-collect-output.tar.gz";
  const std::string win_dir = "C:\\temp\\" + uuid;
  const std::string key = "HKLM:\\SOFTWARE\\Velmora\\Collector\\data";
  const std::string b64 =
      "JABzAGkAZwAgAD0AIAAnAFsARABsAGwASQBtAHAAbwByAHQAKAAiAGEAZAB2AGEAcABpADMAMgAuAGQAbABsACIAKQBd"
      "ACcAKwA=";
  struct Case {
    const char* label;
    Result<std::string> got;
    std::string want;
  };
  const Case cases[] = {
      {"mkdir", SprintfLang(R"(mkdir -p "%s" >/dev/null && readlink -f "%s")", kBash, dir, dir),
       "mkdir -p \"" + dir + "\" >/dev/null && readlink -f \"" + dir + "\""},
      {"rm", SprintfLang(R"(rm -rf "%s")", kBash, abs), "rm -rf \"" + abs + "\""},
      {"run",
       SprintfLang(R"("%s" --output "%s" --skip-print-file-location)", kBash, script, output),
       "\"" + script + "\" --output \"" + output + "\" --skip-print-file-location"},
      {"run all flags",
       SprintfLang(
           R"("%s" --output "%s" --skip-print-file-location --low-priority --stats --collect-netstat)",
           kBash, script, output),
       "\"" + script + "\" --output \"" + output +
           "\" --skip-print-file-location --low-priority --stats --collect-netstat"},
      {"sudo", SprintfLang("sudo -n %s --preflight", kBash, script),
       "sudo -n " + script + " --preflight"},
      {"create key", SprintfLang("Powershell -EncodedCommand %s", kWindows, b64),
       "Powershell -EncodedCommand " + b64},
      {"make folder and key",
       SprintfLang("cmd /q /c \"mkdir %v && %v\"", kWindows, win_dir,
                   "Powershell -EncodedCommand " + b64),
       "cmd /q /c \"mkdir " + win_dir + " && Powershell -EncodedCommand " + b64 + "\""},
      {"registry to file",
       SprintfLang("cmd /q /c Powershell -Command \"$bytes = (Get-ItemProperty -Path '%v').'%v'; "
                   "Set-Content '%v' -Value $bytes -Encoding Byte\"",
                   kWindows, key, "kavet-windows-collect-script-" + uuid,
                   win_dir + "\\kavet-windows-collect.ps1"),
       "cmd /q /c Powershell -Command \"$bytes = (Get-ItemProperty -Path '" + key + "').'" +
           "kavet-windows-collect-script-" + uuid + "'; Set-Content '" + win_dir +
           "\\kavet-windows-collect.ps1' -Value $bytes -Encoding Byte\""},
      {"result to registry",
       SprintfLang(
           "cmd /q /c Powershell -Command \"[byte[]]$bytes = Get-Content -Path '%v.*' "
           "-Encoding Byte -ReadCount 0; Set-ItemProperty -Path '%v' -Name '%v' -Value $bytes\"",
           kWindows, win_dir + "\\kavet-windows-collect-result", key,
           "kavet-windows-collect-result-" + uuid),
       ""},
      {"clean-up",
       SprintfLang("cmd /q /c Powershell -Command \"Remove-Item -LiteralPath '%v' -Force -Recurse; "
                   "Remove-ItemProperty -Path '%v' -Name '%v','%v','%v'\";",
                   kWindows, win_dir, key, "kavet-windows-collect-script-" + uuid,
                   "kavet-windows-collect-result-" + uuid, "kavet-windows-collect-output-" + uuid),
       ""},
  };
  for (const Case& c : cases) ExpectOutcome(c.got, Want::kOk, c.want, c.label);

  // A path from the guest with shell-active characters is refused where it would act.
  ExpectOutcome(SprintfLang("sudo -n %s --preflight", kBash, std::string("/home/a b/x.sh")),
                Want::kInjection, "", "sudo blank");
  ExpectOutcome(SprintfLang("sudo -n %s --preflight", kBash, std::string("/x.sh;id")),
                Want::kInjection, "", "sudo semicolon");
}

// Values that keep the command's shape but whose word bash would change: the value must
// reach the program as it is, or be refused.
TEST(SprintfLang, ValuesWhoseWordBashWouldChange) {
  struct Case {
    const char* tmpl;
    const char* arg;
    LangVariant dialect;
    Want want;
  };
  const Case cases[] = {
      // A blank at the edge of an unquoted value goes with the word's separators.
      {"rm -rf %s/cache", "\t/x", kBash, Want::kInjection},  // rm -rf /cache
      {"rm -rf %s/cache", " /x", kBash, Want::kInjection},
      {"rm -rf %s", "/x ", kBash, Want::kInjection},
      {"rm -rf %s", "/x\n", kBash, Want::kInjection},
      {"rm -rf %s", "/x\t", kWindows, Want::kInjection},
      {"rm -rf \"%s\"/cache", "\t/x", kBash, Want::kOk},
      {"echo '%s'", " x ", kBash, Want::kOk},
      {"echo \"$(ls %s)\"", " x", kBash, Want::kInjection},  // unquoted inside the substitution
      {"echo \"$(ls %s)\"", "x", kBash, Want::kOk},
      {"echo \"$(ls \"%s\")\"", " x", kBash, Want::kOk},
      // A leading "~" of an unquoted word is expanded to a home folder.
      {"ls %s", "~root", kBash, Want::kInjection},
      {"ls %s", "~", kBash, Want::kInjection},
      {"ls %s", "~/x", kWindows, Want::kInjection},
      {"ls a%s", "~x", kBash, Want::kOk},
      {"ls %s", "a~", kBash, Want::kOk},
      {"ls \"%s\"", "~root", kBash, Want::kOk},
      {"ls '%s'", "~root", kBash, Want::kOk},
      // Inside double quotes bash removes a backslash before \ " $ ` and a line break.
      {"echo \"%s\"", "a\\\\b", kBash, Want::kInjection},
      {"echo \"%s\"", "a\\\"b", kBash, Want::kInjection},
      {"echo \"%s\"", "a\\$b", kBash, Want::kInjection},
      {"echo \"%s\"", "a\\`b", kBash, Want::kInjection},
      {"echo \"%s\"", "a\\\nb", kBash, Want::kInjection},
      {"echo \"%s\"", "C:\\temp\\x", kBash, Want::kOk},  // kept: \t and \x are two characters
      {"echo \"%s\"", "a\\*b", kBash, Want::kOk},
      {"echo '%s'", "a\\\\b", kBash, Want::kOk},
      // cmd.exe and PowerShell keep backslashes: Windows paths stay accepted there.
      {"cmd /q /c \"mkdir %s\"", "\\\\server\\share\\x", kWindows, Want::kOk},
      {"cmd /q /c \"mkdir %s\"", "\\\\server\\share\\x", kBash, Want::kInjection},
      {"cmd /q /c \"mkdir %s\"", "C:\\temp\\d", kWindows, Want::kOk},
  };
  for (const Case& c : cases) {
    ExpectOutcome(SprintfLang(c.tmpl, c.dialect, std::string(c.arg)), c.want, "",
                  std::string(c.tmpl) + " <- " + c.arg);
  }
}

// The property behind the rules: for the Linux collectors' templates and random values, a value
// the formatter accepts reaches the program as exactly that value. bash runs every accepted
// command with a PATH that holds nothing, and the not-found handler prints the words it got.
TEST(SprintfLang, AcceptedValuesReachBashUnchanged) {
  const char* templates[] = {
      R"(rm -rf "%s")",
      R"(mkdir -p -m 700 "%s" >/dev/null && readlink -f "%s")",
      R"(sudo -n "%s" --preflight)",
      R"("%s" --output "%s" --skip-print-file-location --low-priority --stats --collect-netstat)",
  };
  const std::string alphabet =
      "abcXYZ019/._-~ \t\n\\\"'$`*?[]{}!#;&|<>()=:%,@^+\xc3\xa9";
  std::mt19937 rng(20261217);
  auto random_value = [&] {
    std::string v = "/";
    const size_t n = rng() % 10;
    for (size_t i = 0; i < n; ++i) v += alphabet[rng() % alphabet.size()];
    if (rng() % 3 == 0) v += "/x y";  // realistic: a folder with a blank
    return v;
  };
  std::string script =
      "command_not_found_handle() { printf '%s\\0' \"$@\" >&3; return 0; }\nPATH=/nonexistent\n";
  std::vector<std::vector<std::string>> expected;
  size_t accepted = 0, refused = 0;
  for (int round = 0; round < 200; ++round) {
    for (const char* t : templates) {
      const std::string a = random_value(), b = random_value();
      Result<std::string> cmd = std::string_view(t).find("--output") != std::string_view::npos
                                    ? SprintfLang(t, kBash, a, b)
                                    : std::string_view(t).starts_with("mkdir")
                                          ? SprintfLang(t, kBash, a, a)
                                          : SprintfLang(t, kBash, a);
      if (!cmd) {
        ++refused;
        continue;
      }
      ++accepted;
      script += "printf 'CASE\\0' >&3\nprobe " + *cmd + "\n";
      // The template's words with each "%s" word replaced by its value.
      std::vector<std::string> words = {"probe"};
      std::string_view rest(t);
      size_t value_index = 0;
      std::string word;
      bool in_quotes = false, have = false;
      auto flush = [&] {
        if (!have) return;
        if (word == "%s") {
          word = value_index++ == 0 ? a : (std::string_view(t).starts_with("mkdir") ? a : b);
        }
        if (word != ">/dev/null") words.push_back(word);
        word.clear();
        have = false;
      };
      for (char ch : rest) {
        if (ch == '"') {
          in_quotes = !in_quotes;
          have = true;
        } else if (ch == ' ' && !in_quotes) {
          flush();
        } else {
          word += ch;
          have = true;
        }
      }
      flush();
      // mkdir ... && readlink: the handler runs both commands.
      if (std::string_view(t).starts_with("mkdir")) {
        auto amp = std::find(words.begin(), words.end(), "&&");
        ASSERT_NE(amp, words.end());
        words.erase(amp);
      }
      expected.push_back(words);
    }
  }
  ASSERT_GT(accepted, 100u);
  ASSERT_GT(refused, 100u);

  char dir_template[] = "/tmp/shfmt-prop-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    FILE* f = fopen((dir + "/s.sh").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
  }
  const std::string run = "bash " + dir + "/s.sh 3>" + dir + "/out >/dev/null 2>" + dir + "/err";
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::string out;
  {
    FILE* f = fopen((dir + "/out").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
  }
  std::filesystem::remove_all(dir);

  std::vector<std::vector<std::string>> got;
  for (size_t i = 0; i < out.size();) {
    const size_t end = out.find('\0', i);
    ASSERT_NE(end, std::string::npos);
    std::string w = out.substr(i, end - i);
    i = end + 1;
    if (w == "CASE") {
      got.emplace_back();
    } else {
      ASSERT_FALSE(got.empty());
      got.back().push_back(std::move(w));
    }
  }
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "case " << i;
}

TEST(MustSprintf, ThrowsItsOwnException) {
  EXPECT_EQ(MustSprintf("echo %s", std::string("x")), "echo x");
  try {
    MustSprintf("echo %s", std::string("$(id)"));
    FAIL() << "no exception";
  } catch (const ShellFormatError& e) {
    EXPECT_EQ(e.Error(), ErrShInjection());
    EXPECT_STREQ(e.what(), "Shell Injection Detected");
  }
  EXPECT_THROW(MustSprintf("echo '%s", std::string("x")), ShellFormatError);
}

// Hostile depth is a refusal, not a crash, and big templates still work.
TEST(SprintfLang, DepthAndSize) {
  ExpectOutcome(SprintfLang(std::string(100000, '('), kBash), Want::kInvalid, "", "parens");
  ExpectOutcome(SprintfLang("echo %s", kBash, std::string(100000, '(')), Want::kInjection, "",
                "parens in argument");
  ExpectOutcome(SprintfLang("echo %s", kBash, "$(" + std::string(50000, '(')), Want::kInjection, "",
                "substitution");
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "$(";
  ExpectOutcome(SprintfLang("echo \"%s\"", kBash, nested), Want::kInjection, "", "nested $(");
  std::string arith = "echo $((";
  for (int i = 0; i < 100000; ++i) arith += "1+";
  arith += "1))";
  ExpectOutcome(SprintfLang(arith, kBash), Want::kInvalid, "", "long chain");
  // A modest depth is fine.
  std::string open, close;
  for (int i = 0; i < 100; ++i) {
    open += "( ";
    close += " )";
  }
  ExpectOutcome(SprintfLang(open + "echo \"%s\"" + close, kBash, std::string("a b")), Want::kOk, "",
                "100 subshells");
  // The same refusal in a thread with a small stack.
  std::thread t([] {
    ExpectOutcome(SprintfLang(std::string(100000, '('), kBash), Want::kInvalid, "", "thread");
    ExpectOutcome(SprintfLang("echo %s", kBash, std::string(100000, '{') + "a,b}"),
                  Want::kInjection, "", "braces");
  });
  t.join();
}

TEST(SprintfLang, OneMegabyteTemplate) {
  std::string tmpl;
  std::string want;
  int lines = 0;
  while (tmpl.size() < (1u << 20)) {
    const std::string line = "if [ -d \"/srv/data/" + std::to_string(lines) +
                             "\" ]; then rm -rf \"%s\"; fi # clean-up step\n";
    tmpl += line;
    ++lines;
  }
  // Only the last line has a verb; the others are fixed text.
  std::string body;
  for (int i = 0; i < lines - 1; ++i) {
    body += "if [ -d \"/srv/data/" + std::to_string(i) + "\" ]; then rm -rf \"%%\"; fi # c\n";
  }
  body += "rm -rf \"%s\"\n";
  ExpectOutcome(SprintfLang(body, kBash, std::string("/tmp/a b")), Want::kOk, "", "1 MB script");
  // One long here-document with the verb in the middle.
  const std::string filler(512 * 1024, 'x');
  const std::string doc = "cat <<'EOF'\n" + filler + "%s" + filler + "\nEOF\n";
  ExpectOutcome(SprintfLang(doc, kBash, std::string("any text")), Want::kOk, "", "1 MB document");
  ExpectOutcome(SprintfLang(doc, kBash, std::string("a*")), Want::kInjection, "", "glob in doc");
}

// The groups of the text rule, computed from the match, are exactly RE2's leftmost-first
// submatches, also where separators repeat and groups could split in many ways.
TEST(TextRule, GroupsAreRe2Submatches) {
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'b', '-', ' '};
  auto random_text = [&](size_t max) {
    std::string t;
    for (size_t n = rng() % (max + 1); n > 0; --n) t += alphabet[rng() % 4];
    return t;
  };
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string b = random_text(2);
    const int placeholders = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < placeholders; ++p) b += std::string(kPlaceholder) + random_text(2);
    // Texts that often fit: the baseline with each placeholder replaced by a random text.
    std::string r;
    for (size_t at = 0;;) {
      const size_t next = b.find(kPlaceholder, at);
      r += b.substr(at, next - at);
      if (next == std::string::npos) break;
      r += random_text(4);
      at = next + kPlaceholder.size();
    }
    if (rng() % 4 == 0) r = random_text(12);
    std::vector<std::string_view> ours, re2;
    const bool a = internal::MatchPlaceholders(b, r, ours);
    const bool c = internal::MatchPlaceholdersRe2(b, r, re2);
    ASSERT_EQ(a, c) << "baseline " << b << " text " << r;
    if (a) {
      ++matched;
      ASSERT_EQ(ours, re2) << "baseline " << b << " text " << r;
    }
  }
  EXPECT_GT(matched, 10000);
}

// ---- DeepCopyMutateStrings ----

struct Inner {
  std::string Name;
  int64_t Count = 0;
};
KAVET_JSON_FIELDS(Inner, Name, Count)

enum class Mode { kOff, kOn };

struct Outer {
  std::string Public;
  std::vector<int64_t> Numbers;
  Mode Kind = Mode::kOff;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::optional<std::string> Maybe;
  Inner Child;
  bool Flag = false;
  std::string hidden;  // not declared: stays default
};
KAVET_JSON_FIELDS(Outer, Public, Numbers, Kind, Tags, Labels, Maybe, Child, Flag)

struct Label {
  explicit Label(std::string v) : value(std::move(v)) {}
  operator std::string_view() const { return value; }  // NOLINT: a named text type
  std::string value;
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(DeepCopyMutateStrings, Records) {
  Outer o;
  o.Public = "pub";
  o.Tags = {"a", "b"};
  o.Labels = {{"key", "value"}};
  o.Maybe = "m";
  o.Child = {"child", 7};
  o.Flag = true;
  o.hidden = "secret";
  o.Numbers = {1, 2};
  o.Kind = Mode::kOn;
  const Outer c = DeepCopyMutateStrings(o, Upper);
  EXPECT_EQ(c.Numbers, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(c.Kind, Mode::kOn);
  EXPECT_EQ(c.Public, "PUB");
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.Labels, (std::map<std::string, std::string>{{"key", "VALUE"}}));  // keys kept
  EXPECT_EQ(c.Maybe, "M");
  EXPECT_EQ(c.Child.Name, "CHILD");
  EXPECT_EQ(c.Child.Count, 7);
  EXPECT_TRUE(c.Flag);
  EXPECT_EQ(c.hidden, "");
  EXPECT_EQ(o.Public, "pub");  // the original is untouched
}

TEST(DeepCopyMutateStrings, ValuesAndContainers) {
  EXPECT_EQ(DeepCopyMutateStrings(std::string("x"), Upper), "X");
  EXPECT_EQ(DeepCopyMutateStrings(42, Upper), 42);
  EXPECT_EQ(DeepCopyMutateStrings(Label("abc"), Upper).value, "ABC");
  const std::array<std::string, 2> arr{"p", "q"};
  EXPECT_EQ(DeepCopyMutateStrings(arr, Upper), (std::array<std::string, 2>{"P", "Q"}));
  std::vector<std::string> v{"a"};
  v.reserve(10);
  EXPECT_GE(DeepCopyMutateStrings(v, Upper).capacity(), 10u);
  const std::optional<std::string> none;
  EXPECT_FALSE(DeepCopyMutateStrings(none, Upper).has_value());
  auto ptr = std::make_shared<std::string>("s");
  auto copied = DeepCopyMutateStrings(ptr, Upper);
  EXPECT_EQ(*copied, "S");
  EXPECT_NE(copied.get(), ptr.get());
  EXPECT_EQ(*ptr, "s");
  const std::shared_ptr<std::string> null_ptr;
  EXPECT_EQ(DeepCopyMutateStrings(null_ptr, Upper), nullptr);
  // A value that copies to nothing leaves its key out.
  const std::map<std::string, std::optional<std::string>> m{{"set", "v"}, {"unset", std::nullopt}};
  const auto mc = DeepCopyMutateStrings(m, Upper);
  ASSERT_EQ(mc.size(), 1u);
  EXPECT_EQ(mc.at("set"), "V");
  const std::map<std::string, std::vector<std::string>> nested{{"k", {"x", "y"}}};
  EXPECT_EQ(DeepCopyMutateStrings(nested, Upper).at("k"), (std::vector<std::string>{"X", "Y"}));
}

// A text list formatted with %v is mapped element by element in the baseline.
TEST(SprintfLang, ContainerArguments) {
  const std::vector<std::string> words{"a", "b"};
  ExpectOutcome(SprintfLang("echo \"%v\"", kBash, words), Want::kOk, "echo \"[a b]\"", "list");
  const std::vector<std::string> bad{"a", "$(id)"};
  ExpectOutcome(SprintfLang("echo \"%v\"", kBash, bad), Want::kInjection, "", "bad list");
}

struct Printer {
  std::string text;
  std::string String() const { return text; }
};

// Values that print their own text are placeholders in the baseline, like texts.
TEST(SprintfLang, SelfPrintingArguments) {
  ExpectOutcome(SprintfLang("echo \"%v\"", kBash, Printer{"a b"}), Want::kOk, "echo \"a b\"",
                "stringer");
  ExpectOutcome(SprintfLang("echo \"%v\"", kBash, Printer{"$(id)"}), Want::kInjection, "",
                "bad stringer");
  ExpectOutcome(SprintfLang("echo \"%v\"", kBash, NewError("x\"; reboot; \"")), Want::kInjection,
                "", "error");
  ExpectOutcome(SprintfLang("echo \"%s\"", kBash, Bytes{'a', '`'}), Want::kInjection, "", "bytes");
  ExpectOutcome(SprintfLang("echo \"%s\"", kBash, Bytes{'o', 'k'}), Want::kOk, "echo \"ok\"",
                "good bytes");
}

TEST(SprintfLang, ConcurrentCallers) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 200; ++i) {
        auto ok = SprintfLang(R"(rm -rf "%s")", kBash, "/tmp/" + std::to_string(t * 1000 + i));
        auto bad = SprintfLang(R"(rm -rf "%s")", kBash, std::string("/tmp/$(id)"));
        if (!ok || bad) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kavet::shellformat
