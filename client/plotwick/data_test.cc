/*
 * Checks the arithmetic and limits of columns, and the lookup and sharing rules of datasets. The
 * values are small numbers that doubles hold exactly, so results can be compared with plain
 * equality. Most checks read a column back as a get_array snapshot.
 */
#include "client/plotwick/data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "client/plotwick/test_support.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::shared_ptr<PlotwickDataColumn> column_of(std::vector<double> values) {
  auto c = plotwick_data_column_new();
  for (double v : values) c->append(v);
  return c;
}

// Growing 2 values to 5 adds three zeros; the later request for 1 leaves all 5 in place.
TEST(DataColumnTest, RequestSizeOnlyGrows) {
  auto c = column_of({1, 2});
  c->request_size(5);
  EXPECT_EQ(c->get_array(), (std::vector<double>{1, 2, 0, 0, 0}));
  c->request_size(1);
  EXPECT_EQ(c->size(), 5u);
}

TEST(DataColumnTest, MinMax) {
  struct Case {
    std::vector<double> values;
    bool ok;
    double min, max;
  } cases[] = {
      {{}, false, 0, 0},
      {{3, -1, 7}, true, -1, 7},
      {{5}, true, 5, 5},
      {{2, kNaN, -3, 9}, true, -3, 9},  // NaN after the first position is never picked
  };
  for (const auto& c : cases) {
    // Starting at 42 shows that the empty case really writes 0 to both outputs instead of leaving
    // them untouched.
    double min = 42, max = 42;
    EXPECT_EQ(column_of(c.values)->get_minmax(min, max), c.ok);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
  }
  // A NaN in front poisons both ends: nothing compares as smaller or larger than it.
  double min, max;
  EXPECT_TRUE(column_of({kNaN, 1, 2})->get_minmax(min, max));
  EXPECT_TRUE(std::isnan(min));
  EXPECT_TRUE(std::isnan(max));
}

// Scaling by -2 and shifting by 10 turns 1, 2, 3 into -2, -4, -6 and then 8, 6, 4. After set(1,
// 0.5) and the removal of the first value, 0.5 and 4 remain.
TEST(DataColumnTest, ArithmeticAndEditing) {
  auto c = column_of({1, 2, 3});
  c->scale(-2);
  c->shift(10);
  EXPECT_EQ(c->get_array(), (std::vector<double>{8, 6, 4}));
  c->set(1, 0.5);
  EXPECT_TRUE(c->remove_at(0));
  EXPECT_EQ(c->get_array(), (std::vector<double>{0.5, 4}));
  c->set_zero();
  EXPECT_EQ(c->get_array(), (std::vector<double>{0, 0}));
  // The snapshot is a copy.
  std::vector<double> snapshot = c->get_array();
  c->set_all(3);
  EXPECT_EQ(snapshot[0], 0);
}

TEST(DataColumnTest, IndexOutsideTheColumnIsRefused) {
  auto c = column_of({1});
  // Each of the three refused calls logs one critical. Index 1 equals the size, so it is the first
  // one outside. The text searched for below is the condition as written in data.cc, which the
  // GLib macros print, so rewording it there breaks this test.
  LogCatcher log;
  EXPECT_EQ(c->get(1), 0);
  c->set(3, 9);
  EXPECT_FALSE(c->remove_at(1));
  EXPECT_EQ(c->get_array(), (std::vector<double>{1}));
  EXPECT_EQ(log.messages.size(), 3u);
  EXPECT_TRUE(log.saw("i < values_.size()"));
}

TEST(DatasetTest, AddColumnReplacesButHoldersKeepTheOldOne) {
  auto d = plotwick_dataset_new("readings");
  ASSERT_TRUE(d->name().has_value());
  EXPECT_EQ(*d->name(), "readings");
  auto old = d->add_column("T");
  EXPECT_TRUE(d->add_value("T", 21.5));
  // The second call puts an empty column under the name, while `old` still owns the one holding
  // 21.5.
  auto fresh = d->add_column("T");
  EXPECT_NE(old, fresh);
  EXPECT_EQ(fresh->size(), 0u);
  EXPECT_EQ(d->get_column("T"), fresh);
  EXPECT_EQ(old->get_array(), (std::vector<double>{21.5}));
}

TEST(DatasetTest, NamesAreExactAndMissingColumnsChangeNothing) {
  auto d = plotwick_dataset_new(nullptr);
  EXPECT_FALSE(d->name().has_value());
  d->add_column("age");
  EXPECT_EQ(d->get_column("Age"), nullptr);
  const double values[] = {1, 2, 3};
  EXPECT_FALSE(d->add_value("Age", 1));
  EXPECT_FALSE(d->add_array("T", values));
  EXPECT_FALSE(d->set_array("T", values));
  EXPECT_EQ(d->get_column("T"), nullptr);
  EXPECT_EQ(d->get_column("age")->size(), 0u);
}

TEST(DatasetTest, AddAndSetArrays) {
  auto d = plotwick_dataset_new(nullptr);
  // `h` is fetched once and sees each later change, because add_array and set_array fill the
  // existing column.
  auto h = d->get_or_add_column("H");
  EXPECT_EQ(d->get_or_add_column("H"), h);
  const double first[] = {40, 41};
  const double second[] = {50};
  EXPECT_TRUE(d->add_array("H", first));
  EXPECT_TRUE(d->add_array("H", first));
  EXPECT_EQ(h->get_array(), (std::vector<double>{40, 41, 40, 41}));
  EXPECT_TRUE(d->set_array("H", second));
  EXPECT_EQ(h->get_array(), (std::vector<double>{50}));
}

TEST(DatasetTest, ArraysMayComeFromTheColumnItself) {
  // Appending a column to itself grows the very storage being read.
  auto d = plotwick_dataset_new(nullptr);
  auto c = d->add_column("T");
  for (double v : {1.5, 2.5, 3.5, 4.5}) c->append(v);
  EXPECT_TRUE(d->add_array("T", c->values()));
  EXPECT_EQ(c->get_array(), (std::vector<double>{1.5, 2.5, 3.5, 4.5, 1.5, 2.5, 3.5, 4.5}));
  // The column holds 8 values by now; the three from index 2 are 3.5, 4.5 and 1.5, the last one
  // from the appended half.
  EXPECT_TRUE(d->set_array("T", std::span<const double>(c->values()).subspan(2, 3)));
  EXPECT_EQ(c->get_array(), (std::vector<double>{3.5, 4.5, 1.5}));
}

}  // namespace
