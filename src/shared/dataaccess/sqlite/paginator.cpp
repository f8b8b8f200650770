/*
 * Builds the SQL for keyset page reads. BuildQuery joins the source, the caller's filters, an
 * index-friendly range on the first sort column and BuildCursorWhere's keyset condition, then
 * orders for the direction and limits the row count. Each placeholder's value is appended to args
 * in the order its "?" appears in the text. PrevSelect and CursorFromPrevRow serve the backward
 * read that finds the previous page's cursor, and QueryArg owns the bound values that ToArgs lends
 * to statements.
 */
#include "shared/dataaccess/sqlite/paginator.h"

#include "base/format.h"
#include "shared/dataaccess/domainerrors.h"

namespace kavet::sqlitepaginator {

QueryArg QueryArg::FromValue(const page::Value& v) {
  QueryArg out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // An absent value leaves the default monostate, which binds as NULL.
        if constexpr (!std::is_same_v<T, std::monostate>) out = QueryArg(x);
      },
      v);
  return out;
}

sqlite::Arg QueryArg::ToArg() const {
  return std::visit(
      [](const auto& x) -> sqlite::Arg {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite::Arg(nullptr);
        } else {
          return sqlite::Arg(x);
        }
      },
      v_);
}

// Each result borrows from its element of args, so args must outlive the statement and must not be
// resized while the statement runs.
std::vector<sqlite::Arg> ToArgs(const std::vector<QueryArg>& args) {
  std::vector<sqlite::Arg> out;
  out.reserve(args.size());
  for (const QueryArg& a : args) out.push_back(a.ToArg());
  return out;
}

// Two clauses "a = ?" and "x OR y" become "(a = ?) AND (x OR y)"; the parentheses keep an OR
// inside one clause from spreading into the others.
std::string JoinWhere(const std::vector<WhereClause>& clauses, std::vector<QueryArg>& args) {
  std::string out;
  for (const WhereClause& w : clauses) {
    if (!out.empty()) out += " AND ";
    out += "(" + w.Clause + ")";
    args.insert(args.end(), w.Args.begin(), w.Args.end());
  }
  return out;
}

