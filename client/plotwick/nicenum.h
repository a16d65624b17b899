// Nice-number rounding shared by autoscaling and automatic tick spacing: values are rounded to a
// digit nrange places below their leading digit, or to the nearest of 1, 2, 5 and 10 times a
// power of ten.
#pragma once

#include "client/plotwick/enums.h"

// `x` rounded in `mode` at the digit `nrange` places below its leading digit (round mode picks
// 1, 2, 5 or 10 there). 0 stays 0.
double plotwick_nicenum(double x, int nrange, PlotwickRoundType mode);

// Rounds the range a..b outward to nice limits; an empty range is widened first, and a limit
// near zero compared with the other becomes 0. Either output may be null.
void plotwick_round_axis_limits(double a, double b, double* lo, double* hi);
