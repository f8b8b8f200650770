// Recursive-descent Bash parser. One pass over the text, no separate token stream: each
// construct reads its own characters, because what a character means depends on where it
// stands (a "#" starts a comment only where a word could start, a ")" ends a case pattern,
// "<" is a redirection in a command and an operator in [[ ]]). Errors unwind as an exception
// to Parse, which turns them into an Error; nothing else throws.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/format.h"
#include "shellformat/syntax.h"

namespace kavet::shellformat::syntax {

// The statement list and the trailing comments draw from the script's own arena_, the same
// resource Parse hands to the Parser, so the whole tree is freed together with the Script.
Script::Script() : stmts(&arena_), last(&arena_) {}

namespace {

// Thrown by Fail and FailAt and caught in Parse (or briefly in TryAssign and ParseArray for trial
// parses). pos is a byte offset that Parse turns into a line and a column.
struct ParseFailure {
  size_t pos;
  std::string message;
};

// ASCII only: bytes of multi-byte UTF-8 characters are never name characters, so such a character
// ends a name.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Characters that end an unquoted word (and a reserved word).
bool IsWordEnd(char c) {
  // Quotes, "$", "#" and "{" are absent: they start parts inside a word instead of ending it. For
  // example "a#b" stays one word, and "#" starts a comment only where SkipBlanks sees it.
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case ';':
    case '&':
    case '|':
    case '(':
    case ')':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

// Reserved words that end a statement list.
enum Stop : unsigned {
  // These are bit flags, so one list can stop at several words at once. For example, the body
  // after "then" stops at kStopElif | kStopElse | kStopFi.
  kStopNone = 0,
  kStopThen = 1u << 0,
  kStopElif = 1u << 1,
  kStopElse = 1u << 2,
  kStopFi = 1u << 3,
  kStopDo = 1u << 4,
  kStopDone = 1u << 5,
  kStopEsac = 1u << 6,
  kStopBrace = 1u << 7,  // "}"
  // kStopParen and kStopCase are punctuation tested directly in AtStop rather than through
  // kStopWords, because they need no word end after them.
  kStopParen = 1u << 8,  // ")"
  kStopCase = 1u << 9,   // ";;", ";&", ";;&"
};

// Checked with ReservedAt, so "done" stops a list but "doneX" or "done=1" does not.
constexpr std::pair<std::string_view, unsigned> kStopWords[] = {
    {"then", kStopThen}, {"elif", kStopElif}, {"else", kStopElse}, {"fi", kStopFi},
    {"do", kStopDo},     {"done", kStopDone}, {"esac", kStopEsac}, {"}", kStopBrace},
};

// Operators that [[ ]] accepts before a single operand. ParseTestPrimary falls back to a plain
// word when no operand follows, so "[[ -f ]]" tests the string "-f".
constexpr std::string_view kUnaryTests[] = {"-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k",
                                            "-p", "-r", "-s", "-t", "-u", "-w", "-x", "-G", "-L",
                                            "-N", "-O", "-S", "-z", "-n", "-o", "-v", "-R"};
// Binary [[ ]] operators spelled as bare words. "<" and ">" are handled separately because they
// are word-end characters and never appear in a BareWord.
constexpr std::string_view kBinaryTests[] = {"==",  "=",   "!=",  "=~",  "-eq", "-ne", "-lt",
                                             "-le", "-gt", "-ge", "-nt", "-ot", "-ef"};

// Arithmetic operators, longest first so that a prefix never hides a longer one.
constexpr std::string_view kArithOps[] = {
    "<<=", ">>=", "**", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
    "+=",  "-=",  "*=", "/=", "%=", "&=", "^=", "|=", "+",  "-",  "*",  "/",  "%",
    "<",   ">",   "=",  "!",  "~",  "&",  "^",  "|",  "?",  ":",  ",",
};
// Assignment operators for ParseArithAssign. Compound forms such as "<<=" are found whole because
// ArithOpHere matches the longest spelling first.
constexpr std::string_view kAssignOps[] = {
    "=", "+=", "-=", "*=", "/=", "%=", "&=", "^=", "|=", "<<=", ">>="};
// Binary levels from the loosest; "**" (the last) binds to the right.
const std::initializer_list<std::string_view> kArithLevels[] = {
    {"||"},       {"&&"},     {"|"},           {"^"},  {"&"}, {"==", "!="}, {"<=", ">=", "<", ">"},
    {"<<", ">>"}, {"+", "-"}, {"*", "/", "%"}, {"**"},
};
// Must equal the number of kArithLevels entries. ParseArithLevel treats this index as "descend to
// unary" and the index before it as the right-associative "**" level.
constexpr int kArithLevelCount = 11;

template <class C>
bool Contains(const C& c, std::string_view v) {
  // Linear search, used with the small operator tables and with the initializer lists in
  // kArithLevels.
  return std::find(std::begin(c), std::end(c), v) != std::end(c);
}

// Operator spellings, kept in static storage where they are known.
Op Intern(std::string_view op) {
  // A known spelling returns the table's own view, so the operator stored in the tree does not
  // have to point into parsed text. This matters for text that is not the script itself, such as
  // an unescaped backquote copy. Unknown spellings fall back to the caller's view.
  static constexpr std::string_view kAll[] = {
      "<<=", ">>=", "**", "++",  "--",  "<<",  ">>",  "<=",  ">=",  "==",  "!=",  "&&",  "||",
      "+=",  "-=",  "*=", "/=",  "%=",  "&=",  "^=",  "|=",  "+",   "-",   "*",   "/",   "%",
      "<",   ">",   "=",  "!",   "~",   "&",   "^",   "|",   "?",   ":",   ",",   "|&",  ";;",
      ";&",  ";;&", "<&", ">&",  ">|",  "<>",  "<<-", "<<<", "&>",  "&>>", ">>",  "<(",  ">(",
      "@(",  "?(",  "*(", "+(",  "!(",  ":-",  ":=",  ":?",  ":+",  "#",   "##",  "%%",  "^^",
      ",,",  "@",   "=~", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef", "-a",
      "-b",  "-c",  "-d", "-e",  "-f",  "-g",  "-h",  "-k",  "-p",  "-r",  "-s",  "-t",  "-u",
      "-w",  "-x",  "-G", "-L",  "-N",  "-O",  "-S",  "-z",  "-n",  "-o",  "-v",  "-R",  "?",
  };
  for (std::string_view s : kAll) {
    if (s == op) return s;
  }
  return op;  // a view of the source, which lives as long as the tree
}

// One Parser reads one text: the script, each unquoted here-document body and each backquoted
// command get their own instance. They share the arena, the nesting depth and the stack origin.
// pos_ only moves forward, except where a trial parse is undone in TryAssign, ParseArray and
// ParseTestPrimary.
class Parser {
 public:
  // stack_top: where the outermost parser's stack began (nullptr: here).
  Parser(std::pmr::memory_resource* arena, std::string_view src, int depth,
         const char* stack_top = nullptr)
      : arena_(arena), src_(src), depth_(depth), stack_top_(stack_top) {
    // Records the outermost parser's frame so that CheckStack can measure how far the nested
    // calls, including those of sub-parsers, have descended from it.
    if (stack_top_ == nullptr) stack_top_ = reinterpret_cast<const char*>(__builtin_frame_address(0));
  }

  // kStopNone means only end of input ends the list, so a leftover ")" or a closing reserved word
  // is reported here. A here-document still queued at the end never met the line feed that would
  // have read its body.
  void ParseFile(StmtList& stmts, CommentList& last) {
    ParseStmtList(stmts, last, kStopNone);
    if (!AtEnd()) Fail("unexpected " + Describe());
    if (!hdocs_.empty()) FailAt(hdocs_.front().pos, "unclosed here-document");
  }

 private:
  // A level of recursion; `weight` for the constructs that take more stack per level, so
  // that the cap bounds the stack (about 700 KB at worst) whatever the input.
  // The level cap bounds the stack in an optimised build; frames are far larger in a sanitizer
  // or debug build, so the stack used so far is also checked against a byte budget.
  static constexpr ptrdiff_t kMaxStackBytes = 4 << 20;
  // The absolute distance is taken so the check does not depend on which way the stack grows. 4 <<
  // 20 is 4,194,304 bytes, so 4 MiB of frames below the outermost parser ends the parse with
  // "nesting too deep".
  void CheckStack() {
    const char* here = reinterpret_cast<const char*>(__builtin_frame_address(0));
    const ptrdiff_t used = stack_top_ > here ? stack_top_ - here : here - stack_top_;
    if (used > kMaxStackBytes) Fail("nesting too deep");
  }

  struct DepthGuard {
    // Raises the shared depth by weight and checks the count cap, then the byte budget. A
    // constructor that has finished is undone by the destructor when a ParseFailure unwinds
    // through the frame.
    explicit DepthGuard(Parser* p, int weight = 1) : p_(p), weight_(weight) {
      p_->depth_ += weight_;
      if (p_->depth_ > kMaxNestingDepth) p_->Fail("nesting too deep");
      p_->CheckStack();
    }
    ~DepthGuard() { p_->depth_ -= weight_; }
    Parser* p_;
    int weight_;
  };
  // Operator chains are built in a loop but nest in the tree: each link counts as a level.
  struct ChainGuard {
    explicit ChainGuard(Parser* p) : p_(p) {}
    // A loop such as "a && b && c" builds a tree one level deeper for each operator without
    // recursing, so each link is counted by hand. Link does not check the stack, because the loop
    // itself adds no frames.
    void Link() {
      ++links_;
      if (++p_->depth_ > kMaxNestingDepth) p_->Fail("nesting too deep");
    }
    // All links of a chain are released together when its loop returns.
    ~ChainGuard() { p_->depth_ -= links_; }
    Parser* p_;
    int links_ = 0;
  };

  // A here-document whose operator has been read but whose body starts on a later line.
  // ReadHeredocs fills in redir->hdoc; pos points at the redirect so that errors name where it was
  // opened.
  struct PendingHdoc {
    Redirect* redir;
    // The delimiter word with its quote characters and backslashes removed.
    std::string delim;
    // Set when any quote or backslash appeared in the delimiter; such a body is kept as literal
    // text with no expansions.
    bool quoted;
    // For "<<-": leading tabs are stripped from each line before it is compared with the delimiter
    // and before it is added to the body.
    bool dash;
    size_t pos;
  };

  // ---- allocation ----
  template <class T, class... A>
  T* New(A&&... a) {
    // Placement new into the arena. The parser never runs these nodes' destructors; their memory
    // is given back only with the arena.
    void* mem = arena_->allocate(sizeof(T), alignof(T));
    return new (mem) T(std::forward<A>(a)...);
  }
  template <class T>
  T* NewM() {
    // For node types whose members are arena-backed lists and therefore take the memory resource
    // in their constructor.
    return New<T>(arena_);
  }
  std::string_view Copy(std::string_view s) {
    // Empty input gives an empty view without allocating. Used for text that is not a slice of
    // src_, such as a here-document body, a literal with a line continuation removed, or an
    // unescaped backquote command.
    if (s.empty()) return {};
    char* mem = static_cast<char*>(arena_->allocate(s.size(), 1));
    std::memcpy(mem, s.data(), s.size());
    return {mem, s.size()};
  }
  LitPart* NewLitPart(std::string_view v) {
    LitPart* l = New<LitPart>();
    l->value = v;
    return l;
  }
  Lit* NewLit(std::string_view v) {
    Lit* l = New<Lit>();
    l->value = v;
    return l;
  }
  Word* WordOf(WordPart* part) {
    Word* w = NewM<Word>();
    w->parts.push_back(part);
    return w;
  }
  CommentList TakePending() {
    // Moves the collected comments into an arena list and empties the buffer, so they are not
    // attached to a second node.
    CommentList out(arena_);
    out.assign(pending_.begin(), pending_.end());
    pending_.clear();
    return out;
  }

  // ---- errors ----
  [[noreturn]] void FailAt(size_t pos, std::string msg) { throw ParseFailure{pos, std::move(msg)}; }
  [[noreturn]] void Fail(std::string msg) { FailAt(pos_, std::move(msg)); }
  // Names what stands at the position for error messages: up to three characters, stopping at a
  // blank or a line feed, quoted with %q. Example: at "done;" it gives the quoted text "don".
  std::string Describe() const {
    if (AtEnd()) return "end of input";
    if (Peek() == '\n') return "newline";
    size_t n = 1;
    while (pos_ + n < src_.size() && n < 3 && !IsBlank(src_[pos_ + n]) && src_[pos_ + n] != '\n')
      ++n;
    return Sprintf("%q", src_.substr(pos_, n));
  }

  // ---- scanning ----
  bool AtEnd() const { return pos_ >= src_.size(); }
  // Returns '\0' past the end. Parse rejects NUL bytes before parsing, so a '\0' from Peek can
  // only mean the end of the text.
  char Peek(size_t k = 0) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }
  bool LookingAt(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }
  bool AtContinuation() const { return Peek() == '\\' && Peek(1) == '\n'; }
  // The end of the text counts as a word end, so a reserved word at the very end is still
  // recognised.
  bool AtWordEnd(size_t k = 0) const {
    return pos_ + k >= src_.size() || IsWordEnd(src_[pos_ + k]);
  }

  // Blanks, line continuations and a comment up to (not including) the line feed.
  void SkipBlanks() {
    // A "#" seen here starts a comment; inside a word, ReadWord takes "#" as a literal and this
    // loop never sees it. The comment text excludes the "#" and the line feed, which is left for
    // the caller to treat as a separator.
    for (;;) {
      if (IsBlank(Peek())) {
        ++pos_;
      } else if (AtContinuation()) {
        pos_ += 2;
      } else if (Peek() == '#') {
        const size_t start = pos_ + 1;
        size_t end = src_.find('\n', start);
        if (end == std::string_view::npos) end = src_.size();
        pending_.push_back(Comment{src_.substr(start, end - start)});
        pos_ = end;
      } else {
        return;
      }
    }
  }
  // Blanks, comments and line feeds; here-document bodies are read after their line.
  void SkipNewlines() {
    for (;;) {
      SkipBlanks();
      if (Peek() != '\n' || AtEnd()) return;
      ConsumeNewline();
    }
  }
  // Here-document bodies begin on the line after their operator, so each consumed line feed first
  // reads the queued bodies. This moves pos_ past them, and they are never parsed as commands.
  void ConsumeNewline() {
    ++pos_;
    if (!hdocs_.empty()) ReadHeredocs();
  }

  // The reserved word `w` stands here, followed by a word end.
  bool ReservedAt(std::string_view w) const { return LookingAt(w) && AtWordEnd(w.size()); }
  // The plain word at the current position, when it is made only of literal characters and
  // ends at a word end; empty otherwise.
  std::string_view BareWord() const {
    // Used to recognise reserved words: a word with quoting or an expansion in it, such as "i\f"
    // or "$x", gives empty and so never matches a keyword.
    size_t i = pos_;
    while (i < src_.size() && !IsWordEnd(src_[i])) {
      const char c = src_[i];
      if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') return {};
      ++i;
    }
    return src_.substr(pos_, i - pos_);
  }
  void Expect(char c, const char* what) {
    if (Peek() != c || AtEnd()) Fail(Sprintf("%s, found %s", what, Describe()));
    ++pos_;
  }
  // Skips line feeds and comments first, so the closing word may stand on a later line. after
  // names the construct for the message, e.g. after "\"{\"" and w "}" it reads "{" must be
  // followed by "}", found ....
  void ExpectReserved(std::string_view w, std::string_view after) {
    SkipNewlines();
    if (!ReservedAt(w)) Fail(Sprintf("%s must be followed by %q, found %s", after, w, Describe()));
    pos_ += w.size();
  }
  // Only the stops in the mask count, so a "}" inside an if body is not a silent stop;
  // ParseCommand rejects it as out of place.
  bool AtStop(unsigned stops) const {
    if (AtEnd()) return true;
    if ((stops & kStopParen) && Peek() == ')') return true;
    // Matches ";;" and ";&", and therefore ";;&" too, but never a single ";", which separates
    // statements.
    if ((stops & kStopCase) && Peek() == ';' && (Peek(1) == ';' || Peek(1) == '&')) return true;
    for (const auto& [w, bit] : kStopWords) {
      if ((stops & bit) && ReservedAt(w)) return true;
    }
    return false;
  }

  // ---- statement lists and statements ----

  void ParseStmtList(StmtList& out, CommentList& last, unsigned stops) {
    DepthGuard guard(this);
    for (;;) {
      SkipNewlines();
      if (AtStop(stops)) break;
      Stmt* s = ParseStmt();
      out.push_back(s);
      // Comments read at the statement's end are on its line.
      s->comments.insert(s->comments.end(), pending_.begin(), pending_.end());
      pending_.clear();
      SkipBlanksAttaching(s);
      const char c = Peek();
      // A line feed ends the statement. The next turn's SkipNewlines consumes it, which also reads
      // any here-document bodies opened on this line.
      if (AtEnd() || c == '\n') continue;
      // The look-ahead keeps ";;" and ";&" for the case parser and keeps "&&" and "&>" from being
      // read as a one-character separator.
      if (c == ';' && Peek(1) != ';' && Peek(1) != '&') {
        ++pos_;
      } else if (c == '&' && Peek(1) != '&' && Peek(1) != '>') {
        ++pos_;
        // The "&" belongs to the statement just read, which for "a && b &" is the whole and-list,
        // because ParseStmt returned the outer node.
        s->background = true;
      } else if (AtStop(stops)) {
        break;
      } else {
        Fail("unexpected " + Describe() + " after a statement");
      }
      // Comments after the separator on the same line still belong to s, as in "a; # note".
      SkipBlanksAttaching(s);
    }
    last = TakePending();
  }
  // A comment on the statement's own line belongs to the statement.
  void SkipBlanksAttaching(Stmt* s) {
    // Only comments gathered by this call are moved; any already pending (the first before of
    // them) stay for the next node.
    const size_t before = pending_.size();
    SkipBlanks();
    if (pending_.size() > before) {
      s->comments.insert(s->comments.end(), pending_.begin() + before, pending_.end());
      pending_.resize(before);
    }
  }

  // Builds a left-leaning tree: "a && b || c" becomes ((a && b) || c). Each level is a new Stmt
  // wrapping a BinaryCmd. The leading comments move to the outermost Stmt so they stay with the
  // first line.
  Stmt* ParseStmt() {
    Stmt* s = NewM<Stmt>();
    s->comments = TakePending();
    if (ReservedAt("!")) {
      ++pos_;
      s->negated = true;
      SkipBlanks();
      // "! !" is rejected before the pipeline is read; after && or || only one "!" is looked for.
      if (ReservedAt("!")) Fail("cannot negate a command multiple times");
    }
    s = ParsePipeline(s);
    ChainGuard chain(this);
    for (;;) {
      SkipBlanks();
      Op op;
      if (LookingAt("&&"))
        op = "&&";
      else if (LookingAt("||"))
        op = "||";
      else
        break;
      chain.Link();
      pos_ += 2;
      // A line break is allowed after "&&" or "||", and comments there go to the right operand.
      SkipNewlines();
      Stmt* y = NewM<Stmt>();
      y->comments = TakePending();
      if (ReservedAt("!")) {
        ++pos_;
        y->negated = true;
        SkipBlanks();
      }
      y = ParsePipeline(y, op);
      BinaryCmd* b = New<BinaryCmd>();
      b->op = Intern(op);
      b->x = s;
      b->y = y;
      Stmt* outer = NewM<Stmt>();
      outer->cmd = b;
      // The left operand's comments move up to the new outer node, and the left operand gets a
      // fresh empty arena list in place of the moved-from one.
      outer->comments = std::move(s->comments);
      s->comments = CommentList(arena_);
      s = outer;
    }
    return s;
  }

  // A pipeline into `s`; after = the operator that came before, for the error text.
  Stmt* ParsePipeline(Stmt* s, std::string_view after = {}) {
    // The order of the errors matters: the operator message wins over the "!" one, so "a && !"
    // reports that "&&" must be followed by a statement.
    if (!ParseCommand(s)) {
      if (!after.empty()) Fail(Sprintf("%s must be followed by a statement", after));
      if (s->negated) Fail("\"!\" cannot form a statement alone");
      Fail("unexpected " + Describe());
    }
    ChainGuard chain(this);
    for (;;) {
      SkipBlanks();
      Op op;
      // "|&" is tested first because Peek() == '|' would also match it; "||" is left for
      // ParseStmt.
      if (LookingAt("|&"))
        op = "|&";
      else if (Peek() == '|' && Peek(1) != '|')
        op = "|";
      else
        break;
      chain.Link();
      pos_ += op.size();
      SkipNewlines();
      Stmt* y = NewM<Stmt>();
      y->comments = TakePending();
      if (!ParseCommand(y)) Fail(Sprintf("%s must be followed by a statement", op));
      BinaryCmd* b = New<BinaryCmd>();
      b->op = Intern(op);
      b->x = s;
      b->y = y;
      Stmt* outer = NewM<Stmt>();
      outer->cmd = b;
      outer->negated = s->negated;  // "! a | b" negates the whole pipe
      s->negated = false;
      outer->comments = std::move(s->comments);
      s->comments = CommentList(arena_);
      s = outer;
    }
    return s;
  }

  // One command with its redirections into s; false when nothing is there.
  bool ParseCommand(Stmt* s) {
    // Dispatches on the first bare word. A keyword counts only when it is unquoted and not the
    // start of a redirection; everything else, including "!(" globs and quoted keywords, goes to
    // ParseCall.
    DepthGuard guard(this);
    SkipBlanks();
    if (AtEnd()) return false;
    const char c = Peek();
    if (c == '(') {
      // "((" starts an arithmetic command; "( (" with a blank between is a subshell holding a
      // subshell.
      if (Peek(1) == '(')
        ParseArithCmd(s);
      else
        ParseSubshell(s);
      ParseTrailingRedirects(s);
      return true;
    }
    const std::string_view w = BareWord();
    if (!w.empty() && !IsRedirectStart()) {
      if (w == "{") {
        ParseBlock(s);
        ParseTrailingRedirects(s);
        return true;
      }
      if (w == "if") {
        ParseIf(s);
        ParseTrailingRedirects(s);
        return true;
      }
      if (w == "while" || w == "until") {
        ParseWhile(s, w == "until");
        ParseTrailingRedirects(s);
        return true;
      }
      if (w == "for" || w == "select") {
        ParseFor(s, w == "select");
        ParseTrailingRedirects(s);
        return true;
      }
      if (w == "case") {
        ParseCase(s);
        ParseTrailingRedirects(s);
        return true;
      }
      if (w == "[[") {
        ParseTest(s);
        ParseTrailingRedirects(s);
        return true;
      }
      // function, let, declarations, time and coproc skip ParseTrailingRedirects: let and the
      // declarations read redirects in their own loops, and the function body and the time or
      // coproc command read theirs through ParseCommand.
      if (w == "function") {
        ParseFunctionKeyword(s);
        return true;
      }
      if (w == "let") {
        ParseLet(s);
        return true;
      }
      // Matched as bare words, so "\export" or "'local'" parses as an ordinary call.
      if (w == "declare" || w == "local" || w == "export" || w == "readonly" || w == "typeset" ||
          w == "nameref") {
        ParseDecl(s, w);
        return true;
      }
      if (w == "time") {
        ParseTime(s);
        return true;
      }
      if (w == "coproc") {
        ParseCoproc(s);
        return true;
      }
      // A closing reserved word that reaches here was not taken by an enclosing list's stops, so
      // it is out of place.
      if (w == "}") Fail("\"}\" can only be used to close a block");
      if (w == "then" || w == "elif" || w == "else")
        Fail(Sprintf("%q can only be used in an if", w));
      if (w == "fi") Fail("\"fi\" can only be used to end an if");
      if (w == "do") Fail("\"do\" can only be used in a loop");
      if (w == "done") Fail("\"done\" can only be used to end a loop");
      if (w == "esac") Fail("\"esac\" can only be used to end a case");
      if (w == "]]") Fail("\"]]\" can only be used to close a test");
      // "!(" is an extended glob and is left to ParseCall.
      if (w == "!" && Peek(1) != '(') Fail("\"!\" can only be used in full statements");
    }
    return ParseCall(s);
  }

  void ParseTrailingRedirects(Stmt* s) {
    for (;;) {
      SkipBlanks();
      if (!IsRedirectStart()) return;
      ParseRedirect(s);
    }
  }

  // ---- simple commands, assignments, redirections ----

  bool ParseCall(Stmt* s) {
    // Assignments are recognised only before the first argument, so in "a=1 cmd b=2" the second
    // one is an ordinary argument.
    CallExpr* ce = NewM<CallExpr>();
    for (;;) {
      SkipBlanks();
      if (AtEnd()) break;
      if (IsRedirectStart()) {
        ParseRedirect(s);
        continue;
      }
      const char c = Peek();
      // ")" ends the command so that subshells, case patterns and $( ) can close around it.
      if (c == '\n' || c == ';' || c == '&' || c == '|' || c == ')') break;
      if (c == '(') {
        // "name(" starts a function definition only when the name is the single plain literal read
        // so far; "a=1 f()" and "f x()" are errors.
        if (ce->args.size() == 1 && ce->assigns.empty() && s->redirs.empty() &&
            IsPlainName(ce->args[0])) {
          // IsPlainName has already checked that the only part is a literal, which makes the cast
          // valid.
          ParseFuncDecl(s, static_cast<LitPart*>(ce->args[0]->parts[0])->value, false);
          return true;
        }
        if (ce->args.size() == 1 && ce->assigns.empty()) Fail("invalid func name");
        Fail("a command can only contain words and redirects; encountered \"(\"");
      }
      if (ce->args.empty() && TryAssign(ce->assigns)) continue;
      Word* w = ReadWord();
      if (w == nullptr) Fail("unexpected " + Describe());
      ce->args.push_back(w);
    }
    // A statement of only redirects, such as "> file", is a command with cmd left null. With
    // nothing at all the result is false, so the caller can report the missing statement.
    if (ce->args.empty() && ce->assigns.empty()) return !s->redirs.empty();
    if (!ce->args.empty()) {
      // Array assignments are not allowed as a prefix to a command, as in "a[0]=1 cmd".
      for (const Assign* a : ce->assigns) {
        if (a->index != nullptr || a->array != nullptr) Fail("inline variables cannot be arrays");
      }
    }
    s->cmd = ce;
    return true;
  }

  // A backslash would make the name differ from its spelling, so it disqualifies the word.
  static bool IsPlainName(const Word* w) {
    if (w->parts.size() != 1 || w->parts[0]->kind != PartKind::kLit) return false;
    const std::string_view v = static_cast<const LitPart*>(w->parts[0])->value;
    return !v.empty() && v.find('\\') == std::string_view::npos;
  }

  // Look-ahead only: an optional fd number or {name} before "<" or ">", or "&>" with nothing
  // before it. "<(" and ">(" are process substitutions, not redirections. Example: at "2>&1" it
  // scans past "2" and finds ">"; at "{fd}>x" it scans past "}".
  bool IsRedirectStart() const {
    size_t i = pos_;
    if (i < src_.size() && src_[i] == '{') {  // {fd}>
      size_t j = i + 1;
      if (j < src_.size() && IsNameStart(src_[j])) {
        while (j < src_.size() && IsNameChar(src_[j])) ++j;
        if (j < src_.size() && src_[j] == '}') i = j + 1;
      }
    } else {
      while (i < src_.size() && IsDigit(src_[i])) ++i;
    }
    if (i >= src_.size()) return false;
    const char c = src_[i];
    if (c == '<' || c == '>') return !(i + 1 < src_.size() && src_[i + 1] == '(');
    // i == pos_ means no fd number came before "&>".
    if (c == '&' && i == pos_ && i + 1 < src_.size() && src_[i + 1] == '>') return true;
    return false;
  }

  void ParseRedirect(Stmt* s) {
    // Called only after IsRedirectStart has succeeded, so the "}" search and the digit scan stop
    // at an operator inside the text.
    Redirect* r = New<Redirect>();
    const size_t start = pos_;
    size_t i = pos_;
    if (Peek() == '{') {
      i = src_.find('}', pos_) + 1;
    } else {
      while (IsDigit(src_[i])) ++i;
    }
    if (i > start) r->n = NewLit(src_.substr(start, i - start));
    pos_ = i;
    // Longest spellings come first, so "<<-" is not read as "<<" and "&>>" is not read as "&>".
    static constexpr std::string_view kRedirOps[] = {"&>>", "<<<", "<<-", "<<", "<&", "<>",
                                                     ">>",  ">&",  ">|",  "&>", "<",  ">"};
    for (std::string_view op : kRedirOps) {
      if (LookingAt(op)) {
        r->op = Intern(op);
        break;
      }
    }
    pos_ += r->op.size();
    SkipBlanks();
    const size_t word_start = pos_;
    // AtValueEnd keeps a following operator, as in "> >x", from being read as the target.
    r->word = AtValueEnd() ? nullptr : ReadWord();
    if (r->word == nullptr) Fail(Sprintf("%s must be followed by a word", r->op));
    // The delimiter comes from the word's raw source text. Example: 'EOF' and E\"O\"F both give
    // delimiter EOF with quoted set.
    if (r->op == "<<" || r->op == "<<-") {
      std::string delim;
      bool quoted = false;
      for (char c : src_.substr(word_start, pos_ - word_start)) {
        if (c == '\'' || c == '"' || c == '\\')
          quoted = true;
        else
          delim += c;
      }
      // start points at the fd or operator, so an unclosed body is reported where it was opened.
      hdocs_.push_back(PendingHdoc{r, std::move(delim), quoted, r->op == "<<-", start});
    }
    s->redirs.push_back(r);
  }

  // Bodies are read in the order their operators appeared, each from the current line up to a line
  // equal to its delimiter. The queue is swapped out first, so it is empty while the bodies are
  // read.
  void ReadHeredocs() {
    std::vector<PendingHdoc> docs;
    docs.swap(hdocs_);
    for (PendingHdoc& d : docs) {
      std::string body;
      for (;;) {
        if (AtEnd()) FailAt(d.pos, Sprintf("unclosed here-document %q", d.delim));
        size_t end = src_.find('\n', pos_);
        const bool last_line = end == std::string_view::npos;
        if (last_line) end = src_.size();
        std::string_view line = src_.substr(pos_, end - pos_);
        // With "<<-" the tabs are removed before both the comparison and the append, so an
        // indented body loses its leading tabs.
        if (d.dash) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        pos_ = last_line ? end : end + 1;
        // A final delimiter line without a line feed still closes the body.
        if (line == d.delim) break;
        body.append(line);
        body += '\n';
        // A last line without a line feed that is not the delimiter means the delimiter never
        // came.
        if (last_line) FailAt(d.pos, Sprintf("unclosed here-document %q", d.delim));
      }
      // body is a local string, so it is copied into the arena before any view of it goes into the
      // tree.
      const std::string_view text = Copy(body);
      if (d.quoted) {
        d.redir->hdoc = WordOf(NewLitPart(text));
      } else {
        // A nested Parser reads the expansions in the body. It counts one level deeper and shares
        // stack_top_, so the nesting and stack limits cover both parsers.
        Parser sub(arena_, text, depth_ + 1, stack_top_);
        d.redir->hdoc = sub.ReadHeredocBody();
      }
    }
  }

  Word* ReadHeredocBody() {
    // Only "$", "`" and backslash are special in an unquoted body; quotes are plain text.
    // Backslash-newline is dropped, and any other backslash is kept together with the next
    // character.
    Word* w = NewM<Word>();
    LitAcc lit;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '\\' && Peek(1) == '\n') {
        lit.Skip(*this, 2);
      } else if (c == '\\') {
        lit.Take(*this, AtEnd() ? 1 : 2);
      } else if (c == '$') {
        WordPart* p = DollarPart(false);
        // A "$" that starts no expansion, such as one before a blank, stays as text.
        if (p == nullptr) {
          lit.Take(*this, 1);
        } else {
          lit.Flush(*this, w->parts);
          w->parts.push_back(p);
        }
      } else if (c == '`') {
        lit.Flush(*this, w->parts);
        w->parts.push_back(Backquote(false));
      } else {
        lit.Take(*this, 1);
      }
    }
    lit.Flush(*this, w->parts);
    // An empty body still gets one empty literal, so hdoc is never a word without parts.
    if (w->parts.empty()) w->parts.push_back(NewLitPart({}));
    return w;
  }

