// Conversion between the API's asset messages and the domain records of servers and frames,
// and the page token of the asset list (the servers list query as compact JSON). Pure
// functions: they keep no state and return new records; only ToAPIPageToken changes the query
// it is given (it stores the cursor in it).
// Heavy (the API messages): include it only in the web server's own units.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "service/internal/frames/frames.h"
#include "service/internal/servers/servers.h"
#include "service/webserver/api/messages.h"

namespace kavet::convert {

// The server as the API shows it; errors maps a collection job's ID to its error text.
api::Asset ToAPIAsset(const servers::Server& server,
                      const std::map<std::string, std::string>& errors);
// The server an asset message describes; none reads as an asset with every field empty.
servers::Server ToDomainServer(const api::Asset* asset);
// The first-page query of a list request; none reads as the empty query.
servers::PagedQuery ToDomainServerQuery(const api::ListAssetsRequest* req);
// Stores a copy of the cursor in the query and returns the query's JSON text.
Result<std::string> ToAPIPageToken(servers::PagedQuery& query, const page::Cursor& cursor);
// Reads a page token back into a fresh query. A cursor without a value, or with more values
// than value types (or fewer), is refused.
Result<servers::PagedQuery> FromAPIPageToken(const std::string& token);
// A stored frame as a collection report: "frame is nil" without an asset frame.
Result<api::CollectionsScanReport> ToAPICollecionReport(const frames::Frame& frame);
// The frame type of a report filter's collection type.
Result<frames::Type> ToFrameType(api::CollectionsScanReportsFilter::CollectionType type);
}  // namespace kavet::convert
