// The integer a user typed into a text field, read the way the form's fields are documented:
// leading blanks and a sign, then digits; anything after the digits is ignored and a text that
// does not start with a number counts as 0.
#pragma once

#include <glib.h>
#include <glibmm/ustring.h>

#include <climits>

// The integer value of `text` ("42s" is 42, "abc" and "" are 0), clamped to the range of int.
inline int tervolan_entry_int(const Glib::ustring& text) {
  // g_ascii_strtoll, unlike atoi, ignores the locale and saturates instead of overflowing.
  gint64 value = g_ascii_strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
