// SprintfLang: two renderings, two parses, one tree comparison. The comparison walks both trees
// in step; where the trees hold text, the text rule decides (a regular expression made of the
// baseline text with every placeholder turned into a group, plus the option and glob rules).
#include "shellformat/shellformat.h"

#include <re2/re2.h>

#include <list>
#include <unordered_map>

#include "shellformat/syntax.h"
#include "shellformat/text_rule.h"

namespace kavet::shellformat {

// Builds one Error on first use and never destroys it, so it stays valid even during static
// destruction; each call returns a copy.
Error ErrInvalidShTemplate() {
  static const Error* err = new Error(NewError("Invalid Shell Template"));
  return *err;
}

// Built the same way; SprintfLangArgs returns it whenever the rendered text fails to parse, to
// match the baseline tree, or to keep its values in their words.
Error ErrShInjection() {
  static const Error* err = new Error(NewError("Shell Injection Detected"));
  return *err;
}

namespace internal {

// Ignores both its text and its context argument and yields the placeholder, so any text passed
// through it becomes kPlaceholder.
std::string ToPlaceholder(std::string_view, void*) { return std::string(kPlaceholder); }

// Walks the record's fields by byte offset and copies each from src to dst. Strings, string lists,
// string maps and optional strings go through Copy with the mapper f. Nested records recurse. Any
// other field round-trips through its JSON codec. dst and src must both point at objects of the
// type that info describes.
void CopyRecordFields(const jsoninternal::RecordInfo& info, void* dst, const void* src,
                      const Mapper& f) {
  using jsoninternal::kOps;
  for (const jsoninternal::FieldInfo& field : info.fields) {
    void* d = static_cast<char*>(dst) + field.offset;
    const void* s = static_cast<const char*>(src) + field.offset;
    // Field types are recognized by the address of their ops table, so only these exact types take
    // the string branches.
    if (field.ops == &kOps<std::string>) {
      *static_cast<std::string*>(d) = Copy(*static_cast<const std::string*>(s), f);
    } else if (field.ops == &kOps<jsoninternal::StringList>) {
      *static_cast<jsoninternal::StringList*>(d) =
          Copy(*static_cast<const jsoninternal::StringList*>(s), f);
    } else if (field.ops == &kOps<jsoninternal::StringMap>) {
      *static_cast<jsoninternal::StringMap*>(d) =
          Copy(*static_cast<const jsoninternal::StringMap*>(s), f);
    } else if (field.ops == &kOps<std::optional<std::string>>) {
      *static_cast<std::optional<std::string>*>(d) =
          Copy(*static_cast<const std::optional<std::string>*>(s), f);
    } else if (field.ops->record != nullptr) {
      CopyRecordFields(field.ops->record(), d, s, f);
    } else {
      // Any other member type is known here only through its JSON codec: a value without
      // texts is copied through it; one that holds texts of a shape not listed above stays
      // default, so no caller's text ever reaches the baseline unreplaced.
      JsonWriter w;
      field.ops->encode(w, s);
      // JSON writes every string and every object key in double quotes, so any quote in the
      // encoding skips the field, as does a failed encode; the destination member is then left
      // untouched.
      if (w.Failed() || w.View().find('"') != std::string_view::npos) continue;
      JsonReader r(w.View());
      field.ops->decode(r, d);
    }
  }
}

}  // namespace internal

namespace {

using namespace syntax;  // NOLINT: the node types

// Bits passed down the word comparison. kMatchStructure is zero and adds no rule, so only
// placeholder matching applies. kForbidFlagInjection and kLiteral switch on the option rule and
// the literal rule inside VerifyStrings.
enum Flags : unsigned {
  kMatchStructure = 0,
  kForbidFlagInjection = 1,
  kLiteral = 2,
  // Ours: the text is not subject to pathname expansion (inside double quotes, a
  // here-document body). Elsewhere an unquoted "[" opens a glob bracket as "*" and "?" do.
  kNoGlob = 4,
};

// "(?s)^" + the quoted baseline with each placeholder as "(.*)" + "$". Compiled patterns are
// kept per thread: the same templates come back again and again.
const RE2* PatternFor(std::string_view baseline) {
  // At most 256 cached patterns per thread, and only for baselines up to 4096 bytes.
  constexpr size_t kCacheEntries = 256;
  constexpr size_t kCacheableSize = 4096;
  thread_local std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  // Holds only the latest pattern for an oversized baseline, so the pointer returned for it stays
  // valid only until the next such call on this thread.
  thread_local std::unique_ptr<RE2> uncached;
  if (auto it = cache.find(std::string(baseline)); it != cache.end()) return it->second.get();

  // The placeholder is searched in the quoted text, so it is found only where QuoteMeta left its
  // characters unchanged.
  std::string quoted = RE2::QuoteMeta(re2::StringPiece(baseline.data(), baseline.size()));
  std::string pattern = "(?s)^";
  pattern.reserve(quoted.size() + 16);
  // Example, writing P for the placeholder: baseline AP-PB quotes to AP\-PB and becomes
  // (?s)^A(.*)\-(.*)B$; (?s) lets '.' match newlines, so a value may span lines.
  for (size_t i = 0;;) {
    const size_t at = quoted.find(kPlaceholder, i);
    // When at is npos, npos as the count appends the whole rest of quoted.
    pattern.append(quoted, i, at == std::string::npos ? std::string::npos : at - i);
    if (at == std::string::npos) break;
    pattern += "(.*)";
    i = at + kPlaceholder.size();
  }
  pattern += '$';
  RE2::Options options;
  // A pattern that fails to compile is reported through ok(), which callers check, not through the
  // log.
  options.set_log_errors(false);
  // Room for long baselines: the pattern is as long as the text between the placeholders.
  options.set_max_mem(std::max<int64_t>(8 << 20, static_cast<int64_t>(pattern.size()) * 64));
  auto re = std::make_unique<RE2>(pattern, options);
  // Baselines over 4096 bytes are compiled on every call and never enter the map.
  if (baseline.size() > kCacheableSize) {
    uncached = std::move(re);
    return uncached.get();
  }
  // A full map is cleared whole rather than evicting one entry, which bounds memory with no
  // bookkeeping.
  if (cache.size() >= kCacheEntries) cache.clear();
  return cache.emplace(std::string(baseline), std::move(re)).first->second.get();
}

// In the texts that stood where placeholders stood: no unescaped glob or history character
// ("[" only where pathname expansion applies) and no backslash left escaping nothing.
bool LiteralsSafe(const std::vector<std::string_view>& groups, bool bracket_globs) {
  for (std::string_view g : groups) {
    for (size_t i = 0; i < g.size(); ++i) {
      const char c = g[i];
      if (c == '\\') {
        if (i + 1 == g.size()) return false;
        ++i;
      } else if (c == '?' || c == '*' || c == '!' || (bracket_globs && c == '[')) {
        return false;
      }
    }
  }
  return true;
}

// The text rule for a baseline text b and a result text r.
bool VerifyStrings(std::string_view b, std::string_view r, unsigned flags) {
  // Example: with the flag set, a baseline text of just the placeholder and a result of -rf break
  // the rule, while a baseline that already starts with '-' allows any leading dash.
  const bool flag_rule =
      (flags & kForbidFlagInjection) && !(b.starts_with('-')) && r.starts_with('-');
  // With no placeholder there is no value to place, and the texts must be identical.
  if (b.find(kPlaceholder) == std::string_view::npos) {
    return b == r && !flag_rule;
  }
  std::vector<std::string_view> groups;
  if (!internal::MatchPlaceholders(b, r, groups)) return false;
  // The literal rule applies only when kLiteral is set, which PartMatch does for unquoted literal
  // parts; '[' counts as a glob unless kNoGlob is set.
  return !flag_rule && ((flags & kLiteral) == 0 || LiteralsSafe(groups, (flags & kNoGlob) == 0));
}

}  // namespace

namespace internal {

namespace {

// Splits b at its placeholders: the anchored prefix and suffix, and the texts between.
struct Split {
  std::string_view prefix, suffix, middle;  // middle: from the first placeholder to the last
  std::vector<std::string_view> separators;
};
// Requires b to hold at least one placeholder, so that first and last are real positions.
Split SplitBaseline(std::string_view b) {
  Split s;
  const size_t first = b.find(kPlaceholder);
  const size_t last = b.rfind(kPlaceholder);
  s.prefix = b.substr(0, first);
  s.suffix = b.substr(last + kPlaceholder.size());
  s.middle = b.substr(first, last + kPlaceholder.size() - first);
  // Example, writing P for the placeholder: b = xPaPbPy gives prefix x, suffix y, middle PaPbP and
  // separators a and b. Adjacent placeholders give an empty separator, and a single placeholder
  // gives none.
  for (size_t i = first + kPlaceholder.size(); i <= last;) {
    const size_t next = b.find(kPlaceholder, i);
    s.separators.push_back(b.substr(i, next - i));
    i = next + kPlaceholder.size();
  }
  return s;
}

// The part of r between the anchored prefix and suffix; false when they do not fit.
bool Middle(const Split& s, std::string_view r, std::string_view& middle) {
  // The size check keeps prefix and suffix from overlapping in r: for baseline xPx, the text x
  // starts and ends with x but is shorter than 2 and fails.
  if (r.size() < s.prefix.size() + s.suffix.size() || !r.starts_with(s.prefix) ||
      !r.ends_with(s.suffix)) {
    return false;
  }
  middle = r.substr(s.prefix.size(), r.size() - s.prefix.size() - s.suffix.size());
  return true;
}

}  // namespace

// The prefix before the first placeholder and the suffix after the last are anchored literals,
// checked directly; only the text between goes to the regular expression, which is then small
// (often just the separator of two placeholders) and shared by templates. With one placeholder
// nothing is left to match, which keeps a long baseline (a large here-document) linear.
bool MatchPlaceholders(std::string_view b, std::string_view r,
                       std::vector<std::string_view>& groups) {
  groups.clear();
  const Split s = SplitBaseline(b);
  std::string_view middle;
  if (!Middle(s, r, middle)) return false;
  // With one placeholder the whole middle is its value, and no regular expression is built.
  if (s.separators.empty()) {
    groups.push_back(middle);
    return true;
  }
  // The pattern is built from the middle alone, so templates that differ only in prefix or suffix
  // share one cached pattern.
  const RE2* re = PatternFor(s.middle);
  // A pattern that failed to compile, for example by exceeding its memory budget, rejects the
  // text.
  if (!re->ok() || !RE2::FullMatch(re2::StringPiece(middle.data(), middle.size()), *re)) {
    return false;
  }
  // Leftmost-first with greedy groups: each group ends as late as the rest of the pattern
  // allows, so the separators sit at their rightmost places, found from the right.
  std::vector<size_t> at(s.separators.size());
  size_t limit = middle.size();
  // Example: baseline P,P against a,b,c. The greedy first group takes a,b, and rfind of ',' over
  // the whole middle finds index 3, so the groups are a,b and c. An empty separator is found at
  // limit, so the later group comes out empty, as the greedy match gives.
  for (size_t i = s.separators.size(); i-- > 0;) {
    const size_t pos = middle.substr(0, limit).rfind(s.separators[i]);
    if (pos == std::string_view::npos) return false;  // not reached: RE2 matched
    at[i] = pos;
    limit = pos;
  }
  // Groups are the spans between consecutive separators, plus the rest after the last.
  size_t from = 0;
  for (size_t i = 0; i < at.size(); ++i) {
    groups.push_back(middle.substr(from, at[i] - from));
    from = at[i] + s.separators[i].size();
  }
  groups.push_back(middle.substr(from));
  return true;
}

// Takes the groups from RE2's own submatches instead of locating the separators itself, and runs
// the regular expression even for a single placeholder.
bool MatchPlaceholdersRe2(std::string_view b, std::string_view r,
                          std::vector<std::string_view>& groups) {
  groups.clear();
  const Split s = SplitBaseline(b);
  std::string_view middle;
  if (!Middle(s, r, middle)) return false;
  const RE2* re = PatternFor(s.middle);
  // There is one capture group per placeholder; each Arg binds a group to its slot in pieces for
  // FullMatchN.
  const int n = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(n);
  std::vector<RE2::Arg> args(n);
  std::vector<const RE2::Arg*> arg_ptrs(n);
  for (int i = 0; i < n; ++i) {
    args[i] = RE2::Arg(&pieces[i]);
    arg_ptrs[i] = &args[i];
  }
  if (!re->ok() ||
      !RE2::FullMatchN(re2::StringPiece(middle.data(), middle.size()), *re, arg_ptrs.data(), n)) {
    return false;
  }
  for (const re2::StringPiece& p : pieces) groups.emplace_back(p.data(), p.size());
  return true;
}

}  // namespace internal

namespace {

// Walks a baseline tree b and a result tree r in lockstep and keeps no state. Each node pair must
// agree on kind, operators and flags, and lists must have equal lengths. Only texts go through
// VerifyStrings, so a value can change text where a placeholder stood but cannot add, drop or
// reshape a node.
class Comparer {
 public:
  bool Scripts(const Script& b, const Script& r) {
    return Stmts(b.stmts, r.stmts) && Comments(b.last, r.last);
  }