  // name=value, name+=value, name[i]=value, name=(array); false (nothing read) otherwise.
  bool TryAssign(List<Assign*>& out) {
    // Any mismatch before the value restores pos_ to start, so the text is read again as a word;
    // "a[x" or "a b" consume nothing here.
    if (!IsNameStart(Peek())) return false;
    const size_t start = pos_;
    size_t j = pos_;
    while (j < src_.size() && IsNameChar(src_[j])) ++j;
    Assign* a = New<Assign>();
    a->name = NewLit(src_.substr(start, j - start));
    pos_ = j;
    if (Peek() == '[') {
      ++pos_;
      // The index is a trial parse: a ParseFailure from it means the text is not an assignment
      // (for example a glob), and the error is not reported.
      try {
        a->index = ParseIndex();
      } catch (const ParseFailure&) {
        pos_ = start;
        return false;
      }
      if (Peek() != ']') {
        pos_ = start;
        return false;
      }
      ++pos_;
    }
    if (Peek() == '+' && Peek(1) == '=') {
      a->append = true;
      pos_ += 2;
    } else if (Peek() == '=') {
      ++pos_;
    } else {
      pos_ = start;
      return false;
    }
    // "name=(...)" reads an array. A value that ends at once, as in "a=" followed by a blank,
    // leaves value null.
    if (Peek() == '(') {
      a->array = ParseArray();
    } else if (!AtValueEnd()) {
      a->value = ReadWord();
    }
    out.push_back(a);
    return true;
  }
  // Like IsWordEnd, except that "<(" and ">(" start a process substitution and so begin a value.
  bool AtValueEnd() const {
    if (AtEnd()) return true;
    const char c = Peek();
    if (c == '<' || c == '>') return Peek(1) != '(';
    return IsWordEnd(c);
  }

