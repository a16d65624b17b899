// The windowed history replies of data, battery and log queries:
// {"meta": {...}, "data": [{"age": .., ...}, ...]}, written as the rows stream out of SQLite.
#pragma once

#include <functional>
#include <string>

#include "server/api/endpoints.h"

// Runs `stmt` (bindings done) and writes the reply. `meta` writes the members of "meta";
// `row` writes the members of one entry after "age" (column 0 is the row's timestamp).
ApiReply history_reply(sqlite3_stmt* stmt, gint64 now, const std::function<void(JsonWriter&)>& meta,
                       const std::function<void(JsonWriter&, sqlite3_stmt*)>& row);

// `select` (its first column the row's timestamp, its WHERE clause ending in `index` - 1
// parameters) narrowed to `window` and ordered as the window asks, with the window's bounds
// bound from parameter `index` on; null when it cannot be prepared.
sqlite3_stmt* window_statement(TervolanServer& server, const std::string& select,
                               const TimeWindow& window, int index);

// A device's history for GET /api/data and /api/power: `select` reads a table's rows of
// "device_id = ?". Another user's device reads as a missing one.
ApiReply device_history(TervolanServer& server, const ApiRequest& request,
                        const std::string& select,
                        const std::function<void(JsonWriter&, sqlite3_stmt*)>& row);

// The reply of a read endpoint whose statement could not be prepared.
ApiReply sql_error_reply(TervolanServer& server);
