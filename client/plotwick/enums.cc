/*
 * Builds a GLib type for each enumeration and hands it out through a getter function. Nothing is
 * registered at program start: the first call of a getter registers its table under the type name,
 * and later calls return the stored GType. The macro gives each getter its own cache and table,
 * while register_enum holds the once-only logic they share.
 */
#include "client/plotwick/enums.h"

namespace {

// Registers an enumeration once; `values` must be static and end with a zeroed entry.
GType register_enum(GType* cache, const char* name, const GEnumValue* values) {
  // Only one caller gets true while the cache is still 0; other threads arriving meanwhile wait
  // until g_once_init_leave has stored the type. Without this, two threads could both try to
  // register the same type name, which GLib refuses.
  if (g_once_init_enter(cache)) {
    // GLib keeps the pointer to `values` without copying the table, which is why the table must
    // outlive this call.
    g_once_init_leave(cache, g_enum_register_static(name, values));
  }
  return *cache;
}

}  // namespace

// The entries arrive as variadic arguments because the preprocessor also splits at commas inside
// braces. The entry with null names appended here ends the table for GLib, so the uses below leave
// it out.
#define PLOTWICK_DEFINE_ENUM(func, type_name, ...)                           \
  GType func() {                                                             \
    static GType type = 0;                                                   \
    static const GEnumValue values[] = {__VA_ARGS__, {0, nullptr, nullptr}}; \
    return register_enum(&type, type_name, values);                          \
  }

// Each entry pairs a constant with its full name and its nick. The number comes from the header,
// so "center" yields 2 because PLOTWICK_HALIGN_CENTER is 2. A constant added to the header needs
// an entry here too, or lookups by nick or value will not find it.
PLOTWICK_DEFINE_ENUM(plotwick_tick_direction_get_type, "PlotwickTickDirection",
                     {PLOTWICK_TICK_DIRECTION_INWARD, "PLOTWICK_TICK_DIRECTION_INWARD", "inward"},
                     {PLOTWICK_TICK_DIRECTION_OUTWARD, "PLOTWICK_TICK_DIRECTION_OUTWARD",
                      "outward"},
                     {PLOTWICK_TICK_DIRECTION_BOTH, "PLOTWICK_TICK_DIRECTION_BOTH", "both"})
PLOTWICK_DEFINE_ENUM(plotwick_halign_get_type, "PlotwickHAlign",
                     {PLOTWICK_HALIGN_LEFT, "PLOTWICK_HALIGN_LEFT", "left"},
                     {PLOTWICK_HALIGN_RIGHT, "PLOTWICK_HALIGN_RIGHT", "right"},
                     {PLOTWICK_HALIGN_CENTER, "PLOTWICK_HALIGN_CENTER", "center"})
PLOTWICK_DEFINE_ENUM(plotwick_valign_get_type, "PlotwickVAlign",
                     {PLOTWICK_VALIGN_BLINE, "PLOTWICK_VALIGN_BLINE", "bline"},
                     {PLOTWICK_VALIGN_BOTTOM, "PLOTWICK_VALIGN_BOTTOM", "bottom"},
                     {PLOTWICK_VALIGN_TOP, "PLOTWICK_VALIGN_TOP", "top"},
                     {PLOTWICK_VALIGN_MIDDLE, "PLOTWICK_VALIGN_MIDDLE", "middle"})
PLOTWICK_DEFINE_ENUM(plotwick_round_type_get_type, "PlotwickRoundType",
                     {PLOTWICK_ROUND_TYPE_FLOOR, "PLOTWICK_ROUND_TYPE_FLOOR", "floor"},
                     {PLOTWICK_ROUND_TYPE_CEIL, "PLOTWICK_ROUND_TYPE_CEIL", "ceil"},
                     {PLOTWICK_ROUND_TYPE_ROUND, "PLOTWICK_ROUND_TYPE_ROUND", "round"})
PLOTWICK_DEFINE_ENUM(plotwick_symbol_type_get_type, "PlotwickSymbolType",
                     {PLOTWICK_SYMBOL_TYPE_NONE, "PLOTWICK_SYMBOL_TYPE_NONE", "none"},
                     {PLOTWICK_SYMBOL_TYPE_CIRCLE, "PLOTWICK_SYMBOL_TYPE_CIRCLE", "circle"})
PLOTWICK_DEFINE_ENUM(plotwick_set_type_get_type, "PlotwickSetType",
                     {PLOTWICK_SET_TYPE_XY, "PLOTWICK_SET_TYPE_XY", "xy"})
PLOTWICK_DEFINE_ENUM(plotwick_set_column_id_get_type, "PlotwickSetColumnId",
                     {PLOTWICK_SET_COLUMN_ID_X, "PLOTWICK_SET_COLUMN_ID_X", "x"},
                     {PLOTWICK_SET_COLUMN_ID_Y, "PLOTWICK_SET_COLUMN_ID_Y", "y"})
PLOTWICK_DEFINE_ENUM(plotwick_number_format_get_type, "PlotwickNumberFormat",
                     {PLOTWICK_NUMBER_FORMAT_GENERAL, "PLOTWICK_NUMBER_FORMAT_GENERAL", "general"},
                     {PLOTWICK_NUMBER_FORMAT_DATETIME, "PLOTWICK_NUMBER_FORMAT_DATETIME",
                      "datetime"})
PLOTWICK_DEFINE_ENUM(plotwick_axis_grid_type_get_type, "PlotwickAxisGridType",
                     {PLOTWICK_AXIS_GRID_TYPE_X, "PLOTWICK_AXIS_GRID_TYPE_X", "x"},
                     {PLOTWICK_AXIS_GRID_TYPE_Y, "PLOTWICK_AXIS_GRID_TYPE_Y", "y"})
PLOTWICK_DEFINE_ENUM(plotwick_axis_placement_get_type, "PlotwickAxisPlacement",
                     {PLOTWICK_AXIS_PLACEMENT_NORMAL, "PLOTWICK_AXIS_PLACEMENT_NORMAL", "normal"},
                     {PLOTWICK_AXIS_PLACEMENT_OPPOSITE, "PLOTWICK_AXIS_PLACEMENT_OPPOSITE",
                      "opposite"},
                     {PLOTWICK_AXIS_PLACEMENT_ZERO, "PLOTWICK_AXIS_PLACEMENT_ZERO", "zero"})
