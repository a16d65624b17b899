// Helpers for the plot library's tests: catching GLib log messages (precondition criticals),
// small sets of data, reading pixels of image surfaces and saving them as PNG artifacts for a look.
#pragma once

#include <cairo.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "client/plotwick/graph.h"

// Collects the GLib messages logged while it lives instead of printing them.
class LogCatcher {
 public:
  LogCatcher() { previous_ = g_log_set_default_handler(&LogCatcher::handle, this); }
  ~LogCatcher() { g_log_set_default_handler(previous_, nullptr); }
  LogCatcher(const LogCatcher&) = delete;
  LogCatcher& operator=(const LogCatcher&) = delete;

  // True when a caught message contains `needle`.
  bool saw(const std::string& needle) const {
    for (const auto& m : messages) {
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> messages;

 private:
  static void handle(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<LogCatcher*>(self)->messages.emplace_back(message);
  }

  GLogFunc previous_;
};

// An opaque colour read from a surface, components 0..255.
struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};

// The colour of pixel (x, y) of an ARGB32 image surface (alpha ignored; surfaces are opaque).
inline Rgb pixel(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
  return {static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
          static_cast<int>(v & 0xff)};
}

// The alpha of pixel (x, y).
inline int alpha_at(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  return static_cast<int>(reinterpret_cast<const uint32_t*>(row)[x] >> 24);
}

// Number of pixels in the rectangle [x1, x2) x [y1, y2) that match `pred`.
template <typename Pred>
int count_pixels(cairo_surface_t* surface, int x1, int y1, int x2, int y2, Pred pred) {
  int n = 0;
  for (int y = y1; y < y2; ++y) {
    for (int x = x1; x < x2; ++x) {
      if (pred(pixel(surface, x, y))) ++n;
    }
  }
  return n;
}

// True for a colour close to black (text and outlines, anti-aliased).
inline bool dark(const Rgb& c) {
  return c.r < 100 && c.g < 100 && c.b < 100;
}

// Writes `surface` to <artifact dir>/plotwick/<name>.png so that a person can look at it.
inline void save_artifact(cairo_surface_t* surface, const std::string& name) {
  std::string dir = std::string(PLOTWICK_ARTIFACT_DIR) + "/plotwick";
  g_mkdir_with_parents(dir.c_str(), 0755);
  cairo_surface_write_to_png(surface, (dir + "/" + name + ".png").c_str());
}

// A set reading the columns "x" and "y" of a dataset of its own that holds `x` and `y`.
inline std::shared_ptr<PlotwickSet> xy_set(std::vector<double> x, std::vector<double> y) {
  auto d = plotwick_dataset_new(nullptr);
  d->add_column("x");
  d->add_column("y");
  d->set_array("x", x);
  d->set_array("y", y);
  auto s = plotwick_set_new(PLOTWICK_SET_TYPE_XY);
  s->map_column(PLOTWICK_SET_COLUMN_ID_X, "x");
  s->map_column(PLOTWICK_SET_COLUMN_ID_Y, "y");
  s->set_dset(d);
  return s;
}