  // The index of name[...] up to (not including) "]".
  ArithmExpr* ParseIndex() {
    // "@" or "*" alone before "]" is a whole-array subscript, kept as a literal word instead of
    // being parsed as arithmetic.
    if ((Peek() == '@' || Peek() == '*') && Peek(1) == ']') {
      ArithmExpr* x = New<ArithmExpr>(ArithKind::kWord);
      x->word = WordOf(NewLitPart(src_.substr(pos_, 1)));
      ++pos_;
      return x;
    }
    return ParseArith(false);
  }

  ArrayExpr* ParseArray() {
    // Elements may span lines and carry the comments before them; comments after the last element
    // go to arr->last.
    DepthGuard guard(this);
    ++pos_;  // (
    ArrayExpr* arr = NewM<ArrayExpr>();
    for (;;) {
      SkipNewlines();
      if (AtEnd()) Fail("reached end of input without closing \"(\" of an array");
      if (Peek() == ')') {
        ++pos_;
        break;
      }
      ArrayElem* e = NewM<ArrayElem>();
      e->comments = TakePending();
      // A leading "[" is tried as "[index]=value". If the index fails to parse or no "]=" follows,
      // pos_ is rewound and the element is read as an ordinary word, such as the glob "[ab]*".
      if (Peek() == '[') {
        const size_t save = pos_;
        ++pos_;
        bool indexed = false;
        try {
          e->index = ParseIndex();
          indexed = Peek() == ']' && Peek(1) == '=';
        } catch (const ParseFailure&) {
        }
        if (indexed) {
          // Skips "]="; the value may be empty, as in "([2]= )".
          pos_ += 2;
          if (!AtValueEnd()) e->value = ReadWord();
        } else {
          pos_ = save;
          e->index = nullptr;
        }
        if (indexed) {
          arr->elems.push_back(e);
          continue;
        }
      }
      e->value = ReadWord();
      if (e->value == nullptr) Fail("unexpected " + Describe() + " in an array");
      arr->elems.push_back(e);
    }
    arr->last = TakePending();
    return arr;
  }

