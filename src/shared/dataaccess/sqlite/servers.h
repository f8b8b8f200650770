// Server-row helpers that other stores of this package share (the vCenter store saves its VMs
// with them). Called with a database object or a transaction-bound one; reentrant.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "service/internal/servers/servers.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/paginator.h"

namespace kavet::sqlite {

// `upsertServer`: looks up the credentials and schedule names, converts and saves the server
// (every column but created_at; inserted when no row has its id). Lookup and save failures are
// returned unwrapped (a missing credentials row is the record-not-found error).
Status UpsertServer(DB& db, const servers::Server& server);

// The first server row (in id order) matching the condition, converted; none: the record-not-found
// error.
Result<servers::Server> FirstServerWhere(DB& db, std::string_view condition,
                                         const std::vector<sqlitepaginator::QueryArg>& args);

// `buildServerFilterQuery`: the filter conditions of a server list query, in order.
std::vector<sqlitepaginator::WhereClause> BuildServerFilterQuery(const servers::PagedQuery* query);

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept).
std::string LowerUnicode(std::string_view text);

}  // namespace kavet::sqlite
