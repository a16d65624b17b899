// Databases for the benchmarks: the current schema with one user, and a device with simulated
// readings at a fixed step.
#pragma once

#include <glib.h>

#include <string>

// Creates a database of the current schema at `path` with user 1, `name`, whose password is
// `password` (hashed as the server stores it).
void bench_db_create(const std::string& path, const std::string& name, const std::string& password);

// Adds device 1 of user 1 with MAC `mac` and a simulated reading every `step` seconds from
// `first` to `last` (both included), in one transaction; false when that failed.
bool bench_db_fill_readings(const std::string& path, const std::string& mac, gint64 first,
                            gint64 last, gint64 step);
