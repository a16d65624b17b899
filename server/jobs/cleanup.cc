#include "server/jobs/cleanup.h"

#include <string>

#include "common/c_ptr.h"
#include "common/log.h"
#include "server/core/options.h"
#include "server/core/server.h"

bool cleanup_db(TervolanServer& server) {
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Cleaning up the database");
  for (const char* table : {"data", "power", "server_logs", "device_msgs"})
    cleanup_db_table(server, table);
  return true;
}

bool cleanup_db_table(TervolanServer& server, const char* table_name) {
  gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  // The table name is one of ours, never outside input.
  std::string sql = std::string("DELETE FROM ") + table_name + " WHERE timestamp < ?";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(server.db(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    server.warn_sql_error();
    return false;
  }
  SqliteStmtPtr stmt(raw);
  sqlite3_bind_int64(raw, 1, now - TervolanOptions::max_data_age);
  if (sqlite3_step(raw) != SQLITE_DONE) {
    server.warn_sql_error();
    return false;
  }
  return true;
}
