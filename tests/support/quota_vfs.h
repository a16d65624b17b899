// A small disk for SQLite: a VFS over the default one whose files share a byte budget. A write
// that would take the files past it fails as a full disk does (SQLITE_FULL); raising the budget
// is space freed on the disk. Lets tests show what the server does when the disk fills up, which
// a real disk of the test machine cannot be made to do safely.
#pragma once

#include <sqlite3.h>

namespace quota_vfs {

// Registers the VFS "quota" as SQLite's default (once per process); files opened from now on
// count against the budget, which starts unlimited.
void install();
// Makes the plain default VFS the default again; files already open keep counting.
void uninstall();
// Sets the budget in bytes for all files together.
void set_limit(sqlite3_int64 bytes);
// Bytes the files take now.
sqlite3_int64 used();
// Bytes left before the budget is reached.
sqlite3_int64 available();

}  // namespace quota_vfs
