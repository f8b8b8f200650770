// The servers store: create, read, update, delete, list and count servers, and the selections
// of servers due for a collection.
#include "shared/dataaccess/sqlite/servers.h"

#include <locale.h>
#include <wctype.h>

#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/store_util.h"

namespace kavet::sqlite {

using sqlitepaginator::QueryArg;
using sqlitepaginator::WhereClause;

namespace {

// True when either the last full or the last perf collection recorded an error job; the HasError
// list filter uses it.
constexpr std::string_view kHasErrorCondition =
    "last_full_collection_job_if_error is not null OR last_perf_collection_job_if_error is not null";
// As convert::ServerStatus: a partial full collection's job is a warning, not a failure.
constexpr std::string_view kFullPartialCondition =
    "(last_full_collection_job_if_error is not null AND last_full_error_type = "
    "'PartialCollection')";
// IS NOT also matches a NULL error type. A full-collection error with no type therefore counts as
// a failure, not as partial.
constexpr std::string_view kHasFailureCondition =
    "((last_full_collection_job_if_error is not null AND last_full_error_type IS NOT "
    "'PartialCollection') OR last_perf_collection_job_if_error is not null)";

// Prefixes op to the error. Only a record-not-found error also gets the NotFound kind; any other
// error is just wrapped.
Error WrapNotFound(std::string_view op, const Error& err) {
  Error wrapped = Errorf("%s: %w", op, err);
  if (IsErr(err, ErrRecordNotFound())) return MakeError<domainerrors::NotFound>(wrapped);
  return wrapped;
}

// The name of the first credentials row with that id.
Result<std::string> CredentialsName(sqlite::Conn& c, const std::string& id) {
  // No matching row gives the bare ErrRecordNotFound, so saving a server with an unknown
  // credentials id fails.
  auto row = c.QueryRow("SELECT name FROM credentials WHERE ID = ? ORDER BY id LIMIT 1", id);
  if (!row) return row.error();
  if (!*row) return ErrRecordNotFound();
  return (*row)->Text("name");
}

// Renders a cursor value for an error message; an empty value prints as "<nil>".
std::string ValueText(const page::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* t = std::get_if<Time>(&v)) return t->String();
  return "<nil>";
}

// Runs sql with args on a reader and turns each row into a domain server through the model scan,
// keeping the query's order.
Result<std::vector<servers::Server>> QueryServers(DB& db, std::string_view sql,
                                                  std::span<const Arg> args) {
  return db.WithReader([&](sqlite::Conn& c) -> Result<std::vector<servers::Server>> {
    auto rows = c.QueryArgs(sql, args);
    if (!rows) return rows.error();
    std::vector<servers::Server> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(convert::ToDomainServer(convert::ScanServer(r)));
    return out;
  });
}

}  // namespace

// Lower-cases UTF-8 text one code point at a time. ASCII letters are handled directly; other code
// points go through towlower_l under a C.UTF-8 locale created once, on the first call, and stay
// unchanged if that locale cannot be created. Example: "É" (C3 89) decodes to U+00C9, lowers to
// U+00E9 and re-encodes as C3 A9.
std::string LowerUnicode(std::string_view text) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t len = 0;
    // The lead byte gives the sequence length and its payload bits. A byte that fits none of these
    // patterns leaves len at 0.
    if (b0 < 0x80) {
      cp = b0, len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07, len = 4;
    }
    // A sequence is invalid if it runs past the end of the text or has a continuation byte outside
    // the 10xxxxxx pattern.
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!valid) {
      // Invalid input is copied one byte at a time, so malformed text passes through rather than
      // causing an error.
      out += text[i++];
      continue;
    }
    if (len == 1) {
      // Adding 32 to 'A' through 'Z' gives the lower-case letter; other bytes are kept as they
      // are.
      out += static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + 32 : b0);
    } else {
      uint32_t lower = loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      // Re-encodes according to the size of the lowered code point, not the length of the input
      // sequence.
      if (lower < 0x800) {
        out += static_cast<char>(0xC0 | (lower >> 6));
        out += static_cast<char>(0x80 | (lower & 0x3F));
      } else if (lower < 0x10000) {
        out += static_cast<char>(0xE0 | (lower >> 12));
        out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (lower & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (lower >> 18));
        out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (lower & 0x3F));
      }
    }
    i += len;
  }
  return out;
}

