// Plain value records of the plot library: points, vectors and rectangles in world, viewport and
// device space, pens, lines, symbols, tick and label properties, colours, plus the small numeric
// helpers they share. All are copied by value.
//
// The records of the different spaces share one layout and one set of operations, so the space
// names are aliases: the name documents the space, the operations apply to all.
#pragma once

#include <optional>
#include <string>

#include "client/plotwick/enums.h"

// A displacement in any space.
struct PlotwickAVector {
  double x = 0;
  double y = 0;

  // The Euclidean length.
  double abs() const;
  // This vector scaled by `k`.
  PlotwickAVector mult(double k) const;
};

// A displacement in viewport coordinates.
using PlotwickVVector = PlotwickAVector;

// A point in any space.
struct PlotwickAPoint {
  double x = 0;
  double y = 0;

  // The Euclidean distance to `other`.
  double distance_to(const PlotwickAPoint& other) const;
  // Moves the point by `v`.
  void shift(const PlotwickAVector& v);
};

// A point in viewport coordinates (one unit = the shorter side of the area, y up).
using PlotwickVPoint = PlotwickAPoint;
// A point in world coordinates (a graph's data units).
using PlotwickWPoint = PlotwickAPoint;

// An axis-parallel rectangle; (x1, y1) is the lower corner. All four fields 0 means empty.
struct PlotwickARectangle {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;

  // True when x1 < x2 and y1 < y2.
  bool legitimate() const;
  // True when all four fields are exactly 0.
  bool empty() const;
  // Moves both corners by `v`.
  void shift(const PlotwickAVector& v);
  // Grows to the union with `other`; an empty rectangle becomes `other`.
  void expand(const PlotwickARectangle& other);
  // Grows to contain `p`; an empty rectangle becomes the point itself.
  void expand_by_ap(const PlotwickAPoint& p);
  // Grows by `m` on every side, then clamps a negative lower corner to 0.
  void expand_by_margin(double m);
};

// A graph's visible data range.
using PlotwickWorld = PlotwickARectangle;
// A frame's area in viewport coordinates.
using PlotwickViewport = PlotwickARectangle;

// A viewport rectangle with the given corners.
PlotwickViewport plotwick_viewport_init(double x1, double y1, double x2, double y2);

// A paint: colour id into the plot's colour table, pattern selector (unused), opacity 0..1.
struct PlotwickPen {
  int color = 0;
  int pattern = 1;
  double alpha = 1.0;
};

// A pen with the three fields as given.
PlotwickPen plotwick_pen_init(int color, int pattern, double alpha);

// A stroke: pen, style selector (unused) and width in line-width units.
struct PlotwickLine {
  PlotwickPen pen;
  int style = 1;
  double width = 1.0;
};

// An opaque black line of width 1.
PlotwickLine plotwick_line_init();

// A marker drawn at each data point; `size` * 0.01 is its radius in viewport units.
struct PlotwickSymbol {
  PlotwickSymbolType type = PLOTWICK_SYMBOL_TYPE_NONE;
  double size = 1.0;
  PlotwickLine line;
  PlotwickPen fill;
};

// No marker, size 1, black outline, white fill.
PlotwickSymbol plotwick_symbol_init();

// How one class of ticks is drawn; `size` * 0.02 is the tick length in viewport units.
struct PlotwickTickProperties {
  PlotwickTickDirection direction = PLOTWICK_TICK_DIRECTION_INWARD;
  PlotwickLine line;
  double size = 1.0;
};

// Inward black ticks, size 1.0 for majors and 0.5 for minors.
PlotwickTickProperties plotwick_tick_properties_init(bool major);

// How tick values become label text.
struct PlotwickTickLabelProperties {
  PlotwickNumberFormat format = PLOTWICK_NUMBER_FORMAT_GENERAL;
  std::string time_format;
  double size = 1.0;

  // The label of `value`; nullopt when a date-time cannot be represented or formatted.
  std::optional<std::string> to_string(double value) const;
};

// General format, "%Y-%m-%d %H:%M:%S" for date-times, size 1.
PlotwickTickLabelProperties plotwick_tick_label_properties_init();

// Shift of an annotation from its anchor, in viewport units.
struct PlotwickAnnotationPlacement {
  PlotwickVVector offset;
};

// The linear world-to-viewport mapping of a graph.
struct PlotwickGraphTransform {
  double x_offset = 0;
  double x_scale = 1;
  double y_offset = 0;
  double y_scale = 1;
};

// A named colour, components 0..1.
struct PlotwickColor {
  std::string name;
  double red = 0;
  double green = 0;
  double blue = 0;
};

// A colour with a copy of `name`.
PlotwickColor plotwick_color_init(const std::string& name, double red, double green, double blue);

// A point in device coordinates (pixels, origin top left, y down).
struct PlotwickCanvasDPoint {
  double x = 0;
  double y = 0;
};

// 1 for x > 0, -1 for x < 0, 0 otherwise (also for NaN and -0.0).
int plotwick_sign(double x);
// `a` when a < b, else `b`.
double plotwick_min(double a, double b);
// `a` when a > b, else `b`.
double plotwick_max(double a, double b);
