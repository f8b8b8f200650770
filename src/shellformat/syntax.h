// A Bash syntax tree and its hand-written parser, for the injection-safe shell formatter: it
// only needs to know whether a text is one complete script and what shape it has, so nodes keep
// the attributes the formatter compares and no source positions. Literal texts are kept as
// written (backslashes included, line continuations removed). Comments are nodes.
// Ownership: every node lives in the Script's arena and dies with it. Parse is reentrant.
#pragma once

#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavet::shellformat::syntax {

// Nesting deeper than this (parentheses, substitutions, compound commands, operator chains) is a
// parse error, so hostile input cannot exhaust the stack of the parser or of the comparison.
inline constexpr int kMaxNestingDepth = 1000;

template <class T>
using List = std::pmr::vector<T>;

struct Comment {
  std::string_view text;  // after the "#"
};

struct Stmt;
struct Word;
struct WordPart;
struct ArithmExpr;
struct TestExpr;
struct Command;

using StmtList = List<Stmt*>;
using CommentList = List<Comment>;

// Text of an operator: compared by value, so operators are kept as their spelling.
using Op = std::string_view;

struct Lit {
  std::string_view value;
};

struct Redirect {
  Op op;             // "<", ">", ">>", "<&", ">&", ">|", "<>", "<<", "<<-", "<<<", "&>", "&>>"
  Lit* n = nullptr;  // "2>" or "{fd}>"
  Word* word = nullptr;
  Word* hdoc = nullptr;  // here-document body
};

struct Stmt {
  explicit Stmt(std::pmr::memory_resource* m) : comments(m), redirs(m) {}
  CommentList comments;
  Command* cmd = nullptr;
  bool negated = false;
  bool background = false;
  bool coprocess = false;  // never set in Bash, where "|&" is a pipe
  List<Redirect*> redirs;
};

// ---- word parts ----

enum class PartKind {
  kLit,
  kSglQuoted,
  kDblQuoted,
  kParamExp,
  kCmdSubst,
  kArithmExp,
  kProcSubst,
  kExtGlob,
  kBraceExp
};

struct WordPart {
  explicit WordPart(PartKind k) : kind(k) {}
  PartKind kind;
};

struct Word {
  explicit Word(std::pmr::memory_resource* m) : parts(m) {}
  List<WordPart*> parts;
};

struct LitPart : WordPart {
  LitPart() : WordPart(PartKind::kLit) {}
  std::string_view value;
};

struct SglQuoted : WordPart {
  SglQuoted() : WordPart(PartKind::kSglQuoted) {}
  bool dollar = false;
  std::string_view value;
};

struct DblQuoted : WordPart {
  explicit DblQuoted(std::pmr::memory_resource* m) : WordPart(PartKind::kDblQuoted), parts(m) {}
  bool dollar = false;
  List<WordPart*> parts;
};

struct Slice {
  ArithmExpr* offset = nullptr;
  ArithmExpr* length = nullptr;
};

struct Replace {
  bool all = false;
  Word* orig = nullptr;
  Word* with = nullptr;
};

struct Expansion {
  Op op;
  Word* word = nullptr;
};

struct ParamExp : WordPart {
  ParamExp() : WordPart(PartKind::kParamExp) {}
  bool short_form = false;  // $a
  bool excl = false;        // ${!a}
  bool length = false;      // ${#a}
  bool width = false;       // never set in Bash
  Lit* param = nullptr;
  ArithmExpr* index = nullptr;
  Slice* slice = nullptr;
  Replace* repl = nullptr;
  Op names;  // "*" or "@" of ${!prefix*}, else empty
  Expansion* exp = nullptr;
};

struct CmdSubst : WordPart {
  explicit CmdSubst(std::pmr::memory_resource* m)
      : WordPart(PartKind::kCmdSubst), stmts(m), last(m) {}
  StmtList stmts;
  CommentList last;
  bool backquotes = false;
  bool temp_file = false;  // never set in Bash
  bool reply_var = false;  // never set in Bash
};

struct ArithmExp : WordPart {
  ArithmExp() : WordPart(PartKind::kArithmExp) {}
  bool bracket = false;    // $[x]
  bool unsigned_ = false;  // never set in Bash
  ArithmExpr* x = nullptr;
};

struct ProcSubst : WordPart {
  explicit ProcSubst(std::pmr::memory_resource* m)
      : WordPart(PartKind::kProcSubst), stmts(m), last(m) {}
  Op op;  // "<(" or ">("
  StmtList stmts;
  CommentList last;
};

struct ExtGlob : WordPart {
  ExtGlob() : WordPart(PartKind::kExtGlob) {}
  Op op;  // "@(", "?(", "*(", "+(", "!("
  Lit* pattern = nullptr;
};

struct BraceExp : WordPart {
  explicit BraceExp(std::pmr::memory_resource* m) : WordPart(PartKind::kBraceExp), elems(m) {}
  bool sequence = false;
  List<Word*> elems;
};

// ---- arithmetic and test expressions ----

enum class ArithKind { kWord, kUnary, kBinary, kParen };

struct ArithmExpr {
  explicit ArithmExpr(ArithKind k) : kind(k) {}
  ArithKind kind;
  Word* word = nullptr;  // kWord
  Op op;                 // kUnary, kBinary ("?" and ":" of a?b:c are two binary nodes)
  bool post = false;     // kUnary: x++
  ArithmExpr* x = nullptr;
  ArithmExpr* y = nullptr;  // kBinary
};

enum class TestKind { kWord, kUnary, kBinary, kParen };

struct TestExpr {
  explicit TestExpr(TestKind k) : kind(k) {}
  TestKind kind;
  Word* word = nullptr;
  Op op;
  TestExpr* x = nullptr;
  TestExpr* y = nullptr;
};