Status UpsertServer(DB& db, const servers::Server& server) {
  return db.WithWriter([&](sqlite::Conn& c) -> Status {
    std::optional<std::string> creds_name;
    // The names of the linked credentials and opt-out schedule are looked up and stored on the
    // row, so listing can filter and sort by them. An unknown id of either kind ends the save with
    // that lookup's error.
    if (!server.CredentialsID.empty()) {
      auto name = CredentialsName(c, server.CredentialsID);
      if (!name) return name.error();
      creds_name = std::move(*name);
    }
    std::optional<std::string> schedule_name;
    if (!server.OptOutScheduleID.empty()) {
      // Looked up through db with Background(), not the caller's context.
      auto s = db.GetOptOutSchedule(Background(), server.OptOutScheduleID);
      if (!s) return s.error();
      schedule_name = s->Name;
    }
    model::Server row = convert::ToModelServer(server, creds_name, schedule_name);
    // Saves by id, using the columns that the converter derives from the model row.
    return SaveByID(c, "servers", convert::ServerColumns(row));
  });
}

Result<servers::Server> FirstServerWhere(DB& db, std::string_view condition,
                                         const std::vector<QueryArg>& args) {
  return db.WithReader([&](sqlite::Conn& c) -> Result<servers::Server> {
    // condition is formatted into the SQL text and args are bound in order. Among several matches
    // the lowest id wins. No match gives the bare ErrRecordNotFound, which callers wrap.
    auto row = c.QueryRowArgs(Sprintf("SELECT * FROM servers WHERE %s ORDER BY id LIMIT 1", condition),
                              sqlitepaginator::ToArgs(args));
    if (!row) return row.error();
    if (!*row) return ErrRecordNotFound();
    return convert::ToDomainServer(convert::ScanServer(**row));
  });
}

std::vector<WhereClause> BuildServerFilterQuery(const servers::PagedQuery* q) {
  std::vector<WhereClause> out;
  // A null query adds no filters.
  if (!q) return out;
  if (!q->CredentialsID.empty()) out.push_back({"credentials_id = ?", {q->CredentialsID}});
  if (!q->OptOutScheduleID.empty()) {
    out.push_back({"opt_out_schedule_id = ?", {q->OptOutScheduleID}});
  }
  if (!q->TextSearch.empty()) {
    // The search text is wrapped in % for a substring match and lower-cased, then compared with
    // the lower-cased text columns; ip is compared as stored. Example: "Web" becomes "%web%".
    std::string pattern = LowerUnicode("%" + q->TextSearch + "%");
    out.push_back({"(lower(name) LIKE ? OR lower(os) LIKE ? OR lower(credentials_name) LIKE ? OR "
                   "ip LIKE ? OR lower(opt_out_schedule_name) LIKE ?)",
                   {pattern, pattern, pattern, pattern, pattern}});
  }
  if (q->HasError) out.push_back({std::string(kHasErrorCondition), {}});
  // Only a NULL credentials id matches here, not an empty one.
  if (q->HasNoCredentials) out.push_back({"(credentials_id IS NULL)", {}});
  return out;
}

// ---------------------------------------------------------------------------------------------

Status DB::CreateServer(const Context&, const servers::Server& server) {
  // Checked before any database work.
  if (server.ID.empty()) return NewError("DB.CreateServer: ID cannot be empty");
  if (auto st = UpsertServer(*this, server); !st) return Errorf("DB.CreateServer: %w", st.error());
  return Ok();
}

Status DB::CreateServerIfNotExist(const Context& ctx, const servers::Server& server) {
  // The lookup and the save run inside one transaction.
  return InTransaction(ctx, [&](DB& tx) -> Status {
    // An empty address matches no other server.
    auto found = FirstServerWhere(
        tx,
        "(ip != '' AND ip = ?) OR (vm_fingerprint NOT NULL AND vm_fingerprint != '' AND "
        "vm_fingerprint = ?)",
        {server.IP, server.VMFingerprint});
    // The error carries the id of the server already present.
    if (found) return MakeError<domainerrors::AlreadyExistError>(found->ID);
    // Any lookup failure other than not-found is returned as is; only not-found leads to the save.
    if (!IsErr(found.error(), ErrRecordNotFound())) return found.error();
    return UpsertServer(tx, server);
  });
}

