// Database files for tests: the current schema as the admin tool makes it, and databases of the
// older schema versions, built here from their description.
#pragma once

#include <string>

#include "server/core/schema.h"

// Creates a database at `version` (1 to kTervolanDbSchemaVersion) with no users; fails the test
// on error.
void fixture_db_create(const std::string& path, int version);
// Runs SQL on the database file; fails the test on error.
void fixture_db_exec(const std::string& path, const std::string& sql);
// The rows of a query, columns joined by '|', rows by '\n' (NULL reads as "NULL").
std::string fixture_db_query(const std::string& path, const std::string& sql);
