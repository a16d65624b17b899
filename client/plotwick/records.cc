/*
 * Implements the arithmetic of the value records, their default initialisers and the conversion of
 * tick values to label text. Rectangles use four zeros as the mark of an empty box, and growing by
 * a point goes through growing by a rectangle, so both follow that convention. The initialisers
 * build on one another: symbols and ticks start from the default line, which starts from the
 * default pen.
 */
#include "client/plotwick/records.h"

#include <glib.h>

#include <cmath>
#include <cstdio>

#include "common/c_ptr.h"

namespace {

using GDateTimePtr = CPtr<GDateTime, g_date_time_unref>;

// GDateTime covers years 1..9999; anything farther out cannot be a label (and would overflow
// the conversion to whole seconds).
constexpr double kMaxLabelSeconds = 4e11;

}  // namespace

double PlotwickAVector::abs() const {
  // hypot avoids overflow in the squares: (3e200, 4e200) gives 5e200, although 3e200 squared
  // exceeds the range of a double.
  return std::hypot(x, y);
}

PlotwickAVector PlotwickAVector::mult(double k) const {
  return {x * k, y * k};
}

double PlotwickAPoint::distance_to(const PlotwickAPoint& other) const {
  return std::hypot(x - other.x, y - other.y);
}

void PlotwickAPoint::shift(const PlotwickAVector& v) {
  x += v.x;
  y += v.y;
}

bool PlotwickARectangle::legitimate() const {
  // A NaN coordinate makes its comparison false, so such a rectangle is not legitimate.
  return x1 < x2 && y1 < y2;
}

bool PlotwickARectangle::empty() const {
  return x1 == 0 && y1 == 0 && x2 == 0 && y2 == 0;
}

void PlotwickARectangle::shift(const PlotwickAVector& v) {
  x1 += v.x;
  y1 += v.y;
  x2 += v.x;
  y2 += v.y;
}

void PlotwickARectangle::expand(const PlotwickARectangle& other) {
  // Without this case the origin would stay in the union: empty grown by {1, 2, 3, 4} would give
  // {0, 0, 3, 4}.
  if (empty()) {
    *this = other;
    return;
  }
  if (other.x1 < x1) x1 = other.x1;
  if (other.x2 > x2) x2 = other.x2;
  if (other.y1 < y1) y1 = other.y1;
  if (other.y2 > y2) y2 = other.y2;
}

void PlotwickARectangle::expand_by_ap(const PlotwickAPoint& p) {
  expand({p.x, p.y, p.x, p.y});
}

void PlotwickARectangle::expand_by_margin(double m) {
  x1 -= m;
  x2 += m;
  y1 -= m;
  y2 += m;
  if (x1 < 0) x1 = 0;
  if (y1 < 0) y1 = 0;
}

PlotwickViewport plotwick_viewport_init(double x1, double y1, double x2, double y2) {
  return {x1, y1, x2, y2};
}

PlotwickPen plotwick_pen_init(int color, int pattern, double alpha) {
  return {color, pattern, alpha};
}

PlotwickLine plotwick_line_init() {
  return {plotwick_pen_init(1, 1, 1.0), 1, 1.0};
}

PlotwickSymbol plotwick_symbol_init() {
  return {PLOTWICK_SYMBOL_TYPE_NONE, 1.0, plotwick_line_init(), plotwick_pen_init(0, 1, 1.0)};
}

PlotwickTickProperties plotwick_tick_properties_init(bool major) {
  return {PLOTWICK_TICK_DIRECTION_INWARD, plotwick_line_init(), major ? 1.0 : 0.5};
}

PlotwickTickLabelProperties plotwick_tick_label_properties_init() {
  return {PLOTWICK_NUMBER_FORMAT_GENERAL, "%Y-%m-%d %H:%M:%S", 1.0};
}

std::optional<std::string> PlotwickTickLabelProperties::to_string(double value) const {
  switch (format) {
    case PLOTWICK_NUMBER_FORMAT_GENERAL: {
      char buf[G_ASCII_DTOSTR_BUF_SIZE];
      std::snprintf(buf, sizeof buf, "%.3g", value);
      return std::string(buf);
    }
    case PLOTWICK_NUMBER_FORMAT_DATETIME: {
      // Written as a negated comparison so that NaN is rejected along with values that are too
      // large; both must be stopped before the integer cast.
      if (!(std::fabs(value) < kMaxLabelSeconds)) return std::nullopt;
      GDateTimePtr dt(g_date_time_new_from_unix_local(static_cast<gint64>(std::trunc(value))));
      // The bound above is looser than GLib's own range: 3e11 passes it but lies beyond the year
      // 9999, so GLib returns null.
      if (!dt) return std::nullopt;
      GCharPtr text(g_date_time_format(dt.get(), time_format.c_str()));
      if (!text) return std::nullopt;
      return std::string(text.get());
    }
  }
  // Reached when the format matches no case above; the label is then empty text, not nullopt.
  return std::string();
}

PlotwickColor plotwick_color_init(const std::string& name, double red, double green, double blue) {
  return {name, red, green, blue};
}

int plotwick_sign(double x) {
  return x > 0 ? 1 : (x < 0 ? -1 : 0);
}

double plotwick_min(double a, double b) {
  // The order of arguments matters with NaN: (NaN, 2) gives 2, but (2, NaN) gives NaN.
  return a < b ? a : b;
}

double plotwick_max(double a, double b) {
  return a > b ? a : b;
}
