/*
 * Exercises syntax::Parse on Bash source: a broad set of complete scripts must parse, and
 * incomplete or malformed ones must fail. Deeply nested input must be refused with a depth error.
 * A few parsed trees are inspected node by node to pin down the shapes the comparison relies on.
 * Every call passes a name ("template.sh" or "t"), and the expected error message shows that this
 * name prefixes the reported location.
 */
#include <gtest/gtest.h>

#include <string>

#include "shellformat/syntax.h"

namespace kavet::shellformat::syntax {
namespace {

// Complete scripts over every construct the formatter compares.
TEST(BashParser, AcceptsCompleteScripts) {
  // Each entry covers one family of constructs: the empty script, a lone comment, redirections,
  // here-documents, compound commands, declarations, arithmetic and every form of parameter
  // expansion. Adjacent string literals concatenate, so the long expansion entry is one script.
  const char* scripts[] = {
      "",
      "# only a comment",
      "ls -la /tmp",
      "! true",
      "a=1 b+=2 env",
      "arr=(1 2 [3]=4 # c\n 5)",
      "x[1]=y",
      "echo a; echo b & wait",
      "a && b || c | d |& e",
      "cat <in >out 2>&1 >>log 3<>rw &>all &>>all2 {fd}>x >|f <&0 >&-",
      "cat <<EOF\nhello $x `date`\nEOF\n",
      "cat <<-'EOF'\n\tliteral $x\n\tEOF\necho after",
      "cat <<<\"here string\"",
      "(cd /tmp && ls)",
      "{ echo a; echo b; } > out",
      "if a; then b; elif c; then d; else e; fi",
      "while read -r l; do echo \"$l\"; done < f",
      "until false; do break; done",
      "for f in a b c; do echo $f; done",
      "for f; do :; done",
      "for ((i = 0; i < 3; i++)); do echo $i; done",
      "select x in a b; do break; done",
      "case $x in a|b) one;; (c) two;& *) three;;& esac",
      "case x in esac",
      "f() { echo; }",
      "function g { echo; }",
      "function h() ( echo )",
      "[[ -f x && ( $a == b* || ! -d y ) ]]",
      "[[ $x =~ ^(a|b)+$ ]]",
      "(( a = 1 + 2 * 3 ** 2, b = a > 1 ? a : -a, c++ ))",
      "declare -a arr=(1 2); local x; export A=1 B; readonly C; typeset D; nameref E",
      "let a=1 b++ 'c=2'",
      "time ls | wc -l",
      "time",
      "coproc cat; coproc NAME { cat; }",
      "echo 'sq' \"dq $x ${y} $(z) `w`\" $'ansi\\'s' $\"loc\"",
      "echo ${#x} ${!x} ${!pre*} ${x[@]} ${x[1+1]} ${x:1:2} ${x: -1} ${x:-a b} ${x:=d} ${x:?e} "
      "${x:+f} ${x-g} ${x#p} ${x##p} ${x%s} ${x%%s} ${x/a/b} ${x//a/b} ${x^} ${x^^} ${x,} ${x,,} "
      "${x@Q} $1 $@ $* $# $? $$ $! $- ${10}",
      "echo $((1 + $x)) $[2 * 3] <(ls) >(cat) @(a|b) ?(a) *(b) +(c) !(d) {a,b} {1..3} {a..z..2}",
      "echo a\\\nb",
      "echo \"a\\\nb\"",
      "echo a#b; echo c # trailing",
  };
  // gtest evaluates the streamed message only when the expectation fails, so r.error() is called
  // only on a failed result, and the printed script identifies the entry that broke.
  for (const char* s : scripts) {
    auto r = Parse(s, "template.sh");
    EXPECT_TRUE(r.has_value()) << s << "\n" << r.error().Message();
  }
}

// Each entry leaves a quote, substitution, bracket, compound command, here-document or operator
// unfinished, or puts a token where the grammar does not allow it, such as a double negation, an
// empty test or an array assignment before a command name.
TEST(BashParser, RefusesIncompleteScripts) {
  const char* scripts[] = {
      "echo 'open",
      "echo \"open",
      "echo `open",
      "echo $(open",
      "echo $((1 + 2)",
      "echo ${x",
      "echo ${}",
      "echo ${x:1",
      "(echo",
      "echo )",
      "{ echo; ",
      "{ }",
      "if true; then echo",
      "if true; fi",
      "then",
      "while true; do echo",
      "for 1 in a; do :; done",
      "case x in a) echo",
      "f() ",
      "echo a && ",
      "echo a |",
      "!",
      "! ! true",
      "; echo",
      "echo a;;",
      "echo a (b)",
      "[[ ]]",
      "[[ -f x",
      "(( 1 + ))",
      "cat <<EOF\nno end",
      "cat <",
      "let",
      "a=(1 2",
      "x=1 arr=(1) cmd",
      "echo \xff",
  };
  for (const char* s : scripts) {
    auto r = Parse(s, "template.sh");
    EXPECT_FALSE(r.has_value()) << "accepted: " << s;
  }
  // The message has the form file:line:column: text; column 6 is the opening quote of echo 'x,
  // counting e, c, h, o and the space as columns 1 to 5.
  auto r = Parse("echo 'x", "template.sh");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "template.sh:1:6: reached end of input without closing quote '");
}

// Each input nests far past the cap and must be refused, whether the nesting comes from
// parentheses, command substitutions or quotes.
TEST(BashParser, NestingIsCapped) {
  EXPECT_FALSE(Parse(std::string(100000, '('), "t").has_value());
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "$(";
  EXPECT_FALSE(Parse("echo " + deep, "t").has_value());
  EXPECT_FALSE(Parse("echo " + std::string(99999, '"'), "t").has_value());
  // Chains of constructs that nest without brackets.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each repeated prefix wraps the rest in one more node: a function whose body is another
  // declaration, a timed time, a coprocess of a coprocess, nested parentheses or unary minus in
  // arithmetic, repeated test negation, and a default-value expansion whose word opens another.
  EXPECT_FALSE(Parse(repeat("f() ", 100000) + "{ x; }", "t").has_value());
  EXPECT_FALSE(Parse(repeat("time ", 100000) + "x", "t").has_value());
  EXPECT_FALSE(Parse(repeat("coproc ", 100000) + "x", "t").has_value());
  EXPECT_FALSE(Parse("echo $((" + repeat("(", 100000) + "1))", "t").has_value());
  EXPECT_FALSE(Parse("echo $((" + repeat("-", 100000) + "1))", "t").has_value());
  EXPECT_FALSE(Parse("[[ " + repeat("! ", 100000) + "a ]]", "t").has_value());
  EXPECT_FALSE(Parse("echo " + repeat("${x:-", 100000), "t").has_value());
  // 5000 && operators build a chain of binary nodes, so depth grows with length even without
  // brackets; the message is checked so that a depth refusal is told apart from a syntax error.
  std::string chain = "true";
  for (int i = 0; i < 5000; ++i) chain += " && true";
  auto r = Parse(chain, "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("nesting too deep"), std::string::npos);
  // Within the cap, deep trees parse.
  std::string ok;
  for (int i = 0; i < 150; ++i) ok += "( ";
  ok += "true";
  for (int i = 0; i < 150; ++i) ok += " )";
  EXPECT_TRUE(Parse(ok, "t").has_value());
}

// The shapes the comparison relies on.
TEST(BashParser, TreeShape) {
  // One statement: a negated call with a redirect, joined by && to d, carrying the trailing
  // comment, followed by a final comment that lands in the script's last list.
  auto r = Parse("! a \"b $c\" 2>/dev/null && d # note\n# end", "t");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Script& s = **r;
  ASSERT_EQ(s.stmts.size(), 1u);
  ASSERT_EQ(s.last.size(), 1u);
  // Comment text keeps the space after '#' but not the '#' itself.
  EXPECT_EQ(s.last[0].text, " end");
  const Stmt* top = s.stmts[0];
  ASSERT_EQ(top->comments.size(), 1u);
  EXPECT_EQ(top->comments[0].text, " note");
  ASSERT_EQ(top->cmd->kind, CmdKind::kBinary);
  const auto* bin = static_cast<const BinaryCmd*>(top->cmd);
  EXPECT_EQ(bin->op, "&&");
  // Negation and redirections belong to the left Stmt of the binary node, not to the call inside
  // it.
  EXPECT_TRUE(bin->x->negated);
  ASSERT_EQ(bin->x->redirs.size(), 1u);
  EXPECT_EQ(bin->x->redirs[0]->op, ">");
  // The descriptor number of 2>/dev/null is held as its own Lit, and the operator is stored as
  // plain '>'.
  EXPECT_EQ(bin->x->redirs[0]->n->value, "2");
  const auto* call = static_cast<const CallExpr*>(bin->x->cmd);
  ASSERT_EQ(call->args.size(), 2u);
  const Word* w = call->args[1];
  ASSERT_EQ(w->parts.size(), 1u);
  // The double-quoted argument is a single part whose inner parts split into the literal "b " and
  // the short-form $c expansion.
  ASSERT_EQ(w->parts[0]->kind, PartKind::kDblQuoted);
  const auto* dq = static_cast<const DblQuoted*>(w->parts[0]);
  ASSERT_EQ(dq->parts.size(), 2u);
  EXPECT_EQ(static_cast<const LitPart*>(dq->parts[0])->value, "b ");
  EXPECT_EQ(dq->parts[1]->kind, PartKind::kParamExp);
  EXPECT_TRUE(static_cast<const ParamExp*>(dq->parts[1])->short_form);

  // Brace expansion splits a literal; escapes and line continuations stay as written.
  auto b = Parse("echo pre{a,b{c,d}}post x\\*\\\ny", "t");
  ASSERT_TRUE(b.has_value());
  const auto* echo = static_cast<const CallExpr*>((*b)->stmts[0]->cmd);
  const Word* braces = echo->args[1];
  ASSERT_EQ(braces->parts.size(), 3u);
  ASSERT_EQ(braces->parts[1]->kind, PartKind::kBraceExp);
  const auto* be = static_cast<const BraceExp*>(braces->parts[1]);
  ASSERT_EQ(be->elems.size(), 2u);
  EXPECT_EQ(be->elems[1]->parts[1]->kind, PartKind::kBraceExp);
  // The C++ literal x\\*\\\ny is x, backslash, star, backslash, newline, y; the expected value
  // x\\*y keeps the escaped star and drops the backslash-newline pair.
  EXPECT_EQ(static_cast<const LitPart*>(echo->args[2]->parts[0])->value, "x\\*y");
}

}  // namespace
}  // namespace kavet::shellformat::syntax