namespace internal {
namespace {

bool IsText(const ColumnSpec& c) { return c.ValueType == page::ValueType::String; }

// NULL and '' become one value, and the ORDER BY in BuildQuery uses the same COALESCE, so
// comparison and order agree.
std::string Expr(const ColumnSpec& c) {
  return IsText(c) ? Sprintf("COALESCE(%s, '')", c.Col) : c.Col;
}

// A text column's absent value pages as the empty text.
QueryArg TextValue(const page::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return QueryArg(std::string());
  return QueryArg::FromValue(v);
}

bool IsNull(const page::Value& v) { return std::holds_alternative<std::monostate>(v); }

// The column equal to the cursor's value (NULL equals NULL for integers and times).
std::string Equal(const ColumnSpec& c, const page::Value& v, std::vector<QueryArg>& args) {
  // A text column always compares through a bound value; an absent value binds as ''.
  if (IsText(c)) {
    args.push_back(TextValue(v));
    return Expr(c) + " = ?";
  }
  // In SQL, NULL = NULL is never true, so a NULL cursor value needs IS NULL.
  if (IsNull(v)) return c.Col + " IS NULL";
  args.push_back(QueryArg::FromValue(v));
  return c.Col + " = ?";
}

// The column strictly above (">") or below ("<") the cursor's value, NULL being the smallest
// integer or time.
std::string Beyond(const ColumnSpec& c, std::string_view op, const page::Value& v,
                   std::vector<QueryArg>& args) {
  if (IsText(c)) {
    args.push_back(TextValue(v));
    return Sprintf("%s %s ?", Expr(c), op);
  }
  if (op == ">") {
    // NULL is the smallest value, so every non-NULL row lies above a NULL cursor.
    if (IsNull(v)) return c.Col + " IS NOT NULL";
    args.push_back(QueryArg::FromValue(v));
    return c.Col + " > ?";
  }
  // Nothing lies below NULL, and "0" is a condition that is always false.
  if (IsNull(v)) return "0";
  args.push_back(QueryArg::FromValue(v));
  if (c.NotNull) return c.Col + " < ?";
  // On a nullable column, NULL rows lie below every value, so a downward read must include them.
  return Sprintf("(%s < ? OR %s IS NULL)", c.Col, c.Col);
}

// Forward reads use ">" on ascending columns and "<" on descending ones, and prev swaps them. For
// example, Desc with prev false gives "<".
std::string_view Op(const ColumnSpec& c, bool prev) { return c.Desc == prev ? ">" : "<"; }

}  // namespace

// Each dot-separated part is quoted and embedded quotes are doubled, so a"b becomes "a""b".
std::string QuoteIdent(std::string_view col) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = col.find('.', start);
    std::string_view part = col.substr(start, dot == std::string_view::npos ? dot : dot - start);
    out += '"';
    for (char ch : part) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

std::string BuildCursorWhere(const std::vector<ColumnSpec>& cols, std::string_view id_col,
                             const page::Cursor& cursor, bool prev, std::vector<QueryArg>& args) {
  // Forward reads include the cursor row, because a cursor names the first row of its page;
  // backward reads stop just before it.
  const std::string_view id_op = prev ? "<" : ">=";
  if (cols.empty()) {
    args.emplace_back(cursor.ID);
    return Sprintf("%s %s ?", id_col, id_op);
  }
  std::vector<std::string> groups;
  // Group i requires equality on columns 0..i-1 and "beyond" on column i; the last group also
  // allows a tie on every column, which the ID then breaks. With columns a and b it gives (a > ?)
  // OR (a = ? AND (b > ? OR (b = ? AND id >= ?))).
  for (size_t i = 0; i < cols.size(); ++i) {
    std::vector<std::string> parts;
    for (size_t j = 0; j < i; ++j) parts.push_back(Equal(cols[j], cursor.Values[j], args));
    const std::string_view op = Op(cols[i], prev);
    if (i + 1 < cols.size()) {
      parts.push_back(Beyond(cols[i], op, cursor.Values[i], args));
    } else {
      std::string beyond = Beyond(cols[i], op, cursor.Values[i], args);
      std::string equal = Equal(cols[i], cursor.Values[i], args);
      args.emplace_back(cursor.ID);
      parts.push_back(Sprintf("(%s OR (%s AND %s %s ?))", beyond, equal, id_col, id_op));
    }
    std::string group;
    for (const std::string& p : parts) {
      if (!group.empty()) group += " AND ";
      group += p;
    }
    groups.push_back("(" + group + ")");
  }
  std::string out;
  for (const std::string& g : groups) {
    if (!out.empty()) out += " OR ";
    out += g;
  }
  return out;
}

Result<std::string> BuildQuery(const Source& base, std::string_view select,
                               const std::vector<ColumnSpec>& cols, std::string_view id_col,
                               const std::vector<WhereClause>& where, const page::Cursor* cursor,
                               int64_t limit, bool prev, std::vector<QueryArg>& args) {
  // Checked before anything is appended to args; with fewer values, BuildCursorWhere would index
  // past the end of Values.
  if (cursor && cursor->Values.size() < cols.size()) {
    return MakeError<domainerrors::InvalidListQuery>(
        Errorf("cursor has %d values for %d sort columns", cursor->Values.size(), cols.size()));
  }
  // The source's values come first because From's placeholders come before the WHERE's in the
  // text.
  args.insert(args.end(), base.Args.begin(), base.Args.end());
  std::string sql = Sprintf("SELECT %s FROM %s", select, base.From);
  std::string cond = JoinWhere(where, args);
  if (cursor) {
    if (!cols.empty()) {
      // Redundant with the keyset condition, but lets an index on the first column (or on its
      // COALESCE for text) start at the cursor, so that a page costs the same however deep it
      // lies. Going down, NULLs (the smallest values) would be left out, so a nullable integer
      // or time column gets it only going up; text pages NULL as '' and gets it both ways.
      const ColumnSpec& c = cols[0];
      const page::Value& v = cursor->Values[0];
      const bool up = Op(c, prev) == ">";
      if (IsText(c)) {
        if (!cond.empty()) cond += " AND ";
        cond += Expr(c);
        cond += up ? " >= ?" : " <= ?";
        args.push_back(TextValue(v));
      } else if (!IsNull(v) && (up || c.NotNull)) {
        if (!cond.empty()) cond += " AND ";
        cond += c.Col;
        cond += up ? " >= ?" : " <= ?";
        args.push_back(QueryArg::FromValue(v));
      }
    }
    if (!cond.empty()) cond += " AND ";
    cond += '(' + BuildCursorWhere(cols, id_col, *cursor, prev, args) + ")";
  }
  if (!cond.empty()) sql += " WHERE " + cond;
  sql += " ORDER BY ";
  for (const ColumnSpec& c : cols) {
    std::string ident = QuoteIdent(c.Col);
    if (IsText(c)) ident = Sprintf("COALESCE(%s, '')", ident);
    // A backward read reverses every column, so it fetches the rows just before the cursor,
    // nearest first.
    sql += ident + (c.Desc != prev ? " DESC, " : " ASC, ");
  }
  // The ID is always the last sort key, which makes the order total.
  sql += QuoteIdent(id_col) + (prev ? " DESC" : " ASC");
  sql += " LIMIT ?";
  // Appended last, to match the trailing LIMIT ?.
  args.emplace_back(limit);
  return sql;
}

// With columns a and b this gives "id" AS kp_id, "a" AS kp_0, "b" AS kp_1.
std::string PrevSelect(const std::vector<ColumnSpec>& cols, std::string_view id_col) {
  std::string out = QuoteIdent(id_col) + " AS kp_id";
  for (size_t i = 0; i < cols.size(); ++i)
    out += Sprintf(", %s AS kp_%d", QuoteIdent(cols[i].Col), i);
  return out;
}

page::Cursor CursorFromPrevRow(const std::vector<ColumnSpec>& cols, const sqlite::Row& row) {
  page::Cursor c;
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string name = Sprintf("kp_%d", i);
    page::Value v;
    switch (cols[i].ValueType) {
      case page::ValueType::Int:
        // A NULL leaves the value absent, which FromValue binds as NULL again when the cursor is
        // used.
        if (auto x = row.OptInt64(name)) v = *x;
        break;
      case page::ValueType::Time:
        if (auto t = row.OptTime(name)) v = *t;
        break;
      // Any type other than Int or Time reads back as text.
      default:
        v = row.Text(name);
        break;
    }
    c.Values.push_back(std::move(v));
    c.ValueTypes.push_back(cols[i].ValueType);
  }
  c.ID = row.Text("kp_id");
  return c;
}

}  // namespace internal
}  // namespace kavet::sqlitepaginator
