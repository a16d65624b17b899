#include "client/plotwick/enums.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(EnumsTest, NicksAndNamesAreRegistered) {
  struct Case {
    GType type;
    const char* nick;
    int value;
    const char* name;
  } cases[] = {
      {plotwick_tick_direction_get_type(), "both", 2, "PLOTWICK_TICK_DIRECTION_BOTH"},
      {plotwick_halign_get_type(), "center", 2, "PLOTWICK_HALIGN_CENTER"},
      {plotwick_valign_get_type(), "bline", 0, "PLOTWICK_VALIGN_BLINE"},
      {plotwick_valign_get_type(), "middle", 3, "PLOTWICK_VALIGN_MIDDLE"},
      {plotwick_round_type_get_type(), "round", 2, "PLOTWICK_ROUND_TYPE_ROUND"},
      {plotwick_symbol_type_get_type(), "circle", 1, "PLOTWICK_SYMBOL_TYPE_CIRCLE"},
      {plotwick_set_type_get_type(), "xy", 0, "PLOTWICK_SET_TYPE_XY"},
      {plotwick_set_column_id_get_type(), "y", 1, "PLOTWICK_SET_COLUMN_ID_Y"},
      {plotwick_number_format_get_type(), "datetime", 1, "PLOTWICK_NUMBER_FORMAT_DATETIME"},
      {plotwick_axis_grid_type_get_type(), "x", 0, "PLOTWICK_AXIS_GRID_TYPE_X"},
      {plotwick_axis_placement_get_type(), "zero", 2, "PLOTWICK_AXIS_PLACEMENT_ZERO"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(G_TYPE_IS_ENUM(c.type)) << c.nick;
    GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(c.type));
    GEnumValue* v = g_enum_get_value_by_nick(klass, c.nick);
    ASSERT_NE(v, nullptr) << c.nick;
    EXPECT_EQ(v->value, c.value) << c.nick;
    EXPECT_STREQ(v->value_name, c.name);
    g_type_class_unref(klass);
  }
  // Registration happens once; asking again gives the same type.
  EXPECT_EQ(plotwick_axis_placement_get_type(), plotwick_axis_placement_get_type());
  EXPECT_STREQ(g_type_name(plotwick_axis_placement_get_type()), "PlotwickAxisPlacement");
}

// Property and settings code hands these types plain ints, and the label formatter must answer
// for format values it does not know: every enumeration has to hold any int without undefined
// behaviour, so each has int as its fixed underlying type.
template <typename... E>
constexpr bool hold_any_int = (std::is_same_v<std::underlying_type_t<E>, int> && ...);

TEST(EnumsTest, EveryEnumerationHoldsAnyInt) {
  EXPECT_TRUE(
      (hold_any_int<PlotwickTickDirection, PlotwickHAlign, PlotwickVAlign, PlotwickRoundType,
                    PlotwickSymbolType, PlotwickSetType, PlotwickSetColumnId, PlotwickNumberFormat,
                    PlotwickAxisGridType, PlotwickAxisPlacement>));
  auto format = static_cast<PlotwickNumberFormat>(7);
  EXPECT_EQ(static_cast<int>(format), 7);
}

}  // namespace