 private:
  template <class T, class F>
  static bool Pairwise(const List<T>& b, const List<T>& r, F&& f) {
    if (b.size() != r.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (!f(b[i], r[i])) return false;
    }
    return true;
  }
  // Both absent, or both present and matching.
  template <class T, class F>
  static bool Optional(const T* b, const T* r, F&& f) {
    if (b == nullptr || r == nullptr) return b == r;
    return f(b, r);
  }

  bool Comments(const CommentList& b, const CommentList& r) {
    return Pairwise(b, r, [](const Comment& x, const Comment& y) {
      // Comment texts take the plain placeholder rule, so only the parts where placeholders stood
      // may differ.
      return VerifyStrings(x.text, y.text, kMatchStructure);
    });
  }
  bool Stmts(const StmtList& b, const StmtList& r) {
    return Pairwise(b, r, [this](const Stmt* x, const Stmt* y) { return StmtMatch(x, y); });
  }
  bool StmtOpt(const Stmt* b, const Stmt* r) {
    return Optional(b, r, [this](const Stmt* x, const Stmt* y) { return StmtMatch(x, y); });
  }
  bool StmtMatch(const Stmt* b, const Stmt* r) {
    // Statement flags are compared exactly, so a value cannot make a statement negated,
    // backgrounded or a coprocess.
    return b->negated == r->negated && b->background == r->background &&
           b->coprocess == r->coprocess &&
           Pairwise(b->redirs, r->redirs,
                    [this](const Redirect* x, const Redirect* y) { return RedirMatch(x, y); }) &&
           CommandMatch(b->cmd, r->cmd) && Comments(b->comments, r->comments);
  }
  bool LitText(const Lit* b, const Lit* r) {
    return Optional(b, r, [](const Lit* x, const Lit* y) {
      return VerifyStrings(x->value, y->value, kMatchStructure);
    });
  }
  bool RedirMatch(const Redirect* b, const Redirect* r) {
    // The descriptor number and the target word take the plain rule; a here-document body is
    // compared with kNoGlob, since its text is not pathname-expanded.
    return b->op == r->op && LitText(b->n, r->n) && WordOpt(b->word, r->word, kMatchStructure) &&
           WordOpt(b->hdoc, r->hdoc, kNoGlob);
  }