Status DB::DeleteServers(const Context&, const std::vector<std::string>& ids) {
  // An empty list runs no statement.
  if (ids.empty()) return Ok();
  std::vector<Arg> args;
  AppendArgs(args, ids);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    return Done(c.ExecArgs("DELETE FROM servers WHERE id IN (" + InPlaceholders(ids.size()) + ")", args));
  });
}

Result<servers::Server> DB::GetServer(const Context&, const std::string& id) {
  auto s = FirstServerWhere(*this, "ID = ?", {id});
  if (!s) return WrapNotFound("DB.GetServer", s.error());
  return s;
}

Result<std::vector<ip::IPv4Addr>> DB::ListAllKnownIPsInRange(const Context&,
                                                             const ranges::IPRange& range) {
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<ip::IPv4Addr>> {
    auto rows = c.Query("SELECT ip_integer FROM servers WHERE ip_integer >= ? AND ip_integer <= ?",
                        range.Start.Uint32(), range.End.Uint32());
    if (!rows) return Errorf("DB.ListAllKnownIPs: %w", rows.error());
    std::vector<ip::IPv4Addr> out;
    out.reserve(rows->size());
    // The column is read as a 64-bit integer and narrowed back to the 32-bit address.
    for (const Row& r : *rows) out.emplace_back(static_cast<uint32_t>(r.Int64("ip_integer")));
    return out;
  });
}

Result<std::vector<servers::Server>> DB::ListFullCollectableServers(const Context&,
                                                                    const Time& success_before,
                                                                    const Time& attempt_before) {
  // Bound in order: the success cutoff, then the attempt cutoff.
  const Arg args[] = {convert::StoreTime(success_before), convert::StoreTime(attempt_before)};
  // A server qualifies when it has credentials, has no full success since success_before and no
  // attempt since attempt_before. SQLite sorts NULLs first in ascending order, so servers that
  // never succeeded come first.
  return QueryServers(
      *this,
      "SELECT * FROM servers WHERE credentials_id IS NOT NULL AND credentials_id != '' AND "
      "(last_full_collection_success IS NULL OR last_full_collection_success < ?) AND "
      "(last_full_collection_attempt IS NULL OR last_full_collection_attempt < ?) "
      "ORDER BY last_full_collection_success ASC",
      args);
}

Result<std::vector<servers::Server>> DB::ListPerfCollectableServers(const Context&,
                                                                    const Time& success_before) {
  const Arg args[] = {convert::StoreTime(success_before)};
  // There is no attempt cutoff here; only the credentials and the last perf success decide.
  return QueryServers(
      *this,
      "SELECT * FROM servers WHERE credentials_id IS NOT NULL AND credentials_id != '' AND "
      "(last_perf_collection_success IS NULL OR last_perf_collection_success < ?) "
      "ORDER BY last_perf_collection_success ASC",
      args);
}

namespace {
// A server row as the list pages it: a NULL address number pages as absent, not as 0.
struct ServerPageRow {
  model::Server s;
  // Set by the scan from the raw column, because the model's IPInteger cannot tell NULL from 0.
  bool ip_null = false;
};
}  // namespace