  // ---- compound commands ----

  void ParseSubshell(Stmt* s) {
    DepthGuard guard(this);
    ++pos_;
    Block* b = New<Block>(CmdKind::kSubshell, arena_);
    ParseStmtList(b->stmts, b->last, kStopParen);
    // An empty "( )" with no statement is rejected.
    if (b->stmts.empty()) Fail("\"(\" must be followed by a statement list");
    Expect(')', "reached the end without matching \"(\" with \")\"");
    s->cmd = b;
  }

  void ParseBlock(Stmt* s) {
    ++pos_;
    Block* b = New<Block>(CmdKind::kBlock, arena_);
    ParseStmtList(b->stmts, b->last, kStopBrace);
    if (b->stmts.empty()) Fail("\"{\" must be followed by a statement list");
    // "}" counts only as a separate word, so "{ a }" fails: the "}" becomes an argument to a, and
    // a ";" or a line feed is needed before it.
    ExpectReserved("}", "\"{\"");
    s->cmd = b;
  }

  void ParseArithCmd(Stmt* s) {
    pos_ += 2;
    ArithmCmd* a = New<ArithmCmd>();
    SkipArithSpace();
    // The expression may be empty: "(( ))" gives an ArithmCmd with x null.
    if (!LookingAt("))")) a->x = ParseArith(false);
    SkipArithSpace();
    if (!LookingAt("))")) Fail("\"((\" must be followed by an expression and \"))\"");
    pos_ += 2;
    s->cmd = a;
  }

  void ParseIf(Stmt* s) {
    // An elif chain becomes nested IfClause nodes linked through else_. A final else is an
    // IfClause with only then filled in. One "fi" closes the whole chain, and kw names the current
    // keyword for error text.
    pos_ += 2;
    IfClause* top = NewM<IfClause>();
    IfClause* cur = top;
    std::string_view kw = "if";
    for (;;) {
      ParseStmtList(cur->cond, cur->cond_last, kStopThen);
      if (cur->cond.empty()) Fail(Sprintf("%q must be followed by a statement list", kw));
      ExpectReserved("then", kw);
      ParseStmtList(cur->then, cur->then_last, kStopElif | kStopElse | kStopFi);
      if (cur->then.empty()) Fail("\"then\" must be followed by a statement list");
      if (ReservedAt("elif")) {
        pos_ += 4;
        kw = "elif";
        cur->else_ = NewM<IfClause>();
        cur = cur->else_;
        continue;
      }
      if (ReservedAt("else")) {
        pos_ += 4;
        IfClause* e = NewM<IfClause>();
        ParseStmtList(e->then, e->then_last, kStopFi);
        if (e->then.empty()) Fail("\"else\" must be followed by a statement list");
        cur->else_ = e;
      }
      break;
    }
    ExpectReserved("fi", "if");
    s->cmd = top;
  }

  void ParseWhile(Stmt* s, bool until) {
    // Adding 5 covers both "while" and "until", which have the same length.
    pos_ += 5;
    WhileClause* w = NewM<WhileClause>();
    w->until = until;
    const std::string_view kw = until ? "until" : "while";
    ParseStmtList(w->cond, w->cond_last, kStopDo);
    if (w->cond.empty()) Fail(Sprintf("%q must be followed by a statement list", kw));
    ExpectReserved("do", kw);
    ParseStmtList(w->body, w->body_last, kStopDone);
    if (w->body.empty()) Fail("\"do\" must be followed by a statement list");
    ExpectReserved("done", "do");
    s->cmd = w;
  }

  void ParseFor(Stmt* s, bool select) {
    pos_ += select ? 6 : 3;
    ForClause* f = NewM<ForClause>();
    f->select = select;
    SkipBlanks();
    // C-style header "for ((init; cond; post))": each of the three parts may be empty, and an
    // optional ";" may follow the header.
    if (!select && LookingAt("((")) {
      pos_ += 2;
      Loop* l = New<Loop>(LoopKind::kCStyle, arena_);
      SkipArithSpace();
      if (Peek() != ';') l->init = ParseArith(false);
      SkipArithSpace();
      Expect(';', "expected \";\" in a for loop header");
      SkipArithSpace();
      if (Peek() != ';') l->cond = ParseArith(false);
      SkipArithSpace();
      Expect(';', "expected \";\" in a for loop header");
      SkipArithSpace();
      if (!LookingAt("))")) l->post = ParseArith(false);
      SkipArithSpace();
      if (!LookingAt("))")) Fail("expected \"))\" to end a for loop header");
      pos_ += 2;
      f->loop = l;
      SkipBlanks();
      if (Peek() == ';') ++pos_;
    } else {
      Loop* l = New<Loop>(LoopKind::kWordIter, arena_);
      const size_t start = pos_;
      while (IsNameChar(Peek()) && !AtEnd()) ++pos_;
      if (pos_ == start || !IsNameStart(src_[start]) || !AtWordEnd()) {
        Fail(Sprintf("%q must be followed by a literal", select ? "select" : "for"));
      }
      l->name = NewLit(src_.substr(start, pos_ - start));
      // SkipNewlines lets "in" or "do" stand on the next line.
      SkipNewlines();
      if (ReservedAt("in")) {
        pos_ += 2;
        for (;;) {
          SkipBlanks();
          // The word list ends at a line feed or ";". Words that read as nothing, being only line
          // continuations, are dropped.
          if (AtEnd() || Peek() == '\n' || Peek() == ';') break;
          if (AtValueEnd()) Fail("unexpected " + Describe() + " in a for loop");
          Word* w = ReadWord();
          if (w != nullptr) l->items.push_back(w);
        }
        if (Peek() == ';') ++pos_;
      } else if (Peek() == ';') {
        ++pos_;
      }
      f->loop = l;
    }
    SkipNewlines();
    if (ReservedAt("do")) {
      pos_ += 2;
      ParseStmtList(f->body, f->body_last, kStopDone);
      if (f->body.empty()) Fail("\"do\" must be followed by a statement list");
      ExpectReserved("done", "do");
    } else if (ReservedAt("{")) {
      ++pos_;
      ParseStmtList(f->body, f->body_last, kStopBrace);
      if (f->body.empty()) Fail("\"{\" must be followed by a statement list");
      ExpectReserved("}", "\"{\"");
    } else {
      Fail(Sprintf("%q must be followed by \"do\"", select ? "select foo" : "for foo"));
    }
    s->cmd = f;
  }

  void ParseCase(Stmt* s) {
    pos_ += 4;
    CaseClause* cc = NewM<CaseClause>();
    SkipBlanks();
    if (AtValueEnd()) Fail("\"case\" must be followed by a word");
    cc->word = ReadWord();
    if (cc->word == nullptr) Fail("\"case\" must be followed by a word");
    ExpectReserved("in", "case x");
    for (;;) {
      SkipNewlines();
      if (ReservedAt("esac")) {
        pos_ += 4;
        break;
      }
      if (AtEnd()) Fail("reached end of input without \"esac\"");
      CaseItem* item = NewM<CaseItem>();
      item->comments = TakePending();
      // The optional "(" before an item's patterns.
      if (Peek() == '(') {
        ++pos_;
        SkipBlanks();
      }
      for (;;) {
        SkipBlanks();
        if (AtValueEnd()) Fail("case patterns must be words, found " + Describe());
        Word* w = ReadWord();
        if (w == nullptr) Fail("case patterns must be words, found " + Describe());
        item->patterns.push_back(w);
        SkipBlanks();
        if (Peek() == '|') {
          ++pos_;
          continue;
        }
        Expect(')', "case patterns must be separated by \"|\" and end with \")\"");
        break;
      }
      // Each item's list stops at "esac" or at a case terminator, whichever comes first.
      ParseStmtList(item->stmts, item->last, kStopEsac | kStopCase);
      // ";;&" is tested before ";;" because it starts with it.
      if (LookingAt(";;&"))
        item->op = Intern(";;&");
      else if (LookingAt(";;"))
        item->op = Intern(";;");
      else if (LookingAt(";&"))
        item->op = Intern(";&");
      pos_ += item->op.size();
      cc->items.push_back(item);
      // Only an item right before "esac" may leave out its terminator.
      if (item->op.empty() && !ReservedAt("esac")) Fail("reached end of input without \"esac\"");
    }
    cc->last = TakePending();
    s->cmd = cc;
  }

