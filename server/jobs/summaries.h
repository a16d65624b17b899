// Hourly summaries: every complete hour of a device's readings and battery reports becomes one
// row of `data_hourly` and `power_hourly` (count, minimum, mean and maximum), made before the
// cleanup deletes the raw rows and kept for the summaries' own retention, so that trends over
// months and years outlive the raw data. Which hours a device has summarised is read from the
// summaries themselves (the hour after its newest one), so a run that stops half-way, or a
// restart, neither skips an hour nor summarises one twice.
#pragma once

#include <glib.h>

class TervolanServer;

// An hour is summarised once it has been over for this long, so that readings a sensor uploads
// late still count; hours the cleanup is about to cut into are summarised at once.
inline constexpr gint64 kTervolanSummaryGrace = 3600;

// The end (exclusive, an hour boundary) of the hours a run at `now` summarises, with raw rows kept
// for `max_data_age` seconds.
gint64 tervolan_summary_limit(gint64 now, gint64 max_data_age);

// Summarises, device by device, every hour before tervolan_summary_limit() that is not
// summarised yet. False (logged) when a statement failed.
bool summarize_hours(TervolanServer& server, gint64 now);

// Deletes the summaries of hours that began more than the summaries' retention before `now`
// (none when it is 0). False (logged) when the delete failed.
bool cleanup_summaries(TervolanServer& server, gint64 now);