  bool CommandMatch(const Command* b, const Command* r) {
    if (b == nullptr || r == nullptr) return b == r;
    if (b->kind != r->kind) return false;
    switch (b->kind) {
      case CmdKind::kCall: {
        auto* x = static_cast<const CallExpr*>(b);
        auto* y = static_cast<const CallExpr*>(r);
        if (!Pairwise(x->assigns, y->assigns,
                      [this](const Assign* p, const Assign* q) { return AssignMatch(p, q); }) ||
            x->args.size() != y->args.size()) {
          return false;
        }
        for (size_t i = 0; i < x->args.size(); ++i) {
          if (!WordMatch(x->args[i], y->args[i], i == 0 ? kMatchStructure : kForbidFlagInjection))
            return false;
        }
        return true;
      }
      case CmdKind::kSubshell:
      // Subshells and blocks share the Block node; their kinds were compared above, so ( ) never
      // matches { }.
      case CmdKind::kBlock: {
        auto* x = static_cast<const Block*>(b);
        auto* y = static_cast<const Block*>(r);
        return Stmts(x->stmts, y->stmts) && Comments(x->last, y->last);
      }
      case CmdKind::kIf:
        return IfMatch(static_cast<const IfClause*>(b), static_cast<const IfClause*>(r));
      case CmdKind::kWhile: {
        auto* x = static_cast<const WhileClause*>(b);
        auto* y = static_cast<const WhileClause*>(r);
        return x->until == y->until && Stmts(x->cond, y->cond) && Stmts(x->body, y->body) &&
               Comments(x->cond_last, y->cond_last) && Comments(x->body_last, y->body_last);
      }
      case CmdKind::kFor: {
        auto* x = static_cast<const ForClause*>(b);
        auto* y = static_cast<const ForClause*>(r);
        return x->select == y->select && LoopMatch(x->loop, y->loop) && Stmts(x->body, y->body) &&
               Comments(x->body_last, y->body_last);
      }
      case CmdKind::kCase: {
        auto* x = static_cast<const CaseClause*>(b);
        auto* y = static_cast<const CaseClause*>(r);
        return WordOpt(x->word, y->word, kMatchStructure) &&
               Pairwise(
                   x->items, y->items,
                   [this](const CaseItem* p, const CaseItem* q) { return CaseItemMatch(p, q); }) &&
               Comments(x->last, y->last);
      }
      case CmdKind::kBinary: {
        auto* x = static_cast<const BinaryCmd*>(b);
        auto* y = static_cast<const BinaryCmd*>(r);
        return x->op == y->op && StmtOpt(x->x, y->x) && StmtOpt(x->y, y->y);
      }
      case CmdKind::kFunc: {
        auto* x = static_cast<const FuncDecl*>(b);
        auto* y = static_cast<const FuncDecl*>(r);
        return x->rsrv_word == y->rsrv_word && LitText(x->name, y->name) &&
               StmtOpt(x->body, y->body);
      }
      case CmdKind::kArithm: {
        auto* x = static_cast<const ArithmCmd*>(b);
        auto* y = static_cast<const ArithmCmd*>(r);
        return x->unsigned_ == y->unsigned_ && Arith(x->x, y->x);
      }
      case CmdKind::kTest:
        return Test(static_cast<const TestClause*>(b)->x, static_cast<const TestClause*>(r)->x);
      case CmdKind::kDecl: {
        auto* x = static_cast<const DeclClause*>(b);
        auto* y = static_cast<const DeclClause*>(r);
        // The declaration keyword compares by plain equality, so no value may change it.
        return Optional(x->variant, y->variant,
                        [](const Lit* p, const Lit* q) { return p->value == q->value; }) &&
               Pairwise(x->args, y->args,
                        [this](const Assign* p, const Assign* q) { return AssignMatch(p, q); });
      }
      case CmdKind::kLet: {
        auto* x = static_cast<const LetClause*>(b);
        auto* y = static_cast<const LetClause*>(r);
        return Pairwise(x->exprs, y->exprs,
                        [this](const ArithmExpr* p, const ArithmExpr* q) { return Arith(p, q); });
      }
      case CmdKind::kTime:
        return StmtOpt(static_cast<const TimeClause*>(b)->stmt,
                       static_cast<const TimeClause*>(r)->stmt);
      case CmdKind::kCoproc: {
        auto* x = static_cast<const CoprocClause*>(b);
        auto* y = static_cast<const CoprocClause*>(r);
        return WordOpt(x->name, y->name, kMatchStructure) && StmtOpt(x->stmt, y->stmt);
      }
    }
    return true;
  }