  void ParseFunctionKeyword(Stmt* s) {
    // The name may hold characters an identifier cannot, such as "-" or ":", but no quoting or
    // expansion; the "()" after it is optional.
    pos_ += 8;
    SkipBlanks();
    const size_t start = pos_;
    while (!AtWordEnd() && Peek() != '\'' && Peek() != '"' && Peek() != '$' && Peek() != '`' &&
           Peek() != '\\')
      ++pos_;
    if (pos_ == start || !AtWordEnd()) Fail("\"function\" must be followed by a name");
    const std::string_view name = src_.substr(start, pos_ - start);
    SkipBlanks();
    bool parens = false;
    if (Peek() == '(') {
      ++pos_;
      parens = true;
    }
    ParseFuncDecl(s, name, true, parens);
  }

  // After the name (and, for the keyword form, maybe "("); the body is one command.
  void ParseFuncDecl(Stmt* s, std::string_view name, bool keyword, bool parens_open = true) {
    // In the "foo(" form pos_ is on "(" on entry; in the keyword form the "(" has already been
    // consumed when parens_open is set.
    if (!keyword) ++pos_;  // (
    if (parens_open) {
      SkipBlanks();
      Expect(')', "\"foo(\" must be followed by \")\"");
    }
    FuncDecl* f = New<FuncDecl>();
    f->rsrv_word = keyword;
    f->name = NewLit(name);
    SkipNewlines();
    Stmt* body = NewM<Stmt>();
    body->comments = TakePending();
    // The body is any one command, not necessarily a block. Its trailing redirects are read by
    // ParseCommand and belong to the body statement.
    if (!ParseCommand(body)) Fail("\"foo()\" must be followed by a statement");
    f->body = body;
    s->cmd = f;
  }

  void ParseDecl(Stmt* s, std::string_view keyword) {
    // Every argument becomes an Assign: real assignments as parsed, and other words (options such
    // as "-r", or bare names) as naked Assigns holding the word.
    DeclClause* d = NewM<DeclClause>();
    d->variant = NewLit(src_.substr(pos_, keyword.size()));
    pos_ += keyword.size();
    for (;;) {
      SkipBlanks();
      if (AtEnd()) break;
      if (IsRedirectStart()) {
        ParseRedirect(s);
        continue;
      }
      const char c = Peek();
      if (c == '\n' || c == ';' || c == '&' || c == '|' || c == ')') break;
      if (c == '(') Fail("a declaration can only contain words and redirects; encountered \"(\"");
      if (TryAssign(d->args)) continue;
      Word* w = ReadWord();
      if (w == nullptr) Fail("unexpected " + Describe());
      Assign* a = New<Assign>();
      a->naked = true;
      a->value = w;
      d->args.push_back(a);
    }
    s->cmd = d;
  }

  void ParseLet(Stmt* s) {
    // Each argument is a separate expression. Let mode makes a blank outside parentheses end it,
    // so "let a=1 b=2" yields two expressions while "let a=(1 + 2)" yields one.
    pos_ += 3;
    LetClause* l = NewM<LetClause>();
    for (;;) {
      SkipBlanks();
      if (AtEnd()) break;
      if (IsRedirectStart()) {
        ParseRedirect(s);
        continue;
      }
      const char c = Peek();
      if (c == '\n' || c == ';' || c == '&' || c == '|' || c == ')') break;
      l->exprs.push_back(ParseArith(true));
    }
    if (l->exprs.empty()) Fail("\"let\" must be followed by an expression");
    s->cmd = l;
  }

  void ParseTime(Stmt* s) {
    // The timed command is optional: a bare "time" leaves stmt null.
    pos_ += 4;
    TimeClause* t = New<TimeClause>();
    SkipBlanks();
    // "-p" counts only as a separate word.
    if (ReservedAt("-p")) {
      pos_ += 2;
      t->posix_format = true;
    }
    Stmt* inner = NewM<Stmt>();
    SkipBlanks();
    if (ParseCommand(inner)) t->stmt = inner;
    s->cmd = t;
  }

  void ParseCoproc(Stmt* s) {
    // If a compound command follows "coproc", there is no name. Otherwise the first word is
    // ambiguous: when a compound command follows it, it is the coproc's name; when a simple
    // command or nothing follows, it becomes that command's first argument.
    pos_ += 6;
    CoprocClause* cc = New<CoprocClause>();
    SkipBlanks();
    const std::string_view w = BareWord();
    const bool compound = Peek() == '(' || w == "{" || w == "if" || w == "while" || w == "until" ||
                          w == "for" || w == "case" || w == "[[" || w == "select" ||
                          w == "function" || w == "coproc";
    Stmt* inner = NewM<Stmt>();
    if (compound) {
      if (!ParseCommand(inner)) Fail("\"coproc\" must be followed by a command");
      cc->stmt = inner;
      s->cmd = cc;
      return;
    }
    if (AtValueEnd()) Fail("\"coproc\" must be followed by a command");
    Word* name = ReadWord();
    SkipBlanks();
    if (!ParseCommand(inner)) {
      CallExpr* ce = NewM<CallExpr>();
      ce->args.push_back(name);
      inner->cmd = ce;
      cc->stmt = inner;
    } else if (inner->cmd != nullptr && inner->cmd->kind == CmdKind::kCall) {
      auto* ce = static_cast<CallExpr*>(inner->cmd);
      ce->args.insert(ce->args.begin(), name);
      cc->stmt = inner;
    } else {
      cc->name = name;
      cc->stmt = inner;
    }
    s->cmd = cc;
  }

  // ---- [[ ]] ----

  void ParseTest(Stmt* s) {
    pos_ += 2;
    TestClause* t = New<TestClause>();
    SkipNewlines();
    if (AtTestEnd()) Fail("\"[[\" must be followed by an expression");
    // "||" binds more loosely than "&&", which binds more loosely than "!".
    t->x = ParseTestOr();
    SkipNewlines();
    if (!ReservedAt("]]")) Fail("reached " + Describe() + " without matching \"[[\" with \"]]\"");
    pos_ += 2;
    s->cmd = t;
  }
  bool AtTestEnd() const { return AtEnd() || ReservedAt("]]"); }

