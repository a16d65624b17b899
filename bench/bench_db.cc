/*
 * Fills a SQLite file in two steps: bench_db_create lays down the schema and user 1, then
 * bench_db_fill_readings gives that user device 1 and inserts its readings, so the calls must come
 * in that order.
 */
#include "bench/bench_db.h"

#include <sqlite3.h>

#include "common/c_ptr.h"
#include "server/core/password.h"
#include "tests/support/fixture_db.h"
#include "tools/sim/sim_values.h"

void bench_db_create(const std::string& path, const std::string& name,
                     const std::string& password) {
  fixture_db_create(path, kTervolanDbSchemaVersion);
  fixture_db_exec(path, "INSERT INTO users (id, name, pass) VALUES (1, '" + name + "', '" +
                            *tervolan_password_hash(password.c_str()) + "')");
}

bool bench_db_fill_readings(const std::string& path, const std::string& mac, gint64 first,
                            gint64 last, gint64 step) {
  fixture_db_exec(path, "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, '" + mac + "')");
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  // Owns the connection from here, so an early return closes it with the transaction uncommitted
  // and SQLite rolls the readings back. The device row above is outside that transaction.
  SqlitePtr db(raw);
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL; BEGIN", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db.get(),
                         "INSERT INTO data (device_id, timestamp, temperature, pressure, humidity) "
                         "VALUES (1, ?, ?, ?, ?)",
                         -1, &insert, nullptr) != SQLITE_OK)
    return false;
  SqliteStmtPtr owner(insert);
  SimSensor sensor(42);
  // `step` has to be above zero for the loop to end; 0 to 30 by 10 gives four rows, and `first`
  // past `last` gives none.
  for (gint64 t = first; t <= last; t += step) {
    SimReadings r = sensor.measure();
    sqlite3_bind_int64(insert, 1, t);
    sqlite3_bind_double(insert, 2, r.temperature);
    sqlite3_bind_double(insert, 3, r.pressure);
    sqlite3_bind_double(insert, 4, r.humidity);
    if (sqlite3_step(insert) != SQLITE_DONE) return false;
    sqlite3_reset(insert);
  }
  return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}
