// The periodic cleanup: measurements, battery reports, log lines and queued messages older than
// the retention age (the max-data-age setting) are deleted, once the hours of the
// measurements and battery reports are summarised (summaries.h); old summaries go too.
#pragma once

class TervolanServer;

// Cleans the four time-stamped tables; a failure in one does not stop the others. Always true.
bool cleanup_db(TervolanServer& server);
// Deletes the rows of `table_name` older than the retention age.
bool cleanup_db_table(TervolanServer& server, const char* table_name);