  TestExpr* ParseTestOr() {
    TestExpr* x = ParseTestAnd();
    ChainGuard chain(this);
    for (;;) {
      SkipNewlines();
      // Line feeds and comments are allowed before the operator inside [[ ]].
      if (!LookingAt("||")) return x;
      chain.Link();
      pos_ += 2;
      x = TestBinary("||", x, ParseTestAnd());
    }
  }
  TestExpr* ParseTestAnd() {
    TestExpr* x = ParseTestNot();
    ChainGuard chain(this);
    for (;;) {
      SkipNewlines();
      if (!LookingAt("&&")) return x;
      chain.Link();
      pos_ += 2;
      x = TestBinary("&&", x, ParseTestNot());
    }
  }
  TestExpr* TestBinary(Op op, TestExpr* x, TestExpr* y) {
    TestExpr* b = New<TestExpr>(TestKind::kBinary);
    b->op = Intern(op);
    b->x = x;
    b->y = y;
    return b;
  }
  TestExpr* ParseTestNot() {
    // "!" recurses, and the guard bounds a long run such as "! ! ! x".
    DepthGuard guard(this);
    SkipNewlines();
    if (ReservedAt("!")) {
      ++pos_;
      TestExpr* u = New<TestExpr>(TestKind::kUnary);
      u->op = Intern("!");
      u->x = ParseTestNot();
      return u;
    }
    return ParseTestPrimary();
  }
  TestExpr* TestWord(Word* w) {
    TestExpr* t = New<TestExpr>(TestKind::kWord);
    t->word = w;
    return t;
  }
  bool AtTestOperandEnd() {
    // Skips blanks as a side effect; a caller that wants the position back saves and restores pos_
    // itself.
    SkipBlanks();
    return AtTestEnd() || LookingAt("&&") || LookingAt("||") || Peek() == ')' || Peek() == '\n';
  }
  TestExpr* ParseTestPrimary() {
    SkipNewlines();
    if (AtTestEnd() || LookingAt("&&") || LookingAt("||") || Peek() == ')') {
      Fail("a test expression is missing before " + Describe());
    }
    if (Peek() == '(') {
      DepthGuard guard(this);
      ++pos_;
      TestExpr* p = New<TestExpr>(TestKind::kParen);
      p->x = ParseTestOr();
      SkipNewlines();
      Expect(')', "reached the end without matching \"(\" with \")\" in a test");
      return p;
    }
    // The spelling is taken before the word is read, so a quoted "-f" is an operand and never an
    // operator.
    const std::string_view bare = BareWord();
    Word* w = ReadTestWord();
    // A unary operator with nothing after it is a plain word: "[[ -n ]]" tests the non-empty
    // string "-n".
    if (Contains(kUnaryTests, bare)) {
      const size_t save = pos_;
      if (!AtTestOperandEnd()) {
        TestExpr* u = New<TestExpr>(TestKind::kUnary);
        u->op = Intern(bare);
        u->x = TestWord(ReadTestWord());
        return u;
      }
      pos_ = save;
    }
    SkipBlanks();
    Op op;
    // "<" and ">" compare strings here. They are word ends, so BareWord never returns them.
    if (Peek() == '<' || Peek() == '>') {
      op = Intern(src_.substr(pos_, 1));
      ++pos_;
    } else {
      const std::string_view next = BareWord();
      if (Contains(kBinaryTests, next)) {
        op = Intern(next);
        pos_ += next.size();
      }
    }
    if (op.empty()) return TestWord(w);
    SkipBlanks();
    // "=~" may be followed by text that starts with a word-end character such as "(", which
    // ReadRegexWord accepts.
    if (AtTestEnd() || (op != "=~" && AtValueEnd()))
      Fail(Sprintf("%s must be followed by a word", op));
    Word* y = op == "=~" ? ReadRegexWord() : ReadTestWord();
    TestExpr* b = New<TestExpr>(TestKind::kBinary);
    b->op = op;
    b->x = TestWord(w);
    b->y = TestWord(y);
    return b;
  }
  Word* ReadTestWord() {
    SkipBlanks();
    if (AtValueEnd()) Fail("a test expression needs a word, found " + Describe());
    Word* w = ReadWord();
    if (w == nullptr) Fail("a test expression needs a word, found " + Describe());
    return w;
  }
  // The right side of =~: parentheses and "|" belong to the regular expression.
  Word* ReadRegexWord() {
    // Parentheses are counted so that ")" closes the test's group only at depth zero; quotes and
    // expansions still form their own parts. Example: in "=~ (a|b) ]]", "(" opens depth 1, its ")"
    // is kept, and the following blank ends the word.
    Word* w = NewM<Word>();
    LitAcc lit;
    int depth = 0;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '\\' && Peek(1) == '\n') {
        lit.Skip(*this, 2);
      } else if (c == '\\') {
        lit.Take(*this, pos_ + 1 < src_.size() ? 2 : 1);
      } else if (c == '(') {
        ++depth;
        lit.Take(*this, 1);
      } else if (c == ')' && depth > 0) {
        --depth;
        lit.Take(*this, 1);
      } else if (depth == 0 && (IsBlank(c) || c == '\n' || c == ';' || c == '&' || c == ')')) {
        break;
      } else if (c == '\'' || c == '"' || c == '`' || c == '$') {
        WordPart* p = c == '$'   ? DollarPart(false)
                      : c == '`' ? Backquote(false)
                      : c == '"' ? DoubleQuoted(false)
                                 : SingleQuoted(false);
        if (p == nullptr) {
          lit.Take(*this, 1);
        } else {
          lit.Flush(*this, w->parts);
          w->parts.push_back(p);
        }
      } else {
        lit.Take(*this, 1);
      }
    }
    lit.Flush(*this, w->parts);
    if (w->parts.empty()) Fail("\"=~\" must be followed by a word");
    return w;
  }

  // ---- arithmetic ----

  void SkipArithSpace() {
    // In let mode a blank or line feed outside parentheses ends the expression instead of being
    // skipped.
    for (;;) {
      const char c = Peek();
      if (AtEnd()) return;
      if (IsBlank(c) || c == '\n') {
        if (let_mode_ && arith_parens_ == 0) return;
        ++pos_;
      } else if (AtContinuation()) {
        pos_ += 2;
      } else {
        return;
      }
    }
  }
  Op ArithOpHere() const {
    // Returns the first match in kArithOps, which lists longer spellings first, or empty when no
    // operator stands here.
    for (std::string_view op : kArithOps) {
      if (LookingAt(op)) return op;
    }
    return {};
  }

  // A whole expression (the comma level). let_mode: blanks outside parentheses end it.
  ArithmExpr* ParseArith(bool let_mode) {
    // Mode and paren count are saved and restored, so a $(( )) inside a let argument is read with
    // blanks allowed, and the let argument's own state comes back afterwards.
    const bool saved_mode = let_mode_;
    const int saved_parens = arith_parens_;
    let_mode_ = let_mode;
    arith_parens_ = 0;
    ArithmExpr* x = ParseArithComma();
    let_mode_ = saved_mode;
    arith_parens_ = saved_parens;
    return x;
  }
  ArithmExpr* ArithBinary(Op op, ArithmExpr* x, ArithmExpr* y) {
    ArithmExpr* b = New<ArithmExpr>(ArithKind::kBinary);
    b->op = Intern(op);
    b->x = x;
    b->y = y;
    return b;
  }
  ArithmExpr* ParseArithComma() {
    // The loosest level: "a, b, c" becomes ((a, b), c).
    ArithmExpr* x = ParseArithAssign();
    ChainGuard chain(this);
    for (;;) {
      SkipArithSpace();
      if (Peek() != ',') return x;
      chain.Link();
      ++pos_;
      x = ArithBinary(",", x, ParseArithAssign());
    }
  }
  ArithmExpr* ParseArithAssign() {
    // Right-associative by recursion: "a = b = 1" becomes a = (b = 1). The left side is any
    // ternary; it is not checked to be assignable.
    DepthGuard guard(this);
    ArithmExpr* x = ParseArithTernary();
    SkipArithSpace();
    const Op op = ArithOpHere();
    if (Contains(kAssignOps, op)) {
      pos_ += op.size();
      return ArithBinary(op, x, ParseArithAssign());
    }
    return x;
  }
  ArithmExpr* ParseArithTernary() {
    // The "?" branch takes a full assignment and the ":" branch another ternary, so "a ? b : c ? d
    // : e" nests to the right. The result is a "?" node whose right operand is a ":" node.
    ArithmExpr* cond = ParseArithLevel(0);
    SkipArithSpace();
    if (Peek() != '?') return cond;
    DepthGuard guard(this);
    ++pos_;
    ArithmExpr* yes = ParseArithAssign();
    SkipArithSpace();
    if (Peek() != ':') Fail("ternary operator missing \":\" after \"?\"");
    ++pos_;
    ArithmExpr* no = ParseArithTernary();
    return ArithBinary("?", cond, ArithBinary(":", yes, no));
  }
  ArithmExpr* ParseArithLevel(int level) {
    // Precedence climbing by recursion over kArithLevels, from "||" at level 0 to "**" at level
    // 10. Example: for "1 + 2 * 3" the "+" level reads 1, sees "+", and reads its right side from
    // the "*" level, which takes "2 * 3" whole.
    if (level == kArithLevelCount) return ParseArithUnary();
    ArithmExpr* x = ParseArithLevel(level + 1);
    ChainGuard chain(this);
    for (;;) {
      SkipArithSpace();
      const Op op = ArithOpHere();
      // An operator of another level ends this one; ArithOpHere's longest match keeps "<<" from
      // being taken as "<".
      if (op.empty() || !Contains(kArithLevels[level], op)) return x;
      chain.Link();
      pos_ += op.size();
      // "**" binds to the right; the others to the left.
      ArithmExpr* y =
          level == kArithLevelCount - 1 ? ParseArithLevel(level) : ParseArithLevel(level + 1);
      x = ArithBinary(op, x, y);
      // For "**" the recursive call has already taken the rest of the chain, so the loop ends: "2
      // ** 3 ** 2" is 2 ** (3 ** 2).
      if (level == kArithLevelCount - 1) return x;
    }
  }
  ArithmExpr* ParseArithUnary() {
    // Prefix operators recurse, so "- -x" nests. A postfix "++" or "--" applies only to the
    // primary just read.
    DepthGuard guard(this);
    SkipArithSpace();
    const Op op = ArithOpHere();
    if (op == "++" || op == "--" || op == "!" || op == "~" || op == "+" || op == "-") {
      pos_ += op.size();
      ArithmExpr* u = New<ArithmExpr>(ArithKind::kUnary);
      u->op = Intern(op);
      u->x = ParseArithUnary();
      return u;
    }
    ArithmExpr* x = ParseArithPrimary();
    SkipArithSpace();
    const Op post = ArithOpHere();
    if (post == "++" || post == "--") {
      pos_ += 2;
      ArithmExpr* u = New<ArithmExpr>(ArithKind::kUnary);
      u->op = Intern(post);
      u->post = true;
      u->x = x;
      return u;
    }
    return x;
  }
  ArithmExpr* ParseArithPrimary() {
    SkipArithSpace();
    if (Peek() == '(' && !AtEnd()) {
      // Weight 3: a parenthesised group re-enters the comma, assignment and level parsers, so it
      // costs more stack per level than other constructs.
      DepthGuard guard(this, 3);
      ++pos_;
      // Counting open parentheses lets SkipArithSpace skip blanks inside them in let mode.
      ++arith_parens_;
      ArithmExpr* p = New<ArithmExpr>(ArithKind::kParen);
      p->x = ParseArithComma();
      SkipArithSpace();
      Expect(')', "reached the end without matching \"(\" with \")\" in an expression");
      --arith_parens_;
      return p;
    }
    Word* w = ReadArithWord();
    if (w == nullptr) {
      Fail(AtEnd() ? std::string("an arithmetic expression is missing an operand")
                   : "unexpected " + Describe() + " in an arithmetic expression");
    }
    ArithmExpr* x = New<ArithmExpr>(ArithKind::kWord);
    x->word = w;
    return x;
  }
  Word* ReadArithWord() {
    // Names, digits, "#", "@" and "." form the literal, so "16#ff" stays one operand; quotes and
    // expansions become separate parts; anything else, including an operator, ends the operand.
    // Returns nullptr when nothing was read.
    Word* w = NewM<Word>();
    LitAcc lit;
    while (!AtEnd()) {
      const char c = Peek();
      if (IsNameChar(c) || c == '#' || c == '@' || c == '.') {
        lit.Take(*this, 1);
      } else if (c == '[' && lit.Active()) {  // name[index]
        int depth = 0;
        do {
          if (AtEnd()) Fail("reached the end without matching \"[\" with \"]\"");
          if (Peek() == '[')
            ++depth;
          else if (Peek() == ']')
            --depth;
          lit.Take(*this, 1);
        } while (depth > 0);
      } else if (c == '\\' && Peek(1) == '\n') {
        lit.Skip(*this, 2);
      } else if (c == '$' || c == '"' || c == '\'' || c == '`') {
        WordPart* p = c == '$'   ? DollarPart(false)
                      : c == '`' ? Backquote(false)
                      : c == '"' ? DoubleQuoted(false)
                                 : SingleQuoted(false);
        // A "$" that starts no expansion ends the operand.
        if (p == nullptr) break;
        lit.Flush(*this, w->parts);
        w->parts.push_back(p);
      } else {
        break;
      }
    }
    lit.Flush(*this, w->parts);
    return w->parts.empty() ? nullptr : w;
  }

  // ---- words ----

  // Collects a literal from the source; a line continuation inside it is left out, which
  // needs a copy, otherwise the literal is a view of the source.
  class LitAcc {
   public:
    bool Active() const { return start_ != std::string_view::npos; }
    // Clamps n at the end of the text, so a trailing backslash takes one character. While the
    // literal is still a view, only start_ and end_ move.
    void Take(Parser& p, size_t n) {
      n = std::min(n, p.src_.size() - p.pos_);
      if (!Active()) start_ = p.pos_;
      if (owned_) buf_.append(p.src_.substr(p.pos_, n));
      p.pos_ += n;
      end_ = p.pos_;
    }
    // At the first skipped span, the view so far is copied into buf_, and from then on Take
    // appends, so the literal leaves out the skipped bytes. Example: ab, backslash, line feed, cd
    // gives "abcd". A skip before any Take only advances, and the view starts after it.
    void Skip(Parser& p, size_t n) {
      if (Active() && !owned_) {
        buf_.assign(p.src_.substr(start_, end_ - start_));
        owned_ = true;
      }
      p.pos_ += n;
    }
    // Called before the next part is read or after the last character was taken.
    void Flush(Parser& p, List<WordPart*>& parts) {
      if (!Active()) return;
      parts.push_back(p.NewLitPart(owned_ ? p.Copy(buf_) : p.src_.substr(start_, end_ - start_)));
      start_ = std::string_view::npos;
      owned_ = false;
      buf_.clear();
    }

   private:
    // npos means no literal is in progress.
    size_t start_ = std::string_view::npos;
    size_t end_ = 0;
    bool owned_ = false;
    std::string buf_;
  };

  // An unquoted word; nullptr when it holds nothing (only line continuations).
  Word* ReadWord() {
    // The guard counts words nested through quotes and substitutions, such as "$(echo "$(x)")".
    DepthGuard guard(this);
    Word* w = NewM<Word>();
    LitAcc lit;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '\\') {
        if (Peek(1) == '\n')
          lit.Skip(*this, 2);
        else
          lit.Take(*this, 2);
        continue;
      }
      // "<(" or ">(" inside a word is a process substitution part; any other "<" or ">" ends the
      // word for a redirection.
      if (c == '<' || c == '>') {
        if (Peek(1) != '(') break;
        lit.Flush(*this, w->parts);
        w->parts.push_back(ProcessSubst());
        continue;
      }
      if (IsWordEnd(c)) break;
      WordPart* part = nullptr;
      switch (c) {
        case '\'':
          part = SingleQuoted(false);
          break;
        case '"':
          part = DoubleQuoted(false);
          break;
        case '`':
          part = Backquote(false);
          break;
        case '$':
          part = DollarPart(false);
          break;
        // An extended glob needs "(" right after its operator character; "@", "?", "*", "+" or "!"
        // alone is a literal character.
        case '@':
        case '?':
        case '*':
        case '+':
        case '!':
          if (Peek(1) == '(') part = ExtendedGlob();
          break;
        default:
          break;
      }
      if (part == nullptr) {
        lit.Take(*this, 1);
      } else {
        lit.Flush(*this, w->parts);
        w->parts.push_back(part);
      }
    }
    lit.Flush(*this, w->parts);
    if (w->parts.empty()) return nullptr;
    // Brace expansion is split only in unquoted words, after all parts have been read.
    SplitBraces(w->parts);
    return w;
  }

  // No escapes inside '...'. For $'...' a backslash skips the next character, so an escaped quote
  // does not close it; the value keeps escapes raw.
  WordPart* SingleQuoted(bool dollar) {
    const size_t open = pos_;
    pos_ += dollar ? 2 : 1;
    const size_t start = pos_;
    for (;;) {
      // Errors point at the opening quote rather than at the end of the text.
      if (AtEnd()) FailAt(open, "reached end of input without closing quote '");
      const char c = Peek();
      if (c == '\'') break;
      if (dollar && c == '\\' && pos_ + 1 < src_.size()) ++pos_;
      ++pos_;
    }
    SglQuoted* q = New<SglQuoted>();
    q->dollar = dollar;
    q->value = src_.substr(start, pos_ - start);
    ++pos_;
    return q;
  }

  // Inside double quotes "$'" and "$\"" are plain text, because DollarPart would otherwise open a
  // $'' or $"" form.
  WordPart* DoubleQuoted(bool dollar) {
    DepthGuard guard(this);
    const size_t open = pos_;
    pos_ += dollar ? 2 : 1;
    DblQuoted* q = NewM<DblQuoted>();
    q->dollar = dollar;
    LitAcc lit;
    for (;;) {
      if (AtEnd()) FailAt(open, "reached end of input without closing quote \"");
      const char c = Peek();
      if (c == '"') break;
      // A backslash is kept with the next character in the literal, except a line continuation,
      // which is dropped.
      if (c == '\\') {
        if (Peek(1) == '\n')
          lit.Skip(*this, 2);
        else
          lit.Take(*this, 2);
        continue;
      }
      WordPart* part = nullptr;
      if (c == '$' && Peek(1) != '\'' && Peek(1) != '"')
        part = DollarPart(true);
      else if (c == '`')
        part = Backquote(true);
      if (part == nullptr) {
        lit.Take(*this, 1);
      } else {
        lit.Flush(*this, q->parts);
        q->parts.push_back(part);
      }
    }
    lit.Flush(*this, q->parts);
    ++pos_;
    return q;
  }

  // `...`: the text between the backquotes, unescaped, is a script of its own.
  WordPart* Backquote(bool in_dquote) {
    // A backslash before "$", "`" or another backslash (and before "\"" inside double quotes) is
    // removed; other backslashes stay. The resulting text is parsed as a separate file by its own
    // Parser.
    DepthGuard guard(this);
    const size_t open = pos_;
    ++pos_;
    std::string inner;
    for (;;) {
      if (AtEnd()) FailAt(open, "reached end of input without closing quote `");
      const char c = Peek();
      if (c == '`') break;
      if (c == '\\' && pos_ + 1 < src_.size()) {
        const char n = src_[pos_ + 1];
        if (n == '$' || n == '`' || n == '\\' || (in_dquote && n == '"')) {
          inner += n;
          pos_ += 2;
          continue;
        }
        // Line continuations are dropped from the command text.
        if (n == '\n') {
          pos_ += 2;
          continue;
        }
      }
      inner += c;
      ++pos_;
    }
    ++pos_;
    CmdSubst* cs = NewM<CmdSubst>();
    cs->backquotes = true;
    // Copy puts the unescaped text in the arena, so the sub-parser's views into it outlive this
    // call.
    Parser sub(arena_, Copy(inner), depth_, stack_top_);
    try {
      sub.ParseFile(cs->stmts, cs->last);
    } catch (ParseFailure& f) {
      // Errors inside are reported at the opening backquote, because positions in the unescaped
      // copy do not match the source.
      f.pos = open;
      throw;
    }
    return cs;
  }

  // Reads "<(" or ">(" and then a statement list up to ")"; op keeps which of the two it was.
  WordPart* ProcessSubst() {
    DepthGuard guard(this);
    const size_t open = pos_;
    ProcSubst* ps = NewM<ProcSubst>();
    ps->op = Intern(src_.substr(pos_, 2));
    pos_ += 2;
    ParseStmtList(ps->stmts, ps->last, kStopParen);
    if (Peek() != ')' || AtEnd())
      FailAt(open, Sprintf("reached %s without matching %q with \")\"", Describe(), ps->op));
    ++pos_;
    return ps;
  }

  WordPart* ExtendedGlob() {
    // The pattern is kept as raw text: parentheses are balanced, and a backslash skips the next
    // character, so an escaped ")" does not close it.
    const size_t open = pos_;
    ExtGlob* g = New<ExtGlob>();
    g->op = Intern(src_.substr(pos_, 2));
    pos_ += 2;
    const size_t start = pos_;
    int depth = 1;
    for (;;) {
      if (AtEnd())
        FailAt(open, Sprintf("reached end of input without matching %q with \")\"", g->op));
      const char c = Peek();
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
      ++pos_;
    }
    g->pattern = NewLit(src_.substr(start, pos_ - start));
    ++pos_;
    return g;
  }

  // At "$": an expansion, or nullptr when the "$" is a plain character.
  WordPart* DollarPart(bool in_dquote) {
    const char c = Peek(1);
    // A "$" as the last character is a plain character.
    if (pos_ + 1 >= src_.size()) return nullptr;
    if (c == '\'' && !in_dquote) return SingleQuoted(true);
    if (c == '"' && !in_dquote) return DoubleQuoted(true);
    // "$((" is arithmetic and "$(" a command substitution, so a substitution that starts with a
    // subshell needs a blank, as in "$( (a) )".
    if (c == '(') {
      DepthGuard guard(this);
      const size_t open = pos_;
      if (Peek(2) == '(') {
        pos_ += 3;
        ArithmExp* a = New<ArithmExp>();
        SkipArithSpace();
        if (!LookingAt("))")) a->x = ParseArith(false);
        SkipArithSpace();
        if (!LookingAt("))"))
          FailAt(open, "reached " + Describe() + " without matching \"$((\" with \"))\"");
        pos_ += 2;
        return a;
      }
      pos_ += 2;
      CmdSubst* cs = NewM<CmdSubst>();
      ParseStmtList(cs->stmts, cs->last, kStopParen);
      if (Peek() != ')' || AtEnd())
        FailAt(open, "reached " + Describe() + " without matching \"$(\" with \")\"");
      ++pos_;
      return cs;
    }
    // "$[ ]" is the older arithmetic form, marked with bracket.
    if (c == '[') {
      DepthGuard guard(this);
      const size_t open = pos_;
      pos_ += 2;
      ArithmExp* a = New<ArithmExp>();
      a->bracket = true;
      a->x = ParseArith(false);
      SkipArithSpace();
      if (Peek() != ']' || AtEnd())
        FailAt(open, "reached " + Describe() + " without matching \"$[\" with \"]\"");
      ++pos_;
      return a;
    }
    if (c == '{') return ParamExpansion();
    // Short forms: $name reads the longest identifier, so "$ab_c" is one name. Positional and
    // special parameters take one character, so "$10" is $1 followed by the literal "0".
    ParamExp* pe = New<ParamExp>();
    pe->short_form = true;
    if (IsNameStart(c)) {
      const size_t start = pos_ + 1;
      size_t j = start;
      while (j < src_.size() && IsNameChar(src_[j])) ++j;
      pe->param = NewLit(src_.substr(start, j - start));
      pos_ = j;
      return pe;
    }
    if (IsDigit(c) || c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' ||
        c == '!') {
      pe->param = NewLit(src_.substr(pos_ + 1, 1));
      pos_ += 2;
      return pe;
    }
    // A "$" before anything else, such as a blank or "%", is literal.
    return nullptr;
  }

  WordPart* ParamExpansion() {
    // Reads ${ [#|!] name [index] [operator word] }. The "#" or "!" prefix counts only when a
    // parameter follows it, so "${#}" and "${!}" name the special parameters themselves.
    DepthGuard guard(this);
    const size_t open = pos_;
    pos_ += 2;
    ParamExp* pe = New<ParamExp>();
    auto special = [](char ch) {
      return ch == '@' || ch == '*' || ch == '#' || ch == '?' || ch == '-' || ch == '$' ||
             ch == '!' || IsDigit(ch);
    };
    if (Peek() == '#' && Peek(1) != '}' && (IsNameStart(Peek(1)) || special(Peek(1)))) {
      pe->length = true;
      ++pos_;
    } else if (Peek() == '!' && Peek(1) != '}' && (IsNameStart(Peek(1)) || special(Peek(1)))) {
      pe->excl = true;
      ++pos_;
    }
    const char c = Peek();
    if (IsNameStart(c)) {
      const size_t start = pos_;
      while (IsNameChar(Peek()) && !AtEnd()) ++pos_;
      pe->param = NewLit(src_.substr(start, pos_ - start));
    } else if (IsDigit(c)) {
      const size_t start = pos_;
      while (IsDigit(Peek()) && !AtEnd()) ++pos_;
      pe->param = NewLit(src_.substr(start, pos_ - start));
    } else if (special(c) && !AtEnd()) {
      pe->param = NewLit(src_.substr(pos_, 1));
      ++pos_;
    } else {
      FailAt(open, "bad substitution");
    }
    // ${!prefix*} and ${!prefix@} list variable names; names records "*" or "@".
    if (pe->excl && (Peek() == '*' || Peek() == '@') && Peek(1) == '}') {
      pe->names = Intern(src_.substr(pos_, 1));
      pos_ += 2;
      return pe;
    }
    if (Peek() == '[') {
      ++pos_;
      pe->index = ParseIndex();
      SkipArithSpace();
      if (Peek() != ']' || AtEnd())
        FailAt(open, "reached " + Describe() + " without matching \"[\" with \"]\"");
      ++pos_;
    }
    if (AtEnd()) FailAt(open, "reached end of input without matching \"${\" with \"}\"");
    // The length form takes no operator, so "${#a:-b}" is rejected.
    if (pe->length && Peek() != '}')
      FailAt(open, "cannot combine multiple parameter expansion operators");
    switch (Peek()) {
      case '}':
        ++pos_;
        return pe;
      case ':':
        // "${a:-b}"-style operators include the colon. A colon followed by anything else starts a
        // slice "${a:offset:length}", whose parts may each be empty.
        if (Peek(1) == '-' || Peek(1) == '=' || Peek(1) == '?' || Peek(1) == '+') {
          SetExpansion(pe, 2);
        } else {
          ++pos_;
          pe->slice = New<Slice>();
          SkipArithSpace();
          if (Peek() != ':' && Peek() != '}') pe->slice->offset = ParseArith(false);
          SkipArithSpace();
          if (Peek() == ':') {
            ++pos_;
            SkipArithSpace();
            if (Peek() != '}') pe->slice->length = ParseArith(false);
            SkipArithSpace();
          }
        }
        break;
      case '/':
        ++pos_;
        pe->repl = New<Replace>();
        // A second "/" makes the replacement global. The pattern is read up to the next "/", the
        // replacement up to "}".
        if (Peek() == '/') {
          pe->repl->all = true;
          ++pos_;
        }
        pe->repl->orig = ReadParamWord(true);
        if (Peek() == '/') {
          ++pos_;
          pe->repl->with = ReadParamWord(false);
        }
        break;
      case '-':
      case '=':
      case '?':
      case '+':
      case '@':
        SetExpansion(pe, 1);
        break;
      case '#':
      case '%':
      case '^':
      case ',':
        SetExpansion(pe, Peek(1) == Peek() ? 2 : 1);
        break;
      default:
        FailAt(open, "bad substitution");
    }
    if (Peek() != '}' || AtEnd())
      FailAt(open, "reached " + Describe() + " without matching \"${\" with \"}\"");
    ++pos_;
    return pe;
  }
  void SetExpansion(ParamExp* pe, size_t op_len) {
    // op_len is how many operator characters to take; the rest up to "}" is the word, which may be
    // null when empty.
    pe->exp = New<Expansion>();
    pe->exp->op = Intern(src_.substr(pos_, op_len));
    pos_ += op_len;
    pe->exp->word = ReadParamWord(false);
  }
  // The word inside ${...} up to "}" (or "/" for a replacement's pattern); blanks are literal.
  Word* ReadParamWord(bool stop_at_slash) {
    // Word-end characters such as ";" or "|" are text here too, and brace expansion is not split.
    // Returns nullptr for an empty word, as in "${a:-}".
    DepthGuard guard(this);
    Word* w = NewM<Word>();
    LitAcc lit;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '}' || (stop_at_slash && c == '/')) break;
      if (c == '\\') {
        if (Peek(1) == '\n')
          lit.Skip(*this, 2);
        else
          lit.Take(*this, 2);
        continue;
      }
      WordPart* part = nullptr;
      switch (c) {
        case '\'':
          part = SingleQuoted(false);
          break;
        case '"':
          part = DoubleQuoted(false);
          break;
        case '`':
          part = Backquote(false);
          break;
        case '$':
          part = DollarPart(false);
          break;
        default:
          break;
      }
      if (part == nullptr) {
        lit.Take(*this, 1);
      } else {
        lit.Flush(*this, w->parts);
        w->parts.push_back(part);
      }
    }
    lit.Flush(*this, w->parts);
    return w->parts.empty() ? nullptr : w;
  }

  // ---- brace expansion ----

  // Splits the literal parts of a word at brace expansions ({a,b} and {1..3}), which make
  // more words out of one and so are structure, not text.
  void SplitBraces(List<WordPart*>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i]->kind != PartKind::kLit) continue;
      const std::string_view v = static_cast<LitPart*>(parts[i])->value;
      // Cheap test before the allocating split.
      if (v.find('{') == std::string_view::npos) continue;
      List<WordPart*> split(arena_);
      if (!SplitLit(v, split)) continue;
      parts.erase(parts.begin() + i);
      parts.insert(parts.begin() + i, split.begin(), split.end());
      // Moves past the inserted parts. split cannot be empty when SplitLit returns true, so the
      // subtraction cannot wrap.
      i += split.size() - 1;
    }
  }
  // False when the text holds no brace expansion. One pass pairs the braces and gives each
  // comma to its innermost brace, so hostile runs of "{" cost linear time.
  bool SplitLit(std::string_view v, List<WordPart*>& out) {
    // First pass: a stack of open "{" positions pairs each "}" with the nearest open one and
    // records, for each "{", its first comma directly inside. Unmatched braces stay kNone and
    // remain text. Example: "a{b,{c,d}}" gives match[1] = 9, match[4] = 8, first_comma[1] = 3 and
    // first_comma[4] = 6.
    DepthGuard guard(this);
    constexpr size_t kNone = std::string_view::npos;
    std::vector<size_t> match(v.size(), kNone);
    std::vector<size_t> first_comma(v.size(), kNone);  // per "{": its first own comma
    std::vector<size_t> open;
    for (size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      // A backslash escapes the next character in both passes, so "\{" is never a brace.
      if (c == '\\') {
        ++i;
      } else if (c == '{') {
        open.push_back(i);
      } else if (c == '}' && !open.empty()) {
        match[open.back()] = i;
        open.pop_back();
      } else if (c == ',' && !open.empty() && first_comma[open.back()] == kNone) {
        first_comma[open.back()] = i;
      }
    }
    bool found = false;
    size_t lit_start = 0;
    // The second pass takes the outermost usable pairs from left to right. After one is used, i
    // jumps to its close, so inner pairs are handled by the recursive BraceElem.
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\') {
        ++i;
        continue;
      }
      if (v[i] != '{' || match[i] == kNone) continue;
      const size_t close = match[i];
      const std::string_view inner = v.substr(i + 1, close - i - 1);
      BraceExp* b = nullptr;
      // A comma directly inside makes a list. Otherwise the inner text must be a sequence, or the
      // braces stay literal, as in "{a}" or "{}".
      if (first_comma[i] != kNone) {
        b = NewM<BraceExp>();
        // The commas of this brace are those outside any inner pair.
        size_t from = i + 1;
        for (size_t j = i + 1; j < close; ++j) {
          if (v[j] == '\\') {
            ++j;
          } else if (v[j] == '{' && match[j] != kNone) {
            // Inner pairs are skipped whole so that their commas do not split this brace.
            j = match[j];
          } else if (v[j] == ',') {
            b->elems.push_back(BraceElem(v.substr(from, j - from)));
            from = j + 1;
          }
        }
        b->elems.push_back(BraceElem(v.substr(from, close - from)));
      } else if (IsSequence(inner)) {
        b = NewM<BraceExp>();
        b->sequence = true;
        size_t from = 0;
        for (;;) {
          const size_t dots = inner.find("..", from);
          // For "1..10..2" the elements are "1", "10" and "2"; when no further ".." is found,
          // substr with npos takes the rest.
          b->elems.push_back(BraceElem(inner.substr(from, dots - from)));
          if (dots == std::string_view::npos) break;
          from = dots + 2;
        }
      }
      if (b == nullptr) continue;
      if (i > lit_start) out.push_back(NewLitPart(v.substr(lit_start, i - lit_start)));
      out.push_back(b);
      found = true;
      // Text after the brace starts a new literal run.
      lit_start = close + 1;
      i = close;
    }
    if (!found) return false;
    if (lit_start < v.size()) out.push_back(NewLitPart(v.substr(lit_start)));
    return true;
  }
  // Elements are split recursively, so "{a,b{1..2}}" nests a sequence inside the second element.
  Word* BraceElem(std::string_view text) {
    Word* w = NewM<Word>();
    if (!SplitLit(text, w->parts)) w->parts.push_back(NewLitPart(text));
    return w;
  }
  // x..y or x..y..step, with integers or single letters.
  static bool IsSequence(std::string_view s) {
    // Numbers may be signed; letters must be single letters on both ends; mixed forms such as
    // "1..a" do not count, and a step must be an integer. Example: "a..e..2" is a sequence, but
    // "1..2.." is not, because its step is empty.
    auto is_int = [](std::string_view t) {
      if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
      return !t.empty() && std::all_of(t.begin(), t.end(), IsDigit);
    };
    auto is_letter = [](std::string_view t) {
      return t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
    };
    const size_t d1 = s.find("..");
    if (d1 == std::string_view::npos) return false;
    const std::string_view a = s.substr(0, d1);
    std::string_view rest = s.substr(d1 + 2);
    std::string_view b = rest, step;
    if (const size_t d2 = rest.find(".."); d2 != std::string_view::npos) {
      b = rest.substr(0, d2);
      step = rest.substr(d2 + 2);
      if (!is_int(step)) return false;
    }
    return (is_int(a) && is_int(b)) || (is_letter(a) && is_letter(b));
  }

  // Shared with sub-parsers and the Script; every node and every piece of copied text lives here.
  std::pmr::memory_resource* arena_;
  std::string_view src_;
  // Byte offset into src_.
  size_t pos_ = 0;
  // Weighted nesting level, shared with sub-parsers through their constructor and checked by the
  // guards.
  int depth_;
  // The outermost parser's frame address, the origin for CheckStack.
  const char* stack_top_;
  // Set only during ParseArith for let arguments; blanks outside parentheses then end the
  // expression.
  bool let_mode_ = false;
  int arith_parens_ = 0;
  // Comments read but not yet attached to a node.
  std::vector<Comment> pending_;
  // Here-documents waiting for the next consumed line feed.
  std::vector<PendingHdoc> hdocs_;
};

