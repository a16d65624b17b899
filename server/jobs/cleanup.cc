#include "server/jobs/cleanup.h"

#include <string>
#include <string_view>

#include "common/log.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/jobs/summaries.h"

bool cleanup_db(TervolanServer& server) {
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Cleaning up the database");
  gint64 now = tervolan_now();
  // Raw readings go only once their hours are summarised; when that failed they wait for the
  // next run rather than vanish from the long-term history.
  bool summarised = summarize_hours(server, now);
  cleanup_summaries(server, now);
  if (!summarised)
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "Old readings are kept until their hourly summaries can be stored");
  for (const char* table : {"data", "power", "server_logs", "device_msgs"}) {
    bool raw = std::string_view(table) == "data" || std::string_view(table) == "power";
    if (summarised || !raw) cleanup_db_table(server, table);
  }
  return true;
}

namespace {

// Measurements have no index on the time alone (it would cost every insert a page): the delete
// walks the device ids present in the table, each a seek in data_device_time, and deletes each
// device's old rows as one range of that index.
constexpr const char* kCleanupDataSql =
    "WITH RECURSIVE ids(id) AS (SELECT min(device_id) FROM data UNION ALL "
    "SELECT (SELECT min(device_id) FROM data WHERE device_id > ids.id) FROM ids "
    "WHERE ids.id IS NOT NULL) "
    "DELETE FROM data WHERE device_id IN (SELECT id FROM ids) AND timestamp < ?";

// Runs `sql`, a delete with the oldest time to keep as its parameter.
bool delete_older(TervolanServer& server, const std::string& sql) {
  sqlite3_stmt* stmt = server.cached_statement(sql);
  if (!stmt) return false;  // the warning is logged
  sqlite3_bind_int64(stmt, 1, tervolan_now() - server.settings().max_data_age);
  return server.step_done(stmt);
}

}  // namespace

bool cleanup_db_table(TervolanServer& server, const char* table_name) {
  // The walk skips rows without a device id, which files from the first schema may hold.
  if (std::string_view(table_name) == "data")
    return delete_older(server, kCleanupDataSql) &&
           delete_older(server, "DELETE FROM data WHERE device_id IS NULL AND timestamp < ?");
  // The table name is one of ours, never outside input.
  return delete_older(server, std::string("DELETE FROM ") + table_name + " WHERE timestamp < ?");
}
