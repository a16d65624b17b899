// Small helpers for binding statement parameters.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

// Binds `value` as text to parameter `index` of `stmt`, or NULL when there is none.
inline void tervolan_bind_optional_text(sqlite3_stmt* stmt, int index,
                                        const std::optional<std::string>& value) {
  if (value)
    sqlite3_bind_text(stmt, index, value->c_str(), -1, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(stmt, index);
}
