/*
 * Rounds single values and whole ranges to numbers that suit axis limits and tick steps.
 * plotwick_nicenum splits off the sign, rounds the magnitude at one decimal digit and puts the
 * sign back. plotwick_round_axis_limits widens an empty range, chooses the digit from how close
 * the limits are, then rounds the low one down and the high one up with plotwick_nicenum.
 */
#include "client/plotwick/nicenum.h"

#include <cmath>

#include "client/plotwick/records.h"

namespace {

constexpr double kLn10 = 2.302585092994046;

}  // namespace

double plotwick_nicenum(double x, int nrange, PlotwickRoundType mode) {
  // Zero has no leading digit: the sign division and the logarithm below need a nonzero value.
  if (x == 0) return 0;
  double s = x / std::fabs(x);
  double e = std::floor(std::log(std::fabs(x)) / kLn10) - nrange;
  double p = std::pow(10.0, e);
  double q = std::fabs(x) / p / 10;
  double r = std::floor(q);
  // Here r holds the digits above the rounding position and f the rest in units of p. For 1234
  // with nrange 1, p is 100, q is 1.234, r is 1 and f is 2.34. Rounding up makes d 3, and the
  // result is 100 * (0.3 + 1) * 10 = 1300.
  double f = 10 * (q - r);
  double d;
  // Only the magnitude is rounded here, so for negative values the directions swap: the floor of
  // -1234 needs the magnitude rounded up, to -2000.
  if ((mode == PLOTWICK_ROUND_TYPE_FLOOR && s > 0) || (mode == PLOTWICK_ROUND_TYPE_CEIL && s < 0)) {
    d = std::floor(f);
  } else if ((mode == PLOTWICK_ROUND_TYPE_FLOOR && s < 0) ||
             (mode == PLOTWICK_ROUND_TYPE_CEIL && s > 0)) {
    d = std::ceil(f);
  } else if (f < 1.5) {
    d = 1;
  } else if (f < 3) {
    d = 2;
  } else if (f < 7) {
    d = 5;
  } else {
    d = 10;
  }
  return p * (s * (d / 10 + r) * 10);
}

void plotwick_round_axis_limits(double a, double b, double* lo, double* hi) {
  // A range without width cannot be mapped, so 0 becomes -1..1, 5 becomes 2.5..10 and -5 becomes
  // -10..-2.5.
  if (a == b) {
    switch (plotwick_sign(a)) {
      case 0:
        a = -1;
        b = 1;
        break;
      case 1:
        a = a / 2;
        b = 2 * b;
        break;
      default:
        a = 2 * a;
        b = b / 2;
        break;
    }
  }
  int nrange = 0;
  if (plotwick_sign(a) == plotwick_sign(b)) {
    // The closer the limits are relative to their mean, the more digits are kept. For 20.1 and
    // 23.4 the ratio is about 0.15, its logarithm about -0.8, and so one extra digit is used,
    // giving 20 and 24 instead of 20 and 30.
    double digits = -std::rint(std::log10(std::fabs(2 * (b - a) / (b + a))));
    nrange = std::isfinite(digits) && digits > 0 ? static_cast<int>(digits) : 0;
  }
  double l = plotwick_nicenum(a, nrange, PLOTWICK_ROUND_TYPE_FLOOR);
  double h = plotwick_nicenum(b, nrange, PLOTWICK_ROUND_TYPE_CEIL);
  if (plotwick_sign(l) == plotwick_sign(h)) {
    // The comparison is strict: limits 2 and 10 stay, while 1 and 100 become 0 and 100.
    if (h / l > 5) {
      l = 0;
    } else if (l / h > 5) {
      h = 0;
    }
  }
  if (lo) *lo = l;
  if (hi) *hi = h;
}
