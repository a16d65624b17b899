// Downsampled replies of GET /api/data and /api/power: with points=N the window is cut into at
// most N buckets of equal width and each bucket that holds readings becomes one entry with its
// count and, per quantity, the mean, minimum and maximum, so a plot of a year keeps its spikes.
// The part of the window older than a device's raw rows is answered from its hourly summaries, in
// the same reply and order; buckets of whole hours take every summarised hour from them.
#pragma once

#include <glib.h>

#include <optional>

#include "server/api/endpoints.h"

// The most buckets a reply may ask for.
inline constexpr gint64 kTervolanMaxPoints = 10000;

// How a window [from, to] (seconds, both included) is cut into buckets: bucket k covers
// [from + k * width, from + (k + 1) * width - 1]; `count` (at most the points asked for) of them
// reach `to`. Buckets of an hour or more span whole hours from a whole hour on (the first may
// start up to an hour before the window asked for), so that they are answered from the hourly
// summaries wherever those exist.
struct TervolanBuckets {
  gint64 from = 0;
  gint64 to = 0;
  gint64 width = 1;
  gint64 count = 0;

  // The bucket holding time `t` (from <= t <= to).
  gint64 index_of(gint64 t) const { return (t - from) / width; }
  // The first second of bucket `k`.
  gint64 start_of(gint64 k) const { return from + k * width; }
};

// The buckets of at most `points` (>= 1) over [from, to]; none when the window is empty.
std::optional<TervolanBuckets> tervolan_buckets(gint64 from, gint64 to, gint64 points);

// The "points" value of a query: nullopt when absent; 0 when present but not a whole number from
// 1 to kTervolanMaxPoints.
std::optional<gint64> tervolan_points_from_query(GHashTable* query);

// What a downsampled reply reads: a device's readings or its battery reports, each with its
// summarised hours.
enum class TervolanSeries { kData, kPower };

// GET /api/data or /api/power with "points": the bucketed reply, or 400 for a bad "points".
ApiReply downsampled_history(TervolanServer& server, const ApiRequest& request,
                             TervolanSeries series);
