// The plot library's enumerations, registered with the GLib type system so that property and
// settings code can refer to their values by nick ("inward", "normal", ...).
#pragma once

#include <glib-object.h>

// Which way axis ticks point (the renderer always draws them inward).
enum PlotwickTickDirection : int {
  PLOTWICK_TICK_DIRECTION_INWARD = 0,
  PLOTWICK_TICK_DIRECTION_OUTWARD = 1,
  PLOTWICK_TICK_DIRECTION_BOTH = 2,
};

// Horizontal alignment of a text on its anchor.
enum PlotwickHAlign : int {
  PLOTWICK_HALIGN_LEFT = 0,
  PLOTWICK_HALIGN_RIGHT = 1,
  PLOTWICK_HALIGN_CENTER = 2,
};

// Vertical alignment of a text on its anchor.
enum PlotwickVAlign : int {
  PLOTWICK_VALIGN_BLINE = 0,
  PLOTWICK_VALIGN_BOTTOM = 1,
  PLOTWICK_VALIGN_TOP = 2,
  PLOTWICK_VALIGN_MIDDLE = 3,
};

// Rounding direction of plotwick_nicenum.
enum PlotwickRoundType : int {
  PLOTWICK_ROUND_TYPE_FLOOR = 0,
  PLOTWICK_ROUND_TYPE_CEIL = 1,
  PLOTWICK_ROUND_TYPE_ROUND = 2,
};

// Marker drawn at each data point.
enum PlotwickSymbolType : int {
  PLOTWICK_SYMBOL_TYPE_NONE = 0,
  PLOTWICK_SYMBOL_TYPE_CIRCLE = 1,
};

// Kind of data set; only x-y polylines exist.
enum PlotwickSetType : int {
  PLOTWICK_SET_TYPE_XY = 0,
};

// Index of a set's column mapping.
enum PlotwickSetColumnId : int {
  PLOTWICK_SET_COLUMN_ID_X = 0,
  PLOTWICK_SET_COLUMN_ID_Y = 1,
};

// How tick values become label text.
enum PlotwickNumberFormat : int {
  PLOTWICK_NUMBER_FORMAT_GENERAL = 0,
  PLOTWICK_NUMBER_FORMAT_DATETIME = 1,
};

// The world direction an axis grid ticks along.
enum PlotwickAxisGridType : int {
  PLOTWICK_AXIS_GRID_TYPE_X = 0,
  PLOTWICK_AXIS_GRID_TYPE_Y = 1,
};

// Where an axis sits across its direction.
enum PlotwickAxisPlacement : int {
  PLOTWICK_AXIS_PLACEMENT_NORMAL = 0,
  PLOTWICK_AXIS_PLACEMENT_OPPOSITE = 1,
  PLOTWICK_AXIS_PLACEMENT_ZERO = 2,
};

// GTypes of the enumerations above.
GType plotwick_tick_direction_get_type();
GType plotwick_halign_get_type();
GType plotwick_valign_get_type();
GType plotwick_round_type_get_type();
GType plotwick_symbol_type_get_type();
GType plotwick_set_type_get_type();
GType plotwick_set_column_id_get_type();
GType plotwick_number_format_get_type();
GType plotwick_axis_grid_type_get_type();
GType plotwick_axis_placement_get_type();