Result<dataaccess::Page<servers::Server>> DB::ListServers(const Context& ctx, int page_size,
                                                          const servers::PagedQuery& query) {
  using Getter = std::function<page::Value(const ServerPageRow&)>;
  struct Field {
    std::string_view name;
    const char* col;
    page::ValueType type;
    Getter get;
  };
  // One entry per public sort name: the column, the cursor value type and the getter that reads
  // that value from a row.
  static const Field kFields[] = {
      {servers::kSortName, "name", page::ValueType::String,
       [](const ServerPageRow& r) -> page::Value { return r.s.Name; }},
      {servers::kSortIP, "ip_integer", page::ValueType::Int,
       [](const ServerPageRow& r) -> page::Value {
         if (r.ip_null) return std::monostate{};
         return static_cast<int64_t>(r.s.IPInteger);
       }},
      {servers::kSortCredentialsName, "credentials_name", page::ValueType::String,
       [](const ServerPageRow& r) -> page::Value { return convert::EmptyIfNull(r.s.CredentialsName); }},
      {servers::kSortLastRun, "last_full_collection_attempt", page::ValueType::Time,
       [](const ServerPageRow& r) -> page::Value {
         if (!r.s.LastFullCollectionAttempt) return std::monostate{};
         return *r.s.LastFullCollectionAttempt;
       }},
      {servers::kSortOptOutScheduleName, "opt_out_schedule_name", page::ValueType::String,
       [](const ServerPageRow& r) -> page::Value {
         return convert::EmptyIfNull(r.s.OptOutScheduleName);
       }},
      {servers::kSortStatus, "status", page::ValueType::String,
       [](const ServerPageRow& r) -> page::Value { return r.s.Status; }},
  };
  // An empty field sorts by name.
  const std::string_view name = query.Order.Field.empty() ? std::string_view(servers::kSortName)
                                                          : std::string_view(query.Order.Field);
  const Field* field = nullptr;
  // A linear search over the table; if nothing matches, field stays null.
  for (const Field& f : kFields) {
    if (f.name == name) field = &f;
  }
  if (!field) {
    return MakeError<domainerrors::InvalidListQuery>(
        Errorf("db.ListServers: unknown column %s", query.Order.Field));
  }
  if (field->type == page::ValueType::Int && query.Cursor) {
    const page::Cursor& cur = *query.Cursor;
    // An absent value (a server without an address number) pages like the others.
    const bool is_int = !cur.ValueTypes.empty() && cur.ValueTypes[0] == page::ValueType::Int &&
                        !cur.Values.empty() && !std::holds_alternative<std::string>(cur.Values[0]) &&
                        !std::holds_alternative<Time>(cur.Values[0]);
    if (!is_int) {
      return MakeError<domainerrors::InvalidListQuery>(
          Errorf("db.ListServers: ip_integer value %q is not an int",
                 cur.Values.empty() ? std::string("<nil>") : ValueText(cur.Values[0])));
    }
  }
  // This comes after validation, so a bad field or cursor is still an error when page_size is 0.
  if (page_size < 1) return dataaccess::Page<servers::Server>{};

  sqlitepaginator::Paginator<ServerPageRow> p;
  p.DB = this;
  p.BaseQuery = {"servers.*", "servers", {}};
  // The chosen column is the only sort key besides id, and its direction comes straight from the
  // query.
  p.SortColumns = {{field->col, field->get, field->type, query.Order.Descending}};
  p.IDCol = "id";
  p.IDGetter = [](const ServerPageRow& r) { return r.s.ID; };
  // Uses the same filters as ServersCountByListQuery, so the count matches this listing.
  p.WhereClauses = BuildServerFilterQuery(&query);
  p.Scan = [](const Row& r) -> Result<ServerPageRow> {
    // ip_null is read from the row itself, because the scanned model cannot show a NULL.
    return ServerPageRow{convert::ScanServer(r), r.IsNull("ip_integer")};
  };
  auto res = p.ReadPage(ctx, query.Cursor, page_size);
  if (!res) return Errorf("DB.ListServers: %w", res.error());
  dataaccess::Page<servers::Server> out;
  out.Items.reserve(res->Rows.size());
  // Rows are converted back to domain servers, and the cursors pass through unchanged.
  for (const ServerPageRow& r : res->Rows) out.Items.push_back(convert::ToDomainServer(r.s));
  out.Cursors = std::move(res->Cursors);
  return out;
}

Result<servers::Server> DB::ServerByVSphereFingerprint(const Context&,
                                                       const std::string& fingerprint) {
  auto s = FirstServerWhere(*this, "vsphere_fingerprint = ?", {fingerprint});
  if (!s) return WrapNotFound("db.ServerByVSphereFingerprint", s.error());
  return s;
}

Result<bool> DB::ServerIPExists(const Context&, const std::string& ip) {
  return WithReader([&](sqlite::Conn& c) -> Result<bool> {
    // Compares the ip text column with the value as given. Any matching row gives true; a failed
    // query gives an error.
    auto row = c.QueryRow("SELECT ip FROM servers WHERE ip = ? LIMIT 1", ip);
    if (!row) return Errorf("DB.ServerIPExists: %w", row.error());
    return row->has_value();
  });
}

