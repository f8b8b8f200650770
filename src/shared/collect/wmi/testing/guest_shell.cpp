// The guest's shells: cmd.exe's /c command line (quote stripping, && & || chains, > and >>
// redirection, ^ escapes), the program argument rules of the C runtime, and the part of Windows
// PowerShell the transfer channel speaks (assignments with casts, if, the registry and file
// cmdlets, background jobs). Commands are parsed whole before anything runs, and each must have
// the shape of one step of the channel; everything else is refused.
#include <algorithm>
#include <map>
#include <memory>

#include "base/base64.h"
#include "base/format.h"
#include "shared/collect/wmi/testing/guest_internal.h"

namespace kavet::wmi::testing::internal {
namespace {

using State = FakeWmiGuest::State;

// Relative paths resolve beneath this folder in Absolute, which is used for mkdir and icacls
// paths, cmd redirection targets, Start-Job script paths and PowerShell file paths.
constexpr std::string_view kWorkingFolder = "C:\\Windows\\system32";

// Only space and tab count as blanks, so in SplitArgv a CR or LF stays inside an argument, while
// Tokenize handles them on its own as statement ends.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Strips IsSpace blanks from both ends; an all-blank input gives an empty string, which SplitCmd
// relies on to detect empty commands and leading parentheses.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// A path as a program sees it: absolute with a drive, or below the working folder.
std::string Absolute(std::string_view path) {
  // CleanPath runs first, then one of three cases applies: for example "temp\x" becomes
  // "C:\Windows\system32\temp\x", "\temp" becomes "C:\temp", and "D:\y" is kept as it is.
  std::string p = CleanPath(path);
  // A colon as the second character means the path already names a drive.
  if (p.size() >= 2 && p[1] == ':') return p;
  // A rooted path without a drive is placed on drive C.
  if (!p.empty() && p[0] == '\\') return "C:" + p;
  return std::string(kWorkingFolder) + "\\" + p;
}

// The arguments of a program's command line by the C runtime's rules: blanks separate, quotes
// group, 2n backslashes before a quote are n backslashes, 2n+1 a literal quote, "" inside quotes
// a literal quote.
std::vector<std::string> SplitArgv(std::string_view line) {
  // Each outer pass skips blanks and collects one argument, so a line of only blanks gives an
  // empty vector, which ParseCommandLine reports as an empty command line.
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && IsSpace(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && IsSpace(c)) break;
      // A run of backslashes is counted as a whole because its meaning depends on whether a quote
      // follows. For example, three backslashes and a quote give one backslash and a literal
      // quote, while two backslashes and a quote give one backslash and leave the quote to toggle
      // quoting.
      if (c == '\\') {
        size_t b = 0;
        while (i < n && line[i] == '\\') ++b, ++i;
        if (i < n && line[i] == '"') {
          arg.append(b / 2, '\\');
          // An odd count means the last backslash escapes the quote, which is consumed here; with
          // an even count the quote is left for the next turn of the loop.
          if (b % 2) {
            arg += '"';
            ++i;
          }
        } else {
          // Backslashes not followed by a quote are kept literally, so "C:\dir\\x" keeps both of
          // its backslashes.
          arg.append(b, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote gives one literal quote and quoting stays on.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        // A lone quote only switches grouping and is not copied, so a"b c"d yields the single
        // argument ab cd.
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // The argument is pushed even when empty, so a bare "" on the line yields an empty-string
    // argument.
    args.push_back(std::move(arg));
  }
  return args;
}

// Reads little-endian 16-bit units and writes UTF-8. A trailing odd byte is ignored by the loop
// bound, although ParsePowerShell rejects odd lengths first.
std::string Utf16LEToUtf8(std::string_view b) {
  std::string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    // A high surrogate joins with a following low surrogate: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600, which is written as four bytes. An unpaired surrogate falls through
    // and is encoded as a three-byte sequence.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      uint32_t lo =
          static_cast<unsigned char>(b[i + 2]) | (static_cast<unsigned char>(b[i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        // Skips the low surrogate's two bytes; the loop's own step skips the high one.
        i += 2;
      }
    }
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// A substring test without case: both sides pass through Fold before the search.
bool Contains(std::string_view hay, std::string_view needle) {
  return Fold(hay).find(Fold(needle)) != std::string::npos;
}

// Simple wildcard match (* and ?) without case.
bool Glob(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: star records the last '*' and mark the text position
  // it began to absorb. For example, "*.tmp" against "a.b.tmp" lets the star absorb "a.b" after
  // the attempts at "." fail.
  std::string p = Fold(pattern), t = Fold(text);
  size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// ---------------------------------------------------------------------------------------------
// Accounts named by icacls and by security descriptors.

std::optional<std::string> AccountOf(std::string_view name) {
  // Each row lists the spellings that name one account, whether a SID with or without '*', an SDDL
  // abbreviation or a plain or domain-qualified name, together with the canonical account stored
  // in access lists. The first spelling that Same accepts wins. An unknown name gives nullopt,
  // which icacls treats as an error and the key-creation script keeps as the raw SID text.
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kAccounts = {
      {{"*S-1-5-32-544", "S-1-5-32-544", "BA", "Administrators", "BUILTIN\\Administrators"},
       kAdministrators},
      {{"*S-1-5-18", "S-1-5-18", "SY", "SYSTEM", "NT AUTHORITY\\SYSTEM"}, kSystem},
      {{"*S-1-5-32-545", "S-1-5-32-545", "BU", "Users", "BUILTIN\\Users"}, kUsers},
      {{"*S-1-1-0", "S-1-1-0", "WD", "Everyone"}, "Everyone"},
      {{"*S-1-5-11", "S-1-5-11", "AU", "Authenticated Users", "NT AUTHORITY\\Authenticated Users"},
       "NT AUTHORITY\\Authenticated Users"},
      {{"*S-1-3-0", "S-1-3-0", "CO", "CREATOR OWNER"}, kCreatorOwner},
  };
  for (const auto& [names, account] : kAccounts) {
    for (std::string_view n : names) {
      if (Same(n, name)) return std::string(account);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// PowerShell: tokens, syntax tree, signature of a statement list.

enum class Tok {
  // The enumerators' order must match kNames in PsParser::Unexpected, which indexes that array by
  // the enumerator's numeric value.
  kWord,
  kParam,
  kString,
  kVariable,
  kCast,
  kLParen,
  kRParen,
  kLBrace,
  kRBrace,
  kComma,
  kSemi,
  kAssign,
  kDot,
  kEnd
};

struct Token {
  Tok kind;
  std::string text;
  // Records whether a blank came before the token; Tokenize uses it to read "." as member access
  // only when it directly follows ")".
  bool spaceBefore = false;
};

Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = s.size();
  // Starts true so that the first token counts as preceded by a blank.
  bool space = true;
  auto wordEnd = [&](char c) {
    return IsSpace(c) || c == '\r' || c == '\n' || c == ';' || c == ',' || c == '(' || c == ')' ||
           c == '{' || c == '}' || c == '\'' || c == '"';
  };
  while (i < n) {
    char c = s[i];
    if (IsSpace(c)) {
      ++i;
      space = true;
      continue;
    }
    Token t{Tok::kEnd, "", space};
    space = false;
    // CR, LF and ";" all become statement separators, so a script written on several lines splits
    // the same way as one joined with semicolons.
    if (c == '\r' || c == '\n' || c == ';') {
      t.kind = Tok::kSemi;
      ++i;
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == ',') {
      t.kind = c == '('   ? Tok::kLParen
               : c == ')' ? Tok::kRParen
               : c == '{' ? Tok::kLBrace
               : c == '}' ? Tok::kRBrace
                          : Tok::kComma;
      ++i;
    } else if (c == '\'') {
      t.kind = Tok::kString;
      ++i;
      for (;;) {
        if (i >= n) return NewError("a single-quoted string is not closed");
        if (s[i] == '\'') {
          if (i + 1 < n && s[i + 1] == '\'') {
            t.text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.text += s[i++];
      }
    } else if (c == '"') {
      // Double-quoted strings are refused outright rather than being expanded.
      return NewError("double-quoted strings are not used by the transfer channel");
    } else if (c == '$') {
      t.kind = Tok::kVariable;
      ++i;
      // A variable name is letters, digits and underscores; "$" followed by anything else is an
      // error.
      while (i < n && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
        t.text += s[i++];
      if (t.text.empty()) return NewError("a \"$\" without a variable name");
    } else if (c == '[') {
      // Consumes brackets until they balance: "[byte[]]" goes to depth 1, 2, 1 and then 0, so the
      // whole literal becomes one token's text.
      t.kind = Tok::kCast;
      int depth = 0;
      while (i < n) {
        if (s[i] == '[') ++depth;
        if (s[i] == ']') --depth;
        t.text += s[i++];
        if (depth == 0) break;
      }
      if (depth != 0) return NewError("a type literal is not closed");
    } else if (c == '=' && (i + 1 >= n || IsSpace(s[i + 1]))) {
      t.kind = Tok::kAssign;
      ++i;
    } else if (c == '.' && !out.empty() && out.back().kind == Tok::kRParen && !t.spaceBefore) {
      t.kind = Tok::kDot;
      ++i;
    } else {
      // A dash followed by a letter starts a parameter, so "-Path" is a parameter but "-1" is a
      // word.
      t.kind = (c == '-' && i + 1 < n && std::isalpha(static_cast<unsigned char>(s[i + 1])))
                   ? Tok::kParam
                   : Tok::kWord;
      while (i < n && !wordEnd(s[i])) t.text += s[i++];
      if (t.kind == Tok::kParam) {
        // The dash is dropped, and so is a trailing colon, so "-Path:" and "-Path" bind the same
        // name.
        t.text = t.text.substr(1);
        if (!t.text.empty() && t.text.back() == ':') t.text.pop_back();
      }
    }
    out.push_back(std::move(t));
  }
  // The closing kEnd token is always present, which lets PsParser's Peek and Next clamp to it
  // instead of reading past the vector.
  out.push_back(Token{Tok::kEnd, "", space});
  return out;
}

struct PsCommand;

struct PsExpr {
  // kLiteral covers both quoted strings and bare words; Element builds it by leaving the kind at
  // its default.
  enum class Kind { kLiteral, kVariable, kCommand, kList } kind = Kind::kLiteral;
  std::string text;                    // literal text or variable name
  std::shared_ptr<PsCommand> command;  // kCommand: a bare command or ( command )
  std::optional<std::string> member;   // ( command ).member
  std::vector<PsExpr> items;           // kList
};

struct PsCommand {
  std::string name;  // the cmdlet's own spelling
  // Keys are the canonical names returned by BindName, so lookups such as params.find("Value")
  // work whatever abbreviation the script used.
  std::map<std::string, PsExpr> params;
  // Switches are collected in the order given, and a repeated switch is simply listed again.
  std::vector<std::string> switches;
  bool Has(std::string_view p) const { return params.count(std::string(p)) != 0; }
  bool Switch(std::string_view p) const {
    return std::find(switches.begin(), switches.end(), p) != switches.end();
  }
};

struct PsStatement {
  // kIf reuses command as the condition, and its body runs only when that command returns a
  // non-null value.
  enum class Kind { kCommand, kAssign, kIf } kind = Kind::kCommand;
  std::string cast;  // kAssign: "[byte[]]" or ""
  std::string variable;
  PsExpr value;                   // kAssign: the right-hand side
  PsCommand command;              // kCommand, kIf: the condition
  std::vector<PsStatement> body;  // kIf
};

struct CmdletInfo {
  std::string_view name;
  std::vector<std::string_view> params;    // take a value
  std::vector<std::string_view> switches;  // take none
  // The order in which unnamed arguments fill parameters; a slot already bound by name is skipped.
  std::vector<std::string_view> positional;
};

const std::vector<CmdletInfo>& Cmdlets() {
  // Every command the parser accepts is listed here. Command looks names up with Same and stores
  // this table's spelling, which PsRuntime::Invoke then compares exactly.
  static const std::vector<CmdletInfo> kCmdlets = {
      {"Get-ItemProperty", {"Path", "LiteralPath", "Name"}, {}, {"Path", "Name"}},
      {"Set-ItemProperty",
       {"Path", "LiteralPath", "Name", "Value", "Type"},
       {"Force"},
       {"Path", "Name", "Value"}},
      {"Remove-ItemProperty", {"Path", "LiteralPath", "Name"}, {"Force"}, {"Path", "Name"}},
      {"Get-Content",
       {"Path", "LiteralPath", "Encoding", "ReadCount", "TotalCount"},
       {"Raw"},
       {"Path"}},
      {"Set-Content",
       {"Path", "LiteralPath", "Value", "Encoding"},
       {"Force", "NoNewline"},
       {"Path", "Value"}},
      {"Remove-Item", {"Path", "LiteralPath"}, {"Force", "Recurse"}, {"Path"}},
      {"Start-Job", {"FilePath", "ArgumentList", "ScriptBlock", "Name"}, {}, {"ScriptBlock"}},
      {"Wait-Job", {"Job", "Timeout"}, {"Any", "Force"}, {"Job"}},
      {"Receive-Job", {"Job"}, {"Keep", "Wait", "AutoRemoveJob"}, {"Job"}},
      {"Remove-Job", {"Job"}, {"Force"}, {"Job"}},
  };
  return kCmdlets;
}

// A parameter name as PowerShell binds it: exact or a unique prefix, without case.
Result<std::string> BindName(const CmdletInfo& info, std::string_view given, bool& isSwitch) {
  // Every cmdlet also accepts ErrorAction, which is added to the candidates here; its value is
  // parsed but never read by the runtime.
  std::vector<std::pair<std::string_view, bool>> all;
  for (auto p : info.params) all.emplace_back(p, false);
  for (auto p : info.switches) all.emplace_back(p, true);
  all.emplace_back("ErrorAction", false);
  std::vector<std::pair<std::string_view, bool>> hits;
  // An exact name returns at once. Otherwise prefixes are collected: on Remove-Item "-R" hits only
  // Recurse and binds, but on Get-Content "-R" hits ReadCount and Raw and is refused as ambiguous.
  for (const auto& [name, sw] : all) {
    if (Same(name, given)) {
      isSwitch = sw;
      return std::string(name);
    }
    if (given.size() < name.size() && Same(name.substr(0, given.size()), given))
      hits.emplace_back(name, sw);
  }
  // "ea" is the one alias recognised; it is checked only after no parameter matched exactly.
  if (Same(given, "ea")) {
    isSwitch = false;
    return std::string("ErrorAction");
  }
  if (hits.size() == 1) {
    isSwitch = hits[0].second;
    return std::string(hits[0].first);
  }
  return Errorf("A parameter cannot be found that matches parameter name '%s' (%s).", given,
                info.name);
}

// A recursive-descent parser over the token vector, where p_ is the read position. Peek and Next
// clamp to the last token, which is always kEnd, so reading beyond the script keeps yielding kEnd
// instead of running off the end.
class PsParser {
 public:
  explicit PsParser(std::vector<Token> toks) : t_(std::move(toks)) {}

  Result<std::vector<PsStatement>> Script() {
    // At the top level kEnd is both the terminator and the close token, so the body runs to the
    // end of the script.
    auto body = Statements(Tok::kEnd);
    if (!body) return body;
    if (Peek().kind != Tok::kEnd) return Unexpected();
    return body;
  }

 private:
  const Token& Peek(size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
  const Token& Next() { return t_[std::min(p_++, t_.size() - 1)]; }
  Error Unexpected() const {
    static constexpr std::string_view kNames[] = {
        "word", "parameter", "string", "variable", "type", "(", ")",
        "{",    "}",         ",",      ";",        "=",    ".", "end of script"};
    const Token& t = Peek();
    // The kind's name is looked up by its numeric value, and any token text is appended quoted,
    // giving for example: unexpected word 'foo'.
    std::string what(kNames[static_cast<int>(t.kind)]);
    if (!t.text.empty()) what += " " + Quote(t.text);
    return Errorf("unexpected %s", what);
  }

  Result<std::vector<PsStatement>> Statements(Tok close) {
    std::vector<PsStatement> out;
    for (;;) {
      while (Peek().kind == Tok::kSemi) Next();
      // The close token is not consumed here; Statement checks and takes the closing brace of an
      // if block itself.
      if (Peek().kind == close || Peek().kind == Tok::kEnd) return out;
      auto st = Statement();
      if (!st) return st.error();
      out.push_back(std::move(*st));
      const Tok k = Peek().kind;
      // A statement ends at ";", at the closing brace, or after an if's block.
      if (k != Tok::kSemi && k != close && k != Tok::kEnd &&
          out.back().kind != PsStatement::Kind::kIf) {
        return Unexpected();
      }
    }
  }

  // Tells the three statement forms apart by the first token: the word "if", a cast or variable
  // that begins an assignment, or else a bare command.
  Result<PsStatement> Statement() {
    PsStatement st;
    const Token& t = Peek();
    if (t.kind == Tok::kWord && Same(t.text, "if")) {
      Next();
      if (Next().kind != Tok::kLParen) return NewError("\"if\" needs a condition in parentheses");
      // The condition must be a single cmdlet call, such as Wait-Job $j -Timeout 60; comparisons
      // and other expressions are not parsed.
      auto cond = Command();
      if (!cond) return cond.error();
      if (Next().kind != Tok::kRParen) return NewError("the condition of \"if\" is not closed");
      if (Next().kind != Tok::kLBrace) return NewError("\"if\" needs a block");
      auto body = Statements(Tok::kRBrace);
      if (!body) return body.error();
      if (Next().kind != Tok::kRBrace) return NewError("the block of \"if\" is not closed");
      // A following else or elseif is refused instead of being read as a new command.
      if (Peek().kind == Tok::kWord && (Same(Peek().text, "else") || Same(Peek().text, "elseif"))) {
        return NewError("\"else\" is not used by the transfer channel");
      }
      st.kind = PsStatement::Kind::kIf;
      st.command = std::move(*cond);
      st.body = std::move(*body);
      return st;
    }
    // An assignment is an optional cast, then a variable, then "=", so "[byte[]] $bytes =
    // Get-Content ..." parses while a lone cast without a variable does not.
    if (t.kind == Tok::kCast || t.kind == Tok::kVariable) {
      if (t.kind == Tok::kCast) st.cast = Next().text;
      if (Peek().kind != Tok::kVariable) return Unexpected();
      st.variable = Next().text;
      if (Next().kind != Tok::kAssign) return NewError("a variable may only be assigned here");
      st.kind = PsStatement::Kind::kAssign;
      // The right-hand side is either a parenthesised command, optionally followed by ".member",
      // or a bare command; a plain literal cannot be assigned because Command requires a cmdlet
      // name.
      if (Peek().kind == Tok::kLParen) {
        Next();
        auto cmd = Command();
        if (!cmd) return cmd.error();
        if (Next().kind != Tok::kRParen) return NewError("a sub-expression is not closed");
        st.value.kind = PsExpr::Kind::kCommand;
        st.value.command = std::make_shared<PsCommand>(std::move(*cmd));
        // For example "(Get-ItemProperty -Path HKLM:\K -Name v).v" keeps "v" as the member, which
        // Eval reads from the key.
        if (Peek().kind == Tok::kDot) {
          Next();
          const Token& m = Next();
          if (m.kind != Tok::kString && m.kind != Tok::kWord)
            return NewError("a member name is missing");
          st.value.member = m.text;
        }
        return st;
      }
      auto cmd = Command();
      if (!cmd) return cmd.error();
      st.value.kind = PsExpr::Kind::kCommand;
      st.value.command = std::make_shared<PsCommand>(std::move(*cmd));
      return st;
    }
    auto cmd = Command();
    if (!cmd) return cmd.error();
    st.command = std::move(*cmd);
    return st;
  }

  Result<PsCommand> Command() {
    const Token& name = Next();
    if (name.kind != Tok::kWord) {
      // Steps back so that Unexpected reports the token that is not a cmdlet name.
      --p_;
      return Unexpected();
    }
    const CmdletInfo* cmdlet = nullptr;
    for (const CmdletInfo& c : Cmdlets()) {
      if (Same(c.name, name.text)) cmdlet = &c;
    }
    if (!cmdlet) {
      return Errorf("The term '%s' is not a cmdlet the transfer channel uses.", name.text);
    }
    PsCommand cmd;
    cmd.name = std::string(cmdlet->name);
    size_t position = 0;
    for (;;) {
      const Tok k = Peek().kind;
      // The command ends at a separator, at the end, or at a closing ")" or "}" that belongs to
      // the enclosing sub-expression or block, which is left for the caller to consume.
      if (k == Tok::kSemi || k == Tok::kEnd || k == Tok::kRParen || k == Tok::kRBrace) return cmd;
      if (k == Tok::kParam) {
        bool isSwitch = false;
        auto bound = BindName(*cmdlet, Next().text, isSwitch);
        if (!bound) return bound.error();
        // A switch takes no value, so the next token is parsed as a fresh argument or parameter.
        if (isSwitch) {
          cmd.switches.push_back(*bound);
          continue;
        }
        // Binding one parameter twice is an error, whether both uses are named or one is
        // positional, because positional filling skips slots that are already bound.
        if (cmd.Has(*bound)) return Errorf("Cannot bind parameter '%s' twice.", *bound);
        auto v = Argument();
        // Any failure to read the value, including a following parameter token, is reported as a
        // missing argument.
        if (!v) return Errorf("Missing an argument for parameter '%s'.", *bound);
        cmd.params[*bound] = std::move(*v);
        continue;
      }
      auto v = Argument();
      if (!v) return v.error();
      // For example, in Set-ItemProperty -Path K v 1, the slot Path is already bound, so "v" fills
      // Name and "1" fills Value.
      while (position < cmdlet->positional.size() && cmd.Has(cmdlet->positional[position]))
        ++position;
      if (position >= cmdlet->positional.size()) {
        return Errorf("A positional parameter cannot be found that accepts argument '%s' (%s).",
                      v->text, cmdlet->name);
      }
      cmd.params[std::string(cmdlet->positional[position++])] = std::move(*v);
    }
  }

  // One argument: an element or a comma list of elements.
  Result<PsExpr> Argument() {
    // A single element is returned as it is; only a following comma turns the argument into a
    // kList.
    auto first = Element(false);
    if (!first) return first;
    if (Peek().kind != Tok::kComma) return first;
    PsExpr list;
    list.kind = PsExpr::Kind::kList;
    list.items.push_back(std::move(*first));
    while (Peek().kind == Tok::kComma) {
      Next();
      // Elements after a comma are parsed with inList set, so a,-b keeps "-b" as a value.
      auto e = Element(true);
      if (!e) return e;
      list.items.push_back(std::move(*e));
    }
    return list;
  }

  // After a comma a word that starts with "-" is a value, not a parameter.
  Result<PsExpr> Element(bool inList) {
    const Token& t = Peek();
    PsExpr e;
    switch (t.kind) {
      case Tok::kString:
      case Tok::kWord:
        e.text = Next().text;
        return e;
      case Tok::kParam:
        // Outside a list a parameter token cannot be a value; Command reports it as a missing
        // argument.
        if (!inList) return Unexpected();
        // Tokenize dropped the dash and any trailing colon, and only the dash is put back here.
        e.text = "-" + Next().text;
        return e;
      case Tok::kVariable:
        e.kind = PsExpr::Kind::kVariable;
        e.text = Next().text;
        return e;
      case Tok::kLParen: {
        Next();
        auto cmd = Command();
        if (!cmd) return cmd.error();
        if (Next().kind != Tok::kRParen) return NewError("a sub-expression is not closed");
        e.kind = PsExpr::Kind::kCommand;
        e.command = std::make_shared<PsCommand>(std::move(*cmd));
        return e;
      }
      default:
        return Unexpected();
    }
  }

  // Always ends with the kEnd token that Tokenize appends, which Peek and Next rely on when
  // clamping.
  std::vector<Token> t_;
  size_t p_ = 0;
};

// The shape of a statement list: what each statement does, without its values.
std::string Signature(const std::vector<PsStatement>& body) {
  // Statements are joined with ";" and if bodies are nested in braces. Parameters, values and
  // member names are dropped, and casts and variable names are folded, so the spelling of $bytes
  // or [byte[]] does not affect the comparison against the step shapes.
  std::string out;
  for (const PsStatement& st : body) {
    if (!out.empty()) out += ";";
    switch (st.kind) {
      case PsStatement::Kind::kCommand:
        out += st.command.name;
        break;
      case PsStatement::Kind::kIf:
        out += "if(" + st.command.name + "){" + Signature(st.body) + "}";
        break;
      case PsStatement::Kind::kAssign:
        // An assignment's value is always a command, because Statement builds no other right-hand
        // side, so command is never null here.
        out += Fold(st.cast) + "$" + Fold(st.variable) + "=";
        if (st.value.member) {
          out += "(" + st.value.command->name + ").member";
        } else {
          out += st.value.command->name;
        }
        break;
    }
  }
  return out;
}

// Classify compares a -Command script's signature with these four strings exactly, so an extra or
// reordered statement makes the command match none of the steps.
constexpr std::string_view kRegistryToFileShape = "$BYTES=(Get-ItemProperty).member;Set-Content";
constexpr std::string_view kFileToRegistryShape = "[BYTE[]]$BYTES=Get-Content;Set-ItemProperty";
constexpr std::string_view kJobShape = "$J=Start-Job;if(Wait-Job){Receive-Job};Remove-Job";
constexpr std::string_view kCleanUpShape = "Remove-Item;Remove-ItemProperty";

// ---------------------------------------------------------------------------------------------
// PowerShell: running a statement list.

struct PsValue {
  // kProperties holds only the key path; a value is read when ".member" is applied in Eval.
  enum class Kind { kNull, kText, kBytes, kList, kProperties, kJob } kind = Kind::kNull;
  // Bytes are kept as raw chars in text; kList keeps its items in list and leaves text empty.
  std::string text;  // kText, kBytes; kProperties: the key path
  std::vector<std::string> list;
  // An index into PsRuntime::jobs_; it is meaningful only when kind is kJob.
  int job = -1;
  // Anything but null counts as true, so a Wait-Job that timed out, which returns null, skips its
  // if block.
  bool Truthy() const { return kind != Kind::kNull; }
};

struct Job {
  std::string scriptPath;
  std::vector<std::string> arguments;
  // Set once the script has been run, whether by Wait-Job or by Remove-Job stopping it; later
  // waits reuse run.
  bool waited = false;
  ScriptRun run;
};

// Where a PowerShell path points: a key below HKLM, or a file.
struct PsPath {
  bool registry = false;
  std::string path;
};

PsPath ResolvePsPath(std::string_view p) {
  // Prefixes are tried in order, and "HKLM:\" comes before "HKLM:" so its backslash is stripped:
  // "HKLM:\SOFTWARE\X" becomes the registry path "SOFTWARE\X" after CleanPath. Any other path,
  // including other hives, is taken as a file and goes through Absolute.
  for (std::string_view prefix : {"HKLM:\\", "HKLM:", "Registry::HKEY_LOCAL_MACHINE\\",
                                  "Microsoft.PowerShell.Core\\Registry::HKEY_LOCAL_MACHINE\\"}) {
    if (p.size() >= prefix.size() && Same(p.substr(0, prefix.size()), prefix)) {
      return {true, CleanPath(p.substr(prefix.size()))};
    }
  }
  return {false, Absolute(p)};
}

// Executes a parsed statement list against the guest State. Console output accumulates in out_,
// variables are kept by folded name, and jobs by index. Failures are appended to guestErrors and
// never stop the script, so later statements still run.
class PsRuntime {
 public:
  PsRuntime(State& s, std::string& out) : s_(s), out_(out) {}

  void Run(const std::vector<PsStatement>& body) {
    for (const PsStatement& st : body) {
      switch (st.kind) {
        case PsStatement::Kind::kCommand:
          Emit(Invoke(st.command));
          break;
        case PsStatement::Kind::kIf:
          // The condition's result is used only for its truth and is then discarded.
          if (Invoke(st.command).Truthy()) Run(st.body);
          break;
        case PsStatement::Kind::kAssign: {
          PsValue v = Eval(st.value);
          // Only [byte[]] is known, compared with Same. Text and lists cannot convert, while null,
          // bytes, properties and jobs pass through. A failed cast leaves the variable unassigned,
          // so later reads of it evaluate to null.
          if (!st.cast.empty()) {
            if (!Same(st.cast, "[byte[]]")) {
              Error("Unable to find type " + st.cast + ".");
              break;
            }
            if (v.kind == PsValue::Kind::kText || v.kind == PsValue::Kind::kList) {
              Error("Cannot convert value to type \"System.Byte[]\".");
              break;
            }
          }
          vars_[Fold(st.variable)] = std::move(v);
          break;
        }
      }
    }
  }

 private:
  void Error(std::string msg) { s_.guestErrors.push_back(std::move(msg)); }

  // Output of a statement that is not assigned goes to the console.
  void Emit(const PsValue& v) {
    // Only text reaches the console; lists, bytes, properties, jobs and null print nothing, so an
    // unassigned Get-Content adds no output.
    if (v.kind == PsValue::Kind::kText) out_ += v.text + "\r\n";
  }

  PsValue Eval(const PsExpr& e) {
    PsValue v;
    switch (e.kind) {
      case PsExpr::Kind::kLiteral:
        v.kind = PsValue::Kind::kText;
        v.text = e.text;
        return v;
      case PsExpr::Kind::kVariable: {
        auto it = vars_.find(Fold(e.text));
        // An unassigned variable evaluates to null, as it does in PowerShell.
        return it == vars_.end() ? PsValue{} : it->second;
      }
      case PsExpr::Kind::kList:
        v.kind = PsValue::Kind::kList;
        // Each item contributes only its text, so a nested list or a byte value inside a list
        // loses its structure.
        for (const PsExpr& item : e.items) v.list.push_back(Eval(item).text);
        return v;
      case PsExpr::Kind::kCommand: {
        PsValue r = Invoke(*e.command);
        if (!e.member) return r;
        // A member is readable only on a Get-ItemProperty result. A failed lookup or a missing
        // value gives null, a REG_BINARY value gives bytes, and any other type gives text.
        if (r.kind != PsValue::Kind::kProperties) return PsValue{};
        const RegValue* rv = s_.FindValue(r.text, *e.member);
        if (!rv) return PsValue{};
        v.kind = rv->type == RegValue::Type::kBinary ? PsValue::Kind::kBytes : PsValue::Kind::kText;
        v.text = rv->data;
        return v;
      }
    }
    return v;
  }

  std::string Text(const PsCommand& c, std::string_view p) {
    auto it = c.params.find(std::string(p));
    // A missing parameter gives an empty string, so for example a missing -Encoding selects the
    // text path.
    return it == c.params.end() ? std::string() : Eval(it->second).text;
  }

  std::vector<std::string> Names(const PsCommand& c, std::string_view p) {
    auto it = c.params.find(std::string(p));
    if (it == c.params.end()) return {};
    PsValue v = Eval(it->second);
    // A single value becomes a one-item vector, so -Name a and -Name a,b are handled alike.
    if (v.kind == PsValue::Kind::kList) return v.list;
    return {v.text};
  }

  std::string PathParam(const PsCommand& c, bool& literal) {
    // -LiteralPath wins when both are present; literal only affects wildcard expansion in
    // GetContent.
    literal = c.Has("LiteralPath");
    return Text(c, literal ? "LiteralPath" : "Path");
  }

  PsValue Invoke(const PsCommand& c) {
    const std::string& n = c.name;
    // Exact comparisons are enough because Command stored the table's canonical spelling.
    if (n == "Get-ItemProperty") return GetItemProperty(c);
    if (n == "Set-ItemProperty") return SetItemProperty(c);
    if (n == "Remove-ItemProperty") return RemoveItemProperty(c);
    if (n == "Get-Content") return GetContent(c);
    if (n == "Set-Content") return SetContent(c);
    if (n == "Remove-Item") return RemoveItem(c);
    if (n == "Start-Job") return StartJob(c);
    if (n == "Wait-Job") return WaitJob(c);
    if (n == "Receive-Job") return ReceiveJob(c);
    if (n == "Remove-Job") return RemoveJob(c);
    return PsValue{};
  }

  PsValue GetItemProperty(const PsCommand& c) {
    bool literal = false;
    std::string given = PathParam(c, literal);
    PsPath p = ResolvePsPath(given);
    // The key must already exist, and file paths are refused; the returned value carries only the
    // key path.
    if (!p.registry || !s_.FindKey(p.path)) {
      Error("Cannot find path '" + given + "' because it does not exist.");
      return {};
    }
    PsValue v;
    v.kind = PsValue::Kind::kProperties;
    v.text = p.path;
    return v;
  }

  PsValue SetItemProperty(const PsCommand& c) {
    bool literal = false;
    std::string given = PathParam(c, literal);
    PsPath p = ResolvePsPath(given);
    // Set-ItemProperty creates no keys, so the key-creation step must already have made it.
    if (!p.registry || !s_.FindKey(p.path)) {
      Error("Cannot find path '" + given + "' because it does not exist.");
      return {};
    }
    std::string name = Text(c, "Name");
    PsValue v;
    // Without -Value, v stays null, which is stored as an empty binary value.
    if (auto it = c.params.find("Value"); it != c.params.end()) v = Eval(it->second);
    // A byte array (or a null one) becomes REG_BINARY, a text REG_SZ.
    RegValue rv;
    rv.type = v.kind == PsValue::Kind::kText ? RegValue::Type::kString : RegValue::Type::kBinary;
    rv.data = v.text;
    s_.SetValue(p.path, name, std::move(rv));
    return {};
  }

  PsValue RemoveItemProperty(const PsCommand& c) {
    bool literal = false;
    std::string given = PathParam(c, literal);
    PsPath p = ResolvePsPath(given);
    if (!p.registry || !s_.FindKey(p.path)) {
      Error("Cannot find path '" + given + "' because it does not exist.");
      return {};
    }
    // Each name is removed on its own; a missing name is an error, but the remaining names are
    // still removed.
    for (const std::string& name : Names(c, "Name")) {
      if (!s_.RemoveValue(p.path, name)) {
        Error("Property " + name + " does not exist at path HKEY_LOCAL_MACHINE\\" + p.path + ".");
      }
    }
    return {};
  }

  PsValue GetContent(const PsCommand& c) {
    bool literal = false;
    std::string given = PathParam(c, literal);
    PsPath p = ResolvePsPath(given);
    if (p.registry) {
      Error("Get-Content reads files only: '" + given + "'.");
      return {};
    }
    std::vector<std::string> matched;
    // Wildcards apply only to the last path component and only without -LiteralPath. Matching
    // files come from the parent folder in the order Children lists them, and folders are skipped.
    const bool wild = !literal && BaseName(p.path).find_first_of("*?") != std::string::npos;
    if (wild) {
      for (const std::string& child : s_.Children(ParentPath(p.path))) {
        const State::Node* node = s_.FindPath(child);
        if (node && !node->dir && Glob(BaseName(p.path), BaseName(child))) matched.push_back(child);
      }
    } else {
      const State::Node* node = s_.FindPath(p.path);
      if (!node || node->dir) {
        Error("Cannot find path '" + given + "' because it does not exist.");
        return {};
      }
      matched.push_back(p.path);
    }
    std::string data;
    // Matched files are concatenated, so two files holding "a" and "b" read as "ab". A wildcard
    // with no matches gives empty data and returns null without an error.
    for (const std::string& m : matched) data += s_.FindPath(m)->data;
    if (data.empty()) return {};  // an empty file gives no output at all
    PsValue v;
    if (Same(Text(c, "Encoding"), "Byte")) {
      v.kind = PsValue::Kind::kBytes;
      v.text = std::move(data);
    } else {
      v.kind = PsValue::Kind::kList;  // lines of text
      size_t start = 0;
      // Splits on LF and strips one trailing CR from each line: "a\r\nb\r\n" gives ["a","b"]
      // because the loop stops once start reaches the end, while "a\n\nb" gives ["a","","b"].
      while (start < data.size()) {
        size_t e = data.find('\n', start);
        std::string line =
            data.substr(start, e == std::string::npos ? std::string::npos : e - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        v.list.push_back(line);
        if (e == std::string::npos) break;
        start = e + 1;
      }
    }
    return v;
  }

  PsValue SetContent(const PsCommand& c) {
    bool literal = false;
    std::string given = PathParam(c, literal);
    PsPath p = ResolvePsPath(given);
    if (p.registry) {
      Error("Set-Content writes files only: '" + given + "'.");
      return {};
    }
    PsValue v;
    if (auto it = c.params.find("Value"); it != c.params.end()) v = Eval(it->second);
    std::string data;
    // With -Encoding Byte the bytes are written unchanged, so a value read with Get-Content
    // -Encoding Byte or taken from a binary registry value round-trips exactly.
    if (Same(Text(c, "Encoding"), "Byte")) {
      if (v.kind == PsValue::Kind::kText) {
        Error("Cannot convert value to type \"System.Byte\".");
        return {};
      }
      data = v.text;
    } else if (v.kind == PsValue::Kind::kBytes) {
      // Without -Encoding Byte each byte is written as its number on a line of its own.
      for (unsigned char b : v.text) data += std::to_string(b) + "\r\n";
    } else if (v.kind != PsValue::Kind::kNull) {
      // A text value gets a CRLF after it, while a null value writes an empty file.
      data = v.text + "\r\n";
    }
    // A failed write is reported, and the script goes on to its next statement.
    if (!s_.WriteFile(p.path, std::move(data))) {
      Error("Could not find a part of the path '" + p.path + "'.");
    }
    return {};
  }

  PsValue RemoveItem(const PsCommand& c) {
    bool literal = false;
    std::string given = PathParam(c, literal);
    PsPath p = ResolvePsPath(given);
    // Registry paths are never found here, so Remove-Item removes only files and folders; registry
    // values are removed by Remove-ItemProperty.
    const State::Node* node = p.registry ? nullptr : s_.FindPath(p.path);
    if (!node) {
      Error("Cannot find path '" + given + "' because it does not exist.");
      return {};
    }
    // A file or an empty folder is removed directly; a folder with contents needs -Recurse.
    if (node->dir && s_.HasChildren(p.path) && !c.Switch("Recurse")) {
      Error("The item at " + given + " has children and the Recurse parameter was not specified.");
      return {};
    }
    s_.RemoveTree(p.path);
    return {};
  }

  PsValue StartJob(const PsCommand& c) {
    // Script blocks are refused. The script is not run here but when Wait-Job first waits or
    // Remove-Job stops the job, so output and timing come from that call.
    if (!c.Has("FilePath")) {
      Error("Start-Job: only script files are run by the transfer channel.");
      return {};
    }
    std::string path = Absolute(Text(c, "FilePath"));
    const State::Node* node = s_.FindPath(path);
    if (!node || node->dir) {
      Error("Cannot find path '" + path + "' because it does not exist.");
      return {};
    }
    Job j;
    j.scriptPath = path;
    // A single argument or a comma list both become the job's argument vector.
    j.arguments = Names(c, "ArgumentList");
    jobs_.push_back(std::move(j));
    PsValue v;
    v.kind = PsValue::Kind::kJob;
    v.job = static_cast<int>(jobs_.size() - 1);
    return v;
  }

  Job* JobOf(const PsCommand& c) {
    auto it = c.params.find("Job");
    // A missing -Job gives null without an error, while a non-job value, such as null left by a
    // failed Start-Job, is reported.
    if (it == c.params.end()) return nullptr;
    PsValue v = Eval(it->second);
    if (v.kind != PsValue::Kind::kJob) {
      Error(c.name +
            ": Cannot validate argument on parameter 'Job'. The argument is null or empty.");
      return nullptr;
    }
    return &jobs_[static_cast<size_t>(v.job)];
  }

  PsValue WaitJob(const PsCommand& c) {
    Job* j = JobOf(c);
    if (!j) return {};
    // A large default used when -Timeout is absent; std::stoi also accepts leading digits, so
    // "30s" reads as 30.
    int timeout = 1 << 30;
    if (c.Has("Timeout")) {
      std::string t = Text(c, "Timeout");
      try {
        timeout = std::stoi(t);
      } catch (...) {
        Error("Cannot convert value \"" + t + "\" to type \"System.Int32\".");
        return {};
      }
    }
    // The script runs only on the first wait, with that wait's timeout; later waits return the
    // stored result.
    if (!j->waited) {
      j->waited = true;
      j->run = RunCollectionScript(s_, j->scriptPath, j->arguments, timeout);
    }
    // A timed-out run returns null, so an enclosing if skips its Receive-Job.
    if (j->run.timedOut) return {};
    PsValue v;
    v.kind = PsValue::Kind::kJob;
    v.job = static_cast<int>(j - jobs_.data());
    return v;
  }

  PsValue ReceiveJob(const PsCommand& c) {
    // Output reaches the console only after a wait that did not time out; a job never waited for
    // gives nothing.
    if (Job* j = JobOf(c); j && j->waited && !j->run.timedOut) out_ += j->run.output;
    return {};
  }

  PsValue RemoveJob(const PsCommand& c) {
    Job* j = JobOf(c);
    // A job removed before it was waited for is stopped: the script leaves nothing.
    if (j && !j->waited) {
      j->waited = true;
      j->run = RunCollectionScript(s_, j->scriptPath, j->arguments, 0);
    }
    return {};
  }

  State& s_;
  std::string& out_;
  std::map<std::string, PsValue> vars_;
  std::vector<Job> jobs_;
};

// ---------------------------------------------------------------------------------------------
// The programs cmd starts.

class Program {
 public:
  // Each command in a cmd chain becomes a Program during parsing, before anything runs. The exit
  // code that Run returns drives the && and || decisions in CmdCommand.
  virtual ~Program() = default;
  // Runs; returns the exit code. Console output goes to out.
  virtual int Run(State& s, std::string& out) = 0;
};

class Mkdir final : public Program {
 public:
  explicit Mkdir(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  int Run(State& s, std::string&) override {
    int rc = 0;
    // Every path is attempted; one failure sets the exit code to 1 without stopping the rest.
    for (const std::string& p : paths_) {
      if (!s.MakeFolders(Absolute(p))) {
        s.guestErrors.push_back("A subdirectory or file " + p + " already exists.");
        rc = 1;
      }
    }
    return rc;
  }

 private:
  std::vector<std::string> paths_;
};

class Icacls final : public Program {
 public:
  struct Grant {
    std::string account;
    bool inherits = false;  // (OI)(CI): children get it too
  };

  // The first argument is the path. /inheritance:r, d or e keeps only its final letter, /q, /c and
  // /t are accepted and ignored, and any other option is refused.
  static Result<std::unique_ptr<Program>> Parse(const std::vector<std::string>& args) {
    auto p = std::make_unique<Icacls>();
    if (args.empty()) return NewError("icacls needs a path");
    p->path_ = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (Same(a, "/inheritance:r") || Same(a, "/inheritance:d") || Same(a, "/inheritance:e")) {
        p->inheritance_ = static_cast<char>(std::tolower(static_cast<unsigned char>(a.back())));
      } else if (Same(a, "/grant") || Same(a, "/grant:r")) {
        p->replace_ = Same(a, "/grant:r");
        size_t start = i + 1;
        // A /grant takes every following argument that contains a colon and does not start with
        // "/", so "/grant BA:F SY:F" yields two grants.
        while (i + 1 < args.size() && args[i + 1].find(':') != std::string::npos &&
               args[i + 1][0] != '/') {
          const std::string& g = args[++i];
          // The last colon splits account from rights, so "BUILTIN\Administrators:(OI)(CI)F" gives
          // the account "BUILTIN\Administrators" and the rights "(OI)(CI)F".
          size_t colon = g.rfind(':');
          std::string who = g.substr(0, colon), perm = g.substr(colon + 1);
          auto account = AccountOf(who);
          if (!account) return Errorf("icacls: no mapping for the account %q", who);
          std::string rest = Fold(perm);
          const bool oi = rest.find("(OI)") != std::string::npos;
          const bool ci = rest.find("(CI)") != std::string::npos;
          // Inheritance flags are removed and one surrounding pair of parentheses is dropped:
          // "(OI)(CI)(RX)" becomes "(RX)" and then "RX", one of the five accepted rights.
          for (std::string_view flag : {"(OI)", "(CI)", "(IO)", "(NP)", "(I)"}) {
            for (size_t at; (at = rest.find(flag)) != std::string::npos;)
              rest.erase(at, flag.size());
          }
          if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')')
            rest = rest.substr(1, rest.size() - 2);
          if (rest != "F" && rest != "M" && rest != "RX" && rest != "R" && rest != "W") {
            return Errorf("icacls: invalid permission %q", perm);
          }
          // A grant counts as inheriting only when both (OI) and (CI) were given.
          p->grants_.push_back({*account, oi && ci});
        }
        // If the loop took no argument, i is still start - 1, which means /grant was followed by
        // no grant.
        if (i + 1 == start) return NewError("icacls: /grant needs an account");
      } else if (Same(a, "/q") || Same(a, "/c") || Same(a, "/t")) {
        continue;
      } else {
        return Errorf("icacls: unknown option %q", a);
      }
    }
    return std::unique_ptr<Program>(std::move(p));
  }

  int Run(State& s, std::string& out) override {
    std::string path = Absolute(path_);
    State::Node* node = s.FindPath(path);
    // A missing path gives exit code 2, which skips any later && command in the chain, together
    // with icacls' summary line.
    if (!node) {
      s.guestErrors.push_back(path_ + ": The system cannot find the file specified.");
      out += "Successfully processed 0 files; Failed processing 1 files\r\n";
      return 2;
    }
    // /inheritance:r drops the inherited entries; this guest's folders hold inherited
    // entries only until icacls grants explicit ones, so the new list is what was granted.
    Access access = inheritance_ == 'r' ? Access{} : node->access;
    // Granted accounts are appended in order, skipping any the list already holds, so granting the
    // same account twice leaves one entry.
    for (const Grant& g : grants_) {
      if (std::find(access.begin(), access.end(), g.account) == access.end()) {
        access.push_back(g.account);
      }
    }
    node->access = access;
    out += "processed file: " + path_ +
           "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n";
    return 0;
  }

 private:
  std::string path_;
  char inheritance_ = 0;
  bool replace_ = false;
  std::vector<Grant> grants_;
};

// Creates the volatile transfer key as the key-creation script's RegCreateKeyEx does.
class CreateKeyScript final : public Program {
 public:
  static Result<std::unique_ptr<Program>> Parse(const std::string& script) {
    // All three markers are searched for without case; any other encoded command is refused.
    if (!Contains(script, "Add-Type") || !Contains(script, "RegCreateKeyEx") ||
        !Contains(script, "CreateVolatileKey(")) {
      return NewError("the encoded command is not the key-creation script");
    }
    auto p = std::make_unique<CreateKeyScript>();
    // The sub-key passed to CreateVolatileKey at its call.
    size_t call = Fold(script).rfind("::CREATEVOLATILEKEY(");
    if (call == std::string::npos)
      return NewError("the key-creation script never calls CreateVolatileKey");
    size_t q1 = script.find('\'', call);
    size_t q2 = q1 == std::string::npos ? q1 : script.find('\'', q1 + 1);
    if (q2 == std::string::npos) return NewError("the key-creation script names no key");
    p->key_ = script.substr(q1 + 1, q2 - q1 - 1);
    // REG_OPTION_VOLATILE is the option argument 1 of RegCreateKeyEx.
    size_t create = Fold(script).find("REGCREATEKEYEX(HKEY_LOCAL_MACHINE");
    if (create == std::string::npos)
      return NewError("the key-creation script does not create under HKEY_LOCAL_MACHINE");
    // Takes the call's text up to the first ")" and splits it on commas. For example,
    // "RegCreateKeyEx(HKEY_LOCAL_MACHINE, sub, 0, null, 1, access, ..." gives "1" at index 4, and
    // at least six arguments are required.
    std::string callText = script.substr(create, script.find(')', create) - create);
    std::vector<std::string> callArgs;
    for (size_t at = callText.find('(') + 1;;) {
      size_t comma = callText.find(',', at);
      callArgs.push_back(
          Trim(callText.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    if (callArgs.size() < 6 || callArgs[4] != "1") {
      return NewError("the key-creation script does not create a volatile key (option 1)");
    }
    // A protected DACL in SDDL ("D:P(A;;KA;;;BA)...") sets the key's access.
    size_t sddl = script.find("D:P(");
    if (sddl == std::string::npos) sddl = script.find("D:(");
    if (sddl != std::string::npos) {
      p->protected_ = script.compare(sddl, 3, "D:P") == 0;
      // ACEs are read while parentheses follow one another directly, so "(A;;KA;;;BA)(A;;KA;;;SY)"
      // gives two entries.
      for (size_t at = script.find('(', sddl);
           at != std::string::npos && at < script.size() && script[at] == '(';) {
        size_t close = script.find(')', at);
        if (close == std::string::npos) break;
        std::string ace = script.substr(at + 1, close - at - 1);
        // Only allow ACEs are used; the trustee is the last field, so "BA" maps to Administrators,
        // and an unknown SID is kept as written.
        if (ace.rfind("A;", 0) == 0) {
          std::string sid = ace.substr(ace.rfind(';') + 1);
          auto account = AccountOf(sid);
          p->access_.push_back(account ? *account : sid);
        }
        at = close + 1;
      }
      p->hasDescriptor_ = true;
    }
    return std::unique_ptr<Program>(std::move(p));
  }

  int Run(State& s, std::string&) override {
    const State::Key* parent = s.FindKey("SOFTWARE");
    // The new key starts from the access of the SOFTWARE key, or from an empty list when that key
    // is absent.
    Access access = parent ? parent->access : Access{};
    if (hasDescriptor_) {
      Access explicitAccess = access_;
      // A protected DACL yields exactly its ACE accounts; an unprotected one adds the parent's
      // accounts that are not already listed, after the explicit ones.
      if (!protected_) {
        for (const std::string& a : access) {
          if (std::find(explicitAccess.begin(), explicitAccess.end(), a) == explicitAccess.end()) {
            explicitAccess.push_back(a);
          }
        }
      }
      access = explicitAccess;
    }
    s.EnsureKey(key_, true, access);
    return 0;
  }

 private:
  std::string key_;
  bool hasDescriptor_ = false;
  bool protected_ = false;
  Access access_;
};

class PowerShellScript final : public Program {
 public:
  explicit PowerShellScript(std::vector<PsStatement> body) : body_(std::move(body)) {}
  int Run(State& s, std::string& out) override {
    PsRuntime rt(s, out);
    rt.Run(body_);
    // Always reports exit code 0 and leaves failures in guestErrors, so an && after a PowerShell
    // command always runs.
    return 0;
  }
  const std::vector<PsStatement>& Body() const { return body_; }

 private:
  std::vector<PsStatement> body_;
};

struct PowerShellCall {
  // ParseSegment moves this out into the Segment, while encoded and shape stay behind for
  // Classify.
  std::unique_ptr<Program> program;
  bool encoded = false;
  // Empty for -EncodedCommand, which Classify identifies by encoded instead.
  std::string shape;  // the statement shape of a -Command script
  std::vector<PsStatement> statements;
};

Result<PowerShellCall> ParsePowerShell(const std::vector<std::string>& argv) {
  PowerShellCall call;
  // argv[0] is the program itself, so options start at index 1.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) {
      return Errorf(
          "Powershell: unexpected argument %q (the channel passes -Command or -EncodedCommand)", a);
    }
    std::string p = Fold(a.substr(1));
    // prefixOf accepts an abbreviation at least min characters long that does not exceed the full
    // name, so "-enc" means EncodedCommand and "-ex" means ExecutionPolicy.
    auto prefixOf = [&](std::string_view full, size_t min) {
      return p.size() >= min && p.size() <= full.size() && full.substr(0, p.size()) == p;
    };
    if (p == "EC" || prefixOf("ENCODEDCOMMAND", 1)) {
      if (i + 1 >= argv.size()) return NewError("Powershell: -EncodedCommand needs a value");
      auto bytes = Base64Decode(argv[++i]);
      if (!bytes) return Errorf("Powershell: -EncodedCommand is not base64: %v", bytes.error());
      // UTF-16LE text needs an even number of bytes.
      if (bytes->size() % 2) return NewError("Powershell: -EncodedCommand is not UTF-16LE text");
      std::string text = Utf16LEToUtf8(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      // The only encoded command accepted is the key-creation script.
      auto prog = CreateKeyScript::Parse(text);
      if (!prog) return prog.error();
      call.program = std::move(*prog);
      call.encoded = true;
      // Nothing may follow the encoded value.
      if (i + 1 != argv.size()) return NewError("Powershell: arguments after -EncodedCommand");
      return call;
    }
    // The policy value is only checked against the known names; it has no effect on what runs.
    if (p == "EP" || prefixOf("EXECUTIONPOLICY", 2)) {
      if (i + 1 >= argv.size()) return NewError("Powershell: -ExecutionPolicy needs a value");
      const std::string& v = argv[++i];
      bool known = false;
      for (std::string_view k : {"Bypass", "Unrestricted", "RemoteSigned", "AllSigned",
                                 "Restricted", "Default", "Undefined"}) {
        known = known || Same(k, v);
      }
      if (!known) return Errorf("Powershell: unknown execution policy %q", v);
      continue;
    }
    if (prefixOf("NOPROFILE", 3) || prefixOf("NONINTERACTIVE", 4) || prefixOf("NOLOGO", 3))
      continue;
    if (prefixOf("COMMAND", 1)) {
      std::string script;
      // Everything after -Command is joined with single spaces into the script text, so any later
      // argument becomes part of the script rather than an option.
      for (size_t j = i + 1; j < argv.size(); ++j) script += (j > i + 1 ? " " : "") + argv[j];
      auto toks = Tokenize(script);
      if (!toks) return Errorf("Powershell -Command: %v", toks.error());
      auto body = PsParser(std::move(*toks)).Script();
      if (!body) return Errorf("Powershell -Command: %v", body.error());
      call.shape = Signature(*body);
      call.program = std::make_unique<PowerShellScript>(std::move(*body));
      return call;
    }
    return Errorf("Powershell: unknown parameter %q", a);
  }
  return NewError("Powershell: neither -Command nor -EncodedCommand");
}

// ---------------------------------------------------------------------------------------------
// cmd.exe

struct Segment {
  // The first segment's op is always empty.
  std::string op;  // how it joins the one before: "", "&", "&&", "||"
  std::string text;
  std::string redirect;  // stdout target
  bool append = false;
  std::unique_ptr<Program> program;
  std::string programName;  // MKDIR, ICACLS, POWERSHELL
  // Holds shape and encoded after the program has been moved into program, which Classify reads
  // for PowerShell segments.
  PowerShellCall ps;
};

// Splits a cmd command line into its commands; quotes protect & | > < and ^.
Result<std::vector<Segment>> SplitCmd(std::string_view s) {
  // Starts with one segment, so the result is never empty, and Classify can read its first
  // segment.
  std::vector<Segment> out(1);
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    Segment& cur = out.back();
    // Quotes are kept in the text because SplitArgv later uses them to group arguments.
    if (c == '"') {
      quoted = !quoted;
      cur.text += c;
      continue;
    }
    if (quoted) {
      cur.text += c;
      continue;
    }
    // Outside quotes "^" passes the next character through literally, so "^&" does not split the
    // chain; a final "^" is dropped.
    if (c == '^') {
      if (i + 1 < s.size()) cur.text += s[++i];
      continue;
    }
    // "&", "&&" and "||" each start a new segment that records how it joins the one before; a
    // single "|" is refused.
    if (c == '&' || c == '|') {
      std::string op(1, c);
      if (i + 1 < s.size() && s[i + 1] == c) op += s[++i];
      if (op == "|") return NewError("cmd: pipes are not used by the transfer channel");
      out.emplace_back().op = op;
      continue;
    }
    if (c == '<') return NewError("cmd: input redirection is not used by the transfer channel");
    if (c == '>') {
      // A "1" or "2" standing alone before ">" is a handle number: "1>" is treated as ">", "2>" is
      // refused, and in "a1>x" the digit stays part of the text.
      if (!cur.text.empty() && (cur.text.back() == '2' || cur.text.back() == '1') &&
          (cur.text.size() == 1 || IsSpace(cur.text[cur.text.size() - 2]))) {
        if (cur.text.back() == '2') return NewError("cmd: 2> is not used by the transfer channel");
        cur.text.pop_back();
      }
      if (!cur.redirect.empty()) return NewError("cmd: two redirections of one command");
      // ">>" keeps the target's content, while ">" replaces it.
      cur.append = i + 1 < s.size() && s[i + 1] == '>';
      if (cur.append) ++i;
      size_t j = i + 1;
      while (j < s.size() && IsSpace(s[j])) ++j;
      std::string target;
      bool q = false;
      // The target runs to a blank, "&", "|" or ">" outside quotes, with the quotes removed, so >
      // "C:\a b.txt" gives C:\a b.txt.
      while (j < s.size() && (q || (!IsSpace(s[j]) && s[j] != '&' && s[j] != '|' && s[j] != '>'))) {
        if (s[j] == '"')
          q = !q;
        else
          target += s[j];
        ++j;
      }
      if (target.empty()) return NewError("cmd: a redirection without a file");
      cur.redirect = target;
      // Positions i on the target's last character so that the loop's increment lands on the
      // terminator.
      i = j - 1;
      continue;
    }
    // Parentheses are refused only at the start of a command, so "a(b)" further on stays ordinary
    // text.
    if ((c == '(' || c == ')') && Trim(cur.text).empty()) {
      return NewError("cmd: command blocks are not used by the transfer channel");
    }
    cur.text += c;
  }
  for (Segment& seg : out) {
    seg.text = Trim(seg.text);
    // Catches empty chain members such as "a && && b" or a trailing "&".
    if (seg.text.empty()) return NewError("cmd: an empty command in the chain");
  }
  return out;
}

std::string ProgramName(const std::string& word) {
  // The base name is folded and a trailing ".EXE" dropped, so a full path to icacls.exe and a bare
  // icacls compare equal to the names tested in ParseSegment.
  std::string name = Fold(BaseName(CleanPath(word)));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".EXE") == 0)
    name.resize(name.size() - 4);
  return name;
}

Status ParseSegment(Segment& seg) {
  // SplitCmd has already rejected empty segment text, so argv holds at least one element.
  std::vector<std::string> argv = SplitArgv(seg.text);
  seg.programName = ProgramName(argv[0]);
  if (seg.programName == "MKDIR" || seg.programName == "MD") {
    std::vector<std::string> paths(argv.begin() + 1, argv.end());
    if (paths.empty()) return NewError("mkdir: no folder named");
    seg.program = std::make_unique<Mkdir>(std::move(paths));
    return {};
  }
  if (seg.programName == "ICACLS") {
    auto p = Icacls::Parse(std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (!p) return p.error();
    seg.program = std::move(*p);
    return {};
  }
  if (seg.programName == "POWERSHELL") {
    auto call = ParsePowerShell(argv);
    if (!call) return call.error();
    seg.ps = std::move(*call);
    // The program is moved out, leaving ps holding only its shape and encoded flag.
    seg.program = std::move(seg.ps.program);
    return {};
  }
  return Errorf(
      "'%s' is not recognized as an internal or external command, operable program or batch file.",
      argv[0]);
}

class CmdCommand final : public ParsedCommand {
 public:
  CmdCommand(Step step, std::vector<Segment> segments)
      : step_(step), segments_(std::move(segments)) {}
  Step step() const override { return step_; }

  // Runs the chain in order. A command joined by && is skipped after a nonzero code, and one
  // joined by || is skipped after zero. A skipped command leaves rc unchanged, so if the first of
  // "a && b && c" fails, both later commands are skipped.
  void Run(State& s) override {
    int rc = 0;
    for (size_t i = 0; i < segments_.size(); ++i) {
      Segment& seg = segments_[i];
      if (i > 0 && ((seg.op == "&&" && rc != 0) || (seg.op == "||" && rc == 0))) continue;
      std::string out;
      std::string target;
      if (!seg.redirect.empty()) {
        // cmd opens the file before it starts the program.
        target = Absolute(seg.redirect);
        const State::Node* existing = s.FindPath(target);
        std::string keep =
            seg.append && existing && !existing->dir ? existing->data : std::string();
        // The target is created or truncated before the program runs; with >> its old content is
        // kept. When the folder cannot be written, the program does not run and the code is 1.
        if (!s.WriteFile(target, keep)) {
          s.guestErrors.push_back("The system cannot find the path specified.");
          rc = 1;
          continue;
        }
        out = keep;
      }
      rc = seg.program->Run(s, out);
      // The whole accumulated output, including any appended content, is written back after the
      // program finishes.
      if (!target.empty()) s.WriteFile(target, out);
    }
  }

 private:
  Step step_;
  std::vector<Segment> segments_;
};

class DirectPowerShell final : public ParsedCommand {
 public:
  explicit DirectPowerShell(std::unique_ptr<Program> p) : p_(std::move(p)) {}
  // Only the key-creation command can reach here, as ParseCommandLine requires an encoded call,
  // and its console output is discarded.
  Step step() const override { return Step::kCreateKey; }
  void Run(State& s) override {
    std::string out;
    p_->Run(s, out);
  }

 private:
  std::unique_ptr<Program> p_;
};

// Which step a parsed cmd chain is; an error when it is none of them.
Result<Step> Classify(const std::vector<Segment>& segs) {
  auto shape = [&](size_t i) { return segs[i].ps.shape; };
  auto isPs = [&](size_t i) { return segs[i].programName == "POWERSHELL"; };
  // A make-folder chain starts with mkdir or md, joins every command with &&, has only icacls
  // commands in between, and ends with the encoded key-creation command.
  if (segs[0].programName == "MKDIR" || segs[0].programName == "MD") {
    if (!isPs(segs.size() - 1) || !segs.back().ps.encoded) {
      return NewError("make-folder: the chain must end with the key-creation command");
    }
    for (size_t i = 0; i < segs.size(); ++i) {
      if (i > 0 && segs[i].op != "&&")
        return NewError("make-folder: the commands must be joined by &&");
      if (i > 0 && i + 1 < segs.size() && segs[i].programName != "ICACLS") {
        return NewError("make-folder: only icacls may come between mkdir and the key command");
      }
    }
    return Step::kMakeFolder;
  }
  // A single PowerShell command without redirection is one of the registry-to-file,
  // result-to-registry or clean-up steps, chosen by its shape.
  if (segs.size() == 1 && isPs(0) && segs[0].redirect.empty()) {
    if (shape(0) == kRegistryToFileShape) return Step::kRegistryToFile;
    if (shape(0) == kFileToRegistryShape) return Step::kResultToRegistry;
    if (shape(0) == kCleanUpShape) return Step::kCleanUp;
  }
  // The run step is the job script with its output redirected, optionally followed through "&" by
  // an unredirected file-to-registry script, so the result is stored even when the job fails.
  if (isPs(0) && shape(0) == kJobShape && !segs[0].redirect.empty()) {
    if (segs.size() == 1) return Step::kRun;
    if (segs.size() == 2 && segs[1].op == "&" && isPs(1) && shape(1) == kFileToRegistryShape &&
        segs[1].redirect.empty()) {
      return Step::kRun;
    }
  }
  std::string shapes;
  // The error lists each segment's program and shape, such as "POWERSHELL {Remove-Item}", to show
  // how the chain differs from every step.
  for (const Segment& s : segs) {
    shapes += (shapes.empty() ? "" : " | ") + s.programName +
              (s.ps.shape.empty() ? "" : " {" + s.ps.shape + "}");
  }
  return Errorf("the command is none of the transfer channel's steps (%s)", shapes);
}

}  // namespace

Result<std::unique_ptr<ParsedCommand>> ParseCommandLine(const std::string& line) {
  // The whole line is parsed and classified before anything runs, so a refused command leaves the
  // guest State untouched.
  std::vector<std::string> argv = SplitArgv(line);
  if (argv.empty()) return NewError("an empty command line");
  const std::string program = ProgramName(argv[0]);
  if (program == "POWERSHELL") {
    auto call = ParsePowerShell(argv);
    if (!call) return call.error();
    // Started directly, PowerShell may only run the encoded key-creation command.
    if (!call->encoded) return NewError("Powershell alone only runs the key-creation command");
    return std::unique_ptr<ParsedCommand>(
        std::make_unique<DirectPowerShell>(std::move(call->program)));
  }
  if (program != "CMD") return Errorf("the guest only starts cmd and Powershell, not %q", argv[0]);
  // cmd's switches, then /c and the command line.
  size_t i = line.find_first_not_of(" \t");
  i = line.find_first_of(" \t", i);
  bool haveC = false;
  while (i != std::string::npos) {
    i = line.find_first_not_of(" \t", i);
    if (i == std::string::npos || line[i] != '/') break;
    size_t e = line.find_first_of(" \t", i);
    std::string sw = Fold(line.substr(i, e == std::string::npos ? std::string::npos : e - i));
    i = e;
    if (sw == "/C") {
      haveC = true;
      break;
    }
    if (sw != "/Q" && sw != "/D") return Errorf("cmd: unexpected switch %q", sw);
  }
  if (!haveC) return NewError("cmd: the command line has no /c");
  std::string rest = i == std::string::npos ? std::string() : Trim(line.substr(i));
  // cmd's quote rule for /c: a leading quote and the last quote on the line are dropped (the
  // exception, a quoted program name alone, does not arise here).
  if (!rest.empty() && rest[0] == '"') {
    size_t last = rest.rfind('"');
    if (last == 0) {
      rest = rest.substr(1);
    } else {
      rest = rest.substr(1, last - 1) + rest.substr(last + 1);
    }
  }
  auto segs = SplitCmd(rest);
  if (!segs) return segs.error();
  // Every segment is parsed before classification, so a bad command anywhere refuses the whole
  // line.
  for (Segment& seg : *segs) {
    if (auto st = ParseSegment(seg); !st) return st.error();
  }
  auto step = Classify(*segs);
  if (!step) return step.error();
  return std::unique_ptr<ParsedCommand>(std::make_unique<CmdCommand>(*step, std::move(*segs)));
}

}  // namespace kavet::wmi::testing::internal
