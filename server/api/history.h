// The windowed history replies of data, battery and log queries:
// {"meta": {...}, "data": [{"age": .., ...}, ...]}, written as the rows stream out of SQLite.
#pragma once

#include <functional>

#include "server/api/endpoints.h"

// Runs `stmt` (bindings done) and writes the reply. `meta` writes the members of "meta";
// `row` writes the members of one entry after "age" (column 0 is the row's timestamp).
ApiReply history_reply(TervolanServer& server, sqlite3_stmt* stmt, gint64 now,
                       const std::function<void(JsonWriter&)>& meta,
                       const std::function<void(JsonWriter&, sqlite3_stmt*)>& row);

// A device's history for GET /api/data and /api/power: `range_sql` and `last_sql` select by
// (device, from, to) and by (device, last). Another user's device reads as a missing one.
ApiReply device_history(TervolanServer& server, const ApiRequest& request, const char* range_sql,
                        const char* last_sql,
                        const std::function<void(JsonWriter&, sqlite3_stmt*)>& row);

// The reply of a read endpoint whose statement could not be prepared.
ApiReply sql_error_reply(TervolanServer& server);