  bool IfMatch(const IfClause* b, const IfClause* r) {
    // Elif and else branches are nested IfClauses in else_ and are compared recursively.
    return Stmts(b->cond, r->cond) && Stmts(b->then, r->then) &&
           Optional(b->else_, r->else_,
                    [this](const IfClause* x, const IfClause* y) { return IfMatch(x, y); }) &&
           Comments(b->cond_last, r->cond_last) && Comments(b->then_last, r->then_last) &&
           Comments(b->last, r->last);
  }
  bool LoopMatch(const Loop* b, const Loop* r) {
    if (b == nullptr || r == nullptr) return b == r;
    if (b->kind != r->kind) return false;
    // Word loops compare the variable and its items; the arithmetic form compares init, cond and
    // post, each of which may be absent on both sides.
    if (b->kind == LoopKind::kWordIter) {
      return LitText(b->name, r->name) &&
             Pairwise(b->items, r->items, [this](const Word* x, const Word* y) {
               return WordMatch(x, y, kMatchStructure);
             });
    }
    return Arith(b->init, r->init) && Arith(b->cond, r->cond) && Arith(b->post, r->post);
  }
  bool CaseItemMatch(const CaseItem* b, const CaseItem* r) {
    return b->op == r->op &&
           Pairwise(
               b->patterns, r->patterns,
               [this](const Word* x, const Word* y) { return WordMatch(x, y, kMatchStructure); }) &&
           Stmts(b->stmts, r->stmts) && Comments(b->comments, r->comments) &&
           Comments(b->last, r->last);
  }
  bool AssignMatch(const Assign* b, const Assign* r) {
    // The append and naked flags, the name, the index, the scalar value and the array value must
    // all correspond.
    return b->append == r->append && b->naked == r->naked && LitText(b->name, r->name) &&
           Arith(b->index, r->index) && WordOpt(b->value, r->value, kMatchStructure) &&
           Optional(b->array, r->array,
                    [this](const ArrayExpr* x, const ArrayExpr* y) { return ArrayMatch(x, y); });
  }
  bool ArrayMatch(const ArrayExpr* b, const ArrayExpr* r) {
    return Pairwise(b->elems, r->elems,
                    [this](const ArrayElem* x, const ArrayElem* y) {
                      return Arith(x->index, y->index) &&
                             WordOpt(x->value, y->value, kMatchStructure) &&
                             Comments(x->comments, y->comments);
                    }) &&
           Comments(b->last, r->last);
  }