// ---- commands ----

enum class CmdKind {
  kCall,
  kSubshell,
  kBlock,
  kIf,
  kWhile,
  kFor,
  kCase,
  kBinary,
  kFunc,
  kArithm,
  kTest,
  kDecl,
  kLet,
  kTime,
  kCoproc
};

struct Command {
  explicit Command(CmdKind k) : kind(k) {}
  CmdKind kind;
};

struct ArrayElem {
  explicit ArrayElem(std::pmr::memory_resource* m) : comments(m) {}
  ArithmExpr* index = nullptr;
  Word* value = nullptr;
  CommentList comments;
};

struct ArrayExpr {
  explicit ArrayExpr(std::pmr::memory_resource* m) : elems(m), last(m) {}
  List<ArrayElem*> elems;
  CommentList last;
};

struct Assign {
  bool append = false;  // +=
  bool naked = false;   // no "=": a word of a declaration
  Lit* name = nullptr;
  ArithmExpr* index = nullptr;
  Word* value = nullptr;
  ArrayExpr* array = nullptr;
};

struct CallExpr : Command {
  explicit CallExpr(std::pmr::memory_resource* m) : Command(CmdKind::kCall), assigns(m), args(m) {}
  List<Assign*> assigns;
  List<Word*> args;
};

struct Block : Command {  // also a subshell
  Block(CmdKind k, std::pmr::memory_resource* m) : Command(k), stmts(m), last(m) {}
  StmtList stmts;
  CommentList last;
};

struct IfClause : Command {
  explicit IfClause(std::pmr::memory_resource* m)
      : Command(CmdKind::kIf), cond(m), cond_last(m), then(m), then_last(m), last(m) {}
  StmtList cond;
  CommentList cond_last;
  StmtList then;
  CommentList then_last;
  IfClause* else_ = nullptr;  // an "elif" (with a condition) or an "else"
  CommentList last;
};

struct WhileClause : Command {
  explicit WhileClause(std::pmr::memory_resource* m)
      : Command(CmdKind::kWhile), cond(m), cond_last(m), body(m), body_last(m) {}
  bool until = false;
  StmtList cond;
  CommentList cond_last;
  StmtList body;
  CommentList body_last;
};

enum class LoopKind { kWordIter, kCStyle };

struct Loop {
  explicit Loop(LoopKind k, std::pmr::memory_resource* m) : kind(k), items(m) {}
  LoopKind kind;
  Lit* name = nullptr;         // kWordIter
  List<Word*> items;           // kWordIter
  ArithmExpr* init = nullptr;  // kCStyle
  ArithmExpr* cond = nullptr;
  ArithmExpr* post = nullptr;
};

struct ForClause : Command {
  explicit ForClause(std::pmr::memory_resource* m)
      : Command(CmdKind::kFor), body(m), body_last(m) {}
  bool select = false;
  Loop* loop = nullptr;
  StmtList body;
  CommentList body_last;
};

struct CaseItem {
  explicit CaseItem(std::pmr::memory_resource* m) : comments(m), patterns(m), stmts(m), last(m) {}
  Op op;  // ";;", ";&", ";;&", or empty before "esac"
  CommentList comments;
  List<Word*> patterns;
  StmtList stmts;
  CommentList last;
};

struct CaseClause : Command {
  explicit CaseClause(std::pmr::memory_resource* m) : Command(CmdKind::kCase), items(m), last(m) {}
  Word* word = nullptr;
  List<CaseItem*> items;
  CommentList last;
};

struct BinaryCmd : Command {
  BinaryCmd() : Command(CmdKind::kBinary) {}
  Op op;  // "&&", "||", "|", "|&"
  Stmt* x = nullptr;
  Stmt* y = nullptr;
};

struct FuncDecl : Command {
  FuncDecl() : Command(CmdKind::kFunc) {}
  bool rsrv_word = false;  // "function f"
  Lit* name = nullptr;
  Stmt* body = nullptr;
};

struct ArithmCmd : Command {
  ArithmCmd() : Command(CmdKind::kArithm) {}
  bool unsigned_ = false;  // never set in Bash
  ArithmExpr* x = nullptr;
};

struct TestClause : Command {
  TestClause() : Command(CmdKind::kTest) {}
  TestExpr* x = nullptr;
};

struct DeclClause : Command {
  explicit DeclClause(std::pmr::memory_resource* m) : Command(CmdKind::kDecl), args(m) {}
  Lit* variant = nullptr;  // "declare", "local", "export", "readonly", "typeset", "nameref"
  List<Assign*> args;
};

struct LetClause : Command {
  explicit LetClause(std::pmr::memory_resource* m) : Command(CmdKind::kLet), exprs(m) {}
  List<ArithmExpr*> exprs;
};

struct TimeClause : Command {
  TimeClause() : Command(CmdKind::kTime) {}
  bool posix_format = false;
  Stmt* stmt = nullptr;
};

struct CoprocClause : Command {
  CoprocClause() : Command(CmdKind::kCoproc) {}
  Word* name = nullptr;
  Stmt* stmt = nullptr;
};

// A parsed script with the arena that holds its nodes.
class Script {
 public:
  Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  std::pmr::memory_resource* arena() { return &arena_; }

 private:
  std::pmr::monotonic_buffer_resource arena_;  // first: the lists below allocate from it

 public:
  StmtList stmts;
  CommentList last;
};

// Parses a whole text as a Bash script. A text that is not one complete, valid script (unclosed
// quotes or constructs, a misplaced operator or reserved word, invalid UTF-8, a NUL byte,
// nesting deeper than kMaxNestingDepth) gives an error "NAME:LINE:COL: message".
Result<std::unique_ptr<Script>> Parse(std::string_view text, std::string_view name);

}  // namespace kavet::shellformat::syntax