Result<int64_t> DB::ServersCountByListQuery(const Context&, const servers::PagedQuery& query) {
  std::vector<QueryArg> args;
  // JoinWhere fills args in clause order, matching the placeholders in cond.
  std::string cond = sqlitepaginator::JoinWhere(BuildServerFilterQuery(&query), args);
  std::string sql = "SELECT COUNT(*) AS n FROM servers";
  // With no filters, no WHERE is added and every server is counted.
  if (!cond.empty()) sql += " WHERE " + cond;
  return WithReader([&](sqlite::Conn& c) -> Result<int64_t> {
    auto row = c.QueryRowArgs(sql, sqlitepaginator::ToArgs(args));
    if (!row) return Errorf("DB.ServersCountByListFilter: %w", row.error());
    return *row ? (*row)->Int64("n") : 0;
  });
}

Result<std::string> DB::UpdateOrCreateServerByFingerprint(
    const Context&, const servers::Server& server, const dataaccess::Mutator<servers::Server>& fn,
    const std::string& fingerprint) {
  auto found = FirstServerWhere(*this, "vm_fingerprint = ?", {fingerprint});
  // On not-found, the given server is saved as it is, without applying fn, and its ID is returned.
  // Other lookup errors are returned wrapped.
  if (!found) {
    Error err = WrapNotFound("db.ServerByFingerprint", found.error());
    if (!Is<domainerrors::NotFound>(err)) {
      return Errorf("db.UpdateOrCreateServerByFingerprint: %w", err);
    }
    if (auto st = UpsertServer(*this, server); !st) {
      return Errorf("db.UpdateOrCreateServerByFingerprint: %w", st.error());
    }
    return server.ID;
  }
  servers::Server s = std::move(*found);
  // fn is optional, and the returned id is the server's id after fn has run.
  if (fn) fn(s);
  if (auto st = UpsertServer(*this, s); !st) {
    return Errorf("db.UpdateOrCreateServerByFingerprint: %w", st.error());
  }
  return s.ID;
}

Status DB::UpdateServer(const Context& ctx, const std::string& id,
                        const dataaccess::Mutator<servers::Server>& fn) {
  return InTransaction(ctx, [&](DB& tx) -> Status {
    auto s = tx.GetServer(ctx, id);
    if (!s) return Errorf("DB.UpdateServer: %w", s.error());
    // fn runs before the reset, so it cannot keep a value in LastCollectionAttemptTime.
    if (fn) fn(*s);
    // Eligible for a full collection at the next dispatch, without the failure back-off.
    s->FullCollection.LastCollectionAttemptTime.reset();
    if (auto st = UpsertServer(tx, *s); !st) return Errorf("DB.UpdateServer: %w", st.error());
    return Ok();
  });
}

Status DB::UpdateServersCredentials(const Context& ctx, const std::vector<std::string>& server_ids,
                                    const std::string& credentials_id) {
  Status st = InTransaction(ctx, [&](DB& tx) -> Status {
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      // The credentials are checked first, so an unknown credentials id is an error even when
      // server_ids is empty.
      auto name = CredentialsName(c, credentials_id);
      if (!name) return name.error();
      if (server_ids.empty()) return Ok();
      // Arguments match the placeholders: the new id, its name, then one per server id. The
      // conditions add no placeholders.
      std::vector<Arg> args{Arg(credentials_id), Arg(*name)};
      // The CASE sets the status to error for a non-partial full failure or any perf failure, to
      // warning for a partial full collection, and to scheduled otherwise. The status constants
      // are formatted into quoted SQL literals.
      AppendArgs(args, server_ids);
      // The status follows the credentials, as a save derives it (the ID is never empty here).
      return Done(c.ExecArgs(
          Sprintf("UPDATE servers SET credentials_id = ?, credentials_name = ?, status = CASE WHEN "
                  "%s THEN '%s' WHEN %s THEN '%s' ELSE '%s' END WHERE id IN (%s)",
                  kHasFailureCondition, servers::kStatusError, kFullPartialCondition,
                  servers::kStatusWarning, servers::kStatusScheduled,
                  InPlaceholders(server_ids.size())),
          args));
    });
  });
  if (!st) return Errorf("DB.UpdateServersCredentials: %v", st.error());
  return Ok();
}

}  // namespace kavet::sqlite