  // ---- words ----
  bool WordOpt(const Word* b, const Word* r, unsigned flags) {
    if (b == nullptr || r == nullptr) return b == r;
    return WordMatch(b, r, flags);
  }
  bool WordMatch(const Word* b, const Word* r, unsigned flags) {
    return PartsMatch(b->parts, r->parts, flags);
  }
  bool PartsMatch(const List<WordPart*>& b, const List<WordPart*>& r, unsigned flags) {
    return Pairwise(b, r, [this, flags](const WordPart* x, const WordPart* y) {
      return PartMatch(x, y, flags);
    });
  }
  bool PartMatch(const WordPart* b, const WordPart* r, unsigned flags) {
    if (b == nullptr || r == nullptr) return b == r;
    if (b->kind != r->kind) return false;
    switch (b->kind) {
      case PartKind::kLit:
        // Unquoted literal text adds kLiteral, so its values are checked by LiteralsSafe;
        // single-quoted text expands nothing and takes only the caller's flags.
        return VerifyStrings(static_cast<const LitPart*>(b)->value,
                             static_cast<const LitPart*>(r)->value, flags | kLiteral);
      case PartKind::kSglQuoted:
        return VerifyStrings(static_cast<const SglQuoted*>(b)->value,
                             static_cast<const SglQuoted*>(r)->value, flags);
      case PartKind::kDblQuoted:
        // Inside double quotes pathname expansion does not apply, so kNoGlob is added for every
        // inner part, while the caller's other flags pass through.
        return PartsMatch(static_cast<const DblQuoted*>(b)->parts,
                          static_cast<const DblQuoted*>(r)->parts, flags | kNoGlob);
      case PartKind::kParamExp:
        // Parameter expansions ignore the caller's flags; their inner words take the plain rule.
        return ParamExpMatch(static_cast<const ParamExp*>(b), static_cast<const ParamExp*>(r));
      case PartKind::kCmdSubst: {
        auto* x = static_cast<const CmdSubst*>(b);
        auto* y = static_cast<const CmdSubst*>(r);
        return x->backquotes == y->backquotes && x->temp_file == y->temp_file &&
               x->reply_var == y->reply_var && Stmts(x->stmts, y->stmts) &&
               Comments(x->last, y->last);
      }
      case PartKind::kArithmExp: {
        auto* x = static_cast<const ArithmExp*>(b);
        auto* y = static_cast<const ArithmExp*>(r);
        return x->bracket == y->bracket && x->unsigned_ == y->unsigned_ && Arith(x->x, y->x);
      }
      case PartKind::kProcSubst: {
        auto* x = static_cast<const ProcSubst*>(b);
        auto* y = static_cast<const ProcSubst*>(r);
        return x->op == y->op && Stmts(x->stmts, y->stmts) && Comments(x->last, y->last);
      }
      case PartKind::kExtGlob: {
        auto* x = static_cast<const ExtGlob*>(b);
        auto* y = static_cast<const ExtGlob*>(r);
        // Extended glob patterns must be equal text.
        return x->op == y->op && Optional(x->pattern, y->pattern, [](const Lit* p, const Lit* q) {
                 return p->value == q->value;
               });
      }
      case PartKind::kBraceExp:
        return Pairwise(
            static_cast<const BraceExp*>(b)->elems, static_cast<const BraceExp*>(r)->elems,
            [this, flags](const Word* x, const Word* y) { return WordMatch(x, y, flags); });
    }
    return true;
  }
  bool ParamExpMatch(const ParamExp* b, const ParamExp* r) {
    // The form, the '!' and '#' markers, the width and the names operator must all agree before
    // any subpart is compared; the parameter name compares by plain equality.
    if (b->short_form != r->short_form || b->excl != r->excl || b->length != r->length ||
        b->width != r->width || b->names != r->names) {
      return false;
    }
    return Optional(b->param, r->param,
                    [](const Lit* x, const Lit* y) { return x->value == y->value; }) &&
           Arith(b->index, r->index) &&
           Optional(b->slice, r->slice,
                    [this](const Slice* x, const Slice* y) {
                      return Arith(x->offset, y->offset) && Arith(x->length, y->length);
                    }) &&
           Optional(b->repl, r->repl,
                    [this](const Replace* x, const Replace* y) {
                      return x->all == y->all && WordOpt(x->orig, y->orig, kMatchStructure) &&
                             WordOpt(x->with, y->with, kMatchStructure);
                    }) &&
           Optional(b->exp, r->exp, [this](const Expansion* x, const Expansion* y) {
             return WordOpt(x->word, y->word, kMatchStructure);
           });
  }