// Valid UTF-8 without NUL bytes. A NUL would be dropped by the shell's reader or cut the
// command short in a C string, so what runs would not be what was checked.
const char* CheckEncoding(std::string_view s, size_t& bad) {
  // Returns the error text, or nullptr when the whole text passes, and sets bad to the offset of
  // the first byte of the offending sequence. Lead bytes 0xC0–0xDF, 0xE0–0xEF and 0xF0–0xF7 start
  // sequences of 2, 3 and 4 bytes; any other byte above 0x7F, including a stray continuation byte,
  // fails.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == 0) {
      bad = i;
      return "NUL byte";
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      bad = i;
      return "invalid UTF-8 encoding";
    }
    if (i + len > n) {
      bad = i;
      return "invalid UTF-8 encoding";
    }
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        bad = i;
        return "invalid UTF-8 encoding";
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates. Example: F4 90 80 80
    // decodes to 0x110000 and is rejected.
    const bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      bad = i;
      return "invalid UTF-8 encoding";
    }
    i += len;
  }
  return nullptr;
}

std::string Where(std::string_view text, std::string_view name, size_t pos) {
  // Line and column are 1-based and count bytes, so a multi-byte character moves the column by its
  // byte count. A pos past the end is clamped to the end.
  pos = std::min(pos, text.size());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return Sprintf("%s:%d:%d", name, line, col);
}

}  // namespace

Result<std::unique_ptr<Script>> Parse(std::string_view text, std::string_view name) {
  size_t bad = 0;
  // Encoding is checked before parsing, so every offset the parser reports falls within valid
  // UTF-8 text with no NUL.
  if (const char* what = CheckEncoding(text, bad)) {
    return NewError(Where(text, name, bad) + ": " + what);
  }
  auto script = std::make_unique<Script>();
  std::pmr::memory_resource* arena = script->arena();
  // The text is copied into the script's arena, so every view in the tree (literals, comments,
  // names) lives as long as the Script and not as long as the caller's buffer.
  char* copy = static_cast<char*>(arena->allocate(text.size() + 1, 1));
  std::memcpy(copy, text.data(), text.size());
  const std::string_view src(copy, text.size());
  try {
    Parser p(arena, src, 0);
    p.ParseFile(script->stmts, script->last);
  } catch (const ParseFailure& f) {
    // Where reads the caller's text, which holds the same bytes as the copy, and turns the failure
    // offset into name:line:column.
    return NewError(Where(text, name, f.pos) + ": " + f.message);
  }
  return script;
}

}  // namespace kavet::shellformat::syntax
