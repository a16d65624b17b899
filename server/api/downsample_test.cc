// The bucket arithmetic of downsampled replies and the "points" parameter.
#include "server/api/downsample.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/c_ptr.h"

namespace {

TEST(Buckets, CutTheWindowIntoAtMostThePointsAskedFor) {
  struct Case {
    const char* what;
    gint64 from, to, points;
    gint64 width, count;
  } cases[] = {
      {"exact", 0, 99, 10, 10, 10},
      {"remainder widens the buckets", 0, 100, 10, 11, 10},
      {"fewer seconds than points", 50, 54, 10, 1, 5},
      {"one second", 7, 7, 1000, 1, 1},
      {"one point", 0, 31535999, 1, 31536000, 1},
      // An hour or more: whole hours from a whole hour on, never more buckets than asked for.
      {"a year in a thousand", 1700000000 - 31536000 + 1, 1700000000, 1000, 32400, 974},
      {"a day of whole hours in 24", 7200, 7200 + 86399, 24, 3600, 24},
      // Five seconds past a whole hour: 24 whole hours no longer cover it.
      {"a day in 24", 7200 + 5, 7200 + 86400 + 4, 24, 7200, 13},
      {"the last bucket is short", 0, 1000, 3, 334, 3},
      {"before 1970 is cut off", -500, 99, 10, 10, 10},
  };
  for (const Case& c : cases) {
    std::optional<TervolanBuckets> b = tervolan_buckets(c.from, c.to, c.points);
    ASSERT_TRUE(b) << c.what;
    EXPECT_EQ(b->width, c.width) << c.what;
    EXPECT_EQ(b->count, c.count) << c.what;
    EXPECT_LE(b->count, c.points) << c.what;
    // Every second of the window is in exactly one bucket, the last one included.
    EXPECT_EQ(b->index_of(b->to), b->count - 1) << c.what;
    EXPECT_EQ(b->start_of(b->index_of(b->from)), b->from) << c.what;
    EXPECT_LE(b->from, std::max<gint64>(c.from, 0)) << c.what;
    if (b->width >= 3600) EXPECT_EQ(b->from % 3600 + b->width % 3600, 0) << c.what;
    EXPECT_LE(b->start_of(b->count - 1), b->to) << c.what;
  }
  EXPECT_EQ(tervolan_buckets(10, 9, 5), std::nullopt);
  EXPECT_EQ(tervolan_buckets(-100, -1, 5), std::nullopt);
  // A window reaching far into the future is held, not overflowed.
  std::optional<TervolanBuckets> far = tervolan_buckets(0, G_MAXINT64, 10000);
  ASSERT_TRUE(far);
  EXPECT_GT(far->width, 0);
  EXPECT_LE(far->count, 10000);
}

TEST(Buckets, PointsParameter) {
  struct Case {
    const char* text;
    std::optional<gint64> points;
  } cases[] = {
      {"1", 1},  {"10000", 10000}, {"500", 500}, {"0", 0}, {"10001", 0},
      {"-5", 0}, {"abc", 0},       {"5x", 0},    {"", 0},  {" 5", 0},
  };
  for (const Case& c : cases) {
    GHashTablePtr query(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(query.get(), const_cast<char*>("points"), const_cast<char*>(c.text));
    EXPECT_EQ(tervolan_points_from_query(query.get()), c.points) << c.text;
  }
  GHashTablePtr none(g_hash_table_new(g_str_hash, g_str_equal));
  EXPECT_EQ(tervolan_points_from_query(none.get()), std::nullopt);
  EXPECT_EQ(tervolan_points_from_query(nullptr), std::nullopt);
}

}  // namespace