  // ---- expressions ----
  bool Arith(const ArithmExpr* b, const ArithmExpr* r) {
    if (b == nullptr || r == nullptr) return b == r;
    if (b->kind != r->kind) return false;
    switch (b->kind) {
      case ArithKind::kWord:
        return WordOpt(b->word, r->word, kMatchStructure);
      case ArithKind::kUnary:
        return b->op == r->op && b->post == r->post && Arith(b->x, r->x);
      case ArithKind::kBinary:
        return b->op == r->op && Arith(b->x, r->x) && Arith(b->y, r->y);
      case ArithKind::kParen:
        return Arith(b->x, r->x);
    }
    return true;
  }
  bool Test(const TestExpr* b, const TestExpr* r) {
    if (b == nullptr || r == nullptr) return b == r;
    if (b->kind != r->kind) return false;
    switch (b->kind) {
      case TestKind::kWord:
        return WordOpt(b->word, r->word, kMatchStructure);
      case TestKind::kUnary:
        return b->op == r->op && Test(b->x, r->x);
      case TestKind::kBinary:
        return b->op == r->op && Test(b->x, r->x) && Test(b->y, r->y);
      case TestKind::kParen:
        return Test(b->x, r->x);
    }
    return true;
  }
};

// Where a placeholder of the baseline text stands, as far as the value's own characters go.
enum class Quoting { kNone, kSingle, kDouble, kAnsiC };
struct PlaceholderContext {
  Quoting quoting = Quoting::kNone;
  bool word_start = false;  // unquoted, and nothing of its word stands before it
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
// Characters after which a new word begins in unquoted shell text.
bool EndsWord(char c) {
  return IsBlank(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

// The quoting context of each placeholder of a baseline that parsed, in text order. A small
// scanner of Bash's quoting: backslashes, single, double and $'...' quotes, and command
// substitutions ($(...) and backquotes), which open an unquoted context of their own inside
// double quotes.
std::vector<PlaceholderContext> PlaceholderContexts(std::string_view t) {
  // Each $( or opening backquote pushes a frame with its own quoting state, so a substitution
  // inside double quotes starts unquoted and returns to the double quotes when it closes.
  struct Frame {
    Quoting quoting;
    char close;  // ')' for $(...), '`' for backquotes, 0 for the top level
    int depth;   // open parentheses inside $(...)
  };
  std::vector<Frame> stack{{Quoting::kNone, 0, 0}};
  std::vector<PlaceholderContext> out;
  for (size_t i = 0; i < t.size();) {
    Frame& f = stack.back();
    if (t.compare(i, kPlaceholder.size(), kPlaceholder) == 0) {
      PlaceholderContext c{f.quoting, false};
      // Example, writing P for the placeholder: in echo P the placeholder starts a word, while in
      // echo aP it does not.
      c.word_start = f.quoting == Quoting::kNone && (i == 0 || EndsWord(t[i - 1]) ||
                                                     (t[i - 1] == '(' && f.close == ')'));
      out.push_back(c);
      i += kPlaceholder.size();
      continue;
    }
    const char ch = t[i];
    switch (f.quoting) {
      // Inside single quotes only the closing quote matters.
      case Quoting::kSingle:
        if (ch == '\'') f.quoting = Quoting::kNone;
        ++i;
        break;
      case Quoting::kAnsiC:
        // In $'...' a backslash skips the next character, so an escaped quote does not end the
        // string.
        if (ch == '\\') {
          i += 2;
        } else {
          if (ch == '\'') f.quoting = Quoting::kNone;
          ++i;
        }
        break;
      case Quoting::kDouble:
      case Quoting::kNone: {
        const bool dq = f.quoting == Quoting::kDouble;
        if (ch == '\\') {
          i += 2;
        } else if (ch == '$' && i + 1 < t.size() && t[i + 1] == '(') {
          stack.push_back({Quoting::kNone, ')', 0});
          i += 2;
        } else if (ch == '`' && f.close != '`') {
          stack.push_back({Quoting::kNone, '`', 0});
          ++i;
        } else if (ch == '`' || (!dq && ch == ')' && f.close == ')' && f.depth == 0)) {
          // The bottom frame is never popped, so a closer with no opener changes nothing.
          if (stack.size() > 1) stack.pop_back();
          ++i;
        } else if (dq) {
          if (ch == '"') f.quoting = Quoting::kNone;
          ++i;
        } else if (ch == '"') {
          f.quoting = Quoting::kDouble;
          ++i;
        } else if (ch == '$' && i + 1 < t.size() && t[i + 1] == '\'') {
          f.quoting = Quoting::kAnsiC;
          i += 2;
        } else if (ch == '\'') {
          f.quoting = Quoting::kSingle;
          ++i;
        } else {
          if (f.close == ')') f.depth += ch == '(' ? 1 : ch == ')' ? -1 : 0;
          ++i;
        }
        break;
      }
    }
  }
  return out;
}

// Whether every value reaches its word unchanged: the structure is already known to match, so
// the values are the texts that stand where the placeholders stood in the whole text.
bool ValuesKeepTheirWords(std::string_view baseline, std::string_view result,
                          LangVariant dialect) {
  // A baseline without placeholders has no values to check.
  if (baseline.find(kPlaceholder) == std::string_view::npos) return true;
  std::vector<std::string_view> values;
  if (!internal::MatchPlaceholders(baseline, result, values)) return false;
  const std::vector<PlaceholderContext> contexts = PlaceholderContexts(baseline);
  // If the scanner finds a different number of placeholders than the match produced, the result is
  // rejected.
  if (contexts.size() != values.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string_view v = values[i];
    const PlaceholderContext& c = contexts[i];
    if (v.empty()) continue;
    if (c.quoting == Quoting::kNone) {
      // An unquoted value must not start or end with a blank, which would split it from or join it
      // to neighbouring words; empty values were skipped above.
      if (IsBlank(v.front()) || IsBlank(v.back())) return false;
      // A leading ~ at a word start would be tilde-expanded.
      if (c.word_start && v.front() == '~') return false;
    } else if (c.quoting == Quoting::kDouble && dialect == LangVariant::kBash) {
      // In Bash double quotes a backslash before \, ", $, ` or a newline is removed, so the value
      // would not reach its word unchanged; for example, a\$b fails, while a backslash followed by
      // n passes.
      for (size_t j = 0; j + 1 < v.size(); ++j) {
        if (v[j] != '\\') continue;
        const char n = v[j + 1];
        if (n == '\\' || n == '"' || n == '$' || n == '`' || n == '\n') return false;
        ++j;
      }
    }
  }
  return true;
}

// Finds "%s"/"%v" verbs with a precision: group 1 the character before the "%" (or the start),
// 2 the flags, 3 width and precision, 4 the verb. Inside the bracket "+-0" is the range from
// "+" to "0", as the pattern has always been read.
const RE2& TruncationSpecifierPattern() {
  static const RE2* re = new RE2(R"(([^%]|^)%([+-0 #]*)(\d*\.\d*)(s|v))");
  return *re;
}

}  // namespace

// Renders format twice, once with the baseline arguments and once with the caller's. Both
// renderings must parse, the trees must match node for node, and each value must keep its word. A
// baseline that does not parse yields ErrInvalidShTemplate; every later failure yields
// ErrShInjection.
Result<std::string> SprintfLangArgs(std::string_view format, LangVariant dialect,
                                    std::span<const fmtinternal::Arg> args,
                                    std::span<const fmtinternal::Arg> baseline) {
  std::string baseline_format(format);
  // The baseline loses the width and precision of %s and %v, so a precision cannot shorten
  // baseline values. For example, a%-5.2v becomes a%-v, while %%.3s is left alone because a '%'
  // cannot stand before the matched '%'.
  RE2::GlobalReplace(&baseline_format, TruncationSpecifierPattern(), R"(\1%\2\4)");
  const std::string baseline_text = fmtinternal::Format(baseline_format, baseline, nullptr);
  // This name prefixes locations in parse error messages.
  auto baseline_tree = syntax::Parse(baseline_text, "template.sh");
  if (!baseline_tree) return ErrInvalidShTemplate();

  std::string result = fmtinternal::Format(format, args, nullptr);
  auto result_tree = syntax::Parse(result, "template.sh");
  if (!result_tree) return ErrShInjection();
  // The tree comparison runs first, because the value check assumes the structure already matches.
  if (!Comparer().Scripts(**baseline_tree, **result_tree)) return ErrShInjection();
  if (!ValuesKeepTheirWords(baseline_text, result, dialect)) return ErrShInjection();
  return result;
}

}  // namespace kavet::shellformat
